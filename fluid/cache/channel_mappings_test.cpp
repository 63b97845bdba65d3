/*
 * Checks how mapping texts are parsed, formatted, merged and chosen by default, and how a native
 * channel map is filled from such a text. Two helpers turn the library's lists into standard
 * containers and back, so that inputs and expectations can be written as literals and run through
 * tables. No test reads a cache file: the discovery cases name a directory that is expected not to
 * exist, so no frame can contribute a channel.
 */
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/native_reader.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace CacheIO;

namespace {

using Pairs = std::vector<std::pair<int, std::string>>;

// The checks inside run for each text a test parses: the answer is 1 even when entries are
// dropped, and a mapping starts with scale 1.
Pairs parsed(const char* text) {
    GridMappingList m;
    EXPECT_EQ(parseGridMappings(text, m), 1);
    Pairs out;
    for (int i = 0; i < m.size(); ++i) {
        EXPECT_EQ(m[i].scale, 1.0f);
        out.emplace_back(m[i].channel, m[i].name.c_str());
    }
    return out;
}

// The second element becomes importerFlag. The merge test uses it to tell an entry that was there
// before (density, 1) from merged ones (0).
ChannelList listOf(const std::vector<std::pair<std::string, uint8_t>>& channels) {
    ChannelList l;
    for (const auto& [name, flag] : channels) {
        AvailableChannels c;
        c.name = name.c_str();
        c.importerFlag = flag;
        l.append(c);
    }
    return l;
}

} // namespace

TEST(ChannelMappings, ParseTable) {
    struct Case {
        const char* text;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        {"2,density;10,fuel;", {{2, "density"}, {10, "fuel"}}},
        {"2,density", {{2, "density"}}},
        {"", {}},
        {nullptr, {}},
        {"abc,x;", {{0, "x"}}},                // atoi of text: 0, in range
        {"99,x;7,y;", {{7, "y"}}},             // 99 dropped
        {"-1,x;31,top;32,z;", {{31, "top"}}},  // the slot range is 0 .. 31
        {"3,a,b;4,c", {{3, "a,b"}, {4, "c"}}}, // names may hold commas
        {",", {{0, ""}}},
        {";;", {{0, ""}}}, // no comma: the id runs to the end, the name is empty
    };
    for (const Case& c : cases) {
        // The null case has no text to stream, so the failure message puts a word in its place.
        EXPECT_EQ(parsed(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(ChannelMappings, InvalidIdIsLogged) {
    fluidTesting::LogCapture log;
    parsed("99,x;");
    EXPECT_EQ(log.occurrences("[WARNING] Channel mapping with invalid channel id 99 ignored\n"), 1);
}

// Each entry is named after the length built so far, so the first is vel_0. In 60000 commas the
// first ends the id, read as 0, and the rest is one long name; 60000 semicolons hold no comma, so
// the id runs to the end.
TEST(ChannelMappings, LongAndSeparatorOnlyTextsParse) {
    std::string big;
    while (big.size() < 60000) {
        big += "5,vel_" + std::to_string(big.size()) + ";";
    }
    const Pairs p = parsed(big.c_str());
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), (std::pair<int, std::string>{5, "vel_0"}));
    EXPECT_EQ(parsed(std::string(60000, ',').c_str()).size(), 1u);
    EXPECT_EQ(parsed(std::string(60000, ';').c_str()).size(), 1u);
}

// Formatting closes the last entry with the ';' its source lacked. In the merge density is already
// held and keeps flag 1, and the second heat2 meets the one just added, so 2 + 2 names result.
TEST(ChannelMappings, FormatRoundTripAndMerge) {
    GridMappingList m;
    parseGridMappings("2,density;10,fuel,x;1,temperature", m);
    TRNUtils::TrnString text;
    EXPECT_EQ(formatGridMappings(m, text), 1);
    EXPECT_STREQ(text.c_str(), "2,density;10,fuel,x;1,temperature;");

    ChannelList l = listOf({{"density", 1}, {"heat", 0}});
    mergeGridMappings(l, "2,density;5,heat2;4,vel.x;9,heat2;");
    ASSERT_EQ(l.size(), 4);
    EXPECT_STREQ(l[2].name.c_str(), "heat2");
    EXPECT_STREQ(l[3].name.c_str(), "vel.x");
    EXPECT_EQ(l[0].importerFlag, 1);
    EXPECT_EQ(l[3].importerFlag, 0);
}

// Ids run upwards with gaps: 3 is speed, which is left out, and 11 to 13 and 18 have no name.
TEST(ChannelMappings, NativeText) {
    TRNUtils::TrnString t;
    getNativeChannelMappingsText(t);
    EXPECT_STREQ(t.c_str(),
                 "1,Temperature_trn;2,Smoke_trn;4,VelocityX_trn;5,VelocityY_trn;6,VelocityZ_trn;"
                 "7,ColorR_trn;8,ColorG_trn;9,ColorB_trn;10,Fuel_trn;14,WaveletEnergy_trn;"
                 "15,AdvectionOriginX_trn;16,AdvectionOriginY_trn;17,AdvectionOriginZ_trn;"
                 "19,WaveletU_trn;20,WaveletV_trn;21,WaveletW_trn;22,Viscosity_trn;23,TexU_trn;"
                 "24,TexV_trn;25,TexW_trn;");
}

// Where no name feeds channel 2 a fallback does: heat in the second case, soot in the third, where
// dist has importerFlag 1 and is passed over.
TEST(ChannelMappings, DefaultTexts) {
    struct Case {
        bool vdb;
        std::vector<std::pair<std::string, uint8_t>> channels;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {false, {{"density", 0}, {"temperature", 0}, {"vel", 0}}, "2,density;1,temperature;"},
        {false, {{"heat", 0}, {"soot", 0}}, "2,heat;"},
        {false, {{"dist", 1}, {"VelocitiesX", 0}, {"soot", 0}}, "6,VelocitiesX;2,soot;"},
        {false,
         {{"velocity(x)", 0}, {"velocity(y)", 0}, {"velocity(Y)", 0}},
         "4,velocity(x);5,velocity(Y);2,velocity(y);"},
        {false, {{"Smoke", 0}, {"density", 0}}, "2,Smoke;2,density;"},
        {true,
         {{"vel.x", 0}, {"vel.y", 0}, {"vel.z", 0}, {"smokeMask", 0}},
         "4,vel.x;5,vel.y;6,vel.z;2,smokeMask;"},
        {true,
         {{"VelocitiesX", 0}, {"VelocitiesY", 0}, {"level", 1}},
         "4,VelocitiesX;6,VelocitiesY;"},
        {true, {{"Smoke_trn", 0}, {"surface", 1}, {"Cd.y", 0}}, "2,Smoke_trn;1,surface;8,Cd.y;"},
        {true, {}, ""},
    };
    for (const Case& c : cases) {
        const ChannelList l = listOf(c.channels);
        TRNUtils::TrnString out;
        if (c.vdb) {
            defaultOpenVDBMappingsText(l, out);
        } else {
            defaultField3DMappingsText(l, out);
        }
        EXPECT_STREQ(out.c_str(), c.expected);
    }
}

// The -7 shows that an empty text leaves the map untouched. Afterwards entry 1 holds 2, the id of
// Smoke_trn, while the unknown name Foo and the unmentioned entry 2 give 0.
TEST(ChannelMappings, NativeChannelMap) {
    int32_t map[26];
    for (int32_t& m : map) {
        m = -7;
    }
    EXPECT_FALSE(parseNativeChannelMap("", map));
    EXPECT_EQ(map[0], -7);
    EXPECT_TRUE(parseNativeChannelMap("1,Smoke_trn;3,Foo", map));
    EXPECT_EQ(map[1], 2);
    EXPECT_EQ(map[3], 0);
    EXPECT_EQ(map[2], 0);
    EXPECT_FALSE(parseNativeChannelMap("26,Smoke_trn;-1,Smoke_trn", map));
}

TEST(ChannelMappings, CacheChannelListWithoutImporterFiles) {
    TRNUtils::TrnString out;
    TRNUtils::TrnString native;
    getNativeChannelMappingsText(native);
    EXPECT_STREQ(getCacheChannelList(out, "").c_str(), native.c_str());
    EXPECT_STREQ(getCacheChannelList(out, "/nowhere/fire_####.IXT").c_str(), "");
    // No file found: the native text is offered.
    EXPECT_STREQ(getCacheChannelList(out, "/nowhere/smoke_####.f3d").c_str(), native.c_str());
}
