// The render scene's "kvmat" materials: the renderer core's material-library plug-in, made as
// the host material makes it at render start, behind a core material that forwards the BSDF
// requests to it unchanged.
#pragma once

#include "platform/kova/render/kova_core.h"
#include "platform/kova/render/test_bsdfs.h"

#include <string>

namespace kovatool {

// Hands out and takes back the plug-in's BSDFs; without a plug-in there is no BSDF and the hit
// shades black.
class KvmatMaterial final : public KUtils::CoreMaterial {
public:
    explicit KvmatMaterial(KUtils::BSDFInterface* plugin) : m_plugin(plugin) {}
    KUtils::BSDFSampler* newBSDF(const KUtils::KovaContext& ctx, int flags) override;
    void deleteBSDF(const KUtils::KovaContext& ctx, KUtils::BSDFSampler* bsdf) override;

private:
    KUtils::BSDFInterface* m_plugin;
};

// Plug-in "NAME_kvmatImpl" of type 201206051320 through the core's factory, then its "filename"
// and "mtlname" parameters in that order (mtlname empty when the scene names no material). The
// plug-in's BSDFInterface, or null when the factory made none.
KUtils::BSDFInterface* makeKvmatPlugin(KUtils::KovaCore& core, const std::string& materialName,
                                       const std::string& file, const std::string* libraryName);

// Prints the core's record lines from `from` on that a user is told of, its sink's lines and
// the factory's refusals, as "kova render: core: LINE" on stderr; from moves past them.
void reportCoreLines(const KUtils::KovaCore& core, size_t& from);

} // namespace kovatool
