// Custom attributes of a node, and the host's render elements.
#pragma once

#include "platform/host/paramblock.h"
#include "platform/host/special_fx.h"

#include <vector>

class CustAttrib : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override { return CUST_ATTRIB_CLASS_ID; }
    virtual int NumParamBlocks() { return 0; }
    virtual IParamBlock2* GetParamBlock(int i) { return nullptr; }
};

// The attributes of one node, held as its references.
class ICustAttribContainer : public ReferenceTarget {
public:
    ICustAttribContainer();
    ~ICustAttribContainer() override;
    virtual int GetNumCustAttribs() { return int(attribs_.size()); }
    virtual CustAttrib* GetCustAttrib(int i);
    virtual void AppendCustAttrib(CustAttrib* attribute);
    int NumRefs() override { return int(attribs_.size()); }
    RefTargetHandle GetReference(int i) override { return GetCustAttrib(i); }
    void SetReference(int i, RefTargetHandle r) override;
    void GetClassName(MSTR& s) override { s = u"CustAttribContainer"; }
    Class_ID ClassID() override { return Class_ID(0x4B564800, 0x21); }
    // The number of attribute slots.
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;

private:
    std::vector<CustAttrib*> attribs_;
};

namespace KovaHost {

// The scene file's generic attribute: the class id the file gives, block 0 with two node
// tables, ids 0 and 1.
class HostCustAttrib : public CustAttrib {
public:
    explicit HostCustAttrib(Class_ID id);
    Class_ID ClassID() override { return id_; }
    void GetClassName(MSTR& s) override { s = u"CustAttrib"; }
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int i) override { return i == 0 ? block_ : nullptr; }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    // The class id the scene file gave.
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;
    static ParamBlockDesc2& blockDesc();
    static ClassDesc2& classDesc();

private:
    Class_ID id_;
    IParamBlock2* block_ = nullptr;
};

} // namespace KovaHost

// A render element: an effect of its own super class that a render fills as an extra output.
class IRenderElement : public SpecialFX {
public:
    SClass_ID SuperClassID() override { return RENDER_ELEMENT_CLASS_ID; }
    virtual IParamBlock2* GetParamBlock(int i) { return nullptr; }
    virtual void SetElementName(const MCHAR* name) { name_ = name ? name : u""; }
    virtual const MCHAR* ElementName() const { return name_.c_str(); }
    virtual BOOL IsEnabled() const { return enabled_; }
    virtual void SetEnabled(BOOL on) { enabled_ = on; }
    virtual BOOL IsFilterEnabled() const { return filterEnabled_; }
    virtual void SetFilterEnabled(BOOL on) { filterEnabled_ = on; }
    virtual BOOL BlendOnMultipass() const { return TRUE; }
    virtual BOOL AtmosphereApplied() const { return TRUE; }
    virtual BOOL ShadowsApplied() const { return TRUE; }
    // The element's output bitmap (not owned; null until set).
    virtual void SetPBBitmap(PBBitmap* bitmap) { bitmap_ = bitmap; }
    virtual void GetPBBitmap(PBBitmap*& bitmap) const { bitmap = bitmap_; }

private:
    std::u16string name_;
    BOOL enabled_ = TRUE;
    BOOL filterEnabled_ = TRUE;
    PBBitmap* bitmap_ = nullptr;
};

// The base of the host's own render elements; Save and Load keep the effect's name in a chunk
// of their own.
class MaxRenderElement : public IRenderElement {
public:
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;
};

class IRenderElementMgr : public ReferenceMaker {
public:
    virtual BOOL GetElementsActive() const { return active_; }
    virtual void SetElementsActive(BOOL on) { active_ = on; }
    virtual int NumRenderElements() { return int(elements_.size()); }
    virtual IRenderElement* GetRenderElement(int i);
    virtual BOOL AddRenderElement(IRenderElement* element);
    int NumRefs() override { return int(elements_.size()); }
    RefTargetHandle GetReference(int i) override { return GetRenderElement(i); }
    void SetReference(int i, RefTargetHandle r) override;
    // Host-side: drops every element.
    void clear();

private:
    BOOL active_ = TRUE;
    std::vector<IRenderElement*> elements_;
};
