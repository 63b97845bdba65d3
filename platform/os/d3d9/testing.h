// The device's test hooks: capabilities, a machine without a device, the record of calls, a
// lost device, the instruction budget and the live-object count. Part of the library, so the
// host and every module see the same device state.
#pragma once

#include "platform/os/d3d9/d3d9.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KovaOS::d3d9Testing {

// MaxTextureWidth and Height 8192, MaxVolumeExtent 2048, MaxSimultaneousTextures 8, ps 3.0.
D3DCAPS9 defaultCaps();
// What GetDeviceCaps answers and devices created afterwards check against.
void setCaps(const D3DCAPS9& caps);
void resetCaps();
// CreateDevice fails with D3DERR_NOTAVAILABLE while set.
void failCreateDevice(bool fail);

// Every call a caller made, as "Name(arg, ...)" with the numeric arguments (the latest 65536).
std::vector<std::string> calls(IDirect3DDevice9* device);
void clearCalls(IDirect3DDevice9* device);

// Present answers D3DERR_DEVICELOST and TestCooperativeLevel D3DERR_DEVICELOST, until
// allowReset; then D3DERR_DEVICENOTRESET until Reset succeeds.
void loseDevice(IDirect3DDevice9* device);
void allowReset(IDirect3DDevice9* device);

// Pixels discarded for running past the instruction budget, over the device's life.
uint64_t budgetExceeded(IDirect3DDevice9* device);

struct DrawStats {
    uint64_t triangles = 0;    // after clipping and culling
    uint64_t pixelsShaded = 0; // pixel program invocations
    uint64_t overBudget = 0;
};
DrawStats stats(IDirect3DDevice9* device);

// The worker threads of a draw (rows split into that many bands); by default the machine's
// cores, at most 8.
void setThreadCount(IDirect3DDevice9* device, int threads);

// Objects of every kind not yet released to 0.
size_t liveObjects();

} // namespace KovaOS::d3d9Testing
