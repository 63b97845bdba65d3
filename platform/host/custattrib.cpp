/*
 * Implements the reference slots and the saving and loading of node attributes and render
 * elements. The attribute container and the element manager keep vectors of pointers that change
 * through SetReference, so the reference system takes part in each assignment. A container saves
 * just its slot count, and loading leaves that many null slots for SetReference to fill. The
 * generic attribute saves its class id and holds one parameter block whose layout all such
 * attributes share.
 */
#include "platform/host/custattrib.h"

#include "platform/host/chunkio.h"
#include "platform/host/classdesc.h"

ICustAttribContainer::ICustAttribContainer() = default;
ICustAttribContainer::~ICustAttribContainer() = default;

CustAttrib* ICustAttribContainer::GetCustAttrib(int i) {
    return i >= 0 && size_t(i) < attribs_.size() ? attribs_[size_t(i)] : nullptr;
}

void ICustAttribContainer::AppendCustAttrib(CustAttrib* attribute) {
    // The empty slot must come first: SetReference ignores an index past the end. With two
    // attributes present, the third goes through slot 2.
    attribs_.push_back(nullptr);
    ReplaceReference(int(attribs_.size()) - 1, attribute);
}

void ICustAttribContainer::SetReference(int i, RefTargetHandle r) {
    if (i >= 0 && size_t(i) < attribs_.size()) {
        attribs_[size_t(i)] = static_cast<CustAttrib*>(r);
    }
}

IOResult ICustAttribContainer::Save(ISave* isave) {
    return isave->WriteValue(uint32_t(attribs_.size()));
}

IOResult ICustAttribContainer::Load(ILoad* iload) {
    uint32_t n = 0;
    if (iload->ReadValue(n) != IO_OK) {
        return IO_ERROR;
    }
    // Bounds the count before it sizes the vector: with a chunk length of 4, a count of 5 is
    // refused.
    if (n > iload->CurChunkLength()) {
        return iload->fail("more attribute slots than bytes");
    }
    attribs_.assign(n, nullptr);
    return IO_OK;
}

namespace KovaHost {

namespace {
class AttribClassDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; } // made by the scene reader with its id
    const MCHAR* ClassName() override { return u"CustAttrib"; }
    SClass_ID SuperClassID() override { return CUST_ATTRIB_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B564800, 0x20); }
    const MCHAR* Category() override { return u""; }
};
AttribClassDesc& attribDesc() {
    static AttribClassDesc d;
    return d;
}
} // namespace

ParamBlockDesc2& HostCustAttrib::blockDesc() {
    // Built once, on first use, and kept for the rest of the run because the blocks of all
    // attributes depend on it.
    static ParamBlockDesc2* d = [] {
        auto* desc =
            new ParamBlockDesc2(0, u"CustAttribParams", 0, &attribDesc(), P_AUTO_CONSTRUCT, 0);
        desc->AddParam(0, u"nodes0", TYPE_INODE_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
        desc->AddParam(1, u"nodes1", TYPE_INODE_TAB, 0, P_VARIABLE_SIZE, 0, p_end);
        return desc;
    }();
    return *d;
}

HostCustAttrib::HostCustAttrib(Class_ID id) : id_(id) {
    // Called for its side effect: the layout must exist before MakeAutoParamBlocks can build a
    // block from it.
    blockDesc();
    attribDesc().MakeAutoParamBlocks(this);
}

ClassDesc2& HostCustAttrib::classDesc() {
    return attribDesc();
}

IOResult HostCustAttrib::Save(ISave* isave) {
    isave->WriteValue(uint32_t(id_.PartA()));
    return isave->WriteValue(uint32_t(id_.PartB()));
}

IOResult HostCustAttrib::Load(ILoad* iload) {
    uint32_t a = 0, b = 0;
    if (iload->ReadValue(a) != IO_OK || iload->ReadValue(b) != IO_OK) {
        return IO_ERROR;
    }
    // Assigned only after both halves were read, so a failed load keeps the old id.
    id_ = Class_ID(a, b);
    return IO_OK;
}

void HostCustAttrib::SetReference(int i, RefTargetHandle r) {
    if (i == 0) {
        block_ = static_cast<IParamBlock2*>(r);
        // r is null when the reference is being dropped, and then there is no block to give an
        // owner.
        if (block_) {
            block_->SetOwner(this);
        }
    }
}

RefTargetHandle HostCustAttrib::Clone(RemapDir& remap) {
    auto* copy = new HostCustAttrib(id_);
    // The constructor already gave the copy a fresh block; this replaces it with the clone of the
    // source's block.
    copy->ReplaceReference(0, remap.CloneRef(block_));
    BaseClone(this, copy, remap);
    return copy;
}

} // namespace KovaHost

namespace {
constexpr USHORT kSpecialFXNameChunk = 0x5400;
}

IOResult MaxRenderElement::Save(ISave* isave) {
    isave->BeginChunk(kSpecialFXNameChunk);
    // The result is held back so that the chunk is closed even when the write fails.
    const IOResult r = isave->WriteWString(name.data());
    isave->EndChunk();
    return r;
}

IOResult MaxRenderElement::Load(ILoad* iload) {
    IOResult r;
    // Chunks with other ids are closed unread. Running out of chunks gives IO_END, the normal
    // finish, which the last line turns into IO_OK.
    while ((r = iload->OpenChunk()) == IO_OK) {
        if (iload->CurChunkID() == kSpecialFXNameChunk) {
            std::u16string text;
            if (iload->readWString(text) != IO_OK) {
                return IO_ERROR;
            }
            name = MSTR(text);
        }
        if (iload->CloseChunk() != IO_OK) {
            return IO_ERROR;
        }
    }
    return r == IO_END ? IO_OK : IO_ERROR;
}

IRenderElement* IRenderElementMgr::GetRenderElement(int i) {
    return i >= 0 && size_t(i) < elements_.size() ? elements_[size_t(i)] : nullptr;
}

BOOL IRenderElementMgr::AddRenderElement(IRenderElement* element) {
    if (!element) {
        return FALSE;
    }
    // Slot first, as in AppendCustAttrib; null was refused above, so no call leaves a slot that
    // was meant to stay empty.
    elements_.push_back(nullptr);
    ReplaceReference(int(elements_.size()) - 1, element);
    return TRUE;
}

void IRenderElementMgr::SetReference(int i, RefTargetHandle r) {
    if (i >= 0 && size_t(i) < elements_.size()) {
        elements_[size_t(i)] = static_cast<IRenderElement*>(r);
    }
}

void IRenderElementMgr::clear() {
    // The references go while the slots still exist, since NumRefs and SetReference both work from
    // the vector's size.
    DeleteAllRefs();
    elements_.clear();
}
