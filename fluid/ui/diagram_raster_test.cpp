#include "fluid/ui/diagram_raster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TRNGUI {
namespace {

TEST(DiagramRaster, GridStepsLevelsAndLabels) {
    EXPECT_DOUBLE_EQ(gridStep(10.0), 0.1);
    EXPECT_DOUBLE_EQ(gridStep(2000.0), 10.0);
    EXPECT_DOUBLE_EQ(gridStep(0.5), 0.001);
    const int levels[][3] = {{1, 0, 1},      {5, 4, 5},       {10, 9, 10},      {50, 49, 50},
                             {100, 99, 100}, {500, 499, 500}, {1000, 999, 500}, {-1, 0, 1},
                             {-5, -4, 5},    {0, -1, 1}};
    for (const auto& l : levels) {
        EXPECT_EQ(gridLevel(l[0], l[1]), l[2]) << l[0] << " " << l[1];
    }
    EXPECT_EQ(gridLabel(5.0, 10.0), "5");
    EXPECT_EQ(gridLabel(1000.0, 2000.0), "1.0K");
    EXPECT_EQ(gridLabel(3000000.0, 5000000.0), "3.0M");
}

std::vector<std::string> texts(const DiagramRaster& r) {
    std::vector<std::string> out;
    for (const KeyValueDraw& l : r.labels()) {
        out.push_back(l.text);
    }
    return out;
}

TEST(DiagramRaster, LabelsOfAWideViews) {
    DiagramSettings s;
    DiagramRaster r;
    r.reset(200, 100);
    // x from -10 to 10: step 0.1, labels at the multiples of 5 inside the view. Cells divide
    // truncating towards zero, so the cells -4..4 around 0 share their groups: no grid line of
    // level 50 at 0 (the overlay adds the "0" labels).
    r.render(s, DiagramView{0.0f, 0.0f, 20.0f, 1.0f}, true, nullptr);
    std::vector<std::string> x;
    for (const KeyValueDraw& l : r.labels()) {
        if (l.y == 0) {
            x.push_back(l.text);
        }
    }
    EXPECT_EQ(x, (std::vector<std::string>{"-10", "-5", "5"}));
    r.render(s, DiagramView{1000.0f, 0.0f, 2000.0f, 1.0f}, true, nullptr);
    const std::vector<std::string> k = texts(r);
    EXPECT_NE(std::find(k.begin(), k.end(), "1.0K"), k.end());
}

TEST(DiagramRaster, BackgroundAxesAndLines) {
    DiagramSettings s;
    DiagramRaster r;
    r.reset(40, 20);
    r.render(s, DiagramView{0.0f, 0.0f, 2.0f, 2.0f}, false, nullptr);
    EXPECT_EQ(r.at(5, 5), (Rgb24{0x40, 0x40, 0x40})); // a disabled editor's background
    // y range [5, 10]: the x axis (red) lies on the last row.
    r.render(s, DiagramView{0.5f, 7.5f, 1.0f, 5.0f}, true, nullptr);
    int red = 0;
    for (int x = 0; x < 40; ++x) {
        red += r.at(x, 19).r > 0xC0 && r.at(x, 19).g < 0x80 ? 1 : 0;
    }
    EXPECT_GT(red, 30);
    // A line wholly outside the view draws nothing.
    r.render(s, DiagramView{0.0f, 0.0f, 2.0f, 2.0f}, true, nullptr);
    const std::vector<Rgb24> before = r.pixels();
    r.line(DiagramView{0.0f, 0.0f, 2.0f, 2.0f}, 5.0f, 5.0f, 6.0f, 7.0f, 0x0000FF);
    EXPECT_EQ(r.pixels(), before);
    // One inside changes pixels along it only.
    r.line(DiagramView{0.0f, 0.0f, 2.0f, 2.0f}, -0.9f, 0.5f, 0.9f, 0.5f, 0x0000FF);
    EXPECT_NE(r.pixels(), before);
    EXPECT_EQ(r.at(20, 18), before[size_t(18 * 40 + 20)]);
}

TEST(DiagramRaster, CurveIsDrawn) {
    DiagramSettings s;
    IxtRamps::MultiCurve curve;
    curve.insertPoint(0, IxtRamps::Linear, 0.0f, 0.0f);
    curve.insertPoint(1, IxtRamps::Linear, 1.0f, 1.0f);
    DiagramRaster r;
    r.reset(100, 100);
    r.render(s, DiagramView{0.5f, 0.5f, 1.0f, 1.0f}, true, &curve);
    // The diagonal's pixels take the curve colour (blue).
    EXPECT_GT(r.at(50, 50).b, 0xA0);
    EXPECT_LT(r.at(50, 50).r, 0x80);
}

} // namespace
} // namespace TRNGUI
