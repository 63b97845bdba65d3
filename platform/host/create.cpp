/*
 * Turns scripted mouse events into a scene node: the object comes from its class descriptor, its
 * create callback takes the events and fills a matrix, and that matrix becomes the node's
 * transform. Until the callback answers CREATE_STOP no node exists, and any other outcome deletes
 * the object again.
 */
#include "platform/host/create.h"

#include "platform/host/host_core.h"

#include <cstdio>
#include <map>

namespace KovaHost {

INode* createByMouse(ClassDesc* desc, ViewExp* view, const std::vector<MouseEvent>& events,
                     const std::string& name, std::string& error) {
    Animatable* made = createFromDesc(desc, FALSE, error);
    if (!made) {
        return nullptr;
    }
    auto* obj = static_cast<Object*>(made);
    // Held by a node-less reference while the callback runs, so it is freed on abort.
    CreateMouseCallBack* cb = obj->GetCreateMouseCallBack();
    Matrix3 mat(1);
    int points = 0;
    int result = CREATE_ABORT;
    bool ended = false;
    if (cb) {
        for (const MouseEvent& e : events) {
            IPoint2 m = e.at;
            try {
                result = cb->proc(view, e.msg, points, 0, m, mat);
            } catch (...) {
                // An exception counts as an abort, so the object is still deleted below.
                result = CREATE_ABORT;
            }
            // Counted after the call: the first MOUSE_POINT arrives with index 0, the moves after
            // it with 1.
            if (e.msg == MOUSE_POINT) {
                ++points;
            }
            if (result != CREATE_CONTINUE) {
                ended = true;
                break;
            }
        }
    }
    if (!ended || result != CREATE_STOP) {
        if (ended) {
            error = "the create callback aborted";
        } else {
            error = cb ? "the mouse events ran out" : "the class has no create callback";
            // The callback hears of the abort before its object goes; its answer no longer
            // matters.
            if (cb) {
                IPoint2 m(0, 0);
                try {
                    cb->proc(view, MOUSE_ABORT, points, 0, m, mat);
                } catch (...) {
                }
            }
        }
        obj->DeleteMe();
        return nullptr;
    }
    INode* node = HostCore::instance().CreateObjectNode(obj);
    std::string label = name;
    if (label.empty()) {
        // Counts per class name for the life of the process: the first unnamed object gets 001,
        // the next of its class 002.
        static std::map<std::u16string, int> counters;
        char n[16];
        std::snprintf(n, sizeof n, "%03d", ++counters[desc->ClassName() ? desc->ClassName() : u""]);
        label = toUtf8(desc->ClassName()) + n;
    }
    node->SetName(utf8ToUtf16(label).c_str());
    node->SetNodeTM(HostCore::instance().GetTime(), mat);
    node->SetWireColor(wireRGB(180, 180, 180)); // a new node's colour, as the host picks one
    return node;
}

} // namespace KovaHost
