// The records of the asset importer: one per declared asset, per "Node" and per
// "MtlSingleBRDF" plug-in, kept by the preview scene under their names.
#pragma once

#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "core/table.h"

namespace KUtils {
class Object;
class Property;
} // namespace KUtils

namespace KUtils::Kvscene::Assets {

// name -> value (a value may be empty); always holds "assetDefinitionKey".
using AssetDefinition = StringHashMap<CharString>;

struct AssetRecord {
    AssetRecord(const CharString& recordName, int recordType)
        : name(recordName), type(recordType) {}
    ~AssetRecord();
    AssetRecord(const AssetRecord&) = delete;
    AssetRecord& operator=(const AssetRecord&) = delete;

    CharString name;
    Table<Object*> plugins;              // the parser's, not owned
    int type = 0;                        // 0 .. 5
    Table<AssetDefinition*> definitions; // owned
    StringHashMap<Property*> parameters; // "plugin.parameter" -> the parser's property
};

} // namespace KUtils::Kvscene::Assets
