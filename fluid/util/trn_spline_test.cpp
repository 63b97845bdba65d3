/*
 * Checks the spline and the Bezier chain against values worked out by hand. The spline tests set
 * flags, add keys unprepared and call prepare once, then query edges, read raw coefficients and
 * pass whole, cut and altered records through read. The Bezier tests fill points with (in-handle,
 * key, out-handle) triples, so keys sit at indices 1, 4, 7 and so on, and then probe, insert or
 * move. Curves are local to each test; the allocation limit reaches beyond one, so the record test
 * resets it before and after use.
 */
#include "fluid/util/trn_spline.h"

#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using TRNUtils::Bezier;
using TRNUtils::TrnSpline;

namespace {

// Puts preparation off until all keys are in. The flags go first because the tangents prepare
// computes depend on them, as with kMonotone.
TrnSpline spline(std::initializer_list<float> values, int flags = 0) {
    TrnSpline s;
    s.flags = flags;
    for (float v : values) {
        s.addKey(v, false);
    }
    s.prepare();
    return s;
}

} // namespace

TEST(TrnSpline, EdgeTable) {
    struct Case {
        std::vector<float> keys;
        int flags;
        char op; // e evaluate, d derivative, i inverse, t tangent
        float argument;
        float result;
    };
    // Keys 0, 1, 1.1 show both tangent rules: the default takes half the distance between the
    // neighbours, (1.1 - 0) / 2 = 0.55, while kMonotone gives 0.1, the smaller of the two steps.
    // Two periodic keys form a loop of length 2, so parameters 2 and 4 land on key 0. Outside the
    // keys the unclamped inverse follows the end tangent: for 0, 10, 20 the value 25 gives 2 + 5 /
    // 10 = 2.5.
    const Case cases[] = {
        {{0, 1, 2}, 0, 'e', 0.5f, 0.5f},
        {{0, 1, 2}, 0, 'e', 2.0f, 2.0f},
        {{0, 1, 2}, 0, 'e', 3.0f, 3.0f},
        {{0, 1, 2}, 0, 'e', 5.0f, 5.0f},
        {{0, 1, 2}, 0, 'e', -2.0f, -2.0f},
        {{0, 1, 2}, TrnSpline::kClampedParameter, 'e', 3.0f, 2.0f},
        {{0, 1, 2}, 0, 'd', 0.3f, 1.0f},
        {{0, 1, 2}, 0, 'd', -1.0f, 1.0f},
        {{0, 1, 2}, 0, 'd', 4.0f, 1.0f},
        {{0, 1, 1.1f}, 0, 't', 1, 0.55f},
        {{0, 1, 1.1f}, TrnSpline::kMonotone, 't', 1, 0.1f},
        {{0, 1, 0}, TrnSpline::kMonotone, 't', 1, 0.0f},
        {{0, 1}, TrnSpline::kPeriodic, 'e', 2.0f, 0.0f},
        {{0, 1}, TrnSpline::kPeriodic, 'e', 4.0f, 0.0f},
        {{0, 1}, TrnSpline::kPeriodic, 'e', 0.5f, 0.5f},
        // An infinite parameter has no place on a loop (its remainder is NaN).
        {{0, 1}, TrnSpline::kPeriodic, 'd', INFINITY, 0.0f},
        {{0, 10, 20}, TrnSpline::kClampedInverse, 'i', -5.0f, -0.001f},
        {{0, 10, 20}, TrnSpline::kClampedInverse, 'i', 25.0f, 2.001f},
        {{0, 10, 20}, 0, 'i', -5.0f, -0.5f},
        {{0, 10, 20}, 0, 'i', 25.0f, 2.5f},
        {{0, 10, 20}, 0, 'i', 15.0f, 1.5f},
        {{20, 10, 0}, 0, 'i', 15.0f, 0.5f},
        {{20, 10, 0}, 0, 'i', 25.0f, -0.5f},
        {{3}, 0, 'e', -7.0f, 3.0f},
        {{3}, 0, 'e', 9.0f, 3.0f},
        {{3}, 0, 'i', 2.0f, -0.001f},
        {{3}, 0, 'i', 4.0f, 0.001f},
        // A zero end tangent: the end's parameter, not an infinity.
        {{0, 0, 1}, TrnSpline::kMonotone, 'i', -1.0f, 0.0f},
        {{}, 0, 'e', 1.0f, 0.0f},
        {{}, 0, 'i', 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        TrnSpline s;
        s.flags = c.flags;
        for (float v : c.keys) {
            s.addKey(v, false);
        }
        s.prepare();
        float r = 0;
        switch (c.op) {
        case 'e':
            r = s.evaluate(c.argument);
            break;
        case 'd':
            r = s.derivative(c.argument);
            break;
        case 'i':
            r = s.inverse(c.argument);
            break;
        default:
            r = s.tangent(int(c.argument));
        }
        EXPECT_NEAR(r, c.result, 1e-5f)
            << c.op << "(" << c.argument << ") keys " << c.keys.size() << " flags " << c.flags;
    }
    const TrnSpline loop = spline({0, 1}, TrnSpline::kPeriodic);
    // Stands outside the table because EXPECT_NEAR fails on NaN whatever value is expected.
    EXPECT_TRUE(std::isnan(loop.evaluate(-INFINITY)));
}

TEST(TrnSpline, HermiteCoefficientsAndRemoval) {
    TrnSpline s = spline({0, 1, 0});
    // Key 0: m = 1, m' = 0, d = 1 -> c = 1, b = 3 (1 - 1) - (0 - 1) = 1, a = 1 + 0 - 2 = -1.
    EXPECT_FLOAT_EQ(s.keys[0].c, 1.0f);
    // The coefficients have to add up to the rise of the segment: -1 + 1 + 1 = 1, from value 0 to
    // value 1.
    EXPECT_FLOAT_EQ(s.keys[0].b, 1.0f);
    EXPECT_FLOAT_EQ(s.keys[0].a, -1.0f);
    // Both calls take the front key, so the last of the three stays. It has no segment after it,
    // and its coefficients must go back to zero.
    s.removeKey(0, true);
    s.removeKey(0, true);
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.keys[0].a, 0.0f);
    EXPECT_EQ(s.keys[0].b, 0.0f);
    EXPECT_EQ(s.keys[0].c, 0.0f);
    s.insertKey(5, 1.0f); // outside: nothing
    EXPECT_EQ(s.count, 1);
    s.insertKey(0, 2.0f);
    EXPECT_EQ(s.keys[0].v, 2.0f);
    EXPECT_GE(s.capacity, 8);
    s.clear();
    EXPECT_EQ(s.capacity, 0);
}

TEST(TrnSpline, RecordsRoundTripAndHostileOnesChangeNothing) {
    TrnSpline s = spline({0, 2, 1, 5}, TrnSpline::kMonotone | TrnSpline::kClampedInverse);
    FILE* f = std::tmpfile();
    ASSERT_EQ(s.write(f), 0);
    std::fflush(f);
    const long size = std::ftell(f);
    // Two int32 fields take 8 bytes and each key four floats: 72 bytes in all.
    ASSERT_EQ(size, 8 + 4 * 16);
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    std::rewind(f);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);

    // Reads the bytes back through a temporary file. The empty prefix is not written, since its
    // data() may be null.
    auto readFrom = [](const std::vector<unsigned char>& b, TrnSpline& into) {
        FILE* g = std::tmpfile();
        if (!b.empty()) {
            std::fwrite(b.data(), 1, b.size(), g);
        }
        std::rewind(g);
        const bool ok = into.read(g);
        std::fclose(g);
        return ok;
    };
    TrnSpline back;
    ASSERT_TRUE(readFrom(bytes, back));
    ASSERT_EQ(back.count, 4);
    EXPECT_EQ(back.flags, s.flags);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(back.keys[i].v, s.keys[i].v);
        EXPECT_EQ(back.keys[i].a, s.keys[i].a);
    }

    const TrnSpline original = spline({7, 8});
    KUtils::vallocTesting::reset();
    KUtils::vallocTesting::failAbove(4096); // no allocation beyond what the record justifies
    // Cuts below 8 end inside the header; from 8 to 71 the count of 4 is complete but its 64 bytes
    // of keys are not.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        TrnSpline t = original;
        EXPECT_FALSE(
            readFrom(std::vector<unsigned char>(bytes.begin(), bytes.begin() + long(cut)), t))
            << cut;
        ASSERT_EQ(t.count, 2);
        EXPECT_EQ(t.keys[1].v, 8.0f);
    }
    // The record holds 64 bytes of keys: a count of 5 needs 80, and 0x7FFFFFFF keys of 16 bytes do
    // not fit 32 bits, so the size check must not be done in 32-bit arithmetic.
    for (int32_t count : {-1, 0x7FFFFFFF, 5}) {
        std::vector<unsigned char> b = bytes;
        std::memcpy(b.data(), &count, 4);
        TrnSpline t = original;
        EXPECT_FALSE(readFrom(b, t)) << count;
        EXPECT_EQ(t.count, 2);
    }
    KUtils::vallocTesting::reset();
}

// All control points lie on y = x, so evaluate must give back x whatever t it finds for it.
TEST(Bezier, EvaluateAndLocate) {
    Bezier b;
    b.flags = Bezier::kConstrained;
    const Bezier::Point pts[6] = {{-0.2f, -0.2f, 0}, {0, 0, 0}, {0.3f, 0.3f, 0},
                                  {0.7f, 0.7f, 0},   {1, 1, 0}, {1.2f, 1.2f, 0}};
    b.points.appendValues(pts, 6);
    EXPECT_NEAR(b.evaluate(0.5f), 0.5f, 1e-5f);
    EXPECT_NEAR(b.evaluate(0.25f), 0.25f, 1e-5f);
    const Bezier::Location before = b.locate(-1.0f);
    EXPECT_EQ(before.segment, -1);
    EXPECT_NEAR(b.evaluate(-1.0f), -1.0f, 1e-5f); // along the first in-handle's line
    EXPECT_EQ(b.locate(2.0f).segment, -2);
    float dx, dy;
    b.tangentAt(-2, 0, dx, dy);
    // Past the end the tangent is the last out-handle minus its key: 1.2 - 1 = 0.2.
    EXPECT_NEAR(dx, 0.2f, 1e-6f);
    // Without points locate answers -3, which the other calls have to turn into zeros or -1
    // instead of reading a point.
    Bezier empty;
    EXPECT_EQ(empty.locate(0.5f).segment, -3);
    EXPECT_EQ(empty.evaluate(0.5f), 0.0f);
    empty.tangentAt(-3, 0, dx, dy);
    EXPECT_EQ(dx, 0.0f);
    EXPECT_EQ(empty.insertKeyAt(0.5f, 0.5f, true), -1);
    float x, y;
    // Two keys make one segment, so u = 0.5 is its middle: x = (0 + 3 * 0.3 + 3 * 0.7 + 1) / 8 =
    // 0.5. One unit before the first key lies its in-handle, x = -0.2.
    b.pointAt(0.5f, x, y);
    EXPECT_NEAR(x, 0.5f, 1e-5f);
    b.pointAt(-1.0f, x, y);
    EXPECT_NEAR(x, -0.2f, 1e-6f);
}

TEST(Bezier, InsertKeys) {
    Bezier b;
    b.flags = Bezier::kConstrained;
    const Bezier::Point pts[6] = {{-0.1f, 0, 0}, {0, 0, 0}, {0.3f, 0, 0},
                                  {0.7f, 1, 0},  {1, 1, 0}, {1.1f, 1, 0}};
    b.points.appendValues(pts, 6);
    // With onCurve set the curve's own y is used, not the argument: at t = 0.5 it is (0 + 0 + 3 *
    // 1 + 1) / 8 = 0.5. The new triple takes points 3 to 5, which puts its key at 4.
    const int inside = b.insertKeyAt(0.5f, 0.0f, true);
    EXPECT_EQ(inside, 4);
    EXPECT_EQ(inside % 3, 1);
    EXPECT_EQ(b.points.count, 9);
    EXPECT_NEAR(b.points[4].y, 0.5f, 1e-3f);
    EXPECT_EQ(b.points[4].flags, 1);
    EXPECT_EQ(b.insertKeyAt(-1.0f, 0.0f, false), 1);
    EXPECT_EQ(b.points[1].x, -1.0f);
    const int after = b.insertKeyAt(3.0f, 2.0f, false);
    EXPECT_EQ(after, b.points.count - 2);
    EXPECT_EQ(b.points.count % 3, 0);
    Bezier loose;
    loose.points.appendValues(pts, 6);
    EXPECT_EQ(loose.insertKeyAt(0.5f, 0.0f, true), 0);
}

TEST(Bezier, ConstrainedEdits) {
    Bezier b;
    b.flags = Bezier::kConstrained;
    const Bezier::Point pts[6] = {{-0.1f, 0, 0}, {0, 0, 1}, {0.3f, 0, 0},
                                  {0.7f, 1, 0},  {1, 1, 0}, {1.1f, 1, 0}};
    b.points.appendValues(pts, 6);
    // The smooth key 0: moving its in-handle mirrors the out-handle through the key.
    b.setPoint(0, -0.2f, -0.1f);
    // Mirroring through the key at (0, 0) negates the offset: (-0.2, -0.1) becomes (0.2, 0.1).
    EXPECT_FLOAT_EQ(b.points[2].x, 0.2f);
    EXPECT_FLOAT_EQ(b.points[2].y, 0.1f);
    b.setPoint(0, -2.0f, 0.0f); // the mirror would cross key 1: clamped to its x
    EXPECT_FLOAT_EQ(b.points[2].x, 1.0f);
    // A crossing out-handle is brought back to the next key's x.
    b.points[2] = {1.5f, 0.5f, 0};
    EXPECT_TRUE(b.clampHandle(2));
    EXPECT_FLOAT_EQ(b.points[2].x, 1.0f);
    // The handle now has exactly the key's x, which does not count as crossing, so a second call
    // changes nothing.
    EXPECT_FALSE(b.clampHandle(2));
    // A key moved past its neighbour is cut.
    float dx = 5.0f;
    EXPECT_TRUE(b.constrainDelta(1, dx)); // key 1 towards key 4
    EXPECT_LT(dx, 5.0f);
    dx = -5.0f;
    EXPECT_TRUE(b.constrainDelta(4, dx)); // key 4 back past key 1
    EXPECT_GT(dx, -5.0f);
    dx = 5.0f;
    EXPECT_FALSE(b.constrainDelta(4, dx)); // nothing after the last key
    float small = 0.0f;
    EXPECT_FALSE(b.constrainDelta(4, small));
}

TEST(Bezier, ConstrainDeltaCutsAtTheNeighbours) {
    Bezier b;
    b.flags = Bezier::kConstrained;
    const Bezier::Point pts[6] = {{-0.1f, 0, 0}, {0, 0, 0}, {0.3f, 0, 0},
                                  {0.7f, 1, 0},  {1, 1, 0}, {1.1f, 1, 0}};
    b.points.appendValues(pts, 6);
    struct Case {
        int index;
        float proposed, allowed;
        bool cut;
    };
    // Key 0 may move right until its out-handle (0.3) reaches key 1 (1) or itself reaches
    // key 1's in-handle (0.7); key 1 left until its in-handle (0.7) reaches key 0 (0) or
    // itself reaches key 0's out-handle (0.3). The outer ends have no neighbour.
    const Case cases[] = {{1, 5.0f, 0.7f, true},    {1, 0.2f, 0.2f, false},
                          {1, -5.0f, -5.0f, false}, {4, -5.0f, -0.7f, true},
                          {4, -0.5f, -0.5f, false}, {4, 5.0f, 5.0f, false}};
    // constrainDelta rewrites its argument, so each row works on a copy and checks both the answer
    // and the offset left behind.
    for (const Case& c : cases) {
        float dx = c.proposed;
        EXPECT_EQ(b.constrainDelta(c.index, dx), c.cut) << c.index << " " << c.proposed;
        EXPECT_NEAR(dx, c.allowed, 1e-6f) << c.index << " " << c.proposed;
    }
    // setPoint moves a key by the cut offset, its handles with it.
    b.setPoint(1, 5.0f, 0.5f);
    // The move by 5 is cut to 0.7 and applied to the whole triple: -0.1, 0 and 0.3 become 0.6, 0.7
    // and 1.0.
    EXPECT_NEAR(b.points[0].x, 0.6f, 1e-6f);
    EXPECT_NEAR(b.points[1].x, 0.7f, 1e-6f);
    EXPECT_NEAR(b.points[2].x, 1.0f, 1e-6f);
    // The y offset of 0.5 arrives uncut, since the constraints concern x alone.
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(b.points[k].y, 0.5f) << k;
    }
}
