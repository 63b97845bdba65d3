/*
 * Gives a shader material or map its common view of two parameter block entries, the shader file
 * name and the quick shader switch, with small helpers for menu text, colours, paths and block
 * ids. Getters read mainBlock afresh at time 0 instead of caching, so a block written elsewhere
 * shows at once, and a null mainBlock yields an empty or zero answer. Asset enumeration either
 * hands out a ShaderAssetAccessor, which reads and writes through the owner's block, or passes the
 * asset to the path manager. The notification callbacks only filter codes and forward to the
 * virtual hide and unhide methods.
 */
#include "shader/framework/shader_mtl_interface.h"

#include "platform/host/text_file.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace KovaShader {

ShaderMtlInterface::ShaderMtlInterface(ParamID shaderFileParamId, ParamID quickShaderParamId)
    : shaderFileParamId(shaderFileParamId), quickShaderParamId(quickShaderParamId) {}

int ShaderMtlInterface::getUseQuickShader() {
    if (!mainBlock) {
        return 0;
    }
    int on = 0;
    Interval iv = FOREVER;
    mainBlock->GetValue(quickShaderParamId, 0, on, iv, 0);
    return on;
}

void ShaderMtlInterface::setUseQuickShader(int on) {
    if (mainBlock) {
        mainBlock->SetValue(quickShaderParamId, 0, on, 0);
    }
}

MSTR ShaderMtlInterface::getShaderFile() const {
    if (!mainBlock) {
        return MSTR();
    }
    const MCHAR* text = nullptr;
    Interval iv = FOREVER;
    mainBlock->GetValue(shaderFileParamId, 0, text, iv, 0);
    return MSTR(text ? text : u"");
}

MSTR ShaderMtlInterface::getResolvedShaderFile() const {
    const MSTR file = getShaderFile();
    return IFileResolutionManager::GetInstance()->GetFullFilePath(file.data(), kShaderAssetType,
                                                                  false);
}

bool ShaderMtlInterface::hasShaderFile() const {
    if (!mainBlock) {
        return false;
    }
    const MCHAR* text = nullptr;
    Interval iv = FOREVER;
    mainBlock->GetValue(shaderFileParamId, 0, text, iv, 0);
    return text && text[0] != 0;
}

// An empty setting ends early with an empty result. Otherwise the path is made absolute first, but
// only the last part is used, so "shaders/sub/wood.osl" gives "wood.osl" whatever the current
// folder is.
MSTR ShaderMtlInterface::splitShaderFile() const {
    const MSTR file = getShaderFile();
    if (file.isNull()) {
        return MSTR();
    }
    SplitPathW split(file.data());
    split.update();
    return MSTR(split.fileName + split.extension);
}

void ShaderMtlInterface::enumAuxFiles(AssetEnumCallback& callback, DWORD flags) {
    if (!mainBlock) {
        return;
    }
    const AssetUser asset = mainBlock->GetAssetUser(shaderFileParamId, 0);
    if ((flags & FILE_ENUM_ACCESSOR_INTERFACE) != 0) {
        // The accessor lives on this stack frame, so a callback must finish with it before
        // DeclareAsset returns. An unset file gives an invalid asset and is not declared.
        ShaderAssetAccessor accessor(this, shaderFileParamId);
        if (accessor.GetAsset().IsValid()) {
            callback.DeclareAsset(accessor);
        }
    } else {
        IPathConfigMgr::GetPathConfigMgr()->RecordInputAsset(asset, callback, flags);
    }
}

void ShaderMtlInterface::applyTweakFilter(TweakFilter& filter) {
    // createTweakEnumerator hands over ownership; the unique_ptr frees the enumerator on the early
    // return too.
    std::unique_ptr<TweakEnumerator> e(createTweakEnumerator());
    if (!tweakBlock || !e) {
        return;
    }
    while (e->next()) {
        filter.filter(tweakBlock, e->current(), e->index());
    }
}

AssetUser ShaderAssetAccessor::GetAsset() const {
    if (!owner_ || !owner_->mainBlock) {
        return AssetUser();
    }
    return owner_->mainBlock->GetAssetUser(id_, 0);
}

bool ShaderAssetAccessor::SetAsset(const AssetUser& asset) {
    if (!owner_ || !owner_->mainBlock) {
        return false;
    }
    return owner_->mainBlock->SetValue(id_, 0, asset.GetFileName().data(), 0) != FALSE;
}

SplitPathW::SplitPathW(const MCHAR* path) {
    if (!path || !path[0]) {
        return;
    }
    // The error code overload keeps absolute() from throwing; on failure the path is kept as
    // given.
    std::error_code ec;
    const std::filesystem::path p(KovaHost::toUtf8(path));
    const std::filesystem::path full = std::filesystem::absolute(p, ec);
    fullPath = KovaHost::utf8ToUtf16((ec ? p : full).string());
    needsSplit = true;
}

void SplitPathW::update() {
    if (!needsSplit) {
        return;
    }
    // Cleared before splitting, so later calls leave the parts alone and a caller may edit them.
    // "/shaders/a.glsl" splits into "/shaders/", "a" and ".glsl"; a root folder already ends in a
    // slash and gets no second one.
    needsSplit = false;
    const std::filesystem::path p(KovaHost::toUtf8(fullPath.c_str()));
    directory = KovaHost::utf8ToUtf16(p.parent_path().string());
    if (!directory.empty() && directory.back() != u'/') {
        directory.push_back(u'/');
    }
    fileName = KovaHost::utf8ToUtf16(p.stem().string());
    extension = KovaHost::utf8ToUtf16(p.extension().string());
}

// Flips the sign without looking at it: 1234 becomes -1234, and a second hide makes it 1234 again.
// Calls must therefore be paired with unhideBlockId, which does nothing to an id that is already
// positive.
void hideBlockId(ParamBlockDesc2* desc) {
    if (desc) {
        desc->ID = BlockID(-desc->ID);
    }
}

void unhideBlockId(ParamBlockDesc2* desc) {
    if (desc && desc->ID < 0) {
        desc->ID = BlockID(-desc->ID);
    }
}

MSTR formatMRUItem(int index, const MCHAR* fileName) {
    static const char* const kAccelerators[] = {"&1", "&2", "&3", "&4", "&5",
                                                "&6", "&7", "&8", "&9", "1&0"};
    std::string head;
    if (index >= 0 && index < 10) {
        head = kAccelerators[index];
    } else {
        head = std::to_string(index + 1);
    }
    std::u16string text = KovaHost::utf8ToUtf16(head + ". ");
    text += fileName ? fileName : u"";
    return MSTR(text);
}

// Draws hue, then saturation and value from the upper half of their range, and converts HSV to
// RGB. The value is the brightest channel, so no colour falls below one half there. With h = 0.25,
// s = 0.5 and v = 1, x is 4.5, sector 4, p is 0.5 and t is 0.75, giving (0.75, 0.5, 1).
Color randomPastelColor() {
    static Random* generator = new Random();
    const double scale = double(Random::s_rand_max) + 1.0;
    const float h = float(generator->rand() / scale);
    const float s = float(1.0 - 0.5 * generator->rand() / scale);
    const float v = float(1.0 - 0.5 * generator->rand() / scale);
    if (s == 0.0f) {
        return Color(v, v, v);
    }
    const float x = 6.0f - 6.0f * h;
    const int i = int(std::floor(x));
    const float f = x - float(i);
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - f * s);
    const float t = v * (1.0f - (1.0f - f) * s);
    switch (i) {
    case 1:
        return Color(q, v, p);
    case 2:
        return Color(p, v, t);
    case 3:
        return Color(p, q, v);
    case 4:
        return Color(t, p, v);
    case 5:
        return Color(v, p, q);
    // Takes sector 0 and also x = 6, which a hue of exactly 0 produces; there f is 0, t equals p
    // and the result is a red.
    default:
        return Color(v, t, p);
    }
}

// The cast from void* adjusts no address, so param must hold the ShaderMtlInterface base address
// of the object, which matters under multiple inheritance.
void hideRuntimeBlockIdCallback(void* param, NotifyInfo* info) {
    if (param && info && (info->intcode == 9 || info->intcode == 11)) {
        static_cast<ShaderMtlInterface*>(param)->hideRuntimeBlockId();
    }
}

void unhideRuntimeBlockIdCallback(void* param, NotifyInfo* info) {
    if (param && info && (info->intcode == 10 || info->intcode == 12)) {
        static_cast<ShaderMtlInterface*>(param)->unhideRuntimeBlockId();
    }
}

} // namespace KovaShader
