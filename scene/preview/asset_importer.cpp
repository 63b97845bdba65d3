/*
 * Turns the objects of a parsed scene into named asset records and collects the problems met on
 * the way. runAssetImporter has the parser enumerate its objects with the importer, and onObject
 * picks a path by object type: plain plugins become one record each, while a KovaSceneAsset is
 * read in full with its parameter definitions. Records go into the description's map by name, and
 * the first one with a name wins. While definitions are parsed, current points at the record being
 * filled, which the methods below rely on. Issues pile up in the importer and are reported once,
 * after the enumeration.
 */
#include "scene/preview/asset_importer.h"

#include "core/text_utils.h"
#include "scene/lang/scene_text_utils.h"
#include "scene/lang/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KUtils::Kvscene::Assets {

namespace {

const char kDefinitionFunction[] =
    "KUtils::Kvscene::Assets::EnumKvsceneAssetImporter::parseAssetDefinitionProperty";
const char kAssetFunction[] =
    "KUtils::Kvscene::Assets::EnumKvsceneAssetImporter::parseKovaSceneAsset";
const char kTargetFunction[] =
    "KUtils::Kvscene::Assets::EnumKvsceneAssetImporter::storeTargetParamProperty";

bool isType(Object* object, const char* type) {
    const char* own = object ? object->getType() : nullptr;
    return own && std::strcmp(own, type) == 0;
}

// Never returns null, so the result can go straight to a %s format, strcmp or a std::string.
const char* nameOf(Object* object) {
    const char* name = object ? object->getName() : nullptr;
    return name ? name : "";
}

const char* kindName(const Value& value) {
    return getValueTypeName(int(value.getType()));
}

// The element i of a list, or the UNKNOWN value past its end.
Value elementAt(const PtrArray<Value>& list, int i) {
    // Only the upper end is checked, so i must not be negative. A pair that is too short is
    // reported by the callers as "found UNKNOWN".
    return i < list.count() ? list[i] : Value();
}

// Evaluates a found property at 0 with the importer's two detail lines.
bool evaluateWithDetails(Object* object, const char* name, Value& out, PreviewLog* log) {
    Property* property = object->findProperty(name);
    if (!property) {
        if (log) {
            log->printDetail("Property '%s' from object %s could not be found", name,
                             nameOf(object));
        }
        return false;
    }
    if (!property->evaluate(out, 0.0, 0)) {
        if (log) {
            log->printDetail("Evaluation failed on property '%s' from object %s", name,
                             nameOf(object));
        }
        return false;
    }
    return true;
}

// floor, then 0..5, in doubles: NaN gives 0, anything from 6 up (infinity too) 5.
int assetTypeOf(double number) {
    // Written as a negated comparison because any comparison with NaN is false: NaN lands here
    // together with negatives and fractions such as 0.9.
    if (!(number >= 1.0)) {
        return 0;
    }
    const double t = std::floor(number);
    // The cap comes before the cast, since converting a double outside the range of int is
    // undefined. So 2.7 gives 2, 5.9 gives 5, and 1e300 gives 5 without being cast.
    return t >= 6.0 ? 5 : int(t);
}

} // namespace

int assetImportDebugPrint() {
    // Read once, at the first call; later changes to the environment have no effect. An unset
    // variable or text that does not start with a number gives 0. With %i a prefix sets the base,
    // so "0x10" reads as 16 and "010" as 8.
    static const int value = [] {
        const char* text = std::getenv("KVSCENE_ASSET_IMPORT_DEBUG_PRINT");
        int parsed = 0;
        if (!text || std::sscanf(text, "%i", &parsed) != 1) {
            return 0;
        }
        return parsed;
    }();
    return value;
}

// Decides ownership: on true the map holds the pointer and the caller must not delete it; on false
// the name was taken and the record is still the caller's to delete.
bool EnumKvsceneAssetImporter::registerRecord(AssetRecord* record) {
    bool inserted = false;
    desc->assetRecords.insert(record->name.ptr(), record, &inserted);
    return inserted;
}

int EnumKvsceneAssetImporter::onObject(Object* object) {
    if (isType(object, "KovaSceneAsset")) {
        parseKovaSceneAsset(object);
    } else if (isType(object, "MtlSingleBRDF")) {
        // Types 3 and 4 are set here from the object's own type. The asset_type property leads to
        // records only for 0, 1 and 2.
        importPluginAsset(object, 4);
    } else if (isType(object, "Node")) {
        importPluginAsset(object, 3);
    }
    return 1;
}

bool EnumKvsceneAssetImporter::readPropertyText(Object* object, const char* name, CharString& out) {
    Value value;
    if (!evaluateWithDetails(object, name, value, log)) {
        return false;
    }
    // True means that the property was evaluated, not that it was a string: another kind gives
    // true with an empty text. A caller that needs a text has to test both.
    out = value.getType() == ValueType::STRING ? value.getString() : CharString();
    return true;
}

void EnumKvsceneAssetImporter::importPluginAsset(Object* object, int type) {
    CharString name(object->getName());
    Value sceneName;
    // The first entry of scene_name replaces the object's name as the record's key. When the
    // property fails, is of another kind or is an empty list, the object's name stays, and no
    // issue is raised.
    if (object->evaluateProperty("scene_name", sceneName, 0.0) &&
        sceneName.getType() == ValueType::LISTSTRING) {
        const PtrArray<CharString> names = sceneName.getListString();
        if (names.count() > 0) {
            name = names[0];
        }
    }
    auto* record = new AssetRecord(name, type);
    record->plugins.append(object);
    if (!registerRecord(record)) {
        delete record;
    }
}

void EnumKvsceneAssetImporter::parseKovaSceneAsset(Object* object) {
    PtrArray<Value> plugins;
    Value list;
    if (evaluateWithDetails(object, "asset_plugins", list, log)) {
        // A missing list does not end the import. Type 0 then still gets a record, without
        // plugins, while types 1 and 2 make none.
        plugins = list.getList();
    }
    CharString assetName;
    if (!readPropertyText(object, "asset_name", assetName) || assetName.isEmpty()) {
        issues.append(
            makeErrorCode(kAssetFunction, 102, "Missing asset name on object %s", nameOf(object)));
        return;
    }
    Value typeValue;
    // A failed evaluation counts as type 0, the single record for the whole asset.
    const int type = evaluateWithDetails(object, "asset_type", typeValue, log)
                         ? assetTypeOf(typeValue.getNumber())
                         : 0;
    // Registers before parsing, but parses either way. current is set only around the parse,
    // because buildAssetDefinition and storeTargetParamProperty fill the record through it, and it
    // is cleared before a rejected record is deleted so that it never points at a freed one.
    const auto parseInto = [&](AssetRecord* record) {
        const bool registered = registerRecord(record);
        current = record;
        parseAssetDefinitionProperty(object);
        current = nullptr;
        if (!registered) {
            // Its definitions were parsed for their issues; the name's first record stays.
            delete record;
        }
    };
    if (type == 0) {
        auto* record = new AssetRecord(assetName, 0);
        for (const Value& element : plugins) {
            if (element.getType() == ValueType::OBJECT) {
                record->plugins.append(element.getObject());
            }
        }
        parseInto(record);
    } else if (type == 1 || type == 2) {
        // One record per plugin, named after both: asset "chair" with plugins "a" and "b" gives
        // "chair/a" and "chair/b". The definitions are parsed anew for each record, so an issue in
        // them is appended once per plugin.
        for (const Value& element : plugins) {
            if (element.getType() != ValueType::OBJECT) {
                continue;
            }
            Object* plugin = element.getObject();
            CharString name = assetName;
            name.append("/");
            name.append(nameOf(plugin));
            auto* record = new AssetRecord(name, type);
            record->plugins.append(plugin);
            parseInto(record);
        }
    }
}

// Expects a list of pairs, each a key and a list of "name=value" strings, such as {"width",
// {"plugin_name=Box", "parameter_name=size"}}. A wrong outer kind ends the parse, while a bad
// entry is reported and skipped so that the others still count.
void EnumKvsceneAssetImporter::parseAssetDefinitionProperty(Object* object) {
    Property* property = object->findProperty("asset_param_definition");
    if (!property) {
        issues.append(makeErrorCode(kDefinitionFunction, 1, "Plugin object %s has no %s parameter",
                                    nameOf(object), "asset_param_definition"));
        return;
    }
    Value root;
    if (!property->evaluate(root, 0.0, 0)) {
        return;
    }
    // Shared by the messages below. snprintf cuts a long object name so that the text fits in 511
    // characters and its terminator.
    char description[512];
    std::snprintf(description, sizeof description, "param %s defined in %s plugin object",
                  "asset_param_definition", nameOf(object));
    if (root.getType() != ValueType::LIST) {
        issues.append(makeErrorCode(kDefinitionFunction, 101,
                                    "Incorrect/invalid syntax : %s - level 0 - LIST expected, "
                                    "found %s",
                                    description, kindName(root)));
        return;
    }
    const PtrArray<Value> entries = root.getList();
    // Used as a set; the stored 1 has no meaning. It starts empty for each parse, so the same key
    // under two records is no duplicate.
    StringHashMap<char> seen;
    for (int j = 0; j < entries.count(); ++j) {
        const Value& entry = entries[j];
        if (entry.getType() != ValueType::LIST) {
            issues.append(makeErrorCode(kDefinitionFunction, 101,
                                        "Incorrect/invalid syntax : %s - level 1, index %i - LIST "
                                        "expected, found %s",
                                        description, j, kindName(entry)));
            continue;
        }
        const PtrArray<Value> pair = entry.getList();
        const Value first = elementAt(pair, 0);
        if (first.getType() != ValueType::STRING) {
            issues.append(makeErrorCode(kDefinitionFunction, 101,
                                        "Incorrect/invalid syntax : %s - level 1, index %i, "
                                        "element 0 - STRING expected, found %s",
                                        description, j, kindName(first)));
            continue;
        }
        // Trimming edits the characters in place, so it works on a copy and leaves the text held
        // by the value alone.
        std::string keyText = first.getString().c_str();
        keyText.push_back('\0');
        trimWhitespace(keyText.data());
        const CharString key(keyText.c_str());
        if (key.isEmpty()) {
            issues.append(makeErrorCode(kDefinitionFunction, 2,
                                        "Asset definition key empty : %s - level 1, index %i, "
                                        "element 0",
                                        description, j));
            continue;
        }
        bool fresh = false;
        seen.insert(key.ptr(), 1, &fresh);
        if (!fresh) {
            // Reported, and its definition still built from element 1.
            issues.append(makeErrorCode(kDefinitionFunction, 3,
                                        "Asset definition key duplicate found : %s - key '%s'",
                                        description, key.c_str()));
        }
        const Value second = elementAt(pair, 1);
        if (second.getType() != ValueType::LISTSTRING) {
            issues.append(makeErrorCode(kDefinitionFunction, 101,
                                        "Incorrect/invalid syntax : %s - key '%s'- LISTSTRING "
                                        "expected, found %s",
                                        description, key.c_str(), kindName(second)));
            continue;
        }
        const PtrArray<CharString> strings = second.getListString();
        if (strings.count() == 0) {
            issues.append(makeErrorCode(kDefinitionFunction, 4,
                                        "Empty asset parameter definition element : %s - key "
                                        "'%s'",
                                        description, key.c_str()));
            continue;
        }
        if (AssetDefinition* definition = buildAssetDefinition(key, strings)) {
            storeTargetParamProperty(definition);
        }
    }
}

AssetDefinition*
EnumKvsceneAssetImporter::buildAssetDefinition(const CharString& key,
                                               const PtrArray<CharString>& strings) {
    // Also protects storeTargetParamProperty, which uses current unchecked and is called only with
    // a definition returned from here.
    if (!current) {
        return nullptr;
    }
    auto* definition = new AssetDefinition();
    definition->insert("assetDefinitionKey", key);
    CharSet equals;
    equals.set('=');
    for (const CharString& text : strings) {
        const CharStringPair parts = CharStringPair::splitAtFirstOf(text.ptr(), equals);
        // Text with nothing before the sign, such as "=5", has no name to be stored under.
        if (parts.first.isEmpty()) {
            continue;
        }
        definition->insert(parts.first.ptr(), parts.second);
    }
    // Records of these types hold a single plugin, so a definition that names a parent is kept
    // only in that plugin's record: "parent=a" stays in "chair/a" and is dropped from "chair/b".
    // Without a parent entry it goes into both.
    if (current->type == 1 || current->type == 2) {
        const uint32_t slot = definition->find("parent");
        if (slot < definition->capacity()) {
            const CharString& parent = definition->entry(slot).value;
            bool named = false;
            for (Object* plugin : current->plugins) {
                if (parent.ptr() && std::strcmp(nameOf(plugin), parent.ptr()) == 0) {
                    named = true;
                }
            }
            if (!named) {
                // Not yet appended to the record, so nothing else would free it. The null result
                // also keeps its target from being stored.
                delete definition;
                return nullptr;
            }
        }
    }
    // From here on the record holds the definition; the returned pointer is only for reading and
    // must not be deleted by the caller.
    current->definitions.append(definition);
    return definition;
}

void EnumKvsceneAssetImporter::storeTargetParamProperty(AssetDefinition* definition) {
    const CharString* pluginName = definition->lookup("plugin_name");
    const CharString* parameterName = definition->lookup("parameter_name");
    // A definition need not point at a target: without both names it stays in the record and
    // raises no issue.
    if (!pluginName || !parameterName || !pluginName->ptr() || !parameterName->ptr()) {
        return;
    }
    Object* plugin = parser ? parser->findObject(pluginName->ptr()) : nullptr;
    if (!plugin) {
        issues.append(makeErrorCode(kTargetFunction, 5, "Missing source object : ref %s",
                                    pluginName->c_str()));
        return;
    }
    Property* property = plugin->findProperty(parameterName->ptr());
    if (!property) {
        issues.append(makeErrorCode(kTargetFunction, 6, "Missing object property : ref %s::%s",
                                    pluginName->c_str(), parameterName->c_str()));
        return;
    }
    // Plugin "Box" with parameter "size" is stored as "Box.size". The map keeps a pointer to the
    // plugin's own property, not its value.
    std::string key = nameOf(plugin);
    key += ".";
    key += parameterName->c_str();
    current->parameters.insert(key.c_str(), property);
}

void reportAssetIssues(const IssueList& issues, PreviewLog* log) {
    if (issues.isEmpty()) {
        return;
    }
    const bool print = assetImportDebugPrint() != 0;
    if (log) {
        log->printSummary("Asset importer error summary (%i issues) :", issues.count());
    }
    if (print) {
        std::printf("Asset importer error summary (%i issues) :\n", issues.count());
    }
    for (int i = 0; i < issues.count(); ++i) {
        // Codes above 100 are errors, here 101 for a wrong kind and 102 for a missing asset name;
        // 1 to 6 are warnings. A new code's number therefore also sets its level.
        const char* level = issues[i].getCode() > 100 ? "Error" : "Warning";
        const char* text = issues[i].getText() ? issues[i].getText() : "";
        if (log) {
            log->printSummary("   %i (%s) : %s", i, level, text);
        }
        if (print) {
            std::printf("   %i (%s) : %s\n", i, level, text);
        }
    }
}

// Returns the number of issues. Zero also comes back when desc or parser is null and nothing was
// run; log may be null.
int runAssetImporter(KvsceneDesc* desc, Parser* parser, PreviewLog* log) {
    if (!desc || !parser) {
        return 0;
    }
    EnumKvsceneAssetImporter importer(desc, parser, log);
    parser->enumerateObjects(&importer, 0);
    reportAssetIssues(importer.issues, log);
    return importer.issues.count();
}

} // namespace KUtils::Kvscene::Assets
