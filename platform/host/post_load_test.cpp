// Post-load callbacks a target registers while a scene loads run once the whole scene is back:
// its node and references restored, in ascending priority.
#include "platform/host/chunkio.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/object.h"
#include "platform/host/scene_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// At file scope because the callbacks delete themselves, so their results have to be kept
// elsewhere.
std::vector<std::string> ran;

class Probe;

// Must be created with new, since proc ends by deleting the object.
struct AfterLoad : PostLoadCallback {
    AfterLoad(Probe* p, int prio) : probe(p), priority(prio) {}
    void proc(ILoad*) override;
    int Priority() override { return priority; }
    Probe* probe;
    int priority;
};

class Probe : public HelperObject {
public:
    Class_ID ClassID() override { return Class_ID(0x4B56DA7B, 1); }
    IOResult Load(ILoad* iload) override {
        // Registered with the higher number first, so that running in order of registration would
        // give a different result from running by priority.
        iload->RegisterPostLoadCallback(new AfterLoad(this, 5), 5);
        iload->RegisterPostLoadCallback(new AfterLoad(this, 2), 2);
        return IO_OK;
    }
};

void AfterLoad::proc(ILoad*) {
    // The node that holds the object is back in the scene by now.
    const auto& nodes = HostCore::instance().nodes();
    // Relies on the scene holding exactly one node, the one that was loaded. If callbacks ran too
    // early, the entry would read "alone".
    const bool held = nodes.size() == 1 && nodes[0]->GetObjectRef() == probe;
    ran.push_back(std::to_string(priority) + (held ? " held" : " alone"));
    // Has to come last, as no member may be touched after it.
    delete this;
}

class ProbeDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new Probe); }
    const MCHAR* ClassName() override { return u"PostLoadProbe"; }
    SClass_ID SuperClassID() override { return HELPER_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56DA7B, 1); }
    const MCHAR* Category() override { return u""; }
};

TEST(PostLoad, CallbacksRunAfterTheSceneIsRestoredInPriorityOrder) {
    // Static, so the description is still there after the test body has returned, for any use the
    // class directory makes of its address.
    static ProbeDesc desc;
    KovaHost::ClassDirectory::instance().add(&desc, nullptr, 0);
    HostCore& core = HostCore::instance();
    core.resetScene();
    core.CreateObjectNode(static_cast<Object*>(desc.Create(FALSE)));
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(KovaHost::saveScene(bytes, error)) << error;
    // Empties the scene so that the node found by the callbacks can only come from the loaded
    // bytes.
    core.resetScene();
    ran.clear();
    ASSERT_TRUE(KovaHost::loadScene(bytes, {}, error)) << error;
    EXPECT_EQ(ran, (std::vector<std::string>{"2 held", "5 held"}));
    core.resetScene();
}

} // namespace
