/*
 * Keeps the one scene of the process behind the core interface, together with the settings that go
 * with it: time, frame rate, renderer class, output size and views. Nodes sit in a flat list in
 * creation order and hang under a root that is made on demand and is not in that list. Materials,
 * maps, atmospherics and the renderer are kept alive by Holder objects, whose slots count as
 * references. Lookups, selection and flag clearing start from the node list, while EnumTree walks
 * the hierarchy. A scene reset takes everything apart in dependency order and restores the
 * defaults, after which the same instance is used again.
 */
#include "platform/host/host_core.h"

#include "platform/host/mtl_dialog.h"
#include "platform/host/tab_dialog.h"
#include "platform/host/xref.h"

#include "platform/host/notify.h"
#include "platform/host/scene_services.h"

#include "platform/host/atmospheric.h"
#include "platform/host/classdesc.h"
#include "platform/host/custattrib.h"
#include "platform/host/hold.h"
#include "platform/host/mtl.h"
#include "platform/host/shade_context.h"
#include "platform/host/texmap.h"
#include "platform/host/view_window.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <iterator>

namespace {
int frameRate = 30;
} // namespace

int GetFrameRate() {
    return frameRate;
}
void SetFrameRate(int framesPerSecond) {
    // A rate outside this range is ignored and the old one stays. The lower bound keeps
    // GetTicksPerFrame from dividing by zero, the upper bound keeps its result at one tick or
    // more.
    if (framesPerSecond > 0 && framesPerSecond <= TIME_TICKSPERSEC) {
        frameRate = framesPerSecond;
    }
}
int GetTicksPerFrame() {
    // Integer division: a rate that does not divide the ticks of a second evenly loses the
    // remainder.
    return TIME_TICKSPERSEC / frameRate;
}

Interface::~Interface() = default;

Interface* GetCOREInterface() {
    return &KovaHost::HostCore::instance();
}

namespace KovaHost {

// Reference slots that keep targets alive for the scene (its materials, its renderer).
class HostCore::Holder : public ReferenceMaker {
public:
    int NumRefs() override { return int(slots.size()); }
    RefTargetHandle GetReference(int i) override {
        return i >= 0 && size_t(i) < slots.size() ? slots[size_t(i)] : nullptr;
    }
    void SetReference(int i, RefTargetHandle r) override {
        if (i >= 0 && size_t(i) < slots.size()) {
            slots[size_t(i)] = r;
        }
    }
    void hold(ReferenceTarget* t) {
        try {
            // The empty slot comes first because ReplaceReference needs an index to fill. If the
            // list cannot grow, nothing refers to t yet, so it is released here before the
            // exception goes on.
            slots.push_back(nullptr);
        } catch (...) {
            releaseUnheld(t);
            throw;
        }
        ReplaceReference(int(slots.size()) - 1, t); // releases t itself when it cannot hold it
    }
    // The holder is made on first use; a target that cannot be held is released, not lost.
    static void holdIn(Holder*& holder, ReferenceTarget* t) {
        // The holder is taken by reference so that the caller's own field receives the new object.
        if (!holder) {
            try {
                holder = new Holder;
            } catch (...) {
                releaseUnheld(t);
                throw;
            }
        }
        holder->hold(t);
    }
    static void releaseUnheld(ReferenceTarget* t) {
        // Only a target that nobody depends on, and that would go with its last dependent anyway,
        // is deleted. One that is still referenced elsewhere is left alone.
        if (t && t->NumDependents() == 0 && t->DeletedWithLastDependent()) {
            t->DeleteMe();
        }
    }
    // Entries can be null, as while hold fills a new slot or DeleteAtmosphere empties one, so
    // readers check before use.
    std::vector<ReferenceTarget*> slots;
};

HostCore::HostCore() {
    // The range is stored in ticks for 100 frames at the present rate. A later SetFrameRate does
    // not rescale it.
    animRange_.Set(0, 100 * GetTicksPerFrame());
}

HostCore::~HostCore() = default; // the process ends: modules may already be gone

HostCore& HostCore::instance() {
    static HostCore* core = new HostCore; // never destroyed, see above
    return *core;
}

INode* HostCore::GetRootNode() {
    // The root takes handle 0 and stays out of nodes_, so DeleteNode, the name search and the
    // selection calls do not touch it.
    if (!root_) {
        root_ = new INode;
        root_->setRoot();
        root_->SetName(u"Scene Root");
        root_->setHandle(0);
    }
    return root_;
}

// The node is listed, attached to the root and given its object before the two notifications go
// out, so handlers find it complete. A null obj gives a node without an object.
INode* HostCore::CreateObjectNode(Object* obj) {
    auto* node = new INode;
    node->setHandle(nextHandle_++);
    nodes_.push_back(node);
    GetRootNode()->AttachChild(node, 0);
    if (obj) {
        node->SetObjectRef(obj);
    }
    BroadcastNotification(NOTIFY_SCENE_ADDED_NODE, node);
    BroadcastNotification(NOTIFY_NODE_CREATED, node);
    return node;
}

INode* HostCore::GetINodeByHandle(ULONG handle) {
    // Handle 0 is answered here because the root is not in nodes_. This may create the root.
    if (handle == 0) {
        return GetRootNode();
    }
    for (INode* n : nodes_) {
        if (n->GetHandle() == handle) {
            return n;
        }
    }
    return nullptr;
}

INode* HostCore::GetINodeByName(const MCHAR* name) {
    // A null name is searched for as an empty one. If several nodes share a name, the one created
    // first is found.
    const std::u16string want = name ? name : u"";
    for (INode* n : nodes_) {
        if (want == n->GetName()) {
            return n;
        }
    }
    return nullptr;
}

// Removes one node and hands its children to its parent, so a subtree is not deleted with it. The
// redraw argument is not read.
void HostCore::DeleteNode(INode* node, BOOL keepChildPosition, BOOL redraw) {
    // From the back: a scene reset deletes the last-made node first.
    const auto found = std::find(nodes_.rbegin(), nodes_.rend(), node);
    if (found == nodes_.rend()) {
        return; // the root, or no node of this scene
    }
    // Sent while the node is whole; a handler may not delete it.
    BroadcastNotification(NOTIFY_SCENE_PRE_DELETED_NODE, node);
    // Searched again because a handler may have added or removed nodes, which leaves the first
    // iterator invalid.
    const auto found2 = std::find(nodes_.rbegin(), nodes_.rend(), node);
    if (found2 == nodes_.rend()) {
        return;
    }
    // A reverse iterator's base lies one element after the one it names, hence the step. With
    // three nodes and a match at index 2, found2.base() is the end and next(found2).base() is
    // index 2.
    const auto it = std::next(found2).base();
    // An object that goes with its last node stops being edited first.
    if (Object* obj = node->GetObjectRef(); obj && obj->NumDependents() == 1) {
        endEditing(obj);
    }
    nodes_.erase(it);
    std::erase(addedLights_, node);
    INode* parent = node->GetParentNode() ? node->GetParentNode() : GetRootNode();
    // AttachChild takes the child away from node, so index 0 names the next child each time and
    // the loop ends when none is left.
    while (node->NumberOfChildren() > 0) {
        parent->AttachChild(node->GetChildNode(0), keepChildPosition);
    }
    parent->removeChild(node);
    // Freed last, when neither the lists nor the parent hold the node any more.
    node->DeleteMe();
}

// Null means failure. An unknown class sets its own message here; for a known one lastError_ is
// handed on to createFromDesc.
void* HostCore::CreateInstance(SClass_ID superID, Class_ID classID) {
    const ClassEntry* e = ClassDirectory::instance().find(superID, classID);
    if (!e) {
        lastError_ = "no such class";
        return nullptr;
    }
    return createFromDesc(e->desc, FALSE, lastError_);
}

Renderer* HostCore::GetCurrentRenderer(bool createRendererIfItDoesntExist) {
    // The current renderer lives in slot 0. An empty holder or a null slot counts as having none.
    if (renderer_ && !renderer_->slots.empty() && renderer_->slots[0]) {
        return static_cast<Renderer*>(renderer_->slots[0]);
    }
    if (!createRendererIfItDoesntExist) {
        return nullptr;
    }
    const ClassEntry* e = ClassDirectory::instance().find(RENDERER_CLASS_ID, rendererClass_);
    if (!e) {
        return nullptr;
    }
    Animatable* made = createFromDesc(e->desc, FALSE, lastError_);
    if (!made) {
        return nullptr;
    }
    auto* r = static_cast<Renderer*>(made);
    if (renderer_) {
        // Reached only when slot 0 is missing or null. Without the clearing, holdIn would append
        // the new renderer at index 1, slot 0 would stay null and the next call would make yet
        // another one.
        renderer_->slots.clear();
    }
    Holder::holdIn(renderer_, r);
    return r;
}

// The setting ID is not used: one manager serves every setting until resetScene deletes it.
IRenderElementMgr* HostCore::GetRenderElementMgr(int renderSettingID) {
    if (!elements_) {
        elements_ = new IRenderElementMgr;
    }
    return elements_;
}

HWND HostCore::GetMainWindow() {
    // The window can be destroyed between calls, so the stored handle is tested each time and a
    // dead one is replaced by a new window.
    if (!mainWindow_ || !KovaOS::isWindow(reinterpret_cast<KovaOS::HWND>(mainWindow_))) {
        mainWindow_ = reinterpret_cast<HWND>(KovaOS::createMainWindow(u"Kova host"));
    }
    return mainWindow_;
}

void HostCore::DisableAccelerators() {
    // A plain flag, not a count: one enable undoes several disables.
    accelerators_ = false;
    acceleratorCalls_.push_back("disable");
}

void HostCore::EnableAccelerators() {
    accelerators_ = true;
    acceleratorCalls_.push_back("enable");
}

void HostCore::setRendererClass(Class_ID id) {
    // Asked with false so that the check does not create a renderer. One of the same class is
    // kept; the new class is only instantiated by a later GetCurrentRenderer that may create.
    Renderer* made = GetCurrentRenderer(false);
    if (made && made->ClassID() != id) {
        // The references go before the holder, so the renderer no longer has the holder as a
        // dependent when the holder is freed.
        renderer_->DeleteAllRefs();
        delete renderer_;
        renderer_ = nullptr;
    }
    rendererClass_ = id;
}

Renderer* HostCore::GetProductionRenderer() {
    return GetCurrentRenderer(true);
}

void HostCore::addMaterial(Mtl* m) {
    Holder::holdIn(materials_, m);
}

std::vector<Mtl*> HostCore::materials() const {
    std::vector<Mtl*> list;
    if (materials_) {
        // Null slots are passed through, unlike in maps().
        for (ReferenceTarget* t : materials_->slots) {
            list.push_back(static_cast<Mtl*>(t));
        }
    }
    return list;
}

int HostCore::NumAtmospheric() {
    return atmospherics_ ? int(atmospherics_->slots.size()) : 0;
}

Atmospheric* HostCore::GetAtmospheric(int i) {
    return i >= 0 && i < NumAtmospheric()
               ? static_cast<Atmospheric*>(atmospherics_->slots[size_t(i)])
               : nullptr;
}

void HostCore::SetAtmospheric(int i, Atmospheric* atmos) {
    // A null effect is ignored, so a slot cannot be emptied this way; DeleteAtmosphere does that.
    if (atmos && i >= 0 && i < NumAtmospheric()) {
        atmospherics_->ReplaceReference(i, atmos);
    }
}

void HostCore::AddAtmosphere(Atmospheric* atmos) {
    if (!atmos) {
        return;
    }
    Holder::holdIn(atmospherics_, atmos);
}

void HostCore::DeleteAtmosphere(int i) {
    if (i < 0 || i >= NumAtmospheric()) {
        return;
    }
    // The slot is dropped first, so the effect's deletion finds no slot of it left behind.
    atmospherics_->ReplaceReference(i, nullptr);
    // Later effects move down by one, so indices taken before this call no longer fit.
    atmospherics_->slots.erase(atmospherics_->slots.begin() + i);
}

void HostCore::AddLightToScene(INode* node) {
    // Only nodes in the scene's list are accepted, each once. DeleteNode relies on that when it
    // takes the node off both lists.
    if (!node || std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end() ||
        std::find(addedLights_.begin(), addedLights_.end(), node) != addedLights_.end()) {
        return;
    }
    addedLights_.push_back(node);
}

namespace {

class HostScene final : public IScene {
public:
    // Visits parents before children and leaves the root out. The result is 1 for a finished walk
    // and 0 for an abort or a null proc.
    int EnumTree(ITreeEnumProc* proc) override {
        if (!proc) {
            return 0;
        }
        // An explicit stack: deep hierarchies cost no call stack.
        std::vector<INode*> todo;
        INode* root = HostCore::instance().GetRootNode();
        // Pushed in reverse so that child 0 is popped first. With children A and B under the root
        // and C under A, the order is A, C, B.
        for (int i = root->NumberOfChildren() - 1; i >= 0; --i) {
            todo.push_back(root->GetChildNode(i));
        }
        while (!todo.empty()) {
            INode* n = todo.back();
            todo.pop_back();
            const int r = proc->callback(n);
            if (r == TREE_ABORT) {
                return 0;
            }
            if (r != TREE_IGNORECHILDREN) {
                // Children are read after the callback returns, so the callback must leave its
                // node alive.
                for (int i = n->NumberOfChildren() - 1; i >= 0; --i) {
                    todo.push_back(n->GetChildNode(i));
                }
            }
        }
        return 1;
    }
};

} // namespace

void HostCore::SetupRendParams(RendParams& rp, ViewExp*, int renderType) {
    // Everything not set below goes back to its default, whatever the caller had in rp.
    rp = RendParams();
    rp.rendType = renderType;
    rp.width = renderWidth_;
    rp.height = renderHeight_;
    rp.pixelAspect = pixelAspect_;
}

void HostCore::setRenderOutput(int width, int height, float pixelAspect) {
    renderWidth_ = width;
    renderHeight_ = height;
    pixelAspect_ = pixelAspect;
}

IScene* HostCore::GetScene() {
    static HostScene scene;
    return &scene;
}

void HostCore::addMap(Texmap* m) {
    if (m &&
        (!maps_ || std::find(maps_->slots.begin(), maps_->slots.end(), m) == maps_->slots.end())) {
        Holder::holdIn(maps_, m);
    }
}

std::vector<Texmap*> HostCore::maps() const {
    std::vector<Texmap*> list;
    if (maps_) {
        for (ReferenceTarget* t : maps_->slots) {
            if (t) {
                list.push_back(static_cast<Texmap*>(t));
            }
        }
    }
    return list;
}

// Walks the reference graph from the scene's nodes. The seen list makes cycles end and handles
// shared targets once: a material used by two nodes is queued twice, but the second time it is
// skipped.
void HostCore::clearAnimatableFlag(DWORD flags) {
    std::vector<ReferenceMaker*> todo(nodes_.begin(), nodes_.end());
    std::vector<ReferenceMaker*> seen;
    while (!todo.empty()) {
        ReferenceMaker* m = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), m) != seen.end()) {
            continue;
        }
        seen.push_back(m);
        m->ClearAFlag(flags);
        for (int i = 0; i < m->NumRefs(); ++i) {
            if (ReferenceTarget* r = m->GetReference(i)) {
                todo.push_back(r);
            }
        }
    }
}

void HostCore::beginEditing(Object* obj) {
    if (obj && std::find(editing_.begin(), editing_.end(), obj) == editing_.end()) {
        // Listed before the call, so a nested beginEditing for the same object does nothing.
        editing_.push_back(obj);
        obj->BeginEditParams(this, 0, nullptr);
    }
}

void HostCore::endEditing(Object* obj) {
    auto it = std::find(editing_.begin(), editing_.end(), obj);
    if (it != editing_.end()) {
        // Taken off before the call, so a nested endEditing finds nothing and endAllEditing gets
        // shorter with each turn.
        editing_.erase(it);
        obj->EndEditParams(this, 0, nullptr);
    }
}

void HostCore::endAllEditing() {
    while (!editing_.empty()) {
        endEditing(editing_.back());
    }
}

void HostCore::resetScene() {
    endAllEditing(); // the rollouts go before the objects they show
    MaterialEditor::instance().endEdit();
    // Children before parents, last made first: nothing is re-attached on the way.
    while (!nodes_.empty()) {
        // DeleteNode asks for the root as a fallback parent, so the root has to outlive this loop.
        DeleteNode(nodes_.back(), FALSE);
    }
    if (elements_) {
        elements_->DeleteAllRefs();
        delete elements_;
        elements_ = nullptr;
    }
    if (materials_) {
        materials_->DeleteAllRefs();
        delete materials_;
        materials_ = nullptr;
    }
    for (Holder** h : {&atmospherics_, &maps_}) {
        if (*h) {
            (*h)->DeleteAllRefs();
            delete *h;
            *h = nullptr;
        }
    }
    resetXRefs();
    addedLights_.clear();
    views_.clear();
    setRenderOutput(640, 480, 1.0f);
    if (renderer_) {
        renderer_->DeleteAllRefs();
        delete renderer_;
        renderer_ = nullptr;
    }
    if (root_) {
        root_->DeleteMe();
        root_ = nullptr;
    }
    rendererClass_ = DEFAULT_RENDERER_CLASS_ID;
    theHold.reset(); // restore objects may hold code of modules about to go
    time_ = 0;
    accelerators_ = true;
    acceleratorCalls_.clear();
    KovaHost::clearRegisteredDialogWindows();
    // The rate comes before the range, which is computed from it.
    SetFrameRate(30);
    animRange_.Set(0, 100 * GetTicksPerFrame());
    curFilePath_ = MSTR();
    curFileName_ = MSTR();
    scenesDir_.clear();
    timeCallbacks_.clear();
    redraws_.clear();
    activeView_.reset();
    resetSceneServices();
}

void HostCore::SetTime(TimeValue t, BOOL redraw) {
    // Set first, so a callback that asks GetTime gets the new time. Callbacks registered during
    // the loop wait for the next change.
    time_ = t;
    // A callback may unregister itself or another: those no longer registered are skipped.
    const std::vector<TimeChangeCallback*> callbacks = timeCallbacks_;
    for (TimeChangeCallback* tc : callbacks) {
        if (std::find(timeCallbacks_.begin(), timeCallbacks_.end(), tc) != timeCallbacks_.end()) {
            tc->TimeChanged(t);
        }
    }
    if (redraw) {
        RedrawViews(t);
    }
}

void HostCore::RegisterTimeChangeCallback(TimeChangeCallback* tc) {
    if (tc && std::find(timeCallbacks_.begin(), timeCallbacks_.end(), tc) == timeCallbacks_.end()) {
        timeCallbacks_.push_back(tc);
    }
}

void HostCore::UnRegisterTimeChangeCallback(TimeChangeCallback* tc) {
    std::erase(timeCallbacks_, tc);
}

// Records the time, then evaluates each node's object at t and asks for its world box in the
// active view. The boxes are dropped. The redraw callbacks run last.
void HostCore::RedrawViews(TimeValue t, DWORD, ReferenceTarget*) {
    redraws_.push_back(t);
    ViewExp& view = GetActiveViewExp();
    const std::vector<INode*> nodes = nodes_;
    for (INode* n : nodes) {
        if (Object* obj = n->EvalWorldState(t).obj) {
            Box3 box;
            obj->GetWorldBoundBox(t, n, &view, box);
        }
    }
    KovaHost::callRedrawViewsCallbacks(this);
}

ViewExp& HostCore::GetActiveViewExp() {
    if (!activeView_) {
        // Made from the first view, or a default camera if there is none. setViews and resetScene
        // drop it, so a returned reference must not be kept across them.
        activeView_ = std::make_unique<ViewExp>(views_.empty() ? ViewCamera() : views_.front());
    }
    return *activeView_;
}

void HostCore::setViews(std::vector<ViewCamera> views) {
    views_ = std::move(views);
    activeView_.reset();
}

const MCHAR* HostCore::GetDir(int which) {
    return which == APP_SCENE_DIR ? scenesDir_.c_str() : u"";
}

void HostCore::setCurrentFile(const std::u16string& path) {
    curFilePath_ = MSTR(path);
    const size_t slash = path.find_last_of(u'/');
    // A path such as work/box.txt gives box.txt; without a slash the whole path is the name.
    curFileName_ = MSTR(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

int HostCore::GetSelNodeCount() {
    return int(std::count_if(nodes_.begin(), nodes_.end(), [](INode* n) { return n->Selected(); }));
}

INode* HostCore::GetSelNode(int i) {
    for (INode* n : nodes_) {
        // The index counts down on selected nodes only. For i = 1 the first selected node lowers
        // it to 0 and the second is returned. A negative i finds nothing.
        if (n->Selected() && i-- == 0) {
            return n;
        }
    }
    return nullptr;
}

void HostCore::selectOnly(INode* node) {
    for (INode* n : nodes_) {
        // A null node clears the whole selection.
        n->setSelected(n == node);
    }
}

const MCHAR* HostCore::FormatUniverseValue(float value) {
    // Kept in a member so that the returned pointer outlives the call; the next call overwrites
    // it.
    formatted_ = utf8ToUtf16(formatUnits(value, displayUnits()));
    return formatted_.c_str();
}

} // namespace KovaHost
