/*
 * Carries one host scene from its text to listings, pictures and an exit status, and lists a
 * plug-in module's classes, interfaces and parameters. runHostRun guards runGuarded, which reads
 * and builds the scene, saves it, sets the time, prints the requested sections in a fixed order,
 * renders, and last unloads the modules. The module commands share loadModuleForListing and unload
 * once their text is out. The scene, the loaded modules, the warning sink and the message trace
 * are process-wide, so order matters: objects and descriptors must be read before their module
 * goes. Errors are one line on err and status 1.
 */
#include "tools/kova/host/host_run.h"

#include "platform/host/gpu_preview.h"

#include "core/exception_msg.h"
#include "platform/host/asset.h"
#include "platform/host/classdesc.h"
#include "platform/host/cust_controls.h"
#include "platform/host/custattrib.h"
#include "platform/host/custom_image.h"
#include "platform/host/hold.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/message_box.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"
#include "platform/host/mtl_dialog.h"
#include "platform/host/mtl_interfaces.h"
#include "platform/host/notify.h"
#include "platform/host/paramblock.h"
#include "platform/host/particles.h"
#include "platform/host/scene_file.h"
#include "platform/host/scene_services.h"
#include "platform/host/tab_dialog.h"
#include "platform/host/texmap.h"
#include "platform/host/view_window.h"
#include "platform/krender/host_render_pass.h"
#include "platform/krender/krender.h"
#include "platform/krender/krender_driver.h"
#include "platform/os/regular_file.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/image_list.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/rich_edit.h"
#include "platform/os/win32/tooltip.h"
#include "platform/os/win32/window.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/common/render/frame_output.h"
#include "tools/kova/host/host_scene.h"
#include "tools/kova/host/image_decoder.h"
#include "tools/kova/host/raster.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <new>

namespace kovahost {

namespace {

using KovaHost::HostCore;

// The warning sink receives just a message, so the stream it writes to is kept here. Each entry
// point sets it before installing warnToStderr, and the stream has to stay open for as long as
// warnings can arrive.
FILE* warningsTo = stderr;
void warnToStderr(const std::string& message) {
    std::fprintf(warningsTo, "kova host: %s\n", message.c_str());
}

std::string className(Animatable* a) {
    MSTR s;
    a->GetClassName(s);
    return KovaHost::toUtf8(s);
}

// The scene node that holds target (itself when it is a node), following dependents upwards.
INode* holdingNode(ReferenceMaker* maker) {
    // The search is breadth first, so the nearest holding node wins: a parameter block leads to
    // its object and that to the node. seen stops objects that are reached twice or refer to each
    // other in a ring from being followed again.
    std::vector<ReferenceMaker*> todo{maker};
    std::vector<ReferenceMaker*> seen;
    while (!todo.empty()) {
        ReferenceMaker* m = todo.front();
        todo.erase(todo.begin());
        if (std::find(seen.begin(), seen.end(), m) != seen.end()) {
            continue;
        }
        seen.push_back(m);
        if (m->SuperClassID() == BASENODE_CLASS_ID) {
            auto* node = static_cast<INode*>(m);
            // The scene root is not an answer, and the search does not go on through it; other
            // branches left in the queue are still tried.
            if (!node->IsRootNode()) {
                return node;
            }
            continue;
        }
        // Dependents exist on reference targets alone, so the cast below is valid only after this
        // test.
        if (m->IsRefTarget()) {
            for (ReferenceMaker* d : static_cast<ReferenceTarget*>(m)->Dependents()) {
                todo.push_back(d);
            }
        }
    }
    return nullptr;
}

std::string nodeLabel(ReferenceMaker* m) {
    INode* n = holdingNode(m);
    if (!n) {
        // Something held by no scene node, such as a material nobody uses, gets a bare dash.
        // Because real names are put in quotes, a node named - still looks different.
        return "-";
    }
    std::string label = "\"";
    label += KovaHost::toUtf8(n->GetName());
    label += '"';
    return label;
}

void traceMessage(void* context, ReferenceTarget* from, ReferenceMaker* to, RefMessage message) {
    std::string last;
    // For a parameter block the last notified parameter is added, since the message number alone
    // does not tell which value changed. The context is the FILE* that runGuarded gave to
    // setMessageTrace.
    if (from->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
        last =
            " last param " + std::to_string(static_cast<IParamBlock2*>(from)->LastNotifyParamID());
    }
    std::fprintf(static_cast<FILE*>(context), "message 0x%02X from %s %s to %s %s%s\n",
                 unsigned(message), className(from).c_str(), nodeLabel(from).c_str(),
                 className(to).c_str(), nodeLabel(to).c_str(), last.c_str());
}

std::string frameText(TimeValue t) {
    // The two infinities are marker values rather than tick counts, so they are caught before the
    // division. Other times print as frames: with 160 ticks to the frame, 240 ticks give 1.5.
    if (t == TIME_NegInfinity) {
        return "-inf";
    }
    if (t == TIME_PosInfinity) {
        return "inf";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", double(t) / GetTicksPerFrame());
    return buf;
}

std::string validText(const Interval& v) {
    // FOREVER and the empty interval are named before the ends are printed. Anything else reads as
    // start..end in frames, for example 0..10, and a half-open one as 5..inf.
    if (v == FOREVER) {
        return "forever";
    }
    if (v.Empty()) {
        return "never";
    }
    return frameText(v.Start()) + ".." + frameText(v.End());
}

std::string typeName(int type) {
    const char* base = "?";
    // The table bit is stripped first and put back as the "table:" prefix, so one case serves a
    // type and its table. The names are coarse: a world-unit value is "float" and both colour
    // kinds are "rgba". paramTypeName further down keeps them apart.
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        base = "float";
        break;
    case TYPE_INT:
        base = "int";
        break;
    case TYPE_BOOL:
        base = "bool";
        break;
    case TYPE_POINT3:
        base = "point3";
        break;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        base = "rgba";
        break;
    case TYPE_STRING:
        base = "string";
        break;
    case TYPE_FILENAME:
        base = "filename";
        break;
    case TYPE_INODE:
        base = "node";
        break;
    case TYPE_TEXMAP:
        base = "texmap";
        break;
    case TYPE_MTL:
        base = "mtl";
        break;
    case TYPE_BITMAP:
        base = "bitmap";
        break;
    }
    return isTabType(type) ? std::string("table:") + base : base;
}

// A text in double quotes with C escapes (\r, \n, \t, \\, \"), so that it stays on its line.
std::string quotedText(const std::u16string& s) {
    std::string out = "\"";
    // Working byte by byte is sound on UTF-8, because the bytes of a multi-byte character are all
    // 0x80 or above and cannot match the quote, the backslash or the control characters tested
    // here.
    for (char c : KovaHost::utf16ToUtf8(s)) {
        switch (c) {
        case '"':
        case '\\':
            out += '\\';
            out += c;
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string lineQuotedText(const std::u16string& s) {
    return quotedText(s);
}

std::string valueText(IParamBlock2* block, const ParamDef& def, TimeValue t, int tab,
                      Interval& valid) {
    // Each case hands valid to GetValue, and printBlocks prints it after the value, so it must be
    // passed through even where the value alone is wanted. 96 bytes hold the longest form: three
    // %.6g numbers of about 12 characters each with their brackets and commas.
    char buf[96];
    switch (baseType(def.type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD: {
        float f = 0;
        block->GetValue(def.ID, t, f, valid, tab);
        std::snprintf(buf, sizeof buf, "%.6g", f);
        return buf;
    }
    case TYPE_INT:
    case TYPE_BOOL: {
        int i = 0;
        block->GetValue(def.ID, t, i, valid, tab);
        // A bool prints as 1 for any non-zero value, so a stored 2 and a stored 1 list alike; an
        // int keeps its number.
        return std::to_string(baseType(def.type) == TYPE_BOOL ? (i != 0) : i);
    }
    case TYPE_POINT3: {
        Point3 p;
        block->GetValue(def.ID, t, p, valid, tab);
        std::snprintf(buf, sizeof buf, "(%.6g,%.6g,%.6g)", p.x, p.y, p.z);
        return buf;
    }
    case TYPE_RGBA:
    case TYPE_FRGBA: {
        AColor c;
        block->GetValue(def.ID, t, c, valid, tab);
        // Three components are printed although the colour has four: alpha is left out of this
        // listing.
        std::snprintf(buf, sizeof buf, "(%.6g,%.6g,%.6g)", c.r, c.g, c.b);
        return buf;
    }
    case TYPE_STRING: {
        const MCHAR* s = nullptr;
        block->GetValue(def.ID, t, s, valid, tab);
        // A null string and an empty one both print as "". For nodes, maps, materials and bitmaps
        // null is written out as null instead.
        return quotedText(s ? s : u"");
    }
    case TYPE_FILENAME: {
        const MCHAR* s = nullptr;
        block->GetValue(def.ID, t, s, valid, tab);
        // A file name has two sides, the text and the asset behind it. The validity is printed
        // separately because a path can be set while its asset is not valid.
        const AssetUser& a = block->GetAssetUser(def.ID, t, tab);
        return quotedText(s ? s : u"") + (a.IsValid() ? " asset valid" : " asset invalid");
    }
    case TYPE_INODE: {
        INode* n = nullptr;
        block->GetValue(def.ID, t, n, valid, tab);
        return n ? quotedText(n->GetName()) : "null";
    }
    case TYPE_TEXMAP: {
        Texmap* m = nullptr;
        block->GetValue(def.ID, t, m, valid, tab);
        return m ? quotedText(m->GetName().str()) : std::string("null");
    }
    case TYPE_MTL: {
        Mtl* m = nullptr;
        block->GetValue(def.ID, t, m, valid, tab);
        return m ? quotedText(m->GetName().str()) : std::string("null");
    }
    case TYPE_BITMAP: {
        PBBitmap* b = nullptr;
        block->GetValue(def.ID, t, b, valid, tab);
        return b ? quotedText(b->bi.Name()) : std::string("null");
    }
    }
    return "?";
}

// Receives what an object reports during EnumAuxFiles and prints it at once. Plain assets arrive
// in RecordAsset and are marked "input"; those offered through an accessor arrive in DeclareAsset.
// The stream and the node are borrowed and must outlive the printer, which printAssets makes anew
// for each object.
class AssetPrinter : public AssetEnumCallback {
public:
    AssetPrinter(FILE* out, INode* node) : out_(out), node_(node) {}
    void RecordAsset(const AssetUser& asset) override {
        print("input", asset.GetType(), asset.GetFileName());
    }
    void DeclareAsset(IAssetAccessor& accessor) override {
        print("accessor", accessor.GetAssetType(), accessor.GetAsset().GetFileName());
    }

private:
    void print(const char* kind, int type, const MSTR& path) {
        std::fprintf(out_, "assets %s: node %s type %d %s\n", kind,
                     quotedText(node_->GetName()).c_str(), type, quotedText(path.str()).c_str());
    }
    FILE* out_;
    INode* node_;
};

// The host mesh of every node whose object has one, brought up to date for t, in object space:
// its local box, then every vertex and face (0-based).
void printMeshes(FILE* out, TimeValue t) {
    for (INode* n : HostCore::instance().nodes()) {
        // The cast gives null both for a node without an object and for an object that is not a
        // SimpleObject2, so one test skips both.
        auto* object = dynamic_cast<SimpleObject2*>(n->GetObjectRef());
        if (!object) {
            continue;
        }
        // The mesh has to be rebuilt for t before the box and the vertices are read, or the
        // listing could show the shape of another time.
        object->UpdateMesh(t);
        Box3 box;
        object->GetLocalBoundBox(t, n, nullptr, box);
        const Mesh& mesh = object->mesh;
        std::fprintf(out, "mesh %s vertices %d faces %d ", quotedText(n->GetName()).c_str(),
                     mesh.getNumVerts(), int(mesh.faces.size()));
        // An empty box has no meaningful corners, so it is said in words. An object with no
        // vertices still gets its header line, with counts of 0.
        if (box.IsEmpty()) {
            std::fprintf(out, "box empty\n");
        } else {
            std::fprintf(out, "box %.6g %.6g %.6g %.6g %.6g %.6g\n", box.pmin.x, box.pmin.y,
                         box.pmin.z, box.pmax.x, box.pmax.y, box.pmax.z);
        }
        for (const Point3& v : mesh.verts) {
            std::fprintf(out, "  v %.6g %.6g %.6g\n", v.x, v.y, v.z);
        }
        for (const Face& f : mesh.faces) {
            std::fprintf(out, "  f %u %u %u\n", unsigned(f.v[0]), unsigned(f.v[1]),
                         unsigned(f.v[2]));
        }
    }
}

// Per node with an object, its local and world boxes at t.
void printBoxes(FILE* out, TimeValue t) {
    const auto text = [](const Box3& b) {
        if (b.IsEmpty()) {
            return std::string("empty");
        }
        char line[160];
        std::snprintf(line, sizeof line, "[%.6g %.6g %.6g] [%.6g %.6g %.6g]", b.pmin.x, b.pmin.y,
                      b.pmin.z, b.pmax.x, b.pmax.y, b.pmax.z);
        return std::string(line);
    };
    for (INode* n : HostCore::instance().nodes()) {
        Object* object = n->GetObjectRef();
        if (!object) {
            continue;
        }
        // Both boxes are asked from the object itself with the node as context, and no view is
        // passed. An empty box prints as "empty", as in the mesh listing.
        Box3 local, world;
        object->GetLocalBoundBox(t, n, nullptr, local);
        object->GetWorldBoundBox(t, n, nullptr, world);
        std::fprintf(out, "box %s local %s world %s\n", quotedText(n->GetName()).c_str(),
                     text(local).c_str(), text(world).c_str());
    }
}

// Two passes over every node's object, with the accessor flag and without; A_WORK1 makes an
// object instanced by several nodes report once a pass.
void printAssets(FILE* out) {
    HostCore& core = HostCore::instance();
    for (DWORD flags :
         {FILE_ENUM_ACCESSOR_INTERFACE | FILE_ENUM_CHECK_AWORK1, FILE_ENUM_CHECK_AWORK1}) {
        // The flag marks objects already reported, so it is cleared before each pass. Without
        // that, objects marked in the accessor pass would be missing from the second one. An
        // instanced object is listed under the first node that reaches it.
        core.clearAnimatableFlag(A_WORK1);
        for (INode* n : core.nodes()) {
            if (Object* obj = n->GetObjectRef()) {
                AssetPrinter printer(out, n);
                obj->EnumAuxFiles(printer, flags);
            }
        }
    }
}

// Prints one line for each child control and then the window's tooltips. map ties control ids to
// parameters and is null for pop-up windows, whose lines then carry no "param". state collects
// what follows on the control's own line; items holds the extra lines of a list box, printed after
// it.
void printControls(FILE* out, KovaOS::HWND window, IParamMap2* map) {
    for (KovaOS::HWND c : KovaOS::children(window)) {
        const KovaOS::ControlKind kind = KovaOS::controlKind(c);
        const int id = KovaOS::getDlgCtrlID(c);
        const ParamDef* def = map ? map->paramOfControl(id) : nullptr;
        std::string state, items;
        switch (kind) {
        case KovaOS::ControlKind::Button: {
            // A map or node button shows its value's name, a labelled one its owner's text.
            KovaHost::CustButtonState button;
            KovaHost::custButtonState(reinterpret_cast<HWND>(c), &button);
            if (def || button.hasText) {
                state = " text " + quotedText(KovaOS::getWindowText(c));
            }
            if (button.bitmapStyle) {
                state += " bitmap";
            }
            if (button.dad) {
                state += " dad";
            }
            break;
        }
        case KovaOS::ControlKind::Spinner: {
            KovaHost::SpinnerState spinner;
            // The number is printed only when the window really is a spinner with state and a
            // reset value was given; otherwise the line carries no state.
            if (KovaHost::spinnerState(reinterpret_cast<HWND>(c), &spinner) && spinner.hasReset) {
                char buf[48];
                std::snprintf(buf, sizeof buf, " reset %.6g", double(spinner.reset));
                state = buf;
            }
            break;
        }
        case KovaOS::ControlKind::CheckBox:
            state = std::string(" checked ") + (KovaOS::getCheck(c) ? "1" : "0");
            break;
        case KovaOS::ControlKind::DropDown:
            state = " selection " + std::to_string(KovaOS::getSelection(c));
            break;
        case KovaOS::ControlKind::Edit:
        case KovaOS::ControlKind::CustomEdit:
        case KovaOS::ControlKind::Static:
            state = " text " + quotedText(KovaOS::getWindowText(c));
            break;
        case KovaOS::ControlKind::ListBox: {
            state = " selection [";
            const char* sep = "";
            for (int i : KovaOS::selectedItems(c)) {
                state += sep + std::to_string(i);
                sep = ",";
            }
            // The count query can answer a negative error value. It is printed as 0, and the loop
            // below then does not run.
            const auto count = int(KovaOS::sendMessage(c, KovaOS::LB_GETCOUNT, 0, 0));
            state += "] items " + std::to_string(std::max(count, 0));
            for (int i = 0; i < count; ++i) {
                // Sized by the length query first: the text message writes the whole item.
                const auto length = KovaOS::sendMessage(c, KovaOS::LB_GETTEXTLEN, WPARAM(i), 0);
                // One unit more than the length, for the terminator that the text message writes
                // after the item.
                std::u16string item(size_t(std::max<INT_PTR>(length, 0)) + 1, u'\0');
                const auto got = KovaOS::sendMessage(c, KovaOS::LB_GETTEXT, WPARAM(i),
                                                     reinterpret_cast<LPARAM>(item.data()));
                item.resize(size_t(std::clamp<INT_PTR>(got, 0, length)));
                items += "    item " + quotedText(item) + "\n";
            }
            break;
        }
        case KovaOS::ControlKind::Radio:
            state = std::string(" checked ") + (KovaOS::getCheck(c) ? "1" : "0");
            break;
        case KovaOS::ControlKind::ColorSwatch: {
            float rgb[3] = {0, 0, 0};
            KovaOS::getSwatchColor(c, rgb);
            char buf[96];
            std::snprintf(buf, sizeof buf, " color %.6g,%.6g,%.6g", double(rgb[0]), double(rgb[1]),
                          double(rgb[2]));
            state = buf;
            break;
        }
        case KovaOS::ControlKind::RichEdit: {
            KovaOS::RichEditState re;
            KovaOS::richEditState(c, &re);
            state = " text " + lineQuotedText(KovaOS::getWindowText(c)) + " selection " +
                    std::to_string(re.selStart) + "," + std::to_string(re.selEnd);
            break;
        }
        case KovaOS::ControlKind::Tooltip:
            continue; // listed with the window it belongs to
        case KovaOS::ControlKind::Image: {
            KovaHost::CustImageState image;
            KovaHost::custImageState(reinterpret_cast<HWND>(c), &image);
            state = " list " + std::to_string(KovaOS::imageListNumber(image.list)) + " index " +
                    std::to_string(image.index);
            break;
        }
        default:
            break;
        }
        // Where the template put it, in dialog units.
        std::string at;
        int x = 0, y = 0, w = 0, h = 0;
        // A control with no known place in a dialog template gets no "at" part, rather than a
        // made-up 0,0.
        if (KovaOS::dialogUnitRect(c, x, y, w, h)) {
            at = " at " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) +
                 "x" + std::to_string(h);
        }
        // The temporary strings made in the arguments live until the end of the whole call, so
        // taking c_str() from them inside it is valid. Stored in a pointer beforehand, they would
        // be gone.
        std::fprintf(out, "  control %d %s%s enabled %d%s%s\n", id, KovaOS::controlKindName(kind),
                     at.c_str(), KovaOS::isWindowEnabled(c) ? 1 : 0, state.c_str(),
                     def ? (" param " + quotedText(def->int_name)).c_str() : "");
        std::fputs(items.c_str(), out);
    }
    for (KovaOS::HWND tip : KovaOS::tooltipsOf(window)) {
        for (const KovaOS::ToolRecord& tool : KovaOS::tooltipTools(tip)) {
            // With TTF_IDISHWND set, the tool's id field holds a window handle, which changes from
            // run to run. It is turned into that window's control id so that the listing stays the
            // same; without the flag the field is already a number.
            const int toolId = (tool.flags & KovaOS::TTF_IDISHWND)
                                   ? KovaOS::getDlgCtrlID(reinterpret_cast<KovaOS::HWND>(tool.id))
                                   : int(tool.id);
            std::fprintf(out, "  tooltip %s tool %d\n", quotedText(tool.text).c_str(), toolId);
        }
    }
}

// The render elements of the scene, in order.
void printElements(FILE* out) {
    IRenderElementMgr* mgr = HostCore::instance().GetRenderElementMgr(RS_Production);
    // A null manager fails the loop condition and prints nothing. i is the element's place in the
    // manager, so an empty slot that is skipped leaves a gap in the printed numbers.
    for (int i = 0; mgr && i < mgr->NumRenderElements(); ++i) {
        IRenderElement* e = mgr->GetRenderElement(i);
        if (!e) {
            continue;
        }
        MSTR cls;
        e->GetClassName(cls);
        const Class_ID id = e->ClassID();
        std::fprintf(out,
                     "element %d %s class %s (0x%08X,0x%08X) enabled %d filter %d atmosphere %d "
                     "shadows %d\n",
                     i, quotedText(std::u16string(e->ElementName())).c_str(),
                     KovaHost::toUtf8(cls).c_str(), unsigned(id.PartA()), unsigned(id.PartB()),
                     e->IsEnabled() ? 1 : 0, e->IsFilterEnabled() ? 1 : 0,
                     e->AtmosphereApplied() ? 1 : 0, e->ShadowsApplied() ? 1 : 0);
    }
}

void printRollout(FILE* out, IParamMap2* m, const char* indent) {
    std::string extra;
    if (m->spec().dlgTemplate) {
        extra += " template";
    }
    // A negative page height counts as not set and is left out, while a height of 0 is printed.
    if (m->pageHeight >= 0) {
        extra += " height " + std::to_string(m->pageHeight);
    }
    std::fprintf(out, "%srollout %s map %d dialog %d %s%s\n", indent,
                 quotedText(m->title()).c_str(), int(m->GetMapID()), m->spec().dialogId,
                 m->IsRollupPanelOpen() ? "open" : "closed", extra.c_str());
    // A rollout that has no window gets its header line alone. Where there is one, the map goes
    // along so that its controls can be matched with their parameters.
    if (m->GetHWnd()) {
        printControls(out, reinterpret_cast<KovaOS::HWND>(m->GetHWnd()), m);
    }
}

// Open rollouts (the command panel's, then the material editor's), then open pop-up windows,
// then the accelerator state.
void printAllControls(FILE* out) {
    HostCore& core = HostCore::instance();
    for (IParamMap2* m : KovaHost::commandPanelPages()) {
        printRollout(out, m, "");
    }
    for (IParamMap2* m : KovaHost::MaterialEditor::instance().pages()) {
        printRollout(out, m, "");
    }
    for (KovaOS::HWND h : KovaOS::topLevelWindows()) {
        // Hidden windows are passed over together with their tab pages. A visible one is listed
        // with a null map, since its controls belong to no parameter map here; the rollouts on its
        // pages bring their own.
        if (KovaOS::isWindowVisible(h)) {
            std::fprintf(out, "window %s\n", quotedText(KovaOS::getWindowText(h)).c_str());
            printControls(out, h, nullptr);
            // A tabbed dialog's pages, each with its rollouts in order.
            for (const KovaHost::TabPage& page : KovaHost::tabPagesOf(reinterpret_cast<HWND>(h))) {
                std::fprintf(out, "  page %s\n", quotedText(page.title).c_str());
                for (IParamMap2* m : page.rollup->maps()) {
                    printRollout(out, m, "  ");
                }
            }
        }
    }
    std::fprintf(out, "accelerators %s\n", core.AcceleratorsEnabled() ? "on" : "off");
}

void printDialogs(FILE* out) {
    // An answer that is absent means the dialog was cancelled, which differs from an answer that
    // is an empty text. templateControls is text made by listWindowControls while the dialog still
    // existed; runGuarded installs that function only for --dialogs.
    for (const KovaOS::OpenFileCall& c : KovaOS::openFileCalls()) {
        std::fprintf(out, "file dialog title %s filter %s index %u ext %s initial %s answer %s\n",
                     quotedText(c.title).c_str(), quotedText(c.filter).c_str(),
                     unsigned(c.filterIndex), quotedText(c.defExt).c_str(),
                     quotedText(c.initial).c_str(),
                     c.answer ? quotedText(*c.answer).c_str() : "cancel");
        // The template as it stood when the dialog closed, in the --controls form.
        std::fputs(c.templateControls.c_str(), out);
    }
    // Every modal dialog a module ran, with its static texts in template order.
    for (const KovaOS::user::DialogCall& c : KovaOS::user::dialogCalls()) {
        std::fprintf(out, "modal %s result %lld\n", quotedText(c.title).c_str(),
                     static_cast<long long>(c.result));
        bool box = false;
        std::vector<int> buttons;
        // A dialog template names a control's class by number, 0x80 for a button and 0x82 for a
        // static, or by a string. Statics are recognised in both forms. Buttons are collected by
        // number in template order, and the icon's id marks the dialog as a message box.
        for (const KovaOS::ParsedControl& k : c.controls) {
            const bool isStatic =
                k.classOrdinal == 0x82 || (k.classOrdinal == 0 && k.className == u"Static");
            if (isStatic && !k.text.empty()) {
                std::fprintf(out, "  text %s\n", quotedText(k.text).c_str());
            }
            box = box || int(k.id) == MESSAGE_BOX_ICON_ID;
            if (k.classOrdinal == 0x80) {
                buttons.push_back(int(k.id));
            }
        }
        // A message box's buttons by its type.
        if (box) {
            // The vectors are compared with their order, so OK before Cancel is "okcancel" while
            // the reverse matches nothing. A message box with some other set of buttons prints no
            // "buttons" line.
            const char* kind =
                buttons == std::vector<int>{KovaOS::IDOK}                     ? "ok"
                : buttons == std::vector<int>{KovaOS::IDOK, KovaOS::IDCANCEL} ? "okcancel"
                : buttons == std::vector<int>{IDYES, IDNO}                    ? "yesno"
                : buttons == std::vector<int>{IDYES, IDNO, KovaOS::IDCANCEL}  ? "yesnocancel"
                                                                              : nullptr;
            if (kind) {
                std::fprintf(out, "  buttons %s\n", kind);
            }
        }
    }
}

// Each node whose evaluated object answers the extended particle interface: the update, the
// counts, the first particles, the particle-system interfaces and the numbered query; then the
// positions read from four threads at once, compared.
void printParticles(FILE* out, TimeValue t, int shown) {
    for (INode* n : HostCore::instance().nodes()) {
        // The evaluated object is asked, not the node's own reference as in the mesh listing.
        // Casting a null interface gives null, so objects without the interface are skipped by the
        // test below.
        Object* obj = n->EvalWorldState(t).obj;
        auto* ext =
            obj ? dynamic_cast<IParticleObjectExt*>(obj->GetInterface(PARTICLEOBJECTEXT_INTERFACE))
                : nullptr;
        if (!ext) {
            continue;
        }
        const std::string name = quotedText(n->GetName());
        // The particles are brought to time t before anything is counted or read; the counts and
        // positions that follow describe that state.
        ext->UpdateParticles(n, t);
        int count = ext->NumParticles();
        // A negative count would turn into a huge size when cast for the vectors below, so it is
        // reported and replaced by 0.
        if (count < 0) {
            KovaHost::warn("warning: node " + name + ": the particle object answers " +
                           std::to_string(count) + " particles; listed as 0");
            count = 0;
        }
        constexpr int kThreads = 4;
        // All the storage is sized before a thread starts, and each reader writes to its own row,
        // so the threads need no lock among themselves. What is being tried is whether the object
        // answers the same to simultaneous readers.
        std::vector<std::vector<Point3>> seen(kThreads, std::vector<Point3>(size_t(count)));
        {
            std::vector<std::thread> readers;
            for (int k = 0; k < kThreads; ++k) {
                // k is captured by value because the loop changes it while the threads run. seen
                // is captured by reference, which is valid because the readers are joined before
                // it goes out of scope.
                readers.emplace_back([ext, count, &seen, k] {
                    for (int i = 0; i < count; ++i) {
                        const Point3* p = ext->GetParticlePositionByIndex(i);
                        seen[size_t(k)][size_t(i)] = p ? *p : Point3(0, 0, 0);
                    }
                });
            }
            // Every thread must be joined before the vector of threads is destroyed; destroying a
            // joinable one ends the program.
            for (std::thread& r : readers) {
                r.join();
            }
        }
        // Holds the first particle index at which a reader disagrees with reader 0, or -1 when
        // they agree. With 5 particles and a difference at index 2 and 4, the line says "threads
        // differ 2".
        int differs = -1;
        for (int i = 0; i < count && differs < 0; ++i) {
            for (int k = 1; k < kThreads; ++k) {
                if (seen[size_t(k)][size_t(i)] != seen[0][size_t(i)]) {
                    differs = i;
                    break;
                }
            }
        }
        std::fprintf(out, "particles %s count %d generated %d\n", name.c_str(), count,
                     std::max(ext->NumParticlesGenerated(), 0));
        // shown is the --particles number. With 0 no particle line is printed, but the header, the
        // interfaces and the thread comparison still are.
        for (int i = 0; i < std::min(count, shown); ++i) {
            const Point3* p = ext->GetParticlePositionByIndex(i);
            const Point3* v = ext->GetParticleSpeedByIndex(i);
            const Point3 pos = p ? *p : Point3(0, 0, 0);
            const Point3 speed = v ? *v : Point3(0, 0, 0);
            std::fprintf(out,
                         "  particle %d position (%.6g,%.6g,%.6g) speed (%.6g,%.6g,%.6g) age %d "
                         "born %d\n",
                         i, pos.x, pos.y, pos.z, speed.x, speed.y, speed.z,
                         int(ext->GetParticleAgeByIndex(i)), ext->GetParticleBornIndex(i));
        }
        auto yes = [](bool b) { return b ? "yes" : "no"; };
        std::fprintf(out, "  pfsystem %s group %s actions %s\n",
                     yes(obj->GetInterface(PFSYSTEM_INTERFACE) != nullptr),
                     yes(obj->GetInterface(PARTICLEGROUP_INTERFACE) != nullptr),
                     yes(obj->GetInterface(PFACTIONLIST_INTERFACE) != nullptr));
        std::fprintf(out, "  object 0x10D0 %s\n", yes(obj->GetInterface(I_PARTICLEOBJ) != nullptr));
        if (differs < 0) {
            std::fprintf(out, "  threads agree\n");
        } else {
            std::fprintf(out, "  threads differ %d\n", differs);
        }
    }
}

// Declared ahead because printMapsAndMaterials and printParams both use it before its definition.
void printBlocks(FILE* out, const std::vector<IParamBlock2*>& blocks, TimeValue t);

// Every parameter block among the object's references.
std::vector<IParamBlock2*> blocksOf(ReferenceMaker* obj) {
    std::vector<IParamBlock2*> blocks;
    // A reference slot may be empty, so it is tested before its class is asked. The super class
    // check is what makes the static_cast valid. A null obj gives an empty list.
    for (int i = 0; obj && i < obj->NumRefs(); ++i) {
        RefTargetHandle r = obj->GetReference(i);
        if (r && r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
            blocks.push_back(static_cast<IParamBlock2*>(r));
        }
    }
    return blocks;
}

// The scene's maps and materials with their blocks, after the nodes.
void printMapsAndMaterials(FILE* out, TimeValue t) {
    HostCore& core = HostCore::instance();
    // Prints the header line and then the blocks of one map or material, so both loops below give
    // the same layout. The maps come first, then the materials.
    auto head = [&](const char* kind, MtlBase* m) {
        const Class_ID id = m->ClassID();
        std::fprintf(out, "%s %s class %s (0x%08X,0x%08X)\n", kind,
                     quotedText(m->GetName().str()).c_str(), className(m).c_str(),
                     unsigned(id.PartA()), unsigned(id.PartB()));
        printBlocks(out, blocksOf(m), t);
    };
    for (Texmap* m : core.maps()) {
        head("map", m);
    }
    for (Mtl* m : core.materials()) {
        head("material", m);
    }
}

void printParams(FILE* out, TimeValue t) {
    for (INode* n : HostCore::instance().nodes()) {
        Object* obj = n->GetObjectRef();
        std::vector<IParamBlock2*> blocks;
        for (int i = 0; obj && i < obj->NumRefs(); ++i) {
            RefTargetHandle r = obj->GetReference(i);
            if (r && r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
                blocks.push_back(static_cast<IParamBlock2*>(r));
            }
        }
        // A node is listed when its object has a parameter block or a chunk of application data. A
        // node with neither leaves no header behind.
        if (blocks.empty() && !(obj && obj->NumAppDataChunks() > 0)) {
            continue;
        }
        std::fprintf(out, "node \"%s\"\n", KovaHost::toUtf8(n->GetName()).c_str());
        for (int i = 0; obj && i < obj->NumAppDataChunks(); ++i) {
            const AppDataChunk* c = obj->AppDataChunkAt(i);
            std::string hex;
            for (DWORD k = 0; k < c->length; ++k) {
                char byte[4];
                // Each byte becomes two digits, so the bytes 1 and 255 print as 01ff. The data is
                // read as unsigned bytes: a signed one would widen to ffffffff and be cut off by
                // the small buffer.
                std::snprintf(byte, sizeof byte, "%02x",
                              unsigned(static_cast<uint8_t*>(c->data)[k]));
                hex += byte;
            }
            std::fprintf(out, "  appdata (0x%08X,0x%08X) super 0x%X sub %u bytes %u \"%s\"\n",
                         unsigned(c->classID.PartA()), unsigned(c->classID.PartB()),
                         unsigned(c->superClassID), unsigned(c->subID), unsigned(c->length),
                         hex.c_str());
        }
        printBlocks(out, blocks, t);
    }
    printMapsAndMaterials(out, t);
}

void printBlocks(FILE* out, const std::vector<IParamBlock2*>& blocks, TimeValue t) {
    for (IParamBlock2* b : blocks) {
        ParamBlockDesc2* d = b->GetDesc();
        std::fprintf(out, "  block \"%s\" id %d\n", KovaHost::utf16ToUtf8(d->int_name).c_str(),
                     int(d->ID));
        for (const ParamDef& def : d->paramdefs) {
            // One interval serves the whole parameter: it starts at FOREVER and is handed to the
            // read of every table entry. The key counts are added up in the same way, so three
            // entries with two keys each print "keys 6". A parameter without keys prints no
            // "keys".
            Interval valid = FOREVER;
            std::string value;
            int keys = 0;
            if (isTabType(def.type)) {
                value = "[";
                for (int k = 0, count = b->Count(def.ID); k < count; ++k) {
                    value += (k ? ", " : "") + valueText(b, def, t, k, valid);
                    keys += b->KeyCount(def.ID, k);
                }
                value += "]";
            } else {
                value = valueText(b, def, t, 0, valid);
                keys = b->KeyCount(def.ID, 0);
            }
            std::fprintf(out, "    param \"%s\" id %d %s %s%s valid %s\n",
                         KovaHost::utf16ToUtf8(def.int_name).c_str(), int(def.ID),
                         typeName(def.type).c_str(), value.c_str(),
                         keys ? (" keys " + std::to_string(keys)).c_str() : "",
                         validText(valid).c_str());
        }
    }
}

void printRow(FILE* out, const Point3& p) {
    std::fprintf(out, "[%.6g %.6g %.6g]", p.x, p.y, p.z);
}

void printNodes(FILE* out, TimeValue t) {
    HostCore& core = HostCore::instance();
    std::fprintf(out, "time %.6g (%d ticks, %d ticks per frame)\n", double(t) / GetTicksPerFrame(),
                 t, GetTicksPerFrame());
    // The current renderer, made as the host makes it when asked for.
    if (Renderer* r = core.GetCurrentRenderer(true)) {
        const Class_ID id = r->ClassID();
        std::fprintf(out, "renderer %s (0x%08X,0x%08X)\n", className(r).c_str(),
                     unsigned(id.PartA()), unsigned(id.PartB()));
    } else {
        std::fprintf(out, "renderer -\n");
    }
    for (INode* n : core.nodes()) {
        INode* parent = n->GetParentNode();
        std::string parentText = "-";
        // A child of the scene root counts as having no parent and shows a bare dash, so the root
        // itself does not appear in the listing.
        if (parent && !parent->IsRootNode()) {
            parentText = "\"";
            parentText += KovaHost::toUtf8(parent->GetName());
            parentText += '"';
        }
        Object* obj = n->EvalWorldState(t).obj;
        std::string classText = "-";
        if (obj) {
            const Class_ID id = obj->ClassID();
            char buf[64];
            std::snprintf(buf, sizeof buf, " (0x%08X,0x%08X)", unsigned(id.PartA()),
                          unsigned(id.PartB()));
            classText = className(obj) + buf;
        }
        std::fprintf(out, "node \"%s\" handle %u parent %s class %s\n",
                     KovaHost::toUtf8(n->GetName()).c_str(), unsigned(n->GetHandle()),
                     parentText.c_str(), classText.c_str());
        const Matrix3 tm = n->GetNodeTM(t);
        std::fprintf(out, "  tm ");
        // Four rows: the three axes and then the translation, each printed as a bracketed triple.
        for (int r = 0; r < 4; ++r) {
            if (r) {
                std::fputc(' ', out);
            }
            printRow(out, tm.GetRow(r));
        }
        std::fputc('\n', out);
        // The colour is packed with red in the low byte. 0x00FF8040 prints as 64,128,255.
        const DWORD wire = n->GetWireColor();
        std::fprintf(out, "  flags frozen %d selected %d hidden %d renderable %d wire %u,%u,%u\n",
                     n->IsFrozen() ? 1 : 0, n->Selected() ? 1 : 0, n->IsHidden() ? 1 : 0,
                     n->Renderable() ? 1 : 0, unsigned(wire & 0xFF), unsigned((wire >> 8) & 0xFF),
                     unsigned((wire >> 16) & 0xFF));
        std::fprintf(out, "  visibility %.6g\n", n->GetVisibility(t));
        if (Mtl* m = n->GetMtl()) {
            std::fprintf(out, "  material \"%s\"\n", KovaHost::toUtf8(m->GetName()).c_str());
        }
        MSTR buffer;
        n->GetUserPropBuffer(buffer);
        std::istringstream lines(KovaHost::toUtf8(buffer));
        for (std::string line; std::getline(lines, line);) {
            // The first '=' splits the line, so a value may contain more of them: "a = b=c" gives
            // "a" and "b=c". Lines without one are not properties and are passed over.
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            auto trim = [](std::string s) {
                const char* blank = " \t\r\n";
                // On an all-blank text the first search finds nothing and the whole text is
                // erased. The second then finds nothing either, and its result plus 1 wraps to 0,
                // which is a valid place to erase from, so the answer is empty.
                s.erase(0, s.find_first_not_of(blank));
                s.erase(s.find_last_not_of(blank) + 1);
                return s;
            };
            std::fprintf(out, "  userprop \"%s\" = \"%s\"\n", trim(line.substr(0, eq)).c_str(),
                         trim(line.substr(eq + 1)).c_str());
        }
    }
}

} // namespace

std::string buildModulesFolder() {
    char buf[4096];
    // readlink writes no terminator, which is why the string is built from the returned length.
    // One byte of the buffer is kept free.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    std::string exe(buf, size_t(n));
    const size_t slash = exe.find_last_of('/');
    if (slash == std::string::npos) {
        return {};
    }
    // Two folders up from the program's own folder: a program at /b/tools/kova/kova gives
    // /b/modules. The path is tidied by realpath when the folder exists; otherwise it is returned
    // with its dots, and a search in it finds nothing.
    const std::string folder = exe.substr(0, slash) + "/../../modules";
    char resolved[PATH_MAX];
    return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

namespace {

// The render settings: the command line's values win over the scene file's "render", which wins
// over the first view; false (said on err) for a bad --size or --frames.
bool renderSettings(const HostRunOptions& options, const HostSceneInfo& info, TimeValue t,
                    FILE* err, KUtils::HostRenderSettings& s) {
    const HostSceneInfo::RenderKeys& keys = info.renderKeys;
    s.core = info.render;
    s.width = 640;
    s.height = 480;
    // The first view fills the camera and the size before the scene's render keys are applied.
    // With a 320 by 240 view and a scene width of 800 the picture is 800 by 240, and a --size of
    // 64x64 then replaces both numbers.
    if (!info.views.empty()) {
        const ViewCamera& v = info.views[0];
        s.view.perspective = v.perspective;
        for (int k = 0; k < 3; ++k) {
            s.view.eye[k] = v.eye[k];
            s.view.target[k] = v.target[k];
            s.view.up[k] = v.up[k];
        }
        s.view.fov = float(v.fov);
        s.view.orthoWidth = float(v.orthoWidth);
        s.width = v.width;
        s.height = v.height;
    }
    s.camera = keys.camera;
    s.width = keys.width.value_or(s.width);
    s.height = keys.height.value_or(s.height);
    s.pixelAspect = keys.pixelAspect;
    // 0 in the options means that the command line said nothing, so the scene's value is next and
    // the fixed default last: 4 samples and 1 thread.
    s.spp = options.renderSpp ? options.renderSpp : keys.spp.value_or(4);
    s.photons = options.renderPhotons;
    s.threads = options.renderThreads ? options.renderThreads : keys.threads.value_or(1);
    s.gi = keys.gi.value_or(s.gi);
    s.giDepth = keys.giDepth.value_or(s.giDepth);
    s.maxDepth = keys.maxDepth.value_or(s.maxDepth);
    s.geometrySamples = keys.geometrySamples.value_or(s.geometrySamples);
    s.motionBlur.on = keys.motionBlur;
    s.motionBlur.duration = keys.motionBlurDuration;
    s.motionBlur.centre = keys.motionBlurCentre;
    s.lightSelect = keys.lightSelect;
    s.sequence.flakes = keys.flakes.value_or(s.sequence.flakes);
    s.sequence.giCache = keys.giCache.value_or(s.sequence.giCache);
    s.sequence.colorMapping.colorSpace =
        keys.colorSpace.value_or(s.sequence.colorMapping.colorSpace);
    s.sequence.depthMode = keys.depthMode.value_or(s.sequence.depthMode);
    s.oldBumpReflection = keys.oldBumpReflection.value_or(s.oldBumpReflection);
    if (!options.renderSize.empty() &&
        !kovatool::parseSize(options.renderSize, s.width, s.height)) {
        std::fprintf(err, "kova host: --size expects WxH, each 1..16384\n");
        return false;
    }
    // floor, not a plain cast, so that times before zero fall in the frame they belong to: half a
    // frame before 0 is frame -1, where a cast would give 0.
    const int current = int(std::floor(double(t) / GetTicksPerFrame()));
    s.firstFrame = info.renderFrames ? info.firstFrame : current;
    s.lastFrame = info.renderFrames ? info.lastFrame : current;
    if (!options.frames.empty()) {
        int a = 0, b = 0;
        char tail = 0;
        // The extra %c catches trailing text. "0:10" reads two items and passes; "0:10x" reads
        // three and is refused, as is "5" with just one. A single frame is written as 5:5.
        if (std::sscanf(options.frames.c_str(), "%d:%d%c", &a, &b, &tail) != 2 || a > b) {
            std::fprintf(err, "kova host: --frames expects A:B with A not after B\n");
            return false;
        }
        s.firstFrame = a;
        s.lastFrame = b;
    }
    return true;
}

// The scene rendered by the core into options.render (OUT_NNNN.ext for several frames).
int renderImages(const HostRunOptions& options, const HostSceneInfo& info, TimeValue t, FILE* out,
                 FILE* err) {
    std::vector<std::string> outputs{options.render};
    outputs.insert(outputs.end(), options.renderAlso.begin(), options.renderAlso.end());
    // Every output name is checked before the render starts, so a wrong extension in the last one
    // does not cost a finished render.
    for (const std::string& o : outputs) {
        if (kovatool::outputKind(o) == kovatool::OutputKind::kUnknown) {
            std::fprintf(err, "kova host: %s: a render writes a .png, .exr or .pfm\n", o.c_str());
            return 1;
        }
    }
    KUtils::HostRenderSettings s;
    if (!renderSettings(options, info, t, err, s)) {
        return 1;
    }
    kovatool::ConsoleProgress progress;
    progress.setText("rendering");
    KUtils::HostRenderResult r = KUtils::renderHostScene(s, &progress);
    progress.end();
    for (const std::string& w : r.warnings) {
        std::fprintf(err, "kova host: warning: %s\n", w.c_str());
    }
    for (const KUtils::HostRenderFrame& f : r.frames) {
        for (const std::string& o : outputs) {
            std::string path = o;
            // Frame numbers are added when the range has more than one frame. The accepted
            // extensions are all four characters with the dot, so the number goes in before the
            // last four: out.png at frame 7 becomes out_0007.png.
            if (s.lastFrame > s.firstFrame) {
                char number[32];
                std::snprintf(number, sizeof number, "_%04d", f.frame);
                path.insert(path.size() - 4, number);
            }
            const std::string error = kovatool::writeFrame(path, kovatool::outputKind(o), *f.image);
            // The first file that cannot be written ends the run with status 1. Files written
            // before it stay, and the render's log is then not printed.
            if (!error.empty()) {
                std::fprintf(err, "kova host: %s: %s\n", path.c_str(), error.c_str());
                return 1;
            }
            std::fprintf(out, "rendered frame %d: %s (%dx%d, %d spp)\n", f.frame, path.c_str(),
                         f.image->width(), f.image->height(), s.spp);
        }
        if (s.photons) {
            for (const KUtils::PhotonRecord& p : f.photons) {
                std::fprintf(out,
                             "photon position %.6g %.6g %.6g direction %.6g %.6g %.6g time %.6g "
                             "power %.6g %.6g %.6g flags 0x%x\n",
                             p.position.x, p.position.y, p.position.z, p.direction.x, p.direction.y,
                             p.direction.z, p.time, p.power.r, p.power.g, p.power.b,
                             unsigned(p.flags));
            }
            std::fprintf(out, "photons %zu, dropped %llu\n", f.photons.size(),
                         (unsigned long long)f.photonsDropped);
        }
    }
    if (options.log) {
        for (const std::string& line : r.log) {
            std::fprintf(out, "%s\n", line.c_str());
        }
    }
    // Tested after the frames and the log are out, so a stopped render still leaves what it
    // delivered and returns 1.
    if (r.aborted) {
        std::fprintf(err, "kova host: the render was stopped\n");
        return 1;
    }
    return 0;
}

// Each "NAME=OUT.png" of --extended-view: the views redrawn at t, then the view's pixels.
int writeExtendedViews(const HostRunOptions& options, TimeValue t, FILE* err) {
    // The views are redrawn once, before any pixels are read, so all the pictures show the same
    // time t.
    HostCore::instance().RedrawViews(t);
    for (const std::string& spec : options.extendedViews) {
        // The last '=' splits the text here, since a view's name may contain one: "A=B=o.png" is
        // the view "A=B" written to o.png. An output path therefore cannot hold an '='.
        const size_t eq = spec.rfind('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
            std::fprintf(err, "kova host: --extended-view expects NAME=OUT.png\n");
            return 1;
        }
        const std::string name = spec.substr(0, eq);
        const std::string path = spec.substr(eq + 1);
        if (kovatool::outputKind(path) != kovatool::OutputKind::kPng) {
            std::fprintf(err, "kova host: --extended-view writes a .png\n");
            return 1;
        }
        KovaHost::ViewPixels px;
        if (!KovaHost::extendedViewPixels(name, px)) {
            std::fprintf(err, "kova host: the scene has no extended view \"%s\"\n", name.c_str());
            return 1;
        }
        Image image;
        image.clear(px.width, px.height);
        // Each pixel is one number with red in the low byte and becomes three bytes in the image;
        // the top byte is dropped.
        for (size_t i = 0; i < px.pixels.size(); ++i) {
            image.rgb[3 * i] = uint8_t(px.pixels[i] & 0xFF);
            image.rgb[3 * i + 1] = uint8_t((px.pixels[i] >> 8) & 0xFF);
            image.rgb[3 * i + 2] = uint8_t((px.pixels[i] >> 16) & 0xFF);
        }
        std::string error;
        if (!writePng(path, image, error)) {
            std::fprintf(err, "kova host: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
    }
    return 0;
}

// The frame rendered by the host's own pass into options.hostRender (a PNG).
int hostRenderImage(const HostRunOptions& options, const HostSceneInfo& info, TimeValue t,
                    FILE* out, FILE* err) {
    if (kovatool::outputKind(options.hostRender) != kovatool::OutputKind::kPng) {
        std::fprintf(err, "kova host: --host-render writes a .png\n");
        return 1;
    }
    KUtils::HostRenderSettings s;
    // The same settings as for --render are used, so --size and the scene's render keys apply here
    // too. This pass makes one picture, reported under firstFrame.
    if (!renderSettings(options, info, t, err, s)) {
        return 1;
    }
    KUtils::HostPassResult r = KUtils::renderHostPass(s);
    for (const std::string& w : r.warnings) {
        std::fprintf(err, "kova host: warning: %s\n", w.c_str());
    }
    // Without ok there may be no picture, so the image is not touched before this test. The
    // warnings have already been printed and may say more.
    if (!r.ok) {
        std::fprintf(err, "kova host: --host-render: the scene has no camera to render from\n");
        return 1;
    }
    const std::string error = kovatool::writePngFloatRgba(
        options.hostRender.c_str(), r.image->width(), r.image->height(), r.image->rgba().data());
    if (!error.empty()) {
        std::fprintf(err, "kova host: %s: %s\n", options.hostRender.c_str(), error.c_str());
        return 1;
    }
    std::fprintf(out, "host render frame %d: %s (%dx%d, %lld atmosphere segments)\n", s.firstFrame,
                 options.hostRender.c_str(), r.image->width(), r.image->height(),
                 r.atmosphereSegments);
    return 0;
}

} // namespace

bool loadSceneForTools(const std::string& path, std::string& error) {
    // The same preparation as in runGuarded, but for a caller that goes on working with the scene:
    // on success the scene and its modules are left loaded, and releasing them is up to that
    // caller.
    warningsTo = stderr;
    KovaHost::setWarningSink(warnToStderr);
    installImageDecoder();
    std::string text;
    std::string why;
    if (!KovaOS::readRegularFile(path.c_str(), text, why)) {
        // A path that is not a regular file keeps its own reason; other read failures share one
        // short wording. The path is put in front in both cases.
        error = path + ": " + (why == KovaOS::kNotRegularFile ? why : "cannot read the file");
        return false;
    }
    HostSceneOptions sceneOptions;
    sceneOptions.moduleFolders = KovaHost::moduleFolders({}, buildModulesFolder());
    const std::string renderPlugin =
        KovaHost::findModule("krender2020", sceneOptions.moduleFolders, error);
    // A missing render plug-in is allowed, so the text findModule left is dropped; otherwise it
    // could turn up in the message of a later failure. One that is found but does not load is an
    // error.
    error.clear();
    if (!renderPlugin.empty() && !KovaHost::ModuleRegistry::instance().load(renderPlugin, error)) {
        return false;
    }
    HostSceneInfo info;
    return buildHostScene(text, path, sceneOptions, info, error);
}

std::string listWindowControls(KovaOS::HWND window) {
    char* text = nullptr;
    size_t size = 0;
    // Lets printControls, which writes to a FILE, produce a string. The text and its size are
    // valid only after fclose, and the buffer comes from malloc, hence the free. An empty string
    // is returned when the stream cannot be opened.
    FILE* f = open_memstream(&text, &size);
    if (!f) {
        return {};
    }
    printControls(f, window, nullptr);
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

bool writeImageLists(const std::string& dir, FILE* err) {
    std::error_code ec;
    // The error code is not examined: if the folder cannot be made, writing the first picture
    // fails and reports it.
    std::filesystem::create_directories(dir, ec);
    bool ok = true;
    for (const KovaOS::ImageListRecord& list : KovaOS::imageListRecords()) {
        for (size_t i = 0; i < list.images.size(); ++i) {
            std::vector<uint8_t> bytes;
            bytes.reserve(list.images[i].size() * 4);
            for (uint32_t px : list.images[i]) { // red in the low byte
                // The low byte goes out first, which gives the red, green, blue, alpha order a PNG
                // row needs. 0xFF0000FF becomes FF 00 00 FF, opaque red.
                for (int k = 0; k < 4; ++k) {
                    bytes.push_back(uint8_t(px >> (8 * k)));
                }
            }
            const std::string path = dir + "/imagelist-" + std::to_string(list.number) + "-" +
                                     std::to_string(i) + ".png";
            const std::string why =
                kovatool::writePngBytes(path.c_str(), list.cx, list.cy, 4, bytes.data());
            if (!why.empty()) {
                std::fprintf(err, "kova host: %s: %s\n", path.c_str(), why.c_str());
                // A failed picture is reported and remembered, but the remaining ones are still
                // written.
                ok = false;
            }
        }
    }
    return ok;
}

namespace {

int runGuarded(const HostRunOptions& options, FILE* out, FILE* err) {
    if (options.renderDump && !options.render.empty()) {
        std::fprintf(err, "kova host: --render and --render-dump: one or the other\n");
        return 1;
    }
    warningsTo = err;
    KovaHost::setWarningSink(warnToStderr);
    installImageDecoder();
    // Set on every run, to null without --dialogs, so that a function installed by an earlier run
    // in the same process is not called again.
    KovaOS::setFileDialogTemplateSnapshot(options.dialogs ? listWindowControls : nullptr);
    KovaOS::setImageListArchive(false); // forgets what an earlier run kept
    KovaOS::setImageListArchive(!options.imageLists.empty());
    const std::string& source = options.load.empty() ? options.scene : options.load;
    std::string text;
    std::string why;
    if (!KovaOS::readRegularFile(source.c_str(), text, why)) {
        std::fprintf(err, "kova host: %s: %s\n", source.c_str(),
                     why == KovaOS::kNotRegularFile ? why.c_str() : "cannot read the file");
        return 1;
    }
    HostSceneOptions sceneOptions;
    sceneOptions.moduleFolders = KovaHost::moduleFolders(options.moduleDirs, buildModulesFolder());
    for (const std::string& f : options.hostFolders) {
        // ID=DIR, already checked by the command line.
        const size_t eq = f.find('=');
        sceneOptions.hostFolders.emplace_back(std::atoi(f.substr(0, eq).c_str()), f.substr(eq + 1));
    }
    sceneOptions.actionOut = out;
    // Installed before a module is loaded or the scene built, so the messages of the build are
    // traced too. From here on the ways out clear it again, because out belongs to the caller.
    if (options.traceMessages) {
        KovaHost::setMessageTrace(traceMessage, out);
    }
    HostSceneInfo info;
    std::string error;
    // The render plug-in is loaded whenever it is there, as a host loads its renderer.
    const std::string renderPlugin =
        KovaHost::findModule("krender2020", sceneOptions.moduleFolders, error);
    // findModule's message about an absent plug-in is not a failure of this run, so it is cleared
    // before error is used again.
    error.clear();
    if (!renderPlugin.empty() && !KovaHost::ModuleRegistry::instance().load(renderPlugin, error)) {
        KovaHost::setMessageTrace(nullptr, nullptr);
        std::fprintf(err, "kova host: %s\n", error.c_str());
        return 1;
    }
    bool built;
    if (options.load.empty()) {
        built = buildHostScene(text, options.scene, sceneOptions, info, error);
    } else {
        // loadScene is not given the host folders, so they are set here before it runs, starting
        // from a clean set. In the other branch buildHostScene receives them in sceneOptions. This
        // branch leaves info as it was constructed: a saved scene brings no views for --viewport
        // or --pick, and renderSettings starts from its own defaults.
        IPathConfigMgr::GetPathConfigMgr()->resetDirs();
        for (const auto& [id, dir] : sceneOptions.hostFolders) {
            IPathConfigMgr::GetPathConfigMgr()->setDir(id, dir);
        }
        BroadcastNotification(NOTIFY_FILE_PRE_OPEN);
        built = KovaHost::loadScene(std::vector<uint8_t>(text.begin(), text.end()),
                                    sceneOptions.moduleFolders, error);
        BroadcastNotification(NOTIFY_FILE_POST_OPEN);
        if (!built) {
            error = options.load + ": " + error;
        } else {
            char resolved[PATH_MAX];
            // The path is made absolute where possible, so that the current file and the scenes
            // folder do not depend on the working directory. A bare name that could not be
            // resolved has "." as its folder.
            const std::string path =
                realpath(options.load.c_str(), resolved) ? resolved : options.load;
            HostCore::instance().setCurrentFile(KovaHost::utf8ToUtf16(path));
            const size_t slash = path.find_last_of('/');
            HostCore::instance().setScenesFolder(
                KovaHost::utf8ToUtf16(slash == std::string::npos ? "." : path.substr(0, slash)));
        }
    }
    if (!built) {
        KovaHost::setMessageTrace(nullptr, nullptr);
        KovaHost::ModuleRegistry::instance().unloadAll();
        std::fprintf(err, "kova host: %s\n", error.c_str());
        return 1;
    }
    HostCore& core = HostCore::instance();
    // Saving comes before --time is applied, so the file holds the scene as its actions left it
    // and not the time chosen for the listing.
    if (!options.save.empty()) {
        // Before anything of the file is written.
        BroadcastNotification(NOTIFY_FILE_PRE_SAVE);
        std::vector<uint8_t> bytes;
        std::ofstream file(options.save, std::ios::binary);
        // The conditions run from left to right: make the bytes, check that the file opened,
        // write. error is filled when saveScene fails; if it is still empty, the fault lies with
        // the file, and the message says so.
        if (!KovaHost::saveScene(bytes, error) || !file ||
            !file.write(reinterpret_cast<const char*>(bytes.data()),
                        std::streamsize(bytes.size()))) {
            std::fprintf(err, "kova host: %s: %s\n", options.save.c_str(),
                         error.empty() ? "cannot write the file" : error.c_str());
            KovaHost::setMessageTrace(nullptr, nullptr);
            KovaHost::ModuleRegistry::instance().unloadAll();
            return 1;
        }
    }
    if (options.timeFrames) {
        // Rounded to the nearest tick, so that a product a hair below a whole tick is not cut down
        // to the tick before. Everything after this uses the time read back from the core.
        core.SetTime(TimeValue(std::llround(*options.timeFrames * GetTicksPerFrame())));
    }
    const TimeValue t = core.GetTime();
    // Every node is evaluated at t before the first section, whether or not the sections asked for
    // would evaluate it themselves.
    for (INode* n : core.nodes()) {
        n->EvalWorldState(t);
    }
    // These four options need a camera. If one is given and no view matches, the run ends before
    // printing anything.
    const bool viewSection =
        !options.viewport.empty() || !options.pick.empty() || options.record || options.gpuRecord;
    // With no section requested the node list is printed. A new section option has to be added to
    // this test, or it would bring the node list along. --save and --log are not in it, so either
    // one alone still lists the nodes.
    const bool anySection = options.nodes || options.params || options.assets || options.controls ||
                            options.dialogs || options.undo || options.elements || viewSection ||
                            options.renderDump || options.mesh || options.boxes ||
                            options.particles >= 0 || !options.render.empty() ||
                            !options.hostRender.empty() || !options.extendedViews.empty() ||
                            !options.imageLists.empty();
    const ViewCamera* camera = nullptr;
    if (viewSection) {
        for (const ViewCamera& c : info.views) {
            // With no name given the first view is taken, otherwise the first one whose name
            // matches. The pointer refers into info.views, which must not change from here on.
            if (options.view.empty() ? true : c.name == options.view) {
                camera = &c;
                break;
            }
        }
        if (!camera) {
            std::fprintf(err, "kova host: %s\n",
                         options.view.empty() ? "the scene has no views"
                                              : ("no view \"" + options.view + "\"").c_str());
            KovaHost::setMessageTrace(nullptr, nullptr);
            KovaHost::ModuleRegistry::instance().unloadAll();
            return 1;
        }
    }
    if (options.nodes || !anySection) {
        printNodes(out, t);
    }
    if (options.params) {
        printParams(out, t);
    }
    if (options.assets) {
        printAssets(out);
    }
    if (options.controls) {
        printAllControls(out);
    }
    if (options.dialogs) {
        printDialogs(out);
    }
    if (options.undo) {
        for (const Hold::Step& step : theHold.steps()) {
            std::fprintf(out, "undo %s restores %d\n",
                         quotedText(KovaHost::utf8ToUtf16(step.name)).c_str(), step.restores);
        }
    }
    if (options.elements) {
        printElements(out);
    }
    if (options.mesh) {
        printMeshes(out, t);
    }
    if (options.boxes) {
        printBoxes(out, t);
    }
    if (options.particles >= 0) {
        printParticles(out, t, options.particles);
    }
    // The later steps look at status: the host render and the extended views are skipped after a
    // failure, while the viewport picture and the pick still run. No failure from here on skips
    // the shutdown below, apart from a bad --frames in the recording render, which cleans up
    // itself.
    int status = 0;
    if (options.renderDump) {
        KUtils::RecordingRenderOptions render;
        render.core = info.render;
        const int current = int(std::floor(double(t) / GetTicksPerFrame()));
        // The same order as in renderSettings: --frames wins, then the scene's range, then the
        // frame that holds the current time.
        render.firstFrame = info.renderFrames ? info.firstFrame : current;
        render.lastFrame = info.renderFrames ? info.lastFrame : current;
        if (!options.frames.empty()) {
            int a = 0, b = 0;
            char tail = 0;
            if (std::sscanf(options.frames.c_str(), "%d:%d%c", &a, &b, &tail) != 2 || a > b) {
                std::fprintf(err, "kova host: --frames expects A:B with A not after B\n");
                KovaHost::setMessageTrace(nullptr, nullptr);
                KovaHost::ModuleRegistry::instance().unloadAll();
                return 1;
            }
            render.firstFrame = a;
            render.lastFrame = b;
        }
        KUtils::runRecordingRender(render, out);
    }
    if (!options.render.empty()) {
        status = renderImages(options, info, t, out, err);
    }
    if (!options.hostRender.empty() && status == 0) {
        status = hostRenderImage(options, info, t, out, err);
    }
    if (camera && (options.record || options.gpuRecord || !options.viewport.empty())) {
        ViewExp view(*camera);
        Image image;
        // Recording is switched on for this one draw and off straight after, so that no later draw
        // writes into out. The thread count falls back to 1, and the picture is drawn even when
        // only a record was asked for.
        KovaHost::gpu::setRecord(options.gpuRecord ? out : nullptr);
        KovaHost::gpu::setThreads(options.renderThreads ? options.renderThreads : 1);
        drawView(view, t, image, options.record ? out : nullptr);
        KovaHost::gpu::setRecord(nullptr);
        if (!options.viewport.empty() && !writePng(options.viewport, image, error)) {
            std::fprintf(err, "kova host: %s: %s\n", options.viewport.c_str(), error.c_str());
            status = 1;
        }
    }
    if (!options.extendedViews.empty() && status == 0) {
        status = writeExtendedViews(options, t, err);
    }
    if (camera && !options.pick.empty()) {
        int x = 0, y = 0;
        char tail = 0;
        // The same trailing-character trick as for --frames: "10,20" reads two items, "10,20px"
        // three and is refused.
        if (std::sscanf(options.pick.c_str(), "%d,%d%c", &x, &y, &tail) != 2) {
            std::fprintf(err, "kova host: --pick expects X,Y in pixels\n");
            status = 1;
        } else {
            ViewExp view(*camera);
            std::string hits;
            // A pixel outside the view is not an error; no object is tested and the line says
            // "none".
            if (x >= 0 && y >= 0 && x < camera->width && y < camera->height) {
                for (INode* n : core.nodes()) {
                    Object* obj = n->EvalWorldState(t).obj;
                    IPoint2 p(x, y);
                    // Hidden nodes cannot be picked. Every hit is listed in scene order, not by
                    // distance, and testing goes on after the first one.
                    if (obj && !n->IsHidden() &&
                        obj->HitTest(t, n, POINT_RGN, TRUE, 0, &p, &view)) {
                        hits += ' ';
                        hits += quotedText(n->GetName());
                    }
                }
            }
            std::fprintf(out, "pick %d,%d:%s\n", x, y, hits.empty() ? " none" : hits.c_str());
        }
    }
    // The modules are told of the shutdown while they are still loaded and the trace is still on.
    // The trace is cleared next, so the messages sent while modules unload are not printed.
    BroadcastNotification(NOTIFY_SYSTEM_SHUTDOWN);
    KovaHost::setMessageTrace(nullptr, nullptr);
    KovaHost::ModuleRegistry::instance().unloadAll();
    KovaOS::setFileDialogTemplateSnapshot(nullptr);
    // When the run ends: what the modules' dialogs held is written after they are gone.
    if (!options.imageLists.empty() && !writeImageLists(options.imageLists, err)) {
        status = 1;
    }
    // The archive stays on through the unloading and the writing above and is switched off last,
    // since switching it off drops what it kept.
    KovaOS::setImageListArchive(false);
    return status;
}

} // namespace

namespace {

constexpr Class_ID kKovaRendererId(0x73BAB286, 0x77F8FD0C);

// The production renderer's class as the compatibility question names it.
class ProductionRendererClass : public ClassDesc {
public:
    int IsPublic() override { return 1; }
    // Nothing is made from this class. runModuleClasses passes it to a compatibility question,
    // which needs a descriptor's names and ids.
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"KovaRenderer"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return kKovaRendererId; }
    const MCHAR* Category() override { return u""; }
};

// The module of a `kova module` command (a stem found in the module folders, or a path), loaded
// with warnings to err; null after an error line on err.
KovaHost::HostModule* loadModuleForListing(const ModuleClassesOptions& options, FILE* err) {
    warningsTo = err;
    KovaHost::setWarningSink(warnToStderr);
    std::string path = options.module;
    std::string error;
    // A plain stem without ".so" is looked up in the module folders, the given ones and the
    // build's own. Anything else goes to load unchanged as a path. The caller has to unload the
    // registry when it has finished with the module.
    if (KovaHost::isPlainModuleStem(path) && path.find(".so") == std::string::npos) {
        path = KovaHost::findModule(
            path, KovaHost::moduleFolders(options.moduleDirs, buildModulesFolder()), error);
        if (path.empty()) {
            std::fprintf(err, "kova module: %s\n", error.c_str());
            return nullptr;
        }
    }
    KovaHost::HostModule* m = KovaHost::ModuleRegistry::instance().load(path, error);
    if (!m) {
        std::fprintf(err, "kova module: %s\n", error.c_str());
    }
    return m;
}

} // namespace

int runModuleClasses(const ModuleClassesOptions& options, FILE* out, FILE* err) {
    KovaHost::HostModule* m = loadModuleForListing(options, err);
    if (!m) {
        return 1;
    }
    std::fprintf(out, "module %s\n", m->path().c_str());
    std::fprintf(out, "version 0x%08X\n", unsigned(m->version()));
    std::fprintf(out, "description %s\n", KovaHost::utf16ToUtf8(m->description()).c_str());
    std::fprintf(out, "entry LibInitialize %s\n", m->hasInitialize() ? "yes" : "no");
    std::fprintf(out, "entry LibShutdown %s\n", m->hasShutdown() ? "yes" : "no");
    std::fprintf(out, "entry CanAutoDefer %s\n", m->hasCanAutoDefer() ? "yes" : "no");
    std::fprintf(out, "classes %d\n", m->numberOfClasses());
    for (const auto& [i, d] : m->classes()) {
        const Class_ID id = d->ClassID();
        // The material browser's entry and the renderer compatibility, for classes that answer.
        std::string extra;
        if (const MCHAR* category = KovaHost::browserCategory(d)) {
            extra += " browser \"" + KovaHost::utf16ToUtf8(category) + "\"";
        }
        // The question is put just to classes that offer the compatibility interface; for the
        // others the line says nothing instead of "no".
        if (IMtlRender_Compatibility_MtlBase* c = KovaHost::renderCompatibility(d)) {
            // The production renderer's class, whether or not its module is loaded.
            const KovaHost::ClassEntry* loaded =
                KovaHost::ClassDirectory::instance().find(RENDERER_CLASS_ID, kKovaRendererId);
            ProductionRendererClass standIn;
            // The reference binds either to the loaded renderer's own descriptor or to the local
            // object, which lives to the end of this block and so outlasts the call below.
            ClassDesc& renderer = loaded && loaded->desc ? *loaded->desc : standIn;
            extra += std::string(" compatible KovaRenderer ") +
                     (c->IsCompatibleWithRenderer(renderer) ? "yes" : "no");
        }
        std::fprintf(out,
                     "class %d %s internal %s super 0x%02X id (0x%08X,0x%08X) category \"%s\" "
                     "public %d%s\n",
                     i, KovaHost::toUtf8(d->ClassName()).c_str(),
                     d->InternalName() ? KovaHost::toUtf8(d->InternalName()).c_str() : "-",
                     unsigned(d->SuperClassID()), unsigned(id.PartA()), unsigned(id.PartB()),
                     KovaHost::toUtf8(d->Category()).c_str(), d->IsPublic() ? 1 : 0, extra.c_str());
    }
    // Descriptors, names and category texts belong to the module's code, so everything is printed
    // before it is unloaded.
    KovaHost::ModuleRegistry::instance().unloadAll();
    return 0;
}

int runModuleInterfaces(const ModuleClassesOptions& options, FILE* out, FILE* err) {
    KovaHost::HostModule* m = loadModuleForListing(options, err);
    if (!m) {
        return 1;
    }
    for (const auto& [i, d] : m->classes()) {
        std::fprintf(out, "class %d %s\n", i, KovaHost::toUtf8(d->ClassName()).c_str());
        for (int k = 0; k < d->NumInterfaces(); ++k) {
            // An interface slot may be empty or have no descriptor; both are skipped without a
            // line, so fewer interfaces can be listed than the class counts.
            FPInterfaceDesc* desc =
                d->GetInterfaceAt(k) ? d->GetInterfaceAt(k)->GetDesc() : nullptr;
            if (!desc) {
                continue;
            }
            std::fprintf(out,
                         "interface (0x%08X,0x%08X) \"%s\" flags 0x%X functions %zu properties "
                         "%zu\n",
                         unsigned(desc->ID().PartA()), unsigned(desc->ID().PartB()),
                         KovaHost::toUtf8(desc->internal_name()).c_str(), unsigned(desc->flags()),
                         desc->functions().size(), desc->props().size());
            for (const FPFunctionDef& f : desc->functions()) {
                std::string params;
                for (const FPParamDef& p : f.params) {
                    // The first parameter is set off by a space and the others by a comma, giving
                    // params "a":1,"b":2. A function without parameters ends the line right after
                    // the word params.
                    params += (params.empty() ? " \"" : ",\"") +
                              KovaHost::utf16ToUtf8(p.internal_name) +
                              "\":" + std::to_string(int(p.type));
                }
                std::fprintf(out, "  function %d \"%s\" result %d params%s\n", int(f.ID),
                             KovaHost::utf16ToUtf8(f.internal_name).c_str(), int(f.result_type),
                             params.c_str());
            }
        }
    }
    KovaHost::ModuleRegistry::instance().unloadAll();
    return 0;
}

namespace {

const char* paramTypeName(int type) {
    // Here the whole type is matched, table bit included, so a float and a table of floats have
    // different names. An unknown type gives null, and paramLine prints its number instead.
    static const std::pair<int, const char*> kNames[] = {
        {TYPE_FLOAT, "TYPE_FLOAT"},
        {TYPE_INT, "TYPE_INT"},
        {TYPE_POINT3, "TYPE_POINT3"},
        {TYPE_BOOL, "TYPE_BOOL"},
        {TYPE_WORLD, "TYPE_WORLD"},
        {TYPE_STRING, "TYPE_STRING"},
        {TYPE_INODE, "TYPE_INODE"},
        {TYPE_RGBA, "TYPE_RGBA"},
        {TYPE_FRGBA, "TYPE_FRGBA"},
        {TYPE_FILENAME, "TYPE_FILENAME"},
        {TYPE_MTL, "TYPE_MTL"},
        {TYPE_TEXMAP, "TYPE_TEXMAP"},
        {TYPE_BITMAP, "TYPE_BITMAP"},
        {TYPE_POINT4, "TYPE_POINT4"},
        {TYPE_POINT2, "TYPE_POINT2"},
        {TYPE_DOUBLE, "TYPE_DOUBLE"},
        {TYPE_TIMEVALUE, "TYPE_TIMEVALUE"},
        {TYPE_COLOR_BV, "TYPE_COLOR_BV"},
        {TYPE_FLOAT_TAB, "TYPE_FLOAT_TAB"},
        {TYPE_INT_TAB, "TYPE_INT_TAB"},
        {TYPE_POINT3_TAB, "TYPE_POINT3_TAB"},
        {TYPE_BOOL_TAB, "TYPE_BOOL_TAB"},
        {TYPE_WORLD_TAB, "TYPE_WORLD_TAB"},
        {TYPE_STRING_TAB, "TYPE_STRING_TAB"},
        {TYPE_INODE_TAB, "TYPE_INODE_TAB"},
        {TYPE_RGBA_TAB, "TYPE_RGBA_TAB"},
        {TYPE_FRGBA_TAB, "TYPE_FRGBA_TAB"},
        {TYPE_FILENAME_TAB, "TYPE_FILENAME_TAB"},
        {TYPE_TEXMAP_TAB, "TYPE_TEXMAP_TAB"},
        {TYPE_MTL_TAB, "TYPE_MTL_TAB"},
        {TYPE_DOUBLE_TAB, "TYPE_DOUBLE_TAB"},
    };
    for (const auto& [t, n] : kNames) {
        if (t == type) {
            return n;
        }
    }
    return nullptr;
}

std::string number(double v) {
    char text[40];
    // Nine significant digits are enough to read a float back exactly, at the price that 0.1f
    // prints as 0.100000001.
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// A text quoted with C escapes.
std::string quoted(const std::string& t) {
    std::string out = "\"";
    // The bytes are taken as unsigned: as signed values the bytes of non-ASCII characters would be
    // negative and fall under the test for control characters. Unlike quotedText, this one writes
    // a carriage return as \x0D.
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02X", c);
            out += e;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The value of a parameter's kind as the listing prints it; empty for the kind's zero unless
// always.
std::string valueText(int type, const PB2Value& v, bool always = false) {
    // Calls itself without always and supplies the zero when that gave nothing. A float range from
    // 0 to 100 therefore prints "range 0 100", while a default of 0 is left out of the line
    // altogether.
    if (always) {
        const std::string text = valueText(type, v);
        if (!text.empty()) {
            return text;
        }
        switch (type & ~TYPE_TAB) {
        case TYPE_POINT3:
        case TYPE_COLOR_BV:
            return "0,0,0";
        case TYPE_RGBA:
        case TYPE_FRGBA:
            return "0,0,0,0";
        default:
            return "0";
        }
    }
    // The table bit is masked off, so a table's default is shown as one value of its element type.
    // Kinds without a printable value, such as nodes and maps, fall to the empty text.
    switch (type & ~TYPE_TAB) {
    case TYPE_INT:
    case TYPE_BOOL:
    case TYPE_TIMEVALUE:
        return v.i != 0 ? std::to_string(v.i) : std::string();
    case TYPE_FLOAT:
    case TYPE_WORLD:
    case TYPE_DOUBLE:
        return v.f != 0.0f ? number(v.f) : std::string();
    case TYPE_POINT3:
    case TYPE_COLOR_BV:
        return v.p == Point3(0, 0, 0) ? std::string()
                                      : number(v.p.x) + "," + number(v.p.y) + "," + number(v.p.z);
    case TYPE_RGBA:
    case TYPE_FRGBA:
        return v.c.r == 0 && v.c.g == 0 && v.c.b == 0 && v.c.a == 0
                   ? std::string()
                   : number(v.c.r) + "," + number(v.c.g) + "," + number(v.c.b) + "," +
                         number(v.c.a);
    case TYPE_STRING:
    case TYPE_FILENAME:
        return v.s.empty() ? std::string() : quoted(KovaHost::utf16ToUtf8(v.s));
    default:
        return {};
    }
}

const char* controlName(int kind) {
    // A null answer tells paramLine that the control is of a kind it cannot describe, and the
    // listing then shows "ui ?". editName below works the same way for spinners.
    switch (kind) {
    case TYPE_SPINNER:
        return "spinner";
    case TYPE_SINGLECHEKBOX:
        return "checkbox";
    case TYPE_INT_COMBOBOX:
        return "combobox";
    case TYPE_COLORSWATCH:
        return "colorswatch";
    case TYPE_EDITBOX:
        return "editbox";
    case TYPE_TEXMAPBUTTON:
        return "texmapbutton";
    case TYPE_PICKNODEBUTTON:
        return "picknodebutton";
    default:
        return nullptr;
    }
}

const char* editName(int kind) {
    switch (kind) {
    case EDITTYPE_INT:
        return "EDITTYPE_INT";
    case EDITTYPE_FLOAT:
        return "EDITTYPE_FLOAT";
    case EDITTYPE_UNIVERSE:
        return "EDITTYPE_UNIVERSE";
    default:
        return nullptr;
    }
}

// A string of the module's table, empty when it has none.
std::string moduleString(KovaHost::HostModule* m, int id) {
    char16_t text[1024] = {};
    const int n =
        KovaOS::loadString(reinterpret_cast<KovaOS::HINSTANCE>(m->handle()), UINT(id), text, 1024);
    // The string is built from the returned count, and a count of 0 or less gives an empty text.
    // paramLine still prints such a label or item, as "".
    return n > 0 ? KovaHost::utf16ToUtf8(std::u16string(text, size_t(n))) : std::string();
}

std::string paramLine(KovaHost::HostModule* m, ParamBlockDesc2& block, int pos, const ParamDef& d) {
    const char* type = paramTypeName(d.type);
    // The fields follow in a fixed order and those not set are left out. A float spinner could
    // read: param 0 id 3 "size" TYPE_FLOAT flags 0x1 default 5 range 0 100 ui 0 spinner
    // EDITTYPE_FLOAT 1001,1002.
    std::string line = "param " + std::to_string(pos) + " id " + std::to_string(d.ID) + " " +
                       quoted(KovaHost::utf16ToUtf8(d.int_name)) + " " +
                       (type ? type : std::to_string(d.type)) + " flags 0x";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", unsigned(d.flags));
    line += hex;
    if (d.type & TYPE_TAB) {
        line += " tab " + std::to_string(d.tableSize);
    }
    const std::string def = valueText(d.type, d.def);
    if (!def.empty()) {
        line += " default " + def;
    }
    if (d.hasRange) {
        line += " range " + valueText(d.type, d.range_low, true) + " " +
                valueText(d.type, d.range_high, true);
    }
    if (d.ui.present) {
        const char* kind = controlName(d.ui.kind);
        // Controls other than spinners get an empty text, which passes the null test below and
        // prints nothing. Null is left for a spinner whose edit type is unknown, and the whole
        // control is then shown as "ui ?".
        const char* edit = d.ui.kind == TYPE_SPINNER ? editName(d.ui.editType) : "";
        if (!kind || !edit || d.ui.ctrlIds.empty()) {
            line += " ui ?";
        } else {
            line += " ui " + std::to_string(d.ui.mapId) + " " + kind;
            if (*edit) {
                line += std::string(" ") + edit;
            }
            std::string ids;
            for (int id : d.ui.ctrlIds) {
                ids += (ids.empty() ? "" : ",") + std::to_string(id);
            }
            line += " " + ids;
            // The automatic step is a marker rather than a number, so a scale is printed only for
            // a spinner with a step of its own.
            if (d.ui.kind == TYPE_SPINNER && d.ui.step != SPIN_AUTOSCALE) {
                line += " scale " + number(d.ui.step);
            }
        }
    }
    if (!d.vals.empty()) {
        std::string v;
        for (int x : d.vals) {
            v += (v.empty() ? "" : ",") + std::to_string(x);
        }
        line += " values " + v;
    }
    if (!d.ui.itemIds.empty()) {
        std::string items;
        for (int id : d.ui.itemIds) {
            items += (items.empty() ? "" : ",") + quoted(moduleString(m, id));
        }
        line += " items " + items;
    }
    if (d.local_name != 0) {
        line += " label " + quoted(moduleString(m, d.local_name));
    }
    if (d.accessor) {
        line += " accessor";
    }
    if (d.validator) {
        line += " validator";
    }
    if (!d.enabled) {
        line += " enabled 0";
    }
    if (!d.enableCtrls.empty()) {
        std::string names;
        for (ParamID id : d.enableCtrls) {
            // The names of the dependent parameters are looked up in the same block. An id the
            // block does not have is printed as its number, still in quotes: enables "width","7".
            const int index = block.IDtoIndex(id);
            const std::string name =
                index >= 0 ? KovaHost::utf16ToUtf8(block.paramdefs[size_t(index)].int_name)
                           : std::to_string(id);
            names += (names.empty() ? "" : ",") + quoted(name);
        }
        line += " enables " + names;
    }
    return line;
}

} // namespace

int runModuleParams(const ModuleClassesOptions& options, const std::string& className, FILE* out,
                    FILE* err) {
    KovaHost::HostModule* m = loadModuleForListing(options, err);
    if (!m) {
        return 1;
    }
    // With no class name asked for there is nothing to miss, so found starts as true.
    bool found = className.empty();
    for (const auto& [i, desc] : m->classes()) {
        const std::string name = KovaHost::toUtf8(desc->ClassName());
        if (!className.empty() && name != className) {
            continue;
        }
        // Set before the blocks are looked at, so a class that exists but has none is not reported
        // as unknown. The loop goes on after a match, and a second class of the same name is
        // listed too.
        found = true;
        auto* d2 = dynamic_cast<ClassDesc2*>(desc);
        if (!d2 || d2->NumParamBlockDescs() == 0) {
            continue;
        }
        const Class_ID id = desc->ClassID();
        std::fprintf(out, "class %s id (0x%08X,0x%08X)\n", quoted(name).c_str(),
                     unsigned(id.PartA()), unsigned(id.PartB()));
        for (int b = 0; b < d2->NumParamBlockDescs(); ++b) {
            ParamBlockDesc2* block = d2->GetParamBlockDesc(b);
            if (!block) {
                continue;
            }
            std::fprintf(out, "block %s id 0x%X flags 0x%X ref %d params %d\n",
                         quoted(KovaHost::utf16ToUtf8(block->int_name)).c_str(),
                         unsigned(block->ID), unsigned(block->flags), block->ref_no,
                         block->Count());
            for (const ParamMapSpec& map : block->maps) {
                std::fprintf(out, "  map %d dialog %d\n", int(map.id), map.dialogId);
            }
            for (int k = 0; k < block->Count(); ++k) {
                std::fprintf(out, "%s\n",
                             paramLine(m, *block, k, block->paramdefs[size_t(k)]).c_str());
            }
        }
    }
    // The listing is finished and className is the caller's, so nothing below needs the module any
    // more.
    KovaHost::ModuleRegistry::instance().unloadAll();
    if (!found) {
        std::fprintf(err, "kova module: no class named %s\n", className.c_str());
        return 1;
    }
    return 0;
}

// The command boundary: memory running out anywhere in the scene's parse, build or listing
// ends the command with one line (written without allocating) rather than an abort.
// The plug-ins' log lines outside a render: with --log every line on stdout, else errors and
// warnings on stderr.
void printPluginLog(const HostRunOptions& options, FILE* out, FILE* err) {
    for (const KUtils::ProgressLogLine& l : KUtils::takeProgressLog()) {
        // Lower levels are more severe, so the tests run from error upwards. Without --log the
        // information lines are dropped, and the others go to err to keep the listing on out
        // unchanged.
        const char* kind = l.level <= KUtils::ProgressCallback::kLevelError     ? "error"
                           : l.level <= KUtils::ProgressCallback::kLevelWarning ? "warning"
                                                                                : "info";
        if (options.log) {
            std::fprintf(out, "log %s %s\n", kind,
                         quotedText(KovaHost::utf8ToUtf16(l.text)).c_str());
        } else if (l.level <= KUtils::ProgressCallback::kLevelWarning) {
            std::fprintf(err, "log %s %s\n", kind,
                         quotedText(KovaHost::utf8ToUtf16(l.text)).c_str());
        }
    }
}

// The boundary of a run: the two exception types caught below become one line on err and status 1,
// while any other type passes on to the caller. The plug-in log is printed only when runGuarded
// returns, whatever its status.
int runHostRun(const HostRunOptions& options, FILE* out, FILE* err) {
    const char* source = options.load.empty() ? options.scene.c_str() : options.load.c_str();
    const char* reason = nullptr;
    // A fixed buffer on the stack, so that keeping the message needs no memory at a moment when
    // there may be none. The text is copied because the exception ends with its catch block and
    // reason is used after it.
    char message[KUtils::ExceptionMsg::kCapacity];
    KUtils::takeProgressLog(); // what an earlier run left
    try {
        const int status = runGuarded(options, out, err);
        printPluginLog(options, out, err);
        return status;
    } catch (const KUtils::ExceptionMsg& e) {
        std::snprintf(message, sizeof message, "%s", e.getMessage());
        reason = message;
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    }
    // What was printed before the failure goes out first, so the error line comes after the
    // partial listing when both streams end in one place.
    std::fflush(out);
    std::fprintf(err, "kova host: %s: %s\n", source, reason);
    try {
        KovaHost::setMessageTrace(nullptr, nullptr);
        // The scene goes before the modules, because its objects run code that lives in them. The
        // trace is cleared first so that taking the scene apart prints no messages.
        HostCore::instance().resetScene();
        KovaHost::ModuleRegistry::instance().unloadAll();
    } catch (...) {
        // Still out of memory: the process ends with the line said.
    }
    return 1;
}

} // namespace kovahost
