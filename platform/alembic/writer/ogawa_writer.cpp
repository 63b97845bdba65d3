/*
 * Turns an archive index into one Ogawa byte buffer, and can save that buffer to disk. Metadata is
 * collected first, because headers written later refer to table slots. The object tree is then
 * written from the leaves up: data() and group() append to the same buffer and return the word by
 * which a parent refers to what was written, so children must exist before their parent's group.
 * The root group comes last, and its offset is patched into the file header.
 */
#include "platform/alembic/writer/ogawa_writer.h"

#include "platform/alembic/murmur3.h"
#include "platform/alembic/ogawa/ogawa_reader.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace Alembic::Ogawa {

using namespace Alembic::AbcCoreAbstract;

namespace {

// The top bit of a group's word tells a datum from a child group; the remaining bits are the byte
// offset in the file, so a datum at offset 16 becomes 0x8000000000000010.
constexpr uint64_t kDataBit = 0x8000000000000000ULL;

// Meant for a single run(), which moves the buffer out. It holds the index by reference, so the
// index must outlive it.
class Writer {
public:
    explicit Writer(const ArchiveIndex& index) : m_index(index) {
        // Eight header bytes, then eight zero bytes that hold the place of the root group's
        // offset. The first datum or group therefore starts at offset 16.
        m_out.assign({'O', 'g', 'a', 'w', 'a', 0xFF, 0, 1});
        put64(0);
    }

    std::vector<uint8_t> run() {
        // Must come before object(): metaDataIndex() looks strings up in the finished table, and a
        // string missing from it would be written inline.
        collectMetaData(*m_index.top, 0);
        uint64_t top = object(*m_index.top, 0);
        std::vector<uint8_t> version(4, 0);
        std::vector<uint8_t> library;
        // An index with library version 0 gets 10801.
        append32(library,
                 static_cast<uint32_t>(m_index.libraryVersion ? m_index.libraryVersion : 10801));
        std::string md = m_index.metaData.serialize();
        std::vector<uint8_t> ts;
        for (size_t i = 0; i < m_index.timeSamplings.size(); ++i) {
            const TimeSampling& s = *m_index.timeSamplings[i];
            // One record per time sampling: 4 bytes of sample count, 8 of time per cycle, 4 of
            // stored-time count, then 8 for each time. A sampling with one stored time takes 24
            // bytes. Samplings beyond the end of maxSamples get a count of 0.
            append32(ts, static_cast<uint32_t>(i < m_index.maxSamples.size() ? m_index.maxSamples[i]
                                                                             : 0));
            appendDouble(ts, s.getTimeSamplingType().getTimePerCycle());
            append32(ts, static_cast<uint32_t>(s.getNumStoredTimes()));
            for (double t : s.getStoredTimes()) {
                appendDouble(ts, t);
            }
        }
        std::vector<uint8_t> indexed;
        // Starts at 1 because slot 0 is the empty string, which readers get without an entry. The
        // one-byte length is enough because note() turns away strings over 255 bytes.
        for (size_t i = 1; i < m_table.size(); ++i) {
            indexed.push_back(static_cast<uint8_t>(m_table[i].size()));
            indexed.insert(indexed.end(), m_table[i].begin(), m_table[i].end());
        }
        // The position of these six words is their meaning, so the order is fixed. The braces
        // evaluate left to right and before group() runs, so the data lands in the buffer ahead of
        // the group that points to it.
        uint64_t root =
            group({data(version), data(library), top,
                   data(std::vector<uint8_t>(md.begin(), md.end())), data(ts), data(indexed)});
        for (int i = 0; i < 8; ++i) {
            // Fills the placeholder from the constructor, low byte first; this can be done only
            // now that the root's offset is known.
            m_out[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(root >> (8 * i));
        }
        return std::move(m_out);
    }

private:
    void put64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    static void append32(std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    static void appendDouble(std::vector<uint8_t>& out, double d) {
        uint64_t bits;
        // Copying the bits into an integer and shifting gives little-endian output whatever the
        // host's byte order.
        std::memcpy(&bits, &d, 8);
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        }
    }
    // Writes the low `bytes` bytes of v and drops the rest, so the caller must pick a width that
    // holds the value, as header() does.
    static void appendSized(std::vector<uint8_t>& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }

    // A datum, written once per distinct content.
    uint64_t data(const std::vector<uint8_t>& bytes) {
        // Empty content takes no space: the bare data bit with offset 0 stands for it. The empty
        // group has its own form, a plain 0.
        if (bytes.empty()) {
            return kDataBit;
        }
        auto found = m_written.find(bytes);
        if (found != m_written.end()) {
            return found->second;
        }
        // The offset is taken before the length is written, since a reference points at the 8-byte
        // length and not at the content. A 4-byte datum at offset 16 thus ends at 28.
        uint64_t at = m_out.size();
        put64(bytes.size());
        m_out.insert(m_out.end(), bytes.begin(), bytes.end());
        m_written.emplace(bytes, kDataBit | at);
        return kDataBit | at;
    }

    // Writes the word count and then the words. These must already be final, as nothing is patched
    // later except the root offset in the file header.
    uint64_t group(const std::vector<uint64_t>& words) {
        if (words.empty()) {
            return 0;
        }
        uint64_t at = m_out.size();
        put64(words.size());
        for (uint64_t w : words) {
            put64(w);
        }
        return at;
    }

    // Metadata strings in order of first use; short ones get a table entry.
    void note(const MetaData& md) {
        std::string s = md.serialize();
        // The table begins with the empty string at 0 and stops growing at 255 entries, so new
        // strings get slots 1 to 254. Slot 255 must stay free because 0xFF in a header means
        // inline text.
        if (s.empty() || s.size() > 255 || m_tableIndex.count(s) || m_table.size() > 254) {
            return;
        }
        m_tableIndex[s] = static_cast<uint8_t>(m_table.size());
        m_table.push_back(s);
    }
    // Visits an object's properties, then each child's metadata followed by that child's subtree.
    // This order decides the slot numbers, so changing it changes the bytes of the file. Objects
    // that are too deep are passed over here because object() reports them.
    void collectMetaData(const ObjectNode& node, size_t depth) {
        if (depth > kMaxDepth) {
            return;
        }
        collectProperties(*node.properties);
        for (const auto& child : node.children) {
            note(child->metaData);
            collectMetaData(*child, depth + 1);
        }
    }
    void collectProperties(const PropertyNode& node) {
        for (const auto& child : node.children) {
            note(child->header.getMetaData());
            if (child->header.isCompound()) {
                collectProperties(*child);
            }
        }
    }
    // The metadata index for a header (0xFF: inline), appending inline text to `inline`.
    uint8_t metaDataIndex(const MetaData& md, std::vector<uint8_t>& inlineText) {
        std::string s = md.serialize();
        // Empty metadata is slot 0, which has no entry in m_tableIndex.
        if (s.empty()) {
            return 0;
        }
        auto found = m_tableIndex.find(s);
        if (found != m_tableIndex.end()) {
            return found->second;
        }
        // Reached by strings over 255 bytes and by those that came after the table was full. The
        // 32-bit length lets the text be longer than a table entry may be.
        append32(inlineText, static_cast<uint32_t>(s.size()));
        inlineText.insert(inlineText.end(), s.begin(), s.end());
        return 0xFF;
    }

    std::vector<uint8_t> datumAt(const PropertyNode& node, uint64_t offset) {
        // A sample part without a datum becomes empty bytes, which data() turns into the bare data
        // bit.
        if (offset == kNoDatum) {
            return {};
        }
        return readDatum(*node.source, offset);
    }

    // An object's group holds its property compound, then one group per child, then a datum with
    // the children's headers. The name and metadata of a child are stored here in the parent, in
    // the same order as the child groups, so both lists must grow together.
    uint64_t object(const ObjectNode& node, size_t depth) {
        if (depth > kMaxDepth) {
            Util::fail("objects nested deeper than " + std::to_string(kMaxDepth));
        }
        std::vector<uint64_t> words;
        words.push_back(compound(*node.properties, node.instanceSource));
        std::vector<uint8_t> headers;
        for (const auto& child : node.children) {
            words.push_back(object(*child, depth + 1));
            append32(headers, static_cast<uint32_t>(child->name.size()));
            headers.insert(headers.end(), child->name.begin(), child->name.end());
            std::vector<uint8_t> inlineText;
            headers.push_back(metaDataIndex(child->metaData, inlineText));
            headers.insert(headers.end(), inlineText.begin(), inlineText.end());
        }
        // Without children a headers datum shorter than 32 bytes says "no digest"; with
        // children the format has no way to, and zeros stand in.
        if (node.propertiesHash || !node.children.empty()) {
            Digest none;
            const Digest& p = node.propertiesHash ? *node.propertiesHash : none;
            const Digest& c = node.childrenHash ? *node.childrenHash : none;
            headers.insert(headers.end(), p.d.begin(), p.d.end());
            headers.insert(headers.end(), c.d.begin(), c.d.end());
        }
        words.push_back(data(headers));
        return group(words);
    }

    // Returns 0, the empty group, for a compound without properties. Otherwise the group has one
    // word per property and a last word for the headers, so three properties make four words.
    uint64_t compound(const PropertyNode& node, const std::string& instanceSource = {}) {
        std::vector<uint64_t> words;
        std::vector<uint8_t> headers;
        for (const auto& child : node.children) {
            if (child->header.isCompound()) {
                words.push_back(compound(*child));
            } else {
                words.push_back(samples(*child));
            }
            header(*child, headers);
        }
        if (!instanceSource.empty()) {
            // The instance's source path, as a string scalar the reader recognises.
            PropertyNode p;
            p.header = PropertyHeader(".instanceSource", kScalarProperty, MetaData(),
                                      DataType(Util::kStringPOD, 1));
            p.numSamples = 1;
            std::vector<uint8_t> value(instanceSource.begin(), instanceSource.end());
            // The terminating zero belongs to the stored string and is included in the hash. The
            // key goes in front of the value, as in the sample datums copied from an index.
            value.push_back(0);
            Digest key = Util::murmur3_x64_128(value.data(), value.size());
            std::vector<uint8_t> datum(key.d.begin(), key.d.end());
            datum.insert(datum.end(), value.begin(), value.end());
            words.push_back(group({data(datum)}));
            header(p, headers);
        }
        if (words.empty()) {
            return 0;
        }
        words.push_back(data(headers));
        return group(words);
    }

    uint64_t samples(const PropertyNode& node) {
        std::vector<uint64_t> words;
        // Array samples take two words, values then dimensions, and scalar samples take one: three
        // stored array samples make six words. Repeated samples still get their words here, but
        // data() lets them share the bytes.
        for (const StoredSample& s : node.stored) {
            words.push_back(data(datumAt(node, s.data)));
            if (node.header.isArray()) {
                words.push_back(data(datumAt(node, s.dims)));
            }
        }
        return group(words);
    }

    // Appends one property header: a 32-bit info word, the counts, the name and any inline
    // metadata. The info word holds the kind in bits 0-1, the width hint in 2-3, the pod from 4,
    // flags in 8-11, the extent from 12 and the metadata slot from 20. Nothing is masked, so each
    // value must fit its field.
    void header(const PropertyNode& node, std::vector<uint8_t>& out) {
        const PropertyHeader& h = node.header;
        const std::string& name = h.getName();
        uint32_t largest = static_cast<uint32_t>(name.size());
        bool simple = !h.isCompound();
        // The usual case, where values change from sample 1 to the last one, needs no indices in
        // the file: 24 samples with first 1 and last 23 set neither 0x200 nor 0x800. A single
        // sample with both indices 0 fits neither shortcut and has them written out.
        bool defaultChanged = node.firstChanged == 1 && node.lastChanged + 1 == node.numSamples;
        bool allEqual = node.firstChanged == 0 && node.lastChanged == 0 && node.numSamples > 1;
        if (simple) {
            largest = std::max({largest, node.numSamples, node.firstChanged, node.lastChanged,
                                node.timeSamplingIndex});
        }
        // One width serves all counts of this header, including the name length, so the largest
        // decides: a 5-letter name with 300 samples uses hint 1 and two bytes for each number.
        // Inline metadata does not matter here, as it has its own 32-bit length.
        uint32_t hint = largest < 256 ? 0 : (largest < 65536 ? 1 : 2);
        int bytes = hint == 0 ? 1 : (hint == 1 ? 2 : 4);
        std::vector<uint8_t> inlineText;
        uint32_t info = (h.isCompound() ? 0 : (h.isScalar() ? 1 : 2)) | hint << 2;
        info |= static_cast<uint32_t>(metaDataIndex(h.getMetaData(), inlineText)) << 20;
        std::vector<uint8_t> body;
        if (simple) {
            info |= static_cast<uint32_t>(h.getDataType().getPod()) << 4;
            info |= static_cast<uint32_t>(h.getDataType().getExtent()) << 12;
            appendSized(body, node.numSamples, bytes);
            if (allEqual) {
                info |= 0x800;
            } else if (!defaultChanged) {
                info |= 0x200;
                appendSized(body, node.firstChanged, bytes);
                appendSized(body, node.lastChanged, bytes);
            }
            if (node.timeSamplingIndex != 0) {
                info |= 0x100;
                appendSized(body, node.timeSamplingIndex, bytes);
            }
            if (node.homogeneous) {
                info |= 0x400;
            }
        }
        appendSized(body, static_cast<uint32_t>(name.size()), bytes);
        body.insert(body.end(), name.begin(), name.end());
        append32(out, info);
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), inlineText.begin(), inlineText.end());
    }

    const ArchiveIndex& m_index;
    std::vector<uint8_t> m_out;
    // Only looked up, never walked in order: shorter first, then the bytes. GCC 12 at -O3 warns
    // falsely (-Wstringop-overread) on the standard vector ordering.
    struct BytesLess {
        bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
            if (a.size() != b.size()) {
                return a.size() < b.size();
            }
            // Lengths are equal at this point. Two empty vectors compare as equal without memcmp,
            // whose pointers must be valid even for a size of zero.
            return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
        }
    };
    // Maps content to its word in the file. The keys are full copies, so distinct datums are held
    // in memory twice while writing.
    std::map<std::vector<uint8_t>, uint64_t, BytesLess> m_written;
    // Slot number to string; m_tableIndex is the reverse, without the empty string in slot 0.
    std::vector<std::string> m_table{std::string()};
    std::map<std::string, uint8_t> m_tableIndex;
};

} // namespace

std::vector<uint8_t> writeOgawa(const ArchiveIndex& index) {
    return Writer(index).run();
}

std::vector<uint8_t> writeOgawa(const AbcTesting::ArchiveBuilder& builder) {
    // The built index is a temporary that lives until the end of this full expression, which
    // covers the whole write.
    return writeOgawa(*builder.buildIndex());
}

void writeOgawaFile(const AbcTesting::ArchiveBuilder& builder, const std::string& path) {
    // The bytes are complete before the file is opened, so an archive that cannot be encoded does
    // not truncate an existing file.
    std::vector<uint8_t> bytes = writeOgawa(builder);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        Util::fail("cannot write \"" + path + "\"");
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that it runs even after a short write. Its result counts because
    // buffered bytes may reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        Util::fail("cannot write \"" + path + "\"");
    }
}

} // namespace Alembic::Ogawa
