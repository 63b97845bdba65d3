/*
 * Reads a scene file whole into memory and hands the text to parseText, unless the request matches
 * the last successful one. The file methods share one routine, which checks for a repeat, reads,
 * keeps the text, records file and affix, and parses. That record is one entry deep, so asking for
 * a, b and then a again reads a twice. The plug-in object owns one such parser for its whole life
 * and hands it out through the scene-parser interface.
 */
#include "scene/lang/stateful_parser_plugin.h"

#include "core/pstream.h"
#include "core/string_builder.h"
#include "scene/lang/scene_text_utils.h"

#include <cstring>

namespace KUtils {

namespace {

// A null and an empty affix both leave names as written.
bool hasAffix(const char* affix) {
    return affix && *affix;
}

constexpr unsigned kShareRead = 1;

} // namespace

// Members are destroyed before the base class, so without this explicit reset the texts would be
// gone while the base part still held the program.
StatefulParserImplNew::~StatefulParserImplNew() {
    // The program goes first: its sources read from the texts.
    ParserImpl::reset();
}

bool StatefulParserImplNew::isRepeat(const char* fileName, const char* nameAffix,
                                     int affixAfterName) const {
    if (m_lastResult != 1 || !fileName || !m_fileName.ptr() ||
        std::strcmp(m_fileName.ptr(), fileName) != 0) {
        return false;
    }
    // The flag is ignored here: without an affix, affixAfterName 0 and 1 ask for the same names.
    if (!hasAffix(nameAffix)) {
        return m_affix.length() == 0;
    }
    return m_affix.length() != 0 && std::strcmp(m_affix.ptr(), nameAffix) == 0 &&
           m_affixAfterName == affixAfterName;
}

void StatefulParserImplNew::setReadError(const char* fileName, const char* what,
                                         const ErrorCode& error) {
    SourceLocation failure;
    failure.fileName = CharString(fileName ? fileName : "");
    failure.line = 0;
    failure.message =
        CharString(what) + failure.fileName + CharString("\": ") + error.toCharString();
    setLastError(failure);
}

int StatefulParserImplNew::readAndParse(const char* fileName, ObjectCallback* callback,
                                        ProgressLog* log, const char* nameAffix,
                                        int affixAfterName) {
    if (isRepeat(fileName, nameAffix, affixAfterName)) {
        return 1;
    }
    // Cleared before anything can fail: after a failed open, m_fileName still names the earlier
    // file, and only this 0 keeps isRepeat from answering 1 for it.
    m_lastResult = 0;
    PFileStream stream;
    ErrorCode error = stream.Open(fileName ? fileName : "", KovaOS::GENERIC_READ, kShareRead, 0);
    if (error.isError()) {
        setReadError(fileName, "Cannot open file \"", error);
        return 0;
    }
    StringBuilder builder(1024);
    error = readTextStream(stream, builder);
    stream.Close();
    if (error.isError()) {
        setReadError(fileName, "Cannot read from file \"", error);
        return 0;
    }
    // Earlier texts stay: the sources of earlier parses read their long values from them.
    m_texts.append(builder.toCharString());
    m_fileName = CharString(fileName);
    m_affix = CharString(hasAffix(nameAffix) ? nameAffix : "");
    m_affixAfterName = affixAfterName;
    // Taken after the append, so that it points at the kept text and not at a temporary.
    const CharString* text = &m_texts[m_texts.count() - 1];
    m_lastResult =
        parseText(text, log, callback, hasAffix(nameAffix) ? nameAffix : nullptr, affixAfterName);
    return m_lastResult;
}

int StatefulParserImplNew::parseFile(const char* fileName, ObjectCallback* callback,
                                     ProgressLog* log) {
    return readAndParse(fileName, callback, log, nullptr, 0);
}

int StatefulParserImplNew::parseFileWithAffix(const char* fileName, ProgressLog* log,
                                              const char* nameAffix, int affixAfterName) {
    return readAndParse(fileName, nullptr, log, nameAffix, affixAfterName);
}

int StatefulParserImplNew::parseFileEx(const char* fileName, ObjectCallback* callback,
                                       ProgressLog* log, const char* nameAffix,
                                       int affixAfterName) {
    return readAndParse(fileName, callback, log, nameAffix, affixAfterName);
}

void StatefulParserImplNew::reset() {
    // The parser's sources refer to the texts: they go first.
    ParserImpl::reset();
    m_texts.freeMem();
    m_fileName = CharString();
    m_affix = CharString();
    m_lastResult = 0;
    m_affixAfterName = 0;
}

// --- the plug-in object ------------------------------------------------------------------------

StatefulParserPlugin::StatefulParserPlugin() : m_parser(new StatefulParserImplNew()) {}

StatefulParserPlugin::~StatefulParserPlugin() {
    delete m_parser;
}

PluginInterface* StatefulParserPlugin::getInterface(int64_t id) {
    // The cast picks the interface part of the object, whose address can differ from that of the
    // PluginBase part.
    if (id == SceneParserPluginInterface::kInterfaceId) {
        return static_cast<SceneParserPluginInterface*>(this);
    }
    return PluginBase::getInterface(id);
}

PluginBase* StatefulParserPlugin::getPlugin() const {
    return const_cast<StatefulParserPlugin*>(this);
}

} // namespace KUtils
