// What a material or map class descriptor may answer besides its classes: the renderer
// compatibility mix-in (a published interface without functions, loaded by Init) and the
// material browser's entry information, found through ClassDesc::GetInterface(Interface_ID).
#pragma once

#include "platform/host/function_publishing.h"

class Bitmap;

constexpr Interface_ID IMTLRENDER_COMPATIBILITY_MTLBASE_INTERFACEID(0x5537445b, 0x70a97e02);
constexpr Interface_ID IMATERIAL_BROWSER_ENTRY_INFO_INTERFACE(0x5e19378b, 0x55535e13);

// A base of a class descriptor: Init(classDesc) publishes the interface under its id, the
// internal name "IMtlRender_Compability_MtlBase" (the SDK's spelling), no description, the
// owning class descriptor, no flags and no functions.
class IMtlRender_Compatibility_MtlBase : public FPInterfaceDesc {
public:
    IMtlRender_Compatibility_MtlBase() = default;
    ~IMtlRender_Compatibility_MtlBase() override;
    void Init(ClassDesc& classDesc);
    // Whether objects of the class render with the renderer of that class.
    virtual bool IsCompatibleWithRenderer(ClassDesc& rendererClassDesc) = 0;
};

// The browser's entry of a class (its descriptor answers it by interface id). Null texts and
// thumbnail leave the host's defaults (the class name, no picture).
class IMaterialBrowserEntryInfo : public FPInterface {
public:
    ~IMaterialBrowserEntryInfo() override;
    FPInterfaceDesc* GetDesc() override { return nullptr; }
    Interface_ID GetID() override { return IMATERIAL_BROWSER_ENTRY_INFO_INTERFACE; }
    virtual const MCHAR* GetEntryName() const = 0;
    virtual const MCHAR* GetEntryCategory() const = 0;
    virtual Bitmap* GetEntryThumbnail() const = 0;
    // The further queries, false unless a class says otherwise.
    virtual bool HasCustomDefaultName() const { return false; }
    virtual bool IsAccessible() const { return false; }
};

namespace KovaHost {
// The category of the class's browser entry, or null when its descriptor does not answer the
// browser interface.
const MCHAR* browserCategory(ClassDesc* cd);
// The compatibility mix-in of the class, or null when it has none (found among its published
// interfaces by the compatibility id).
IMtlRender_Compatibility_MtlBase* renderCompatibility(ClassDesc* cd);
} // namespace KovaHost
