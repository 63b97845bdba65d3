#include "fluid/render/light_cache.h"

#include "fluid/util/fluid_alloc.h"
#include "fluid/util/log_message.h"
#include "platform/kova/render/render_channel_list.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace TrnRender {

TrnGridLightCacheKova::~TrnGridLightCacheKova() {
    release();
}

void TrnGridLightCacheKova::release() {
    for (float*& e : m_elements) {
        TRNUtils::freeFloatArray(e);
        e = nullptr;
    }
    if (m_lightSelect) {
        for (int64_t i = 0; i < m_cells; ++i) {
            TRNUtils::freeFloatArray(m_lightSelect[i].colours);
        }
        TRNUtils::freeArrayBytes(m_lightSelect);
        m_lightSelect = nullptr;
    }
    delete[] m_slices;
    m_slices = nullptr;
    m_sliceCount = 0;
    m_cells = 0;
}

void TrnGridLightCacheKova::clear() {
    TrnGridLightCacheBasic::clear();
    for (float* e : m_elements) {
        if (e) {
            std::fill(e, e + m_cells * 4, 0.0f);
        }
    }
    if (m_lightSelect) {
        for (int64_t i = 0; i < m_cells; ++i) {
            m_lightSelect[i].mask = 0;
        }
    }
}

bool TrnGridLightCacheKova::allocateGridLightCache(const TrnVolume::VolumeShader& shader,
                                                   const int size[3]) {
    release();
    const int64_t cells =
        int64_t(std::max(size[0], 0)) * std::max(size[1], 0) * std::max(size[2], 0);
    auto fail = [&]() {
        TRNUtils::logMessage("TrnGridLightCacheKova::allocateGridLightCache: Not enough memory "
                             "for the Volume Light Cache! Requested %.0f\n",
                             double(cells));
        release();
        return false;
    };
    if (!TrnGridLightCacheBasic::allocateGridLightCache(shader, size)) {
        return fail();
    }
    m_cells = cells;
    auto* list = m_renderer ? static_cast<KUtils::RenderChannelTable*>(
                                  m_renderer->getInterfaceByID(KUtils::kRenderChannelTableId))
                            : nullptr;
    if (!list || cells <= 0) {
        return true;
    }
    const uint32_t rendererFlags = list->getRendererFlags();
    const bool selectFlag = (rendererFlags & KUtils::kRendererFlagLightSelect) != 0;
    bool lightSelect = false;
    for (int i = 0; i < list->getChannelCount(); ++i) {
        lightSelect = lightSelect || list->isLightSelect(i);
    }
    for (int k = 0; k < 4; ++k) {
        if (list->findByAlias(kElementAliases[k]) < 0) {
            continue;
        }
        m_elements[k] = TRNUtils::allocFloatArray(size_t(cells) * 4);
        if (!m_elements[k]) {
            return fail();
        }
        std::fill(m_elements[k], m_elements[k] + cells * 4, 0.0f);
    }
    if ((list->findByAlias(108) >= 0 && selectFlag) ||
        (list->findByAlias(107) >= 0 && selectFlag)) {
        lightSelect = true;
    }
    if (lightSelect) {
        m_lightSelect = static_cast<LightSelectRecord*>(
            TRNUtils::allocArrayBytes(size_t(cells), sizeof(LightSelectRecord)));
        if (!m_lightSelect) {
            return fail();
        }
        for (int64_t i = 0; i < cells; ++i) {
            new (&m_lightSelect[i]) LightSelectRecord();
        }
        m_slices = new (std::nothrow) KovaOS::CriticalSection[size_t(size[2])];
        if (!m_slices) {
            return fail();
        }
        m_sliceCount = size[2];
    }
    return true;
}

} // namespace TrnRender
