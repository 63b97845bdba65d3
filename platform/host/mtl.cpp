/*
 * Carries the name and G-buffer id of a material or map through assignment, saving and loading,
 * and gathers the objects reachable from a set of nodes. Save writes two chunks; Load picks them
 * out by id, so their order and any extra chunks do not matter. materialsAndMapsOf shares one set
 * of visited objects across the nodes, so a material used by two nodes is listed once.
 */
#include "platform/host/mtl.h"

#include "platform/host/chunkio.h"
#include "platform/host/inode.h"
#include "platform/host/texmap.h"

#include <unordered_set>

namespace {

// The chunks of MtlBase's own data (the stand-in's ids).
constexpr USHORT kNameChunk = 0x5300;
constexpr USHORT kGBufChunk = 0x5301;

} // namespace

KOVA_HOST_HEAP_OPERATORS_DEFINE(ParamDlg)

MtlBase& MtlBase::operator=(const MtlBase& other) {
    if (this != &other) {
        name_ = other.name_;
        gbufID_ = other.gbufID_;
    }
    return *this;
}

MSTR MtlBase::GetFullName() {
    // Asks the virtual GetName instead of reading name_, so a derived class's override counts.
    MSTR name = GetName();
    if (name.isNull()) {
        GetClassName(name);
    }
    return name;
}

IOResult MtlBase::Save(ISave* isave) {
    isave->BeginChunk(kNameChunk);
    IOResult r = isave->WriteWString(name_.data());
    // The chunk is closed before the result is tested, so a failed write still leaves begin and
    // end paired.
    isave->EndChunk();
    if (r != IO_OK) {
        return r;
    }
    isave->BeginChunk(kGBufChunk);
    r = isave->WriteValue(int32_t(gbufID_));
    isave->EndChunk();
    return r;
}

IOResult MtlBase::Load(ILoad* iload) {
    IOResult r;
    while ((r = iload->OpenChunk()) == IO_OK) {
        switch (iload->CurChunkID()) {
        case kNameChunk: {
            std::u16string name;
            if (iload->readWString(name) != IO_OK) {
                return IO_ERROR;
            }
            name_ = MSTR(name);
            break;
        }
        case kGBufChunk: {
            int32_t id = 0;
            if (iload->ReadValue(id) != IO_OK) {
                return IO_ERROR;
            }
            gbufID_ = id;
            break;
        }
        default:
            break; // a derived class's chunk or a newer writer's: left alone
        }
        if (iload->CloseChunk() != IO_OK) {
            return IO_ERROR;
        }
    }
    // IO_END is the normal way out of the loop; a field whose chunk was absent keeps its value.
    return r == IO_END ? IO_OK : IO_ERROR;
}

namespace KovaHost {

namespace {

void collect(MtlBase* m, std::unordered_set<MtlBase*>& seen, std::vector<MtlBase*>& out) {
    if (!m || !seen.insert(m).second) {
        return; // also ends a loop of sub-maps
    }
    out.push_back(m);
    for (int i = 0; i < m->NumSubTexmaps(); ++i) {
        collect(m->GetSubTexmap(i), seen, out);
    }
    // An object that is not an Mtl has no sub-material list, so the walk below it ends with its
    // sub-maps.
    if (auto* mtl = dynamic_cast<Mtl*>(m)) {
        for (int i = 0; i < mtl->NumSubMtls(); ++i) {
            collect(mtl->GetSubMtl(i), seen, out);
        }
    }
}

} // namespace

std::vector<MtlBase*> materialsAndMapsOf(const std::vector<INode*>& nodes) {
    std::unordered_set<MtlBase*> seen;
    std::vector<MtlBase*> out;
    for (INode* n : nodes) {
        if (n) {
            collect(n->GetMtl(), seen, out);
        }
    }
    return out;
}

} // namespace KovaHost
