/*
 * Defines the host's map classes by pairing each map type with a function that declares its
 * parameters and one that pulls their values into the map. MapClassDesc owns the parameter
 * description and creates BlockMap objects, which hold parameter block 0 as their reference. A
 * change in the block arrives at NotifyRefChanged and is pulled at the host's current time, while
 * Update pulls at the time it is given. The descriptors are static objects reached through
 * mapClassDescs, and the maps refer back to them.
 */
#include "platform/host/map_classes.h"

#include "platform/host/bitmap_map.h"
#include "platform/host/host_core.h"
#include "platform/host/paramblock.h"

namespace KovaHost {

namespace {

// Starting at 100 keeps these clear of the maps' own ids, which go up to 25. The values follow
// from the order, so inserting a name in the middle would renumber the later ones and break saved
// scenes.
enum : ParamID {
    uv_uTiling = 100,
    uv_vTiling,
    uv_uOffset,
    uv_vOffset,
    uv_uWrap,
    uv_vWrap,
    uv_uMirror,
    uv_vMirror,
    uv_mapChannel,
    uv_coordSource,
};

// A coordinate source must be one the generator knows.
class CoordSourceValidator : public PBValidator {
public:
    // The accepted values 0, 2 and 3 have a gap at 1, which a p_range could not express.
    BOOL Validate(PB2Value& v) override {
        return v.i == UVWSRC_EXPLICIT || v.i == UVWSRC_OBJXYZ || v.i == UVWSRC_WORLDXYZ;
    }
};
// Stateless, so one object serves the maps with UV parameters. It has static storage because the
// parameter descriptions are handed its address.
CoordSourceValidator coordSourceValidator;

void addUVParams(ParamBlockDesc2& d) {
    d.AddParam(uv_uTiling, u"uTiling", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f, p_end);
    d.AddParam(uv_vTiling, u"vTiling", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f, p_end);
    d.AddParam(uv_uOffset, u"uOffset", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.0f, p_end);
    d.AddParam(uv_vOffset, u"vOffset", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.0f, p_end);
    d.AddParam(uv_uWrap, u"uWrap", TYPE_BOOL, 0, 0, p_default, TRUE, p_end);
    d.AddParam(uv_vWrap, u"vWrap", TYPE_BOOL, 0, 0, p_default, TRUE, p_end);
    d.AddParam(uv_uMirror, u"uMirror", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    d.AddParam(uv_vMirror, u"vMirror", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
    d.AddParam(uv_mapChannel, u"mapChannel", TYPE_INT, 0, 0, p_default, 1, p_range, 0, 99, p_end);
    d.AddParam(uv_coordSource, u"coordSource", TYPE_INT, 0, 0, p_default, 0, p_validator,
               static_cast<PBValidator*>(&coordSourceValidator), p_end);
}

// The four animatable floats are read with valid, so their validity can narrow it. The flags,
// channel and source are not animatable and are read without it. With the default values the flags
// combine to U_WRAP | V_WRAP.
void pullUV(IParamBlock2* b, TimeValue t, Interval& valid, StdUVGen& g) {
    b->GetValue(uv_uTiling, t, g.uTile, valid);
    b->GetValue(uv_vTiling, t, g.vTile, valid);
    b->GetValue(uv_uOffset, t, g.uOffset, valid);
    b->GetValue(uv_vOffset, t, g.vOffset, valid);
    int tiling = 0;
    tiling |= b->GetInt(uv_uWrap, t) ? U_WRAP : 0;
    tiling |= b->GetInt(uv_vWrap, t) ? V_WRAP : 0;
    tiling |= b->GetInt(uv_uMirror, t) ? U_MIRROR : 0;
    tiling |= b->GetInt(uv_vMirror, t) ? V_MIRROR : 0;
    g.SetTextureTiling(tiling);
    g.SetMapChannel(b->GetInt(uv_mapChannel, t));
    g.SetCoordMapping(b->GetInt(uv_coordSource, t));
}

// A map of type T with parameter block 0 as its only reference. The block's values reach the
// map's fields on every change (at the host's current time) and at Update (at t).
template <class T>
class BlockMap final : public T {
public:
    using Pull = void (*)(IParamBlock2*, TimeValue, Interval&, T&);
    // The block has to be made before refresh, which does nothing while block_ is null. After
    // construction the fields hold the block's defaults.
    BlockMap(ClassDesc2& desc, Pull pull) : desc_(desc), pull_(pull) {
        desc.MakeAutoParamBlocks(this);
        refresh(0);
    }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    // Setting null drops the block and leaves the map's fields at the values last pulled. Indices
    // other than 0 are ignored.
    void SetReference(int i, RefTargetHandle r) override {
        if (i == 0) {
            block_ = static_cast<IParamBlock2*>(r);
            if (block_) {
                block_->SetOwner(this); // a new block (a loaded scene's) brings its values
                refresh(HostCore::instance().GetTime());
            }
        }
    }
    int NumSubs() override { return 1; }
    Animatable* SubAnim(int i) override { return i == 0 ? block_ : nullptr; }
    RefResult NotifyRefChanged(const Interval&, RefTargetHandle hTarget, PartID&,
                               RefMessage message, BOOL) override {
        // Messages about other targets, or of other kinds, succeed without touching the fields.
        if (hTarget == block_ && message == REFMSG_CHANGE) {
            refresh(HostCore::instance().GetTime());
        }
        return REF_SUCCEED;
    }
    // The pull comes first so that T::Update works with the values at t; a bitmap, for instance,
    // must have its path before it loads the file.
    void Update(TimeValue t, Interval& valid) override {
        if (block_) {
            pull_(block_, t, valid, *this);
        }
        T::Update(t, valid);
    }
    // The constructor gives the copy a default block, which ReplaceReference swaps for the clone
    // of this map's block. Cloning through remap keeps the copy's block separate, so later edits
    // to one map do not reach the other.
    RefTargetHandle Clone(RemapDir& remap) override {
        auto* copy = new BlockMap<T>(desc_, pull_);
        copy->ReplaceReference(0, remap.CloneRef(block_));
        copy->refresh(HostCore::instance().GetTime());
        this->BaseClone(this, copy, remap);
        return copy;
    }

private:
    // The interval is thrown away here because a change notice has no caller waiting for a
    // validity; Update is the path that reports one.
    void refresh(TimeValue t) {
        Interval valid = FOREVER;
        if (block_) {
            pull_(block_, t, valid, *this);
        }
    }
    // Held by reference, so the descriptor must outlive its maps.
    ClassDesc2& desc_;
    Pull pull_;
    IParamBlock2* block_ = nullptr;
};

// The descriptor of map class T: its name, id and the block the declare function fills.
template <class T>
class MapClassDesc final : public ClassDesc2 {
public:
    using Declare = void (*)(ParamBlockDesc2&);
    using Pull = typename BlockMap<T>::Pull;
    // Members are initialised in declaration order, so name_, id_ and pull_ are already set when
    // block_ receives this. Keep block_ last.
    MapClassDesc(const MCHAR* name, Class_ID id, Declare declare, Pull pull)
        : name_(name), id_(id), pull_(pull), block_(0, name, 0, this, P_AUTO_CONSTRUCT, 0) {
        declare(block_);
    }
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        // The result travels as void*, and NewDefaultBitmapTex casts it back through Animatable,
        // so the same type must go in. Under multiple inheritance another base pointer could carry
        // a different address. A failed allocation of the map gives null.
        return static_cast<Animatable*>(new (std::nothrow) BlockMap<T>(*this, pull_));
    }
    const MCHAR* ClassName() override { return name_; }
    SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
    Class_ID ClassID() override { return id_; }
    const MCHAR* Category() override { return u"Maps"; }
    const MCHAR* InternalName() override { return name_; }

private:
    const MCHAR* name_;
    Class_ID id_;
    Pull pull_;
    ParamBlockDesc2 block_;
};

void declareConstant(ParamBlockDesc2& d) {
    d.AddParam(0, u"color", TYPE_RGBA, P_ANIMATABLE, 0, p_default, Color(0.5f, 0.5f, 0.5f), p_end);
}
void pullConstant(IParamBlock2* b, TimeValue t, Interval& valid, ConstantMap& m) {
    b->GetValue(0, t, m.color, valid);
}

void declareChecker(ParamBlockDesc2& d) {
    d.AddParam(0, u"color1", TYPE_RGBA, P_ANIMATABLE, 0, p_default, Color(0, 0, 0), p_end);
    d.AddParam(1, u"color2", TYPE_RGBA, P_ANIMATABLE, 0, p_default, Color(1, 1, 1), p_end);
    // The lower bound keeps the size above zero; SetValue refuses 0 and negative sizes.
    d.AddParam(2, u"size", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.5f, p_range, 1e-6f, 1e6f,
               p_end);
    addUVParams(d);
}
void pullChecker(IParamBlock2* b, TimeValue t, Interval& valid, CheckerMap& m) {
    b->GetValue(0, t, m.color1, valid);
    b->GetValue(1, t, m.color2, valid);
    b->GetValue(2, t, m.size, valid);
    pullUV(b, t, valid, m.uvGen());
}

void declareUVEcho(ParamBlockDesc2& d) {
    addUVParams(d);
}
void pullUVEcho(IParamBlock2* b, TimeValue t, Interval& valid, UVEchoMap& m) {
    pullUV(b, t, valid, m.uvGen());
}

void declarePointFunction(ParamBlockDesc2& d) {
    d.AddParam(0, u"frequency", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f, p_end);
}
void pullPointFunction(IParamBlock2* b, TimeValue t, Interval& valid, PointFunctionMap& m) {
    b->GetValue(0, t, m.frequency, valid);
}

void declareOcean(ParamBlockDesc2& d) {
    d.AddParam(0, u"amplitude", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 1.0f, p_end);
    d.AddParam(1, u"wavelength", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 10.0f, p_range, 1e-4f,
               1e6f, p_end);
    d.AddParam(2, u"seed", TYPE_INT, 0, 0, p_default, 1, p_end);
    d.AddParam(3, u"waves", TYPE_INT, 0, 0, p_default, 8, p_range, 1, kMaxOceanWaves, p_end);
}
void pullOcean(IParamBlock2* b, TimeValue t, Interval& valid, OceanMap& m) {
    // The starting values repeat the declared defaults, so a read that fails still leaves usable
    // arguments. All four are gathered first because setWaves takes them together.
    float amplitude = 1.0f, wavelength = 10.0f;
    int seed = 1, waves = 8;
    b->GetValue(0, t, amplitude, valid);
    b->GetValue(1, t, wavelength, valid);
    b->GetValue(2, t, seed, valid);
    b->GetValue(3, t, waves, valid);
    // A negative seed wraps to a large unsigned one, -1 becoming 4294967295, so each int remains a
    // distinct seed.
    m.setWaves(waves, amplitude, wavelength, uint32_t(seed));
}

void declareBitmap(ParamBlockDesc2& d) {
    d.AddParam(0, u"fileName", TYPE_FILENAME, 0, 0, p_assetTypeID, kAssetTypeBitmap, p_end);
    d.AddParam(25, u"filtering", TYPE_INT, 0, 0, p_default, 0, p_range, 0, 1, p_end);
    addUVParams(d);
}
void pullBitmap(IParamBlock2* b, TimeValue t, Interval& valid, BitmapMap& m) {
    const MCHAR* path = nullptr;
    b->GetValue(0, t, path, valid);
    // A block without a file name may hand back null, which must not reach the string assignment.
    m.path = path ? path : u"";
    b->GetValue(25, t, m.filtering, valid);
    pullUV(b, t, valid, m.uvGen());
}

} // namespace

// The function-local statics are built on the first call, once even with several threads, and
// later calls return the same list. A new map class needs a static here and an entry in the list.
const std::vector<ClassDesc*>& mapClassDescs() {
    static MapClassDesc<ConstantMap> constant(u"Constant", CONSTANT_MAP_CLASS_ID, declareConstant,
                                              pullConstant);
    static MapClassDesc<CheckerMap> checker(u"Checker", CHECKER_MAP_CLASS_ID, declareChecker,
                                            pullChecker);
    static MapClassDesc<UVEchoMap> echo(u"UVEcho", UVECHO_MAP_CLASS_ID, declareUVEcho, pullUVEcho);
    static MapClassDesc<PointFunctionMap> point(u"PointFunction", POINTFUNC_MAP_CLASS_ID,
                                                declarePointFunction, pullPointFunction);
    static MapClassDesc<OceanMap> ocean(u"Ocean", OCEAN_MAP_CLASS_ID, declareOcean, pullOcean);
    static MapClassDesc<BitmapMap> bitmap(u"Bitmap", BITMAP_MAP_CLASS_ID, declareBitmap,
                                          pullBitmap);
    static const std::vector<ClassDesc*> all{&constant, &checker, &echo, &point, &ocean, &bitmap};
    return all;
}

} // namespace KovaHost

// Goes through the class directory, so it answers null when the bitmap class is not registered or
// has no descriptor. A null from Create stays null through both casts.
Texmap* NewDefaultBitmapTex() {
    const KovaHost::ClassEntry* e =
        KovaHost::ClassDirectory::instance().find(TEXMAP_CLASS_ID, KovaHost::BITMAP_MAP_CLASS_ID);
    return e && e->desc ? static_cast<Texmap*>(static_cast<Animatable*>(e->desc->Create(FALSE)))
                        : nullptr;
}
