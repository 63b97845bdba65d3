/*
 * Turns an Ogawa byte source into an ArchiveIndex. indexOgawa runs an Indexer, which checks the
 * 16-byte header, reads the root group's six entries and then walks objects and properties
 * recursively. Time samplings and indexed metadata are loaded before the walk, because property
 * and object headers refer to them by number. The offsets of the groups on the current path travel
 * in one shared ancestors vector, and m_budget caps group visits over the whole walk. Sample bytes
 * stay in the source and just their offsets are recorded, apart from the string that names an
 * instance's source.
 */
#include "platform/alembic/ogawa/ogawa_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Alembic::Ogawa {

using namespace Alembic::AbcCoreAbstract;
using Util::fail;

FileByteSource::FileByteSource(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        fail("cannot open \"" + path + "\": " + std::strerror(errno));
    }
    struct stat st {};
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here before fail.
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        fail("\"" + path + "\" is not a regular file");
    }
    m_size = static_cast<uint64_t>(st.st_size);
}

FileByteSource::~FileByteSource() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void FileByteSource::read(uint64_t offset, void* into, size_t n) const {
    // Subtracting, where offset + n could wrap, keeps huge arguments from passing: with m_size 100
    // and offset 90, n may be at most 10.
    if (offset > m_size || n > m_size - offset) {
        fail("read past the end of the archive");
    }
    auto* out = static_cast<uint8_t*>(into);
    while (n > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, so concurrent
        // reads need no lock. It may deliver fewer bytes than asked, hence the loop.
        ssize_t got = ::pread(m_fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 means the file now ends before m_size; errors other than EINTR end here
        // too.
        if (got <= 0) {
            fail("the archive file is shorter than it was when opened");
        }
        out += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
}

namespace {

// The top bit of a child word tells data from a group; the other 63 bits are the offset, where 0
// stands for an empty group or datum.
constexpr uint64_t kDataBit = 0x8000000000000000ULL;

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

uint32_t le32(const uint8_t* p) {
    // The casts come before the shifts because p[3] << 24 on a promoted int would overflow for
    // bytes of 0x80 and up.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads fields out of one datum without passing its end.
class Cursor {
public:
    // end may be less than bytes.size(), as for object headers, which stop short of the trailing
    // hashes, but it must not be greater.
    Cursor(const std::vector<uint8_t>& bytes, size_t end, const char* what)
        : m_bytes(bytes), m_end(end), m_what(what) {}

    bool atEnd() const { return m_at >= m_end; }
    const uint8_t* take(size_t n) {
        // m_at does not pass m_end, so this subtraction cannot wrap, whatever n the archive asked
        // for.
        if (n > m_end - m_at) {
            fail(std::string(m_what) + " runs past its datum");
        }
        const uint8_t* p = m_bytes.data() + m_at;
        m_at += n;
        return p;
    }
    uint8_t u8() { return *take(1); }
    uint32_t u32() { return le32(take(4)); }
    double f64() {
        uint64_t bits = le64(take(8));
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    // An unsigned number of 1, 2 or 4 bytes.
    uint32_t sized(int bytes) {
        // The low byte comes first: the bytes 34 12 read with bytes = 2 give 0x1234.
        const uint8_t* p = take(static_cast<size_t>(bytes));
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            v = (v << 8) | p[i];
        }
        return v;
    }
    std::string text(size_t n) {
        const uint8_t* p = take(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }

private:
    // Held by reference, so the vector must outlive the Cursor and stay unchanged while it is in
    // use.
    const std::vector<uint8_t>& m_bytes;
    size_t m_at = 0;
    size_t m_end;
    const char* m_what;
};

// Carries the state of one walk: the source, the index being filled, the metadata table and the
// remaining group budget. run() is meant to be called once per Indexer, since it spends the budget
// and appends to the index.
class Indexer {
public:
    Indexer(ByteSourcePtr source, ArchiveIndex& index)
        : m_source(std::move(source)), m_index(index) {
        // Every group of a sound file has its own child words; more group visits than the file
        // has words means groups shared to blow the walk up.
        m_budget = m_source->size() / 8 + 16;
    }

    void run() {
        uint8_t header[16];
        if (m_source->size() < 16) {
            fail("not an Ogawa archive: shorter than its header");
        }
        m_source->read(0, header, 16);
        if (std::memcmp(header, "Ogawa", 5) != 0) {
            fail("not an Ogawa archive");
        }
        if (header[5] != 0xFF) {
            fail("the archive was left unfinished by its writer");
        }
        // Unlike the 64-bit words, the version has its high byte first: 00 01 is version 1.
        int version = header[6] << 8 | header[7];
        if (version != 1) {
            fail("unsupported Ogawa version " + std::to_string(version));
        }
        uint64_t rootOffset = le64(header + 8);
        std::vector<uint64_t> root = group(rootOffset, {});
        // The size test comes first so that root[5] is in range. Entry 2, the top object, must be
        // a group, and the other five must be data.
        if (root.size() < 6 || !isData(root[0]) || !isData(root[1]) || isData(root[2]) ||
            !isData(root[3]) || !isData(root[4]) || !isData(root[5])) {
            fail("not an Alembic archive: its root holds other than the six Abc entries");
        }
        std::vector<uint8_t> archiveVersion = data(root[0]);
        if (archiveVersion.size() != 4 || le32(archiveVersion.data()) != 0) {
            fail("unsupported Alembic archive version");
        }
        std::vector<uint8_t> libraryVersion = data(root[1]);
        if (libraryVersion.size() != 4) {
            fail("bad library version entry");
        }
        m_index.libraryVersion = static_cast<int32_t>(le32(libraryVersion.data()));
        if (m_index.libraryVersion < 9999) {
            fail("written by an unsupported library version " +
                 std::to_string(m_index.libraryVersion));
        }
        std::vector<uint8_t> md = data(root[3]);
        m_index.metaData = MetaData::parse(std::string(md.begin(), md.end()));
        timeSamplings(data(root[4]));
        indexedMetaData(data(root[5]));
        // Starting the path with the root makes a top object that points back at the root fail as
        // a cycle.
        std::vector<uint64_t> ancestors{rootOffset};
        m_index.top = object(root[2], "ABC", m_index.metaData, ancestors, 0);
        // Runs last, when the whole object tree and the instanceSource paths in it are in place.
        resolveInstances(m_index);
    }

private:
    static bool isData(uint64_t word) { return (word & kDataBit) != 0; }

    // The child words of the group at offset; a cycle through ancestors is refused.
    std::vector<uint64_t> group(uint64_t offset, const std::vector<uint64_t>& ancestors) {
        // An empty group has no bytes in the archive, so it costs no budget and cannot form a
        // cycle.
        if (offset == 0) {
            return {};
        }
        for (uint64_t a : ancestors) {
            if (a == offset) {
                fail("a group contains itself");
            }
        }
        if (m_budget == 0) {
            fail("the archive's groups are shared beyond its size");
        }
        // A group reached by two paths is charged twice. An 800-byte source allows 800 / 8 + 16 =
        // 116 visits.
        --m_budget;
        uint64_t size = m_source->size();
        // With a size below 8 the subtraction wraps, and the second test covers that case.
        if (offset > size - 8 || size < 8) {
            fail("a group lies past the end of the archive");
        }
        uint8_t raw[8];
        m_source->read(offset, raw, 8);
        uint64_t count = le64(raw);
        // A count larger than the source could hold is treated as an empty group. The root then
        // fails for lack of entries, while an object or compound comes out empty. Past this point
        // count * 8 cannot overflow, which the next test relies on.
        if (count > size / 8) {
            return {};
        }
        if (count * 8 > size - offset - 8) {
            fail("a group's children run past the end of the archive");
        }
        std::vector<uint8_t> words(static_cast<size_t>(count * 8));
        m_source->read(offset + 8, words.data(), words.size());
        std::vector<uint64_t> out(static_cast<size_t>(count));
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = le64(words.data() + i * 8);
        }
        return out;
    }

    std::vector<uint8_t> data(uint64_t word) {
        uint64_t offset = word & ~kDataBit;
        if (offset == 0) {
            return {};
        }
        return readDatum(*m_source, offset);
    }

    void timeSamplings(const std::vector<uint8_t>& bytes) {
        Cursor c(bytes, bytes.size(), "the time samplings");
        while (!c.atEnd()) {
            uint32_t maxSample = c.u32();
            double tpc = c.f64();
            uint32_t stored = c.u32();
            if (stored == 0) {
                fail("a time sampling without stored times");
            }
            // Each time takes 8 bytes, so a datum cannot hold more than a eighth of its size in
            // times. Checking before the vector is made keeps a false count from causing a huge
            // allocation.
            if (stored > (bytes.size() / 8)) {
                fail("a time sampling's times run past its datum");
            }
            std::vector<double> times(stored);
            for (auto& t : times) {
                t = c.f64();
            }
            // The acyclic case is marked by one exact value in the cycle field. Otherwise the
            // number of stored times is also the number of samples per cycle, so three times with
            // tpc 3.0 repeat every 3.0.
            TimeSamplingType type = tpc == TimeSamplingType::AcyclicTimePerCycle()
                                        ? TimeSamplingType::acyclic()
                                        : TimeSamplingType(stored, tpc);
            m_index.timeSamplings.push_back(std::make_shared<TimeSampling>(type, std::move(times)));
            m_index.maxSamples.push_back(maxSample);
        }
        // The table does not stay empty, so index 0 resolves in property() even when the datum is
        // empty. The two vectors grow together because they share one index.
        if (m_index.timeSamplings.empty()) {
            m_index.timeSamplings.push_back(std::make_shared<TimeSampling>());
            m_index.maxSamples.push_back(0);
        }
    }

    void indexedMetaData(const std::vector<uint8_t>& bytes) {
        m_metaData.clear();
        // Entry 0 is the empty metadata and is not stored, so the first string in the datum
        // becomes entry 1.
        m_metaData.emplace_back();
        Cursor c(bytes, bytes.size(), "the indexed metadata");
        while (!c.atEnd()) {
            uint8_t n = c.u8();
            m_metaData.push_back(MetaData::parse(c.text(n)));
        }
    }

    MetaData metaDataAt(uint32_t index, Cursor& c) {
        // 0xFF is no table index: it says the text is inline, after a 32-bit length, even in
        // property headers whose own fields are 1 or 2 bytes wide. The cursor must therefore stand
        // just behind the name when this is called.
        if (index == 0xFF) {
            uint32_t n = c.u32();
            return MetaData::parse(c.text(n));
        }
        if (index >= m_metaData.size()) {
            fail("a header names metadata entry " + std::to_string(index) + " of " +
                 std::to_string(m_metaData.size()));
        }
        return m_metaData[index];
    }

    ObjectNodePtr object(uint64_t word, std::string name, MetaData md,
                         std::vector<uint64_t>& ancestors, size_t depth) {
        // Bounds the recursion and so the stack. The top object has depth 0, so 256 levels below
        // it are accepted.
        if (depth > kMaxDepth) {
            fail("objects nested deeper than " + std::to_string(kMaxDepth));
        }
        if (isData(word)) {
            fail("an object stored as data");
        }
        auto node = std::make_shared<ObjectNode>();
        node->name = std::move(name);
        node->metaData = std::move(md);
        // An object stored as an empty group returns early and keeps this placeholder.
        node->properties = emptyCompound();
        std::vector<uint64_t> children = group(word, ancestors);
        if (children.empty()) {
            return node;
        }
        // The first child is the property compound, the last is the header datum, and the ones
        // between are child objects.
        if (children.size() < 2 || isData(children[0]) || !isData(children.back())) {
            fail("object \"" + node->name + "\": not an object group");
        }
        // Pushed after group(), which would otherwise find the object in its own path. word has no
        // data bit here, so it equals the plain offset that group() compares. A failure skips the
        // pop, but it also ends the walk.
        ancestors.push_back(word);
        std::vector<uint8_t> headers = data(children.back());
        size_t end = headers.size();
        if (headers.size() >= 32) {
            Digest p;
            Digest c;
            // The datum ends with two 16-byte hashes, properties first and children second. Of 100
            // bytes, 68 are left for child headers. A datum under 32 bytes counts as having no
            // headers, which then fails below if there are children.
            std::memcpy(p.d.data(), headers.data() + headers.size() - 32, 16);
            std::memcpy(c.d.data(), headers.data() + headers.size() - 16, 16);
            node->propertiesHash = p;
            node->childrenHash = c;
            end -= 32;
        } else {
            end = 0;
        }
        node->properties = compound(children[0], PropertyHeader(), ancestors, 0);
        Cursor cursor(headers, end, "object headers");
        size_t childCount = children.size() - 2;
        std::vector<std::pair<std::string, MetaData>> childHeaders;
        while (!cursor.atEnd()) {
            uint32_t n = cursor.u32();
            std::string childName = cursor.text(n);
            uint8_t mdIndex = cursor.u8();
            childHeaders.emplace_back(std::move(childName), metaDataAt(mdIndex, cursor));
            // One header too many already proves the mismatch, so the rest need not be parsed.
            if (childHeaders.size() > childCount) {
                break;
            }
        }
        if (childHeaders.size() != childCount) {
            fail("object \"" + node->name + "\": " + std::to_string(childHeaders.size()) +
                 " child headers for " + std::to_string(childCount) + " children");
        }
        for (size_t i = 0; i < childCount; ++i) {
            auto& [childName, childMd] = childHeaders[i];
            // Shifted by one because slot 0 holds the properties.
            node->children.push_back(object(children[i + 1], std::move(childName),
                                            std::move(childMd), ancestors, depth + 1));
        }
        ancestors.pop_back();
        // Reads node->properties, so it has to come after compound().
        instanceOf(*node);
        return node;
    }

    // An object whose properties hold the string ".instanceSource" is an instance of the object
    // at that path.
    void instanceOf(ObjectNode& node) {
        for (const auto& p : node.properties->children) {
            if (p->header.getName() == ".instanceSource" && p->header.isScalar() &&
                p->header.getDataType() == DataType(Util::kStringPOD, 1) && p->numSamples > 0 &&
                !p->stored.empty() && p->stored[0].data != kNoDatum) {
                std::vector<uint8_t> bytes = readDatum(*m_source, p->stored[0].data);
                // The datum is a 16-byte key, the text and a closing zero: "/a" takes 16 + 2 + 1 =
                // 19 bytes. Anything shorter or without the zero leaves the object as an ordinary
                // one.
                if (bytes.size() > 16 && bytes.back() == 0) {
                    node.instanceSource.assign(bytes.begin() + 16, bytes.end() - 1);
                }
            }
        }
    }

    PropertyNodePtr compound(uint64_t word, PropertyHeader header, std::vector<uint64_t>& ancestors,
                             size_t depth) {
        if (depth > kMaxDepth) {
            fail("compound properties nested deeper than " + std::to_string(kMaxDepth));
        }
        if (isData(word)) {
            fail("a compound property stored as data");
        }
        auto node = std::make_shared<PropertyNode>();
        node->header = std::move(header);
        node->source = m_source;
        std::vector<uint64_t> children = group(word, ancestors);
        if (children.empty()) {
            return node;
        }
        if (!isData(children.back())) {
            fail("compound \"" + node->header.getName() + "\": its headers are not data");
        }
        ancestors.push_back(word);
        std::vector<uint8_t> headers = data(children.back());
        Cursor c(headers, headers.size(), "property headers");
        size_t count = children.size() - 1;
        size_t i = 0;
        while (!c.atEnd()) {
            // Checked before children[i] is used, because children[count] is the header datum
            // itself and not a property.
            if (i >= count) {
                fail("compound \"" + node->header.getName() + "\": more headers than properties");
            }
            node->children.push_back(property(c, children[i], ancestors, depth));
            ++i;
        }
        if (i != count) {
            fail("compound \"" + node->header.getName() + "\": " + std::to_string(i) +
                 " headers for " + std::to_string(count) + " properties");
        }
        ancestors.pop_back();
        // Called after the last push_back, when the list of children is final.
        node->indexChildren();
        return node;
    }

    // Consumes exactly one header from c, leaving it at the next one. The variable fields have no
    // tags, so they must be read in the stored order, and a skipped optional field would shift the
    // rest.
    PropertyNodePtr property(Cursor& c, uint64_t word, std::vector<uint64_t>& ancestors,
                             size_t depth) {
        // From the low end: 2 bits of kind, 2 of size hint, 4 of plain type, 4 flags, 8 of extent
        // and 8 of metadata index. For example 0x3611 is a scalar with 1-byte fields, plain type
        // 1, a stored changed range, homogeneous, extent 3.
        uint32_t info = c.u32();
        uint32_t hint = (info >> 2) & 3;
        if (hint == 3) {
            fail("a property header with an unknown size hint");
        }
        int fieldBytes = hint == 0 ? 1 : (hint == 1 ? 2 : 4);
        uint32_t kind = info & 3;
        uint32_t mdIndex = (info >> 20) & 0xFF;
        // A compound header has just a name and metadata after the info word. The nesting depth
        // grows here, separately from the object depth.
        if (kind == 0) {
            uint32_t n = c.sized(fieldBytes);
            std::string name = c.text(n);
            MetaData md = metaDataAt(mdIndex, c);
            return compound(word, PropertyHeader(name, kCompoundProperty, std::move(md)), ancestors,
                            depth + 1);
        }
        auto node = std::make_shared<PropertyNode>();
        node->source = m_source;
        uint32_t pod = (info >> 4) & 0xF;
        if (pod >= Util::kNumPlainOldDataTypes) {
            fail("a property of unknown plain type " + std::to_string(pod));
        }
        bool hasTimeSampling = (info & 0x100) != 0;
        bool hasChanged = (info & 0x200) != 0;
        node->homogeneous = (info & 0x400) != 0;
        bool allEqual = (info & 0x800) != 0;
        auto extent = static_cast<uint8_t>((info >> 12) & 0xFF);
        node->numSamples = c.sized(fieldBytes);
        // A stored range wins over the all-equal flag. With neither, the samples from 1 on count
        // as changed: 5 samples give the range 1 to 4.
        if (hasChanged) {
            node->firstChanged = c.sized(fieldBytes);
            node->lastChanged = c.sized(fieldBytes);
        } else if (allEqual) {
            node->firstChanged = 0;
            node->lastChanged = 0;
        } else {
            node->firstChanged = 1;
            node->lastChanged = node->numSamples > 0 ? node->numSamples - 1 : 0;
        }
        if (hasTimeSampling) {
            node->timeSamplingIndex = c.sized(fieldBytes);
        }
        if (node->timeSamplingIndex >= m_index.timeSamplings.size()) {
            fail("a property names time sampling " + std::to_string(node->timeSamplingIndex) +
                 " of " + std::to_string(m_index.timeSamplings.size()));
        }
        uint32_t n = c.sized(fieldBytes);
        std::string name = c.text(n);
        MetaData md = metaDataAt(mdIndex, c);
        PropertyType type = kind == 1 ? kScalarProperty : kArrayProperty;
        node->header = PropertyHeader(name, type, std::move(md),
                                      DataType(static_cast<PlainOldDataType>(pod), extent),
                                      m_index.timeSamplings[node->timeSamplingIndex]);
        if (extent == 0) {
            fail("property \"" + name + "\" with extent 0");
        }
        if (isData(word)) {
            fail("property \"" + name + "\": samples stored as data, not a group");
        }
        std::vector<uint64_t> samples = group(word, ancestors);
        // A scalar sample takes one child word, an array sample two: its data and its dimensions.
        // A leftover odd word of an array is not read.
        size_t per = type == kScalarProperty ? 1 : 2;
        for (size_t i = 0; i + per <= samples.size(); i += per) {
            StoredSample s;
            if (!isData(samples[i]) || (per == 2 && !isData(samples[i + 1]))) {
                fail("property \"" + name + "\": a sample stored as a group");
            }
            uint64_t d = samples[i] & ~kDataBit;
            // Offset 0 is an empty datum and is recorded as kNoDatum, so later reads can tell it
            // from a position in the source.
            s.data = d == 0 ? kNoDatum : d;
            if (per == 2) {
                uint64_t dims = samples[i + 1] & ~kDataBit;
                s.dims = dims == 0 ? kNoDatum : dims;
            }
            node->stored.push_back(s);
        }
        // Repeated samples are not stored again, so the header decides how many are needed.
        // Surplus stored samples are accepted.
        if (node->stored.size() < node->requiredStored()) {
            fail("property \"" + name + "\": " + std::to_string(node->stored.size()) +
                 " stored samples where its header needs " +
                 std::to_string(node->requiredStored()));
        }
        return node;
    }

    ByteSourcePtr m_source;
    ArchiveIndex& m_index;
    std::vector<MetaData> m_metaData;
    uint64_t m_budget = 0;
};

} // namespace

ArchiveIndexPtr indexOgawa(ByteSourcePtr source, const std::string& name) {
    auto index = std::make_shared<ArchiveIndex>();
    index->name = name;
    // Samples are read long after the Indexer is gone, so the index holds on to the source.
    index->keepAlive.push_back(source);
    Indexer(source, *index).run();
    return index;
}

ArchiveReaderPtr openOgawa(ByteSourcePtr source, const std::string& name) {
    return openArchiveIndex(indexOgawa(std::move(source), name));
}

ArchiveReaderPtr openOgawa(const std::string& path) {
    return openOgawa(std::make_shared<FileByteSource>(path), path);
}

} // namespace Alembic::Ogawa
