// The scene-parser plug-in object that the scene-import object hands to the renderer core: a
// PluginBase answering the interface "EXT_SCENE_PARSER", whose parser reads a whole scene file
// into memory, parses it and remembers that it did, so that repeated requests for the same
// file and affix cost nothing.
#pragma once

#include "core/char_string.h"
#include "core/error_code.h"
#include "core/plugin_base.h"
#include "core/table.h"
#include "scene/lang/parser_impl.h"

#include <cstdint>

namespace KUtils {

class SceneParserPluginInterface : public PluginInterface {
public:
    static constexpr int kInterfaceId = 0x7857F455; // 2019030101
    static constexpr const char* kExtensionName = "EXT_SCENE_PARSER";

    int getInterfaceID() const override { return kInterfaceId; }
    const char* getExtensionName() const override { return kExtensionName; }
    virtual Parser* getParser() = 0;
    // Asked by the renderer core; always 1.
    virtual int isAvailable() { return 1; }
};

// A parser whose file operations read the whole file into memory and parse that text, and
// skip a request for the file and affix of the last successful parse.
class StatefulParserImplNew : public ParserImpl {
public:
    StatefulParserImplNew() = default;
    ~StatefulParserImplNew() override;

    int parseFile(const char* fileName, ObjectCallback* callback, ProgressLog* log) override;
    int parseFileWithAffix(const char* fileName, ProgressLog* log, const char* nameAffix,
                           int affixAfterName) override;
    int parseFileEx(const char* fileName, ObjectCallback* callback, ProgressLog* log,
                    const char* nameAffix, int affixAfterName) override;
    void reset() override;

    int lastResult() const { return m_lastResult; }
    const CharString& fileName() const { return m_fileName; }
    const CharString& affix() const { return m_affix; }
    int affixAfterName() const { return m_affixAfterName; }
    // Texts read so far, the current one last; parses read their long values back from them.
    int keptTextCount() const { return m_texts.count(); }

private:
    bool isRepeat(const char* fileName, const char* nameAffix, int affixAfterName) const;
    int readAndParse(const char* fileName, ObjectCallback* callback, ProgressLog* log,
                     const char* nameAffix, int affixAfterName);
    void setReadError(const char* fileName, const char* what, const ErrorCode& error);

    int32_t m_lastResult = 0;
    Table<CharString, 4> m_texts;
    CharString m_fileName;
    CharString m_affix;
    int32_t m_affixAfterName = 0;
};

class StatefulParserPlugin final : public PluginBase, public SceneParserPluginInterface {
public:
    StatefulParserPlugin();
    ~StatefulParserPlugin() override;

    PluginInterface* getInterface(int64_t id) override;

    PluginBase* getPlugin() const override;
    Parser* getParser() override { return m_parser; }

private:
    StatefulParserImplNew* m_parser;
};

} // namespace KUtils
