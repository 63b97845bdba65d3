// The grid input of the kova fluid volume commands: a grid size, channels from raw float files
// or a synthetic fill, their binding to the shader's slots, settings by name, the flags word and
// lookup tables. Shared by every kova fluid command that shades a grid.
#pragma once

#include "fluid/cache/frame_data.h"
#include "fluid/volume/volume_shader.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kovatool {

struct GridInputOptions {
    std::string grid;                  // NX,NY,NZ
    std::vector<std::string> channels; // ID=FILE
    std::string synthetic;             // smoke-blob, fire-in-smoke, sphere, constant:V
    std::vector<std::string> binds;    // SLOT=ID
    std::vector<std::string> sets;     // FIELD=VALUE
    std::string flags;                 // HEX
    std::vector<std::string> luts;     // NAME=FILE
};

void addGridInputOptions(CLI::App& app, GridInputOptions& options);

// What the options describe, loaded.
struct GridInput {
    bool hasGrid = false;
    int size[3] = {0, 0, 0};
    std::unique_ptr<TorvaneFrameData> frame;
    std::vector<TrnVolume::Color> emissionLut, diffuseLut;
    std::vector<float> fireOpacityLut, transparencyLut;
    std::vector<std::pair<int, int>> binds; // slot, channel id
};

// Reads files and fills; false with a message ("FILE: expected N floats, found M") on error.
// defaultSize is the grid of a synthetic fill without --grid.
bool loadGridInput(const GridInputOptions& options, GridInput& input, std::string& error);

// Puts the input into a reset shader: flags, grid size, channel bindings, tables and settings,
// and the source remaps of the bound channels from their value ranges.
bool applyGridInput(const GridInputOptions& options, GridInput& input,
                    TrnVolume::VolumeShader& shader, std::string& error);

// The tool's defaults for looking at a grid: jitter and the light cache off unless asked for
// (the cache then sized for the grid), diffuse on when slot 2 is bound, emission on with a
// built-in fire ramp when slot 0 is bound and no table was given, the plain volumetric mode,
// and the sampler by name.
bool prepareForLooking(const GridInputOptions& options, const std::string& sampler, bool jitter,
                       bool cache, TrnVolume::VolumeShader& shader, std::string& error);

// Parses "a,b,c,..." into n floats; false when it is not exactly n numbers.
bool parseFloatList(const std::string& text, std::vector<float>& out, size_t n);

// The module's log lines go to stderr for the command's run.
void logToStderr();

} // namespace kovatool
