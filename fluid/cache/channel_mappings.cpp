/*
 * Decides which grid of a cache file feeds which native channel, and carries that choice as text
 * of the form "channel,name;". getCacheChannelList is the main path: it looks at the extension,
 * has the enumerator collect the channel names of the matching files through the importers, and
 * turns the names into default mappings with a table per format. The native table is the answer
 * when there is no path or no channel was found. parseGridMappings and formatGridMappings convert
 * between the text and a list of mappings.
 */
#include "fluid/cache/channel_mappings.h"

#include "fluid/cache/importers.h"
#include "fluid/util/log_message.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace CacheIO {
namespace {

// Ties a grid name to the number of the channel it feeds. Several names may share one number, and
// the first row that matches a name decides.
struct Row {
    const char* name;
    int32_t channel;
};

// The native channels as mapping rows, in the order of their mapping text.
constexpr Row kNativeRows[] = {
    {"Temperature_trn", 1},
    {"Smoke_trn", 2},
    {"VelocityX_trn", 4},
    {"VelocityY_trn", 5},
    {"VelocityZ_trn", 6},
    {"ColorR_trn", 7},
    {"ColorG_trn", 8},
    {"ColorB_trn", 9},
    {"Fuel_trn", 10},
    {"WaveletEnergy_trn", 14},
    {"AdvectionOriginX_trn", 15},
    {"AdvectionOriginY_trn", 16},
    {"AdvectionOriginZ_trn", 17},
    {"WaveletU_trn", 19},
    {"WaveletV_trn", 20},
    {"WaveletW_trn", 21},
    {"Viscosity_trn", 22},
    {"TexU_trn", 23},
    {"TexV_trn", 24},
    {"TexW_trn", 25},
};

// Names as stored scenes were mapped with, "velocity(x)" lower-case beside "velocity(Y)".
constexpr Row kField3DRows[] = {
    {"density", 2},
    {"fuel", 10},
    {"temperature", 1},
    {"v_mac(x)", 4},
    {"velocity(x)", 4},
    {"v_mac(y)", 5},
    {"velocity(Y)", 5},
    {"v_mac(z)", 6},
    {"velocity(Z)", 6},
    {"Smoke", 2},
    {"FireFuel", 10},
    {"Temperature", 1},
    {"VelocitiesX", 6},
    {"VelocitiesY", 5},
    {"VelocitiesZ", 4},
    {"ColorR", 7},
    {"ColorG", 8},
    {"ColorB", 9},
    {"particle_count_per_cell", 1},
    {"fluid_velocity(x)", 4},
    {"fluid_velocity(y)", 5},
    {"fluid_velocity(z)", 6},
    {"Velocity(x)", 4},
    {"Velocity(y)", 5},
    {"Velocity(z)", 6},
    {"Density", 2},
    {"TextureCoord(x)", 7},
    {"TextureCoord(y)", 8},
    {"TextureCoord(z)", 9},
};

// The native names are followed by names met in other files. The Velocities names map to other
// axes here than in the Field3D rows (VelocitiesX is 4 here and 6 there), so the two tables cannot
// be merged.
constexpr Row kOpenVDBRows[] = {
    {"Temperature_trn", 1},
    {"Smoke_trn", 2},
    {"VelocityX_trn", 4},
    {"VelocityY_trn", 5},
    {"VelocityZ_trn", 6},
    {"ColorR_trn", 7},
    {"ColorG_trn", 8},
    {"ColorB_trn", 9},
    {"Fuel_trn", 10},
    {"WaveletEnergy_trn", 14},
    {"WaveletU_trn", 19},
    {"WaveletV_trn", 20},
    {"WaveletW_trn", 21},
    {"AdvectionOriginX_trn", 15},
    {"AdvectionOriginY_trn", 16},
    {"AdvectionOriginZ_trn", 17},
    {"Viscosity_trn", 22},
    {"TexU_trn", 23},
    {"TexV_trn", 24},
    {"TexW_trn", 25},
    {"density", 2},
    {"temperature", 1},
    {"fluid_density", 1},
    {"surface", 1},
    {"vel.x", 4},
    {"vel.y", 5},
    {"vel.z", 6},
    {"vel(x)", 4},
    {"vel(y)", 5},
    {"vel(z)", 6},
    {"V(x)", 4},
    {"V(y)", 5},
    {"V(z)", 6},
    {"color(x)", 7},
    {"color(y)", 8},
    {"color(z)", 9},
    {"Cd(x)", 7},
    {"Cd(y)", 8},
    {"Cd(z)", 9},
    {"Cd.x", 7},
    {"Cd.y", 8},
    {"Cd.z", 9},
    {"Smoke", 2},
    {"FireFuel", 10},
    {"Temperature", 1},
    {"VelocitiesX", 4},
    {"VelocitiesY", 6},
    {"VelocitiesZ", 5},
    {"ColorR", 7},
    {"ColorG", 8},
    {"ColorB", 9},
    {"fuel", 10},
    {"velocity_x", 4},
    {"velocity_y", 5},
    {"velocity_z", 6},
    {"particle_count_per_cell", 1},
    {"rest.x", 7},
    {"rest.y", 8},
    {"rest.z", 9},
};

constexpr const char* kField3DExcluded[] = {"VelocitiesX", "VelocitiesY", "VelocitiesZ"};
constexpr const char* kOpenVDBExcluded[] = {"vel.x", "vel.y", "vel.z"};

// Maps the channels found in a file by looking their names up in rows, keeping the order of the
// file. If none of them feeds channel 2, the first unmatched channel that is allowed takes it:
// "temperature" and "foo" give "1,temperature;2,foo;", while with "density" present "foo" is left
// out. The array sizes are deduced, so a table can grow without a change here.
template <size_t R, size_t E>
void defaultText(const ChannelList& channels, const Row (&rows)[R],
                 const char* const (&excluded)[E], TRNUtils::TrnString& out) {
    GridMappingList mappings;
    // Points into channels, which stays unchanged for the whole call.
    std::vector<const AvailableChannels*> aside;
    bool smokeFed = false;
    for (int i = 0; i < channels.size(); ++i) {
        const AvailableChannels& c = channels[i];
        const Row* hit = nullptr;
        for (const Row& r : rows) {
            if (c.name == r.name) {
                hit = &r;
                break;
            }
        }
        if (!hit) {
            aside.push_back(&c);
            continue;
        }
        GridMapping m;
        m.name = c.name;
        m.channel = hit->channel;
        mappings.append(m);
        // Remembers whether any matched name feeds channel 2, since that rules out the fallback
        // below.
        smokeFed = smokeFed || hit->channel == 2;
    }
    if (!smokeFed) {
        for (const AvailableChannels* c : aside) {
            // A channel whose importer flag is set is not taken as smoke.
            bool skip = c->importerFlag != 0;
            for (const char* e : excluded) {
                skip = skip || c->name == e;
            }
            if (!skip) {
                GridMapping m;
                m.name = c->name;
                m.channel = 2;
                mappings.append(m);
                break;
            }
        }
    }
    formatGridMappings(mappings, out);
}

std::string lowerExtension(const char* path) {
    std::string e = TRNUtils::getFileExtension(path).c_str();
    for (char& ch : e) {
        // The cast matters: std::tolower is undefined for negative values, which a plain char can
        // hold for bytes above 127.
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    }
    return e;
}

} // namespace

// Reads "2,density;4,vel.x;" into two mappings. The list is emptied first, so null or empty text
// leaves it empty, and the answer is 1 in every case.
int parseGridMappings(const char* text, GridMappingList& out) {
    out.setSize(0);
    if (!text || !*text) {
        return 1;
    }
    const char* p = text;
    while (*p) {
        const char* comma = p;
        while (*comma && *comma != ',') {
            ++comma;
        }
        const std::string id(p, size_t(comma - p));
        // Without a comma the name starts on the terminator and comes out empty, so the scan does
        // not run past the text.
        const char* name = *comma ? comma + 1 : comma;
        const char* semi = name;
        // The name ends at the semicolon and may hold further commas: "2,a,b;" names the grid
        // "a,b".
        while (*semi && *semi != ';') {
            ++semi;
        }
        const int channel = std::atoi(id.c_str());
        // Channels 0 to 31 are accepted. An entry outside that range is reported and skipped, and
        // the entries after it are still read.
        if (channel < 0 || channel > 31) {
            TRNUtils::logMessage("[WARNING] Channel mapping with invalid channel id %d ignored\n",
                                 channel);
        } else {
            GridMapping m;
            m.name.appendBytes(name, int64_t(semi - name));
            m.channel = channel;
            m.scale = 1.0f;
            if (!out.append(m)) {
                out.setSize(0); // the array ends empty; parsing goes on
            }
        }
        // The last entry may lack its semicolon; p then rests on the terminator and the loop ends.
        p = *semi ? semi + 1 : semi;
    }
    return 1;
}

// Writes the form that parseGridMappings reads. The scale is not part of the text, so a mapping
// read back has scale 1.
int formatGridMappings(const GridMappingList& mappings, TRNUtils::TrnString& out) {
    out.assign("");
    for (int i = 0; i < mappings.size(); ++i) {
        out.append(std::to_string(mappings[i].channel).c_str());
        out.append(",");
        out.appendString(mappings[i].name);
        out.append(";");
    }
    return 1;
}

// Adds the names in a mapping text that the list does not have yet; the channel numbers in the
// text are not used.
void mergeGridMappings(ChannelList& list, const char* text) {
    GridMappingList mappings;
    parseGridMappings(text, mappings);
    for (int i = 0; i < mappings.size(); ++i) {
        bool known = false;
        // The list is searched as it grows, so a name that occurs twice in the text is added once.
        for (int j = 0; j < list.size() && !known; ++j) {
            known = list[j].name == mappings[i].name.c_str();
        }
        if (!known) {
            AvailableChannels c;
            c.name = mappings[i].name;
            // A flag of 0 leaves the added channel open to the smoke fallback in defaultText.
            c.importerFlag = 0;
            list.append(c);
        }
    }
}

// Starts with "1,Temperature_trn;2,Smoke_trn;4,VelocityX_trn;" and follows the table's order to
// its end.
void getNativeChannelMappingsText(TRNUtils::TrnString& out) {
    out.assign("");
    for (const Row& r : kNativeRows) {
        out.append((std::to_string(r.channel) + "," + r.name + ";").c_str());
    }
}

void defaultField3DMappingsText(const ChannelList& channels, TRNUtils::TrnString& out) {
    defaultText(channels, kField3DRows, kField3DExcluded, out);
}

void defaultOpenVDBMappingsText(const ChannelList& channels, TRNUtils::TrnString& out) {
    defaultText(channels, kOpenVDBRows, kOpenVDBExcluded, out);
}

void freeChannelList(ChannelList& list) {
    list.setSize(0);
}

// Adds to target without clearing it, so channels already in the list stay and are not added a
// second time.
void enumThirdPartyChannels(const char* pathTemplate, ChannelList& target) {
    TorvaneEnum::Find3rdPartyCacheChannelsEnum search(&target);
    search.findFrameFile(pathTemplate, -1);
}

// The text is built in out, and the same reference is returned so the call can be used in an
// expression.
TRNUtils::TrnString& getCacheChannelList(TRNUtils::TrnString& out, const char* pathTemplate) {
    out.assign("");
    if (!pathTemplate || !*pathTemplate) {
        getNativeChannelMappingsText(out);
        return out;
    }
    const std::string ext = lowerExtension(pathTemplate);
    // Files of this extension get an empty mapping text, and no importer is asked.
    if (ext == "ixt") {
        return out;
    }
    ChannelList channels;
    enumThirdPartyChannels(pathTemplate, channels);
    // Covers files that were not found, importers that are not available and extensions without an
    // importer: the enumerator adds nothing in these cases.
    if (channels.size() == 0) {
        getNativeChannelMappingsText(out);
    } else if (ext == "vdb") {
        defaultOpenVDBMappingsText(channels, out);
    } else if (ext == "f3d") {
        defaultField3DMappingsText(channels, out);
    }
    freeChannelList(channels);
    return out;
}

} // namespace CacheIO

namespace TorvaneEnum {

// Collects the channel names of one offered file into target. The frame number is passed back
// unchanged on every way out, whether or not channels were added.
int Find3rdPartyCacheChannelsEnum::offerFile(int frame, const char* path) {
    if (!target || !path) {
        return frame;
    }
    const std::string ext = CacheIO::lowerExtension(path);
    GetAvailableChannelsFn get = nullptr;
    if (ext == "f3d") {
        const CacheIO::Field3DEntryTable& t = CacheIO::field3dEntries();
        // The channel query is taken only from an importer that can also load frames; the VDB one
        // must be able to read from a stream as well.
        if (t.initialize && t.importFrame) {
            get = t.getAvailableChannels;
        }
    } else if (ext == "vdb") {
        const CacheIO::VdbEntryTable& t = CacheIO::vdbEntries();
        if (t.initialize && t.importFrame && t.importFrameFromStream) {
            get = t.getAvailableChannels;
        }
    }
    // Also catches an importer that has its other entries but no channel query.
    if (!get) {
        return frame;
    }
    CacheIO::ChannelList found;
    get(path, &found);
    for (int i = 0; i < found.size(); ++i) {
        bool known = false;
        for (int j = 0; j < target->size() && !known; ++j) {
            // The frames of a sequence tend to repeat the same names; a repeated one is skipped,
            // and the entry from the first file stays with its importer flag.
            known = (*target)[j].name == found[i].name.c_str();
        }
        if (!known) {
            target->append(found[i]);
        }
    }
    CacheIO::freeChannelList(found);
    return frame;
}

} // namespace TorvaneEnum
