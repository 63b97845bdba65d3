/*
 * Finds a class descriptor's two optional mix-ins by different routes: browserCategory asks
 * GetInterface for an id, while renderCompatibility searches the interfaces that Init published.
 */
#include "platform/host/mtl_interfaces.h"

#include "platform/host/classdesc.h"

// Defined out of line, these destructors give the vtables and type information a home here, which
// the dynamic_casts below use.
IMtlRender_Compatibility_MtlBase::~IMtlRender_Compatibility_MtlBase() = default;
IMaterialBrowserEntryInfo::~IMaterialBrowserEntryInfo() = default;

void IMtlRender_Compatibility_MtlBase::Init(ClassDesc& classDesc) {
    LoadDescriptor(IMTLRENDER_COMPATIBILITY_MTLBASE_INTERFACEID, u"IMtlRender_Compability_MtlBase",
                   0, &classDesc, 0);
}

namespace KovaHost {

const MCHAR* browserCategory(ClassDesc* cd) {
    auto* info = cd ? dynamic_cast<IMaterialBrowserEntryInfo*>(
                          cd->GetInterface(IMATERIAL_BROWSER_ENTRY_INFO_INTERFACE))
                    : nullptr;
    if (!info) {
        return nullptr;
    }
    const MCHAR* category = info->GetEntryCategory();
    // An empty text means an entry without a category; null is kept for a class without the
    // browser interface.
    return category ? category : u"";
}

IMtlRender_Compatibility_MtlBase* renderCompatibility(ClassDesc* cd) {
    for (int i = 0; cd && i < cd->NumInterfaces(); ++i) {
        FPInterface* fp = cd->GetInterfaceAt(i);
        if (fp && fp->GetID() == IMTLRENDER_COMPATIBILITY_MTLBASE_INTERFACEID) {
            // A matching id alone is not enough: the object must also really be the mix-in, else
            // the search goes on.
            if (auto* mixin = dynamic_cast<IMtlRender_Compatibility_MtlBase*>(fp)) {
                return mixin;
            }
        }
    }
    return nullptr;
}

} // namespace KovaHost
