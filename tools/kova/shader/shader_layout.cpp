// kova shader layout: the layout key and the run-time tweak block a list of shader inputs gets,
// or the static slot block.
#include "shader/framework/dynamic_pb2_desc.h"
#include "shader/framework/tweak_key.h"
#include "shader/framework/tweak_manager.h"
#include "tools/kova/command.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace KovaShader;
using nlohmann::json;

// A non-empty staticClass selects the static block, and then file, klass and identity are not
// looked at. Otherwise file is needed and klass chooses which run-time block name is used.
struct Args {
    std::string file;
    std::string klass = "mtl";
    std::string identity;
    bool quickShader = false;
    std::string staticClass;
};

// A minimal class descriptor, there only so that the parameter blocks have an owner to attach to.
// No plug-in object is made from it, so Create gives null.
class LayoutDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"KovaShaderLayout"; }
    SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56F0AA, 1); }
    const MCHAR* Category() override { return u""; }
};

// Fixes the base's constructor arguments; run() fills the tweaks member and then reads it back
// through the enumerator and by index.
class Tweaks : public TweakManager<OSLTweak> {
public:
    Tweaks() : TweakManager<OSLTweak>(0, 13) {}
};

// The position of a name is the type code that fillTweak stores, so the order must match the Tweak
// constants: "Bool" is 0, "Int" 1, "Float" 2, up to "Bitmap" at 17. A name inserted in the middle
// would shift all codes after it.
const char* const kTypeNames[] = {"Bool",  "Int",        "Float",   "Bool2",  "Int2",     "Float2",
                                  "Bool3", "Int3",       "Float3",  "Bool4",  "Int4",     "Float4",
                                  "Color", "ColorAlpha", "Texture", "String", "Material", "Bitmap"};

// Keeps a name on one output line: a line feed becomes \x0a, quotes and backslashes get a
// backslash in front. Looping over unsigned char keeps UTF-8 bytes above 0x7f from looking like
// control characters.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Nine significant digits are enough to tell any two floats apart, so different values do not
// print alike; the price is that 0.1f shows as 0.100000001.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// A malformed entry: its index and name in the message.
struct EntryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts whole JSON numbers as well as fractions, so 1 and 1.0 both do. The what text serves only
// to name the field in the error.
float numberOf(const json& v, const char* what) {
    if (!v.is_number()) {
        throw EntryError(std::string("\"") + what + "\" is not a number");
    }
    return v.get<float>();
}

// Goes by the JSON type and not by the value, so 2.0 is refused although it is whole. The number
// is read as long long first, which lets 3000000000 be recognised as out of range instead of being
// cut to 32 bits.
int intOf(const json& v, const char* what) {
    if (!v.is_number_integer()) {
        throw EntryError(std::string("\"") + what + "\" is not an integer");
    }
    const long long i = v.get<long long>();
    if (i < INT32_MIN || i > INT32_MAX) {
        throw EntryError(std::string("\"") + what + "\" is out of range");
    }
    return int(i);
}

std::string textOf(const json& v, const char* what) {
    if (!v.is_string()) {
        throw EntryError(std::string("\"") + what + "\" is not a text");
    }
    return v.get<std::string>();
}

// Fills one tweak from one JSON object. The type is settled early because it decides how the
// limits, value and presets are read. Keys that are absent leave the tweak's fields as they were.
// An EntryError can leave the tweak half filled, so the caller must not go on with the list, and
// run() does not.
void fillTweak(OSLTweak& t, const json& e) {
    if (!e.is_object()) {
        throw EntryError("not an object");
    }
    // A missing key yields a JSON null, which textOf refuses; this is what makes name and type
    // required without a test of their own.
    t.name = textOf(e.value("name", json()), "name").c_str();
    const std::string typeName = textOf(e.value("type", json()), "type");
    int type = -1;
    for (int i = 0; i < int(std::size(kTypeNames)); ++i) {
        if (typeName == kTypeNames[i]) {
            type = i;
        }
    }
    if (type < 0) {
        throw EntryError("unknown type \"" + typeName + "\"");
    }
    t.type = type;
    if (e.contains("label")) {
        t.label = textOf(e["label"], "label").c_str();
    }
    // Bool and Int store their limits in the int fields, the other types in the float fields. The
    // casts to void give both arms of each ?: the same type, since one assigns an int and the
    // other a float.
    const bool isInt = type == TweakInt || type == TweakBool;
    if (e.contains("min")) {
        isInt ? void(t.intMin = intOf(e["min"], "min"))
              : void(t.floatMin = numberOf(e["min"], "min"));
    }
    if (e.contains("max")) {
        isInt ? void(t.intMax = intOf(e["max"], "max"))
              : void(t.floatMax = numberOf(e["max"], "max"));
    }
    if (e.contains("sensitivity")) {
        t.sensitivity = numberOf(e["sensitivity"], "sensitivity");
    }
    if (e.contains("value")) {
        const json& v = e["value"];
        // The number of components separates a plain value from a list; a list must have exactly
        // this length.
        const int n = tweakComponentCount(type);
        if (type == TweakBool) {
            if (!v.is_boolean() && !v.is_number_integer()) {
                throw EntryError("\"value\" is not a boolean");
            }
            // Both true and a number are accepted, and any number other than 0 is stored as 1, so
            // 5 gives 1.
            t.value.i[0] = v.is_boolean() ? int(v.get<bool>()) : (intOf(v, "value") != 0);
        } else if (tweakValueKind(type) == KindInt || tweakValueKind(type) == KindBoolVector) {
            // Bool vectors share this branch with the ints, so their components are written as
            // numbers, as in [1, 0]; true and false are refused by intOf.
            if (n == 1) {
                t.value.i[0] = intOf(v, "value");
            } else {
                if (!v.is_array() || int(v.size()) != n) {
                    throw EntryError("\"value\" is not a list of " + std::to_string(n) +
                                     " integers");
                }
                for (int i = 0; i < n; ++i) {
                    t.value.i[i] = intOf(v[size_t(i)], "value");
                }
            }
        } else if (tweakValueKind(type) == KindFloat || type == TweakColor ||
                   type == TweakColorAlpha) {
            // Colours are stored as floats and checked like the float vectors. Components are not
            // clamped, so values above 1 are kept.
            if (n == 1) {
                t.value.f[0] = numberOf(v, "value");
            } else {
                if (!v.is_array() || int(v.size()) != n) {
                    throw EntryError("\"value\" is not a list of " + std::to_string(n) +
                                     " numbers");
                }
                for (int i = 0; i < n; ++i) {
                    t.value.f[i] = numberOf(v[size_t(i)], "value");
                }
            }
        } else if (type == TweakString || type == TweakTexture) {
            t.stringValue = textOf(v, "value").c_str();
        } else {
            // The remaining types have no place for a value, so one that is given is reported
            // instead of being dropped silently.
            throw EntryError("a " + typeName + " tweak takes no value");
        }
    }
    if (e.contains("presets")) {
        const json& list = e["presets"];
        // Presets exist only for these four single-valued types, which are also the ones the
        // conversion below can handle.
        if (type != TweakInt && type != TweakFloat && type != TweakString && type != TweakBool) {
            throw EntryError("a " + typeName + " tweak has no presets");
        }
        if (!list.is_array()) {
            throw EntryError("\"presets\" is not a list");
        }
        // The presets are collected here and handed over together, so the tweak gets none of them
        // when a later one is malformed.
        std::vector<TweakPreset> presets;
        for (const json& p : list) {
            if (!p.is_array() || p.size() != 2) {
                throw EntryError("a preset is not [NAME, VALUE]");
            }
            TweakPreset preset;
            preset.name = textOf(p[0], "preset name").c_str();
            if (type == TweakString) {
                preset.value.SetTSTR(KovaHost::toMSTR(textOf(p[1], "preset value")));
            } else if (type == TweakFloat) {
                preset.value.SetFloat(numberOf(p[1], "preset value"));
            } else {
                // Int and Bool both end here, so a Bool preset is written as 0 or 1; unlike
                // "value", it does not accept true or false.
                preset.value.SetInt(intOf(p[1], "preset value"));
            }
            presets.push_back(preset);
        }
        t.setPresets(presets);
    }
}

// Names the parameter types whose default printBlock shows. It is asked with the full type, so the
// table types need their own cases; a type added here also needs a branch in valueText, or its
// default prints as an empty text.
bool hasDefault(int type) {
    switch (type) {
    case TYPE_FLOAT:
    case TYPE_INT:
    case TYPE_BOOL:
    case TYPE_RGBA:
    case TYPE_FRGBA:
    case TYPE_STRING:
    case TYPE_FLOAT_TAB:
    case TYPE_INT_TAB:
    case TYPE_BOOL_TAB:
        return true;
    default:
        return false;
    }
}

// The type is reduced by baseType first, so table types take the same branches as single values. A
// TYPE_RGBA colour prints three components, such as 1,0.5,0, and only TYPE_FRGBA adds the alpha.
// Types without a branch give an empty text.
std::string valueText(int type, const PB2Value& v) {
    const int base = baseType(type);
    if (base == TYPE_FLOAT) {
        return number(v.f);
    }
    if (base == TYPE_INT || base == TYPE_BOOL) {
        return std::to_string(v.i);
    }
    if (base == TYPE_RGBA) {
        return number(v.c.r) + "," + number(v.c.g) + "," + number(v.c.b);
    }
    if (base == TYPE_FRGBA) {
        return number(v.c.r) + "," + number(v.c.g) + "," + number(v.c.b) + "," + number(v.c.a);
    }
    if (base == TYPE_STRING) {
        return quoted(KovaHost::utf16ToUtf8(v.s));
    }
    return "";
}

// Prints the block's name and then one line per parameter in index order. The ID printed is the
// parameter's own and need not equal its index. Optional fields are left out when the parameter
// lacks them, so a reader has to go by the labels and not by position.
void printBlock(ParamBlockDesc2* d) {
    std::printf("block %s\n", quoted(KovaHost::utf16ToUtf8(d->int_name)).c_str());
    for (int i = 0; i < d->Count(); ++i) {
        const ParamDef& p = d->GetParamDefByIndex(i);
        std::string line = "param " + std::to_string(p.ID) + " " +
                           quoted(KovaHost::utf16ToUtf8(p.int_name)) + " type " +
                           std::to_string(p.type) + " flags " + std::to_string(p.flags);
        if (p.tableSize != 0) {
            line += " table " + std::to_string(p.tableSize);
        }
        if (hasDefault(p.type)) {
            line += " default " + valueText(p.type, p.def);
        }
        if (p.hasRange) {
            line +=
                " range " + valueText(p.type, p.range_low) + " " + valueText(p.type, p.range_high);
        }
        // 0 is a valid slot, so only a negative number means that there is none.
        if (p.sub_texmap >= 0) {
            line += " subtex " + std::to_string(p.sub_texmap);
        }
        if (p.ui.present) {
            line += " ui " + std::to_string(int(p.ui.kind));
            // The spinner test is made twice so that the control ids stand between "edit" and
            // "scale", in the order the help text gives.
            if (p.ui.kind == TYPE_SPINNER) {
                line += " edit " + std::to_string(int(p.ui.editType));
            }
            line += " ids ";
            for (size_t k = 0; k < p.ui.ctrlIds.size(); ++k) {
                if (k) {
                    line += ',';
                }
                line += std::to_string(p.ui.ctrlIds[k]);
            }
            if (p.ui.kind == TYPE_SPINNER) {
                line += " scale " + number(p.ui.step);
            }
        }
        std::printf("%s\n", line.c_str());
    }
}

// Prints either the static block or, from a tweak list, the key and the run-time block. All
// failures are reported on stderr with status 1 before anything is printed on stdout.
int run(const Args& args) {
    LayoutDesc cd;
    if (!args.staticClass.empty()) {
        if (args.staticClass != "mtl" && args.staticClass != "tex") {
            std::fprintf(stderr, "kova shader: --static takes mtl or tex, not %s\n",
                         quoted(args.staticClass).c_str());
            return 1;
        }
        ParamBlockDesc2* d = declareStaticTweakBlock(&cd, args.staticClass == "mtl");
        printBlock(d);
        // The block is taken off the descriptor before it is deleted, or cd would still point at
        // it.
        cd.RemoveParamBlockDesc(d);
        delete d;
        return 0;
    }
    if (args.file.empty()) {
        std::fprintf(stderr, "kova shader: a tweak list FILE or --static mtl|tex is needed\n");
        return 1;
    }
    if (args.klass != "mtl" && args.klass != "tex") {
        std::fprintf(stderr, "kova shader: --class takes mtl or tex, not %s\n",
                     quoted(args.klass).c_str());
        return 1;
    }
    std::ifstream in(args.file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kova shader: cannot read %s\n", quoted(args.file).c_str());
        return 1;
    }
    json list;
    try {
        list = json::parse(in);
    } catch (const json::exception& e) {
        std::fprintf(stderr, "kova shader: %s: %s\n", quoted(args.file).c_str(), e.what());
        return 1;
    }
    if (!list.is_array()) {
        std::fprintf(stderr, "kova shader: %s: not a list of tweaks\n", quoted(args.file).c_str());
        return 1;
    }
    Tweaks tweaks;
    // The list gets its full size first, and each entry is then filled in place. An empty JSON
    // list is allowed and leads to a key and a block without tweak parameters.
    tweaks.tweaks.setCount(int(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        try {
            fillTweak(tweaks.tweaks[int(i)], list[i]);
        } catch (const EntryError& e) {
            // The entry may have failed because of its name or because it is no object, so the
            // name is added only after all three tests. contains() must come first: operator[] on
            // a const object requires the key to exist. Entries are counted from 0.
            const json& entry = list[i];
            const std::string name =
                entry.is_object() && entry.contains("name") && entry["name"].is_string()
                    ? " " + quoted(entry["name"].get<std::string>())
                    : "";
            std::fprintf(stderr, "kova shader: %s: entry %zu%s: %s\n", quoted(args.file).c_str(), i,
                         name.c_str(), e.what());
            return 1;
        }
    }
    // "/QS" is used for --quick-shader and also when no identity text is given. The string is a
    // named variable because the key is built from a pointer to its characters.
    const std::u16string identity =
        args.quickShader || args.identity.empty() ? u"/QS" : KovaHost::utf8ToUtf16(args.identity);
    std::unique_ptr<TweakEnumerator> e(tweaks.createTweakEnumerator());
    // The key depends on the identity and on what the enumerator goes through, so it is built only
    // after all entries are filled.
    const TweakKey key(identity.c_str(), e.get(), 0);
    std::printf("key 0x%016" PRIx64 "\n", key.value());
    const bool material = args.klass == "mtl";
    // The block takes an ID from the shared run-time set, which has to be given back below. It
    // also refers to cd, which is declared at the top of run() and so outlives it.
    DynamicPB2Desc b(DynamicPB2Desc::newBlockId(runtimeBlockIds()), runtimeTweakBlockName(material),
                     &cd, 0, 0, 0);
    // The index is passed along with each tweak, so the order of the JSON list carries over to the
    // block.
    for (int k = 0; k < tweaks.getTweakCount(); ++k) {
        addTweakParams(b, tweaks.tweaks[k], k);
    }
    // Attached only once all parameters have been added, and printed after that.
    b.attachClassDesc();
    printBlock(b.desc);
    cd.RemoveParamBlockDesc(b.desc);
    // Releasing the ID reads it from the block, so this has to happen before the delete.
    DynamicPB2Desc::releaseBlockId(runtimeBlockIds(), b.desc->ID);
    delete b.desc;
    return 0;
}

const kovatool::Command<Args> kCommand{
    "shader layout", "print the layout key and run-time tweak block of a tweak list",
    "Reads FILE, a JSON list of tweaks [{\"name\", \"type\", \"value\", \"min\", \"max\",\n"
    "\"sensitivity\", \"label\", \"presets\": [[NAME, VALUE], ...]}] (type: a tweak type name "
    "such\n"
    "as Float, Int, Bool, Float3, Color, Texture, String), and prints key 0x<16 hex digits> (the\n"
    "identity is \"/QS\" unless --identity gives one), then the run-time block a shader with "
    "those\n"
    "inputs gets: block \"NAME\" and one line per parameter, param ID \"NAME\" type CODE flags F\n"
    "with table, default, range, subtex, ui, edit, ids and scale where the parameter has them.\n"
    "With --static mtl|tex, prints the static slot block of that class instead.\n"
    "A malformed list exits 1 naming the entry.\n",
    [](CLI::App& app, Args& args) {
        // Not marked as required, because --static works without a file; run() reports the case
        // where both are absent.
        app.add_option("FILE", args.file, "the tweak list (JSON)");
        app.add_option("--class", args.klass, "the plug-in class, mtl (default) or tex")
            ->type_name("mtl|tex");
        auto* identity = app.add_option("--identity", args.identity,
                                        "the shader's identity text (default \"/QS\")")
                             ->type_name("TEXT");
        // Both options set the identity, so the parser refuses them together and run() need not
        // choose between them.
        app.add_flag("--quick-shader", args.quickShader, "the Quick Shader identity \"/QS\"")
            ->excludes(identity);
        app.add_option("--static", args.staticClass, "print the static slot block of mtl or tex")
            ->type_name("mtl|tex");
    },
    run};

} // namespace
