// kova texture plane --pattern P WxH -o OUT.png [--filter trilinear|box|ewa|probes|axis|all]
// [--size WxH] [--repeat R] [--wrap M] [filter options]: a textured ground plane seen at a
// grazing angle, where aliasing and the filters' work can be seen side by side.
#include "tools/kova/command.h"
#include "tools/kova/common/texture_picture.h"
#include "tools/kova/texture/texture_lookup.h"
#include "tools/kova/texture/texture_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kovatool {

namespace {

// The member initialisers are the command's defaults, since an option absent from the command line
// leaves its field alone. size stays text until run parses it, and an empty filter.filter means
// trilinear.
struct Args {
    SourceSpec texture;
    OutputFile out;
    std::string size = "512x256";
    float repeat = 8.0f;
    int wrap = 1;
    int threads = 1;
    TextureFilterOptions filter;
};

// Texture coordinates of a point of the image (pixel units, y down): the near edge at the
// bottom repeats the texture `repeat` times across; rows recede to a horizon at a tenth of
// the height.
struct Plane {
    // Size of one filter's panel in pixels, not of the whole picture, which widens with the number
    // of filters.
    int width, height;
    float repeat;

    // Perspective comes from scaling u and v by depth = 1 / t. With height 256 and repeat 8 the
    // horizon is y = 25.6: at y = 256 depth is 1, u runs from -3.5 to 4.5 and v is -3; at y =
    // 140.8, t is 0.5, depth is 2, u spans 16 repeats and v is -7.
    bool uv(float x, float y, KUtils::TexUV* out) const {
        const float horizon = 0.1f * float(height);
        const float t = (y - horizon) / (float(height) - horizon); // 1 at the bottom edge
        // The negated test also catches NaN, and it keeps t = 0, the horizon itself, away from the
        // division below. out is left unset.
        if (!(t > 0.0f)) {
            return false;
        }
        const float depth = 1.0f / t;
        out->u = (x / float(width) - 0.5f) * repeat * depth + 0.5f;
        out->v = 1.0f - depth * repeat * 0.5f;
        return true;
    }
};

// Rows go to the threads in groups of one row a thread; the cache is collected after each
// group, where no lookup runs (after each row on one thread).
void render(SourceBuffer& made, const Plane& plane, const std::string& kind, int wrap, int threads,
            RgbaPicture& picture, int x0) {
    KUtils::MipMapBmpFloatBuf& b = *made.buffer;
    const bool trilinear = kind == "trilinear";
    // A call writes only row y of its own panel, so rows can run at the same time without a lock.
    const auto row = [&](int y) {
        for (int x = 0; x < plane.width; ++x) {
            KUtils::TexUV p, right, below;
            const float cx = float(x) + 0.5f, cy = float(y) + 0.5f;
            float* texel = picture.texel(x0 + x, y);
            if (!plane.uv(cx, cy, &p) || !plane.uv(cx + 1, cy, &right) ||
                !plane.uv(cx, cy + 1, &below)) {
                // Above the horizon the pixel is fully transparent, unlike the opaque gaps between
                // panels. The right neighbour shares the centre's y and the lower one has a larger
                // t, so the centre's test decides.
                texel[0] = texel[1] = texel[2] = texel[3] = 0.0f;
                continue;
            }
            // Differences over one pixel serve as the derivatives. v depends on y alone, so dx.v
            // is 0; at the bottom edge dx.u is repeat / width, with the defaults 8 / 512 =
            // 0.015625.
            const KUtils::TexUV dx{right.u - p.u, right.v - p.v}, dy{below.u - p.u, below.v - p.v};
            const KUtils::TexColor c =
                trilinear
                    ? b.lookupTrilinear(
                          p, {std::fabs(dx.u) + std::fabs(dy.u), std::fabs(dx.v) + std::fabs(dy.v)},
                          wrap)
                    : b.filteredLookup(p, dx, dy, wrap);
            std::memcpy(texel, c.rgba, sizeof c.rgba);
        }
    };
    // Needs threads of at least 1, which addThreadsOption enforces, or the loop would not advance.
    // 256 rows on 6 threads make 42 full groups and a last one of 4, hence the min.
    for (int y0 = 0; y0 < plane.height; y0 += threads) {
        made.collect();
        const int rows = std::min(threads, plane.height - y0);
        forEachItem(made, rows, threads, [&](int i) { row(y0 + i); });
    }
}

// Checks its own options before makeSourceBuffer, so a wrong --size or --filter is reported
// without loading a texture. The chosen filters then share one buffer and one picture, each drawn
// into its own panel.
int run(const Args& a) {
    const std::string& out = a.out.path();
    Plane plane{0, 0, a.repeat};
    if (!parseSize(a.size.c_str(), &plane.width, &plane.height) || plane.width > 8192 ||
        plane.height > 8192) {
        usageError("--size expects WxH (1 to 8192 each): '" + a.size + "'");
    }
    if (!(a.repeat > 0.0f) || !std::isfinite(a.repeat)) {
        usageError("--repeat expects a positive number");
    }
    const std::vector<std::string> all = {"trilinear", "box", "ewa", "probes", "axis"};
    std::vector<std::string> kinds;
    const std::string filter = a.filter.filter.empty() ? "trilinear" : a.filter.filter;
    if (filter == "all") {
        kinds = all;
    } else if (filter == "trilinear" || filterKindOf(filter) >= 0) {
        kinds = {filter};
    } else {
        // The code below relies on usageError not returning: with kinds empty the picture's width
        // would come out as -4.
        usageError("unknown filter '" + filter + "' (trilinear, box, ewa, probes, axis, all)");
    }
    SourceBuffer made;
    if (const int rc = makeSourceBuffer(a.texture, made)) {
        return rc;
    }
    constexpr int kGap = 4;
    RgbaPicture picture;
    // There is one gap fewer than panels: five panels of 512 give 5 * 512 + 4 * 4 = 2576, a single
    // one just 512.
    picture.width = int(kinds.size()) * plane.width + (int(kinds.size()) - 1) * kGap;
    picture.height = plane.height;
    picture.rgba.assign(size_t(picture.width) * size_t(picture.height) * 4, 0.0f);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            picture.texel(x, y)[3] = 1.0f; // the gaps are opaque black
        }
    }
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] != "trilinear") {
            // The filter settings live in the shared buffer, so they change here, between two
            // renders, while no lookup runs. Trilinear has no filter kind and skips this.
            applyFilter(*made.buffer, a.filter, filterKindOf(kinds[i]));
        }
        render(made, plane, kinds[i], a.wrap, a.threads, picture, int(i) * (plane.width + kGap));
    }
    std::string error;
    if (!writePicturePng(out, picture, error)) {
        std::fprintf(stderr, "kova texture: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %d x %d", out.c_str(), picture.width, picture.height);
    for (const std::string& k : kinds) {
        std::printf(" %s", k.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
    // render collects before each group of rows, so what the last group evicted is still waiting
    // here.
    made.collect();
    made.printCache();
    return 0;
}

const Command<Args> kCommand{
    "texture plane", "a ground plane at a grazing angle through the filters",
    "Renders the texture (an image file, or --pattern P WxH) on a ground plane seen at a grazing "
    "angle: the near edge at the\n"
    "bottom repeats the texture R times across and the plane recedes to a horizon near the\n"
    "top. Each pixel looks up its centre with the derivatives to its right and lower\n"
    "neighbours: trilinear through lookupTrilinear with the footprint (|du/dx| + |du/dy|,\n"
    "|dv/dx| + |dv/dy|), the other filters through filteredLookup. --filter all puts the\n"
    "five side by side (trilinear, box, ewa, probes, axis) with 4-pixel gaps. --threads N\n"
    "spreads the rows over N threads; the picture is the same for any N.\n",
    [](CLI::App& app, Args& a) {
        addSourceOptions(app, a.texture);
        addOutputFile(app, a.out, "OUT", "the PNG to write", "OUT.png");
        app.add_option("--filter", a.filter.filter,
                       "trilinear (default), box, ewa, probes, axis or all")
            ->type_name("F");
        app.add_option("--size", a.size, "the picture's size (default 512x256)")->type_name("WxH");
        app.add_option("--repeat", a.repeat, "repeats across the near edge (default 8)")
            ->type_name("R");
        app.add_option("--wrap", a.wrap, "0 clamp, 1 tile (default), 2 tile u, 3 tile v")
            ->type_name("M");
        addFilterOptions(app, a.filter);
        addThreadsOption(app, a.threads);
    },
    run};

} // namespace
} // namespace kovatool
