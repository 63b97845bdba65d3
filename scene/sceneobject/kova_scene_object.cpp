/*
 * Implements the scene object the host holds: its parameter block, bounding boxes, path
 * resolution, preview lookup, animation timing and asset reporting. A path starts in getPathParam,
 * from the loader or the block, passes through file lookup and then tag and frame expansion, and
 * ends as the key with which getPreview asks the preview cache. A change of file or axis marks the
 * mesh dirty, and UpdateMesh rebuilds it when next called. pblock2 can be null, so the object's
 * methods that read settings test it and fall back to neutral values.
 */
#include "scene/sceneobject/kova_scene_object.h"

#include "core/frame_file_search.h"
#include "core/text_encoding.h"
#include "platform/host/inode.h"
#include "platform/os/win32/window.h"
#include "scene/lang/scene_text_utils.h"
#include "scene/sceneobject/kova_scene_rollouts.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace KovaScene {

using KUtils::CharString;

// Converts in two passes, first to learn the byte count and then to fill the buffer. Null and
// empty text both give a default CharString, which callers can test with isEmpty.
CharString hostTextToUtf8(const MCHAR* text) {
    if (!text || !*text) {
        return CharString();
    }
    const int length = KUtils::wideToUtf8(text, nullptr, 0);
    // One byte more than the text needs, for the terminator: a single character that takes 2 bytes
    // in UTF-8 gets a buffer of 3.
    std::vector<char> buffer(size_t(length) + 1);
    KUtils::wideToUtf8(text, buffer.data(), length + 1);
    buffer[size_t(length)] = 0;
    return CharString(buffer.data());
}

namespace {

std::u16string toWide(const char* text) {
    if (!text) {
        return std::u16string();
    }
    const int length = KUtils::utf8ToWide(text, nullptr, 0);
    std::u16string wide(size_t(length) + 1, u'\0');
    KUtils::utf8ToWide(text, wide.data(), length + 1);
    // Drops the slot that was reserved for the terminator, so that size() counts only the text.
    wide.resize(size_t(length));
    return wide;
}

// Either a tag opener or a frame mark is enough, so shot.####.ext and a path with a <tag> both
// count. Such a path is a pattern and may match no file on disk as written.
bool isFramePath(const CharString& path) {
    const char* text = path.ptr();
    return text && (std::strchr(text, '<') || std::strchr(text, '#'));
}

// An asset parameter of the object, handed to the host's asset tracking.
class KovaSceneAssetAccessor : public IAssetAccessor {
public:
    // Keeps a bare pointer to the object and reads its block unchecked, so the accessor must not
    // outlive the object and the block must exist. EnumAuxFiles meets both by testing the block
    // and using a local accessor.
    KovaSceneAssetAccessor(KovaSceneGeomObject* object, ParamID id) : object_(object), id_(id) {}
    AssetUser GetAsset() const override { return object_->pblock2->GetAssetUser(id_, 0); }
    bool SetAsset(const AssetUser& asset) override {
        return object_->pblock2->SetValue(id_, 0, asset.GetFileName().data()) != FALSE;
    }
    int GetAssetType() const override { return SCENE_FILE_ASSET_TYPE; }

private:
    KovaSceneGeomObject* object_;
    ParamID id_;
};

} // namespace

SceneNodeLoaderParams::~SceneNodeLoaderParams() = default;

// Rounds down and clamps, since converting a NaN or out-of-range double to int is undefined in
// C++. 2.9 gives 2, -0.5 gives -1, and NaN gives 0.
int saturatedFrame(double frame) {
    if (std::isnan(frame)) {
        return 0;
    }
    const double f = std::floor(frame);
    if (f <= double(INT_MIN)) {
        return INT_MIN;
    }
    if (f >= double(INT_MAX)) {
        return INT_MAX;
    }
    return int(f);
}

KovaSceneGeomObject::KovaSceneGeomObject()
    : parserPlugin_(std::make_unique<KUtils::StatefulParserPlugin>()) {
    kovaSceneClassDesc().MakeAutoParamBlocks(this);
    // Clears the two bits that the render instance tests: 1 for the preload options and 2 for
    // handing over the parser. A new object thus starts with neither.
    loaderFlags &= ~3;
}

KovaSceneGeomObject::~KovaSceneGeomObject() {
    // An open editor writes to this object's block: its window goes first, which frees its
    // record and takes it off the list.
    while (!snippetEditors_.empty()) {
        KovaOS::destroyWindow(reinterpret_cast<KovaOS::HWND>(snippetEditors_.back()));
    }
    parserPlugin_.reset();
    filePath.release();
}

void KovaSceneGeomObject::BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev) {
    kovaSceneClassDesc().BeginEditParams(ip, this, flags, prev);
    kovaSceneClassDesc().SetUserDlgProc(&kovaSceneParamsDesc(),
                                        new KovaSceneGeomObjectDlgProc(this));
}

void KovaSceneGeomObject::EndEditParams(IObjParam* ip, ULONG flags, Animatable* next) {
    kovaSceneClassDesc().EndEditParams(ip, this, flags, next);
}

void* KovaSceneGeomObject::GetInterface(ULONG id) {
    if (id == RENDER_OBJECT_INTERFACE) {
        // The cast matters because the result travels as void*: it selects the address of that
        // base within the object, which can differ from this when there are several bases.
        return static_cast<KUtils::KRenderObject*>(this);
    }
    if (id == SCENE_NODE_LOADER_PARAMS_INTERFACE) {
        return static_cast<SceneNodeLoaderParams*>(this);
    }
    return SimpleObject2::GetInterface(id);
}

// The render-object interface is the object itself, so there is nothing to give back for it.
void KovaSceneGeomObject::ReleaseInterface(ULONG id, void* i) {
    if (id != RENDER_OBJECT_INTERFACE) {
        SimpleObject2::ReleaseInterface(id, i);
    }
}

CreateMouseCallBack* KovaSceneGeomObject::GetCreateMouseCallBack() {
    KovaSceneGeomObjectCreateCallBack& callBack = kovaSceneCreateCallBack();
    // The callback is reached by reference and reused, so it must be pointed at this object before
    // the host gets it.
    callBack.object = this;
    return &callBack;
}

Animatable* KovaSceneGeomObject::SubAnim(int i) {
    return i == 0 ? pblock2 : nullptr;
}

MSTR KovaSceneGeomObject::SubAnimName(int i) {
    return i == 0 ? MSTR(u"kovaSceneParamBlockMain") : MSTR();
}

IParamBlock2* KovaSceneGeomObject::GetParamBlockByID(BlockID id) {
    return pblock2 && pblock2->ID() == id ? pblock2 : nullptr;
}

RefTargetHandle KovaSceneGeomObject::GetReference(int i) {
    return i == 0 ? pblock2 : nullptr;
}

// Only stores the pointer. The host calls this from its own reference handling, so code that wants
// to change the block should go through ReplaceReference, as Clone does.
void KovaSceneGeomObject::SetReference(int i, RefTargetHandle rtarg) {
    if (i == 0) {
        pblock2 = static_cast<IParamBlock2*>(rtarg);
    }
}

RefResult KovaSceneGeomObject::NotifyRefChanged(const Interval&, RefTargetHandle hTarget, PartID&,
                                                RefMessage message, BOOL) {
    if (message == REFMSG_CHANGE && pblock2 && hTarget == pblock2) {
        kovaSceneParamsDesc().InvalidateUI();
        KovaScene::updateControls(this);
        const ParamID changed = pblock2->LastNotifyParamID();
        // Only these two parameters mark the mesh dirty; other changes refresh the controls and
        // leave the mesh alone.
        if (changed == pb_scenefilePath || changed == pb_flipAxis) {
            meshDirty_ = true;
        }
    }
    return REF_SUCCEED;
}

RefTargetHandle KovaSceneGeomObject::Clone(RemapDir& remap) {
    auto* copy = new KovaSceneGeomObject;
    BaseClone(this, copy, remap);
    // The constructor has already given the copy a block of its own, which is replaced here by the
    // clone of this object's block.
    copy->ReplaceReference(0, remap.CloneRef(pblock2));
    return copy;
}

void KovaSceneGeomObject::GetLocalBoundBox(TimeValue t, INode*, ViewExp*, Box3& box) {
    box.Init();
    if (localBox_.IsEmpty()) {
        UpdateMesh(t);
    }
    box += localBox_;
}

void KovaSceneGeomObject::GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) {
    box.Init();
    GetLocalBoundBox(t, inode, vpt, box);
    if (inode && !box.IsEmpty()) {
        box = box * inode->GetObjectTM(t);
    }
}

void KovaSceneGeomObject::GetDeformBBox(TimeValue t, Box3& box, Matrix3* tm, BOOL) {
    Box3 local;
    GetLocalBoundBox(t, nullptr, nullptr, local);
    box.Init();
    if (!tm) {
        box = local;
        return;
    }
    if (local.IsEmpty()) {
        return;
    }
    // All eight corners are transformed, because a rotated box needs new extents: corners at ±1 in
    // x and y, turned 45 degrees about z, reach about ±1.41.
    for (int i = 0; i < 8; ++i) {
        box += local[i] * (*tm);
    }
}

// A pattern may hold tags that are expanded with the node, so two instances of one object can end
// up with different files.
BOOL KovaSceneGeomObject::IsInstanceDependent() {
    return pblock2 && isFramePath(hostTextToUtf8(pblock2->GetStr(pb_scenefilePath, 0)));
}

Mesh* KovaSceneGeomObject::GetRenderMesh(TimeValue, INode*, View&, BOOL& needDelete) {
    // The mesh is a member of this object, so the caller must not free it.
    needDelete = FALSE;
    return &mesh;
}

void KovaSceneGeomObject::UpdateMesh(TimeValue t) {
    if (meshDirty_) {
        BuildMesh(t);
    }
}

void KovaSceneGeomObject::InvalidateUI() {
    if (pblock2) {
        kovaSceneParamsDesc().InvalidateUI(pblock2->LastNotifyParamID());
    }
}

// A non-empty loader path takes the place of the scene file parameter only; other ids are read
// from the block.
CharString KovaSceneGeomObject::getPathParam(ParamID id) {
    if (id == pb_scenefilePath && !filePath.isEmpty()) {
        return filePath;
    }
    return pblock2 ? hostTextToUtf8(pblock2->GetStr(id, 0)) : CharString();
}

// Turns a stored path into one for time t. A plain path is looked up through the host first and
// stays as it was if nothing is found; patterns skip that lookup because they do not name a file
// yet.
CharString KovaSceneGeomObject::resolveScenePath(ParamID id, TimeValue t) {
    CharString path = getPathParam(id);
    if (path.isEmpty()) {
        return CharString();
    }
    if (!isFramePath(path)) {
        const std::u16string wide = toWide(path.c_str());
        const MSTR found =
            IFileResolutionManager::GetInstance()->GetFullFilePath(wide.c_str(), 1, false);
        if (found.data()[0]) {
            path = hostTextToUtf8(found.data());
        }
    }
    // The node the last render recorded: null before any render.
    path = KUtils::MeshProxy::resolveTags(path, getNode());
    // Uses the frame after animation overrides, rounded down: a frame of 12.7 fills the pattern
    // with 12.
    path = KUtils::expandFramePattern(path.c_str(), saturatedFrame(getAnimFrame(t)));
    // The renderer's asset paths apply only while our renderer is rendering.
    Renderer* renderer = GetCOREInterface()->GetCurrentRenderer(true);
    if (renderer && renderer->ClassID() == KUtils::kProductionRendererClassId) {
        KUtils::RenderGlobalContext* context = KUtils::getRenderGlobalContext(0);
        if (context && context->core) {
            KUtils::getKovaAssetManager(context->core)->resolvePath(path);
        }
    }
    return path;
}

// For a pattern, a file found by the search is taken as it is. Only when there is none does the
// path go through the full resolution at t.
CharString KovaSceneGeomObject::getScenePathAtTime(TimeValue t) {
    const CharString path = getPathParam(pb_scenefilePath);
    if (isFramePath(path)) {
        KUtils::FrameFileSearch search(0, 0);
        if (search.findFrameFile(path.c_str(), 0) && !search.foundPath.isEmpty()) {
            return search.foundPath;
        }
    }
    return resolveScenePath(pb_scenefilePath, t);
}

const KUtils::Kvscene::Preview::PreviewSettings& scenePreviewSettings() {
    // Built once on the first call and kept for the life of the program, so getPreview can pass
    // its address without copying.
    static const KUtils::Kvscene::Preview::PreviewSettings settings = [] {
        KUtils::Kvscene::Preview::PreviewSettings s;
        s.budgetEnabled = 1;
        s.maxFaces = 100000;
        s.maxPreviewInstances = 10000;
        s.reserved1 = 64;
        s.reserved2 = 10000;
        s.keepUserAttributes = 0;
        s.animationMode = 2;
        s.logSink = nullptr;
        s.previewMode = 2;
        s.loadMask = 18;
        return s;
    }();
    return settings;
}

KUtils::Kvscene::Preview::KvsceneDesc* KovaSceneGeomObject::getPreview(TimeValue t) {
    const CharString path = getScenePathAtTime(t);
    if (path.isEmpty()) {
        return nullptr;
    }
    return previewCache().getPreviewScene(path, &scenePreviewSettings());
}

// Setting 2 flips without looking at the file. Setting 1 needs a preview whose upAxis is neither 0
// nor -1, so upAxis 1 flips, while a null preview does not.
bool KovaSceneGeomObject::isAxisFlipped(const KUtils::Kvscene::Preview::KvsceneDesc* preview) {
    const int flip = pblock2 ? pblock2->GetInt(pb_flipAxis, 0) : 0;
    if (flip == 2) {
        return true;
    }
    return flip == 1 && preview && preview->upAxis != 0 && preview->upAxis != -1;
}

double KovaSceneGeomObject::getAnimFrame(TimeValue t) {
    // Keeps the fraction: with 160 ticks per frame, t = 400 is frame 2.5.
    const double frame = double(t) / double(GetTicksPerFrame());
    if (!pblock2 || !pblock2->GetInt(pb_useAnimOverrides, 0)) {
        return frame;
    }
    return computeAnimFrame(frame, pblock2->GetInt(pb_animType, 0),
                            pblock2->GetInt(pb_animStart, 0), pblock2->GetInt(pb_animLength, 0),
                            pblock2->GetFloat(pb_animOffset, 0),
                            pblock2->GetFloat(pb_animSpeed, 0));
}

double KovaSceneGeomObject::computeAnimFrame(double x, int type, int start, int length,
                                             double offset, double speed, double* outSpeed) {
    if (outSpeed) {
        *outSpeed = speed;
    }
    // Position within the clip before the mode is applied. With start 10, speed 2 and offset 1,
    // frame 13 gives (13 - 10) * 2 + 1 = 7.
    const double u = (x - start) * speed + offset;
    switch (type) {
    case anim_once:
        // Holds the first frame before the clip and the last one after it: with start 10, length
        // 5, speed 1 and no offset, frame 20 gives 14 and frame 5 gives 10.
        return start + (u > length - 1 ? double(length - 1) : std::max(u, 0.0));
    case anim_pingPong: {
        // There and back without repeating the end frames: length 5 has a period of 8. The 64-bit
        // product keeps a large length from overflowing.
        const double p = double(2 * int64_t(length) - 2);
        // A period of one frame or less keeps the first frame.
        double l = p > 0 ? std::fmod(u, p) : 0.0;
        // fmod keeps the sign of its first argument, so a position before the start has to be
        // moved up by one period: -1 becomes 7.
        if (!(l >= 0)) {
            l += p;
        }
        // The way back is mirrored and its speed reported as negative: with length 5, position 6
        // becomes 8 - 6 = 2.
        if (p > 0 && l >= length) {
            l = p - l;
            if (outSpeed) {
                *outSpeed = -speed;
            }
        }
        return l + double(start) * speed;
    }
    case anim_still: {
        if (outSpeed) {
            *outSpeed = 0;
        }
        // The current frame x plays no part here. The upper limit is applied before the lower one,
        // so a length of 0 ends at 0 and not at -1.
        double v = start + offset;
        if (v > length - 1) {
            v = length - 1;
        }
        if (v < 0) {
            v = 0;
        }
        return v;
    }
    default: {
        // Repeats the clip: with start 10, length 5, speed 1 and no offset, frame 17 gives 7,
        // wrapped to 2, hence 12, and frame 8 gives -2, moved up to 3, hence 13. A length below 1
        // stays on start.
        double l = length >= 1 ? std::fmod(u, double(length)) : 0.0;
        if (!(l >= 0)) {
            l += length;
        }
        return l + start;
    }
    }
}

void KovaSceneGeomObject::EnumAuxFiles(AssetEnumCallback& assetEnum, DWORD flags) {
    // With this flag the caller wants objects that already carry the A_WORK1 mark left out.
    if ((flags & FILE_ENUM_CHECK_AWORK1) && TestAFlag(A_WORK1)) {
        return;
    }
    if (!pblock2) {
        return;
    }
    const CharString scenePath = hostTextToUtf8(pblock2->GetStr(pb_scenefilePath, 0));
    // A pattern stands for no single file, so it is not reported as an asset. The override file is
    // considered in either case.
    const bool reportScene = scenePath.isEmpty() || !isFramePath(scenePath);
    for (const ParamID id : {pb_scenefilePath, pb_overrideFilePath}) {
        if (id == pb_scenefilePath && !reportScene) {
            continue;
        }
        if (flags & FILE_ENUM_ACCESSOR_INTERFACE) {
            KovaSceneAssetAccessor accessor(this, id);
            // A parameter without an asset behind it, such as an empty path, is not declared.
            if (accessor.GetAsset().GetId() != kInvalidAssetId) {
                assetEnum.DeclareAsset(accessor);
            }
        } else {
            IPathConfigMgr::GetPathConfigMgr()->RecordInputAsset(pblock2->GetAssetUser(id, 0),
                                                                 assetEnum, flags);
        }
    }
}

} // namespace KovaScene

namespace KovaScene {

void* KovaSceneClassDesc::Create(BOOL) {
    // A failed allocation gives null, which the cast leaves null. The cast to Animatable comes
    // before the conversion to void* because the host takes the pointer back as that type.
    return static_cast<Animatable*>(new (std::nothrow) KovaSceneGeomObject);
}

HINSTANCE KovaSceneClassDesc::HInstance() {
    return moduleHandle();
}

void KovaSceneClassDesc::SetUserDlgProc(ParamBlockDesc2* pbd, ParamMap2UserDlgProc* proc) {
    // Fixes the parameter map id at 0, so callers need only name the block descriptor and the
    // dialog procedure.
    ClassDesc2::SetUserDlgProc(pbd, 0, proc);
}

} // namespace KovaScene
