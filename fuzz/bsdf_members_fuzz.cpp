// A members text from the fuzzer through the members reader; whatever it accepts is set up at
// the harness point and asked its info answers and one eval, which must stay finite for the
// finite inputs the reader lets through.
#include "tools/kova/common/render/bsdf_harness.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KUtils;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<kovatool::ClosureMember> members;
    std::string error;
    if (!kovatool::parseClosureMembers(text, members, error)) {
        if (error.empty() || !members.empty()) {
            std::abort();
        }
        return 0;
    }
    kovatool::BsdfHarness h(members, Vector(0, 0, 1), 1);
    h.look(Vector(0, 0.6f, -0.8f));
    KovaContext& ctx = h.context();
    BRDFSampler* b = h.brdf();
    Color white{1, 1, 1}, white2{1, 1, 1};
    b->getDiffuseColor(white);
    b->getLightMult(white2);
    b->getTransparency(ctx);
    h.list().getBSDFTransparency(ctx);
    b = h.list().getBRDF(h.side());
    b->getCoverage(ctx, Color{1, 1, 1});
    b->getSelfIllumination(ctx);
    const Vector n = b->getDiffuseNormal(ctx);
    Color light{1, 1, 1}, unscaled{1, 1, 1};
    const Color e = b->eval(ctx, Vector(0.6f, 0, 0.8f), light, unscaled, 1e18f, 3);
    // Huge finite inputs may overflow to infinity; NaN would mean a formula went astray on them.
    if (std::isnan(e.r) || std::isnan(e.g) || std::isnan(e.b) || std::isnan(n.x)) {
        std::abort();
    }
    return 0;
}
