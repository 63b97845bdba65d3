/*
 * Checks the preview reader on small frames built in memory, from the settings record up to whole
 * rows of depictions. Single cells are compared with worked values: a Row holds a one-row frame,
 * and sample runs a fresh reader over it, from settings and load to the depiction of one cell.
 * Range measuring, section mapping and the change stamp are tested directly on the reader. The row
 * tests then take sampleVoxel as the reference and require sampleRow and RowSampler to give the
 * same bits. The last two do so under both positions of a process-wide loop switch, which WideRows
 * holds for a scope.
 */
#include "fluid/util/preview/preview_reader.h"

#include "fluid/cache/frame_data.h"
#include "fluid/cache/testing/frame_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using TRNUtils::PreviewDataReader;
using TRNUtils::PreviewDataReaderFrame;
using TRNUtils::PreviewSettings;
using TRNUtils::PreviewValueRanges;
using TRNUtils::VoxelDepiction;

// Clears the three channels that a default record shows; velocity, forces, fuel and viscosity are
// not touched, so tests that start here count on those being off by default. Automatic ranges are
// off as well, so that the ranges a test writes are the ones meant to apply.
PreviewSettings nothingShown() {
    PreviewSettings s;
    s.showTemperature = s.showSmoke = s.showRgb = 0;
    s.autoRanges = 0;
    return s;
}

// A one-row frame whose cells hold the given values in the channels named.
struct Row {
    // Held by value while readers keep a plain pointer to it, so a Row must outlive each reader
    // made on it.
    TorvaneFrameData frame;
    explicit Row(int n) { cacheTesting::setSize(frame, n, 1, 1); }
    // v needs one value for each of the n cells, as the index is not checked. The lambda keeps its
    // own copy of v.
    void channel(int id, std::vector<float> v) {
        cacheTesting::setDenseChannel(frame, id, [v](int x, int, int) { return v[size_t(x)]; });
    }
};

// The settings go in before computeWidths, which derives 1 / (max - min) from them; with the two
// swapped, the blends would use widths of other ranges. Building the reader anew on each call lets
// a test change its settings between calls without leaving stale widths behind.
VoxelDepiction sample(Row& row, const PreviewSettings& s, int x) {
    PreviewDataReaderFrame r(&row.frame);
    r.settings = s;
    r.colours = TRNUtils::getColorConverter();
    EXPECT_TRUE(r.load());
    r.computeWidths();
    return r.sampleVoxel(x, 0, 0);
}

TEST(PreviewReader, SettingsRecordAndParameters) {
    PreviewSettings s;
    EXPECT_EQ(s.word(0), 0); // temperature low red 0.0f
    float f;
    // word hands out the record's 32-bit words as integers, so a float arrives as its bit pattern.
    // The memcpy turns the bits back into a float without breaking the aliasing rules; a plain
    // conversion would give the integer's numeric value instead of 1000.
    const int32_t w = s.word(36); // the temperature range's min
    std::memcpy(&f, &w, 4);
    EXPECT_EQ(f, 1000.0f);
    EXPECT_EQ(s.word(52), 1);  // show temperature
    EXPECT_EQ(s.word(63), 0);  // downsampling
    EXPECT_EQ(s.word(64), 3);  // section axis
    EXPECT_EQ(s.word(70), 80); // the drawing limit
    // The inputs are picked to hit the limits: 250 is cut to the downsampling maximum of 100 and
    // -3 is raised to 0.
    const float v = 0.2f, big = 250.0f, neg = -3.0f, off = 0.0f;
    const float rgb[3] = {1, 0.5f, 0.25f};
    EXPECT_TRUE(setPreviewParameter(s, "prv_smoke_threshold", &v, 1));
    EXPECT_EQ(s.smokeRange[0], 0.2f);
    EXPECT_TRUE(setPreviewParameter(s, "prv_dwnsmp", &big, 1));
    EXPECT_EQ(s.downsampling, 100);
    EXPECT_TRUE(setPreviewParameter(s, "prv_dwnsmp", &neg, 1));
    EXPECT_EQ(s.downsampling, 0);
    EXPECT_TRUE(setPreviewParameter(s, "prv_visc_color2", rgb, 3));
    EXPECT_EQ(s.viscosityColour[1][1], 0.5f);
    // A level other than 0 is put in first, so that the check below proves that switching the
    // section off also resets the level, besides setting the axis to -1.
    s.sectionLevel = 7;
    EXPECT_TRUE(setPreviewParameter(s, "prv_sect", &off, 1));
    EXPECT_EQ(s.sectionAxis, -1);
    EXPECT_EQ(s.sectionLevel, 0);
    // A colour needs three values, so a single one is refused, just as an unknown name is.
    EXPECT_FALSE(setPreviewParameter(s, "prv_t_color", &v, 1));
    EXPECT_FALSE(setPreviewParameter(s, "prv_nothing", &v, 1));
}

TEST(PreviewReader, SampleVoxel) {
    const TRNUtils::ColorConverter* cc = TRNUtils::getColorConverter();
    PreviewSettings none = nothingShown();
    PreviewSettings bb = none;
    // The black-body flag is left at its default, and the expected colours come straight from the
    // converter's table. Within 0..20000 the entry is the rounded temperature held to 150..9999: 5
    // takes entry 150, 299.5 takes 300 and 12000 takes 9999. 25000 lies outside the range and is
    // refused instead of being clamped.
    bb.showTemperature = 1;
    bb.temperatureRange[0] = 0;
    bb.temperatureRange[1] = 20000;
    Row t(4);
    t.channel(1, {5, 12000, 299.5f, 25000});
    const struct {
        int x;
        int kelvin; // the table entry, -1: not accepted
    } temps[] = {{0, 150}, {1, 9999}, {2, 300}, {3, -1}};
    for (const auto& c : temps) {
        const VoxelDepiction d = sample(t, bb, c.x);
        EXPECT_EQ(d.count, c.kelvin < 0 ? 0 : 1) << c.x;
        if (c.kelvin >= 0) {
            EXPECT_EQ(d.colour[0], cc->rgb[c.kelvin][0]) << c.x;
            EXPECT_EQ(d.colour[2], cc->rgb[c.kelvin][2]) << c.x;
        }
        EXPECT_EQ(sample(t, none, c.x).count, 0) << c.x; // nothing shown
    }

    // Smoke over [0.2, 0.6], both ends accepted, blended from low (0.2 grey) to high (0.8).
    PreviewSettings smoke = none;
    // Cell 2 shows the blend: (0.4 - 0.2) / (0.6 - 0.2) = 0.5, and 0.2 + 0.5 x (0.8 - 0.2) = 0.5
    // grey. Cell 3 at 0.19 is just below the minimum, so its count and its colour sum stay 0.
    smoke.showSmoke = 1;
    smoke.smokeRange[0] = 0.2f;
    smoke.smokeRange[1] = 0.6f;
    Row s(4);
    s.channel(2, {0.2f, 0.6f, 0.4f, 0.19f});
    const struct {
        int x;
        int count;
        float grey;
    } smokes[] = {{0, 1, 0.2f}, {1, 1, 0.8f}, {2, 1, 0.5f}, {3, 0, 0.0f}};
    for (const auto& c : smokes) {
        const VoxelDepiction d = sample(s, smoke, c.x);
        EXPECT_EQ(d.count, c.count) << c.x;
        EXPECT_NEAR(d.colour[1], c.grey, 1e-6) << c.x;
    }
    // A range of one value accepts it and takes the low colour (no NaN).
    smoke.smokeRange[1] = 0.2f;
    // With equal ends a plain 1 / (max - min) is infinite, and infinity times the distance 0 is
    // NaN, which would spoil the whole colour sum. This case holds the reader to a finite result.
    const VoxelDepiction one = sample(s, smoke, 0);
    EXPECT_EQ(one.count, 1);
    EXPECT_FLOAT_EQ(one.colour[0], 0.2f);
    // NaN range ends accept nothing.
    smoke.smokeRange[0] = std::nanf("");
    EXPECT_EQ(sample(s, smoke, 0).count, 0);

    // Velocity over [0, 10]: at the max a line of length 3, a zero velocity a zero line.
    PreviewSettings vel = none;
    vel.showVelocity = 1;
    vel.velocityRange[0] = 0;
    vel.velocityRange[1] = 10;
    Row v(2);
    v.channel(4, {10, 0});
    v.channel(5, {0, 0});
    v.channel(6, {0, 0});
    // The line scale is 3 / 10 = 0.3 cells per unit of speed, so the velocity (10, 0, 0) becomes
    // the line (3, 0, 0).
    const VoxelDepiction atMax = sample(v, vel, 0);
    EXPECT_TRUE(atMax.isLine);
    EXPECT_FLOAT_EQ(atMax.vector[0], 3.0f);
    const VoxelDepiction still = sample(v, vel, 1);
    EXPECT_TRUE(still.isLine);
    EXPECT_EQ(still.count, 1);
    EXPECT_EQ(still.vector[0], 0.0f);
    // Forces shown too: only forces count, even with empty force slots (|F| = 0 is outside
    // the default force range 10..100).
    vel.showForces = 1;
    // Velocity is still switched on and 10 is still in its range, so a count of 0 proves that
    // showing forces replaces velocity and does not add to it.
    const VoxelDepiction forces = sample(v, vel, 0);
    EXPECT_EQ(forces.count, 0);
    EXPECT_FALSE(forces.isLine);
    vel.forceRange[0] = 0; // now 0 is accepted: the force blend, no line
    // The count is 1 and not 2, again because velocity stays out while forces are shown. Without
    // force values there is no direction to draw, hence no line.
    EXPECT_EQ(sample(v, vel, 0).count, 1);
    EXPECT_FALSE(sample(v, vel, 0).isLine);

    // RGB: accepted by the mean, the components clamped.
    PreviewSettings rgb = none;
    rgb.showRgb = 1;
    Row c(2);
    // In cell 0 the red of 1.5 is cut to 1 while 0.3 passes unchanged. Cell 1 is black, and its
    // mean of 0 is too low to be accepted.
    c.channel(7, {1.5f, 0});
    c.channel(8, {0.3f, 0});
    c.channel(9, {0.0f, 0});
    const VoxelDepiction lit = sample(c, rgb, 0);
    EXPECT_EQ(lit.count, 1);
    EXPECT_EQ(lit.colour[0], 1.0f);
    EXPECT_FLOAT_EQ(lit.colour[1], 0.3f);
    EXPECT_EQ(sample(c, rgb, 1).count, 0);
}

TEST(PreviewReader, ShortChannelsAndBadGridsReadNothing) {
    Row r(4);
    r.channel(2, {0.5f, 0.5f, 0.5f, 0.5f});
    // One short channel does not make load fail: the slot just counts as unusable for the whole
    // grid. Cell 3 would otherwise be read past the two values left.
    r.frame.fileSlots[2].data->values.setSize(2); // fewer values than cells
    PreviewSettings smoke = nothingShown();
    smoke.showSmoke = 1;
    EXPECT_EQ(sample(r, smoke, 3).count, 0);
    TorvaneFrameData bad;
    cacheTesting::setSize(bad, 0, 4, 4);
    PreviewDataReaderFrame reader(&bad);
    EXPECT_FALSE(reader.load());
    // Each side is a valid positive size; only the product goes beyond 64 bits, so checking the
    // sides one by one would not catch it.
    cacheTesting::setSize(bad, 1 << 30, 1 << 30, 1 << 30);
    PreviewDataReaderFrame huge(&bad); // 2^90 cells
    EXPECT_EQ(huge.cellCount(), 0);
    EXPECT_FALSE(huge.load());
}

TEST(PreviewReader, AutoRanges) {
    // The black-body flag is a result as well as an input: rows 1 and 3 switch it on, rows 2 and 5
    // switch it off. In row 2 the lower end is 20 + 0.001 x (350 - 20) = 20.33. Row 4, a single
    // value, ends as 0.001..0, a range whose minimum is above its maximum and which therefore
    // holds no value.
    const struct {
        float lo, hi;
        int32_t blackBody;
        float wantLo, wantHi;
        int32_t wantBlackBody;
    } temps[] = {
        {300, 1500, 0, 400, 1500, 1},          {20, 350, 1, 20.33f, 350, 0},
        {200, 300.05f, 0, 200, 299, 1},        {5, 5, 1, 0.001f, 0, 1},
        {0, 1.0005f, 1, 0.0109995f, 0.99f, 0},
    };
    for (const auto& t : temps) {
        // A new record has every pair empty. Only the temperature is filled in here, so the colour
        // and smoke checks below see what an unmeasured pair gives.
        PreviewValueRanges r;
        r.range[PreviewValueRanges::kTemperature][0] = t.lo;
        r.range[PreviewValueRanges::kTemperature][1] = t.hi;
        PreviewSettings s;
        s.blackBody = t.blackBody;
        const PreviewSettings out = PreviewDataReader::applyAutoRanges(r, s);
        EXPECT_NEAR(out.temperatureRange[0], t.wantLo, 1e-3) << t.lo << ".." << t.hi;
        EXPECT_NEAR(out.temperatureRange[1], t.wantHi, 1e-3) << t.lo << ".." << t.hi;
        EXPECT_EQ(out.blackBody, t.wantBlackBody) << t.lo << ".." << t.hi;
        EXPECT_EQ(out.rgbRange[0], 0.01f); // never measured
        EXPECT_EQ(out.rgbRange[1], 1.0f);
        EXPECT_EQ(out.smokeRange[0], 0.001f); // smoke shown, unmeasured: 0.001..0
        EXPECT_EQ(out.smokeRange[1], 0.0f);
    }
    // Speeds: one sample -> 0.01..max; samples 1, 2, 3 -> sigma 1, lower min(2 + 2, 3 - 0.001).
    PreviewSettings v;
    v.showVelocity = 1;
    v.showStreamlines = 1;
    // A deviation needs at least two samples: with one, the divisor n - 1 is 0. That is why the
    // lower end falls back to 0.01 here.
    PreviewValueRanges one;
    one.widen(PreviewValueRanges::kVelocity, 5);
    one.speedSamples = 1;
    one.speedSum = 5;
    one.speedSquares = 25;
    PreviewSettings out = PreviewDataReader::applyAutoRanges(one, v);
    EXPECT_EQ(out.velocityRange[0], 0.01f);
    EXPECT_EQ(out.velocityRange[1], 5.0f);
    EXPECT_EQ(out.streamlineSpeedRange[0], 10.0f); // its own pair is empty
    EXPECT_EQ(out.streamlineSpeedRange[1], 1000.0f);
    PreviewValueRanges three;
    for (float s : {1.0f, 2.0f, 3.0f}) {
        three.widen(PreviewValueRanges::kStreamline, s);
    }
    // The three tallies are shared by the velocity and the streamline pair. Here the squares add
    // up to 1 + 4 + 9 = 14, the variance is (14 - 6 x 6 / 3) / 2 = 1 and the mean is 2. Mean plus
    // two sigma would be 4, above the maximum of 3, so the lower end is held at 3 - 0.001 = 2.999.
    three.speedSamples = 3;
    three.speedSum = 6;
    three.speedSquares = 14;
    out = PreviewDataReader::applyAutoRanges(three, v);
    EXPECT_NEAR(out.streamlineSpeedRange[0], 2.999f, 1e-5);
    EXPECT_EQ(out.streamlineSpeedRange[1], 3.0f);
}

TEST(PreviewReader, ValueRangesAreMeasuredOnceAndCached) {
    Row r(3);
    r.channel(2, {0.5f, 0.25f, 0.75f});
    PreviewDataReaderFrame reader(&r.frame);
    reader.settings = nothingShown();
    reader.settings.showSmoke = 1;
    ASSERT_TRUE(reader.load());
    // Measuring works with automatic ranges switched off; that flag does not stop
    // computeValueRanges.
    const PreviewValueRanges ranges = reader.computeValueRanges();
    EXPECT_EQ(ranges.range[PreviewValueRanges::kSmoke][0], 0.25f);
    EXPECT_EQ(ranges.range[PreviewValueRanges::kSmoke][1], 0.75f);
    // The result is written into the channel data that the frame holds, so it outlives this
    // reader.
    EXPECT_EQ(r.frame.fileSlots[2].data->min, 0.25f); // cached in the shared data
    EXPECT_TRUE(ranges.empty(PreviewValueRanges::kTemperature));
}

TEST(PreviewReader, SectionToGridAxis) {
    // In the first case level 3 plus the rounded offset 8 is 11, and cutting to the stride of 4
    // gives 8. In the second, -5 becomes -4; rounding down would give -8.
    const struct {
        float t[12];
        int32_t axis, level, stride;
        int32_t wantAxis, wantLevel;
    } cases[] = {
        // A quarter turn about z: object x runs along grid y; offset 7.6 on y rounds to 8.
        {{0, 1, 0, -1, 0, 0, 0, 0, 1, 5, 7.6f, 0}, 0, 3, 4, 1, 8},
        // Inverse column (0.5, -0.5, 0): a tie goes to x; a negative level cut towards zero.
        {{1, 1, 0, -1, 1, 0, 0, 0, 1, 0, 0, 0}, 0, -5, 4, 0, -4},
        {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 2, 6, 1, 2, 6},
        {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 7, 6, 1, 7, 6}, // no section: unchanged
    };
    for (const auto& c : cases) {
        // sectionToGridAxis changes both arguments in place, so it gets copies and the table keeps
        // the inputs for the messages.
        int32_t axis = c.axis, level = c.level;
        PreviewDataReader::sectionToGridAxis(c.stride, c.t, axis, level);
        EXPECT_EQ(axis, c.wantAxis) << c.axis << " " << c.level;
        EXPECT_EQ(level, c.wantLevel) << c.axis << " " << c.level;
    }
}

TEST(PreviewReader, ChangeStampAndInverseTransform) {
    TorvaneFrameData f;
    cacheTesting::setSize(f, 2, 2, 2);
    // Each character is multiplied by its position, counted from 1, so the order matters: "ab"
    // adds 97 + 2 x 98 = 293, while "ba" would add 292.
    f.filePath = "ab";
    f.mapping = "c\xe9"; // the second character counts as -23
    f.setFrameTime(1.0);
    f.setFrameTimeB(2.0);
    f.axisFlag = true;
    // Object to grid: scale 2, offset (1, 2, 3).
    const float t[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3};
    std::memcpy(f.gridTransform, t, sizeof t);
    // The stamp and the inverse are both checked without calling load. The two times enter the
    // stamp as the bit patterns of 1.0f and 2.0f, and the sum carries out of the low 32 bits (5370
    // becomes 5371), so it has to be kept in 64 bits.
    PreviewDataReaderFrame r(&f);
    // 0x9c4e5370f6649561 + (97 + 2 x 98) + (99 - 2 x 23) + 0x3f800000 + 0x40000000 + 1
    EXPECT_EQ(r.changeStamp(), 0x9c4e537175e496bcull);
    // The inverse of p -> 2p + (1, 2, 3) is q -> q / 2 - (0.5, 1, 1.5). The offset sits in
    // elements 9 to 11, after the three columns.
    EXPECT_FLOAT_EQ(r.inverse[0], 0.5f);
    EXPECT_FLOAT_EQ(r.inverse[9], -0.5f);
    EXPECT_FLOAT_EQ(r.inverse[11], -1.5f);
    PreviewDataReaderFrame none(nullptr);
    EXPECT_EQ(none.changeStamp(), 0u);
    EXPECT_FALSE(none.load());
}

} // namespace

namespace {

// Rows of a frame with every preview channel sampled with a stride: each depiction equals the
// single-cell one, for settings that take every branch.
TEST(PreviewReader, RowSamplingEqualsCellSampling) {
    TorvaneFrameData frame;
    cacheTesting::setSize(frame, 9, 4, 3);
    const int ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 22};
    for (int id : ids) {
        cacheTesting::setDenseChannel(frame, id, [id](int x, int y, int z) {
            return std::fmod(float(id * 37 + x * 11 + y * 5 + z * 3), 17.0f) / 17.0f * 1600.0f;
        });
    }
    // The four records cover a temperature blend without black body, velocity beside the defaults,
    // forces together with colour, fuel and viscosity, and velocity without temperature.
    PreviewSettings settings[4];
    settings[0].blackBody = 0;
    settings[1].showVelocity = 1;
    settings[2].showForces = 1;
    settings[2].showRgb = 1;
    settings[2].showFuel = settings[2].showViscosity = 1;
    settings[3].showVelocity = 1;
    settings[3].showTemperature = 0;
    for (PreviewSettings& s : settings) {
        s.autoRanges = 0;
        s.velocityRange[0] = 0.0f;
        s.velocityRange[1] = 2000.0f;
    }
    for (int k = 0; k < 4; ++k) {
        PreviewDataReaderFrame r(&frame);
        r.settings = settings[k];
        r.colours = TRNUtils::getColorConverter();
        ASSERT_TRUE(r.load());
        r.computeWidths();
        for (int step : {1, 2, 4}) {
            for (int z = 0; z < 3; ++z) {
                for (int y = 0; y < 4; ++y) {
                    VoxelDepiction row[9];
                    // Rounds up so that the last cell counts: strides 1, 2 and 4 give 9, 5 and 3
                    // cells, and each of these rows ends at x = 8, the last cell inside the grid.
                    const int n = (9 + step - 1) / step;
                    r.sampleRow(0, y, z, step, n, row);
                    for (int i = 0; i < n; ++i) {
                        const VoxelDepiction one = r.sampleVoxel(i * step, y, z);
                        const VoxelDepiction& two = row[i];
                        // Twelve bytes are the three floats. Comparing bits is stricter than ==,
                        // since it also tells -0 from +0 and lets a NaN equal the same NaN.
                        EXPECT_EQ(std::memcmp(one.colour, two.colour, 12), 0) << k << " " << step;
                        EXPECT_EQ(std::memcmp(one.vector, two.vector, 12), 0) << k << " " << step;
                        EXPECT_EQ(one.isLine, two.isLine);
                        EXPECT_EQ(one.count, two.count);
                        EXPECT_EQ(two.x, i * step);
                        EXPECT_EQ(two.y, y);
                        EXPECT_EQ(two.z, z);
                    }
                }
            }
        }
    }
}

} // namespace

namespace {

// Lets the row samplers made in a scope take the eight-lane loop (where the processor has it)
// or only the four-lane one.
struct WideRows {
    // The switch is static and is looked at when a sampler is made, so this guard has to exist
    // before the sampler does; it has no effect on samplers that are already built.
    explicit WideRows(bool allow) { PreviewDataReader::RowSampler::allowWideRows(allow); }
    // Goes back to the default, not to the earlier value, so an inner guard would undo an outer
    // one. As a destructor it also runs when a failed ASSERT leaves the test early, which keeps
    // the setting from leaking into later tests.
    ~WideRows() { PreviewDataReader::RowSampler::allowWideRows(true); }
};

} // namespace

// Rows depicted four and eight cells at a time equal sampleVoxel's cells bit for bit: values
// inside, outside and on the ranges' ends, NaN, infinities and negatives, black-body colours and
// blends, one-value and NaN ranges, strides of 1 to 3, rows starting at 0 and 1 and rows that
// do not fill a four.
TEST(PreviewReader, RowsEqualCellsBitForBit) {
    constexpr int kX = 23;
    TorvaneFrameData frame;
    cacheTesting::setSize(frame, kX, 3, 2);
    const float special[] = {NAN,   INFINITY, -INFINITY, 0.0f,   -0.0f,   0.01f, 1.0f,
                             10.0f, 1000.0f,  3000.0f,   149.4f, 9999.6f, -5.0f};
    auto value = [&](int id, int x, int y, int z) {
        if (id >= 4 && id <= 6 && (x == 5 || x == 6)) {
            return x == 5 ? 1e-30f : -0.0f; // a speed of 0 (squares underflow), in range
        }
        // The sum is made unsigned before the multiplication, where wrapping round is well
        // defined; a signed product could overflow. The hash depends only on channel and position,
        // so each run sees the same values.
        const unsigned h = unsigned(x * 73 + y * 19 + z * 7 + id * 131) * 2654435761u;
        if (h % 5 == 0) {
            // The index comes from the higher bits because h % 5 has already been used to choose
            // this branch.
            return special[(h >> 8) % (sizeof special / sizeof *special)];
        }
        // The formula spans -0.2 to 0.8 times the scale: about -800..3200 for temperature, -8..32
        // for a velocity component and -0.24..0.96 for the rest. Cells thus fall on both sides of
        // the ranges, and neighbours in one vector often differ.
        const float scale = id == 1 ? 4000.0f : (id >= 4 && id <= 6 ? 40.0f : 1.2f);
        return (float((h >> 8) % 10000) / 10000.0f - 0.2f) * scale;
    };
    // Channel 3, which feeds the speed slot, is left out, so the speed has to be worked out from
    // the three velocity components.
    for (int id : {1, 2, 4, 5, 6, 10, 22}) {
        cacheTesting::setDenseChannel(frame, id,
                                      [&, id](int x, int y, int z) { return value(id, x, y, z); });
    }
    struct Case {
        const char* what;
        // A plain function pointer is enough because none of the case lambdas captures anything.
        void (*set)(PreviewSettings&);
    };
    const Case cases[] = {
        {"default", [](PreviewSettings&) {}},
        {"no black body", [](PreviewSettings& s) { s.blackBody = 0; }},
        {"velocity", [](PreviewSettings& s) { s.showVelocity = 1; }},
        {"all blends",
         [](PreviewSettings& s) {
             s.showVelocity = s.showFuel = s.showViscosity = 1;
             s.blackBody = 0;
         }},
        {"one-value ranges",
         [](PreviewSettings& s) {
             s.showVelocity = 1;
             s.smokeRange[1] = s.smokeRange[0];
             s.velocityRange[0] = s.velocityRange[1] = 10.0f;
             s.temperatureRange[0] = s.temperatureRange[1];
             s.blackBody = 0;
         }},
        {"NaN range", [](PreviewSettings& s) { s.smokeRange[1] = NAN; }},
        {"velocity only",
         [](PreviewSettings& s) {
             s.showTemperature = s.showSmoke = 0;
             s.showVelocity = 1;
             s.velocityRange[0] = 0.0f;
         }},
    };
    // On a processor without the eight-lane loop both passes take the narrower one, and the test
    // still holds.
    for (bool wide : {true, false}) {
        const WideRows lanes(wide);
        SCOPED_TRACE(wide ? "eight lanes" : "four lanes");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            PreviewDataReaderFrame r(&frame);
            r.settings = nothingShown();
            r.settings.showTemperature = r.settings.showSmoke = 1;
            // Runs after the two switches above, so that a case can turn temperature and smoke off
            // again, and before computeWidths, so that the widths match the case's ranges.
            c.set(r.settings);
            r.colours = TRNUtils::getColorConverter();
            ASSERT_TRUE(r.load());
            r.computeWidths();
            for (int step = 1; step <= 3; ++step) {
                for (int x0 = 0; x0 <= 1; ++x0) {
                    // Gives 21 and 20 cells for stride 1, 12 and 11 for stride 2 and 8 for stride
                    // 3. 21 is five fours and one cell over, 11 is two fours and three over, so
                    // the cells left after the vector loop are tested too. The last x is at most
                    // 22, inside the grid.
                    const int n =
                        (kX - 1 - x0) / step + 1 - (step == 1 ? 2 : 0); // not always a four
                    std::vector<VoxelDepiction> row(static_cast<size_t>(n));
                    for (int z = 0; z < 2; ++z) {
                        for (int y = 0; y < 3; ++y) {
                            r.sampleRow(x0, y, z, step, n, row.data());
                            for (int i = 0; i < n; ++i) {
                                const VoxelDepiction e = r.sampleVoxel(x0 + i * step, y, z);
                                const VoxelDepiction& d = row[size_t(i)];
                                // The floats are gathered into arrays since comparing whole
                                // depictions as bytes would also compare the padding behind
                                // isLine, whose content is not defined.
                                const float got[6] = {d.colour[0], d.colour[1], d.colour[2],
                                                      d.vector[0], d.vector[1], d.vector[2]};
                                const float want[6] = {e.colour[0], e.colour[1], e.colour[2],
                                                       e.vector[0], e.vector[1], e.vector[2]};
                                ASSERT_EQ(std::memcmp(got, want, sizeof got), 0)
                                    << "step " << step << " cell " << i << "," << y << "," << z;
                                ASSERT_EQ(d.count, e.count);
                                ASSERT_EQ(d.isLine, e.isLine);
                                ASSERT_EQ(d.x, e.x);
                                ASSERT_EQ(d.y, e.y);
                                ASSERT_EQ(d.z, e.z);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Rows longer than one batch, and the gathering's way (one row sampler, whole batches): every
// cell equals sampleVoxel's, its position included.
TEST(PreviewReader, LongRowsAndTheRowSampler) {
    // More than two batches of 64: a full row splits into 64 + 64 + 22 cells, which tests the
    // joins between batches and a short last one.
    constexpr int kX = 150;
    TorvaneFrameData frame;
    cacheTesting::setSize(frame, kX, 2, 1);
    // The sine is negative for about half of the cells, so accepted and refused values mix within
    // a batch.
    auto wave = [](int id, int x, int y) {
        return std::sin(float(x * 7 + y * 3 + id)) * (id == 1 ? 2500.0f : id >= 4 ? 30.0f : 1.0f);
    };
    for (int id : {1, 2, 4, 5, 6}) {
        cacheTesting::setDenseChannel(frame, id,
                                      [&, id](int x, int y, int) { return wave(id, x, y); });
    }
    for (bool wide : {true, false}) {
        const WideRows lanes(wide);
        SCOPED_TRACE(wide ? "eight lanes" : "four lanes");
        PreviewDataReaderFrame r(&frame);
        r.settings = nothingShown();
        r.settings.showTemperature = r.settings.showSmoke = r.settings.showVelocity = 1;
        r.settings.velocityRange[0] = 1.0f;
        r.colours = TRNUtils::getColorConverter();
        ASSERT_TRUE(r.load());
        r.computeWidths();
        auto same = [](const VoxelDepiction& d, const VoxelDepiction& e) {
            return std::memcmp(d.colour, e.colour, sizeof d.colour) == 0 &&
                   std::memcmp(d.vector, e.vector, sizeof d.vector) == 0 && d.isLine == e.isLine &&
                   d.x == e.x && d.y == e.y && d.z == e.z && d.count == e.count;
        };
        // The second row covers x = 3 to 142 and starts off any multiple of four; the third goes
        // from 1 to 1 + 73 x 2 = 147. Both stay inside the 150 cells.
        const struct { int x0, step, n; } rows[] = {{0, 1, kX}, {3, 1, 140}, {1, 2, 74}};
        for (const auto& c : rows) {
            std::vector<VoxelDepiction> row(static_cast<size_t>(c.n));
            for (int y = 0; y < 2; ++y) {
                r.sampleRow(c.x0, y, 0, c.step, c.n, row.data());
                for (int i = 0; i < c.n; ++i) {
                    ASSERT_TRUE(same(row[size_t(i)], r.sampleVoxel(c.x0 + i * c.step, y, 0)))
                        << c.x0 << " " << c.step << " cell " << i << " row " << y;
                }
            }
        }
        // Made only after load and computeWidths, because it works out its plan once from the
        // slots, settings and widths of that moment. It also keeps a reference to r, so r must
        // stay alive and unchanged while it is used.
        const PreviewDataReader::RowSampler sampler(r);
        TRNUtils::DepictionRow batch;
        int accepted = 0;
        for (int step : {1, 2}) {
            // The bound keeps the last cell of a full batch inside the grid: with stride 2 the
            // batch reaches x0 + 126, which leaves the starts 0 and 17. Steps of 17 make the
            // starts fall differently against groups of four and eight.
            for (int x0 = 0; x0 + (TRNUtils::DepictionRow::kCells - 1) * step < kX; x0 += 17) {
                sampler.sample(x0, 1, 0, step, TRNUtils::DepictionRow::kCells, batch);
                for (int i = 0; i < TRNUtils::DepictionRow::kCells; ++i) {
                    // at rebuilds the position from the batch's own x0, step, y and z, so this
                    // also checks that sample fills those in.
                    ASSERT_TRUE(same(batch.at(i), r.sampleVoxel(x0 + i * step, 1, 0)))
                        << x0 << " " << step << " cell " << i;
                    accepted += batch.count[i] > 0;
                }
            }
        }
        // If every cell were refused, the comparisons would only match empty depictions, so at
        // least one accepted cell is required.
        EXPECT_GT(accepted, 0);
    }
}
