// The renderer core's material-library plug-in: a material stored in a library file, named by
// the string parameters "filename" and "mtlname" its creator attaches. It reads the file once
// per frame, at the first BSDF asked of it, and hands out the core's Lambert BSDF of the
// material's diffuse and emission through its BSDFInterface; with nothing loaded it hands out
// none and says why once through the core's message sink.
#pragma once

#include "core/plugin_base.h"
#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_core.h"
#include "platform/kova/render/test_bsdfs.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace KUtils {

constexpr int64_t kPluginTypeMaterialLibrary = 201206051320; // 0x2ED8D0B1F8

class MaterialLibraryPlugin final : public PluginBase, public BSDFInterface {
public:
    MaterialLibraryPlugin(KovaCore* core, int number);

    // PluginParameterList and BSDFInterface.
    PluginInterface* getInterface(int64_t id) override;
    PluginBase* getPlugin() const override { return const_cast<MaterialLibraryPlugin*>(this); }

    // Any number of threads at once; the load of a frame happens in the first of them while the
    // others wait.
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) override;

    // How many times the library file was read.
    int loadCount() const { return m_loads.load(std::memory_order_relaxed); }

private:
    // Reads the parameters; loads again when the file or name changed, or nothing was loaded
    // yet. Under m_lock.
    void refresh();
    std::string stringParameter(const char* name, bool& present);

    KovaCore* m_core;
    PluginParameterList m_parameters;
    std::mutex m_lock;
    std::atomic<uint64_t> m_frameBits; // the frame last refreshed, as its bits
    std::atomic<int> m_loads{0};
    bool m_read = false; // the parameters were read once
    std::string m_file, m_name;
    std::string m_error; // the sink's line while nothing is loaded
    bool m_loaded = false;
    LambertMaterial m_lambert{Color()};
};

} // namespace KUtils
