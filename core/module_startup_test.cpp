/*
 * Checks what the core library prepares while the program loads, then the helper functions behind
 * it. The load-time tests only call accessors, so what they see depends on the environment the
 * process started with. The parsing and build-property tests fill tables of their own instead,
 * which leaves the module-wide ones as they were.
 */
#include "core/module_startup.h"

#include "core/colour_science.h"
#include "core/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

// These read what the core library's static initialisation of this test program made.

TEST(ModuleStartup, RgbeScaleTable) {
    struct Case {
        int exponent;
        float scale;
    };
    // Entry e is 2^(e - 136), so 128 gives 2^-8 = 0.00390625. Powers of two are exact in a float,
    // even 2^-135, which lies below the smallest normal value, so the comparison needs no
    // tolerance.
    const Case cases[] = {{0, 0.0f},          {1, std::ldexp(1.0f, -135)},
                          {128, 0.00390625f}, {135, 0.5f},
                          {136, 1.0f},        {137, 2.0f},
                          {200, 0x1p64f},     {255, std::ldexp(1.0f, 119)}};
    for (const Case& c : cases) {
        EXPECT_EQ(KUtils::rgbeScaleTable[c.exponent], c.scale) << c.exponent;
    }
}

TEST(ModuleStartup, ColourTablesAreReady) {
    // The start-up stores 1 / step; for a step of 5 the division rounds to the same float as the
    // literal 0.2f.
    EXPECT_EQ(KUtils::spectrumInvWavelengthStep, 0.2f);
    const KUtils::ColorRGB c = KUtils::blackBodyColor(6500.0f, KUtils::kSpaceLinearSrgb);
    EXPECT_NEAR(c.r, 1.0f, 1e-6f);
    EXPECT_NEAR(c.b, 1.0f, 1e-6f);
}

TEST(ModuleStartup, ExrInitLockSpinsAndCanBeHeld) {
    EXPECT_EQ(KUtils::exrInitLock().spinCount(), 2000u);
    KUtils::CriticalSectionLock hold(KUtils::exrInitLock());
}

namespace {

using envTesting::ScopedEnv;

// Copies the entries into standard strings, so that whole lists can be compared and printed by the
// test macros.
std::vector<std::string> names(const KUtils::Table<KUtils::CharString>& t) {
    std::vector<std::string> out;
    for (const KUtils::CharString& s : t) {
        out.emplace_back(s.c_str());
    }
    return out;
}

} // namespace

TEST(ModuleStartup, ExrHashAttributesFromTheEnvironment) {
    using List = std::vector<std::string>;
    struct Case {
        const char* value; // null: unset
        List want;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"owner;;comments;", {"owner", "comments"}},
        {";;;", {}},
        {"chromaticities", {"chromaticities"}},
        {" owner ; x", {" owner ", " x"}}, // names are taken as written
    };
    for (const Case& c : cases) {
        ScopedEnv env("KOVA_EXR_HASH_ATTRIBUTES", c.value);
        // A new table for each case: an unset or empty variable leaves the table untouched, so
        // names from the case before would remain.
        KUtils::Table<KUtils::CharString> list;
        KUtils::readExrHashAttributes(list);
        EXPECT_EQ(names(list), c.want) << (c.value ? c.value : "(unset)");
    }
    // A second reading replaces what the list held.
    KUtils::Table<KUtils::CharString> list;
    list.append(KUtils::CharString("stale"));
    ScopedEnv env("KOVA_EXR_HASH_ATTRIBUTES", "a;b");
    KUtils::readExrHashAttributes(list);
    EXPECT_EQ(names(list), (List{"a", "b"}));
}

TEST(ModuleStartup, ExrHashAttributesAreReadOnceAtLoad) {
    // ctest runs this program once without the variable and once with "owner;;comments;".
    const char* atStart = std::getenv("KOVA_EXR_HASH_ATTRIBUTES");
    // Stays empty when the variable is unset or empty at start.
    std::vector<std::string> want;
    if (atStart && std::string(atStart) == "owner;;comments;") {
        want = {"owner", "comments"};
    } else if (atStart && *atStart) {
        GTEST_SKIP() << "KOVA_EXR_HASH_ATTRIBUTES has a value this test does not know";
    }
    EXPECT_EQ(names(KUtils::exrHashAttributes()), want);
    // Changing the variable now must have no effect, because the accessor answers with the list
    // read at load.
    ScopedEnv env("KOVA_EXR_HASH_ATTRIBUTES", "changed;later");
    EXPECT_EQ(names(KUtils::exrHashAttributes()), want);
}

TEST(ModuleStartup, BuildPropertiesHoldTheRevisionOnlyWhenThereIsOne) {
    // This build has no revision text.
    EXPECT_EQ(KUtils::buildProperties().count(), 0u);
    // A missing key is reported as the slot number capacity(), one past the last slot.
    EXPECT_EQ(KUtils::buildProperties().find("kovarevision"), KUtils::buildProperties().capacity());

    KUtils::StringHashMap<KUtils::CharString> table(10, 0.8f, 0.25f);
    KUtils::addBuildProperties(table, "");
    KUtils::addBuildProperties(table, nullptr);
    EXPECT_EQ(table.count(), 0u);

    KUtils::addBuildProperties(table, "r4711");
    // Empty and null revisions added nothing above, so this single entry comes from the last call.
    ASSERT_EQ(table.count(), 1u);
    const KUtils::CharString* value = table.lookup("kovarevision");
    ASSERT_NE(value, nullptr);
    // "r4711 Mmm dd yyyy hh:mm:ss", the day padded with a space as the compiler writes it.
    EXPECT_TRUE(
        std::regex_match(value->c_str(), std::regex("r4711 [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
                                                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << value->c_str();
}
