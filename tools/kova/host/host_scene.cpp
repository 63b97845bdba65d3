/*
 * Builds the live scene held by HostCore from the JSON text of a host scene. buildHostScene resets
 * the host, parses the text under depth and size limits, and hands the tree to a SceneReader,
 * whose read() walks the sections in an order set by the code: folders and modules, then maps,
 * materials, nodes, render settings and views, and the scripted actions last. Objects are created
 * as they are met, while settings that may name other objects wait in queues of pointers into the
 * JSON tree, so the tree must outlive the reader. A SceneError carries the place at fault up to
 * buildHostScene, which turns it into one error text and leaves an empty scene.
 */
#include "tools/kova/host/host_scene.h"

#include "platform/host/asset.h"
#include "platform/host/atmospheric.h"
#include "platform/host/builtin_classes.h"
#include "platform/host/create.h"
#include "platform/host/cust_controls.h"
#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/light_desc.h"
#include "platform/host/message_box.h"
#include "platform/host/modifier.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"
#include "platform/host/mtl_dialog.h"
#include "platform/host/notify.h"
#include "platform/host/paramblock.h"
#include "platform/host/render_classes.h"
#include "platform/host/scene_services.h"
#include "platform/host/script.h"
#include "platform/host/texmap.h"
#include "platform/host/view_window.h"
#include "platform/host/xref.h"
#include "platform/os/regular_file.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/drop.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/shell_dialogs.h"
#include "platform/os/win32/window.h"
#include "tools/kova/common/render/json_depth.h"
#include "tools/kova/common/render/obj_triangles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace kovahost {

namespace {

using json = nlohmann::ordered_json;
using KovaHost::HostCore;

// Shared by the main parse and the merge action. The parser callback throws when the depth passes
// this number, so 64 is still accepted and 65 ends the read while the text is being parsed.
constexpr int kMaxDepth = 64;
// Host scenes are small; the bound keeps the parsed tree (16 bytes or more a value, and as much
// again when the parser tears it down) far from the memory a host has.
constexpr int64_t kMaxValues = int64_t(1) << 21;

// A scene error: its text names the place at fault.
struct SceneError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Joins place and reason as "where: what"; an empty place leaves the reason alone, for texts that
// stand by themselves, such as those of findModule. Being [[noreturn]], it lets functions that
// return a value, such as idWord or classOf, end in a call to it without a return after it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw SceneError(where.empty() ? what : where + ": " + what);
}

// Set by a scripted modal answer that named no button of a message box; the action loop fails
// the run with it.
std::string& badModalPress() {
    // One text for the whole process: the script queued by the "modal" action writes it while a
    // dialog is open, and read() looks at it after each action, clears it and throws it. An empty
    // text means that no press went wrong.
    static std::string failure;
    return failure;
}

// The super classes of what a node's "object" may be.
constexpr SClass_ID kObjectSuperClasses[] = {GEOMOBJECT_CLASS_ID, HELPER_CLASS_ID, LIGHT_CLASS_ID,
                                             CAMERA_CLASS_ID};

// Adds the quotes and nothing else, for names inside error messages. Output lines whose text must
// stay on one line go through escapedQuote instead.
std::string quote(const std::string& s) {
    return "\"" + s + "\"";
}

// A text in double quotes with C escapes, so that it stays on its line.
std::string escapedQuote(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character
            // would be negative and count as below 0x20. With it they pass through as they are,
            // and real control bytes become two hex digits, so byte 27 is written as \x1b.
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Nine significant digits are enough to tell two different floats apart, so a float 0.1 prints as
// 0.100000001. SceneReader has a six-digit function of the same name for its messages, which hides
// this one inside the class; the script results use this one.
std::string numberText(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string pointText(std::initializer_list<float> v) {
    std::string out = "(";
    for (const float f : v) {
        if (out.size() > 1) {
            // The text starts with the bracket, so a length above one means that a value has been
            // written and a comma is due. The values 1, 0.5 and 2 give (1,0.5,2).
            out += ',';
        }
        out += numberText(f);
    }
    return out + ")";
}

// A script call's result as the call line shows it.
std::string scriptValueText(const FPValue& v) {
    // The type tag decides which member of the value may be read, so a new case must read the
    // member that belongs to its tag. A type without a case is still shown, by its number, instead
    // of failing the call action.
    switch (v.type) {
    case TYPE_UNSPECIFIED:
        return "none";
    case TYPE_FLOAT:
    case TYPE_WORLD:
        return numberText(v.f);
    case TYPE_DOUBLE:
        return numberText(v.dbl);
    case TYPE_INT:
    case TYPE_TIMEVALUE:
        return std::to_string(v.i);
    case TYPE_BOOL:
        return v.i ? "true" : "false";
    case TYPE_bool:
        return v.b ? "true" : "false";
    case TYPE_POINT3:
    case TYPE_POINT3_BV:
    case TYPE_POINT3_BR:
        // The three point types keep their value behind the same pointer, and a null pointer shows
        // as "none".
        return v.p ? pointText({v.p->x, v.p->y, v.p->z}) : "none";
    case TYPE_POINT4_BV:
        return pointText({v.p4->x, v.p4->y, v.p4->z, v.p4->w});
    case TYPE_COLOR_BV:
        return pointText({v.clr->r, v.clr->g, v.clr->b});
    case TYPE_FRGBA_BV:
        return pointText({v.aclr->r, v.aclr->g, v.aclr->b, v.aclr->a});
    case TYPE_STRING:
    case TYPE_FILENAME:
    case TYPE_TSTR:
        // A null text shows as none without quotes, while an empty text shows as a pair of quotes,
        // so the two stay distinct in the output.
        return v.GetText() ? escapedQuote(KovaHost::toUtf8(v.GetText())) : "none";
    case TYPE_INODE:
        return v.n ? escapedQuote(KovaHost::toUtf8(v.n->GetName())) : "null";
    case TYPE_FLOAT_TAB:
    case TYPE_INT_TAB:
    case TYPE_BOOL_TAB:
    case TYPE_STRING_TAB: {
        std::string out = "[";
        // The length has to come from the table that belongs to the tag. Whole-number and boolean
        // tables share i_tab and differ in how an entry is printed: the entries 1 and 0 give [1,0]
        // for one and [true,false] for the other.
        const int n = v.type == TYPE_FLOAT_TAB    ? v.f_tab->Count()
                      : v.type == TYPE_STRING_TAB ? v.s_tab->Count()
                                                  : v.i_tab->Count();
        for (int i = 0; i < n; ++i) {
            out += i ? "," : "";
            if (v.type == TYPE_FLOAT_TAB) {
                out += numberText((*v.f_tab)[i]);
            } else if (v.type == TYPE_STRING_TAB) {
                out += escapedQuote(KovaHost::toUtf8((*v.s_tab)[i]));
            } else if (v.type == TYPE_BOOL_TAB) {
                out += (*v.i_tab)[i] ? "true" : "false";
            } else {
                out += std::to_string((*v.i_tab)[i]);
            }
        }
        return out + "]";
    }
    case TYPE_FPVALUE:
        // A value wrapped in another value is printed as its content, by calling this function
        // again on the inner one.
        return v.fpv ? scriptValueText(*v.fpv) : "none";
    default:
        return "<type " + std::to_string(int(v.type)) + ">";
    }
}

// Makes a misspelt key an error rather than a setting that is silently passed over. Keys are met
// in the order of the text, so the first unknown one is reported. A key added to a reader must be
// added to its list here too. Callers make sure beforehand that the value is an object.
void allowKeys(const json& object, const std::string& where,
               std::initializer_list<const char*> keys) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* k : keys) {
            if (key == k) {
                known = true;
                break;
            }
        }
        if (!known) {
            fail(where, "unknown key " + quote(key));
        }
    }
}

// Returns its own argument, so a check can stand inside a loop header or an initialiser. The
// result refers into the JSON tree and lasts as long as the tree does.
const json& expectObject(const json& v, const std::string& where) {
    if (!v.is_object()) {
        fail(where, "expected an object");
    }
    return v;
}

const json& expectArray(const json& v, const std::string& where) {
    if (!v.is_array()) {
        fail(where, "expected a list");
    }
    return v;
}

// Takes whole and fractional JSON numbers alike and gives a double; callers narrow it to float or
// ticks and add their own ranges. As the result is finite, they can compare it without a thought
// for NaN.
double number(const json& v, const std::string& where) {
    if (!v.is_number()) {
        fail(where, "expected a number");
    }
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
        fail(where, "not a finite number");
    }
    return d;
}

// The numbers 0 and 1 are not taken for false and true: the JSON value itself must be a boolean.
bool boolean(const json& v, const std::string& where) {
    if (!v.is_boolean()) {
        fail(where, "expected true or false");
    }
    return v.get<bool>();
}

std::string text(const json& v, const std::string& where) {
    if (!v.is_string()) {
        fail(where, "expected a text");
    }
    return v.get<std::string>();
}

// The list must have exactly three entries, and each goes through number(), so one bad entry is
// reported under the same place as the list.
Point3 point3(const json& v, const std::string& where) {
    if (!v.is_array() || v.size() != 3) {
        fail(where, "expected a list of three numbers");
    }
    return Point3(number(v[0], where), number(v[1], where), number(v[2], where));
}

// Reads a 32-bit word as a JSON number from 0 to 4294967295 or as a text with a 0x prefix. A value
// out of range does not return inside its branch, so it drops to the common failure at the end
// together with values of other types.
ULONG idWord(const json& v, const std::string& where) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        const uint64_t u = v.get<uint64_t>();
        if (u <= 0xFFFFFFFFu) {
            return ULONG(u);
        }
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t used = 0;
        // std::stoull throws on a text without digits and on a number beyond 64 bits. The empty
        // handler lets both go on to the one message below, which shows the expected form.
        try {
            // std::stoull is lenient: it skips blanks, takes a sign, needs no prefix and stops at
            // the first foreign character. The conditions after it close these gaps. "0x4B564601"
            // uses all ten characters and passes; "4B564601" lacks the prefix, and "0x12 " leaves
            // a blank over.
            const unsigned long long u = std::stoull(s, &used, 16);
            if (used == s.size() && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
                u <= 0xFFFFFFFFull) {
                return ULONG(u);
            }
        } catch (const std::exception&) {
        }
    }
    fail(where, "expected a 32-bit number or a hex text such as \"0x4B564601\"");
}

// The two words go through idWord one by one, so one may be a number and the other a hex text, as
// in [1, "0x2"].
Class_ID classId(const json& v, const std::string& where) {
    if (!v.is_array() || v.size() != 2) {
        fail(where, "expected [a, b]");
    }
    return Class_ID(idWord(v[0], where), idWord(v[1], where));
}

// "rows" (four rows of three) or translate / rotate / scale, applied scale first.
Matrix3 transform(const json& v, const std::string& where) {
    expectObject(v, where);
    allowKeys(v, where, {"rows", "translate", "rotate", "scale"});
    if (v.contains("rows")) {
        // The key is known to be there, so a size of one means that nothing stands beside it.
        // Mixing a full matrix with separate parts would leave their order open.
        if (v.size() != 1) {
            fail(where, "\"rows\" stands alone");
        }
        const json& rows = v["rows"];
        if (!rows.is_array() || rows.size() != 4) {
            fail(where + ": \"rows\"", "expected four rows of three numbers");
        }
        return Matrix3(point3(rows[0], where + ": \"rows\""), point3(rows[1], where + ": \"rows\""),
                       point3(rows[2], where + ": \"rows\""),
                       point3(rows[3], where + ": \"rows\""));
    }
    // The parts that are present multiply this start matrix on the right in the order of the code,
    // whatever order the text lists them in. With scale 2 and translate [10, 0, 0] the point (1,
    // 0, 0) goes to (12, 0, 0); the other order would give (22, 0, 0).
    Matrix3 m(1);
    if (v.contains("scale")) {
        m = m * ScaleMatrix(point3(v["scale"], where + ": \"scale\""));
    }
    if (v.contains("rotate")) {
        const std::string w = where + ": \"rotate\"";
        const json& r = expectObject(v["rotate"], w);
        allowKeys(r, w, {"axis", "angle"});
        if (!r.contains("axis") || !r.contains("angle")) {
            fail(w, "expected \"axis\" and \"angle\"");
        }
        const Point3 axis = point3(r["axis"], w + ": \"axis\"");
        // A zero vector gives no direction to turn about, so it is refused before rotationMatrix
        // is asked for a matrix.
        if (axis.Length() == 0) {
            fail(w + ": \"axis\"", "the axis is the zero vector");
        }
        const double degrees = number(r["angle"], w + ": \"angle\"");
        double c, s;
        KovaHost::sinCosDegrees(degrees, c, s);
        m = m * KovaHost::rotationMatrix(axis, c, s);
    }
    if (v.contains("translate")) {
        m = m * TransMatrix(point3(v["translate"], where + ": \"translate\""));
    }
    return m;
}

// Converts a frame, which may be fractional, to the nearest tick. The result depends on the frame
// rate in force at the call, so "frameRate" has to be applied before any frame is read. At 160
// ticks a frame, frame 2.5 becomes tick 400.
TimeValue ticksOfFrame(double frame, const std::string& where) {
    const double ticks = std::round(frame * GetTicksPerFrame());
    // Both bounds are excluded because the two infinities are special times that no key or range
    // may reach by accident. The check comes before the cast, since casting a double that does not
    // fit the integer type is undefined.
    if (!(ticks > double(TIME_NegInfinity) && ticks < double(TIME_PosInfinity))) {
        fail(where, "frame out of range");
    }
    return TimeValue(ticks);
}

// What readNodes remembers of a node between its passes. The node already belongs to the scene;
// the parent is kept as a name because it may come later in the list, and an empty name means that
// none was given. The last field is the prefix of the node's messages.
struct NodePlan {
    INode* node;
    std::string name;
    std::string parent;
    std::string where;
};

// Reads one tree once. Its name tables and queues grow while the sections are read, and it keeps
// references to the options and the result, which the caller must keep alive. The merge action
// makes a second reader with tables and queues of its own but the same options and result.
class SceneReader {
public:
    // One entry of a queue that readNode fills and readNodes works off. What spec points at
    // depends on the queue: the node's "object" for parameters, and the list under the key for
    // attributes, modifiers, application data and XRef scenes. It points into the tree and owns
    // nothing.
    struct PendingParams {
        INode* node;
        const json* spec;
        std::string where;
    };

    SceneReader(const HostSceneOptions& options, HostSceneInfo& info, std::string folder)
        : options_(options), info_(info), folder_(std::move(folder)) {}

    // Applies the sections in the order of the code, not of the text, since later ones use what
    // earlier ones set up. A section that is absent leaves the host as buildHostScene set it. The
    // first error throws and nothing after it is read.
    void read(const json& root) {
        expectObject(root, "");
        allowKeys(root, "", {"format",        "version",        "modules",        "frameRate",
                             "time",          "animationRange", "materials",      "nodes",
                             "actions",       "renderElements", "fileResolution", "views",
                             "uiColors",      "displayManager", "render",         "renderer",
                             "maps",          "atmospherics",   "rendererParams", "sceneFile",
                             "scenesFolder",  "units",          "toneOperator",   "featureLevel",
                             "extendedViews", "hostFolders",    "materialEditor"});
        if (!root.contains("format") || text(root["format"], "\"format\"") != "kova-host-scene") {
            fail("\"format\"", "expected \"kova-host-scene\"");
        }
        // The type test means that 1 passes and 1.0 does not, as the parser stores the latter as a
        // floating-point number.
        if (!root.contains("version") || !root["version"].is_number_integer() ||
            root["version"].get<int64_t>() != 1) {
            fail("\"version\"", "expected 1");
        }
        // Before the modules, whose start-up may read their host folders and look for the
        // material editor.
        readHostFolders(root);
        // An absent key counts as true, so a scene has to say false to go without the editor.
        if (!root.contains("materialEditor") ||
            boolean(root["materialEditor"], "\"materialEditor\"")) {
            loadMaterialEditor();
        }
        if (root.contains("modules")) {
            loadModules(root["modules"]);
        }
        // Comes after the modules, because the class named here is looked up among the classes
        // that are registered by then.
        if (root.contains("renderer")) {
            readRenderer(root["renderer"]);
        }
        HostCore& core = HostCore::instance();
        if (root.contains("frameRate")) {
            const json& r = root["frameRate"];
            // The order of the tests matters: the range test keeps 0 away from the remainder,
            // which would divide by it. A rate of 30 divides 4800 and passes, while 29 leaves 15
            // over and is refused.
            if (!r.is_number_integer() || r.get<int64_t>() < 1 ||
                r.get<int64_t>() > TIME_TICKSPERSEC || TIME_TICKSPERSEC % r.get<int64_t>() != 0) {
                fail("\"frameRate\"", "expected a whole number of frames a second dividing 4800");
            }
            SetFrameRate(int(r.get<int64_t>()));
            // The length of a frame in ticks has just changed, so the range is set again to 100
            // frames of the new length. An "animationRange" in the scene replaces it further down.
            core.setAnimRange(Interval(0, 100 * GetTicksPerFrame()));
        }
        if (root.contains("time")) {
            // The frame number is kept for the caller as it was written, while the host gets it in
            // ticks, counted with the rate set just above.
            info_.timeFrames = number(root["time"], "\"time\"");
            core.SetTime(ticksOfFrame(info_.timeFrames, "\"time\""));
        }
        if (root.contains("animationRange")) {
            const json& r = root["animationRange"];
            if (!r.is_array() || r.size() != 2) {
                fail("\"animationRange\"", "expected [first, last] in frames");
            }
            const TimeValue a =
                ticksOfFrame(number(r[0], "\"animationRange\""), "\"animationRange\"");
            const TimeValue b =
                ticksOfFrame(number(r[1], "\"animationRange\""), "\"animationRange\"");
            // Equal ends pass, so a range of a single frame is possible.
            if (a > b) {
                fail("\"animationRange\"", "the first frame is after the last");
            }
            core.setAnimRange(Interval(a, b));
        }
        if (root.contains("maps")) {
            readMaps(root["maps"]);
        }
        // Follows the maps because readShading and the sub-map slots of a material look their maps
        // up by name.
        if (root.contains("materials")) {
            readMaterials(root["materials"]);
        }
        if (root.contains("nodes")) {
            readNodes(root["nodes"]);
        }
        if (root.contains("atmospherics")) {
            readAtmospherics(root["atmospherics"]);
        }
        if (root.contains("renderElements")) {
            readRenderElements(root["renderElements"]);
            // The parameters wait until all elements are made, and the whole section runs after
            // maps, materials and nodes, so a value here may name any of those. They are set at
            // time 0.
            for (const PendingElement& p : pendingElements_) {
                for (const auto& [name, value] :
                     expectObject(*p.params, p.where + ": \"params\"").items()) {
                    setParam(p.element, name, value, 0, -1, p.where);
                }
            }
        }
        if (root.contains("fileResolution")) {
            readFileResolution(root["fileResolution"]);
        }
        // Has to follow the nodes: the camera and the light-select channels are names of nodes,
        // which are looked up and checked for their kind straight away.
        if (root.contains("render")) {
            readRender(root["render"]);
        }
        if (root.contains("rendererParams")) {
            readRendererParams(root["rendererParams"]);
        }
        if (root.contains("views")) {
            readViews(root["views"]);
        }
        if (root.contains("uiColors")) {
            for (const auto& [k, v] : expectObject(root["uiColors"], "\"uiColors\"").items()) {
                const std::string w = "\"uiColors\": " + quote(k);
                char* end = nullptr;
                // strtol stops at the first character that is no digit, so a key such as "12x"
                // leaves *end on the x and is refused. An empty key has to be tested apart: it
                // would read as 0 with *end at the terminator, and so pass for index 0.
                const long index = std::strtol(k.c_str(), &end, 10);
                if (k.empty() || *end || index < 0 || index > 1000) {
                    fail(w, "expected a colour index");
                }
                SetUIColor(int(index), point3(v, w));
            }
        }
        if (root.contains("sceneFile")) {
            const json& f = root["sceneFile"];
            // A null clears the current file, where leaving the key out keeps the path that
            // buildHostScene set from the name of the scene.
            if (f.is_null()) {
                core.setCurrentFile(u"");
            } else {
                core.setCurrentFile(KovaHost::utf8ToUtf16(inFolder(text(f, "\"sceneFile\""))));
            }
        }
        if (root.contains("scenesFolder")) {
            core.setScenesFolder(
                KovaHost::utf8ToUtf16(inFolder(text(root["scenesFolder"], "\"scenesFolder\""))));
        }
        if (root.contains("units")) {
            KovaHost::setDisplayUnits(unitsOf(root["units"], "\"units\""));
        }
        if (root.contains("toneOperator")) {
            const json& t = expectObject(root["toneOperator"], "\"toneOperator\"");
            allowKeys(t, "\"toneOperator\"", {"physicalUnit"});
            // The -1 stands for a missing key, so that an object without the unit falls into the
            // same refusal as a value that is not positive.
            const double u = t.contains("physicalUnit")
                                 ? number(t["physicalUnit"], "\"toneOperator\": \"physicalUnit\"")
                                 : -1.0;
            // The upper limit lies just under the largest float, so the cast below cannot turn a
            // large double into infinity.
            if (!(u > 0.0) || !std::isfinite(u) || u > 3.4e38) {
                fail("\"toneOperator\": \"physicalUnit\"", "expected a positive finite number");
            }
            KovaHost::setToneOperatorPhysicalUnit(float(u));
        }
        if (root.contains("displayManager")) {
            SetDisplayManagerEnabled(boolean(root["displayManager"], "\"displayManager\""));
        }
        if (root.contains("featureLevel")) {
            const json& f = root["featureLevel"];
            if (!f.is_number_integer() || f.get<int64_t>() < 1 || f.get<int64_t>() > 1000) {
                fail("\"featureLevel\"", "expected a whole number from 1 to 1000");
            }
            SetDeviceFeatureLevel(int(f.get<int64_t>()));
        }
        if (root.contains("extendedViews")) {
            readExtendedViews(root["extendedViews"]);
        }
        if (root.contains("actions")) {
            // Actions come last and run one after the other, so each sees the scene as the one
            // before left it. The index in the place text counts from 0.
            const json& list = expectArray(root["actions"], "\"actions\"");
            for (size_t i = 0; i < list.size(); ++i) {
                runAction(list[i], "action " + std::to_string(i));
                // A scripted press a message box did not have, found while it ran.
                if (!badModalPress().empty()) {
                    // The text is copied and the shared one cleared before the throw. Left in
                    // place, it would fail the next scene that runs an action in the same process.
                    const std::string failure = badModalPress();
                    badModalPress().clear();
                    throw SceneError(failure);
                }
            }
        }
    }

private:
    // Each view's window is made once the nodes are, so that the actions can use it.
    void readExtendedViews(const json& list) {
        expectArray(list, "\"extendedViews\"");
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string where = "\"extendedViews\" " + std::to_string(i);
            const json& v = expectObject(list[i], where);
            allowKeys(v, where, {"name", "size"});
            if (!v.contains("name") || !v.contains("size")) {
                fail(where, "expected \"name\" and \"size\"");
            }
            const std::string name = text(v["name"], where + ": \"name\"");
            const json& size = v["size"];
            // The tests run from the outside in: list, length, whole numbers, and then the values,
            // because reading an entry as an integer is meaningful after its type is known. The
            // size is compared in 64 bits before it is narrowed to int.
            if (!size.is_array() || size.size() != 2 || !size[0].is_number_integer() ||
                !size[1].is_number_integer() || size[0].get<int64_t>() < 1 ||
                size[1].get<int64_t>() < 1 ||
                size[0].get<int64_t>() > KovaHost::kMaxExtendedViewSide ||
                size[1].get<int64_t>() > KovaHost::kMaxExtendedViewSide) {
                fail(where + ": \"size\"", "expected [width, height], each 1 to 8192");
            }
            std::string error;
            if (!KovaHost::openExtendedView(name, int(size[0].get<int64_t>()),
                                            int(size[1].get<int64_t>()), error)) {
                fail("", error);
            }
        }
    }

    // "hostFolders": {"ID": DIR}, relative to the scene file; the command line's win.
    void readHostFolders(const json& root) {
        // The manager is one for the process, so it is reset before the folders of this scene go
        // in. This runs even for a scene without "hostFolders", as the options may still bring
        // some.
        IPathConfigMgr* mgr = IPathConfigMgr::GetPathConfigMgr();
        mgr->resetDirs();
        if (root.contains("hostFolders")) {
            const json& f = expectObject(root["hostFolders"], "\"hostFolders\"");
            for (auto it = f.begin(); it != f.end(); ++it) {
                const std::string where = "\"hostFolders\": " + quote(it.key());
                int id = 0;
                // std::from_chars neither skips blanks nor takes a plus sign, and the comparison
                // of end with the end of the key refuses anything left over. "12" gives 12; "12a"
                // stops after two characters and fails. A negative id does parse and is caught by
                // the last test.
                const auto [end, ec] =
                    std::from_chars(it.key().data(), it.key().data() + it.key().size(), id);
                if (ec != std::errc() || end != it.key().data() + it.key().size() || id < 0) {
                    fail(where, "expected a folder id, a whole number");
                }
                mgr->setDir(id, inFolder(text(it.value(), where)));
            }
        }
        // Set after those of the scene, so for the same id these are the values that stay. They
        // are handed over as given, without the scene's folder put in front.
        for (const auto& [id, dir] : options_.hostFolders) {
            mgr->setDir(id, dir);
        }
    }

    // The host's material editor, a module of the build's modules folder like the others.
    void loadMaterialEditor() {
        std::string error;
        const std::string path =
            KovaHost::findModule(KovaHost::kMaterialEditorModule, options_.moduleFolders, error);
        // An editor that is not found is passed over and its message dropped, unlike a module the
        // scene names. One that is found and fails to load ends the read.
        if (!path.empty() && options_.loadModules &&
            !KovaHost::ModuleRegistry::instance().load(path, error)) {
            fail("", error);
        }
    }

    // Loads the modules in list order. With loading switched off, the names are still checked and
    // searched for, so a missing module is reported either way.
    void loadModules(const json& list) {
        expectArray(list, "\"modules\"");
        for (const json& entry : list) {
            const std::string stem = text(entry, "\"modules\"");
            const std::string where = "module " + quote(stem);
            // Tested before the search, so a name that is refused here does not get as far as
            // findModule.
            if (!KovaHost::isPlainModuleStem(stem)) {
                fail(where, "refused: a scene file names modules by stem only");
            }
            std::string error;
            const std::string path = KovaHost::findModule(stem, options_.moduleFolders, error);
            if (path.empty()) {
                fail("", error);
            }
            if (options_.loadModules && !KovaHost::ModuleRegistry::instance().load(path, error)) {
                fail("", error);
            }
        }
    }

    // Works in passes, so that a material may name another that comes later in the list. The first
    // pass makes and names the objects; the links between them, the parameters and the sub-maps
    // follow once all names are known. Materials with a class wait in pendingObjects_, the
    // built-in kind in the local plans.
    void readMaterials(const json& list) {
        expectArray(list, "\"materials\"");
        // A built-in material together with the names of its sub-materials, in slot order. The
        // material itself belongs to the scene.
        struct Plan {
            KovaHost::HostMaterial* mtl;
            std::vector<std::string> subs;
            std::string where;
        };
        std::vector<Plan> plans;
        for (const json& m : list) {
            expectObject(m, "\"materials\"");
            if (!m.contains("name")) {
                fail("\"materials\"", "a material without \"name\"");
            }
            const std::string name = text(m["name"], "\"materials\": \"name\"");
            const std::string where = "material " + quote(name);
            // Names are how nodes, parameters and other materials refer to a material, so a second
            // one would make those references ambiguous.
            if (materials_.count(name)) {
                fail(where, "a second material of this name");
            }
            if (m.contains("class") || m.contains("classId")) {
                // A material of a class of the loaded modules; its parameters and sub-maps are
                // set once every material exists.
                allowKeys(m, where, {"name", "class", "classId", "params", "subMaps"});
                std::string error;
                Animatable* made = KovaHost::createFromDesc(
                    classOf(m, MATERIAL_CLASS_ID, "a material", where), FALSE, error);
                if (!made) {
                    fail(where, error);
                }
                // The cast relies on classOf, which has checked that the class is registered under
                // the material super class.
                auto* mtl = static_cast<Mtl*>(made);
                HostCore::instance().addMaterial(mtl);
                mtl->SetName(KovaHost::toMSTR(name));
                materials_[name] = mtl;
                // Keeps the address of the entry in the JSON tree. The entry is read again in
                // applyPendingObjects, so the tree must not change in between.
                pendingObjects_.push_back({mtl, &m, where});
                continue;
            }
            allowKeys(m, where,
                      {"name", "subMaterials", "renderMaterial", "diffuse", "diffuseMap", "opacity",
                       "subMaps"});
            Point3 diffuse(0.5f, 0.5f, 0.5f);
            if (m.contains("diffuse")) {
                diffuse = point3(m["diffuse"], where + ": \"diffuse\"");
                // Colours have a lower bound and no upper one, so a component above 1 is accepted.
                if (!(diffuse.x >= 0 && diffuse.y >= 0 && diffuse.z >= 0)) {
                    fail(where + ": \"diffuse\"", "expected a colour of 0 and above");
                }
            }
            Plan plan{nullptr, {}, where};
            // Held by the scene before anything else can run out of memory.
            plan.mtl = new KovaHost::HostMaterial;
            HostCore::instance().addMaterial(plan.mtl);
            plan.mtl->SetName(KovaHost::toMSTR(name));
            if (m.contains("diffuse")) {
                plan.mtl->diffuse = ::Color(diffuse.x, diffuse.y, diffuse.z);
            }
            if (m.contains("renderMaterial")) {
                plan.mtl->renderMaterial =
                    boolean(m["renderMaterial"], where + ": \"renderMaterial\"");
            }
            materials_[name] = plan.mtl;
            readShading(m, *plan.mtl, where);
            if (m.contains("subMaterials")) {
                for (const json& s : expectArray(m["subMaterials"], where + ": \"subMaterials\"")) {
                    plan.subs.push_back(text(s, where + ": \"subMaterials\""));
                }
            }
            if (m.contains("subMaps")) {
                pendingObjects_.push_back({plan.mtl, &m, where});
            }
            plans.push_back(std::move(plan));
        }
        // Runs after the loop that makes the materials, so the order in the list does not matter:
        // a name fails if no entry of the list carries it.
        for (const Plan& p : plans) {
            for (const std::string& s : p.subs) {
                if (!materials_.count(s)) {
                    fail(p.where + ": \"subMaterials\"", "no material " + quote(s));
                }
            }
        }
        // A material inside itself would make a loop of references.
        std::map<std::string, const Plan*> byName;
        for (const Plan& p : plans) {
            byName[KovaHost::toUtf8(p.mtl->GetName())] = &p;
        }
        std::map<std::string, int> state; // 1 visiting, 2 done
        std::function<void(const std::string&)> visit = [&](const std::string& n) {
            state[n] = 1;
            for (const std::string& s : byName[n]->subs) {
                if (state[s] == 1) {
                    fail(byName[n]->where + ": \"subMaterials\"", "a loop of sub-materials");
                }
                if (state[s] == 0) {
                    visit(s);
                }
            }
            state[n] = 2;
        };
        for (const Plan& p : plans) {
            visit(KovaHost::toUtf8(p.mtl->GetName()));
        }
        // The position in "subMaterials" is the slot number, starting at 0. Links are made after
        // the checks above, so a refused list leaves no half-linked materials behind.
        for (const Plan& p : plans) {
            for (size_t i = 0; i < p.subs.size(); ++i) {
                p.mtl->SetSubMtl(int(i), materials_[p.subs[i]]);
            }
        }
        // The maps were read before the materials and their queue is empty by now, so this call
        // deals with the entries that the loop above has queued.
        applyPendingObjects();
    }

    // A map or material whose params and subMaps wait until the objects they name exist.
    struct Pending {
        MtlBase* obj;
        const json* spec;
        std::string where;
    };

    // The maps and materials a map's or material's params and subMaps name, by kind.
    std::vector<MtlBase*> namedBy(const Pending& p) {
        std::vector<MtlBase*> out;
        const json& o = *p.spec;
        // Gives null for a value that is no text or names nothing, without a message. This search
        // serves the loop check alone; wrong values are reported with their place when they are
        // set afterwards.
        auto byName = [&](const json& v, bool material) -> MtlBase* {
            if (!v.is_string()) {
                return nullptr;
            }
            if (material) {
                auto it = materials_.find(v.get<std::string>());
                return it == materials_.end() ? nullptr : it->second;
            }
            auto it = maps_.find(v.get<std::string>());
            return it == maps_.end() ? nullptr : it->second;
        };
        if (o.contains("params") && o["params"].is_object()) {
            for (const auto& [key, value] : o["params"].items()) {
                IParamBlock2* block = nullptr;
                int index = -1;
                // A parameter that the object does not have is skipped here, as setParam refuses
                // it later with a proper message.
                if (!findParam(p.obj, key, block, index)) {
                    continue;
                }
                const int type = baseType(block->GetDesc()->paramdefs[size_t(index)].type);
                if (type == TYPE_TEXMAP || type == TYPE_MTL) {
                    // A single value is wrapped into a list of one, so plain parameters and tables
                    // go through the same loop. The choice yields a copy of the value, which the
                    // loop keeps alive while it runs.
                    for (const json& v : value.is_array() ? value : json::array({value})) {
                        if (MtlBase* m = byName(v, type == TYPE_MTL)) {
                            out.push_back(m);
                        }
                    }
                }
            }
        }
        if (o.contains("subMaps") && o["subMaps"].is_object()) {
            for (const auto& [slot, value] : o["subMaps"].items()) {
                // The slots hold maps and not materials, so the name is looked up in the table of
                // maps alone.
                if (MtlBase* m = byName(value, false)) {
                    out.push_back(m);
                }
            }
        }
        return out;
    }

    // Parameters and sub-maps of the maps and materials read so far: refused as a whole when
    // they would make a loop of references, else set in file order, each object's params at
    // time 0 and then its sub-maps through SetSubTexmap.
    void applyPendingObjects() {
        std::map<MtlBase*, const Pending*> byObject;
        for (const Pending& p : pendingObjects_) {
            byObject[p.obj] = &p;
        }
        std::map<MtlBase*, int> state; // 1 visiting, 2 done
        // Walks depth first. State 1 marks the objects on the present path, so meeting one of them
        // again closes a loop, while state 2 marks those whose references are done. If A names B
        // and B names A, then A and B both stand at 1 when B is examined, and the error names B.
        std::function<void(const Pending&)> visit = [&](const Pending& p) {
            state[p.obj] = 1;
            for (MtlBase* m : namedBy(p)) {
                if (state[m] == 1) {
                    fail(p.where, "a loop of sub-maps");
                }
                // An object without an entry in the queue was settled by an earlier call, so the
                // walk does not go into it.
                auto it = byObject.find(m);
                if (state[m] == 0 && it != byObject.end()) {
                    visit(*it->second);
                }
            }
            state[p.obj] = 2;
        };
        for (const Pending& p : pendingObjects_) {
            if (state[p.obj] == 0) {
                visit(p);
            }
        }
        // The queue is taken over before it is worked off, so the next call, for the materials
        // after the maps, starts with an empty one. The clear() makes sure of that, because a
        // vector that has been moved from has no promised content.
        const std::vector<Pending> pending = std::move(pendingObjects_);
        pendingObjects_.clear();
        for (const Pending& p : pending) {
            const json& o = *p.spec;
            if (o.contains("params")) {
                for (const auto& [key, value] :
                     expectObject(o["params"], p.where + ": \"params\"").items()) {
                    setParam(p.obj, key, value, 0, -1, p.where);
                }
            }
            if (!o.contains("subMaps")) {
                continue;
            }
            const std::string at = p.where + ": \"subMaps\"";
            for (const auto& [slot, value] : expectObject(o["subMaps"], at).items()) {
                int i = -1;
                // The slot must be a whole number and nothing else, below the number of slots the
                // object reports. That number is asked after the object's parameters have been
                // set.
                const auto [end, ec] = std::from_chars(slot.data(), slot.data() + slot.size(), i);
                if (ec != std::errc() || end != slot.data() + slot.size() || i < 0 ||
                    i >= p.obj->NumSubTexmaps()) {
                    fail(at + ": " + quote(slot), "no sub-map slot (the object has " +
                                                      std::to_string(p.obj->NumSubTexmaps()) + ")");
                }
                // Stays null for a JSON null, which clears the slot. Any other value has to be the
                // name of a map.
                Texmap* map = nullptr;
                if (!value.is_null()) {
                    const std::string name = text(value, at + ": " + quote(slot));
                    auto it = maps_.find(name);
                    if (it == maps_.end()) {
                        fail(at + ": " + quote(slot), "no map " + quote(name));
                    }
                    map = it->second;
                }
                p.obj->SetSubTexmap(i, map);
            }
        }
    }

    // The shading side of a material besides its diffuse colour: its map and the opacity.
    void readShading(const json& m, KovaHost::HostMaterial& mtl, const std::string& where) {
        if (m.contains("diffuseMap")) {
            const std::string name = text(m["diffuseMap"], where + ": \"diffuseMap\"");
            auto it = maps_.find(name);
            if (it == maps_.end()) {
                fail(where + ": \"diffuseMap\"", "no map " + quote(name));
            }
            mtl.diffuseMap = it->second;
        }
        if (m.contains("opacity")) {
            const double o = number(m["opacity"], where + ": \"opacity\"");
            // number() has already turned away values that are not finite, so two plain
            // comparisons cover the rest.
            if (o < 0 || o > 1) {
                fail(where + ": \"opacity\"", "expected a number from 0 to 1");
            }
            mtl.opacity = float(o);
        }
    }

    // A class of the directory by name (or [a, b]) under one super class.
    ClassDesc* classOf(const json& o, SClass_ID super, const char* kind, const std::string& where) {
        auto& directory = KovaHost::ClassDirectory::instance();
        const KovaHost::ClassEntry* entry = nullptr;
        std::string shown;
        // Comparing the two answers refuses both wrong cases at once: neither key given, and both
        // given.
        if (o.contains("class") == o.contains("classId")) {
            fail(where, "expected \"class\" or \"classId\"");
        }
        if (o.contains("class")) {
            shown = text(o["class"], where + ": \"class\"");
            // A name is searched across the whole directory and may bring up a class of another
            // kind, which the super class test further down catches.
            entry = directory.findByName(KovaHost::utf8ToUtf16(shown));
        } else {
            const Class_ID id = classId(o["classId"], where + ": \"classId\"");
            shown = "(" + std::to_string(id.PartA()) + ", " + std::to_string(id.PartB()) + ")";
            // The wanted super class is tried first. The second search ignores it, so an id that
            // belongs to another kind of class gets the message that it is not of that kind
            // instead of the message that there is no such class.
            entry = directory.find(super, id);
            if (!entry) {
                entry = directory.findById(id);
            }
        }
        if (!entry) {
            fail(where, "no class " + quote(shown));
        }
        // This test is what callers rely on when they cast the created object to Mtl, Texmap or
        // Atmospheric.
        if (entry->desc->SuperClassID() != super) {
            fail(where, "class " + quote(shown) + " is not " + kind);
        }
        return entry->desc;
    }

    // Makes the maps one by one and queues their settings. Each map is named, handed to the host
    // and entered in maps_, and then its entry waits for applyPendingObjects at the end.
    void readMaps(const json& list) {
        expectArray(list, "\"maps\"");
        for (const json& m : list) {
            expectObject(m, "\"maps\"");
            if (!m.contains("name")) {
                fail("\"maps\"", "a map without \"name\"");
            }
            const std::string name = text(m["name"], "\"maps\": \"name\"");
            const std::string where = "map " + quote(name);
            allowKeys(m, where, {"name", "class", "classId", "params", "subMaps"});
            if (maps_.count(name)) {
                fail(where, "a second map of this name");
            }
            std::string error;
            Animatable* made = KovaHost::createFromDesc(
                classOf(m, TEXMAP_CLASS_ID, "a texture map", where), FALSE, error);
            if (!made) {
                fail(where, error);
            }
            auto* map = static_cast<Texmap*>(made);
            map->SetName(KovaHost::toMSTR(name));
            HostCore::instance().addMap(map);
            maps_[name] = map;
            pendingObjects_.push_back({map, &m, where});
        }
        // Every map exists now: one may name another that comes later in the file.
        applyPendingObjects();
    }

    // Runs after the nodes, so parameters can name a node, and sets them at once rather than
    // through a queue. Entries have no name of their own, so messages count them from 0.
    void readAtmospherics(const json& list) {
        expectArray(list, "\"atmospherics\"");
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string where = "atmospheric " + std::to_string(i);
            const json& a = expectObject(list[i], where);
            allowKeys(a, where, {"class", "classId", "params", "active"});
            std::string error;
            Animatable* made = KovaHost::createFromDesc(
                classOf(a, ATMOSPHERIC_CLASS_ID, "an atmospheric", where), FALSE, error);
            if (!made) {
                fail(where, error);
            }
            auto* atmos = static_cast<Atmospheric*>(made);
            // Handed to the host before its settings are read, so that an error in "active" or
            // "params" leaves it with the scene instead of without an owner.
            HostCore::instance().AddAtmosphere(atmos);
            if (a.contains("active")) {
                atmos->SetActive(boolean(a["active"], where + ": \"active\""));
            }
            if (a.contains("params")) {
                for (const auto& [key, value] :
                     expectObject(a["params"], where + ": \"params\"").items()) {
                    setParam(atmos, key, value, 0, -1, where);
                }
            }
        }
    }

    // A light's exclusion list: {nodes, include, illumination, shadows}.
    void readExclusions(const json& e, Object* obj, const std::string& where) {
        // The object can be of any kind a node may hold. A cast that fails and a light without a
        // list both end in a null list and so in the same message.
        auto* light = dynamic_cast<LightObject*>(obj);
        ExclList* list = light ? light->GetExclList() : nullptr;
        if (!list) {
            fail(where, "the object has no exclusion list");
        }
        expectObject(e, where);
        allowKeys(e, where, {"nodes", "include", "illumination", "shadows"});
        // Empties the list first, so the result is what the scene gives and not an addition to
        // what the light came with.
        list->SetSize(0);
        if (e.contains("nodes")) {
            for (const json& n : expectArray(e["nodes"], where + ": \"nodes\"")) {
                const std::string name = text(n, where + ": \"nodes\"");
                // Names are looked up at once, which works because applyParams runs when all nodes
                // of the list have been made.
                INode* node =
                    HostCore::instance().GetINodeByName(KovaHost::utf8ToUtf16(name).c_str());
                if (!node) {
                    fail(where + ": \"nodes\"", "no node " + quote(name));
                }
                list->AddNode(node);
            }
        }
        const std::pair<const char*, ULONG> flags[] = {{"include", NT_INCLUDE},
                                                       {"illumination", NT_AFFECT_ILLUM},
                                                       {"shadows", NT_AFFECT_SHADOWCAST}};
        // A flag whose key is absent is not touched here, and a false clears a flag just as a true
        // sets it.
        for (const auto& [key, flag] : flags) {
            if (e.contains(key)) {
                list->SetFlag(flag, boolean(e[key], where + ": " + quote(key)));
            }
        }
    }

    // Creates the object and, for the "Mesh" class, fills in its geometry. The keys "params",
    // "keys" and "exclusions" are accepted here but read later by applyParams, when other nodes
    // can be named. The caller takes the object over and has to hand it to a node.
    Object* makeObject(const json& spec, const std::string& where) {
        const json& o = expectObject(spec, where);
        allowKeys(o, where, {"class", "classId", "params", "keys", "mesh", "obj", "exclusions"});
        const KovaHost::ClassEntry* entry = nullptr;
        auto& directory = KovaHost::ClassDirectory::instance();
        if (o.contains("class") == o.contains("classId")) {
            fail(where, "expected \"class\" or \"classId\"");
        }
        if (o.contains("class")) {
            const std::string name = text(o["class"], where + ": \"class\"");
            entry = directory.findByName(KovaHost::utf8ToUtf16(name));
            if (!entry) {
                fail(where, "no class " + quote(name));
            }
        } else {
            const Class_ID id = classId(o["classId"], where + ": \"classId\"");
            // The directory wants a super class with the id, so the object kinds are tried in turn
            // and the first hit is kept.
            for (SClass_ID super : kObjectSuperClasses) {
                if (!entry) {
                    entry = directory.find(super, id);
                }
            }
            if (!entry) {
                // An id that exists under some other super class is told apart from one that does
                // not exist, which helps whoever wrote a material's id in the place of an
                // object's.
                fail(where, directory.findById(id) ? "the class is not an object class"
                                                   : "no class of this id");
            }
        }
        // Needed for the search by name, which can find a class of any kind. After this test the
        // cast to Object at the end is valid.
        const SClass_ID super = entry->desc->SuperClassID();
        if (std::find(std::begin(kObjectSuperClasses), std::end(kObjectSuperClasses), super) ==
            std::end(kObjectSuperClasses)) {
            fail(where, "the class is not an object class");
        }
        const bool editable = entry->desc->ClassID() == KovaHost::EDITABLE_MESH_CLASS_ID &&
                              super == GEOMOBJECT_CLASS_ID;
        if ((o.contains("mesh") || o.contains("obj")) && !editable) {
            fail(where, "\"mesh\" and \"obj\" belong to the \"Mesh\" class");
        }
        if (o.contains("mesh") && o.contains("obj")) {
            fail(where, "\"mesh\" or \"obj\", not both");
        }
        std::string error;
        Animatable* made = KovaHost::createFromDesc(entry->desc, FALSE, error);
        if (!made) {
            fail(where, error);
        }
        if (editable) {
            auto* mesh = static_cast<KovaHost::EditableMesh*>(made);
            // The mesh belongs to no node yet, so an error while it is filled has to delete it
            // here before the error goes on. Catching everything covers running out of memory as
            // well as a SceneError.
            try {
                if (o.contains("mesh")) {
                    readMesh(o["mesh"], where + ": \"mesh\"", *mesh);
                } else if (o.contains("obj")) {
                    readObjMesh(o["obj"], where + ": \"obj\"", *mesh);
                }
            } catch (...) {
                mesh->DeleteThis();
                throw;
            }
        }
        return static_cast<Object*>(made);
    }

    // Reads index triples for faces and for texture faces. Indices stop at the largest signed
    // 32-bit number because the faces store them through an int. Whether they lie inside the
    // vertex list is for the caller to decide, and the two uses decide differently.
    static std::vector<std::array<DWORD, 3>> triples(const json& v, const std::string& where) {
        std::vector<std::array<DWORD, 3>> out;
        for (const json& f : expectArray(v, where)) {
            if (!f.is_array() || f.size() != 3) {
                fail(where, "expected [a, b, c] index triples");
            }
            std::array<DWORD, 3> t{};
            for (size_t k = 0; k < 3; ++k) {
                if (!f[k].is_number_integer() || f[k].get<int64_t>() < 0 ||
                    f[k].get<int64_t>() > INT32_MAX) {
                    fail(where, "expected indices of 0 and above");
                }
                t[k] = DWORD(f[k].get<int64_t>());
            }
            out.push_back(t);
        }
        return out;
    }

    // A face naming a vertex beyond the list stays in the mesh (the host's rule: drawing, picking
    // and rendering pass over it) and is warned about once.
    static void warnBeyond(const std::string& where, const KovaHost::EditableMesh& m) {
        size_t beyond = 0;
        for (const Face& f : m.mesh.faces) {
            // The three tests joined together give one true or false for a face, so a face with
            // several corners beyond the list adds 1 and not 3.
            beyond += f.v[0] >= m.mesh.verts.size() || f.v[1] >= m.mesh.verts.size() ||
                      f.v[2] >= m.mesh.verts.size();
        }
        if (beyond) {
            KovaHost::warn(where + ": " + std::to_string(beyond) +
                           " faces name vertices beyond the mesh; they are passed over");
        }
    }

    // Fills the mesh in the order the checks need: vertices, then faces, then the lists that hold
    // one entry per face, since their length is compared with the number of faces. On an error the
    // mesh is left partly filled and makeObject deletes it.
    void readMesh(const json& spec, const std::string& where, KovaHost::EditableMesh& m) {
        const json& o = expectObject(spec, where);
        allowKeys(o, where, {"vertices", "faces", "smoothing", "materialIds", "uvs", "uvFaces"});
        auto key = [&](const char* k) { return where + ": \"" + k + "\""; };
        if (!o.contains("vertices") || !o.contains("faces")) {
            fail(where, "expected \"vertices\" and \"faces\"");
        }
        for (const json& v : expectArray(o["vertices"], key("vertices"))) {
            m.mesh.verts.push_back(point3(v, key("vertices")));
        }
        for (const auto& t : triples(o["faces"], key("faces"))) {
            Face f;
            f.setVerts(int(t[0]), int(t[1]), int(t[2]));
            f.setEdgeVisFlags(1, 1, 1);
            m.mesh.faces.push_back(f);
        }
        const size_t faces = m.mesh.faces.size();
        // Checks that the list has one entry per face and returns its address. A lambda with a
        // deduced return type would return the list by value, so the pointer avoids copying the
        // JSON.
        auto perFace = [&](const char* k) {
            const json& list = expectArray(o[k], key(k));
            if (list.size() != faces) {
                fail(key(k), "expected one entry per face (" + std::to_string(faces) + ")");
            }
            return &list;
        };
        if (o.contains("smoothing")) {
            const json& list = *perFace("smoothing");
            for (size_t i = 0; i < faces; ++i) {
                // Smoothing groups are a pattern of 32 bits, so the whole unsigned range is
                // allowed. The comparison is made in 64 bits, before the cast.
                if (!list[i].is_number_integer() || list[i].get<int64_t>() < 0 ||
                    list[i].get<int64_t>() > int64_t(UINT32_MAX)) {
                    fail(key("smoothing"), "expected smoothing-group bits (0..2^32-1)");
                }
                m.mesh.faces[i].setSmGroup(DWORD(list[i].get<int64_t>()));
            }
        }
        if (o.contains("materialIds")) {
            const json& list = *perFace("materialIds");
            for (const json& id : list) {
                if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > 65535) {
                    fail(key("materialIds"), "expected material ids 0..65535");
                }
                m.materialIds.push_back(int(id.get<int64_t>()));
            }
        }
        // The answers differ when one key is there without the other, and texture vertices and
        // their faces are of no use alone.
        if (o.contains("uvs") != o.contains("uvFaces")) {
            fail(where, "\"uvs\" and \"uvFaces\" come together");
        }
        if (o.contains("uvs")) {
            for (const json& v : expectArray(o["uvs"], key("uvs"))) {
                if (!v.is_array() || (v.size() != 2 && v.size() != 3)) {
                    fail(key("uvs"), "expected [u, v] or [u, v, w]");
                }
                // A pair gets 0 as its third coordinate, so [0.5, 1] is stored as (0.5, 1, 0).
                Point3 p(float(number(v[0], key("uvs"))), float(number(v[1], key("uvs"))),
                         v.size() == 3 ? float(number(v[2], key("uvs"))) : 0.0f);
                m.uvs.push_back(p);
            }
            // Called for its length check alone; the list itself is read again by triples in the
            // next step.
            perFace("uvFaces");
            m.uvFaces = triples(o["uvFaces"], key("uvFaces"));
            for (const auto& t : m.uvFaces) {
                // Stricter than for the vertices of a face: a texture index beyond the list ends
                // the read, whereas a vertex index beyond it gives a warning in warnBeyond.
                if (t[0] >= m.uvs.size() || t[1] >= m.uvs.size() || t[2] >= m.uvs.size()) {
                    fail(key("uvFaces"), "an index beyond the " + std::to_string(m.uvs.size()) +
                                             " texture vertices");
                }
            }
        }
        warnBeyond(where, m);
    }

    void readObjMesh(const json& spec, const std::string& where, KovaHost::EditableMesh& m) {
        const std::string name = text(spec, where);
        // A path that starts with a slash is taken as it is; anything else is looked for beside
        // the scene. With the folder /s, the name a/b.obj becomes /s/a/b.obj.
        const std::string path = !name.empty() && name[0] == '/' ? name : folder_ + "/" + name;
        std::vector<KUtils::Vector> vertices;
        std::vector<KUtils::TriangleIndices> triangles;
        std::string error;
        if (!kovatool::readObjTriangles(path, vertices, triangles, error)) {
            fail(where, error);
        }
        for (const KUtils::Vector& v : vertices) {
            m.mesh.verts.emplace_back(v.x, v.y, v.z);
        }
        for (const KUtils::TriangleIndices& t : triangles) {
            Face f;
            f.setVerts(int(t.v[0]), int(t.v[1]), int(t.v[2]));
            f.setEdgeVisFlags(1, 1, 1);
            f.setSmGroup(1); // an OBJ surface reads as smooth
            m.mesh.faces.push_back(f);
        }
    }

    // Sets on the node what depends on nothing else in the list, and queues the rest. The parent
    // goes into the plan, while instances, application data, XRef scenes, parameters, attributes
    // and modifiers go into the reader's queues. The list form of a queued key is checked here,
    // its entries later.
    void readNode(const json& n, NodePlan& plan) {
        const std::string& where = plan.where;
        allowKeys(n, where,
                  {"name",
                   "parent",
                   "transform",
                   "transformKeys",
                   "objectOffset",
                   "wireColor",
                   "frozen",
                   "selected",
                   "hidden",
                   "renderable",
                   "visibility",
                   "inheritVisibility",
                   "primaryVisibility",
                   "secondaryVisibility",
                   "castShadows",
                   "motionBlur",
                   "receiveShadows",
                   "userProps",
                   "userPropBuffer",
                   "group",
                   "material",
                   "object",
                   "customAttributes",
                   "modifiers",
                   "instanceOf",
                   "appData",
                   "xrefScenes",
                   "objectXRef"});
        INode* node = plan.node;
        auto key = [&](const char* k) { return where + ": " + quote(k); };
        if (n.contains("parent")) {
            plan.parent = text(n["parent"], key("parent"));
        }
        if (n.contains("transform") && n.contains("transformKeys")) {
            fail(where, "\"transformKeys\" replaces \"transform\": give one of them");
        }
        if (n.contains("transform")) {
            node->setLocalTM(transform(n["transform"], key("transform")));
        }
        if (n.contains("transformKeys")) {
            std::vector<TransformKey> keys;
            // Every key's messages name the list alike: the texts are made once, not a key.
            const std::string w = key("transformKeys");
            const std::string frameWhere = w + ": \"frame\"";
            const std::string transformWhere = w + ": \"transform\"";
            for (const json& k : expectArray(n["transformKeys"], w)) {
                expectObject(k, w);
                allowKeys(k, w, {"frame", "transform"});
                if (!k.contains("frame") || !k.contains("transform")) {
                    fail(w, "a key has \"frame\" and \"transform\"");
                }
                const TimeValue t = ticksOfFrame(number(k["frame"], frameWhere), w);
                // The comparison is made in ticks, so two frames that differ but round to the same
                // tick are refused. At 160 ticks a frame, frames 1 and 1.001 both give 160.
                if (!keys.empty() && t <= keys.back().time) {
                    fail(w, "keys are not in ascending frame order");
                }
                keys.push_back({t, transform(k["transform"], transformWhere)});
            }
            if (keys.empty()) {
                fail(key("transformKeys"), "no keys");
            }
            // Handed over as a whole once every key has been read, so an error in a later key does
            // not leave the node with part of its animation.
            node->setLocalTMKeys(std::move(keys));
        }
        if (n.contains("objectOffset")) {
            node->setObjectOffset(transform(n["objectOffset"], key("objectOffset")));
        }
        if (n.contains("wireColor")) {
            const json& c = n["wireColor"];
            if (!c.is_array() || c.size() != 3) {
                fail(key("wireColor"), "expected three bytes");
            }
            int rgb[3];
            for (int i = 0; i < 3; ++i) {
                if (!c[size_t(i)].is_number_integer() || c[size_t(i)].get<int64_t>() < 0 ||
                    c[size_t(i)].get<int64_t>() > 255) {
                    fail(key("wireColor"), "expected three bytes");
                }
                rgb[i] = int(c[size_t(i)].get<int64_t>());
            }
            node->SetWireColor(KovaHost::wireRGB(rgb[0], rgb[1], rgb[2]));
        }
        // Links the keys to the setters that take a plain bool, so one loop serves them all. A
        // further flag with such a setter needs a line here and its name in the list of allowed
        // keys. A key that is absent leaves the node's own default.
        const std::pair<const char*, void (INode::*)(bool)> flags[] = {
            {"frozen", &INode::setFrozen},
            {"selected", &INode::setSelected},
            {"hidden", &INode::setHidden},
            {"renderable", &INode::setRenderable},
            {"primaryVisibility", &INode::setPrimaryVisibility},
            {"secondaryVisibility", &INode::setSecondaryVisibility},
            {"castShadows", &INode::setCastShadows},
            {"receiveShadows", &INode::setRcvShadows},
            {"group", &INode::setGroupHead}};
        for (const auto& [name, set] : flags) {
            if (n.contains(name)) {
                (node->*set)(boolean(n[name], key(name)));
            }
        }
        if (n.contains("inheritVisibility")) {
            node->SetInheritVisibility(boolean(n["inheritVisibility"], key("inheritVisibility")));
        }
        if (n.contains("motionBlur")) {
            const json& m = n["motionBlur"];
            if (!m.is_number_integer() || m.get<int64_t>() < 0 || m.get<int64_t>() > 2) {
                fail(key("motionBlur"), "expected 0 (none), 1 (object) or 2 (image)");
            }
            node->setMotionBlur(int(m.get<int64_t>()));
        }
        if (n.contains("visibility")) {
            const json& v = n["visibility"];
            // A list means keys and a single number means a constant. An empty list is refused
            // below, as it would say neither.
            if (v.is_array()) {
                std::vector<FloatKey> keys;
                for (const json& k : v) {
                    if (!k.is_array() || k.size() != 2) {
                        fail(key("visibility"), "expected a number or a list of [frame, value]");
                    }
                    const TimeValue t =
                        ticksOfFrame(number(k[0], key("visibility")), key("visibility"));
                    if (!keys.empty() && t <= keys.back().time) {
                        fail(key("visibility"), "keys are not in ascending frame order");
                    }
                    keys.push_back({t, float(number(k[1], key("visibility")))});
                }
                if (keys.empty()) {
                    fail(key("visibility"), "no keys");
                }
                node->setVisibilityKeys(std::move(keys));
            } else {
                node->setVisibility(float(number(v, key("visibility"))));
            }
        }
        if (n.contains("userProps") && n.contains("userPropBuffer")) {
            fail(where, "give \"userProps\" or \"userPropBuffer\", not both");
        }
        if (n.contains("userProps")) {
            std::string buffer;
            for (const auto& [k, v] : expectObject(n["userProps"], key("userProps")).items()) {
                // The buffer is made of lines "key = value", so an equals sign in the key or a
                // line break in either part would change how the line divides.
                if (k.find_first_of("=\r\n") != std::string::npos) {
                    fail(key("userProps"), "the key " + quote(k) + " holds '=' or a line break");
                }
                const std::string value = text(v, key("userProps") + ": " + quote(k));
                if (value.find_first_of("\r\n") != std::string::npos) {
                    fail(key("userProps") + ": " + quote(k), "the value holds a line break");
                }
                // Lines are joined by CR LF with none after the last. The keys a and b with the
                // values 1 and 2 give "a = 1", CR LF, "b = 2".
                buffer += (buffer.empty() ? "" : "\r\n") + k + " = " + value;
            }
            node->SetUserPropBuffer(KovaHost::toMSTR(buffer));
        }
        if (n.contains("userPropBuffer")) {
            node->SetUserPropBuffer(
                KovaHost::toMSTR(text(n["userPropBuffer"], key("userPropBuffer"))));
        }
        if (n.contains("material")) {
            // The name is looked up among the materials this reader has read, which is why
            // "materials" is handled before "nodes" in read().
            const std::string m = text(n["material"], key("material"));
            auto it = materials_.find(m);
            if (it == materials_.end()) {
                fail(key("material"), "no material " + quote(m));
            }
            node->SetMtl(it->second);
        }
        if (n.contains("instanceOf")) {
            if (n.contains("object")) {
                fail(key("instanceOf"), "an instance has no \"object\" of its own");
            }
            // The target may come later in the list, so its name is kept and the object is linked
            // in readNodes.
            instances_.push_back(
                {node, text(n["instanceOf"], key("instanceOf")), plan.name, where});
        }
        if (n.contains("appData")) {
            expectArray(n["appData"], key("appData"));
            pendingAppData_.push_back({node, &n["appData"], where});
        }
        if (n.contains("xrefScenes")) {
            expectArray(n["xrefScenes"], key("xrefScenes"));
            pendingXRefs_.push_back({node, &n["xrefScenes"], where});
        }
        if (n.contains("objectXRef")) {
            KovaHost::addObjectXRef(
                *node, KovaHost::utf8ToUtf16(inFolder(text(n["objectXRef"], key("objectXRef")))));
        }
        if (n.contains("object")) {
            if (n.contains("group") && n["group"].is_boolean() && n["group"].get<bool>()) {
                fail(key("object"), "a group head has no object of its own");
            }
            // The new object goes to the node at once, which ends the time in which nobody holds
            // it. Its parameters follow through pendingParams_.
            node->SetObjectRef(makeObject(n["object"], key("object")));
            // Marks the node as one with its own object, which is the condition for other nodes to
            // be instances of it.
            ownObjects_.insert(node);
            pendingParams_.push_back({node, &n["object"], where});
        } else {
            // A node without an object gets a placeholder, so later steps such as the application
            // data find one behind GetObjectRef. For an instance it is replaced by the shared
            // object when readNodes links the two.
            node->SetObjectRef(new KovaHost::DummyObject);
        }
        if (n.contains("customAttributes")) {
            expectArray(n["customAttributes"], key("customAttributes"));
            pendingAttribs_.push_back({node, &n["customAttributes"], where});
        }
        if (n.contains("modifiers")) {
            expectArray(n["modifiers"], key("modifiers"));
            pendingModifiers_.push_back({node, &n["modifiers"], where});
        }
    }

    // The node's object becomes the base of a derived object holding the modifiers, the list's
    // first entry at the top of the stack.
    void applyModifiers(const PendingParams& p) {
        // Must come after application data and parameters: those act on what GetObjectRef gives,
        // and from here on that is the derived object. Where nodes share an object, the derived
        // one is made for this node alone, so its modifiers do not show on the others.
        const json& list = *p.spec;
        IDerivedObject* derived = CreateDerivedObject(p.node->GetObjectRef());
        p.node->SetObjectRef(derived);
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string at = p.where + ": \"modifiers\"[" + std::to_string(i) + "]";
            const json& m = list[i];
            expectObject(m, at);
            allowKeys(m, at, {"classId", "enabled", "gizmo", "center"});
            if (!m.contains("classId")) {
                fail(at, "a modifier without \"classId\"");
            }
            const Class_ID id = classId(m["classId"], at + ": \"classId\"");
            Modifier* mod = nullptr;
            if (id == XFORM_MODIFIER_CLASS_ID) {
                // Held by the stack at once, so a later error frees it with the scene.
                mod = new XFormModifier;
                derived->AddModifier(mod, int(i));
                // The position in this array is also the reference number in the modifier: 0 for
                // the gizmo and 1 for the center.
                const char* names[2] = {"gizmo", "center"};
                for (int k = 0; k < 2; ++k) {
                    if (m.contains(names[k])) {
                        // The transform is read before the controller is allocated, so an error in
                        // it has nothing to release.
                        const Matrix3 tm = transform(m[names[k]], at + ": " + quote(names[k]));
                        auto* c = new KovaHost::MatrixControl;
                        c->value = tm;
                        mod->ReplaceReference(k, c);
                    }
                }
            } else {
                if (m.contains("gizmo") || m.contains("center")) {
                    fail(at, "only the transform-gizmo modifier has \"gizmo\" and \"center\"");
                }
                void* made = HostCore::instance().CreateInstance(OSM_CLASS_ID, id);
                if (!made) {
                    fail(at + ": \"classId\"", "no modifier class of this id");
                }
                // The pointer comes back without a type, so it is first cast to Animatable, as for
                // the other created objects, and from there to the modifier.
                mod = static_cast<Modifier*>(static_cast<Animatable*>(made));
                derived->AddModifier(mod, int(i));
            }
            // Only an explicit false changes anything; a true or an absent key leaves the modifier
            // as it was made.
            if (m.contains("enabled") && !boolean(m["enabled"], at + ": \"enabled\"")) {
                mod->DisableMod();
            }
        }
    }

    // Creates the nodes in a first pass and resolves names in later ones, so the list can be in
    // any order. After the parents come instances, XRef scenes, application data, parameters,
    // attributes and modifiers. The queues are not emptied at the end, so a reader calls this
    // once.
    void readNodes(const json& list) {
        expectArray(list, "\"nodes\"");
        HostCore& core = HostCore::instance();
        std::vector<NodePlan> plans;
        std::map<std::string, size_t> byName;
        for (size_t i = 0; i < list.size(); ++i) {
            const json& n = list[i];
            const std::string at = "\"nodes\"[" + std::to_string(i) + "]";
            expectObject(n, at);
            if (!n.contains("name")) {
                fail(at, "a node without \"name\"");
            }
            const std::string name = text(n["name"], at + ": \"name\"");
            if (byName.count(name)) {
                fail("node " + quote(name), "a second node of this name");
            }
            INode* node = core.CreateObjectNode(nullptr);
            node->SetName(KovaHost::utf8ToUtf16(name).c_str());
            // The index is stored and not an address, because the vector of plans moves its
            // entries as it grows.
            byName[name] = plans.size();
            plans.push_back({node, name, {}, "node " + quote(name)});
            // The reference to the last plan is used during this call alone, before another entry
            // can be added.
            readNode(n, plans.back());
        }
        for (const NodePlan& p : plans) {
            // Has to come before the two loops below: they look parents up with operator[], which
            // would add a missing name with index 0 and so point at the first node.
            if (!p.parent.empty() && !byName.count(p.parent)) {
                fail(p.where + ": \"parent\"", "no node " + quote(p.parent));
            }
        }
        for (const NodePlan& p : plans) {
            // Follows the names upwards and collects them, starting with the node itself; a name
            // that cannot be inserted has been met before. If A has the parent B and B the parent
            // A, the walk from A meets B and then A again, and stops.
            std::set<std::string> seen{p.name};
            for (std::string up = p.parent; !up.empty(); up = plans[byName[up]].parent) {
                if (!seen.insert(up).second) {
                    fail(p.where + ": \"parent\"", "the parent chain loops");
                }
            }
        }
        // Attaches after the loop check has passed for the whole list, so the tree in the host is
        // not given a circle.
        for (const NodePlan& p : plans) {
            if (!p.parent.empty()) {
                plans[byName[p.parent]].node->AttachChild(p.node, 0);
            }
        }
        // Instances share the object of a node that has one of its own.
        for (const Instance& in : instances_) {
            const std::string w = in.where + ": \"instanceOf\"";
            if (in.target == in.name) {
                fail(w, "a node cannot be an instance of itself");
            }
            auto it = byName.find(in.target);
            if (it == byName.end()) {
                fail(w, "no node " + quote(in.target));
            }
            INode* target = plans[it->second].node;
            // An instance has no object of its own, so an instance of an instance is refused. That
            // also makes the order of the links irrelevant, since no target is itself waiting for
            // an object.
            if (!ownObjects_.count(target)) {
                fail(w, "node " + quote(in.target) + " has no object of its own");
            }
            // Both nodes now refer to the same object, and the parameters that are set later on
            // the target's object show on each of its instances.
            in.node->SetObjectRef(target->GetObjectRef());
        }
        // XRef scenes once every node hangs from its parent, in file order (nested ones by
        // nesting: a node of one XRef tree may hold another).
        for (const PendingParams& p : pendingXRefs_) {
            const json& list = *p.spec;
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string w = p.where + ": \"xrefScenes\"[" + std::to_string(i) + "]";
                const json& x = expectObject(list[i], w);
                allowKeys(x, w, {"file", "nodes"});
                const std::string file = inFolder(requiredText(x, "file", w));
                std::vector<INode*> nodes;
                if (x.contains("nodes")) {
                    for (const json& name : expectArray(x["nodes"], w + ": \"nodes\"")) {
                        const std::string nn = text(name, w + ": \"nodes\"");
                        auto it = byName.find(nn);
                        if (it == byName.end()) {
                            fail(w + ": \"nodes\"", "no node " + quote(nn));
                        }
                        nodes.push_back(plans[it->second].node);
                    }
                }
                std::string why;
                if (!KovaHost::attachXRefScene(*p.node, KovaHost::utf8ToUtf16(file), nodes, why)) {
                    fail(w + ": \"nodes\"", why);
                }
            }
        }
        // Attached while GetObjectRef still gives the node's own or shared object, before the
        // modifiers put a derived object in front of it.
        for (const PendingParams& p : pendingAppData_) {
            applyAppData(p);
        }
        // Parameters last: node values may name any node of the file.
        for (const PendingParams& p : pendingParams_) {
            applyParams(p);
        }
        for (const PendingParams& p : pendingAttribs_) {
            applyAttribs(p);
        }
        for (const PendingParams& p : pendingModifiers_) {
            applyModifiers(p);
        }
    }

    // {"classId", "superClass", "subId", "hex"} entries, attached to the node's object.
    void applyAppData(const PendingParams& p) {
        const std::string where = p.where + ": \"appData\"";
        // The limit is 1048576 bytes for an entry, so 2097152 hex digits. It is tested before the
        // buffer is allocated.
        constexpr size_t kMaxBytes = size_t(1) << 20;
        for (const json& e : *p.spec) {
            expectObject(e, where);
            allowKeys(e, where, {"classId", "superClass", "subId", "hex"});
            if (!e.contains("classId") || !e.contains("hex")) {
                fail(where, "expected \"classId\" and \"hex\"");
            }
            const Class_ID cid = classId(e["classId"], where + ": \"classId\"");
            const ULONG sid = e.contains("superClass") ? idWord(e["superClass"], where) : 0;
            const ULONG sub = e.contains("subId") ? idWord(e["subId"], where) : 0;
            const std::string hex = text(e["hex"], where + ": \"hex\"");
            // Two digits make a byte, so an odd count would leave half a byte over. An empty text
            // passes and gives a chunk of no bytes.
            if (hex.size() % 2 != 0) {
                fail(where + ": \"hex\"", "an odd number of hex digits");
            }
            if (hex.size() / 2 > kMaxBytes) {
                fail(where + ": \"hex\"", "more than 1 MB");
            }
            std::vector<uint8_t> bytes(hex.size() / 2);
            for (size_t i = 0; i < bytes.size(); ++i) {
                auto digit = [&](char c) -> int {
                    if (c >= '0' && c <= '9') {
                        return c - '0';
                    }
                    if (c >= 'a' && c <= 'f') {
                        return c - 'a' + 10;
                    }
                    if (c >= 'A' && c <= 'F') {
                        return c - 'A' + 10;
                    }
                    fail(where + ": \"hex\"", "not a hex digit: " + quote(std::string(1, c)));
                };
                // The first digit of a pair is the high half: "4B" gives 4 * 16 + 11 = 75. Upper
                // and lower case letters are both accepted by the lambda above.
                bytes[i] = uint8_t(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
            }
            p.node->GetObjectRef()->AddAppDataChunk(cid, sid, sub, DWORD(bytes.size()),
                                                    bytes.data());
        }
    }

    void applyAttribs(const PendingParams& p) {
        const std::string where = p.where + ": \"customAttributes\"";
        for (const json& a : *p.spec) {
            expectObject(a, where);
            allowKeys(a, where, {"classId", "tables"});
            if (!a.contains("classId")) {
                fail(where, "expected \"classId\"");
            }
            auto* attrib =
                new KovaHost::HostCustAttrib(classId(a["classId"], where + ": \"classId\""));
            // Appended before its tables are read, so an error in them leaves the attribute with
            // its container. It goes to the node, unlike the application data, which goes to the
            // object.
            p.node->GetCustAttribContainer()->AppendCustAttrib(attrib);
            if (!a.contains("tables")) {
                continue;
            }
            for (const auto& [id, names] :
                 expectObject(a["tables"], where + ": \"tables\"").items()) {
                const std::string w = where + ": \"tables\": " + quote(id);
                if (id != "0" && id != "1") {
                    fail(w, "the tables are \"0\" and \"1\"");
                }
                // The keys "0" and "1" stand for the table parameters nodes0 and nodes1. setParam
                // gets the whole list, so it sets the length of the table as well, and the names
                // may be those of any node made so far.
                setParam(attrib, id == "0" ? "nodes0" : "nodes1", expectArray(names, w), 0, -1, w);
            }
        }
    }

    // Splits the section in two: readRenderKeys takes the camera and the quality settings, and the
    // rest goes into the render configuration that buildHostScene has put back to its defaults.
    void readRender(const json& r) {
        const std::string where = "\"render\"";
        expectObject(r, where);
        allowKeys(r, where,
                  {"frames",
                   "channels",
                   "sceneOffset",
                   "failPluginTypes",
                   "assetRewrites",
                   "camera",
                   "size",
                   "pixelAspect",
                   "spp",
                   "threads",
                   "gi",
                   "giDepth",
                   "maxDepth",
                   "motionBlur",
                   "geometrySamples",
                   "lightSelect",
                   "flakes",
                   "oldBumpReflection",
                   "giCache",
                   "colorSpace",
                   "depthMode"});
        readRenderKeys(r, where);
        KUtils::KovaCoreConfig& c = info_.render;
        if (r.contains("frames")) {
            const json& f = r["frames"];
            if (!f.is_array() || f.size() != 2 || !f[0].is_number_integer() ||
                !f[1].is_number_integer() || f[0].get<int64_t>() > f[1].get<int64_t>() ||
                std::abs(f[0].get<int64_t>()) > 1000000 ||
                std::abs(f[1].get<int64_t>()) > 1000000) {
                fail(where + ": \"frames\"", "expected [first, last] frames in order");
            }
            // The flag tells the caller that the scene asked for frames, so that a range of 0 to 0
            // can be told from no range.
            info_.renderFrames = true;
            info_.firstFrame = int(f[0].get<int64_t>());
            info_.lastFrame = int(f[1].get<int64_t>());
        }
        if (r.contains("channels")) {
            for (const json& ch : expectArray(r["channels"], where + ": \"channels\"")) {
                c.channels.push_back(text(ch, where + ": \"channels\""));
            }
        }
        if (r.contains("sceneOffset")) {
            const std::string w = where + ": \"sceneOffset\"";
            const json& o = expectObject(r["sceneOffset"], w);
            allowKeys(o, w, {"ids", "offset"});
            if (o.contains("ids")) {
                // The ids given replace the default ones instead of adding to them. A section with
                // an "offset" alone leaves the default ids in place.
                c.sceneOffsetIds.clear();
                for (const json& id : expectArray(o["ids"], w + ": \"ids\"")) {
                    // An id may be a number or a text; base 0 lets strtoll take both decimal and
                    // 0x forms. Other types become -1, and whatever comes out must be in
                    // kSceneOffsetIds.
                    const int64_t v =
                        id.is_number_integer() ? id.get<int64_t>()
                        : id.is_string()
                            ? int64_t(std::strtoll(id.get<std::string>().c_str(), nullptr, 0))
                            : -1;
                    if (std::find(std::begin(KUtils::kSceneOffsetIds),
                                  std::end(KUtils::kSceneOffsetIds),
                                  v) == std::end(KUtils::kSceneOffsetIds)) {
                        fail(w + ": \"ids\"", "not one of the four scene-offset ids");
                    }
                    c.sceneOffsetIds.push_back(v);
                }
            }
            if (o.contains("offset")) {
                const Point3 p = point3(o["offset"], w + ": \"offset\"");
                c.sceneOffset[0] = p.x;
                c.sceneOffset[1] = p.y;
                c.sceneOffset[2] = p.z;
            }
        }
        if (r.contains("failPluginTypes")) {
            for (const json& t :
                 expectArray(r["failPluginTypes"], where + ": \"failPluginTypes\"")) {
                if (!t.is_number_integer()) {
                    fail(where + ": \"failPluginTypes\"", "expected plug-in type numbers");
                }
                c.failPluginTypes.push_back(t.get<int64_t>());
            }
        }
        if (r.contains("assetRewrites")) {
            for (const json& a : expectArray(r["assetRewrites"], where + ": \"assetRewrites\"")) {
                const std::string w = where + ": \"assetRewrites\"";
                expectObject(a, w);
                allowKeys(a, w, {"from", "to"});
                c.assetRewrites.emplace_back(requiredText(a, "from", w), requiredText(a, "to", w));
            }
        }
    }

    // Both ends of the range are included. The value is compared in 64 bits before it is cast, so
    // a large number is refused rather than wrapped, and 3.0 is refused for not being a whole
    // number in JSON.
    static int wholeIn(const json& v, const std::string& where, int lo, int hi) {
        if (!v.is_number_integer() || v.get<int64_t>() < lo || v.get<int64_t>() > hi) {
            fail(where,
                 "expected a whole number in " + std::to_string(lo) + ".." + std::to_string(hi));
        }
        return int(v.get<int64_t>());
    }

    // Reads the settings into renderKeys, which starts fresh for each scene, so a key that is
    // absent keeps its starting value there. It ends by telling the host the output size.
    void readRenderKeys(const json& r, const std::string& where) {
        auto& k = info_.renderKeys;
        auto key = [&](const char* name) { return where + ": \"" + name + "\""; };
        if (r.contains("camera")) {
            const std::string name = text(r["camera"], key("camera"));
            INode* n = HostCore::instance().GetINodeByName(KovaHost::utf8ToUtf16(name).c_str());
            if (!n) {
                fail(key("camera"), "no node " + quote(name));
            }
            // The node is evaluated at the current time and the result is asked for its kind, so
            // what counts is what comes out of the node and not the object stored in it.
            const ObjectState os = n->EvalWorldState(HostCore::instance().GetTime());
            if (!os.obj || os.obj->SuperClassID() != CAMERA_CLASS_ID) {
                fail(key("camera"), quote(name) + " is not a camera node");
            }
            k.camera = n;
        }
        if (r.contains("size")) {
            const json& v = r["size"];
            if (!v.is_array() || v.size() != 2) {
                fail(key("size"), "expected [width, height]");
            }
            k.width = wholeIn(v[0], key("size"), 1, 16384);
            k.height = wholeIn(v[1], key("size"), 1, 16384);
        }
        if (r.contains("pixelAspect")) {
            k.pixelAspect = float(number(r["pixelAspect"], key("pixelAspect")));
            // Tested after narrowing to float, so the stored value is the one compared. Writing
            // the test as a negated range also refuses NaN.
            if (!(k.pixelAspect >= 0.01f && k.pixelAspect <= 100.0f)) {
                fail(key("pixelAspect"), "expected a number in 0.01..100");
            }
        }
        if (r.contains("spp")) {
            k.spp = wholeIn(r["spp"], key("spp"), 1, 65536);
        }
        if (r.contains("threads")) {
            k.threads = wholeIn(r["threads"], key("threads"), 1, 64);
        }
        if (r.contains("gi")) {
            k.gi = boolean(r["gi"], key("gi"));
        }
        if (r.contains("giDepth")) {
            k.giDepth = wholeIn(r["giDepth"], key("giDepth"), 0, 64);
        }
        if (r.contains("maxDepth")) {
            k.maxDepth = wholeIn(r["maxDepth"], key("maxDepth"), 1, 64);
        }
        if (r.contains("geometrySamples")) {
            k.geometrySamples = wholeIn(r["geometrySamples"], key("geometrySamples"), 2, 16);
        }
        // Each pair joins a key with the address of its field, so one loop handles switches that
        // are read alike.
        for (auto [name, field] :
             {std::pair{"flakes", &k.flakes}, std::pair{"oldBumpReflection", &k.oldBumpReflection},
              std::pair{"giCache", &k.giCache}}) {
            if (r.contains(name)) {
                *field = boolean(r[name], key(name));
            }
        }
        if (r.contains("colorSpace")) {
            k.colorSpace = wholeIn(r["colorSpace"], key("colorSpace"), 0, 7);
        }
        if (r.contains("depthMode")) {
            k.depthMode = wholeIn(r["depthMode"], key("depthMode"), -1, 0);
        }
        if (r.contains("motionBlur")) {
            const std::string w = key("motionBlur");
            const json& m = expectObject(r["motionBlur"], w);
            allowKeys(m, w, {"on", "duration", "centre"});
            if (m.contains("on")) {
                k.motionBlur = boolean(m["on"], w + ": \"on\"");
            }
            if (m.contains("duration")) {
                k.motionBlurDuration = float(number(m["duration"], w + ": \"duration\""));
                if (!(k.motionBlurDuration >= 0.0f && k.motionBlurDuration <= 100.0f)) {
                    fail(w + ": \"duration\"", "expected 0..100 frames");
                }
            }
            if (m.contains("centre")) {
                k.motionBlurCentre = float(number(m["centre"], w + ": \"centre\""));
                if (!(std::fabs(k.motionBlurCentre) <= 100.0f)) {
                    fail(w + ": \"centre\"", "expected -100..100 frames");
                }
            }
        }
        if (r.contains("lightSelect")) {
            const json& list = expectArray(r["lightSelect"], key("lightSelect"));
            if (list.size() > 64) {
                fail(key("lightSelect"), "at most 64 light-select channels");
            }
            for (const json& e : list) {
                const std::string name = text(e, key("lightSelect"));
                INode* n = HostCore::instance().GetINodeByName(KovaHost::utf8ToUtf16(name).c_str());
                // A name without a node gives an empty state, and so the same message as a node
                // that is no light.
                const ObjectState os =
                    n ? n->EvalWorldState(HostCore::instance().GetTime()) : ObjectState();
                if (!os.obj || os.obj->SuperClassID() != LIGHT_CLASS_ID) {
                    fail(key("lightSelect"), quote(name) + " is not a light node");
                }
                // Each channel is known by the name of its light, so a second entry with that name
                // is refused. The search is linear, over 64 names at most.
                if (std::find(k.lightSelect.begin(), k.lightSelect.end(), name) !=
                    k.lightSelect.end()) {
                    fail(key("lightSelect"), quote(name) + " is named twice");
                }
                k.lightSelect.push_back(name);
            }
        }
        // The render settings' output that modules ask the host for (GetRendWidth and the
        // rest), as the render dialog would hold it.
        HostCore& core = HostCore::instance();
        // Width and height are optional; when one is absent, the host's present value is written
        // back, so a scene that gives the size alone or nothing at all changes no more than it
        // says.
        core.setRenderOutput(k.width.value_or(core.GetRendWidth()),
                             k.height.value_or(core.GetRendHeight()), k.pixelAspect);
    }

    // Reads the views into the result, from where the "create" action picks them by name;
    // buildHostScene hands the same list to the host at the end.
    void readViews(const json& list) {
        for (const json& v : expectArray(list, "\"views\"")) {
            expectObject(v, "\"views\"");
            if (!v.contains("name")) {
                fail("\"views\"", "a view without \"name\"");
            }
            ViewCamera c;
            c.name = text(v["name"], "\"views\": \"name\"");
            const std::string w = "view " + quote(c.name);
            allowKeys(v, w,
                      {"name", "projection", "eye", "target", "up", "fov", "orthoWidth", "size",
                       "retainedMode", "extensionScale"});
            // A view is found by its name in viewNamed, so names have to differ. The list is
            // searched from the start for each new view.
            for (const ViewCamera& other : info_.views) {
                if (other.name == c.name) {
                    fail(w, "a second view of this name");
                }
            }
            if (v.contains("projection")) {
                const std::string p = text(v["projection"], w + ": \"projection\"");
                if (p != "perspective" && p != "ortho") {
                    fail(w + ": \"projection\"", "expected \"perspective\" or \"ortho\"");
                }
                c.perspective = p == "perspective";
            }
            if (v.contains("eye")) {
                c.eye = point3(v["eye"], w + ": \"eye\"");
            }
            if (v.contains("target")) {
                c.target = point3(v["target"], w + ": \"target\"");
            }
            if (v.contains("up")) {
                c.up = point3(v["up"], w + ": \"up\"");
            }
            if (v.contains("fov")) {
                c.fov = number(v["fov"], w + ": \"fov\"");
                // Both ends are excluded: at 0 degrees nothing would be seen, and at 180 the
                // tangent of half the angle has no finite value.
                if (!(c.fov > 0 && c.fov < 180)) {
                    fail(w + ": \"fov\"", "expected an angle between 0 and 180 degrees");
                }
            }
            if (v.contains("orthoWidth")) {
                c.orthoWidth = number(v["orthoWidth"], w + ": \"orthoWidth\"");
                if (!(c.orthoWidth > 0)) {
                    fail(w + ": \"orthoWidth\"", "expected a width above 0");
                }
            }
            if (v.contains("size")) {
                const json& s = v["size"];
                if (!s.is_array() || s.size() != 2 || !s[0].is_number_integer() ||
                    !s[1].is_number_integer() || s[0].get<int64_t>() < 1 ||
                    s[0].get<int64_t>() > 8192 || s[1].get<int64_t>() < 1 ||
                    s[1].get<int64_t>() > 8192) {
                    fail(w + ": \"size\"", "expected [width, height] from 1 to 8192 pixels");
                }
                c.width = int(s[0].get<int64_t>());
                c.height = int(s[1].get<int64_t>());
            }
            if (v.contains("retainedMode")) {
                c.retainedMode = boolean(v["retainedMode"], w + ": \"retainedMode\"");
            }
            if (v.contains("extensionScale")) {
                c.extensionScale = number(v["extensionScale"], w + ": \"extensionScale\"");
                if (!(c.extensionScale > 0)) {
                    fail(w + ": \"extensionScale\"", "expected a scale above 0");
                }
            }
            std::string why;
            // Called when all fields are in, as it works on the view as a whole; a view it refuses
            // is reported with its reason and is not added.
            if (!c.setUp(why)) {
                fail(w, why);
            }
            info_.views.push_back(c);
        }
    }

    // Without a "view" key the first view of the scene is used. The reference points into the list
    // of views, which is complete before the actions begin and is not extended by them.
    const ViewCamera& viewNamed(const json& a, const std::string& where) {
        if (info_.views.empty()) {
            fail(where, "the scene has no views");
        }
        if (!a.contains("view")) {
            return info_.views.front();
        }
        const std::string name = text(a["view"], where + ": \"view\"");
        for (const ViewCamera& c : info_.views) {
            if (c.name == name) {
                return c;
            }
        }
        fail(where, "no view " + quote(name));
    }

    void readFileResolution(const json& r) {
        const std::string where = "\"fileResolution\"";
        expectObject(r, where);
        allowKeys(r, where, {"searchFolders", "map"});
        auto* manager = IFileResolutionManager::GetInstance();
        // The folder that buildHostScene configured is read back, because configure takes the
        // folder, the search list and the map together and this section brings the last two alone.
        const std::string scene = manager->sceneFolder();
        std::vector<std::string> folders;
        std::vector<std::pair<std::string, std::string>> map;
        if (r.contains("searchFolders")) {
            for (const json& f : expectArray(r["searchFolders"], where + ": \"searchFolders\"")) {
                std::string folder = text(f, where + ": \"searchFolders\"");
                // A relative folder is put under the scene's folder, so textures with /s as that
                // folder becomes /s/textures. An empty text stays empty.
                folders.push_back(!folder.empty() && folder[0] != '/' ? scene + "/" + folder
                                                                      : folder);
            }
        }
        if (r.contains("map")) {
            for (const auto& [from, to] : expectObject(r["map"], where + ": \"map\"").items()) {
                map.emplace_back(from, text(to, where + ": \"map\": " + quote(from)));
            }
        }
        manager->configure(scene, std::move(folders), std::move(map));
    }

    // The current renderer's class, by name or by id [a, b]; it must be a loaded renderer.
    void readRenderer(const json& r) {
        const std::string where = "\"renderer\"";
        auto& directory = KovaHost::ClassDirectory::instance();
        const KovaHost::ClassEntry* entry = nullptr;
        if (r.is_string()) {
            entry = directory.findByName(KovaHost::utf8ToUtf16(r.get<std::string>()));
        } else {
            entry = directory.find(RENDERER_CLASS_ID, classId(r, where));
        }
        // Without the modules their classes are not registered, so a missing class would say
        // nothing about the scene. The form of an id has been checked by then all the same.
        if (!options_.loadModules) {
            return;
        }
        if (!entry || entry->desc->SuperClassID() != RENDERER_CLASS_ID) {
            fail(where, "no renderer class of this name or id");
        }
        HostCore::instance().setRendererClass(entry->desc->ClassID());
    }

    // The production renderer's settings by name, as other modules look them up.
    void readRendererParams(const json& r) {
        const std::string where = "\"rendererParams\"";
        expectObject(r, where);
        // Skipped for the same reason as the check of the renderer's class: the renderer comes
        // from a module that has not been loaded.
        if (!options_.loadModules) {
            return;
        }
        Renderer* renderer = HostCore::instance().GetProductionRenderer();
        if (!renderer) {
            fail(where, "no production renderer to set");
        }
        for (const auto& [name, value] : r.items()) {
            setParam(renderer, name, value, 0, -1, where);
        }
    }

    // Makes the elements and adds them to the production manager in list order, while their
    // parameters wait in pendingElements_. read() sets those right after this returns.
    void readRenderElements(const json& r) {
        const std::string where = "\"renderElements\"";
        expectObject(r, where);
        allowKeys(r, where, {"active", "elements"});
        IRenderElementMgr* mgr = HostCore::instance().GetRenderElementMgr(RS_Production);
        if (r.contains("active")) {
            mgr->SetElementsActive(boolean(r["active"], where + ": \"active\""));
        }
        if (!r.contains("elements")) {
            return;
        }
        const json& list = expectArray(r["elements"], where + ": \"elements\"");
        for (size_t i = 0; i < list.size(); ++i) {
            const json& e = list[i];
            const std::string w = where + "[" + std::to_string(i) + "]";
            expectObject(e, w);
            allowKeys(e, w, {"class", "classId", "name", "params"});
            auto& directory = KovaHost::ClassDirectory::instance();
            const KovaHost::ClassEntry* entry = nullptr;
            if (e.contains("class")) {
                entry = directory.findByName(
                    KovaHost::utf8ToUtf16(text(e["class"], w + ": \"class\"")));
            } else if (e.contains("classId")) {
                entry = directory.find(RENDER_ELEMENT_CLASS_ID,
                                       classId(e["classId"], w + ": \"classId\""));
            } else {
                fail(w, "expected \"class\" or \"classId\"");
            }
            // A search by name may find a class of another kind, so the super class is compared as
            // well before the cast further down.
            if (!entry || entry->desc->SuperClassID() != RENDER_ELEMENT_CLASS_ID) {
                fail(w, "no render element class of this name or id");
            }
            std::string error;
            Animatable* made = KovaHost::createFromDesc(entry->desc, FALSE, error);
            if (!made) {
                fail(w, error);
            }
            auto* element = static_cast<IRenderElement*>(made);
            // The manager gets the element before its name is read, so an error in the name leaves
            // it with an owner.
            mgr->AddRenderElement(element);
            if (e.contains("name")) {
                element->SetElementName(
                    KovaHost::utf8ToUtf16(text(e["name"], w + ": \"name\"")).c_str());
            }
            if (e.contains("params")) {
                pendingElements_.push_back({element, &e["params"], w});
            }
        }
    }

public:
    static std::string className(Animatable* a) {
        MSTR s;
        a->GetClassName(s);
        return KovaHost::toUtf8(s);
    }

    // The block and index of the parameter of that internal name among obj's blocks.
    static bool findParam(ReferenceMaker* obj, const std::string& name, IParamBlock2*& block,
                          int& index) {
        const std::u16string wide = KovaHost::utf8ToUtf16(name);
        // Goes through the references of the object and looks at the parameter blocks among them;
        // the first block that knows the name wins. A null object ends the loop at once, so the
        // answer is false and the two results stay untouched.
        for (int i = 0; obj && i < obj->NumRefs(); ++i) {
            RefTargetHandle r = obj->GetReference(i);
            if (r && r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
                auto* b = static_cast<IParamBlock2*>(r);
                const int k = b->GetDesc()->NameToIndex(wide.c_str());
                if (k >= 0) {
                    block = b;
                    index = k;
                    return true;
                }
            }
        }
        return false;
    }

    // Six digits keep messages readable: a float 0.1 shows as 0.1 here, where the nine-digit
    // function outside the class would show 0.100000001.
    static std::string numberText(double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6g", v);
        return buf;
    }

    // One value of a parameter from JSON into a PB2Value; the reason when it does not fit.
    static std::string readValue(const ParamDef& def, const json& v, PB2Value& out, int& kind) {
        // An empty result means success. kind then tells setValue which field of the value was
        // filled: a boolean is stored as a whole number 0 or 1, and colours travel as points.
        // Table types are reduced to the type of an entry first.
        switch (baseType(def.type)) {
        case TYPE_BOOL:
            if (!v.is_boolean()) {
                return "expected true or false";
            }
            out.i = v.get<bool>() ? 1 : 0;
            kind = TYPE_INT;
            break;
        case TYPE_INT:
            if (!v.is_number_integer() || v.get<int64_t>() < INT_MIN ||
                v.get<int64_t>() > INT_MAX) {
                return "expected a whole number";
            }
            out.i = int(v.get<int64_t>());
            if (def.hasRange && (out.i < def.range_low.i || out.i > def.range_high.i)) {
                return std::to_string(out.i) + " is outside " + std::to_string(def.range_low.i) +
                       ".." + std::to_string(def.range_high.i);
            }
            kind = TYPE_INT;
            break;
        case TYPE_FLOAT:
        case TYPE_WORLD:
            if (!v.is_number() || !std::isfinite(v.get<double>())) {
                return "expected a number";
            }
            // Narrowed before the range test, so value and bounds have the same precision. With a
            // lower bound of 0.1 held as a float, the double 0.1 lies slightly under it and would
            // be refused; as a float the two are equal.
            out.f = float(v.get<double>());
            if (def.hasRange && !(out.f >= def.range_low.f && out.f <= def.range_high.f)) {
                return numberText(out.f) + " is outside " + numberText(def.range_low.f) + ".." +
                       numberText(def.range_high.f);
            }
            kind = TYPE_FLOAT;
            break;
        case TYPE_POINT3:
        case TYPE_RGBA:
        case TYPE_FRGBA:
            if (!v.is_array() || v.size() != 3 || !v[0].is_number() || !v[1].is_number() ||
                !v[2].is_number()) {
                return "expected three numbers";
            }
            out.p = Point3(v[0].get<double>(), v[1].get<double>(), v[2].get<double>());
            // Tested after the conversion to the point's floats, so a component such as 1e39,
            // which is finite as a double but too large for a float, is refused.
            if (!std::isfinite(out.p.x) || !std::isfinite(out.p.y) || !std::isfinite(out.p.z)) {
                return "expected three finite numbers";
            }
            kind = TYPE_POINT3;
            break;
        case TYPE_STRING:
        case TYPE_FILENAME:
            if (!v.is_string()) {
                return "expected a text";
            }
            out.s = KovaHost::utf8ToUtf16(v.get<std::string>());
            kind = TYPE_STRING;
            break;
        case TYPE_INODE:
            if (v.is_null()) {
                out.n = nullptr;
            } else if (!v.is_string()) {
                return "expected a node name or null";
            } else {
                // The search covers the nodes in the host at this moment, so parameters have to be
                // set after the nodes they name have been made.
                out.n = HostCore::instance().GetINodeByName(
                    KovaHost::utf8ToUtf16(v.get<std::string>()).c_str());
                if (!out.n) {
                    return "no node " + quote(v.get<std::string>());
                }
            }
            kind = TYPE_INODE;
            break;
        case TYPE_TEXMAP:
            if (v.is_null()) {
                out.tm = nullptr;
            } else if (!v.is_string()) {
                return "expected a map name or null";
            } else {
                const MSTR name = KovaHost::toMSTR(v.get<std::string>());
                // There is no break, so with equal names the last map would be taken. If nothing
                // matches, the pointer stays null and the message below follows.
                for (Texmap* m : HostCore::instance().maps()) {
                    if (m->GetName() == name) {
                        out.tm = m;
                    }
                }
                if (!out.tm) {
                    return "no map " + quote(v.get<std::string>());
                }
            }
            kind = TYPE_TEXMAP;
            break;
        case TYPE_MTL:
            if (v.is_null()) {
                out.mtl = nullptr;
            } else if (!v.is_string()) {
                return "expected a material name or null";
            } else {
                const MSTR name = KovaHost::toMSTR(v.get<std::string>());
                for (Mtl* m : HostCore::instance().materials()) {
                    if (m->GetName() == name) {
                        out.mtl = m;
                    }
                }
                if (!out.mtl) {
                    return "no material " + quote(v.get<std::string>());
                }
            }
            kind = TYPE_MTL;
            break;
        case TYPE_BITMAP:
            if (v.is_null()) {
                out.bitmap = nullptr;
            } else if (!v.is_string()) {
                return "expected a bitmap file or null";
            } else {
                out.bitmap = std::make_shared<PBBitmap>();
                // The name is stored as the scene writes it, without the scene's folder in front.
                out.bitmap->bi.SetName(KovaHost::utf8ToUtf16(v.get<std::string>()).c_str());
            }
            kind = TYPE_BITMAP;
            break;
        default:
            return "a parameter of a type the scene file cannot set";
        }
        return {};
    }

    // Sets parameter name of obj to v at t (a list for a table); throws naming the place.
    static void setParam(ReferenceMaker* obj, const std::string& name, const json& v, TimeValue t,
                         int tab, const std::string& where) {
        // The value of tab selects the form: -1 means the whole parameter, which for a table must
        // be a list, and 0 or more means one entry. The cases are tried in turn below, and what
        // remains is a single value for one entry.
        IParamBlock2* block = nullptr;
        int index = -1;
        const std::string at = where + ": " + className(obj) + ": " + quote(name);
        if (!findParam(obj, name, block, index)) {
            fail(where + ": " + className(obj), "no parameter " + quote(name));
        }
        const ParamDef def = block->GetDesc()->paramdefs[size_t(index)];
        // Reads and stores one value, with a message for each way to fail. A refusal by the block
        // is put down to the index when the entry lies past the table, and to the value otherwise.
        auto one = [&](const json& value, int entry) {
            PB2Value pv;
            int kind = 0;
            const std::string why = readValue(def, value, pv, kind);
            if (!why.empty()) {
                fail(at, why);
            }
            if (!block->setValue(def.ID, t, pv, entry, kind)) {
                fail(at, entry >= block->Count(def.ID) && isTabType(def.type)
                             ? "entry " + std::to_string(entry) + " is outside the table"
                             : "the value is refused");
            }
        };
        if (isTabType(def.type) && v.is_array() && tab < 0) {
            // The table first gets the length of the list, longer or shorter than before, and is
            // then filled from the start. If an entry is refused, those before it have already
            // been set.
            if (!block->SetCount(def.ID, int(v.size()))) {
                fail(at, "the table cannot hold " + std::to_string(v.size()) + " entries");
            }
            for (size_t k = 0; k < v.size(); ++k) {
                one(v[k], int(k));
            }
            return;
        }
        if (isTabType(def.type) && tab < 0) {
            fail(at, "expected a list");
        }
        // Entry 0 of a plain parameter is accepted and means the parameter itself; a higher index
        // is an error.
        if (!isTabType(def.type) && tab > 0) {
            fail(at, "entry " + std::to_string(tab) + " of a parameter that is no table");
        }
        if (isTabType(def.type) && tab >= block->Count(def.ID)) {
            fail(at, "entry " + std::to_string(tab) + " is outside the table");
        }
        // Whole plain parameters arrive here with -1, which becomes entry 0.
        one(v, tab < 0 ? 0 : tab);
    }

    // Works on the object the node holds now, in the order exclusions, fixed values and keys. The
    // keys therefore come on top of a value that "params" may have given for the same parameter.
    void applyParams(const PendingParams& p) {
        const json& o = *p.spec;
        Object* obj = p.node->GetObjectRef();
        if (o.contains("exclusions")) {
            readExclusions(o["exclusions"], obj, p.where + ": \"exclusions\"");
        }
        if (o.contains("params")) {
            for (const auto& [name, value] :
                 expectObject(o["params"], p.where + ": \"params\"").items()) {
                setParam(obj, name, value, 0, -1, p.where);
            }
        }
        if (o.contains("keys")) {
            for (const auto& [name, list] :
                 expectObject(o["keys"], p.where + ": \"keys\"").items()) {
                IParamBlock2* block = nullptr;
                int index = -1;
                const std::string at = p.where + ": " + className(obj) + ": " + quote(name);
                if (!findParam(obj, name, block, index)) {
                    fail(p.where + ": " + className(obj), "no parameter " + quote(name));
                }
                const ParamDef def = block->GetDesc()->paramdefs[size_t(index)];
                if (!(def.flags & P_ANIMATABLE) || isTabType(def.type)) {
                    fail(at, "keys on a parameter that is not animatable");
                }
                // The flag beside it lets the first key through whatever its time, and from the
                // second on the ticks must rise strictly, as with the transform keys.
                TimeValue last = TIME_NegInfinity;
                bool first = true;
                for (const json& k : expectArray(list, at)) {
                    if (!k.is_array() || k.size() != 2) {
                        fail(at, "expected keys as [frame, value]");
                    }
                    const TimeValue t = ticksOfFrame(number(k[0], at), at);
                    if (!first && t <= last) {
                        fail(at, "keys are not in ascending frame order");
                    }
                    first = false;
                    last = t;
                    PB2Value pv;
                    int kind = 0;
                    const std::string why = readValue(def, k[1], pv, kind);
                    if (!why.empty()) {
                        fail(at, why);
                    }
                    // readValue delivers colours as points, but a key on a colour parameter is
                    // read from the colour field, so it is filled here with an alpha of 1. The
                    // value [1, 0.5, 0] becomes (1, 0.5, 0, 1).
                    if (kind == TYPE_POINT3 && baseType(def.type) != TYPE_POINT3) {
                        pv.c = AColor(pv.p.x, pv.p.y, pv.p.z, 1.0f);
                    }
                    if (!block->SetKey(def.ID, t, pv)) {
                        fail(at, "the key value is refused");
                    }
                }
            }
        }
    }

    // Looks the node up when the action runs, so nodes that earlier actions created, cloned or
    // merged can be named, and deleted ones cannot.
    static INode* actionNode(const json& a, const std::string& where) {
        if (!a.contains("node")) {
            fail(where, "expected \"node\"");
        }
        const std::string name = text(a["node"], where + ": \"node\"");
        INode* n = HostCore::instance().GetINodeByName(KovaHost::utf8ToUtf16(name).c_str());
        if (!n) {
            fail(where, "no node " + quote(name));
        }
        return n;
    }

    // The rollout of a node's map ("window": "rollout" or none), or the open pop-up window whose
    // caption starts with "window".
    static KovaOS::HWND actionWindow(const json& a, const std::string& where) {
        const std::string w =
            a.contains("window") ? text(a["window"], where + ": \"window\"") : "rollout";
        if (w == "rollout" && a.contains("material")) {
            // A rollout of the material editor showing that material (or map).
            int map = 0;
            if (a.contains("map")) {
                if (!a["map"].is_number_integer()) {
                    fail(where + ": \"map\"", "expected a map id");
                }
                map = int(a["map"].get<int64_t>());
            }
            KovaHost::MaterialEditor& editor = KovaHost::MaterialEditor::instance();
            const std::string name = text(a["material"], where + ": \"material\"");
            // The action does not open the editor itself: an "edit" action for the same material
            // or map must have come before it.
            if (!editor.editing() || KovaHost::toUtf8(editor.editing()->GetName()) != name) {
                fail(where, "the material editor does not show " + quote(name));
            }
            for (IParamMap2* m : editor.pages()) {
                // A page counts when it has the wanted map id and a window; a page without a
                // window is passed over.
                if (m->GetMapID() == map && m->GetHWnd()) {
                    return reinterpret_cast<KovaOS::HWND>(m->GetHWnd());
                }
            }
            fail(where, "no open rollout of map " + std::to_string(map));
        }
        if (w == "rollout") {
            Object* obj = actionNode(a, where)->GetObjectRef();
            int map = 0;
            if (a.contains("map")) {
                if (!a["map"].is_number_integer()) {
                    fail(where + ": \"map\"", "expected a map id");
                }
                map = int(a["map"].get<int64_t>());
            }
            // Searches the parameter blocks of the object for one that has an open map of that id.
            // When the node is not being edited there is no such window and the action fails.
            for (int i = 0; obj && i < obj->NumRefs(); ++i) {
                RefTargetHandle r = obj->GetReference(i);
                if (r && r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
                    if (IParamMap2* m = static_cast<IParamBlock2*>(r)->GetMap(MapID(map))) {
                        if (m->GetHWnd()) {
                            return reinterpret_cast<KovaOS::HWND>(m->GetHWnd());
                        }
                    }
                }
            }
            fail(where, "no open rollout of map " + std::to_string(map));
        }
        const std::u16string prefix = KovaHost::utf8ToUtf16(w);
        for (KovaOS::HWND h : KovaOS::topLevelWindows()) {
            // A match at position 0 means that the caption begins with the text, so "Select" finds
            // "Select File". Hidden windows are passed over and the first match is taken.
            if (KovaOS::isWindowVisible(h) && KovaOS::getWindowText(h).rfind(prefix, 0) == 0) {
                return h;
            }
        }
        fail(where, "no open window " + quote(w));
    }

    // The scene material ("material": NAME) or map ("map": NAME) an editor action names.
    static MtlBase* editedObject(const json& a, const std::string& where) {
        // One of the two keys must be given and not both, which a single comparison tests. The
        // name is then looked up in the host's lists rather than in the reader's tables.
        const bool material = a.contains("material");
        if (material == a.contains("map")) {
            fail(where, "expected \"material\" or \"map\"");
        }
        const char* key = material ? "material" : "map";
        const std::string name = text(a[key], where + ": " + quote(key));
        const MSTR wanted = KovaHost::toMSTR(name);
        HostCore& core = HostCore::instance();
        if (material) {
            for (Mtl* m : core.materials()) {
                if (m->GetName() == wanted) {
                    return m;
                }
            }
            fail(where, "no material " + quote(name));
        }
        for (Texmap* m : core.maps()) {
            if (m->GetName() == wanted) {
                return m;
            }
        }
        fail(where, "no map " + quote(name));
    }

    // A map or material of the scene dropped on a button: the button's drag manager is asked
    // whether it takes the object and, when it does, gets the drop.
    void runObjectDrop(const json& a, const std::string& at) {
        allowKeys(a, at,
                  {"do", "node", "material", "map", "window", "control", "drop", "dropMaterial"});
        if (a.contains("drop") == a.contains("dropMaterial")) {
            fail(at, "expected \"drop\" or \"dropMaterial\"");
        }
        const KovaOS::HWND c = actionControl(a, actionWindow(a, at), at);
        const int id = KovaOS::getDlgCtrlID(c);
        if (KovaOS::controlKind(c) != KovaOS::ControlKind::Button) {
            fail(at + ": \"control\"", "control " + std::to_string(id) + " is no button");
        }
        // A small object of its own is built for editedObject, because in the action itself
        // "material" and "map" already choose the rollout that holds the button.
        json named = json::object();
        const bool material = a.contains("dropMaterial");
        named[material ? "material" : "map"] = a[material ? "dropMaterial" : "drop"];
        MtlBase* dropped =
            editedObject(named, at + (material ? ": \"dropMaterial\"" : ": \"drop\""));
        const auto hwnd = reinterpret_cast<HWND>(c);
        ICustButton* button = GetICustButton(hwnd);
        DADMgr* dad = button ? button->GetDADMgr() : nullptr;
        const char* result = "no manager";
        // The manager is asked first and gets the drop if it agrees. A refusal and a button
        // without a manager are not errors; they are printed as the result of the drop.
        if (dad) {
            const SClass_ID type = dropped->SuperClassID();
            const POINT p{0, 0};
            if (dad->OkToDrop(dropped, nullptr, hwnd, p, type, FALSE)) {
                dad->Drop(dropped, hwnd, p, type, nullptr, FALSE);
                result = "dropped";
            } else {
                result = "refused";
            }
        }
        // Gives back what GetICustButton handed out, whichever way the drop ended.
        if (button) {
            ReleaseICustButton(button);
        }
        std::fprintf(options_.actionOut, "drop %d %s: %s\n", id,
                     quote(KovaHost::toUtf8(dropped->GetName())).c_str(), result);
    }

    // A right click on a spinner sets it to its reset value and its parameter through
    // SetValue, as a user change; a spinner without a reset value keeps its value.
    void runSpinnerReset(const json& a, const std::string& at) {
        allowKeys(a, at, {"do", "node", "material", "map", "window", "control"});
        const KovaOS::HWND window = actionWindow(a, at);
        const KovaOS::HWND c = actionControl(a, window, at);
        const int id = KovaOS::getDlgCtrlID(c);
        if (KovaOS::controlKind(c) != KovaOS::ControlKind::Spinner) {
            fail(at + ": \"control\"", "control " + std::to_string(id) + " is no spinner");
        }
        KovaHost::SpinnerState state;
        // Leaves quietly when there is nothing to reset, as a click on such a spinner would.
        if (!KovaHost::spinnerState(reinterpret_cast<HWND>(c), &state) || !state.hasReset) {
            return;
        }
        if (ISpinnerControl* spin = GetISpinner(reinterpret_cast<HWND>(c))) {
            spin->SetValue(state.reset, TRUE);
            ReleaseISpinner(spin);
        }
        IParamMap2* map = nullptr;
        // The window may belong to the command panel or to the material editor, so the pages of
        // both are put together and searched for the one with this window.
        std::vector<IParamMap2*> maps = KovaHost::commandPanelPages();
        for (IParamMap2* m : KovaHost::MaterialEditor::instance().pages()) {
            maps.push_back(m);
        }
        for (IParamMap2* m : maps) {
            if (reinterpret_cast<KovaOS::HWND>(m->GetHWnd()) == window) {
                map = m;
            }
        }
        // A spinner that no parameter map knows ends here: its value has been reset and there is
        // no parameter to follow.
        const ParamDef* def = map ? map->paramOfControl(id) : nullptr;
        if (!def) {
            return;
        }
        IParamBlock2* block = map->GetParamBlock();
        const TimeValue t = HostCore::instance().GetTime();
        const ParamID pid = def->ID;
        // A whole-number parameter gets the reset value rounded to the nearest, so 2.6 becomes 3,
        // and other types get the float.
        const BOOL ok = def->type == TYPE_INT
                            ? block->SetValue(pid, t, int(std::lround(state.reset)))
                            : block->SetValue(pid, t, state.reset);
        // The spinner has already been moved to its reset value, so when the block refuses that
        // value the map is told that its control no longer matches.
        if (!ok) {
            map->Invalidate(pid);
        }
    }

    // The control "control" of window.
    static KovaOS::HWND actionControl(const json& a, KovaOS::HWND window,
                                      const std::string& where) {
        if (!a.contains("control") || !a["control"].is_number_integer()) {
            fail(where, "expected \"control\": a control id");
        }
        // The id is kept in 64 bits until it is known to fit an int. One that does not fit counts
        // as a missing control instead of wrapping round to the id of another.
        const int64_t id = a["control"].get<int64_t>();
        const KovaOS::HWND c =
            id >= INT_MIN && id <= INT_MAX ? KovaOS::getDlgItem(window, int(id)) : nullptr;
        if (!c) {
            fail(where, "no control " + std::to_string(id));
        }
        return c;
    }

    // A path of the scene file, relative to its folder unless absolute.
    std::string inFolder(const std::string& path) const {
        // An empty path gives the folder itself with a slash at the end.
        return !path.empty() && path[0] == '/' ? path : folder_ + "/" + path;
    }

    static DisplayUnits unitsOf(const json& v, const std::string& where) {
        const std::string u = text(v, where);
        static const std::pair<const char*, DisplayUnits> names[] = {
            {"generic", DisplayUnits::Generic}, {"cm", DisplayUnits::Centimetres},
            {"m", DisplayUnits::Metres},        {"mm", DisplayUnits::Millimetres},
            {"km", DisplayUnits::Kilometres},   {"feetInches", DisplayUnits::FeetInches}};
        for (const auto& [name, units] : names) {
            // The comparison is exact, so "CM" is unknown; the message lists what is accepted.
            if (u == name) {
                return units;
            }
        }
        fail(where, "unknown units " + quote(u) + " (generic, cm, m, mm, km or feetInches)");
    }

    // For keys an action cannot do without: a missing key and a value that is no text get
    // different messages. An empty text passes.
    static std::string requiredText(const json& a, const char* key, const std::string& where) {
        if (!a.contains(key)) {
            fail(where, std::string("expected \"") + key + "\"");
        }
        return text(a[key], where + ": " + quote(key));
    }

    // The nodes of another host scene (relative to this one's folder) join this scene between
    // the pre-merge and post-merge notifications; its other sections are not read.
    void runMerge(const json& a, const std::string& at) {
        allowKeys(a, at, {"do", "file"});
        const std::string file = requiredText(a, "file", at);
        const std::string path = inFolder(file);
        const std::string where = at + ": " + quote(file);
        std::string text, why;
        if (!KovaOS::readRegularFile(path.c_str(), text, why)) {
            fail(where, why == KovaOS::kNotRegularFile ? why : "cannot read the file");
        }
        int64_t values = 0;
        auto bounds = [&](int depth, json::parse_event_t event, const std::string*) {
            if (depth > kMaxDepth) {
                throw SceneError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            }
            // The counter is increased by the last condition, so it counts plain values, lists and
            // objects, and leaves keys and closing brackets out. These are the limits of the main
            // scene, applied to the merged one by itself.
            if ((event == json::parse_event_t::value || event == json::parse_event_t::array_start ||
                 event == json::parse_event_t::object_start) &&
                ++values > kMaxValues) {
                throw SceneError("the scene holds more than " + std::to_string(kMaxValues) +
                                 " values");
            }
        };
        json other;
        // Declared right after the tree, so it runs before the tree's own destructor, also when an
        // error leaves the function.
        kovatool::ScopedJsonDismantle<json> tearDown(other);
        try {
            other = kovatool::parseJsonChecked<json>(text, bounds);
        } catch (const json::exception& e) {
            fail(where, std::string("not a host scene: ") + e.what());
        } catch (const SceneError& e) {
            fail(where, e.what());
        }
        expectObject(other, where);
        if (!other.contains("format") || !other["format"].is_string() ||
            other["format"].get<std::string>() != "kova-host-scene") {
            fail(where + ": \"format\"", "expected \"kova-host-scene\"");
        }
        BroadcastNotification(NOTIFY_FILE_PRE_MERGE);
        if (other.contains("nodes")) {
            // All names are compared with those in the scene before the first node is made, so a
            // clash is found while the scene is still unchanged.
            for (const json& n : expectArray(other["nodes"], where + ": \"nodes\"")) {
                if (n.is_object() && n.contains("name") && n["name"].is_string() &&
                    HostCore::instance().GetINodeByName(
                        KovaHost::utf8ToUtf16(n["name"].get<std::string>()).c_str())) {
                    fail(where,
                         "a node " + quote(n["name"].get<std::string>()) + " exists already");
                }
            }
            const size_t slash = path.find_last_of('/');
            // Gets the folder of the merged scene, so relative paths in it start there. Its tables
            // are its own: a "parent" or "instanceOf" there refers to nodes of the merged list.
            // Its queues point into the tree declared above, which lives until the function
            // returns.
            SceneReader merged(options_, info_,
                               slash == std::string::npos ? "." : path.substr(0, slash));
            try {
                // Only the node pass of the new reader is run. An error from it is caught and
                // thrown again with the action and the file in front.
                merged.readNodes(other["nodes"]);
            } catch (const SceneError& e) {
                fail(where, e.what());
            }
        }
        BroadcastNotification(NOTIFY_FILE_POST_MERGE);
    }

    // A published function called as a script line calls it; its lines go to the action
    // output as the call runs.
    void runCall(const json& a, const std::string& at) {
        allowKeys(a, at, {"do", "node", "interface", "function", "args"});
        INode* n = actionNode(a, at);
        const std::string nodeName = requiredText(a, "node", at);
        const std::string iface = requiredText(a, "interface", at);
        const std::string fn = requiredText(a, "function", at);
        std::vector<KovaHost::ScriptArg> args;
        if (a.contains("args")) {
            const std::string w = at + ": \"args\"";
            for (const json& v : expectArray(a["args"], w)) {
                KovaHost::ScriptArg arg;
                // A number leaves the kind of the argument as it starts out; texts and triples set
                // it.
                if (v.is_number()) {
                    arg.number = number(v, w);
                } else if (v.is_string()) {
                    arg.kind = KovaHost::ScriptArg::Kind::Text;
                    arg.text = KovaHost::utf8ToUtf16(v.get<std::string>());
                } else if (v.is_array() && v.size() == 3) {
                    arg.kind = KovaHost::ScriptArg::Kind::Triple;
                    arg.triple = point3(v, w);
                } else {
                    fail(w, "expected numbers, [x, y, z] triples and texts");
                }
                args.push_back(std::move(arg));
            }
        }
        KovaHost::ScriptListener& listener = KovaHost::ScriptListener::instance();
        // Lines that an earlier call left are dropped, so what is read after the call belongs to
        // it.
        listener.clear();
        const KovaHost::ScriptCallResult r =
            KovaHost::callPublished(n->GetObjectRef(), KovaHost::utf8ToUtf16(iface).c_str(),
                                    KovaHost::utf8ToUtf16(fn).c_str(), args);
        const std::string label = "call " + nodeName + "." + iface + "." + fn;
        std::string line;
        // The faults that come from the scene itself, such as a wrong name or argument, end the
        // run. fail does not return, so these cases need no break. An exception or a bad status of
        // the called function is a result and goes to the output.
        switch (r.fault) {
        case KovaHost::ScriptCallFault::NoInterface:
            fail(at, "no interface " + quote(iface) + " on " + quote(nodeName));
        case KovaHost::ScriptCallFault::NoFunction:
        case KovaHost::ScriptCallFault::BadArgument:
            fail(at, r.message);
        case KovaHost::ScriptCallFault::Exception:
            line = label + ": exception " + escapedQuote(r.message);
            break;
        case KovaHost::ScriptCallFault::None:
            // A call that works prints its value, for example "call Box.tools.size -> 1.5"; one
            // that reports another status prints the number of it.
            line = r.status == FPS_OK ? label + " -> " + scriptValueText(r.result)
                                      : label + ": status " + std::to_string(int(r.status));
            break;
        }
        // The line of the call comes first and the lines of the listener follow, each escaped so
        // that a line break inside it does not split the output.
        std::vector<std::string> lines{line};
        for (const std::string& l : listener.lines()) {
            lines.push_back("listener " + escapedQuote(l));
        }
        listener.clear();
        if (options_.actionOut) {
            for (const std::string& l : lines) {
                std::fprintf(options_.actionOut, "%s\n", l.c_str());
            }
        }
    }

    // Chooses the action by "do", and each branch begins with its own list of allowed keys. Some
    // verbs have two branches told apart by other keys, so the order of the tests counts: "edit"
    // with a material or map stands before "edit" of a node, and a drop of an object before a drop
    // of files.
    void runAction(const json& a, const std::string& where) {
        expectObject(a, where);
        if (!a.contains("do")) {
            fail(where, "expected \"do\"");
        }
        const std::string verb = text(a["do"], where + ": \"do\"");
        HostCore& core = HostCore::instance();
        const std::string at = where + " (" + verb + ")";
        if (verb == "set") {
            allowKeys(a, at, {"do", "node", "param", "value", "frame", "tab"});
            INode* n = actionNode(a, at);
            if (!a.contains("value")) {
                fail(at, "expected \"value\"");
            }
            // Without a frame the value is set at the current time, which an earlier "time" action
            // may have moved.
            const TimeValue t = a.contains("frame")
                                    ? ticksOfFrame(number(a["frame"], at + ": \"frame\""), at)
                                    : core.GetTime();
            int tab = -1;
            if (a.contains("tab")) {
                if (!a["tab"].is_number_integer() || a["tab"].get<int64_t>() < 0 ||
                    a["tab"].get<int64_t>() > INT_MAX) {
                    fail(at + ": \"tab\"", "expected an entry index");
                }
                // The index is checked against the range of int here and against the length of the
                // table in setParam.
                tab = int(a["tab"].get<int64_t>());
            }
            setParam(n->GetObjectRef(), requiredText(a, "param", at), a["value"], t, tab, at);
        } else if (verb == "reset") {
            allowKeys(a, at, {"do", "node", "param", "all"});
            INode* n = actionNode(a, at);
            // Resets each parameter block of the object and leaves without looking at "param".
            // With "all" false or absent, a parameter name is required.
            if (a.contains("all") && boolean(a["all"], at + ": \"all\"")) {
                for (int i = 0; i < n->GetObjectRef()->NumRefs(); ++i) {
                    RefTargetHandle r = n->GetObjectRef()->GetReference(i);
                    if (r && r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
                        static_cast<IParamBlock2*>(r)->ResetAll();
                    }
                }
                return;
            }
            const std::string name = requiredText(a, "param", at);
            IParamBlock2* block = nullptr;
            int index = -1;
            if (!findParam(n->GetObjectRef(), name, block, index)) {
                fail(at, "no parameter " + quote(name));
            }
            block->Reset(block->GetDesc()->IndextoID(index));
        } else if (verb == "setCount") {
            allowKeys(a, at, {"do", "node", "param", "count"});
            INode* n = actionNode(a, at);
            const std::string name = requiredText(a, "param", at);
            IParamBlock2* block = nullptr;
            int index = -1;
            if (!findParam(n->GetObjectRef(), name, block, index)) {
                fail(at, "no parameter " + quote(name));
            }
            // SetCount is the last condition, so it runs when the checks before it have passed. A
            // table that refuses the count gives the same message as a bad number.
            if (!a.contains("count") || !a["count"].is_number_integer() ||
                a["count"].get<int64_t>() < 0 || a["count"].get<int64_t>() > INT_MAX ||
                !block->SetCount(block->GetDesc()->IndextoID(index),
                                 int(a["count"].get<int64_t>()))) {
                fail(at + ": \"count\"", "a count the table cannot take");
            }
        } else if (verb == "animate") {
            allowKeys(a, at, {"do", "on"});
            if (!a.contains("on")) {
                fail(at, "expected \"on\"");
            }
            // The switch stays as it is for the actions that follow, until another "animate"
            // changes it; buildHostScene turns it off at the start of the next scene.
            if (boolean(a["on"], at + ": \"on\"")) {
                AnimateOn();
            } else {
                AnimateOff();
            }
        } else if (verb == "time") {
            allowKeys(a, at, {"do", "frame"});
            if (!a.contains("frame")) {
                fail(at, "expected \"frame\"");
            }
            core.SetTime(ticksOfFrame(number(a["frame"], at + ": \"frame\""), at));
        } else if (verb == "clone") {
            allowKeys(a, at, {"do", "node", "name"});
            INode* n = actionNode(a, at);
            const std::string name = requiredText(a, "name", at);
            if (core.GetINodeByName(KovaHost::utf8ToUtf16(name).c_str())) {
                fail(at, "a node " + quote(name) + " exists already");
            }
            // The object is copied, so later changes to one node's parameters do not reach the
            // other, in contrast to "instanceOf". The material is shared.
            RemapDir remap;
            RefTargetHandle copy = remap.CloneRef(n->GetObjectRef());
            if (!copy) {
                fail(at, "the object cannot be cloned");
            }
            INode* made = core.CreateObjectNode(static_cast<Object*>(copy));
            made->SetName(KovaHost::utf8ToUtf16(name).c_str());
            // The copy hangs from the same parent as its source. Under the root nothing has to be
            // done.
            if (INode* parent = n->GetParentNode(); parent && !parent->IsRootNode()) {
                parent->AttachChild(made, 0);
            }
            // Set after the copy has its parent, because this is the transform in the world and
            // the node has to work out its local one from the parent it hangs from.
            made->SetNodeTM(core.GetTime(), n->GetNodeTM(core.GetTime()));
            made->setObjectOffset(n->objectOffset());
            made->SetWireColor(n->GetWireColor());
            if (n->GetMtl()) {
                made->SetMtl(n->GetMtl());
            }
            // Sent last, when the copy has its name, place, colour and material, so a module that
            // reacts to it finds the node complete.
            BroadcastNotification(NOTIFY_POST_NODES_CLONED, made);
        } else if (verb == "create") {
            allowKeys(a, at, {"do", "class", "view", "mouse", "name"});
            const std::string cls = requiredText(a, "class", at);
            const KovaHost::ClassEntry* e =
                KovaHost::ClassDirectory::instance().findByName(KovaHost::utf8ToUtf16(cls));
            if (!e) {
                fail(at, "no class " + quote(cls));
            }
            ViewExp view(viewNamed(a, at));
            std::vector<KovaHost::MouseEvent> events;
            if (a.contains("mouse")) {
                for (const json& m : expectArray(a["mouse"], at + ": \"mouse\"")) {
                    expectObject(m, at + ": \"mouse\"");
                    allowKeys(m, at + ": \"mouse\"", {"msg", "at"});
                    const std::string msg = requiredText(m, "msg", at + ": \"mouse\"");
                    // An unknown word becomes -1, which is refused right below.
                    const int code = msg == "point"      ? MOUSE_POINT
                                     : msg == "move"     ? MOUSE_MOVE
                                     : msg == "freemove" ? MOUSE_FREEMOVE
                                     : msg == "abort"    ? MOUSE_ABORT
                                                         : -1;
                    if (code < 0) {
                        fail(at + ": \"mouse\"", "unknown mouse message " + quote(msg));
                    }
                    if (!m.contains("at") || !m["at"].is_array() || m["at"].size() != 2 ||
                        !m["at"][0].is_number_integer() || !m["at"][1].is_number_integer()) {
                        fail(at + ": \"mouse\"", "expected \"at\": [x, y] in pixels");
                    }
                    const int64_t x = m["at"][0].get<int64_t>(), y = m["at"][1].get<int64_t>();
                    // The limit is applied before the cast to int, so a huge coordinate is an
                    // error and does not wrap into the view.
                    if (std::abs(x) > 1000000 || std::abs(y) > 1000000) {
                        fail(at + ": \"mouse\"", "a position far outside the view");
                    }
                    events.push_back({code, IPoint2(int(x), int(y))});
                }
            }
            std::string error;
            const std::string name = a.contains("name") ? text(a["name"], at + ": \"name\"") : "";
            // The test for an existing node is made for a given name alone. An absent and an empty
            // name are treated alike.
            if (!name.empty() && core.GetINodeByName(KovaHost::utf8ToUtf16(name).c_str())) {
                fail(at, "a node " + quote(name) + " exists already");
            }
            KovaHost::createByMouse(e->desc, &view, events, name, error); // an abort is no error
        } else if ((verb == "edit" || verb == "endEdit") &&
                   (a.contains("material") || a.contains("map"))) {
            // The material editor: the object's own dialog, deleted again by endEdit.
            allowKeys(a, at, {"do", "material", "map"});
            KovaHost::MaterialEditor& editor = KovaHost::MaterialEditor::instance();
            MtlBase* obj = editedObject(a, at);
            // Ending requires that the editor shows this very object, so a list of actions that
            // has lost track of the editor fails instead of closing something else.
            if (verb == "endEdit") {
                if (editor.editing() != obj) {
                    fail(at, "the material editor does not show it");
                }
                editor.endEdit();
            } else if (!editor.edit(obj)) {
                fail(at, "it makes no parameter dialog");
            }
        } else if (verb == "edit" || verb == "endEdit") {
            allowKeys(a, at, {"do", "node"});
            Object* obj = actionNode(a, at)->GetObjectRef();
            if (verb == "edit") {
                // The modify panel edits the selection: the node becomes the only one selected.
                core.selectOnly(actionNode(a, at));
                core.beginEditing(obj);
            } else {
                core.endEditing(obj);
            }
        } else if (verb == "fileDialog") {
            allowKeys(a, at, {"do", "path", "selections"});
            // Null is a valid answer, the one of a user who cancels, so it must be written out;
            // leaving the key away is an error.
            if (!a.contains("path") || (!a["path"].is_null() && !a["path"].is_string())) {
                fail(at, "expected \"path\": a text or null");
            }
            // The files the cursor passes over before the answer (a hooked dialog's
            // selection changes).
            std::vector<std::u16string> selections;
            if (a.contains("selections")) {
                if (!a["selections"].is_array()) {
                    fail(at, "expected \"selections\": a list of texts");
                }
                for (const json& p : a["selections"]) {
                    selections.push_back(KovaHost::utf8ToUtf16(text(p, at + ": \"selections\"")));
                }
            }
            // Nothing opens here. The answer is queued for a dialog that a later action brings up,
            // so this action has to stand before that one.
            KovaOS::queueOpenFileAnswer(a["path"].is_null()
                                            ? std::nullopt
                                            : std::optional<std::u16string>(KovaHost::utf8ToUtf16(
                                                  a["path"].get<std::string>())),
                                        std::move(selections));
        } else if (verb == "folderDialog") {
            allowKeys(a, at, {"do", "paths"});
            if (!a.contains("paths") || (!a["paths"].is_null() && !a["paths"].is_array())) {
                fail(at, "expected \"paths\": a list of texts or null");
            }
            // Null means that the dialog was cancelled. An empty list is passed on as a list and
            // is not the same answer.
            if (a["paths"].is_null()) {
                KovaOS::queueFolderDialogAnswer(std::nullopt);
                return;
            }
            std::vector<std::u16string> paths;
            for (const json& p : a["paths"]) {
                paths.push_back(KovaHost::utf8ToUtf16(text(p, at + ": \"paths\"")));
            }
            KovaOS::queueFolderDialogAnswer(std::move(paths));
        } else if (verb == "drop" && (a.contains("drop") || a.contains("dropMaterial"))) {
            // The key "drop" or "dropMaterial" marks a scene object; a drop of files has "files"
            // instead and is handled further down.
            runObjectDrop(a, at);
        } else if (verb == "rightClick") {
            runSpinnerReset(a, at);
        } else if (verb == "renderer") {
            // Replaces the production renderer by one of another class.
            allowKeys(a, at, {"do", "class"});
            if (!a.contains("class")) {
                fail(at, "expected \"class\"");
            }
            auto& directory = KovaHost::ClassDirectory::instance();
            const json& c = a["class"];
            const KovaHost::ClassEntry* entry =
                c.is_string() ? directory.findByName(KovaHost::utf8ToUtf16(c.get<std::string>()))
                              : directory.find(RENDERER_CLASS_ID, classId(c, at + ": \"class\""));
            if (!entry || entry->desc->SuperClassID() != RENDERER_CLASS_ID) {
                fail(at + ": \"class\"", "no renderer class of this name or id");
            }
            // The class is set first, and asking for the production renderer then shows whether
            // one of that class can be had. The notification follows once that is certain.
            core.setRendererClass(entry->desc->ClassID());
            if (!core.GetProductionRenderer()) {
                fail(at + ": \"class\"", "the renderer cannot be made");
            }
            BroadcastNotification(NOTIFY_POST_RENDERER_CHANGE);
        } else if (verb == "rendererParam") {
            allowKeys(a, at, {"do", "param", "value"});
            Renderer* renderer = core.GetProductionRenderer();
            if (!renderer) {
                fail(at, "no production renderer to set");
            }
            if (!a.contains("value")) {
                fail(at, "expected \"value\"");
            }
            // The value is set at the current time, where "rendererParams" uses time 0, and the
            // modules are told of the change.
            setParam(renderer, requiredText(a, "param", at), a["value"], core.GetTime(), -1, at);
            BroadcastNotification(NOTIFY_RENDER_SETTINGS_CHANGED);
        } else if (verb == "drop") {
            allowKeys(a, at, {"do", "node", "material", "map", "window", "control", "files"});
            KovaOS::HWND target = actionWindow(a, at);
            // The control is optional: without it the files fall on the window itself.
            if (a.contains("control")) {
                target = actionControl(a, target, at);
            }
            if (!a.contains("files") || !a["files"].is_array()) {
                fail(at, "expected \"files\": a list of paths");
            }
            // The number of paths is checked before they are converted, and the length of each one
            // below, after the scene's folder has been put in front and in the units of the
            // converted text.
            if (a["files"].size() > KovaOS::kMaxDropPaths) {
                fail(at + ": \"files\"",
                     "more than " + std::to_string(KovaOS::kMaxDropPaths) + " paths in one drop");
            }
            std::vector<std::u16string> files;
            for (const json& f : a["files"]) {
                const std::string name = text(f, at + ": \"files\"");
                std::u16string path = KovaHost::utf8ToUtf16(
                    !name.empty() && name[0] == '/' ? name : folder_ + "/" + name);
                if (path.size() > KovaOS::kMaxDropPathUnits) {
                    fail(at + ": \"files\"", "a path longer than " +
                                                 std::to_string(KovaOS::kMaxDropPathUnits) +
                                                 " units");
                }
                files.push_back(std::move(path));
            }
            // A window that does not take drops gets nothing, which is no error.
            KovaOS::user::dropFiles(target, files);
        } else if (verb == "selectItems" || verb == "radio" || verb == "color" || verb == "key" ||
                   verb == "rclick") {
            allowKeys(a, at,
                      {"do", "node", "material", "map", "window", "control", "indices", "rgb", "vk",
                       "ctrl"});
            const KovaOS::HWND c = actionControl(a, actionWindow(a, at), at);
            const KovaOS::ControlKind kind = KovaOS::controlKind(c);
            const std::string named = "control " + std::to_string(KovaOS::getDlgCtrlID(c));
            if (verb == "selectItems") {
                if (kind != KovaOS::ControlKind::ListBox) {
                    fail(at, named + " is no list box");
                }
                if (!a.contains("indices") || !a["indices"].is_array()) {
                    fail(at, "expected \"indices\": a list of item indices");
                }
                // The list box is asked for its number of items now, as earlier actions may have
                // changed it. Indices start at 0 and are compared in 64 bits.
                const auto count = int64_t(KovaOS::sendMessage(c, KovaOS::LB_GETCOUNT, 0, 0));
                std::vector<int> indices;
                for (const json& i : a["indices"]) {
                    if (!i.is_number_integer()) {
                        fail(at + ": \"indices\"", "expected item indices");
                    }
                    const int64_t index = i.get<int64_t>();
                    if (index < 0 || index >= count) {
                        fail(at + ": \"indices\"", "no item " + std::to_string(index) + " in " +
                                                       named + " of " + std::to_string(count));
                    }
                    indices.push_back(int(index));
                }
                // Past the checks above only a single-selection list box refuses (a disabled
                // one ignores the user, as it does a click).
                if (!KovaOS::user::selectItems(c, indices) && KovaOS::isWindowEnabled(c)) {
                    fail(at + ": \"indices\"", named + " selects one item at most");
                }
            } else if (verb == "radio") {
                if (kind != KovaOS::ControlKind::Radio) {
                    fail(at, named + " is no radio button");
                }
                KovaOS::user::clickRadio(c);
            } else if (verb == "color") {
                if (kind != KovaOS::ControlKind::ColorSwatch) {
                    fail(at, named + " is no colour swatch");
                }
                if (!a.contains("rgb") || !a["rgb"].is_array() || a["rgb"].size() != 3) {
                    fail(at, "expected \"rgb\": [r, g, b] from 0 to 1");
                }
                float rgb[3];
                for (size_t i = 0; i < 3; ++i) {
                    const double v = number(a["rgb"][i], at + ": \"rgb\"");
                    // The negated range covers both bounds, and the three components are all read
                    // before the swatch is touched.
                    if (!(v >= 0 && v <= 1)) {
                        fail(at + ": \"rgb\"", "expected [r, g, b] from 0 to 1");
                    }
                    rgb[i] = float(v);
                }
                KovaOS::user::pickColor(c, rgb[0], rgb[1], rgb[2]);
            } else if (verb == "key") {
                if (!a.contains("vk") || !a["vk"].is_number_integer() ||
                    a["vk"].get<int64_t>() < 1 || a["vk"].get<int64_t>() > 0xFE) {
                    fail(at, "expected \"vk\": a virtual key code from 1 to 254");
                }
                const bool ctrl = a.contains("ctrl") && boolean(a["ctrl"], at + ": \"ctrl\"");
                KovaOS::user::typeKey(c, int(a["vk"].get<int64_t>()),
                                      ctrl ? KovaOS::user::kControl : 0);
            } else {
                KovaOS::user::rightClick(c);
            }
        } else if (verb == "click" || verb == "check" || verb == "select" || verb == "type" ||
                   verb == "focus" || verb == "blur" || verb == "close") {
            allowKeys(
                a, at,
                {"do", "node", "material", "map", "window", "control", "index", "text", "on"});
            const KovaOS::HWND window = actionWindow(a, at);
            // Closing concerns the window, so it leaves before a control is asked for.
            if (verb == "close") {
                KovaOS::user::close(window);
                return;
            }
            if (!a.contains("control") || !a["control"].is_number_integer()) {
                fail(at, "expected \"control\": a control id");
            }
            const int id = int(a["control"].get<int64_t>());
            const KovaOS::HWND c = KovaOS::getDlgItem(window, id);
            if (!c) {
                fail(at, "no control " + std::to_string(id));
            }
            const KovaOS::ControlKind kind = KovaOS::controlKind(c);
            // Plain and custom edit fields are both accepted by the verbs that type or move the
            // focus.
            const bool edit =
                kind == KovaOS::ControlKind::Edit || kind == KovaOS::ControlKind::CustomEdit;
            if (verb == "click") {
                KovaOS::user::click(c);
            } else if (verb == "check") {
                if (kind != KovaOS::ControlKind::CheckBox) {
                    fail(at, "control " + std::to_string(id) + " is no check box");
                }
                const bool on = a.contains("on") ? boolean(a["on"], at + ": \"on\"") : true;
                // A click turns the box over, so it is made only when the state differs from the
                // wanted one. Asking for "on" twice leaves the box checked instead of clearing it.
                if (KovaOS::getCheck(c) != on) {
                    KovaOS::user::click(c);
                }
            } else if (verb == "select") {
                if (kind != KovaOS::ControlKind::DropDown || !a.contains("index") ||
                    !a["index"].is_number_integer()) {
                    fail(at, "expected a drop-down list and \"index\"");
                }
                KovaOS::user::select(c, int(a["index"].get<int64_t>()));
            } else if (!edit) {
                // What gets past the tests above is "type", "focus" or "blur", and these three
                // need an edit field. A new verb for another kind of control must be tested before
                // this point.
                fail(at, "control " + std::to_string(id) + " is not an edit");
            } else if (verb == "type") {
                KovaOS::user::type(c, KovaHost::utf8ToUtf16(requiredText(a, "text", at)));
            } else if (verb == "focus") {
                KovaOS::user::focus(c);
            } else {
                KovaOS::user::blur(c);
            }
        } else if (verb == "call") {
            runCall(a, at);
        } else if (verb == "modal") {
            // The answer of the next modal dialog: a control pressed, or Escape.
            allowKeys(a, at, {"do", "press", "escape"});
            if (a.contains("press") == a.contains("escape")) {
                fail(at, "expected \"press\" or \"escape\"");
            }
            if (a.contains("escape")) {
                if (!boolean(a["escape"], at + ": \"escape\"")) {
                    fail(at + ": \"escape\"", "expected true");
                }
                // The press is stored as a script for the dialog that opens next, so this action
                // stands before the one that opens it.
                KovaOS::user::script([] { KovaOS::user::pressEscape(); });
            } else {
                if (!a["press"].is_number_integer() || a["press"].get<int64_t>() < 0 ||
                    a["press"].get<int64_t>() > 0xFFFF) {
                    fail(at + ": \"press\"", "expected a control id");
                }
                const int id = int(a["press"].get<int64_t>());
                // The id and the place text are captured by value, because the script runs after
                // this call has returned and its local variables are gone.
                KovaOS::user::script([id, at] {
                    KovaOS::HWND dialog = KovaOS::user::modalDialog();
                    // Three outcomes: the control exists and is pressed; a message box, known by
                    // its icon control, lacks the button, which fails the run; or another dialog
                    // lacks the control, which gives a warning. The last two end the dialog with
                    // Escape.
                    if (dialog && KovaOS::getDlgItem(dialog, id)) {
                        KovaOS::user::press(id);
                    } else if (dialog && KovaOS::getDlgItem(dialog, MESSAGE_BOX_ICON_ID)) {
                        // A message box offers its buttons only: the action is at fault.
                        badModalPress() = at + ": \"press\": the message box \"" +
                                          KovaHost::utf16ToUtf8(KovaOS::getWindowText(dialog)) +
                                          "\" has no button " + std::to_string(id);
                        // The dialog still has to end, so that the action which opened it can
                        // return to read(), where the recorded text is thrown.
                        KovaOS::user::pressEscape();
                    } else if (dialog) {
                        KovaHost::warn("warning: modal dialog \"" +
                                       KovaHost::utf16ToUtf8(KovaOS::getWindowText(dialog)) +
                                       "\" has no control " + std::to_string(id) +
                                       "; it ends as Escape");
                        KovaOS::user::pressEscape();
                    }
                });
            }
        } else if (verb == "merge") {
            runMerge(a, at);
        } else if (verb == "hide") {
            allowKeys(a, at, {"do", "node", "on"});
            INode* n = actionNode(a, at);
            // Without "on" the node is hidden; a false shows it again.
            n->Hide(a.contains("on") ? boolean(a["on"], at + ": \"on\"") : TRUE);
        } else if (verb == "units") {
            allowKeys(a, at, {"do", "units"});
            if (!a.contains("units")) {
                fail(at, "expected \"units\"");
            }
            KovaHost::setDisplayUnits(unitsOf(a["units"], at + ": \"units\""));
            // The modules are told of the change here, while the "units" section at the top level
            // sets the units without this message.
            BroadcastNotification(NOTIFY_UNITS_CHANGE);
        } else if (verb == "delete") {
            allowKeys(a, at, {"do", "node"});
            // The name must exist at this moment, or actionNode ends the run before anything is
            // deleted.
            core.DeleteNode(actionNode(a, at));
        } else {
            fail(at, "unknown action");
        }
    }

private:
    // The queues that readNode fills in list order. readNodes works them off when all nodes exist,
    // with the modifiers last. They hold pointers to nodes and into the JSON tree and own neither.
    std::vector<PendingParams> pendingParams_;
    std::vector<PendingParams> pendingAttribs_;
    std::vector<PendingParams> pendingModifiers_;
    std::vector<PendingParams> pendingAppData_;
    std::vector<PendingParams> pendingXRefs_;
    // A node that borrows its object: the name of the node to take it from, the borrower's own
    // name for the test against itself, and the prefix for messages.
    struct Instance {
        INode* node;
        std::string target, name, where;
    };
    std::vector<Instance> instances_;
    std::set<INode*> ownObjects_; // nodes whose "object" the file gives
    // A render element that the manager already holds, with the address of its "params" in the
    // tree. read() sets these after the whole section has been read.
    struct PendingElement {
        IRenderElement* element;
        const json* params;
        std::string where;
    };
    std::vector<PendingElement> pendingElements_;

    const HostSceneOptions& options_;
    HostSceneInfo& info_;
    std::string folder_; // the scene file's, for OBJ paths
    // Materials and maps by the name the scene gives them. The pointers are for looking up; the
    // objects belong to the host's scene.
    std::map<std::string, Mtl*> materials_;
    std::map<std::string, Texmap*> maps_;
    // Used twice, for the maps and then for the materials. applyPendingObjects empties it each
    // time.
    std::vector<Pending> pendingObjects_;
};

} // namespace

// The entry point. On true the scene is in HostCore and info holds the views and render settings;
// on false error has one text that begins with the file name, and the scene is empty. The text has
// already been read by the caller, and fileName serves for messages and for finding the scene's
// folder.
bool buildHostScene(const std::string& text, const std::string& fileName,
                    const HostSceneOptions& options, HostSceneInfo& info, std::string& error) {
    // The host lives as long as the process, so what an earlier scene left is cleared first: its
    // objects, the animate switch, the display manager and the feature level. Reading may change
    // the last two again.
    HostCore::instance().resetScene();
    AnimateOff();
    SetDisplayManagerEnabled(true);
    SetDeviceFeatureLevel(50);
    // The result may be used for more than one scene. Views are appended while reading, so without
    // this they would pile up, and a second view of the same name would be refused.
    info.views.clear();
    info.render = KUtils::KovaCoreConfig();
    info.renderFrames = false;
    info.renderKeys = HostSceneInfo::RenderKeys();
    std::string sceneFolder;
    {
        // Relative asset paths are found beside the scene file first.
        char resolved[PATH_MAX];
        std::string folder = ".";
        const size_t slash = fileName.find_last_of('/');
        if (slash != std::string::npos) {
            // A file directly under the root has its slash at position 0, where cutting before the
            // slash would leave an empty folder. "/a.json" gives "/", and "x/a.json" gives "x"; a
            // name without a slash keeps ".".
            folder = slash == 0 ? "/" : fileName.substr(0, slash);
        }
        // realpath gives null for a folder it cannot resolve, and then the folder is used as it
        // was written.
        const std::string absolute = realpath(folder.c_str(), resolved) ? resolved : folder;
        IFileResolutionManager::GetInstance()->configure(absolute, {}, {});
        sceneFolder = absolute;
        const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
        // The scene counts as the current file under its absolute path, until a "sceneFile" key
        // replaces or clears it.
        HostCore::instance().setCurrentFile(KovaHost::utf8ToUtf16(absolute + "/" + name));
        HostCore::instance().setScenesFolder(KovaHost::utf8ToUtf16(absolute));
    }
    json root;
    // Emptied from the inside before it goes: see parseJsonChecked.
    kovatool::ScopedJsonDismantle<json> tearDown(root);
    try {
        // Refuse deep nesting, too many values and a list longer than its key allows before
        // the values are built.
        int64_t values = 0;
        // The name of the top-level key whose value is being read. Together with the counter below
        // it lets the callback recognise the elements of one particular list.
        std::string rootKey;
        int64_t rootListItems = -1; // elements of the top-level list being read, -1 outside one
        auto bounds = [&](int depth, json::parse_event_t event, const std::string* key) {
            using Event = json::parse_event_t;
            // Called by the parser while it goes through the text, so a throw here stops it at
            // once and the rest of the text is not built into values.
            if (depth > kMaxDepth) {
                throw SceneError("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            }
            if (event == Event::key && depth == 1) {
                rootKey = *key;
            } else if (event == Event::array_start && depth == 1) {
                rootListItems = 0;
            } else if (event == Event::array_end && depth == 1) {
                rootListItems = -1;
            }
            // A value, a list and an object count as one each, and keys and closing brackets do
            // not: {"a": [1, 2]} counts 4, for the object, the list and the two numbers.
            if (event == Event::value || event == Event::array_start ||
                event == Event::object_start) {
                if (++values > kMaxValues) {
                    throw SceneError("the scene holds more than " + std::to_string(kMaxValues) +
                                     " values");
                }
                // Depth 2 inside a top-level list means one of its direct elements. For
                // "animationRange": [0, 10, 20] the opening bracket sets the counter to 0, and the
                // third number brings it to 3, which is refused.
                if (depth == 2 && rootListItems >= 0 && ++rootListItems > 2 &&
                    rootKey == "animationRange") {
                    throw SceneError("\"animationRange\": expected [first, last] in frames");
                }
            }
        };
        root = kovatool::parseJsonChecked<json>(text, bounds);
    } catch (const json::parse_error& e) {
        // e.what() repeats the byte; keep the parser's own explanation only.
        std::string what = e.what();
        // The explanation starts after the first ": " that follows the words "parse error", which
        // skips the parser's bracketed id and its line and column. If the message has another
        // shape, the whole of it is used.
        const size_t colon = what.find(": ", what.find("parse error"));
        error = fileName + ": byte " + std::to_string(e.byte) + ": " +
                (colon == std::string::npos ? what : what.substr(colon + 2));
        return false;
    } catch (const json::exception& e) {
        // A number beyond double: the parser names it, without a place.
        std::string what = e.what();
        // Messages of the library begin with an id in square brackets; the text after it is kept,
        // or the whole message when there is no bracket.
        const size_t close = what.find("] ");
        error = fileName + ": " + (close == std::string::npos ? what : what.substr(close + 2));
        return false;
    } catch (const SceneError& e) {
        error = fileName + ": " + e.what();
        return false;
    }
    try {
        // The reader is a temporary that ends with this statement, so its pointers into the tree
        // are gone before the tree is taken apart.
        SceneReader(options, info, sceneFolder).read(root);
        HostCore::instance().setViews(info.views);
        return true;
    } catch (const SceneError& e) {
        error = fileName + ": " + e.what();
    } catch (const std::exception& e) {
        // Errors from outside the reader, such as running out of memory, are reported in the same
        // form as scene errors.
        error = fileName + ": " + e.what();
    }
    // Reached when the read itself has failed: the objects made up to that point are removed, so
    // the caller does not meet half a scene. The parse errors above return earlier, when nothing
    // has been built yet.
    HostCore::instance().resetScene();
    return false;
}

} // namespace kovahost
