// A host scene for the volume grid rendered through the render driver: a ground plane, one
// point light and grid nodes of the test grid object; the driver's view looks at the grid from
// the front and a little above. The host's render notifications are recorded in the grid
// services' event list.
#pragma once

#include "fluid/render/testing/fake_grid_object.h"
#include "fluid/render/testing/renderer_classes.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/notify.h"
#include "platform/host/render_classes.h"
#include "platform/krender/krender_driver.h"

#include <string>
#include <vector>

namespace renderTesting {

inline void recordNotify(void*, NotifyInfo* info) {
    // The host announces each node it makes with 58 and the node: not a render notification.
    if (info->intcode == 58 && info->callParam) {
        return;
    }
    std::string line = "notify " + std::to_string(info->intcode);
    if (info->intcode == KUtils::kNotifyPreRender) {
        line += KUtils::getRenderGlobalContext() ? " context" : " none";
    }
    FakeGridServices::instance().events.push_back(line);
}

constexpr int kRecorded[6] = {KUtils::kNotifyPreRender,      KUtils::kNotifyRenderPreEval,
                              KUtils::kNotifyPreRenderFrame, KUtils::kNotifyPostRenderFrame,
                              KUtils::kNotifyPostRender,     58};

// A ground plane, one point light and grid nodes of the test grid object; the driver's view
// looks at the grid from the front and a little above.
class GridScene {
public:
    explicit GridScene(Class_ID renderer = KUtils::kProductionRendererClassId) {
        KovaHost::HostCore& host = KovaHost::HostCore::instance();
        host.resetScene();
        useRendererClass(renderer);
        for (int code : kRecorded) {
            RegisterNotification(recordNotify, nullptr, code);
        }
        FakeGridServices::instance().attach();
        FakeGridServices::instance().events.clear();

        auto* plane = new KovaHost::EditableMesh;
        plane->mesh.setNumVerts(4);
        for (int i = 0; i < 4; ++i) {
            plane->mesh.setVert(i, (i & 1) ? 6.0f : -6.0f, (i & 2) ? 6.0f : -6.0f, 0.0f);
        }
        plane->mesh.setNumFaces(2);
        plane->mesh.faces[0].setVerts(0, 1, 3);
        plane->mesh.faces[1].setVerts(0, 3, 2);
        host.CreateObjectNode(plane)->SetName(u"ground");

        auto* light = new KovaHost::HostLight(OMNI_LGT);
        light->block()->SetValue(KovaHost::kLightMultiplier, 0, 40.0f);
        INode* l = host.CreateObjectNode(light);
        l->SetName(u"light");
        l->SetNodeTM(0, TransMatrix(Point3(2.5f, -3.0f, 4.0f)));

        settings.width = 48;
        settings.height = 36;
        settings.spp = 1;
        settings.maxTransparencyLevels = 400;
        settings.view.eye[0] = 0, settings.view.eye[1] = -5, settings.view.eye[2] = 1.6f;
        settings.view.target[0] = 0, settings.view.target[1] = 0, settings.view.target[2] = 0.9f;
        settings.view.fov = 45.0f;
    }
    ~GridScene() {
        KovaHost::HostCore::instance().resetScene();
        FakeGridServices::instance().detach();
        for (int code : kRecorded) {
            UnRegisterNotification(recordNotify, nullptr, code);
        }
        useRendererClass(KUtils::kProductionRendererClassId);
    }

    FakeGridObject* addGrid(const char16_t* name, int rendMode, bool withFrame = true) {
        auto* g = new FakeGridObject;
        g->pblock2->SetValue(fg_rendMode, 0, rendMode);
        g->pblock2->SetValue(fg_frame, 0, withFrame ? 1 : 0);
        KovaHost::HostCore::instance().CreateObjectNode(g)->SetName(name);
        return g;
    }

    KUtils::HostRenderResult render() { return KUtils::renderHostScene(settings); }

    KUtils::HostRenderSettings settings;
};

// Mean brightness of the pixels in [x0, x1) x [y0, y1).
inline float meanOf(const KUtils::FrameBuffer& image, int x0, int y0, int x1, int y1) {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const KUtils::AColor c = image.pixel(x, y);
            sum += (c.r + c.g + c.b) / 3.0;
            ++n;
        }
    }
    return n ? float(sum / n) : 0.0f;
}

} // namespace renderTesting
