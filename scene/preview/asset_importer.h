// The asset importer: one walk over a parsed scene that records its declared assets
// ("KovaSceneAsset" plug-ins, with their parameter definitions) and one record per "Node" and
// per "MtlSingleBRDF", keeps them in the preview scene and reports every problem in one
// summary. Problems never stop the load.
#pragma once

#include "core/error_code.h"
#include "core/table.h"
#include "scene/lang/parser.h"
#include "scene/preview/asset_record.h"
#include "scene/preview/preview_model.h"

namespace KUtils::Kvscene::Assets {

using Preview::KvsceneDesc;
using Preview::PreviewLog;

using IssueList = Table<ErrorCode, 100>;

class EnumKvsceneAssetImporter : public EnumObjCallback {
public:
    EnumKvsceneAssetImporter(KvsceneDesc* owner, Parser* source, PreviewLog* sink)
        : desc(owner), parser(source), log(sink) {}
    int onObject(Object* object) override;

    void importPluginAsset(Object* object, int type);
    void parseKovaSceneAsset(Object* object);
    void parseAssetDefinitionProperty(Object* object);
    // The definition of key from its "name=value" strings, appended to the current record
    // unless the "parent" rule drops it; null when dropped.
    AssetDefinition* buildAssetDefinition(const CharString& key,
                                          const PtrArray<CharString>& strings);
    void storeTargetParamProperty(AssetDefinition* definition);
    // A STRING property's text (any other kind gives the empty text); false, with a detail
    // line, when the property is missing or does not evaluate.
    bool readPropertyText(Object* object, const char* name, CharString& out);

    KvsceneDesc* desc;
    Parser* parser;
    AssetRecord* current = nullptr;
    PreviewLog* log;
    IssueList issues;

private:
    // Registers record under its name; false when the name is taken (the record stays the
    // caller's).
    bool registerRecord(AssetRecord* record);
};

// Walks every object of parser, prints the summary and answers the number of issues.
int runAssetImporter(KvsceneDesc* desc, Parser* parser, PreviewLog* log);
// "Error" for codes above 100, else "Warning", through the log's printSummary and, when
// KVSCENE_ASSET_IMPORT_DEBUG_PRINT holds an integer other than 0, on stdout.
void reportAssetIssues(const IssueList& issues, PreviewLog* log);
// KVSCENE_ASSET_IMPORT_DEBUG_PRINT read with "%i" once per process; 0 when it does not parse.
int assetImportDebugPrint();

} // namespace KUtils::Kvscene::Assets
