/*
 * Exercises materials and maps without loading a module, using small classes defined here. Probe,
 * a map that can log its render calls, serves the tests of saving, graph walking and parameter
 * blocks. MixinDesc declares both descriptor mix-ins, and SlotOwner keeps a block's map parameter
 * in a reference slot of its own. The two parameter block descriptors are filled during static
 * initialization, before a test runs. Tests that use the scene reset it at the start and at the
 * end, because HostCore is shared by the process.
 */
#include "platform/host/mtl.h"

#include "platform/host/bitmap_map.h"
#include "platform/host/chunkio.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/mtl_interfaces.h"
#include "platform/host/paramblock.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// A map that records its render calls and holds up to two sub-maps.
class Probe : public Texmap {
public:
    // The log is borrowed and must outlive the probe's render calls; a probe built without one
    // records nothing.
    explicit Probe(std::vector<std::string>* log = nullptr) : log_(log) {}
    Class_ID ClassID() override { return Class_ID(0x4B56A0B1, 1); }
    void GetClassName(MSTR& s) override { s = u"Probe"; }
    AColor EvalColor(ShadeContext&) override { return AColor(); }
    int NumSubTexmaps() override { return 2; }
    Texmap* GetSubTexmap(int i) override { return i >= 0 && i < 2 ? subs[i] : nullptr; }
    void SetSubTexmap(int i, Texmap* m) override {
        if (i >= 0 && i < 2) {
            subs[i] = m;
        }
    }
    int RenderBegin(TimeValue t, ULONG flags) override {
        if (log_) {
            // The entry holds name and flags, so a call on "top" with flags 0 reads "begin top 0".
            log_->push_back("begin " + KovaHost::toUtf8(GetName()) + " " + std::to_string(flags));
        }
        return 1;
    }
    int RenderEnd(TimeValue t) override {
        if (log_) {
            log_->push_back("end " + KovaHost::toUtf8(GetName()));
        }
        return 1;
    }
    // Plain pointers without ownership: deleting a probe leaves its sub-maps alone, so they may be
    // shared or form a loop.
    Texmap* subs[2] = {nullptr, nullptr};

private:
    std::vector<std::string>* log_;
};

TEST(MtlBase, FullNameSaveLoadAndAssignment) {
    Probe named, unnamed;
    named.SetName(u"wood");
    EXPECT_EQ(named.GetFullName(), MSTR(u"wood"));
    EXPECT_EQ(unnamed.GetFullName(), MSTR(u"Probe")) << "the class name without a name";
    EXPECT_EQ(named.GetRefTarget(), &named);

    named.SetGBufID(7);
    ISave s;
    // An outer chunk encloses the two that Save writes. On reading, the end of this chunk is what
    // gives Load the IO_END it stops at.
    s.BeginChunk(0x10);
    // The qualified call bypasses virtual dispatch, so exactly the base class's chunks are
    // written, whatever a derived class would add.
    ASSERT_EQ(named.MtlBase::Save(&s), IO_OK);
    s.EndChunk();
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(s.finish(bytes, error)) << error;
    ILoad l(bytes, 0);
    // Steps into the outer chunk, so that the loop in Load starts at the name chunk.
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    Probe back;
    ASSERT_EQ(back.MtlBase::Load(&l), IO_OK) << l.error();
    EXPECT_EQ(back.GetName(), MSTR(u"wood"));
    EXPECT_EQ(back.GetGBufID(), 7);

    Probe copy;
    // Through a base reference the assignment declared in MtlBase runs. Assigning probe to probe
    // would also copy the log pointer and the sub-map slots.
    static_cast<MtlBase&>(copy) = named;
    EXPECT_EQ(copy.GetName(), MSTR(u"wood"));
    EXPECT_EQ(copy.GetGBufID(), 7);
}

// HostMaterial overrides none of the functions called here, so these values are the defaults a
// material class gets by leaving them out.
TEST(MtlBase, MaterialDefaults) {
    KovaHost::HostMaterial m;
    EXPECT_EQ(m.CreateParamDlg(nullptr, nullptr), nullptr);
    EXPECT_EQ(m.RenderBegin(0, RENDERBEGIN_IN_MEDIT), 1);
    EXPECT_EQ(m.RenderEnd(0), 1);
    EXPECT_EQ(m.NumParamBlocks(), 0);
    EXPECT_EQ(m.GetParamBlockByID(0), nullptr);
    EXPECT_EQ(m.WireSize(), 1.0f);
    EXPECT_EQ(m.GetSelfIllumColor(), Color());
}

TEST(UVGenerators, WrapSwitchAndDialogBinding) {
    StdUVGen* a = GetNewDefaultUVGen();
    StdUVGen* b = GetNewDefaultUVGen();
    a->tiling = U_MIRROR | V_WRAP;
    // Switching wrap off clears both axes, and switching it on sets both to plain wrapping. The
    // mirror flag given for U is therefore not restored: U_MIRROR | V_WRAP goes to 0 and then to
    // U_WRAP | V_WRAP.
    a->SetWrap(FALSE);
    EXPECT_EQ(a->GetTextureTiling(), 0) << "clamped";
    a->SetWrap(TRUE);
    EXPECT_EQ(a->GetTextureTiling(), U_WRAP | V_WRAP);
    a->EnableRealWorldScale(FALSE);
    EXPECT_EQ(a->realWorldScaleCalls, 1);
    EXPECT_FALSE(a->realWorldScale);

    ParamDlg* dlg = a->CreateParamDlg(nullptr, nullptr);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->GetThing(), a);
    EXPECT_EQ(dlg->FindSubTexFromHWND(nullptr), -1);
    EXPECT_EQ(dlg->Execute(0), 0);
    // The dialog made for one generator is handed to another of the same kind, which accepts it
    // and becomes its object. A material keeps the ISubMap default and answers FALSE.
    EXPECT_TRUE(b->SetDlgThing(dlg));
    EXPECT_EQ(dlg->GetThing(), b);
    KovaHost::HostMaterial m;
    EXPECT_FALSE(m.SetDlgThing(dlg)) << "another object's dialog";
    // The dialog is deleted while both generators still exist, since it refers to one of them.
    dlg->DeleteThis();
    a->DeleteThis();
    b->DeleteThis();
}

// Two nodes, a nested material, a shared map and a map that contains itself show that the walk
// visits an object once and comes to an end.
TEST(RenderCalls, ReachEveryMaterialAndMapOnce) {
    HostCore& core = HostCore::instance();
    core.resetScene();
    std::vector<std::string> log;
    auto* shared = new Probe(&log);
    shared->SetName(u"shared");
    auto* top = new Probe(&log);
    top->SetName(u"top");
    top->SetSubTexmap(0, shared);
    top->SetSubTexmap(1, top); // a loop is walked once
    auto* mtl = new KovaHost::HostMaterial;
    mtl->SetSubTexmap(0, top);
    auto* sub = new KovaHost::HostMaterial;
    // The same map hangs below top and below sub, so it can be reached by two paths.
    sub->SetSubTexmap(0, shared);
    mtl->SetSubMtl(0, sub);
    core.addMaterial(mtl);
    INode* a = core.CreateObjectNode(nullptr);
    INode* b = core.CreateObjectNode(nullptr);
    a->SetMtl(mtl);
    b->SetMtl(sub);
    const std::vector<MtlBase*> all = KovaHost::materialsAndMapsOf({a, b, nullptr});
    // Node a gives mtl, then its map top, then top's map shared; top's second slot is already
    // seen. Next comes mtl's sub-material sub, whose map is seen too. Node b leads to sub again,
    // and the null node is skipped.
    EXPECT_EQ(all, (std::vector<MtlBase*>{mtl, top, shared, sub}));
    for (MtlBase* m : all) {
        m->RenderBegin(0, 0);
    }
    // Four objects were called, but the two materials have the default RenderBegin, so the probes
    // alone leave entries, in walk order.
    EXPECT_EQ(log, (std::vector<std::string>{"begin top 0", "begin shared 0"}));
    // The materials hold the maps as plain pointers. The slots are cleared while mtl and sub are
    // still valid, then the scene is reset, and the test deletes the probes it made itself.
    mtl->SetSubTexmap(0, nullptr);
    sub->SetSubTexmap(0, nullptr);
    core.resetScene();
    delete top;
    delete shared;
}

// A material class descriptor with both mix-ins, as a module declares one.
class MixinDesc : public ClassDesc2,
                  public IMtlRender_Compatibility_MtlBase,
                  public IMaterialBrowserEntryInfo {
public:
    // The base classes are complete once the constructor body runs, so Init can register the
    // mix-in with this same object in its role as a class descriptor.
    MixinDesc() { IMtlRender_Compatibility_MtlBase::Init(*this); }
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"MixinMtl"; }
    SClass_ID SuperClassID() override { return MATERIAL_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56A0B1, 2); }
    const MCHAR* Category() override { return u""; }
    using ClassDesc2::GetInterface;
    // The browser entry is not published, so it has to be answered here by id. The cast settles
    // which base the returned pointer refers to; other ids go on to ClassDesc2, which finds the
    // published mix-in.
    FPInterface* GetInterface(Interface_ID id) override {
        if (id == IMATERIAL_BROWSER_ENTRY_INFO_INTERFACE) {
            return static_cast<IMaterialBrowserEntryInfo*>(this);
        }
        return ClassDesc2::GetInterface(id);
    }
    bool IsCompatibleWithRenderer(ClassDesc& cd) override {
        return cd.ClassID() == Class_ID(0x73bab286, 0x77f8fd0c);
    }
    const MCHAR* GetEntryName() const override { return nullptr; }
    const MCHAR* GetEntryCategory() const override { return u"Materials\\Mixins"; }
    Bitmap* GetEntryThumbnail() const override { return nullptr; }
};

TEST(MaterialMixins, PublishedAndAnsweredByTheDescriptor) {
    MixinDesc desc;
    // One, not two: Init published the compatibility mix-in, while the browser entry is reachable
    // through GetInterface alone.
    ASSERT_EQ(desc.NumInterfaces(), 1);
    auto* published = dynamic_cast<FPInterfaceDesc*>(desc.GetInterfaceAt(0));
    ASSERT_TRUE(published);
    EXPECT_EQ(published->ID(), IMTLRENDER_COMPATIBILITY_MTLBASE_INTERFACEID);
    EXPECT_EQ(published->internal_name(), u"IMtlRender_Compability_MtlBase");
    // The description is a number, and 0 is what Init passed for it.
    EXPECT_EQ(published->description(), 0);
    EXPECT_EQ(published->cd(), &desc);
    EXPECT_EQ(published->flags(), 0u);
    EXPECT_TRUE(published->functions().empty());
    EXPECT_EQ(desc.GetInterface(IMTLRENDER_COMPATIBILITY_MTLBASE_INTERFACEID), published);

    // Both pointers name the same object, but the cast is needed to compare addresses within the
    // same base class.
    EXPECT_EQ(KovaHost::renderCompatibility(&desc),
              static_cast<IMtlRender_Compatibility_MtlBase*>(&desc));
    EXPECT_EQ(std::u16string(KovaHost::browserCategory(&desc)), u"Materials\\Mixins");
    auto* info = static_cast<IMaterialBrowserEntryInfo*>(&desc);
    EXPECT_EQ(info->GetID(), IMATERIAL_BROWSER_ENTRY_INFO_INTERFACE);
    EXPECT_FALSE(info->HasCustomDefaultName());

    MixinDesc other; // another class of the same shape
    // The other descriptor has MixinDesc's own class id, which differs from the id
    // IsCompatibleWithRenderer accepts.
    EXPECT_TRUE(desc.IsCompatibleWithRenderer(other) == false);
    EXPECT_EQ(KovaHost::browserCategory(nullptr), nullptr);
    EXPECT_EQ(KovaHost::renderCompatibility(nullptr), nullptr);
}

// Gives the parameter block descriptors below a class to belong to. It makes no objects; the tests
// call CreateParameterBlock2 directly.
class MtlParamDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"MtlParams"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56A0B1, 3); }
    const MCHAR* Category() override { return u""; }
};
// Must stay above the block descriptors, which take its address: objects in one source file are
// initialized in the order they are defined.
MtlParamDesc mtlParamDesc;
ParamBlockDesc2 mtlParams(0, u"MtlParams", 0, &mtlParamDesc, 0, 0);
// The lambda runs once as this constant is initialized, after mtlParams is built, so the
// parameters are in place before the tests start. The result true has no further use.
const bool mtlParamsDeclared = [] {
    mtlParams.AddParam(0, u"node", TYPE_INODE, 0, 0, p_end);
    mtlParams.AddParam(1, u"mtl", TYPE_MTL, 0, 0, p_end);
    mtlParams.AddParam(2, u"map", TYPE_TEXMAP, 0, 0, p_end);
    mtlParams.AddParam(3, u"picture", TYPE_BITMAP, 0, 0, p_end);
    return true;
}();

// Reference slots are grouped by type, not by declaration: the node is slot 0, the map (parameter
// 2) slot 1 and the material (parameter 1) slot 2. The bitmap parameter takes no slot, so four
// parameters give three references.
TEST(MaterialParams, AreReferencesAfterTheMaps) {
    HostCore& core = HostCore::instance();
    core.resetScene();
    IParamBlock2* b = CreateParameterBlock2(&mtlParams, nullptr);
    auto* m = new KovaHost::HostMaterial;
    m->SetName(u"red");
    auto* map = new Probe;
    // The cast selects the SetValue overload by pointer type, and the block checks that type
    // against the parameter's.
    ASSERT_TRUE(b->SetValue(1, 0, static_cast<Mtl*>(m)));
    ASSERT_TRUE(b->SetValue(2, 0, static_cast<Texmap*>(map)));
    EXPECT_FALSE(b->SetValue(2, 0, static_cast<Mtl*>(m))) << "a material into a map parameter";
    EXPECT_EQ(b->GetMtl(1), m);
    ASSERT_EQ(b->NumRefs(), 3);
    EXPECT_EQ(b->slotType(0), TYPE_INODE);
    EXPECT_EQ(b->slotType(1), TYPE_TEXMAP);
    EXPECT_EQ(b->slotType(2), TYPE_MTL);
    // Still the probe, so the refused material above did not disturb the map's value.
    EXPECT_EQ(b->GetReference(1), map);
    EXPECT_EQ(b->GetReference(2), m);
    // Deleted, the material leaves a null entry.
    m->DeleteMe();
    // The slot empties but keeps its place, so neither the parameter nor the reference is left
    // pointing at the deleted material.
    EXPECT_EQ(b->GetMtl(1), nullptr);
    EXPECT_EQ(b->GetReference(2), nullptr);
    b->DeleteThis();
    core.resetScene();
}

// The output selector's way: the owner keeps the parameter's map in a slot of its own.
ParamBlockDesc2 ownerParams(0, u"OwnerParams", 0, &mtlParamDesc, 0, 0);
const bool ownerParamsDeclared = [] {
    // With P_OWNERS_REF the value lives in the owner's reference 1, the number after p_refno. The
    // parameter "local" lacks the flag, so the block holds it as a reference of its own.
    ownerParams.AddParam(0, u"input", TYPE_TEXMAP, P_OWNERS_REF, 0, p_refno, 1, p_end);
    ownerParams.AddParam(1, u"local", TYPE_TEXMAP, 0, 0, p_end);
    return true;
}();

// An owner with two references: 0 is its parameter block and 1 is the map that parameter 0 of the
// block stands for. GetReference and SetReference must agree on these numbers, since the block
// finds the map through them.
class SlotOwner : public KovaHost::ConstantMap {
public:
    // The member initializers have already set block to null, so the block stored here through
    // SetReference is not overwritten afterwards. Passing this makes the new map its owner.
    SlotOwner() { ReplaceReference(0, CreateParameterBlock2(&ownerParams, this)); }
    int NumRefs() override { return 2; }
    RefTargetHandle GetReference(int i) override {
        if (i == 0) {
            return block;
        }
        return i == 1 ? input : nullptr;
    }
    void SetReference(int i, RefTargetHandle r) override {
        if (i == 0) {
            // The casts trust the slot number: slot 0 must be given a parameter block and slot 1 a
            // Texmap, or null.
            block = static_cast<IParamBlock2*>(r);
        } else if (i == 1) {
            input = static_cast<Texmap*>(r);
        }
    }
    IParamBlock2* block = nullptr;
    Texmap* input = nullptr;
};

TEST(OwnersRefParams, TheOwnerHoldsTheMapInTheNamedSlot) {
    auto* owner = new SlotOwner;
    auto* map = new Probe;
    auto* local = new Probe;
    // The value passes through the block into the owner's input, and GetTexmap reads it back from
    // there.
    ASSERT_TRUE(owner->block->SetValue(0, 0, static_cast<Texmap*>(map)));
    ASSERT_TRUE(owner->block->SetValue(1, 0, static_cast<Texmap*>(local)));
    EXPECT_EQ(owner->input, map) << "reference 1 of the owner";
    EXPECT_EQ(owner->block->GetTexmap(0), map);
    EXPECT_EQ(owner->block->NumRefs(), 1) << "only the block's own map is its slot";
    // Parameter 1 sits at the block's reference 0, because parameter 0 takes no slot in the block.
    EXPECT_EQ(owner->block->GetReference(0), local);
    // A map put into the owner's slot directly is the parameter's value.
    auto* other = new Probe;
    // Goes round the block entirely. That GetTexmap then returns the new map shows that the block
    // keeps no second copy of the pointer.
    owner->ReplaceReference(1, other);
    EXPECT_EQ(owner->block->GetTexmap(0), other);
    // The parameter was declared without a default, so resetting it empties the owner's slot.
    owner->block->Reset(0);
    EXPECT_EQ(owner->input, nullptr);
    owner->DeleteThis();
}

// The caller's bitmap is a local variable that is changed after SetValue. The block must go on
// answering with the name and width it was given, from an object of its own.
TEST(BitmapParams, HoldACopyOfTheirValue) {
    IParamBlock2* b = CreateParameterBlock2(&mtlParams, nullptr);
    // A bitmap parameter that was not set reads as null.
    EXPECT_EQ(b->GetBitmap(3), nullptr);
    PBBitmap given;
    given.bi.SetName(u"wood.png");
    given.bi.SetWidth(64);
    ASSERT_TRUE(b->SetValue(3, 0, &given));
    given.bi.SetName(u"changed.png");
    PBBitmap* held = b->GetBitmap(3);
    ASSERT_TRUE(held);
    EXPECT_NE(held, &given);
    EXPECT_EQ(std::u16string(held->bi.Name()), u"wood.png");
    EXPECT_EQ(held->bi.Width(), 64);
    EXPECT_FALSE(b->SetValue(2, 0, &given)) << "a bitmap into a map parameter";
    // Null is a valid value and clears the parameter. The cast is needed because a bare nullptr
    // would not say which pointer overload is meant.
    ASSERT_TRUE(b->SetValue(3, 0, static_cast<PBBitmap*>(nullptr)));
    EXPECT_EQ(b->GetBitmap(3), nullptr);
    b->DeleteThis();

    // The default bitmap map comes back as a Texmap pointer, so its class is checked by name and
    // by id. The test owns it and releases it with DeleteThis.
    Texmap* map = NewDefaultBitmapTex();
    ASSERT_TRUE(map);
    MSTR name;
    map->GetClassName(name);
    EXPECT_EQ(name, MSTR(u"Bitmap"));
    EXPECT_EQ(map->ClassID(), KovaHost::BITMAP_MAP_CLASS_ID);
    map->DeleteThis();
}

} // namespace
