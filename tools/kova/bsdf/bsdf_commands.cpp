// kova bsdf list | eval | sample | info | furnace: the family's closure lists at the harness point.
#include "tools/kova/command.h"
#include "tools/kova/common/render/bsdf_harness.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kovatool {

namespace {

using namespace KUtils;

// Answers questions about a closure list read from a JSON file: its value for given directions,
// its draws, its derived properties and its albedo found in two ways. Four of the five commands
// turn their options into a BsdfHarness through harnessOf, point it at a view with look, and then
// work through its brdf() and context(); the fifth prints the known adders. The look call has to
// come before the others so that they answer for the view asked for. Helpers print their own error
// and hand back the exit status, which a command just passes on.
constexpr double kPi = 3.14159265358979323846;

// stdout is flushed first so that results already printed come out ahead of the message when both
// streams go to one place. The result 1 is the exit status, which lets callers write return
// fail(...).
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova bsdf: %s\n", message.c_str());
    return 1;
}

// Options shared by the commands that take a closure list. A command registers just the ones it
// needs and the rest keep these defaults, so the defaults have to pass the checks in harnessOf:
// bsdf eval has no --seed and relies on 1. count starts at 0, which countOf refuses, so the
// commands that draw make --count required.
struct Common {
    std::string members;
    std::string normal; // X,Y,Z; empty: (0, 0, 1)
    std::string view = "0,0,-1";
    long long count = 0;
    int kind = 0;
    long long seed = 1;
};

void addCommon(CLI::App& app, Common& c) {
    app.add_option("MEMBERS", c.members, "a JSON file: one member object or {\"members\": [...]}")
        ->required();
    app.add_option("--normal", c.normal, "the shading normal (default 0,0,1)")->type_name("X,Y,Z");
}

// The harness of the options, or null with the error printed.
std::unique_ptr<BsdfHarness> harnessOf(const Common& c, int& status) {
    // status is written on failure only, so callers look at the pointer first and use status just
    // when it is null.
    std::vector<ClosureMember> members;
    std::string error;
    if (!loadClosureMembers(c.members, members, error)) {
        status = fail(error);
        return nullptr;
    }
    Vector n(0, 0, 1);
    if (!c.normal.empty() && !parseDirection(c.normal, n)) {
        status = fail("--normal " + c.normal + ": expected a non-zero X,Y,Z");
        return nullptr;
    }
    // The seed is held as a long long so that a number out of range is seen here; cast straight to
    // uint32_t, -1 would become 4294967295 and 4294967296 would become 0.
    if (c.seed < 0 || c.seed > 4294967295ll) {
        status = fail("--seed " + std::to_string(c.seed) + ": expected 0..4294967295");
        return nullptr;
    }
    return std::make_unique<BsdfHarness>(std::move(members), n, uint32_t(c.seed));
}

bool viewOf(const Common& c, Vector& v, int& status) {
    if (!parseDirection(c.view, v)) {
        status = fail("--view " + c.view + ": expected a non-zero X,Y,Z");
        return false;
    }
    return true;
}

// The upper limit keeps the draw index inside an int and the sample position below 1 as a float.
// The last of 10000000 draws has u = 0.99999995, which rounds to about 0.99999994; from 16777216
// draws on it would round to 1.
bool countOf(const Common& c, int& status) {
    if (c.count < 1 || c.count > 10000000) {
        status = fail("--count " + std::to_string(c.count) + ": expected 1..10000000");
        return false;
    }
    return true;
}

// Nine significant digits are enough to read the same float back. No blank or newline is added, so
// callers place their own.
void printColour(const Color& c) {
    std::printf("%.9g %.9g %.9g", c.r, c.g, c.b);
}

// --- list

struct ListArgs {};

int runList(const ListArgs&) {
    for (const std::string& line : closureAdderLines()) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

const Command<ListArgs> kList{"bsdf list", "list the adders with their keys and defaults",
                              "Prints every adder a member may name, with its keys and their "
                              "defaults, one line each.\n",
                              [](CLI::App&, ListArgs&) {}, runList};

// --- eval

struct EvalArgs {
    Common c;
    std::string pairs;
    int flags = 3;
    double prob = 1e18;
};

int runEval(const EvalArgs& a) {
    int status = 0;
    auto h = harnessOf(a.c, status);
    if (!h) {
        return status;
    }
    if (a.flags < 0 || a.flags > 255) {
        return fail("--flags " + std::to_string(a.flags) + ": expected 0..255");
    }
    if (!std::isfinite(a.prob)) {
        return fail("--prob: expected a finite number");
    }
    std::ifstream in(a.pairs);
    if (!in) {
        return fail(a.pairs + ": cannot be read");
    }
    std::string line;
    // Lines are evaluated and printed as they are read, so a bad line stops the run with the
    // results of the earlier lines already out. A blank line holds no numbers and counts as bad.
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        float v[6];
        std::string rest;
        int got = 0;
        while (got < 6 && fields >> v[got]) {
            ++got;
        }
        // Exactly six numbers are accepted: "0 0 -1 0 0" leaves got at 5, and a seventh word is
        // caught because the read into rest then succeeds.
        if (got != 6 || (fields >> rest)) {
            return fail(a.pairs + ": line " + std::to_string(number) +
                        ": expected six numbers vx vy vz lx ly lz");
        }
        Vector view(v[0], v[1], v[2]), light(v[3], v[4], v[5]);
        const float lv = std::sqrt(dot(view, view)), ll = std::sqrt(dot(light, light));
        // Written as !(length > 0) so that a NaN length is refused along with zero. An infinite
        // length is refused as well, since its reciprocal would be 0.
        if (!(lv > 0.0f) || !(ll > 0.0f) || !std::isfinite(lv) || !std::isfinite(ll)) {
            return fail(a.pairs + ": line " + std::to_string(number) + ": a zero vector");
        }
        // The harness is turned to this pair's view before eval runs. The view is divided by its
        // length, so (0, 0, -2) is looked at as (0, 0, -1).
        h->look(view * (1.0f / lv));
        // Fresh whites for each pair: eval may change lightColor, whose final value makes up the
        // last three columns, and a change left by one pair must not feed into the next.
        Color lightColor{1, 1, 1}, unscaled{1, 1, 1};
        const Color c = h->brdf()->eval(h->context(), light * (1.0f / ll), lightColor, unscaled,
                                        float(a.prob), a.flags);
        printColour(c);
        std::printf(" ");
        printColour(lightColor);
        std::printf("\n");
    }
    return 0;
}

const Command<EvalArgs> kEval{
    "bsdf eval", "evaluate a closure list for pairs of view and light directions",
    "Reads MEMBERS and FILE (lines \"vx vy vz lx ly lz\": V towards the surface, L towards the\n"
    "light) and prints one line per pair, \"R G B LR LG LB\": eval with a white light colour,\n"
    "the light probability P and the flags N, then the light colour as eval left it.\n",
    [](CLI::App& app, EvalArgs& a) {
        addCommon(app, a.c);
        app.add_option("--pairs", a.pairs, "the pairs file")->required()->type_name("FILE");
        app.add_option("--flags", a.flags, "eval's flags, 0..255 (default 3)")->type_name("N");
        app.add_option("--prob", a.prob, "the light probability (default 1e18)")->type_name("P");
    },
    runEval};

// --- sample

struct SampleArgs {
    Common c;
};

int runSample(const SampleArgs& a) {
    int status = 0;
    Vector view;
    // These checks need no file, so they run before harnessOf loads the members. The || stops at
    // the first failure, so one message is printed and status belongs to it.
    if (!viewOf(a.c, view, status) || !countOf(a.c, status)) {
        return status;
    }
    auto h = harnessOf(a.c, status);
    if (!h) {
        return status;
    }
    h->look(view);
    KovaContext& ctx = h->context();
    for (long long i = 0; i < a.c.count; ++i) {
        // u is the middle of the i-th of count equal parts of [0, 1], so 4 draws take 0.125,
        // 0.375, 0.625 and 0.875. The division is done in double and rounded to float once.
        const float u = float((double(i) + 0.5) / double(a.c.count));
        int id = int(i);
        KovaContext* nc = h->brdf()->getNewContext(ctx, id, a.c.kind);
        // A draw without a context still gets an output line, so line i stays draw i, and there is
        // nothing to release.
        if (!nc) {
            std::printf("u %.9g none\n", u);
            continue;
        }
        // Set before setupContext so that the draw's own index is in place when its ray is worked
        // out.
        nc->sampleSequenceIndex = int(i);
        const float answer = h->brdf()->setupContext(ctx, *nc, u, a.c.kind);
        std::printf("u %.9g dir %.9g %.9g %.9g density %.9g weight ", u, nc->rayDir.x, nc->rayDir.y,
                    nc->rayDir.z, nc->sampleDensity);
        printColour(nc->spawnWeight);
        std::printf(" answer %.9g\n", answer);
        // Handed back only after its fields are printed, since nc must not be read once it is
        // released. The loop thus holds one context of its own at a time.
        ctx.releaseContext(nc);
    }
    return 0;
}

// Shared by sample and furnace, whose loops form u and id in the same way, so equal options take
// both through the same sequence of u, id and kind.
void addDraws(CLI::App& app, Common& c) {
    addCommon(app, c);
    app.add_option("--view", c.view, "the view, towards the surface")
        ->required()
        ->type_name("X,Y,Z");
    app.add_option("--count", c.count, "draws, 1..10000000")->required()->type_name("N");
    app.add_option("--kind", c.kind, "the draws' kind (default 0)")->type_name("K");
    app.add_option("--seed", c.seed, "the sampler's seed (default 1)")->type_name("S");
}

const Command<SampleArgs> kSample{
    "bsdf sample", "draw secondary rays from a closure list",
    "Draw i of N takes u = (i + 0.5) / N, getNewContext(ctx, id, K) and setupContext(ctx, nc, u,\n"
    "K) and prints \"u U dir X Y Z density D weight R G B answer A\", or \"u U none\" when no\n"
    "context was given; the second sampler value of a draw comes from the seed S.\n",
    [](CLI::App& app, SampleArgs& a) { addDraws(app, a.c); }, runSample};

// --- info

struct InfoArgs {
    Common c;
};

// The longest number %.9g gives for a float has 15 characters, as in -1.17549435e-38, so three of
// them with brackets and separators take about 51 of the 128.
std::string jsonColour(const Color& c) {
    char text[128];
    std::snprintf(text, sizeof text, "[%.9g, %.9g, %.9g]", c.r, c.g, c.b);
    return text;
}

int runInfo(const InfoArgs& a) {
    int status = 0;
    Vector view;
    if (!viewOf(a.c, view, status)) {
        return status;
    }
    auto h = harnessOf(a.c, status);
    if (!h) {
        return status;
    }
    h->look(view);
    KovaContext& ctx = h->context();
    GLSLBSDFList& list = h->list();
    BRDFSampler* b = h->brdf();
    // In the keys' order; the core's getBSDFTransparency asks the list for side 0, so the
    // view's side is chosen again behind it.
    const int flags = b->getBRDFFlags(ctx);
    // Two separate whites, so that a change one call makes to its argument cannot carry over into
    // the other call.
    Color white{1, 1, 1}, white2{1, 1, 1};
    const Color diffuse = b->getDiffuseColor(white);
    const Color mult = b->getLightMult(white2);
    const Color t = b->getTransparency(ctx);
    const Color bsdfT = list.getBSDFTransparency(ctx);
    b = list.getBRDF(h->side());
    // Opacity as 1 minus the transparency per channel, cut off at 0: a transparency of (0.25, 1,
    // 1.5) gives (0.75, 0, 0). getCoverage takes this as its input.
    const Color alpha{std::max(1.0f - t.r, 0.0f), std::max(1.0f - t.g, 0.0f),
                      std::max(1.0f - t.b, 0.0f)};
    const Color coverage = b->getCoverage(ctx, alpha);
    const Color self = b->getSelfIllumination(ctx);
    const int samples = b->getSampleCount(ctx);
    const Vector n = b->getDiffuseNormal(ctx);
    std::printf("{\"side\": %d, \"hasBRDF\": %s, \"flags\": %d, \"diffuseColor\": %s, "
                "\"lightMult\": %s, \"transparency\": %s, \"bsdfTransparency\": %s, "
                "\"coverage\": %s, \"selfIllumination\": %s, \"sampleCount\": %d, "
                "\"diffuseNormal\": [%.9g, %.9g, %.9g], \"members\": %d}\n",
                h->side(), b ? "true" : "false", flags, jsonColour(diffuse).c_str(),
                jsonColour(mult).c_str(), jsonColour(t).c_str(), jsonColour(bsdfT).c_str(),
                jsonColour(coverage).c_str(), jsonColour(self).c_str(), samples, n.x, n.y, n.z,
                list.memberCount);
    return 0;
}

const Command<InfoArgs> kInfo{
    "bsdf info", "the answers of a closure list's operations at the harness point",
    "Prints one JSON object: side, hasBRDF, flags, diffuseColor, lightMult, transparency,\n"
    "bsdfTransparency, coverage, selfIllumination, sampleCount, diffuseNormal, members.\n",
    [](CLI::App& app, InfoArgs& a) {
        addCommon(app, a.c);
        app.add_option("--view", a.c.view, "the view, towards the surface")
            ->required()
            ->type_name("X,Y,Z");
    },
    runInfo};

// --- furnace

struct FurnaceArgs {
    Common c;
};

int runFurnace(const FurnaceArgs& a) {
    int status = 0;
    Vector view;
    if (!viewOf(a.c, view, status) || !countOf(a.c, status)) {
        return status;
    }
    auto h = harnessOf(a.c, status);
    if (!h) {
        return status;
    }
    h->look(view);
    KovaContext& ctx = h->context();
    // The sums are kept in double because up to ten million float terms are added, and a float sum
    // would lose the small ones.
    double sampled[3] = {0, 0, 0};
    for (long long i = 0; i < a.c.count; ++i) {
        const float u = float((double(i) + 0.5) / double(a.c.count));
        int id = int(i);
        KovaContext* nc = h->brdf()->getNewContext(ctx, id, a.c.kind);
        // A draw without a context is left out of the sums but not out of the divisor n. With 100
        // draws, 20 of them without a context and the others worth 1, the mean is 0.8.
        if (!nc) {
            continue;
        }
        nc->sampleSequenceIndex = int(i);
        const float answer = h->brdf()->setupContext(ctx, *nc, u, a.c.kind);
        sampled[0] += double(nc->spawnWeight.r) * answer;
        sampled[1] += double(nc->spawnWeight.g) * answer;
        sampled[2] += double(nc->spawnWeight.b) * answer;
        ctx.releaseContext(nc);
    }
    // (1 / pi) x the integral of eval over the sphere: a 256 x 512 midpoint grid in cos and phi.
    double integrated[3] = {0, 0, 0};
    const int nt = 256, np = 512;
    for (int i = 0; i < nt; ++i) {
        // Midpoints in the cosine: the first is -1 + 1/256 = -0.99609375 and the last its
        // opposite, so the poles are not hit. Equal steps in cosine and phi cut the sphere into
        // cells of equal solid angle, which is why the terms below need no weight of their own.
        const double c = -1.0 + 2.0 * (i + 0.5) / nt;
        const double s = std::sqrt(std::max(0.0, 1.0 - c * c));
        for (int j = 0; j < np; ++j) {
            const double phi = 2.0 * kPi * (j + 0.5) / np;
            const Vector l(float(s * std::cos(phi)), float(s * std::sin(phi)), float(c));
            Color light{1, 1, 1}, unscaled{1, 1, 1};
            // Called for directions on both sides of the surface. The result is summed as it
            // stands, with no cosine factor applied here.
            const Color e = h->brdf()->eval(ctx, l, light, unscaled, 1e18f, 3);
            integrated[0] += e.r;
            integrated[1] += e.g;
            integrated[2] += e.b;
        }
    }
    // The solid angle of a cell, (2 / 256) x (2 pi / 512), over pi: about 3.05e-5. An eval of 1
    // everywhere would sum to 131072 and come out as 4, which is the sphere's 4 pi over pi.
    const double cell = (2.0 / nt) * (2.0 * kPi / np) / kPi;
    const double n = double(a.c.count);
    std::printf("sampled %.9g %.9g %.9g\n", sampled[0] / n, sampled[1] / n, sampled[2] / n);
    std::printf("integrated %.9g %.9g %.9g\n", integrated[0] * cell, integrated[1] * cell,
                integrated[2] * cell);
    return 0;
}

const Command<FurnaceArgs> kFurnace{
    "bsdf furnace", "a closure list's albedo by its draws and by integrating eval",
    "Prints \"sampled R G B\" (the mean over N draws of kind K of weight x answer, a draw without\n"
    "context counting 0) and \"integrated R G B\" ((1 / pi) x the integral of eval over the\n"
    "sphere, flags 3, probability 1e18, on a 256 x 512 midpoint grid in cos(theta) and phi).\n",
    [](CLI::App& app, FurnaceArgs& a) { addDraws(app, a.c); }, runFurnace};

} // namespace

} // namespace kovatool
