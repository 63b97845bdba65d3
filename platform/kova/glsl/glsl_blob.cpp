/*
 * Packs a program's source and options into blob bytes and unpacks them again. The writer appends
 * the fields in order; the reader walks the same order with a Reader cursor, returns at the first
 * field that fails, and compares each length with its limit or with the bytes left before using
 * it. A compressed source goes through inflateSource, which holds zlib to the stated length. The
 * CRC covers the uncompressed source in both forms and is compared last, and only then is the
 * caller's result filled.
 */
#include "platform/kova/glsl/glsl_blob.h"

#include <zlib.h>

#include <algorithm>

namespace KUtils {

namespace {

GlslResult bad(const std::string& what) {
    return {GlslResult::kBadPrecompiled, "not a precompiled program: " + what};
}

std::uint32_t crcOf(std::string_view text) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes a uInt length: feed large sources in pieces.
    while (!text.empty()) {
        // A piece of at most 2^30 bytes fits uInt, and feeding the running value back in gives the
        // same CRC as one pass over the whole text.
        const std::size_t piece = std::min<std::size_t>(text.size(), 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(piece));
        text.remove_prefix(piece);
    }
    return static_cast<std::uint32_t>(crc);
}

// Writes the low byte first by shifting, so the result doesn't depend on the host's byte order: a
// u32 of 4 becomes 04 00 00 00. A negative value is sign-extended to 64 bits and cut to sizeof(T)
// bytes, which keeps its two's complement form.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
}

// Reads fields front to back; every read names its field when the bytes run out.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    // On too few bytes both value and the cursor stay as they were. The subtraction can't wrap as
    // long as at_ never passes the end, which this check and the callers of take() ensure.
    template <class T>
    bool get(T& value) {
        if (bytes_.size() - at_ < sizeof(T))
            return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
        value = static_cast<T>(v);
        at_ += sizeof(T);
        return true;
    }
    std::size_t left() const { return bytes_.size() - at_; }
    // n must not exceed left(), so callers compare first: at_ moves by the full n even where
    // substr would give fewer bytes. The piece is a view into the caller's buffer, not a copy.
    std::string_view take(std::size_t n) {
        const std::string_view piece = bytes_.substr(at_, n);
        at_ += n;
        return piece;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Inflates into a buffer of exactly the stated length. That length sizes the allocation and is
// narrowed to zlib's uInt, so the caller must have checked it against kGlslMaxSourceBytes.
GlslResult inflateSource(std::string_view stream, std::uint64_t length, std::string& out) {
    out.assign(length, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return bad("compressed source: zlib cannot start");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(length);
    int status = inflate(&z, Z_FINISH);
    bool past = false;
    // A full buffer without a stream end is ambiguous, so one spare byte decides. With 41 stated
    // for a 42-byte source, the first call fills 41 bytes and the probe receives the last one,
    // leaving avail_out at 0. If the input simply stopped there, the probe stays empty and the
    // stream is reported as truncated.
    if (status != Z_STREAM_END && status != Z_DATA_ERROR && status != Z_NEED_DICT &&
        z.avail_out == 0) {
        // The stated length is filled: one more byte of output means the stream is longer.
        unsigned char probe = 0;
        z.next_out = &probe;
        z.avail_out = 1;
        status = inflate(&z, Z_FINISH);
        past = z.avail_out == 0;
    }
    // The counters are copied and the stream is ended before any verdict, so each return below has
    // already freed zlib's state.
    const uInt unused = z.avail_in;
    const uLong produced = z.total_out;
    inflateEnd(&z);
    if (past)
        return bad("compressed source inflates past its stated length of " +
                   std::to_string(length));
    if (status == Z_DATA_ERROR || status == Z_NEED_DICT)
        return bad("compressed source is not a valid zlib stream");
    if (status != Z_STREAM_END)
        return bad("compressed source is truncated");
    // A stream that ends early leaves zero filler at the end of out; this comparison keeps such a
    // source from being accepted.
    if (produced != length)
        return bad("compressed source inflates to " + std::to_string(produced) +
                   " bytes, not its stated length of " + std::to_string(length));
    if (unused != 0)
        return bad("compressed source has " + std::to_string(unused) +
                   " bytes after its zlib stream");
    return {};
}

} // namespace

bool looksLikeGlslBlob(std::string_view bytes) {
    // Compares only as many bytes as the file has, up to six. "KVG" therefore counts as a cut
    // blob, and "KVGLSL02" still counts as one and gets the reader's error, while an empty file
    // does not count.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 6);
    return n > 0 && bytes.substr(0, n) == kGlslBlobMagic.substr(0, n);
}

GlslResult writeGlslBlob(const GlslBlobContents& contents, bool compress,
                         std::vector<std::uint8_t>& out) {
    out.clear();
    if (contents.source.size() > kGlslMaxSourceBytes)
        return {GlslResult::kLimit, "source of " + std::to_string(contents.source.size()) +
                                        " bytes is larger than " +
                                        std::to_string(kGlslMaxSourceBytes)};
    if (contents.prefix.size() > kGlslBlobMaxPrefix)
        return {GlslResult::kLimit,
                "native-name prefix of " + std::to_string(contents.prefix.size()) +
                    " bytes is larger than " + std::to_string(kGlslBlobMaxPrefix)};
    // The fixed fields take 36 bytes, or 44 with the stored length, so 64 leaves room. The packed
    // size isn't known yet and is not reserved.
    out.reserve(64 + contents.prefix.size() + (compress ? 0 : contents.source.size()));
    for (char c : kGlslBlobMagic)
        out.push_back(static_cast<std::uint8_t>(c));
    put<std::uint32_t>(out, kGlslBlobVersion);
    put<std::uint32_t>(out, compress ? kGlslBlobCompressed : 0u);
    put<std::int32_t>(out, contents.kind);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(contents.prefix.size()));
    out.insert(out.end(), contents.prefix.begin(), contents.prefix.end());
    put<std::uint64_t>(out, contents.source.size());
    put<std::uint32_t>(out, crcOf(contents.source));
    if (!compress) {
        out.insert(out.end(), contents.source.begin(), contents.source.end());
        return {};
    }
    // compressBound gives the worst case; compress2 then overwrites capacity with the real size,
    // so only that many bytes of packed are appended.
    uLongf capacity = compressBound(static_cast<uLong>(contents.source.size()));
    std::vector<std::uint8_t> packed(capacity);
    if (compress2(packed.data(), &capacity, reinterpret_cast<const Bytef*>(contents.source.data()),
                  static_cast<uLong>(contents.source.size()), Z_BEST_COMPRESSION) != Z_OK) {
        // The header is already in out by now; clearing it keeps a failed write empty, as with the
        // limit errors above.
        out.clear();
        return {GlslResult::kLimit, "the source cannot be compressed"};
    }
    put<std::uint64_t>(out, capacity);
    out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(capacity));
    return {};
}

GlslResult readGlslBlob(std::string_view bytes, GlslBlobContents& out) {
    // Reset first and filled only after the last check, so a failed read leaves default contents
    // and no partial ones.
    out = {};
    if (bytes.size() < kGlslBlobMagic.size()) {
        // An empty input or a beginning of the magic such as "KVGL" is reported as truncated,
        // other short input as wrong.
        if (kGlslBlobMagic.substr(0, bytes.size()) == bytes)
            return bad("truncated magic");
        return bad("wrong magic");
    }
    if (bytes.substr(0, kGlslBlobMagic.size()) != kGlslBlobMagic)
        return bad("wrong magic");
    Reader in(bytes.substr(kGlslBlobMagic.size()));
    std::uint32_t version = 0, flags = 0, prefixLength = 0, crc = 0;
    std::int32_t kind = 0;
    std::uint64_t sourceLength = 0;
    if (!in.get(version))
        return bad("truncated format version");
    if (version != kGlslBlobVersion)
        return bad("format version " + std::to_string(version) + " is not 1");
    if (!in.get(flags))
        return bad("truncated flags");
    if ((flags & ~kGlslBlobCompressed) != 0)
        return bad("unknown flags " + std::to_string(flags));
    if (!in.get(kind))
        return bad("truncated back-end kind");
    if (kind < 0 || kind > 2)
        return bad("back-end kind " + std::to_string(kind) + " is not 0, 1 or 2");
    if (!in.get(prefixLength))
        return bad("truncated prefix length");
    if (prefixLength > kGlslBlobMaxPrefix)
        return bad("prefix length " + std::to_string(prefixLength) + " is above " +
                   std::to_string(kGlslBlobMaxPrefix));
    if (prefixLength > in.left())
        return bad("prefix length " + std::to_string(prefixLength) + " is beyond the file");
    const std::string_view prefix = in.take(prefixLength);
    if (prefix.find('\0') != std::string_view::npos)
        return bad("prefix holds a NUL byte");
    if (!in.get(sourceLength))
        return bad("truncated source length");
    if (sourceLength > kGlslMaxSourceBytes)
        return bad("source length " + std::to_string(sourceLength) + " is above " +
                   std::to_string(kGlslMaxSourceBytes));
    if (!in.get(crc))
        return bad("truncated source CRC");
    std::string source;
    if ((flags & kGlslBlobCompressed) == 0) {
        // Compared as 64-bit values before the cast to size_t, so the length can't be narrowed
        // before it is checked.
        if (sourceLength > in.left())
            return bad("source length " + std::to_string(sourceLength) + " is beyond the file");
        source.assign(in.take(static_cast<std::size_t>(sourceLength)));
    } else {
        std::uint64_t storedLength = 0;
        if (!in.get(storedLength))
            return bad("truncated stored length");
        if (storedLength > in.left())
            return bad("stored length " + std::to_string(storedLength) + " is beyond the file");
        const std::string_view stream = in.take(static_cast<std::size_t>(storedLength));
        if (GlslResult inflated = inflateSource(stream, sourceLength, source); !inflated)
            return inflated;
    }
    if (in.left() != 0)
        return bad(std::to_string(in.left()) + " bytes after the source");
    if (crcOf(source) != crc)
        return bad("source CRC mismatch");
    out.kind = kind;
    out.prefix.assign(prefix);
    out.source = std::move(source);
    return {};
}

} // namespace KUtils
