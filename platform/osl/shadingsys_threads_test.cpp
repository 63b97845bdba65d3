// One group executed by eight threads at once, each with its own thread info and context.
#include "OSL/oslexec.h"

#include "kovaosl/inspect.h"
#include "platform/osl/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using OIIO::ustring;

// Builds small shader groups from in-memory compiled shaders and runs each from eight threads at
// once, with every call to execute going through a context obtained by the thread that makes it.
// The ShadingSystem, the group and the looked-up symbols are shared, so the group must be finished
// and the closures registered before threads start. One case checks a connected value and the
// live-object counts; the other compares threaded output with the output of one thread. Joins come
// before any combined result is read.
const char* const kShader = R"(OpenShadingLanguage 1.00
shader s
param	float	k	0.5
param	color	c	0.1 0.2 0.3
oparam	color	out	0 0 0
code ___main___
end
)";

TEST(OslThreads, EightContextsExecuteOneGroup) {
    // Baselines are taken before the ShadingSystem exists, so the final comparison is independent
    // of objects left live by earlier tests.
    const size_t contexts = kovaosl::testing::liveContexts();
    const size_t infos = kovaosl::testing::liveThreadInfos();
    OSL::ShadingSystem ss;
    ASSERT_TRUE(ss.LoadMemoryCompiledShader("s", kShader));
    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("g");
    const float k = 4.0f;
    // Applies to the next Shader call, so layer a gets k = 4 while b keeps its default of 0.5.
    ss.Parameter("k", OSL::TypeFloat, &k);
    ASSERT_TRUE(ss.Shader("surface", "s", "a"));
    ASSERT_TRUE(ss.Shader("surface", "s", "b"));
    // Feeds only the third component of b.out; the shader body has no instructions, so b.out ends
    // as 0, 0, 4.
    ASSERT_TRUE(ss.ConnectShaders("a", "k", "b", "out[2]"));
    ASSERT_TRUE(ss.ShaderGroupEnd());
    const OSL::ShaderSymbol* out = ss.find_symbol(*g, ustring("b.out"));
    ASSERT_NE(out, nullptr);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Nothing has executed the group yet, so the threads may all make its first execution
        // together.
        threads.emplace_back([&] {
            OSL::PerThreadInfo* ti = ss.create_thread_info();
            OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
            int ok = 1;
            for (int i = 0; i < 200; ++i) {
                OSL::ShaderGlobals sg{};
                sg.u = static_cast<float>(i);
                // The AND keeps a failure sticky: one bad pass in 200 leaves ok at 0, and good
                // then ends below 8.
                ok &= ss.execute(ctx, *g, sg, true) ? 1 : 0;
                float v[3];
                // The symbol is shared, but its storage is looked up through this thread's own
                // context.
                std::memcpy(v, ss.symbol_address(*ctx, out), sizeof v);
                ok &= v[0] == 0.0f && v[2] == 4.0f ? 1 : 0;
            }
            // The context goes back before the thread info it was obtained with is destroyed.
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

// Closures, code and a service call per point: eight threads give what one gives.
const char* const kMix = R"(OpenShadingLanguage 1.00
surface mix
param	float	w	0.25
global	normal	N
global	float	u
global	closure color	Ci
temp	float	$t1
temp	closure color	$c1
temp	closure color	$c2
temp	closure color	$c3
temp	closure color	$c4
oparam	float	o	0
const	float	$one	1
const	string	$s1	"diffuse"
const	string	$s2	"sheen"
const	string	$f	"%g"
oparam	string	text	""
code ___main___
	sub		$t1 $one u
	closure		$c1 $s1 N
	mul		$c2 $c1 $t1
	closure		$c3 $s2 N w
	mul		$c4 $c3 u
	add		Ci $c2 $c4
	mul		o u w
	format		text $f o
end
)";

// Shades points first to first + count - 1 with a fresh thread info and context, returning one
// line per point. Closure and string are turned to text before the next execute or the release of
// the context.
std::string shadeAll(OSL::ShadingSystem& ss, OSL::ShaderGroup& g, int first, int count) {
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
    const OSL::ShaderSymbol* text = ss.find_symbol(g, ustring("text"));
    std::string out;
    for (int i = first; i < first + count; ++i) {
        OSL::ShaderGlobals sg{};
        sg.N = OSL::Vec3(0, 0, 1);
        sg.u = static_cast<float>(i) / 64.0f;
        ss.execute(ctx, g, sg, true);
        out += kovaosl::closureText(sg.Ci) + " " + kovaosl::symbolValueText(ss, *ctx, text) + "\n";
    }
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);
    return out;
}

TEST(OslThreads, EightThreadsRunOneGroupAsOneThreadDoes) {
    OSL::ShadingSystem ss;
    // The last entry of each list has no type and gives the total size: a 12-byte vector, plus a
    // 4-byte float for sheen, makes 16.
    const OSL::ClosureParam diffuse[] = {{OSL::TypeVector, 0, nullptr, 12},
                                         {OIIO::TypeDesc(), 12, nullptr, 4}};
    const OSL::ClosureParam sheen[] = {{OSL::TypeVector, 0, nullptr, 12},
                                       {OSL::TypeFloat, 12, nullptr, 4},
                                       {OIIO::TypeDesc(), 16, nullptr, 4}};
    ss.register_closure("diffuse", 0, diffuse, nullptr, nullptr);
    ss.register_closure("sheen", 17, sheen, nullptr, nullptr);
    ASSERT_TRUE(ss.LoadMemoryCompiledShader("mix", kMix));
    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("g");
    ASSERT_TRUE(ss.Shader("surface", "mix", "m"));
    ASSERT_TRUE(ss.ShaderGroupEnd());
    std::string one;
    for (int t = 0; t < 8; ++t) {
        one += shadeAll(ss, *g, t * 64, 64);
    }
    std::vector<std::string> parts(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; each thread then writes
        // only its own element of the presized vector.
        threads.emplace_back(
            [&, t] { parts[static_cast<size_t>(t)] = shadeAll(ss, *g, t * 64, 64); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::string many;
    // Joining by index, not by finishing order, restores the point order 0 to 511 used for the
    // single-thread text.
    for (const std::string& p : parts) {
        many += p;
    }
    EXPECT_EQ(many, one);
    // This is point 1: u = 1/64 = 0.015625, the diffuse weight is 1 - u = 0.984375, and o = u *
    // 0.25 = 0.00390625.
    EXPECT_NE(one.find("add(mul(0.984375 0.984375 0.984375, diffuse#0(w 1 1 1; 0 0 1; )), "
                       "mul(0.015625 0.015625 0.015625, sheen#17(w 1 1 1; 0 0 1 0.25; ))) "
                       "\"0.00390625\""),
              std::string::npos)
        << one.substr(0, 400);
}

} // namespace
