// kova_mtlkvmat.so: the outside material-library reader the material loads through the plug-in
// manager. Three exports with C linkage; everything it reads goes through readKvmatLibrary.
#include "core/base64.h"
#include "core/module_export.h"
#include "core/plugin_library.h"
#include "core/table.h"
#include "platform/kova/valloc.h"
#include "platform/mtlkvmat/kvmat_format.h"
#include "platform/os/regular_file.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace KUtils;

// The library offers no plug-in types of its own: the manager needs its descriptor only to
// keep it loaded.
class MtlKvmatLibDesc final : public PluginLibDesc {
public:
    const char* getName() override { return "kova_mtlkvmat"; }
    const char* getDescription() override { return "Material library reader"; }
    int enumDescriptors(EnumPluginDescCallback*) override { return 0; }
};

const KvmatMaterial* findMaterial(const KvmatLibrary& library, const char* name) {
    for (const KvmatMaterial& m : library.materials) {
        if (std::strcmp(m.name.c_str(), name) == 0) {
            return &m;
        }
    }
    return nullptr;
}

} // namespace

KOVA_MODULE_EXPORT PluginLibDesc* getLibDesc() {
    static MtlKvmatLibDesc library;
    return &library;
}

KOVA_MODULE_EXPORT void getMaterialList(const char* path, Table<CharString>* names) {
    if (!path || !names) {
        return;
    }
    KvmatLibrary library;
    CharString error;
    if (!readKvmatLibrary(path, library, error)) {
        return;
    }
    try {
        for (const KvmatMaterial& m : library.materials) {
            names->append(m.name);
        }
    } catch (...) {
        // Out of memory half-way: the caller's table keeps what was appended.
    }
}

KOVA_MODULE_EXPORT char* getEncodedThumbnail(const char* path, const char* name, int32_t* length) {
    if (length) {
        *length = 0;
    }
    if (!path || !name || !length) {
        return nullptr;
    }
    try {
        KvmatLibrary library;
        CharString error;
        if (!readKvmatLibrary(path, library, error)) {
            return nullptr;
        }
        const KvmatMaterial* material = findMaterial(library, name);
        if (!material || material->thumbnail.isEmpty()) {
            return nullptr;
        }
        std::string bytes;
        std::string why;
        if (!KovaOS::readRegularFile(material->thumbnail.c_str(), bytes, why, kKvmatMaxFileBytes) ||
            bytes.empty()) {
            return nullptr;
        }
        const int64_t chars = base64Length(int64_t(bytes.size()));
        auto* text = static_cast<char*>(vmalloc(size_t(chars) + 1));
        if (!text) {
            return nullptr;
        }
        base64Encode(bytes.data(), int(bytes.size()), text, '+', '/', '=');
        text[chars] = 0;
        *length = int32_t(chars + 1);
        return text;
    } catch (...) {
        return nullptr;
    }
}
