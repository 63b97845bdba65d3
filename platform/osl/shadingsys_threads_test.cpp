// One group executed by eight threads at once, each with its own thread info and context.
#include "OSL/oslexec.h"

#include "platform/osl/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using OIIO::ustring;

const char* const kShader = R"(OpenShadingLanguage 1.00
shader s
param	float	k	0.5
param	color	c	0.1 0.2 0.3
oparam	color	out	0 0 0
code ___main___
end
)";

TEST(OslThreads, EightContextsExecuteOneGroup) {
    const size_t contexts = kovaosl::testing::liveContexts();
    const size_t infos = kovaosl::testing::liveThreadInfos();
    OSL::ShadingSystem ss;
    ASSERT_TRUE(ss.LoadMemoryCompiledShader("s", kShader));
    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("g");
    const float k = 4.0f;
    ss.Parameter("k", OSL::TypeFloat, &k);
    ASSERT_TRUE(ss.Shader("surface", "s", "a"));
    ASSERT_TRUE(ss.Shader("surface", "s", "b"));
    ASSERT_TRUE(ss.ConnectShaders("a", "k", "b", "out[2]"));
    ASSERT_TRUE(ss.ShaderGroupEnd());
    const OSL::ShaderSymbol* out = ss.find_symbol(*g, ustring("b.out"));
    ASSERT_NE(out, nullptr);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            OSL::PerThreadInfo* ti = ss.create_thread_info();
            OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
            int ok = 1;
            for (int i = 0; i < 200; ++i) {
                OSL::ShaderGlobals sg{};
                sg.u = static_cast<float>(i);
                ok &= ss.execute(ctx, *g, sg, true) ? 1 : 0;
                float v[3];
                std::memcpy(v, ss.symbol_address(*ctx, out), sizeof v);
                ok &= v[0] == 0.0f && v[2] == 4.0f ? 1 : 0;
            }
            ss.release_context(ctx);
            ss.destroy_thread_info(ti);
            good += ok;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(kovaosl::testing::liveContexts(), contexts);
    EXPECT_EQ(kovaosl::testing::liveThreadInfos(), infos);
}

} // namespace
