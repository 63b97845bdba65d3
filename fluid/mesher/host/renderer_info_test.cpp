/*
 * Runs a table of class ids and names through update and isKovaRendererActive, with a fake
 * renderer that returns whatever id and name it was given.
 */
#include "fluid/mesher/host/renderer_info.h"

#include "platform/host/interface.h"

#include <gtest/gtest.h>

namespace {

class NamedRenderer : public Renderer {
public:
    NamedRenderer(Class_ID id, const char16_t* name) : id_(id), name_(name) {}
    Class_ID ClassID() override { return id_; }
    void GetClassName(MSTR& s) override { s = name_; }

private:
    Class_ID id_;
    const char16_t* name_;
};

TEST(RendererInfo, VersionFromTheClassName) {
    const Class_ID versioned(0x62a85dcc, 0x523c3604);
    // In "KovaGPU3 renderer" index 7 holds the 3; in "KovaRT 2" index 6 is the space and index 7
    // the 2. "KovaRT2" ends at index 6, so it has no version character.
    struct Case {
        const char* what;
        Class_ID id;
        const char16_t* name;
        bool v2, active;
    } cases[] = {
        {"version 3", versioned, u"KovaGPU3 renderer", true, true},
        {"version 2", versioned, u"KovaRT 2", true, true},
        {"version 1", versioned, u"KovaRT 1x", false, false},
        {"seven characters", versioned, u"KovaRT2", false, false},
        {"not a digit", versioned, u"KovaRT Next", false, false},
        {"production renderer", Class_ID(0x73bab286, 0x77f8fd0c), u"Kova", false, true},
        {"second class is never active", Class_ID(0x698a4b98, 0x4edd05f5), u"KovaRT 9", false,
         false},
        {"another renderer", Class_ID(1, 2), u"Scanline 5", false, false},
    };
    for (const Case& c : cases) {
        NamedRenderer r(c.id, c.name);
        RendererInfo info;
        RendererInfo::update(info, &r);
        EXPECT_TRUE(info.isChecked) << c.what;
        EXPECT_EQ(RendererInfo::kovaV2OrNewer(info), c.v2) << c.what;
        // A second, unchecked record makes isKovaRendererActive do its own update instead of
        // reusing what the call above stored.
        RendererInfo fresh;
        EXPECT_EQ(isKovaRendererActive(fresh, &r), c.active) << c.what;
    }
}

} // namespace
