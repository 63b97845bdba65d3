// Compiles on several threads at once: glslang's pool allocator is per thread, its process
// tables shared; each thread's reflections match a compile made alone.
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/glsl/testing/glsl_testing.h"

#include <gtest/gtest.h>

#include <thread>

namespace KUtils {
namespace {

using namespace glsl_testing;

// Flattens a compile into one string so that two runs compare with ==. A failed compile gives its
// message instead. The program and iterator are released on return, as out holds its own copies.
std::string reflect(GlslCore& core, const std::string& path, int kind) {
    GlslCompileOptions options;
    options.backendKind = kind;
    const GlslCompileResult result = core.compileFromFile(path.c_str(), options);
    if (!result.success)
        return result.error.what();
    ProgramPtr p(result.program);
    IteratorPtr it(p->uniforms());
    std::string out = std::to_string(p->resultKind());
    while (it->next()) {
        out += " " + std::string(it->name()) + ":" + std::to_string(it->typeCode()) + ":" +
               std::to_string(it->byteSize()) + ":" + std::to_string(it->flags());
        // Appends the raw bytes of the default value, so even a one-bit difference shows;
        // defaultValue() must point to at least 16 readable bytes.
        out.append(reinterpret_cast<const char*>(it->defaultValue()), 16);
    }
    for (const std::string& w : p->warnings())
        out += "\n" + w;
    return out;
}

TEST(GlslThreads, EightThreadsGiveTheSameReflections) {
    GlslCore* core = queryGlslCore();
    const std::vector<std::string> files = {corpusPath("types.frag"), corpusPath("surface.frag"),
                                            corpusPath("pragmas.frag"), corpusPath("plain.frag")};
    // Compiled before any thread starts, as the reference. The kind depends on the file's index
    // alone, here 0, 1, 2, 0.
    std::vector<std::string> alone;
    for (std::size_t k = 0; k < files.size(); ++k)
        alone.push_back(reflect(*core, files[k], static_cast<int>(k % 3)));
    // Sized before the threads start; each one appends only to its own inner vector, so no lock is
    // needed.
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t k = 0; k < files.size(); ++k)
                    got[t].push_back(reflect(*core, files[(k + t) % files.size()],
                                             static_cast<int>(((k + t) % files.size()) % 3)));
        });
    for (std::thread& t : threads)
        t.join();
    // Undoes the shift by t: for thread 5 and n = 6, (6 % 4 + 5) % 4 = 3, so the reference is
    // plain.frag.
    for (int t = 0; t < 8; ++t)
        for (std::size_t n = 0; n < got[t].size(); ++n)
            EXPECT_EQ(got[t][n], alone[(n % files.size() + t) % files.size()]) << t << " " << n;
    core->release();
}

} // namespace
} // namespace KUtils
