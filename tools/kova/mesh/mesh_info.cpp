// kova mesh info: a kvmesh file's header and voxel table, the selected frame, the proxy's box
// and name tables, one voxel's channels and set tables, or a get of every voxel.
#include "core/pstream.h"
#include "scene/alembic/alembic_mesh_file.h"
#include "scene/proxymesh/kvmesh_format.h"
#include "scene/proxymesh/mesh_file.h"
#include "scene/proxymesh/mesh_sets.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "tools/kova/mesh/mesh_commands.h"
#include "tools/kova/mesh/mesh_picture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace KUtils;

// Flushing stdout first keeps the report printed so far ahead of the error when both streams go to
// the same terminal or log. The result is the command's exit status, so callers write return
// fail(...).
int fail(const MeshInfoOptions& o, const ErrorCode& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova mesh info: %s: %s\n", o.file.c_str(), e.toCharString().c_str());
    return 1;
}

// A failure the command finds itself, in its own words.
int failWith(const MeshInfoOptions& o, const std::string& text) {
    // Flushed for the same reason as in fail: the lines already printed show how far the command
    // got.
    std::fflush(stdout);
    std::fprintf(stderr, "kova mesh info: %s: %s\n", o.file.c_str(), text.c_str());
    return 1;
}

// Prints every load failure of the reader and remembers that one happened.
class StderrSink : public MeshErrorSink {
public:
    explicit StderrSink(const MeshInfoOptions& o) : m_options(o) {}
    void reportError(const ErrorCode& error) override {
        failed = true;
        fail(m_options, error);
    }
    bool failed = false;

private:
    // Held by reference, so the options must outlive the sink.
    const MeshInfoOptions& m_options;
};

// Gives the same value at every position. runMeshInfo hands it to the reader while one chosen
// voxel is loaded, so the detail comes from the options and not from a camera or a scene.
class ConstantDetail : public DetailProvider {
public:
    explicit ConstantDetail(float value) : m_value(value) {}
    float evaluate(const Vector&) override { return m_value; }

private:
    float m_value;
};

// Each name brings its own leading space, so the result can follow the hex value directly: mesh
// and hidden together give " mesh hidden", and no known bit gives an empty string. Bits outside
// the table add nothing here and show only in the hex value.
std::string flagNames(uint32_t flags) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{kVoxelMesh, "mesh"},
                  {kVoxelPreview, "preview"},
                  {kVoxelHair, "hair"},
                  {kVoxelParticles, "particles"},
                  {kVoxelHidden, "hidden"}};
    std::string text;
    for (const auto& n : kNames) {
        if (flags & n.bit) {
            text += ' ';
            text += n.name;
        }
    }
    return text;
}

// Nine significant digits are enough to tell any two floats apart. No newline is written, so
// callers can go on with the line or must end it themselves.
void printBox(const char* prefix, const Box& b) {
    std::printf("%s(%.9g, %.9g, %.9g)-(%.9g, %.9g, %.9g)", prefix, b.min[0], b.min[1], b.min[2],
                b.max[0], b.max[1], b.max[2]);
}

// Prints one line per channel with two checksums side by side: one computed now from the bytes in
// memory, one kept from the file. Differences are only shown; checksumsMatch is what judges them.
void printChannels(const MeshVoxel& v, int frame, int index) {
    std::printf("voxel %d:%d: %d channels, level index %d, level count %d, level mode %s\n", frame,
                index, v.getNumChannels(), v.levelIndex, v.levelCount, v.levelMode ? "on" : "off");
    for (int i = 0; i < v.getNumChannels(); ++i) {
        const MeshChannel& c = v.channel(i);
        char computed[32];
        // A channel that claims bytes but has no data cannot be summed, so it is named as not
        // loaded. An empty channel has nothing to miss and still gets a computed value.
        if (c.dataSize() && !c.data) {
            std::snprintf(computed, sizeof computed, "not loaded");
        } else {
            std::snprintf(computed, sizeof computed, "0x%08x", c.checksum());
        }
        // The stored list can be shorter than the channel list, for instance when there are no
        // stored checksums at all. Such a channel prints 0, which therefore does not prove that a
        // zero was stored.
        const uint32_t stored =
            size_t(i) < v.storedChecksums().size() ? v.storedChecksums()[size_t(i)] : 0;
        std::printf("  channel %u: related %u, flags 0x%08x, element size %u, count %u, checksum "
                    "%s, stored 0x%08x\n",
                    unsigned(c.id), unsigned(c.relatedId), c.flags, c.elementSize, c.elementCount,
                    computed, stored);
    }
}

// Reads little-endian words and names of a channel without passing its end.
struct Cursor {
    const unsigned char* at;
    const unsigned char* end;
    bool word(uint32_t& v) {
        // The bytes left are compared, rather than at + 4 with end, so no pointer past the end is
        // ever formed. On false neither the position nor v has changed.
        if (end - at < 4) {
            return false;
        }
        // Names of any length stand between the words, so a word may start at an unaligned
        // address; memcpy copes with that where a cast pointer might not. The bytes are not
        // swapped, so the host must be little-endian too.
        std::memcpy(&v, at, 4);
        at += 4;
        return true;
    }
    bool text(uint32_t n, std::string& out) {
        // The length comes from the file and may be anything up to 4294967295, so it is tested
        // before a byte is copied or the position moves.
        if (uint64_t(end - at) < n) {
            return false;
        }
        out.assign(reinterpret_cast<const char*>(at), n);
        at += n;
        return true;
    }
};

// The channel must have data; the callers test that first. The cursor only points into the
// channel's memory, so the voxel has to stay held while it is read.
Cursor cursorOf(const MeshChannel& c) {
    const auto* p = static_cast<const unsigned char*>(c.data);
    return {p, p + c.dataSize()};
}

// A set table (printed when print is set); false when a count or a length claims more than
// the bytes left, which is a damaged table, not an empty one.
bool printSetTable(const MeshChannel& c, bool print = true) {
    Cursor r = cursorOf(c);
    // Six leading words: h[0] and h[1] are the totals, h[2] and h[3] the voxel's own counts, h[5]
    // the number of sets. h[4] is read to keep the position right but is not printed.
    uint32_t h[6];
    for (uint32_t& w : h) {
        if (!r.word(w)) {
            std::printf("  set table (channel %u): cut short\n", unsigned(c.id));
            return false;
        }
    }
    if (print) {
        std::printf("  set table (channel %u): %u sets, totals %u vertices %u elements, voxel %u "
                    "vertices %u elements\n",
                    unsigned(c.id), h[5], h[0], h[1], h[2], h[3]);
    }
    // Each set takes at least 32 bytes (id, name length, six words).
    if (uint64_t(h[5]) * 32 > uint64_t(r.end - r.at)) {
        // With 64 bytes left, 2 sets pass and 3 sets, which need 96, end here. The product is
        // taken in 64 bits because a count of 0x08000000 times 32 would wrap to 0 in 32 bits and
        // slip through.
        std::printf("  set table (channel %u): %u sets do not fit the %llu bytes left\n",
                    unsigned(c.id), h[5], (unsigned long long)(r.end - r.at));
        return false;
    }
    // The test above only bounds the count. Names add bytes of their own, so a table that passed
    // it can still run out in the middle, and each read is checked again.
    for (uint32_t s = 0; s < h[5]; ++s) {
        uint32_t id, length, f[6];
        std::string name;
        // The order matters: length must be read before text uses it, and && stops at the first
        // short read, so an unset length is never used.
        bool ok = r.word(id) && r.word(length) && r.text(length, name);
        for (uint32_t& w : f) {
            // Once a read has failed the remaining words are left unset; the return below keeps
            // them from being printed.
            ok = ok && r.word(w);
        }
        if (!ok) {
            std::printf("    cut short at set %u\n", s);
            return false;
        }
        if (print) {
            // The words are shown as signed numbers, so 0xffffffff appears as -1.
            std::printf("    set %u: id %d, name \"%s\", vertices %d, elements %d, range %d-%d, "
                        "objects %d-%d\n",
                        s, int32_t(id), name.c_str(), int32_t(f[0]), int32_t(f[1]), int32_t(f[2]),
                        int32_t(f[3]), int32_t(f[4]), int32_t(f[5]));
        }
    }
    return true;
}

// Walks a version word, an entry count and then the entries, each made of two words, a name count
// and that many names with their lengths in front. The version and the two words are stepped over
// without being printed or judged. Damage is reported even when print is false.
bool printSetNames(const MeshChannel& c, bool print = true) {
    Cursor r = cursorOf(c);
    uint32_t version, entries;
    if (!r.word(version) || !r.word(entries)) {
        std::printf("  set names (channel 54): cut short\n");
        return false;
    }
    if (print) {
        std::printf("  set names (channel 54): %u entries\n", entries);
    }
    // Each entry takes at least 12 bytes.
    if (uint64_t(entries) * 12 > uint64_t(r.end - r.at)) {
        // The 12 bytes are an entry's three fixed words, so 24 bytes left allow at most 2 entries,
        // and those only if they have no names.
        std::printf("  set names (channel 54): %u entries do not fit the %llu bytes left\n",
                    entries, (unsigned long long)(r.end - r.at));
        return false;
    }
    for (uint32_t e = 0; e < entries; ++e) {
        uint32_t one, two, count;
        // Each name needs at least its 4-byte length, so a count that cannot fit is refused before
        // the loop starts: with 8 bytes left, 2 names may follow but 3 may not. count is looked at
        // only after its own read succeeded.
        if (!r.word(one) || !r.word(two) || !r.word(count) ||
            uint64_t(count) * 4 > uint64_t(r.end - r.at)) {
            std::printf("    cut short at entry %u\n", e);
            return false;
        }
        // The names are gathered first and printed once the entry is complete, so a damaged entry
        // leaves no half line. Names a and b become " a, b", with the leading space parting them
        // from the text before.
        std::string line;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t length;
            std::string name;
            if (!r.word(length) || !r.text(length, name)) {
                std::printf("    cut short at entry %u\n", e);
                return false;
            }
            line += k ? ", " : " ";
            line += name;
        }
        if (print) {
            std::printf("    entry %u: %u names%s\n", e, count, line.c_str());
        }
    }
    return true;
}

// The set tables of a voxel, printed or only checked; false when one is damaged.
bool printVoxelSets(const MeshVoxel& v, bool print) {
    bool ok = true;
    for (uint16_t id : {kChannelMeshSets, kChannelHairSets, kChannelParticleSets}) {
        const MeshChannel* c = v.getChannel(id);
        if (c && c->data) {
            // The table is checked on the left of &&, so one damaged table does not stop the later
            // ones from being examined and reported. A table that is absent or has no data does
            // not count as damaged.
            ok = printSetTable(*c, print) && ok;
        }
    }
    if (const MeshChannel* c = v.getChannel(kChannelSetNames); c && c->data) {
        ok = printSetNames(*c, print) && ok;
    }
    return ok;
}

// The stored checksums against the bytes loaded (the reader keeps them without comparing).
// Voxels decoded from level channels hold geometry made here, not read: nothing to compare.
bool checksumsMatch(const MeshVoxel& v) {
    const std::vector<uint32_t>& stored = v.storedChecksums();
    // Checksums belong to channels by position alone. When the two counts differ they cannot be
    // paired, so nothing is compared and the voxel passes.
    if (v.wasDecoded() || stored.size() != size_t(v.getNumChannels())) {
        return true;
    }
    for (int i = 0; i < v.getNumChannels(); ++i) {
        const MeshChannel& c = v.channel(i);
        // Channels without data are passed over, because there are no bytes to compare.
        if (c.data && c.checksum() != stored[size_t(i)]) {
            return false;
        }
    }
    return true;
}

// The proxy's name tables; a damaged table is the reader's error.
ErrorCode printNameTables(DefMeshFile& file) {
    MeshVoxel* preview = file.findPreviewVoxel();
    if (!preview) {
        // A file without a preview voxel has no tables to print, which counts as success.
        return {};
    }
    const MeshChannel* c = preview->getChannel(kChannelNameTable);
    ErrorCode e;
    if (c && c->data) {
        DefaultMeshSetsData sets;
        // The error is kept, not returned at once: what the tables hold is still printed, and the
        // preview voxel must be released at the end of the function first.
        e = sets.deserialize(c->data, c->dataSize());
        for (int kind = 0; kind < 2; ++kind) {
            std::printf("names %d: %d\n", kind, sets.getCount(kind));
            for (int i = 0; i < sets.getCount(kind); ++i) {
                const char* name = sets.getName(kind, i);
                std::printf("  %d: %s\n", i, name ? name : "");
            }
        }
        std::vector<std::pair<int, std::string>> ids;
        sets.forEachId([&](int id, const CharString& name) { ids.emplace_back(id, name.c_str()); });
        // Sorted by id, then by name, so the output does not depend on the order in which
        // forEachId visits the table.
        std::sort(ids.begin(), ids.end());
        std::printf("names 2: %zu\n", ids.size());
        for (const auto& [id, name] : ids) {
            std::printf("  %d: %s\n", id, name.c_str());
        }
    }
    file.releaseVoxel(preview, nullptr);
    return e;
}

// The first match wins, so the order of the tests decides for a source with several bits: preview
// and mesh together print "preview". No known bit gives "-".
const char* kindName(uint32_t flags) {
    if (flags & kSourcePreview) {
        return "preview";
    }
    if (flags & kSourceHair) {
        return "hair";
    }
    if (flags & kSourceParticles) {
        return "particles";
    }
    return (flags & kSourceMesh) ? "mesh" : "-";
}

// Covers the two kinds that are addressed by position; alembicInfo prints the id table itself as
// names 2. A null name is printed as empty, since %s must not be given a null pointer.
void printSets(const MeshSetsData& sets) {
    for (int kind = 0; kind < 2; ++kind) {
        std::printf("names %d: %d\n", kind, sets.getCount(kind));
        for (int i = 0; i < sets.getCount(kind); ++i) {
            const char* name = sets.getName(kind, i);
            std::printf("  %d: %s\n", i, name ? name : "");
        }
    }
}

// An Alembic archive: its sources, time range and sets; a voxel's channels or the preview.
int alembicInfo(const MeshInfoOptions& o) {
    AlembicMeshFile file;
    Table<CharString> paths;
    // The main file goes first and the layers follow in the order they were given.
    paths.append(CharString(o.file.c_str()));
    for (const std::string& layer : o.layers) {
        paths.append(CharString(layer.c_str()));
    }
    const ErrorCode e = file.init(paths, "");
    if (e.isError()) {
        return fail(o, e);
    }
    const AlembicFileSettings& s = file.record().settings;
    std::printf("alembic: %d file%s\n", paths.count(), paths.count() == 1 ? "" : "s");
    std::printf("voxels: %d\n", file.getNumVoxels());
    for (int i = 0; i < file.getNumVoxels(); ++i) {
        AlembicVoxel& v = *file.source(i);
        const uint32_t flags = file.getVoxelFlags(i);
        std::printf("  voxel %d: %s %s, object %d, material %d, flags 0x%08x", i, kindName(flags),
                    v.getFullName().isEmpty() ? "-" : v.getFullName().c_str(), v.defaultObjectId,
                    v.defaultMaterialId, flags);
        if (v.instanceSource >= 0) {
            std::printf(", instance of %d", v.instanceSource);
        }
        std::printf("\n");
    }
    std::printf("time range: %.9g %.9g\n", s.startTime, s.endTime);
    std::printf("frames: %d\n", file.getNumFrames());
    file.setCurrentFrame(o.frameGiven ? o.frameTime : 0.0f);
    Box box;
    printBox("box: ", file.getBBox(box));
    std::printf("\n");
    printSets(file.sets());
    std::vector<std::pair<int, std::string>> ids;
    file.sets().forEachId(
        [&](int id, const CharString& name) { ids.emplace_back(id, name.c_str()); });
    std::sort(ids.begin(), ids.end());
    std::printf("names 2: %zu\n", ids.size());
    for (const auto& [id, name] : ids) {
        std::printf("  %d: %s\n", id, name.c_str());
    }
    // Without a chosen voxel the last one is used, which is the preview, and it is built only when
    // a picture is wanted.
    const int preview = file.getNumVoxels() - 1;
    int index = preview;
    if (o.voxel) {
        // This replaces the frame set for the box above: frame 12 with fraction 0.5 selects 12.5.
        // The index is tested only afterwards, against the count that then holds.
        file.setCurrentFrame(float(o.frame) + o.fraction);
        if (o.index < 0 || o.index >= file.getNumVoxels()) {
            std::fflush(stdout);
            std::fprintf(stderr, "kova mesh info: %s: no voxel %d:%d\n", o.file.c_str(), o.frame,
                         o.index);
            return 1;
        }
        index = o.index;
    }
    // Building a voxel can be costly and nothing further would be printed, so a plain summary ends
    // here.
    if (!o.voxel && o.png.empty()) {
        return 0;
    }
    MeshVoxel* v = file.getVoxelByIndex(index, nullptr);
    if (!v) {
        std::fflush(stdout);
        const std::string why = file.readFailure();
        std::fprintf(stderr, "kova mesh info: %s: voxel %d could not be built%s%s\n",
                     o.file.c_str(), index, why.empty() ? "" : ": ", why.c_str());
        return 1;
    }
    if (o.voxel) {
        printChannels(*v, o.frame, index);
        if (!printVoxelSets(*v, true)) {
            // From here on the voxel is held, so each way out, failing or not, releases it first.
            file.releaseVoxel(v, nullptr);
            return failWith(o, "damaged set table in voxel " + std::to_string(index));
        }
    }
    if (!o.png.empty()) {
        std::string error;
        if (!writeVoxelPicture(o.png, {v}, o.wire, error)) {
            file.releaseVoxel(v, nullptr);
            return fail(o, ErrorCode("kova mesh info", -1, "%s", error.c_str()));
        }
        std::printf("wrote %s\n", o.png.c_str());
    }
    file.releaseVoxel(v, nullptr);
    return 0;
}

bool isAlembicPath(const std::string& path) {
    // Without this test size() - 4 would wrap around for a short path and substr would throw.
    if (path.size() < 4) {
        return false;
    }
    std::string ext = path.substr(path.size() - 4);
    // Makes the test blind to case, so "shot.ABC" counts too. The parameter is unsigned char
    // because tolower is undefined for negative values, which bytes above 127 can be as plain
    // char.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".abc";
}

} // namespace

// Alembic paths go to alembicInfo. For a kvmesh file the header, the voxel table of each frame,
// the selected frame with its box, and the name tables are printed in turn. Then comes either one
// chosen voxel or a picture of the frame, and last the optional check. The result is 0, or 1 at
// the first failure that ends the command.
int runMeshInfo(const MeshInfoOptions& o) {
    if (isAlembicPath(o.file)) {
        return alembicInfo(o);
    }
    if (!o.layers.empty()) {
        return fail(o,
                    ErrorCode("kova mesh info", -1,
                              "Several files are read as one only when they are Alembic archives"));
    }
    std::unique_ptr<MeshFile> opened(createMeshFile(o.file.c_str()));
    if (!opened) {
        return fail(o, ErrorCode("kova mesh info", -1, "No file given"));
    }
    ErrorCode e = opened->init(o.file.c_str());
    if (e.isError()) {
        return fail(o, e);
    }
    // The factory may return another kind of reader, while the rest needs the kvmesh one. This
    // pointer only borrows; opened remains the owner.
    auto* file = dynamic_cast<DefMeshFile*>(opened.get());
    if (!file) {
        return fail(o, ErrorCode("kova mesh info", -1, "Not a kvmesh file"));
    }
    // The header and the table offset, which the reader does not keep.
    PFileStream stream;
    KvmeshHeaderInfo header;
    uint64_t tableOffset = 0;
    e = stream.Open(o.file.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
    // Each step runs only if the one before succeeded, so e keeps the first error. The table
    // offset is read from where readHeader leaves the stream, so the two must stay in this order.
    if (e.isSuccess()) {
        e = readHeader(stream, &header);
    }
    if (e.isSuccess()) {
        e = readTableOffsetAndSeekTo(stream, tableOffset);
    }
    if (e.isError()) {
        return fail(o, e);
    }
    if (header.oldForm) {
        std::printf("header: kova (old form)\n");
    } else {
        std::printf("header: kvmesh %u\n", header.version);
    }
    std::printf("table offset: %llu\n", (unsigned long long)tableOffset);
    const int frames = file->getNumFrames();
    std::printf("frames: %d\n", frames);
    for (int f = 0; f < frames; ++f) {
        // Voxel counts and records are those of the current frame, so it has to be selected before
        // either is asked for.
        file->setCurrentFrame(float(f));
        std::printf("frame %d: %d voxels\n", f, file->getNumVoxels());
        for (int i = 0; i < file->getNumVoxels(); ++i) {
            const VoxelInfo r = *file->record(i);
            std::printf("  voxel %d: offset %llu, flags 0x%08x%s, ", i,
                        (unsigned long long)r.offset, r.flags, flagNames(r.flags).c_str());
            printBox("box ", r.box);
            std::printf("\n");
        }
    }
    // The loop above left the last frame selected, so the wanted one is set again before its box
    // is read.
    file->setCurrentFrame(o.frameGiven ? o.frameTime : 0.0f);
    std::printf("current frame: %d, fraction %.9g\n", file->getCurrentFrame(),
                file->getFrameFraction());
    Box box;
    printBox("box: ", file->getBBox(box));
    std::printf("\n");
    e = printNameTables(*file);
    if (e.isError()) {
        return fail(o, e);
    }

    StderrSink sink(o);
    // Set before the loads below, so that a null voxel can simply end the command: the reason has
    // gone to stderr through the sink.
    file->setErrorSink(&sink);
    if (o.voxel) {
        file->setCurrentFrame(float(o.frame) + o.fraction);
        // The reader may settle on another frame than the one asked for; a different current frame
        // therefore means that the wanted one does not exist.
        if (file->getCurrentFrame() != o.frame || o.index >= file->getNumVoxels()) {
            std::fflush(stdout);
            std::fprintf(stderr, "kova mesh info: %s: no voxel %d:%d\n", o.file.c_str(), o.frame,
                         o.index);
            return 1;
        }
        ConstantDetail detail(o.detail);
        file->setDetailProvider(&detail);
        MeshVoxel* v = file->getVoxelByIndex(o.index, nullptr);
        if (!v) {
            return 1;
        }
        printChannels(*v, o.frame, o.index);
        if (!printVoxelSets(*v, true)) {
            file->releaseVoxel(v, nullptr);
            return failWith(o, "damaged set table in voxel " + std::to_string(o.index) +
                                   " of frame " + std::to_string(o.frame));
        }
        if (!o.png.empty()) {
            std::string error;
            if (!writeVoxelPicture(o.png, {v}, o.wire, error)) {
                file->releaseVoxel(v, nullptr);
                return fail(o, ErrorCode("kova mesh info", -1, "%s", error.c_str()));
            }
            std::printf("wrote %s\n", o.png.c_str());
        }
        file->releaseVoxel(v, nullptr);
        // detail ends with this block, so the reader must let go of it here. The check below then
        // loads its voxels without it.
        file->setDetailProvider(nullptr);
    } else if (!o.png.empty()) {
        // Every visible voxel of the selected frame.
        std::vector<MeshVoxel*> held;
        for (int i = 0; i < file->getNumVoxels(); ++i) {
            // The preview only stands in for the other voxels and would be drawn over them; hidden
            // ones are left out as in a render.
            if (file->getVoxelFlags(i) & (kVoxelPreview | kVoxelHidden)) {
                continue;
            }
            // A voxel that fails to load is left out, and the picture is drawn from the others.
            if (MeshVoxel* v = file->getVoxelByIndex(i, nullptr)) {
                held.push_back(v);
            }
        }
        std::string error;
        // The voxels must stay held while they are drawn. The outcome is kept in drawn so that
        // they are released before a failure returns.
        const bool drawn = writeVoxelPicture(
            o.png, std::vector<const MeshVoxel*>(held.begin(), held.end()), o.wire, error);
        for (MeshVoxel* v : held) {
            file->releaseVoxel(v, nullptr);
        }
        if (!drawn) {
            return fail(o, ErrorCode("kova mesh info", -1, "%s", error.c_str()));
        }
        std::printf("wrote %s\n", o.png.c_str());
    }
    if (o.check) {
        for (int f = 0; f < frames; ++f) {
            // The check visits each frame of the file, not just the selected one, and stops at the
            // first voxel that fails.
            file->setCurrentFrame(float(f));
            for (int i = 0; i < file->getNumVoxels(); ++i) {
                MeshVoxel* v = file->getVoxelByIndex(i, nullptr);
                if (!v) {
                    return 1;
                }
                std::printf("voxel %d:%d: %d channels\n", f, i, v->getNumChannels());
                // Both results are taken while the voxel is held and judged after its release, so
                // neither error return leaves it behind. A checksum mismatch is named first when
                // both tests fail.
                const bool sums = checksumsMatch(*v);
                const bool sets = printVoxelSets(*v, false);
                file->releaseVoxel(v, nullptr);
                const std::string where =
                    " in voxel " + std::to_string(i) + " of frame " + std::to_string(f);
                if (!sums) {
                    return failWith(o, "checksum mismatch" + where);
                }
                if (!sets) {
                    return failWith(o, "damaged set table" + where);
                }
            }
        }
        std::printf("check: OK\n");
    }
    return 0;
}

} // namespace kovatool
