// A module with one fault chosen at compile time, for the module loader's tests:
//   TM_OMIT_VERSION, TM_OMIT_NUMBER, TM_OMIT_CLASSDESC, TM_OMIT_DESCRIPTION: the entry point is
//   missing; TM_VERSION: the version word; TM_INIT_ZERO: LibInitialize answers 0;
//   TM_CLASSES / TM_NULL_INDEX: the class count and one index answering null; TM_FIXTURE_ID: the
//   first class takes the fixture module's class id; TM_THROW: LibNumberClasses throws.
// Every variant exports tmShutdownCalls so a test can tell whether LibShutdown ran.
#include "platform/host/classdesc.h"
#include "platform/host/object.h"

#include <stdexcept>

#define TM_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef TM_VERSION
#define TM_VERSION 0x55F03700
#endif
#ifndef TM_CLASSES
#define TM_CLASSES 1
#endif
#ifndef TM_NULL_INDEX
#define TM_NULL_INDEX -1
#endif

namespace {

int shutdownCalls = 0;

class TestObject : public HelperObject {
public:
    explicit TestObject(Class_ID id) : id_(id) {}
    Class_ID ClassID() override { return id_; }
    void GetClassName(MSTR& s) override { s = u"TestObject"; }

private:
    Class_ID id_;
};

class TestDesc : public ClassDesc2 {
public:
    explicit TestDesc(int i) : i_(i) {}
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new TestObject(ClassID())); }
    const MCHAR* ClassName() override { return names[i_]; }
    SClass_ID SuperClassID() override {
        return i_ == 0 && fixtureId ? GEOMOBJECT_CLASS_ID : HELPER_CLASS_ID;
    }
    Class_ID ClassID() override {
        return i_ == 0 && fixtureId ? Class_ID(0x4B564601, 1) : Class_ID(0x4B56EE00, ULONG(i_) + 1);
    }
    const MCHAR* Category() override { return u"Test"; }

private:
    static constexpr const MCHAR* names[3] = {u"TestClass0", u"TestClass1", u"TestClass2"};
#ifdef TM_FIXTURE_ID
    static constexpr bool fixtureId = true;
#else
    static constexpr bool fixtureId = false;
#endif
    int i_;
};

TestDesc descs[3] = {TestDesc(0), TestDesc(1), TestDesc(2)};

} // namespace

TM_EXPORT int tmShutdownCalls() {
    return shutdownCalls;
}

#ifndef TM_OMIT_DESCRIPTION
TM_EXPORT const MCHAR* LibDescription() {
    return u"Test module";
}
#endif
#ifndef TM_OMIT_NUMBER
TM_EXPORT int LibNumberClasses() {
#ifdef TM_THROW
    throw std::runtime_error("no classes today");
#endif
    return TM_CLASSES;
}
#endif
#ifndef TM_OMIT_CLASSDESC
TM_EXPORT ClassDesc* LibClassDesc(int i) {
    if (i == TM_NULL_INDEX || i < 0 || i >= 3) {
        return nullptr;
    }
    return &descs[i];
}
#endif
#ifndef TM_OMIT_VERSION
TM_EXPORT ULONG LibVersion() {
    return TM_VERSION;
}
#endif
TM_EXPORT int LibInitialize() {
#ifdef TM_INIT_ZERO
    return 0;
#else
    return 1;
#endif
}
TM_EXPORT int LibShutdown() {
    ++shutdownCalls;
    return 1;
}
