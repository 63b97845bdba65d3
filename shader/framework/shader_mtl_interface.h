// The operation table through which dialogs, scripts and notifications drive a shader material
// or map, the shader file's asset accessor, and the small helpers around them.
#pragma once

#include "platform/host/asset.h"
#include "platform/host/max_math.h"
#include "platform/host/mstr.h"
#include "platform/host/notify.h"
#include "platform/host/paramblock.h"
#include "shader/framework/tweak_enumerator.h"

#include <cstdint>

class AssetEnumCallback;
class ParamMap2UserDlgProc;

namespace KovaShader {

class DynamicTemplateGenerator;

// The interface id of a shader material's or map's ShaderMtlInterface.
constexpr unsigned long kShaderMtlInterfaceId = 0x8092015;
// The host asset type of shader files.
constexpr int kShaderAssetType = 1;

// Sees every tweak of a plug-in with its block and index.
class TweakFilter {
public:
    virtual ~TweakFilter() = default;
    virtual void filter(IParamBlock2* block, Tweak* tweak, int index) = 0;
};

class ShaderMtlInterface {
public:
    ShaderMtlInterface(ParamID shaderFileParamId, ParamID quickShaderParamId);
    virtual ~ShaderMtlInterface() = default;

    virtual bool isShaderLoaded() { return false; }
    virtual void clear(int& /*options*/) {}
    virtual void updateMainRollout() {}
    virtual bool exportOSO(const MCHAR* /*path*/) { return false; }
    virtual void exportOSOWithDialog() {}
    virtual void compileQuickShader(bool /*keepValues*/) {}
    virtual const MCHAR* getMessageLog() { return u""; }
    virtual const MCHAR* getQuickShaderSource() { return nullptr; }
    virtual void setQuickShaderSource(const MCHAR* /*source*/) {}
    virtual int getUseQuickShader();
    virtual void showFileMenu() {}
    virtual void reloadShader(bool /*keepValues*/) {}
    virtual void setUseQuickShader(int on);
    virtual void loadInplaceShader(const MCHAR* /*path*/) {}
    virtual DynamicTemplateGenerator* createTemplateGenerator() { return nullptr; }
    virtual void notifyMainDialog(IParamBlock2* /*block*/, int /*controlId*/, int /*preset*/) {}
    virtual TweakEnumerator* createTweakEnumerator() = 0;
    virtual ParamMap2UserDlgProc* createTweakRolloutProc(int /*a*/, int /*b*/) { return nullptr; }
    virtual int getTweakCount() = 0;
    virtual void hideRuntimeBlockId() {}
    virtual void unhideRuntimeBlockId() {}
    virtual MSTR getShaderDescription() { return MSTR(); }
    virtual MSTR getShaderHelpURL() { return MSTR(); }

    MSTR getShaderFile() const;
    MSTR getResolvedShaderFile() const;
    bool hasShaderFile() const;
    // The file name with its extension, no folder.
    MSTR splitShaderFile() const;
    void enumAuxFiles(AssetEnumCallback& callback, DWORD flags);
    void applyTweakFilter(TweakFilter& filter);

    IParamBlock2* mainBlock = nullptr;
    IParamBlock2* tweakBlock = nullptr;
    IParamBlock2* pendingTweakBlock = nullptr;
    ParamID shaderFileParamId;
    ParamID quickShaderParamId;
    // Bit 0: enumerating files; bit 1: loading from a scene.
    uint32_t stateFlags = 0;
};

class ShaderAssetAccessor : public IAssetAccessor {
public:
    ShaderAssetAccessor(ShaderMtlInterface* owner, ParamID id) : owner_(owner), id_(id) {}
    AssetUser GetAsset() const override;
    bool SetAsset(const AssetUser& asset) override;
    int GetAssetType() const override { return kShaderAssetType; }

private:
    ShaderMtlInterface* owner_;
    ParamID id_;
};

// A wide path split into its parts once, on first use; no length limit.
struct SplitPathW {
    // The absolute form of path; empty for an empty path.
    explicit SplitPathW(const MCHAR* path);
    void update();

    std::u16string fullPath;
    std::u16string drive;     // always empty here
    std::u16string directory; // ends with a separator when not empty
    std::u16string fileName;
    std::u16string extension;
    bool needsSplit = false;
};

// Negates a run-time descriptor's block id (hide) or makes a negative one positive (unhide).
void hideBlockId(ParamBlockDesc2* desc);
void unhideBlockId(ParamBlockDesc2* desc);

// Recent-file menu text: "&1. name" ... "1&0. name", then "11. name" ...
MSTR formatMRUItem(int index, const MCHAR* fileName);

// A random light colour for a new material, from one host Random made on first use.
Color randomPastelColor();

// Notification callbacks, param a ShaderMtlInterface: hide on 9 and 11, unhide on 10 and 12.
void hideRuntimeBlockIdCallback(void* param, NotifyInfo* info);
void unhideRuntimeBlockIdCallback(void* param, NotifyInfo* info);

} // namespace KovaShader
