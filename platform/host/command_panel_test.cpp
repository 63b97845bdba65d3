// Rollouts a module makes itself in the command panel: their order, rollup state and removal.
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/paramblock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Just enough of a class to carry a block descriptor. Create can answer null because the test
// makes its block directly, without an object.
class PanelDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return nullptr; }
    const MCHAR* ClassName() override { return u"PanelProbe"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(0x4B56FB40, 1); }
    const MCHAR* Category() override { return u""; }
};
PanelDesc panelDesc;
// Must stay below panelDesc: globals in one source file are built in order, and this descriptor
// registers with that one.
ParamBlockDesc2 panelParams(0, u"PanelParams", 0, &panelDesc, P_AUTO_CONSTRUCT, 0);

// Counts its own deletion. It must come from new, and the counter it refers to must outlive it.
class CountingProc : public ParamMap2UserDlgProc {
public:
    explicit CountingProc(int& deleted) : deleted_(deleted) {}
    INT_PTR DlgProc(TimeValue, IParamMap2*, HWND, UINT, WPARAM, LPARAM) override { return 0; }
    void DeleteThis() override {
        ++deleted_;
        delete this;
    }

private:
    int& deleted_;
};

std::vector<MapID> ids(const std::vector<IParamMap2*>& pages) {
    std::vector<MapID> out;
    for (IParamMap2* m : pages) {
        out.push_back(m->GetMapID());
    }
    return out;
}

TEST(CommandPanel, PagesInCreationOrderWithinTheirCategoryClosedOnRequest) {
    IParamBlock2* block = CreateParameterBlock2(&panelParams, nullptr);
    IObjParam* ip = &KovaHost::HostCore::instance();
    int deleted = 0;
    IParamMap2* info =
        CreateCPParamMap2(17, block, ip, nullptr, 1273, u"Frame Info", APPENDROLL_CLOSED, nullptr);
    IParamMap2* grid = CreateCPParamMap2(10, block, ip, nullptr, 1294, u"Grid", APPENDROLL_CLOSED,
                                         new CountingProc(deleted));
    IParamMap2* input =
        CreateCPParamMap2(4, block, ip, nullptr, 119, u"Input", APPENDROLL_CLOSED, nullptr);
    ASSERT_NE(info, nullptr);
    // All three share the default category, so they stand in creation order, not in order of id.
    EXPECT_EQ(ids(KovaHost::commandPanelPages()), (std::vector<MapID>{17, 10, 4}));
    for (IParamMap2* m : {info, grid, input}) {
        EXPECT_FALSE(m->IsRollupPanelOpen());
    }
    EXPECT_EQ(grid->title(), u"Grid");
    EXPECT_EQ(block->GetMap(10), grid);
    // A page of an earlier category comes first, a later one last, whenever it was made.
    IParamMap2* early = CreateCPParamMap2(30, block, ip, nullptr, 1, u"Early", 0, nullptr, nullptr,
                                          ROLLUP_CAT_STANDARD - 1);
    IParamMap2* late = CreateCPParamMap2(31, block, ip, nullptr, 1, u"Late", 0, nullptr, nullptr,
                                         ROLLUP_CAT_STANDARD + 1);
    IParamMap2* standard = CreateCPParamMap2(32, block, ip, nullptr, 1, u"Standard", 0, nullptr);
    // Made with flags 0, without APPENDROLL_CLOSED, so the page starts open.
    EXPECT_TRUE(standard->IsRollupPanelOpen());
    // 30 was made fourth but its category puts it first; 32 was made after 31 yet stands before
    // it, because 31 is in a later category.
    EXPECT_EQ(ids(KovaHost::commandPanelPages()), (std::vector<MapID>{30, 17, 10, 4, 32, 31}));
    DestroyCPParamMap2(grid);
    // Destroying the page deletes its procedure exactly once and takes the page out of both the
    // block and the panel.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(block->GetMap(10), nullptr);
    EXPECT_EQ(ids(KovaHost::commandPanelPages()), (std::vector<MapID>{30, 17, 4, 32, 31}));
    // The pages go before the block because they still refer to it.
    for (IParamMap2* m : {info, input, early, late, standard}) {
        DestroyCPParamMap2(m);
    }
    EXPECT_TRUE(KovaHost::commandPanelPages().empty());
    block->DeleteThis();
}

} // namespace
