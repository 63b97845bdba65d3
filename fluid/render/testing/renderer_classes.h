// Production renderers of chosen class ids for the tests: useRendererClass registers a renderer
// class of that id (once) and makes a renderer of it the host's current one.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/interface.h"

#include <memory>
#include <vector>

namespace renderTesting {

class TestRenderer final : public Renderer {
public:
    explicit TestRenderer(Class_ID id) : id_(id) {}
    Class_ID ClassID() override { return id_; }
    void GetClassName(MSTR& s) override { s = u"TestRenderer"; }

private:
    Class_ID id_;
};

class TestRendererDesc final : public ClassDesc2 {
public:
    explicit TestRendererDesc(Class_ID id) : id_(id) {}
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new TestRenderer(id_)); }
    const MCHAR* ClassName() override { return u"TestRenderer"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return id_; }
    const MCHAR* Category() override { return u"Testing"; }

private:
    Class_ID id_;
};

inline void useRendererClass(Class_ID id) {
    static std::vector<std::unique_ptr<TestRendererDesc>> made;
    if (!KovaHost::ClassDirectory::instance().find(RENDERER_CLASS_ID, id)) {
        made.push_back(std::make_unique<TestRendererDesc>(id));
        KovaHost::ClassDirectory::instance().add(made.back().get(), nullptr, 0);
    }
    KovaHost::HostCore::instance().setRendererClass(id);
    KovaHost::HostCore::instance().GetCurrentRenderer(true);
}

} // namespace renderTesting
