// Helpers of the preview tests: a scratch folder with files written into it, a message sink and
// a preview log that keep what they hear, and a parsed scene text.
#pragma once

#include "platform/kova/render/message_sink.h"
#include "scene/lang/parser.h"
#include "scene/preview/preview_model.h"

#include <string>
#include <vector>

namespace previewTesting {

// A fresh folder under the test temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + relative.
    std::string at(const std::string& relative) const { return m_path + "/" + relative; }
    // Writes text to relative (folders made on the way); answers the full path.
    std::string write(const std::string& relative, const std::string& text = "x") const;
    std::string makeFolder(const std::string& relative) const;

private:
    std::string m_path;
};

class RecordingSink : public KUtils::KovaMessageSink {
public:
    void info(const char* format, ...) override;
    void error(const char* format, ...) override;
    void report(const char* format, ...) override;
    void abortRender(int code) override { aborts.push_back(code); }

    std::vector<std::string> infos;
    std::vector<std::string> errors;
    std::vector<std::string> reports;
    std::vector<int> aborts;
};

class RecordingLog : public KUtils::Kvscene::Preview::PreviewLog {
public:
    void printDetail(const char* format, ...) override;
    void printMessage(const char* format, ...) override;
    void printSummary(const char* format, ...) override;

    std::vector<std::string> details;
    std::vector<std::string> messages;
    std::vector<std::string> summaries;
};

// A plug-in object of values set by the test; counts how often it is looked into. A property
// set as failing is found but does not evaluate.
class FakeObject : public KUtils::Object {
public:
    FakeObject(const char* name, const char* type) : m_name(name), m_type(type) {}
    ~FakeObject() override;

    void set(const char* name, const KUtils::Value& value);
    void setFailing(const char* name);

    const char* getName() override { return m_name.c_str(); }
    const char* getType() override { return m_type.c_str(); }
    int getPropertyCount() override { return int(m_properties.size()); }
    int enumerateProperties(KUtils::EnumPropCallback* callback) override;
    int evaluateProperty(const char* name, KUtils::Value& out, double time) override;
    KUtils::Property* findProperty(const char* name) override;
    KUtils::SourceLocation getLastError() override { return {}; }
    int isExcluded() override { return 0; }

    int walks = 0;   // enumerateProperties calls
    int lookups = 0; // findProperty and evaluateProperty calls

private:
    struct FakeProperty;
    std::string m_name;
    std::string m_type;
    std::vector<FakeProperty*> m_properties;
};

// A parser holding the scene written to a file of folder; fails the test on a parse error.
KUtils::ParserPtr parseScene(const ScratchFolder& folder, const std::string& name,
                             const std::string& text);

} // namespace previewTesting
