/*
 * Turns grid options from the command line into a volume shader ready to render, in three steps
 * that run in order. loadGridInput parses the text and fills a frame's channels from synthetic
 * shapes or raw float files. applyGridInput shares those channels with shader slots, sets the
 * table pointers and applies single settings. prepareForLooking then picks flags from the slots
 * that are present. The shader keeps pointers into the GridInput's tables, so that object must
 * outlive their use. Failures return false with a message in error, which the caller reports.
 */
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/util/log_message.h"
#include "fluid/volume/grid_light_cache.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kovatool {

using namespace TrnVolume;

namespace {

// Accepts decimal, 0x hexadecimal and leading-zero octal, so 0x10 is 16 and 010 is 8. Empty text,
// trailing characters and numbers too large for long long are refused.
bool parseInt(const std::string& text, long long& v) {
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0' && errno == 0;
}

// Splits at the first equals sign, so 2=a=b.raw gives 2 and a=b.raw. The left part must not be
// empty; the right part may be, and is left to the caller to judge.
bool splitPair(const std::string& text, std::string& a, std::string& b) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    a = text.substr(0, eq);
    b = text.substr(eq + 1);
    return true;
}

// Little-endian float32 values of a whole file; false with a message when it cannot be read.
bool readFloats(const std::string& path, std::vector<float>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be opened";
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff bytes = in.tellg();
    in.seekg(0);
    // tellg gives -1 on failure, which the first test catches. The upper limit is 16 GiB, or 2^32
    // floats. An empty file passes here with no values, and callers compare the count with what
    // they need.
    if (bytes < 0 || bytes % 4 != 0 || bytes > (int64_t(1) << 34)) {
        error = path + ": not a file of float32 values";
        return false;
    }
    out.resize(size_t(bytes / 4));
    in.read(reinterpret_cast<char*>(out.data()), bytes);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    return true;
}

// A Gaussian centred in the grid, with a standard deviation of spread times the size along each
// axis. For 64 cells and spread 0.18 the centre is 31.5 and the deviation 11.52 cells; a point
// that far out along one axis gets exp(-0.5), about 0.61. The division needs n of at least 1,
// which holds because fill calls it only for existing cells.
float smokeBlob(int x, int y, int z, const int n[3], float spread) {
    float r2 = 0.0f;
    const float c[3] = {float(x), float(y), float(z)};
    for (int a = 0; a < 3; ++a) {
        const float d = (c[a] - 0.5f * float(n[a] - 1)) / (spread * float(n[a]));
        r2 += d * d;
    }
    return std::exp(-0.5f * r2);
}

} // namespace

// Sends the module's log to stderr, so that stdout carries just the results a command prints.
void logToStderr() {
    TRNUtils::setLogFile("/dev/stderr");
}

// Succeeds only for exactly n numbers separated by commas. On failure out may hold the numbers
// read so far.
bool parseFloatList(const std::string& text, std::vector<float>& out, size_t n) {
    out.clear();
    size_t at = 0;
    // The loop also runs when at equals the length, so a trailing comma as in 1,2, yields an empty
    // part and is refused rather than ignored.
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string part =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        errno = 0;
        const float v = std::strtof(part.c_str(), &end);
        if (part.empty() || *end != '\0') {
            return false;
        }
        out.push_back(v);
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return out.size() == n;
}

// Only collects text into o, which must still exist when the command line is parsed. The values
// are checked later by loadGridInput and applyGridInput, whose messages can quote what was typed.
void addGridInputOptions(CLI::App& app, GridInputOptions& o) {
    app.add_option("--grid", o.grid,
                   "the grid's cells along x, y, z (64,64,64 for a synthetic fill)")
        ->type_name("NX,NY,NZ");
    app.add_option("--channel", o.channels,
                   "cache channel ID from FILE: little-endian float32, x fastest, NX*NY*NZ values")
        ->type_name("ID=FILE");
    app.add_option("--synthetic", o.synthetic,
                   "fill the grid: smoke-blob, fire-in-smoke, sphere or constant:V (smoke in "
                   "channel 2, temperature in channel 1)")
        ->type_name("NAME");
    app.add_option("--bind", o.binds,
                   "shader slot SLOT from cache channel ID (defaults: 2=2, and 0=1 when channel "
                   "1 is present)")
        ->type_name("SLOT=ID");
    app.add_option("--set", o.sets, "a shader setting by its field name")->type_name("FIELD=VALUE");
    app.add_option("--flags", o.flags, "the shader's flags word")->type_name("HEX");
    app.add_option("--lut", o.luts,
                   "a lookup table: emission or diffuse (8000 x 3 floats), fireOpacity or "
                   "transparency (8000 floats)")
        ->type_name("NAME=FILE");
}

// Settles the size first, since channels are allocated and checked against it. Synthetic fills
// come next, then channel files, tables and bindings.
bool loadGridInput(const GridInputOptions& o, GridInput& in, std::string& error) {
    std::vector<float> v;
    // An explicit size wins over the 64 cells of a synthetic fill, so both options can be
    // combined.
    if (!o.grid.empty()) {
        if (!parseFloatList(o.grid, v, 3)) {
            error = "--grid '" + o.grid + "' must be three integers NX,NY,NZ";
            return false;
        }
        // The sizes were parsed as floats, which hold integers of this range exactly. Comparing
        // with floor refuses 64.5, and also nan, which is unequal to itself.
        for (int a = 0; a < 3; ++a) {
            // Negative sizes go to the shader, which takes them as 0.
            if (v[a] != std::floor(v[a]) || v[a] < -4096.0f || v[a] > 4096.0f) {
                error = "--grid '" + o.grid + "' must be three integers from -4096 to 4096";
                return false;
            }
            in.size[a] = int(v[a]);
        }
        in.hasGrid = true;
    } else if (!o.synthetic.empty()) {
        in.size[0] = in.size[1] = in.size[2] = 64;
        in.hasGrid = true;
    } else if (!o.channels.empty()) {
        error = "--channel needs --grid";
        return false;
    }
    if (in.hasGrid) {
        in.frame = std::make_unique<TorvaneFrameData>();
        for (int a = 0; a < 3; ++a) {
            // The frame gets sizes clamped to 0 while in.size keeps the sign: -8 allocates no
            // cells here but reaches the shader as -8.
            in.frame->gridSize[a] = in.size[a] > 0 ? in.size[a] : 0;
        }
    }
    const int32_t* n3 = in.frame ? in.frame->gridSize : in.size;
    // Widened before multiplying, because 4096 cubed is about 6.9e10 and does not fit in 32 bits.
    const int64_t cells = int64_t(n3[0]) * n3[1] * n3[2];
    // Allocates one channel and calls f once per cell, x fastest, then y, then z. The file
    // channels below depend on this order. The mask bit is set only after the data is in place, so
    // id 2 adds 4 to the mask on success.
    auto fill = [&](int id, auto f) {
        ChannelSlot& slot = in.frame->slots[id];
        slot.reset();
        if (!slot.allocate(in.frame->gridSize)) {
            return false;
        }
        float* data = slot.values();
        int64_t i = 0;
        const int32_t* n = in.frame->gridSize;
        for (int z = 0; z < n[2]; ++z) {
            for (int y = 0; y < n[1]; ++y) {
                for (int x = 0; x < n[0]; ++x) {
                    data[i++] = f(x, y, z);
                }
            }
        }
        in.frame->channelMask |= 1 << id;
        return true;
    };
    if (!o.synthetic.empty()) {
        const std::string& s = o.synthetic;
        const int32_t* n = in.frame->gridSize;
        bool ok = true;
        if (s == "smoke-blob") {
            ok = fill(2, [&](int x, int y, int z) { return smokeBlob(x, y, z, n, 0.18f); });
        } else if (s == "fire-in-smoke") {
            // The temperature blob peaks near 2000 and is narrower than the smoke, so the fire
            // sits inside it. If the smoke cannot be allocated, the second fill is skipped.
            ok = fill(2, [&](int x, int y, int z) { return smokeBlob(x, y, z, n, 0.2f); }) &&
                 fill(1,
                      [&](int x, int y, int z) { return 2000.0f * smokeBlob(x, y, z, n, 0.08f); });
        } else if (s == "sphere") {
            // Distances are fractions of the grid's size, so the radius is 0.35 of each axis, or
            // 22.4 cells out of 64. On a grid with unequal sides the shape becomes an ellipsoid.
            ok = fill(2, [&](int x, int y, int z) {
                float r2 = 0.0f;
                const int c[3] = {x, y, z};
                for (int a = 0; a < 3; ++a) {
                    const float d = (float(c[a]) - 0.5f * float(n[a] - 1)) / float(n[a]);
                    r2 += d * d;
                }
                return r2 < 0.35f * 0.35f ? 1.0f : 0.0f;
            });
        } else if (s.rfind("constant:", 0) == 0) {
            char* end = nullptr;
            // Skips the 9 characters of the prefix, so constant:0.5 leaves 0.5.
            const std::string t = s.substr(9);
            const float c = std::strtof(t.c_str(), &end);
            if (t.empty() || *end) {
                error = "--synthetic '" + s + "': constant:V needs a number";
                return false;
            }
            ok = fill(2, [c](int, int, int) { return c; });
        } else {
            error =
                "--synthetic '" + s + "' is not smoke-blob, fire-in-smoke, sphere or constant:V";
            return false;
        }
        if (!ok) {
            error = "not enough memory for the grid";
            return false;
        }
    }
    // Runs after the synthetic fill, so a file for channel 2 replaces the synthetic smoke while a
    // synthetic channel 1 stays.
    for (const std::string& c : o.channels) {
        std::string a, b;
        long long id = 0;
        if (!splitPair(c, a, b) || !parseInt(a, id) || id < 1 || id > 31) {
            error = "--channel '" + c + "' must be ID=FILE with a cache channel id from 1 to 31";
            return false;
        }
        if (!readFloats(b, v, error)) {
            return false;
        }
        // Must come before fill, because the lambda below reads v without a bounds check. A grid
        // of 64,64,64 needs 262144 floats.
        if (int64_t(v.size()) != cells) {
            error = b + ": expected " + std::to_string(cells) + " floats, found " +
                    std::to_string(v.size());
            return false;
        }
        // Ignores the coordinates and hands out the file's values by a running index, which works
        // because fill visits cells in the file's own order.
        if (!fill(int(id), [&, i = int64_t(0)](int, int, int) mutable { return v[size_t(i++)]; })) {
            error = "not enough memory for the grid";
            return false;
        }
    }
    for (const std::string& l : o.luts) {
        std::string name, file;
        if (!splitPair(l, name, file)) {
            error = "--lut '" + l + "' must be NAME=FILE";
            return false;
        }
        const bool colour = name == "emission" || name == "diffuse";
        if (!colour && name != "fireOpacity" && name != "transparency") {
            error = "--lut '" + name + "' is not emission, diffuse, fireOpacity or transparency";
            return false;
        }
        if (!readFloats(file, v, error)) {
            return false;
        }
        const size_t want = colour ? 8000 * 3 : 8000;
        // A colour table may also have 8000 floats, one per entry, which are read as grey.
        if (v.size() != want && !(colour && v.size() == 8000)) {
            error = file + ": expected " + std::to_string(want) + " floats, found " +
                    std::to_string(v.size());
            return false;
        }
        if (colour) {
            std::vector<Color>& t = name == "emission" ? in.emissionLut : in.diffuseLut;
            t.resize(8000);
            for (size_t i = 0; i < 8000; ++i) {
                // With 24000 floats, entry 1 takes floats 3, 4 and 5. With 8000, one value is
                // repeated for the three components.
                t[i] = v.size() == 8000 ? Color{v[i], v[i], v[i]}
                                        : Color{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
            }
        } else {
            (name == "fireOpacity" ? in.fireOpacityLut : in.transparencyLut) = v;
        }
    }
    for (const std::string& bnd : o.binds) {
        std::string a, b;
        long long slot = 0, id = 0;
        if (!splitPair(bnd, a, b) || !parseInt(a, slot) || !parseInt(b, id) || slot < 0 ||
            slot >= kChannelSlotCount || id < 0 || id > 31) {
            error = "--bind '" + bnd +
                    "' must be SLOT=ID with a slot from 0 to 14 and an id from 0 to 31";
            return false;
        }
        in.binds.push_back({int(slot), int(id)});
    }
    // A single --bind turns off both defaults, so a user who binds one slot has to list every slot
    // needed.
    if (o.binds.empty() && in.frame) {
        in.binds.push_back({kSlotTransparency, 2});
        if (in.frame->slots[1].present) {
            in.binds.push_back({kSlotEmission, 1});
        }
    }
    return true;
}

// Changes the shader as it goes, so on failure the shader may be partly set up and should not be
// rendered.
bool applyGridInput(const GridInputOptions& o, GridInput& in, VolumeShader& shader,
                    std::string& error) {
    if (!o.flags.empty()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long f = std::strtoull(o.flags.c_str(), &end, 16);
        // Refuses trailing characters, overflow and values above 32 bits. Digits are read in base
        // 16 with or without 0x, so 20 means 0x20.
        if (*end || errno || f > 0xffffffffull) {
            error = "--flags '" + o.flags + "' must be a hexadecimal 32-bit word";
            return false;
        }
        shader.flags = uint32_t(f);
    }
    if (in.hasGrid) {
        shader.setGridSize(in.size);
    }
    // Without a grid there is no frame to take channels from, so the bindings are ignored.
    for (const auto& [slot, id] : in.binds) {
        if (!in.frame) {
            break;
        }
        ChannelSlot* source = in.frame->getChannel(id);
        // A binding to an absent channel is skipped without an error. The default binding of
        // channel 2 relies on this when only other channels were loaded.
        if (!source || !source->present) {
            continue;
        }
        shader.channels[slot].share(*source);
        if (slot < 2) { // the ramp sources: normalised to their range
            float range[2];
            // For a temperature running from 0 to 2000 the scale is 0.0005 and the offset 0. A
            // maximum of 0 or less leaves the remap as it was, which also avoids dividing by 0.
            if (in.frame->channelRange(id, range) && range[1] > 0.0f) {
                shader.sourceRemap[slot].scale = 1.0f / range[1];
                shader.sourceRemap[slot].offset = -range[0] / range[1];
            }
        }
    }
    // These are plain pointers into in, so its tables must not be resized or destroyed while the
    // shader uses them. Null marks a table that was not given, and prepareForLooking tests for
    // that.
    shader.emissionLut = in.emissionLut.empty() ? nullptr : in.emissionLut.data();
    shader.diffuseLut = in.diffuseLut.empty() ? nullptr : in.diffuseLut.data();
    shader.fireOpacityLut = in.fireOpacityLut.empty() ? nullptr : in.fireOpacityLut.data();
    shader.transparencyLut = in.transparencyLut.empty() ? nullptr : in.transparencyLut.data();
    // Applied in the order given, so the last of several values for one field stands. Settings
    // ahead of a bad one have already taken effect when it fails.
    for (const std::string& s : o.sets) {
        std::string field, value;
        if (!splitPair(s, field, value) ||
            !setVolumeShaderParam(shader.params, field.c_str(), value.c_str())) {
            error = "--set '" + s + "': no such setting, or a value of the wrong kind";
            return false;
        }
    }
    return true;
}

// Needs a shader that has been through applyGridInput, as it reads the slots, the emission table
// and the grid size set there.
bool prepareForLooking(const GridInputOptions& options, const std::string& sampler, bool jitter,
                       bool cache, VolumeShader& shader, std::string& error) {
    // Static because a shader may keep a pointer to it after this function returns. It is filled
    // on the first call and not resized afterwards.
    static std::vector<Color> fireRamp;
    if (fireRamp.empty()) {
        fireRamp.resize(8000);
        for (size_t i = 0; i < 8000; ++i) {
            const float t = float(i) / 7999.0f;
            // Each component climbs from 0 to 1 over a third of the ramp, red first, then green,
            // then blue. At t = 0.5 red is 1, green 0.51 and blue 0, which the factor 6 turns into
            // 6, 3.06 and 0.
            auto part = [t](float from) {
                const float v = (t - from) * 3.0f;
                return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
            };
            fireRamp[i] = Color{part(0.0f), part(0.33f), part(0.66f)} * 6.0f;
        }
    }
    // An empty name keeps the current sampler, including one chosen with --set. Otherwise the
    // position in names is the stored value, so linear gives 1.
    if (!sampler.empty()) {
        const char* names[] = {"box", "linear", "spherical"};
        int kind = -1;
        for (int i = 0; i < 3; ++i) {
            kind = sampler == names[i] ? i : kind;
        }
        if (kind < 0) {
            error = "--sampler '" + sampler + "' is not box, linear or spherical";
            return false;
        }
        shader.params.sampler = kind;
    }
    // A flags word given by the user is taken as it is, and the defaults below are skipped. In
    // that case jitter and cache have no effect either.
    if (options.flags.empty()) {
        // jitter and cache can only clear their bits. Passing true leaves the shader's own setting
        // alone and does not turn the feature on.
        if (!jitter) {
            shader.flags &= ~kVolFlagJitter;
        }
        shader.flags |= kVolFlagVolumetric;
        if (shader.channels[kSlotTransparency].present) {
            shader.flags |= kVolFlagDiffuse;
        }
        if (shader.channels[kSlotEmission].present) {
            shader.flags |= kVolFlagEmission;
            shader.params.requestMask |= kReqEmission;
            // The built-in ramp steps in only when the user gave no emission table.
            if (!shader.emissionLut) {
                shader.emissionLut = fireRamp.data();
            }
        }
        if (!cache) {
            shader.flags &= ~kVolFlagLightCache;
        }
    }
    // Comes last because it depends on the final flags. If the cache cannot be allocated, the flag
    // is cleared and the failure recorded, and the function still succeeds, so the shader goes on
    // without the cache.
    if ((shader.flags & kVolFlagLightCache) && shader.lightCache &&
        !shader.lightCache->allocateGridLightCache(shader, shader.gridSize)) {
        shader.flags &= ~kVolFlagLightCache;
        shader.lightCacheFailed = true;
    }
    return true;
}

} // namespace kovatool
