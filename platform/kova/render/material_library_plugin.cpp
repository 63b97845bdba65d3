/*
 * Serves a library material as a Lambert BSDF and reloads it only when its parameters change.
 * newBSDF compares the current frame time with the last one refreshed; on a difference one thread
 * takes the lock and runs refresh, which reads the parameters, parses the file if needed and fills
 * m_lambert or m_error. Later calls in that frame skip the lock and use the result.
 */
#include "platform/kova/render/material_library_plugin.h"

#include "platform/kova/render/message_sink.h"
#include "platform/mtlkvmat/kvmat_format.h"

#include <cstring>

namespace KUtils {

namespace {

constexpr uint64_t kNoFrame = 0x7FF8DEADBEEF0001ull; // a NaN no frame time has

uint64_t frameBits(double frame) {
    uint64_t bits = 0;
    // Comparing bits instead of doubles lets the NaN sentinel equal itself, so m_frameBits works
    // as a plain key.
    std::memcpy(&bits, &frame, sizeof bits);
    return bits;
}

} // namespace

MaterialLibraryPlugin::MaterialLibraryPlugin(KovaCore* core, int number)
    : m_core(core), m_parameters(core, this, number), m_frameBits(kNoFrame) {}

PluginInterface* MaterialLibraryPlugin::getInterface(int64_t id) {
    if (id == PluginParameterList::kId) {
        return &m_parameters;
    }
    if (id == BSDFInterface::kId) {
        // The cast picks the BSDFInterface base, so a caller can cast the returned pointer back
        // down to that type.
        return static_cast<BSDFInterface*>(this);
    }
    return PluginBase::getInterface(id);
}

// The first parameter of that name wins. A null text and a missing parameter both give an empty
// string; only present tells them apart.
std::string MaterialLibraryPlugin::stringParameter(const char* name, bool& present) {
    present = false;
    for (PluginBase* p : m_parameters.parameters()) {
        auto* parameter = dynamic_cast<KovaPluginParameter*>(p);
        const char* own = parameter ? parameter->getName() : nullptr;
        if (own && std::strcmp(own, name) == 0) {
            present = true;
            const char* text = parameter->getString(0, m_core ? m_core->getFrameTime() : 0.0);
            return text ? text : "";
        }
    }
    return std::string();
}

void MaterialLibraryPlugin::refresh() {
    bool hasFile = false;
    bool hasName = false;
    const std::string file = stringParameter("filename", hasFile);
    const std::string name = stringParameter("mtlname", hasName);
    KovaMessageSink* sink =
        m_core && m_core->getRenderHost() ? m_core->getRenderHost()->getMessageSink() : nullptr;
    // Without m_read, a first call with both strings empty would match the initial members and
    // skip the load, leaving no error text.
    if (m_read && file == m_file && name == m_name) {
        // Unchanged since the last frame: what was loaded stays, and so does the fault.
        if (!m_loaded && sink) {
            sink->error("%s", m_error.c_str());
        }
        return;
    }
    m_read = true;
    // Stored before the load, so a failed file is not read again until a parameter changes.
    m_file = file;
    m_name = name;
    m_loaded = false;
    m_loads.fetch_add(1, std::memory_order_relaxed);
    KvmatLibrary library;
    CharString error;
    if (!readKvmatLibrary(file.c_str(), library, error)) {
        m_error = std::string("kvmat: ") + error.c_str();
        if (sink) {
            sink->error("%s", m_error.c_str());
        }
        return;
    }
    const KvmatMaterial* chosen = nullptr;
    for (const KvmatMaterial& m : library.materials) {
        // An empty name takes the first material; otherwise the match is exact and case counts.
        if (name.empty() || std::strcmp(m.name.c_str(), name.c_str()) == 0) {
            chosen = &m;
            break;
        }
    }
    if (!chosen) {
        m_error = "kvmat: no material \"" + name + "\" in \"" + file + "\"";
        if (sink) {
            sink->error("%s", m_error.c_str());
        }
        return;
    }
    m_lambert.albedo = chosen->diffuse;
    m_lambert.emission = chosen->emission;
    m_loaded = true;
}

BSDFSampler* MaterialLibraryPlugin::newBSDF(const KovaContext& ctx, int flags) {
    const uint64_t frame = frameBits(m_core ? m_core->getFrameTime() : 0.0);
    if (m_frameBits.load(std::memory_order_acquire) != frame) {
        std::lock_guard<std::mutex> hold(m_lock);
        // Threads that waited for the lock find the frame already refreshed and must not refresh
        // again.
        if (m_frameBits.load(std::memory_order_relaxed) != frame) {
            refresh();
            // Stored last: a thread that acquires these bits also sees m_loaded and m_lambert as
            // refresh left them.
            m_frameBits.store(frame, std::memory_order_release);
        }
    }
    return m_loaded ? m_lambert.newBSDF(ctx, flags) : nullptr;
}

void MaterialLibraryPlugin::deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) {
    if (bsdf) {
        m_lambert.deleteBSDF(ctx, bsdf);
    }
}

} // namespace KUtils
