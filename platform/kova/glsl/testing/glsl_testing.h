// Helpers of the GLSL core's tests: the corpus, programs released on scope exit, and
// glslangValidator as an outside judge when it is installed.
#pragma once

#include "platform/kova/glsl/glsl_core.h"

#include "kova_source_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace KUtils::glsl_testing {

inline std::string corpusPath(const std::string& name) {
    return std::string(KOVA_SOURCE_DIR) + "/platform/kova/glsl/testing/corpus/" + name;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeBytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ProgramRelease {
    void operator()(GlslProgram* p) const { p->release(); }
};
using ProgramPtr = std::unique_ptr<GlslProgram, ProgramRelease>;
struct IteratorRelease {
    void operator()(GlslUniformIterator* i) const { i->release(); }
};
using IteratorPtr = std::unique_ptr<GlslUniformIterator, IteratorRelease>;

// The core for one test, released at its end.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override { core_ = queryGlslCore(); }
    void TearDown() override { core_->release(); }

    GlslCompileResult source(std::string_view text, int kind = 1) {
        GlslCompileOptions options;
        options.backendKind = kind;
        return core_->compileFromSource(text, options);
    }
    GlslCompileResult file(const std::string& path, int kind = 1) {
        GlslCompileOptions options;
        options.backendKind = kind;
        return core_->compileFromFile(path.c_str(), options);
    }
    // A program that must compile.
    ProgramPtr program(const GlslCompileResult& result) {
        EXPECT_TRUE(result.success) << result.error.what();
        return ProgramPtr(result.success ? result.program : nullptr);
    }

    GlslCore* core_ = nullptr;
};

// A scratch folder removed at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/kova_glsl_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline bool haveValidator() {
    return std::system("command -v glslangValidator >/dev/null 2>&1") == 0;
}

// glslangValidator's output for a fragment shader read from stdin, without a #version taken
// as desktop 110 (as the core does); link asks it to check the entry point too.
inline std::string validate(const std::string& text, bool link, int* status = nullptr) {
    ScratchDir dir;
    writeBytes(dir.file("in.frag"), text);
    const std::string command = std::string("glslangValidator -d ") + (link ? "-l " : "") +
                                "--stdin -S frag < '" + dir.file("in.frag") + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        const int rc = pclose(pipe);
        if (status != nullptr)
            *status = rc;
    }
    return out;
}

} // namespace KUtils::glsl_testing
