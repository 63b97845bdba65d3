/*
 * Parses a Photoshop document section by section and decodes its pixel data. The sections follow
 * one another in the file, so parseAndDraw reads header, palette, resources, layers and merged
 * image in that order and then calls the compositor. Layer channels are only located during the
 * parse; their data is decoded when the compositor asks for a layer, through the same source and
 * position in PSDFile, so the source must stay open until drawing ends. Structural errors end the
 * read with a status, while a damaged layer channel becomes a warning and zeros.
 */
#include "core/image/psd/psd_reader.h"

#include "core/image/psd/psd_compositor.h"
#include "core/text_encoding.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KUtils {

// --- texts

PSDText psdTextFromAscii(const char* text) {
    PSDText out;
    for (; text && *text; ++text) {
        // The cast through uint8_t keeps a byte above 0x7F from being sign-extended into a huge
        // code point.
        out.push_back(char32_t(uint8_t(*text)));
    }
    return out;
}

// Decodes UTF-8 leniently: bytes that form no valid sequence are kept as single characters, so no
// input fails and null gives an empty text. The bytes C3 A9 give 3 << 6 | 0x29 = 0xE9.
PSDText psdTextFromUtf8(const char* text) {
    PSDText out;
    if (!text) {
        return out;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        const uint8_t c = *p;
        int extra = 0;
        uint32_t cp = c;
        // The lead byte tells how many bytes follow and which of its bits count. Bytes from 0xF8
        // up land in the second branch with no followers, which marks them as malformed below.
        if (c >= 0xF0 && c < 0xF8) {
            extra = 3;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            extra = c < 0xF0 ? 2 : 0;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        }
        int i = 1;
        for (; i <= extra; ++i) {
            // The terminating zero is no continuation byte, so a sequence cut off by the end of
            // the text stops here and nothing beyond it is read.
            if ((p[i] & 0xC0) != 0x80) {
                break;
            }
            cp = cp << 6 | (p[i] & 0x3F);
        }
        // Taken when a follower is missing, or for a byte of 0x80 or more that cannot start a
        // sequence. Only one byte is consumed, so decoding resumes at the very next one.
        if (i <= extra || (c >= 0x80 && extra == 0)) {
            out.push_back(char32_t(c)); // malformed: the byte stands for itself
            ++p;
            continue;
        }
        out.push_back(char32_t(cp));
        p += 1 + extra;
    }
    return out;
}

// Joins surrogate pairs into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A surrogate without its partner is kept as it is.
PSDText psdTextFromUtf16(const std::vector<uint16_t>& units) {
    PSDText out;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            out.push_back(char32_t(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(char32_t(u));
        }
    }
    return out;
}

// --- small records

bool PSDPlanes::create(const PSDRect& r) {
    // The old planes go first, so old and new are never held together and a refused size leaves
    // the planes empty.
    release();
    if (r.area() > kPSDMaxDecodedBytes) {
        return false;
    }
    rect = r;
    const size_t n = size_t(r.area());
    // Zeros make the new planes transparent black, which is the state that drawing starts from.
    red.assign(n, 0);
    green.assign(n, 0);
    blue.assign(n, 0);
    alpha.assign(n, 0);
    return true;
}

void PSDPlanes::release() {
    for (auto* plane : {&red, &green, &blue, &alpha}) {
        // Swapping with an empty vector returns the memory, which clear() would not do. The
        // rectangle is left as it was.
        std::vector<uint8_t>().swap(*plane);
    }
}

// Exactly four bytes are compared, as blendMode has no terminator; key must have at least four
// characters, with short keys padded by spaces, as in "hue ".
bool PSDLayer::hasBlendMode(const char* key) const {
    return std::memcmp(blendMode.data(), key, 4) == 0;
}

void PSDLayer::setBlendMode(const char* key) {
    std::memcpy(blendMode.data(), key, 4);
}

// Rectangles that do not overlap give the default rectangle and not one with its edges crossed, so
// callers can use its width and height without checking.
PSDRect psdIntersect(const PSDRect& a, const PSDRect& b) {
    PSDRect r{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
              std::min(a.right, b.right)};
    if (r.isEmpty()) {
        return {};
    }
    return r;
}

ImgErrorCode psdStatusToImgErrorCode(int status) {
    switch (status) {
    case kPSDSuccess:
        return IMG_NO_ERROR;
    case kPSDCannotOpen:
        return IMG_CANNOT_OPEN;
    case kPSDReadError:
        return IMG_READ_ERROR;
    case kPSDUnused:
        return IMG_WRITE_ERROR;
    case kPSDFormatError:
        return IMG_FORMAT_ERROR;
    case kPSDNotSupported:
        return IMG_NOT_SUPPORTED;
    case kPSDZlibError:
        return IMG_INTERNAL_ERROR;
    case kPSDNoMemory:
        return IMG_NO_MEMORY;
    default:
        return IMG_INTERNAL_ERROR; // a status the table does not know is an internal error, never
                                   // success
    }
}

// How many channels, counted from id 0, the colour conversion needs in this mode. The merged image
// keeps these, and a layer lacking one of them is not drawn.
int psdSourceChannelCount(uint16_t colourMode) {
    switch (colourMode) {
    case kPSDRGB:
    case kPSDLab:
        return 3;
    case kPSDCMYK:
    case kPSDMultichannel:
        return 4;
    default:
        return 1;
    }
}

namespace {

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    // The widening comes before the shifts: a byte of 0x80 or more shifted by 24 would not fit in
    // a signed int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool isKey(const uint8_t* p, const char* key) {
    return std::memcmp(p, key, 4) == 0;
}

// The reader's view of the source: reads with a known position, and the bytes left before a
// section's end (never more than the source still holds).
class Cursor {
public:
    // Both members are references. Cursors made at different times therefore share the position
    // kept in PSDFile, and a new one carries on where the last one stopped.
    Cursor(ImageSource& source, int64_t& position) : m_source(source), m_position(position) {}

    bool read(void* out, size_t n) {
        // The position moves only after a full read. After a failure it may no longer match the
        // source, so a caller has to give up or seek.
        if (!m_source.read(out, n)) {
            return false;
        }
        m_position += int64_t(n);
        return true;
    }
    bool seek(int64_t position) {
        if (!m_source.seek(position)) {
            return false;
        }
        m_position = position;
        return true;
    }
    bool skip(int64_t n) { return seek(m_position + n); }
    int64_t position() const { return m_position; }
    uint64_t remaining() const { return m_source.remaining(); }
    // The bytes up to end, limited to what the source really has. If a block claims 100 more bytes
    // and 40 are left, the answer is 40, which is why sizes are checked against this before memory
    // is allocated.
    uint64_t left(int64_t end) const {
        if (end <= m_position) {
            return 0;
        }
        return std::min(uint64_t(end - m_position), remaining());
    }

    bool u8(uint8_t& v) { return read(&v, 1); }
    bool u16(uint16_t& v) {
        uint8_t b[2];
        if (!read(b, 2)) {
            return false;
        }
        v = be16(b);
        return true;
    }
    bool u32(uint32_t& v) {
        uint8_t b[4];
        if (!read(b, 4)) {
            return false;
        }
        v = be32(b);
        return true;
    }
    bool i16(int16_t& v) {
        uint16_t u;
        if (!u16(u)) {
            return false;
        }
        v = int16_t(u);
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u;
        if (!u32(u)) {
            return false;
        }
        v = int32_t(u);
        return true;
    }
    // The && chain also fixes the order in which the edges are read: top, left, bottom, right.
    bool rect(PSDRect& r) { return i32(r.top) && i32(r.left) && i32(r.bottom) && i32(r.right); }
    // count UTF-16 units, when they fit in the bytes left before end.
    bool utf16(uint32_t count, int64_t end, std::vector<uint16_t>& units) {
        // Multiplied in 64 bits, so a huge count cannot wrap to a small size; the check comes
        // before the allocation.
        if (uint64_t(count) * 2 > left(end)) {
            return false;
        }
        std::vector<uint8_t> bytes(size_t(count) * 2);
        if (!read(bytes.data(), bytes.size())) {
            return false;
        }
        units.resize(count);
        for (size_t i = 0; i < count; ++i) {
            units[i] = be16(&bytes[i * 2]);
        }
        return true;
    }

private:
    ImageSource& m_source;
    int64_t& m_position;
};

constexpr int64_t roundUp(int64_t v, int64_t m) {
    // For v of 0 or more: 5 becomes 8 for m = 4, and 8 stays 8.
    return (v + m - 1) / m * m;
}

// Bytes of one row of samples; 0 when the row cannot be held.
uint64_t rowBytesOf(int64_t width, int depth) {
    // One-bit rows are padded to whole bytes, so 10 pixels take 2 bytes.
    if (depth == 1) {
        return uint64_t(width + 7) / 8;
    }
    return uint64_t(width) * uint64_t(depth) / 8;
}

// The decoded size of a rectangle of samples, or 0 when it is empty or exceeds the limit.
uint64_t decodedSize(const PSDRect& r, int depth, bool& tooLarge) {
    // Zero has two meanings, empty and too large, and this flag tells them apart.
    tooLarge = false;
    if (r.isEmpty()) {
        return 0;
    }
    const uint64_t row = rowBytesOf(r.width(), depth);
    const uint64_t h = uint64_t(r.height());
    // Dividing the limit by the row size avoids a product that could overflow.
    if (row != 0 && h > kPSDMaxDecodedBytes / row) {
        tooLarge = true;
        return 0;
    }
    return row * h;
}

// --- header and sections

int readHeaderBytes(const uint8_t* h, PSDFile& psd) {
    // Picks the fields out of the 26 header bytes; the height comes before the width, and bytes 6
    // to 11 are not looked at. The values are stored before they are checked, so on an error psd
    // may hold a refused size.
    if (!isKey(h, "8BPS")) {
        return kPSDFormatError;
    }
    psd.version = be16(h + 4);
    psd.channelCount = be16(h + 12);
    psd.height = be32(h + 14);
    psd.width = be32(h + 18);
    psd.depth = be16(h + 22);
    psd.colourMode = be16(h + 24);
    const bool depthOk = psd.depth == 1 || psd.depth == 8 || psd.depth == 16 || psd.depth == 32;
    const uint16_t m = psd.colourMode;
    const bool modeOk = m <= 4 || m == 7 || m == 8 || m == 9;
    // The limits hold for the rest of the read: with sides of at most 30000 the pixel count is at
    // most 900 million, and with at least one channel and one pixel no later size is zero.
    if (psd.version != 1 || psd.channelCount < 1 || psd.channelCount > 56 || psd.height < 1 ||
        psd.height > 30000 || psd.width < 1 || psd.width > 30000 || !depthOk || !modeOk) {
        return kPSDFormatError;
    }
    return kPSDSuccess;
}

int readColourModeData(Cursor& in, PSDFile& psd) {
    uint32_t length;
    if (!in.u32(length)) {
        return kPSDReadError;
    }
    // An indexed palette is 256 entries of three bytes, stored as all reds, then all greens, then
    // all blues. convertPSDPixels relies on that layout. In the other modes the block is skipped.
    if (psd.colourMode == kPSDIndexed) {
        if (length != 768) {
            return kPSDFormatError;
        }
        return in.read(psd.palette.data(), 768) ? kPSDSuccess : kPSDReadError;
    }
    if (length > in.remaining()) {
        return kPSDReadError;
    }
    return in.skip(length) ? kPSDSuccess : kPSDReadError;
}

// Collects the names in stored order. A bad entry ends the list without an error; the caller seeks
// to the end of the block anyway, so it does not matter where this stops.
void readAlphaNames(Cursor& in, int64_t end, PSDFile& psd) {
    while (in.left(end) >= 4) {
        uint32_t count;
        std::vector<uint16_t> units;
        if (!in.u32(count) || !in.utf16(count, end, units)) {
            return; // a count beyond the block ends the names
        }
        // A terminator counted in the length would otherwise stay in the name, and no requested
        // name would match it.
        if (!units.empty() && units.back() == 0) {
            units.pop_back();
        }
        psd.alphaNames.push_back(psdTextFromUtf16(units));
    }
}

// Fills the palette from a table of Lab colours, so that the single channel of a duotone document
// can be drawn in colour.
int readDuotoneColours(Cursor& in, int64_t end, PSDFile& psd) {
    uint16_t version, colours, entries;
    if (!in.u16(version)) {
        return kPSDReadError;
    }
    if (version != 1) {
        return kPSDReadError;
    }
    // Each ink description takes 10 bytes and is skipped; the number of table entries follows.
    if (!in.u16(colours) || uint64_t(colours) * 10 > in.left(end) || !in.skip(colours * 10) ||
        !in.u16(entries)) {
        return kPSDReadError;
    }
    // The stored count is cut to the whole entries that the block can hold, at three bytes each.
    const uint32_t usable = uint32_t(std::min<uint64_t>(entries, in.left(end) / 3));
    for (uint32_t i = 0; i < usable; ++i) {
        uint8_t lab[3];
        if (!in.read(lab, 3)) {
            return kPSDReadError;
        }
        // The palette has 256 places, so further entries are read past but not stored.
        if (i >= 256) {
            continue;
        }
        float rgb[3];
        // Scales the lightness byte to about 0 to 100: 255 * 25 >> 6 = 99. The other two
        // components are stored with 128 as zero.
        psdLabToRGB(float(((lab[0] * 25) >> 6) & 0x7F), float(lab[1] - 128), float(lab[2] - 128),
                    rgb);
        for (int c = 0; c < 3; ++c) {
            // The same layout as an indexed palette: entry 5 goes to places 5, 261 and 517.
            psd.palette[size_t(c * 256) + i] = uint8_t(int(rgb[c] * 255.0f));
        }
    }
    // Set only once the whole table has been read; without it convertPSDPixels draws the channel
    // as grey.
    psd.hasDuotonePalette = true;
    return kPSDSuccess;
}

// Walks the resource blocks and looks into two kinds, the alpha names and the duotone colours. The
// next block is found from the start and size of the current one, never from where its parser
// stopped.
int readImageResources(Cursor& in, PSDFile& psd) {
    uint32_t length;
    if (!in.u32(length)) {
        return kPSDReadError;
    }
    const int64_t end = in.position() + int64_t(length);
    while (in.position() + 4 < end) {
        uint8_t signature[4];
        uint16_t id;
        uint8_t nameLength;
        uint32_t size;
        if (!in.read(signature, 4)) {
            return kPSDReadError;
        }
        if (!isKey(signature, "8BIM")) {
            return kPSDReadError;
        }
        // The name and its length byte take an even number of bytes.
        if (!in.u16(id) || !in.u8(nameLength) || !in.skip(roundUp(1 + nameLength, 2) - 1) ||
            !in.u32(size)) {
            return kPSDReadError;
        }
        const int64_t start = in.position();
        const int64_t blockEnd = start + int64_t(size);
        if (id == 1045) {
            readAlphaNames(in, blockEnd, psd);
        } else if (id == 1066) {
            if (int status = readDuotoneColours(in, blockEnd, psd); status != kPSDSuccess) {
                return status;
            }
        }
        // Block data is padded to an even length: a size of 5 moves on by 6.
        if (!in.seek(start + roundUp(size, 2))) {
            return kPSDReadError;
        }
    }
    // The section length has the last word, wherever the walk ended.
    return in.seek(end) ? kPSDSuccess : kPSDReadError;
}

// The smallest layer record: rectangle, channel count, signature, key, four bytes, extra length.
constexpr uint64_t kMinLayerRecordBytes = 16 + 2 + 4 + 4 + 4 + 4;

// Reads one record: rectangle, channel list, blend key, opacity and flags, then the extra part
// with mask, blending ranges, name and tagged blocks. Tagged blocks come last and can replace
// values read earlier, namely the name, opacity and blend key. Pixel data is not part of the
// record.
int readLayerRecord(Cursor& in, int64_t end, PSDLayer& layer) {
    uint16_t channelCount;
    if (!in.rect(layer.rect) || !in.u16(channelCount)) {
        return kPSDReadError;
    }
    // A list entry takes 6 bytes, an id of two and a length of four, so the count is checked
    // against the bytes left before the list is allocated.
    if (uint64_t(channelCount) * 6 > in.left(end)) {
        return kPSDReadError;
    }
    layer.channels.resize(channelCount);
    for (PSDChannel& ch : layer.channels) {
        if (!in.i16(ch.id) || !in.u32(ch.dataLength)) {
            return kPSDReadError;
        }
    }
    uint8_t signature[4], fields[4];
    if (!in.read(signature, 4)) {
        return kPSDReadError;
    }
    if (!isKey(signature, "8BIM")) {
        return kPSDFormatError;
    }
    if (!in.read(layer.blendMode.data(), 4) || !in.read(fields, 4)) {
        return kPSDReadError;
    }
    layer.opacity = fields[0];
    layer.clipping = fields[1];
    // A set bit means hidden, so the flag is turned round.
    layer.visible = (fields[2] & 0x02) == 0;

    uint32_t extraLength, maskSize, rangesLength;
    if (!in.u32(extraLength)) {
        return kPSDReadError;
    }
    const int64_t extraEnd = in.position() + int64_t(extraLength);
    if (!in.u32(maskSize)) {
        return kPSDReadError;
    }
    const int64_t maskStart = in.position();
    // With any other size, such as 0, the layer has no mask. The seek from maskStart below steps
    // over the whole block, including the part of a longer one that is not read.
    if (maskSize == 20 || maskSize == 36) {
        PSDMask mask;
        if (!in.rect(mask.rect) || !in.u8(mask.defaultColour)) {
            return kPSDReadError;
        }
        // The flags are taken only when the default colour is one of its two regular values;
        // otherwise the mask keeps its default flags.
        if (mask.defaultColour == 0 || mask.defaultColour == 255) {
            uint8_t flags;
            if (!in.u8(flags)) {
                return kPSDReadError;
            }
            mask.disabled = (flags & 0x02) != 0;
            mask.invert = (flags & 0x04) != 0;
        }
        layer.mask = std::move(mask);
    }
    uint8_t nameLength;
    char pascalName[256];
    // The length byte, name and padding together fill a multiple of 4: a name of 5 takes 1 + 5 = 6
    // bytes, so 2 more are skipped. The length is one byte, so at most 255 characters are read,
    // and the array has room for the terminator after them.
    if (!in.seek(maskStart + int64_t(maskSize)) || !in.u32(rangesLength) ||
        !in.skip(rangesLength) || !in.u8(nameLength) || !in.read(pascalName, nameLength) ||
        !in.skip(roundUp(1 + nameLength, 4) - 1 - nameLength)) {
        return kPSDReadError;
    }
    // Writers that leave out the Unicode name still name the layer here.
    pascalName[nameLength] = 0;
    layer.name = psdTextFromUtf8(pascalName);

    // A block's signature, key and length take 12 bytes, so fewer than 13 cannot hold a block with
    // content.
    while (in.left(extraEnd) > 12) {
        uint8_t blockSignature[4], key[4];
        uint32_t length;
        if (!in.read(blockSignature, 4)) {
            return kPSDReadError;
        }
        if (!isKey(blockSignature, "8BIM")) {
            // Something other than a block ends the walk without an error; the seek to extraEnd
            // finds the next record.
            break;
        }
        if (!in.read(key, 4) || !in.u32(length)) {
            return kPSDReadError;
        }
        const int64_t start = in.position();
        const int64_t blockEnd = start + int64_t(length);
        if (isKey(key, "luni")) {
            uint32_t count;
            std::vector<uint16_t> units;
            if (length >= 4 && in.u32(count) && in.utf16(count, blockEnd, units)) {
                // Comes after the Pascal name, so the Unicode name wins when both are present.
                layer.name = psdTextFromUtf16(units);
            }
        } else if (isKey(key, "lyid")) {
            uint16_t id;
            if (length >= 2 && in.u16(id)) {
                layer.layerId = id;
            }
        } else if (isKey(key, "iOpa")) {
            uint8_t fill;
            if (length >= 1 && in.u8(fill)) {
                // Fill opacity is multiplied into the layer's opacity, so drawing has one value to
                // apply: 128 with a fill of 128 gives 128 * 128 / 255 = 64.
                layer.opacity = uint8_t(int(layer.opacity) * fill / 255);
            }
        } else if (isKey(key, "lsct")) {
            uint32_t type;
            if (length >= 4 && in.u32(type)) {
                // Types 1 and 2 both open a group and type 3 marks its lower end. Records run
                // bottom to top, so the end marker is met before the group's own record.
                if (type == 1 || type == 2) {
                    layer.sectionType = kPSDGroup;
                } else if (type == 3) {
                    layer.sectionType = kPSDGroupEnd;
                }
                // The longer form also carries a blend key, which replaces the one from the
                // record. This is how a group comes to have the key "pass".
                if (length == 12) {
                    if (!in.read(blockSignature, 4)) {
                        return kPSDReadError;
                    }
                    if (!isKey(blockSignature, "8BIM")) {
                        return kPSDFormatError;
                    }
                    if (!in.read(layer.blendMode.data(), 4)) {
                        return kPSDReadError;
                    }
                }
            }
        }
        if (!in.seek(blockEnd)) {
            return kPSDReadError;
        }
    }
    return in.seek(extraEnd) ? kPSDSuccess : kPSDReadError;
}

// Reads all records and then notes where each channel's data lies, in the same order, since the
// data of all layers follows the last record. It can run twice for one document, and the later
// call replaces the earlier one's layers.
int readLayerInfo(Cursor& in, int64_t sectionEnd, PSDFile& psd) {
    uint32_t length;
    if (!in.u32(length)) {
        return kPSDReadError;
    }
    psd.layers.clear();
    if (length == 0) {
        return kPSDSuccess;
    }
    const int64_t start = in.position();
    // A length that reaches beyond the enclosing section is cut to it.
    const int64_t end = std::min<int64_t>(start + int64_t(length), sectionEnd);
    int16_t signedCount;
    if (!in.i16(signedCount)) {
        return kPSDReadError;
    }
    // The stored count may be negative, and only its size matters here. It is widened first, so
    // that -32768 has a positive counterpart.
    const uint32_t count = uint32_t(std::abs(int32_t(signedCount)));
    // The shortest record takes 34 bytes; a count that cannot fit is refused before the vector is
    // sized.
    if (uint64_t(count) * kMinLayerRecordBytes > in.left(end)) {
        return kPSDReadError;
    }
    psd.layers.resize(count);
    for (PSDLayer& layer : psd.layers) {
        if (int status = readLayerRecord(in, end, layer); status != kPSDSuccess) {
            return status;
        }
    }
    for (PSDLayer& layer : psd.layers) {
        for (PSDChannel& ch : layer.channels) {
            // The record has no rectangle per channel. Colour and transparency cover the layer, a
            // mask its own rectangle, and other ids keep the default one.
            if (ch.id >= -1) {
                ch.rect = layer.rect;
            } else if (ch.id == -2 && layer.mask) {
                ch.rect = layer.mask->rect;
            }
            if (ch.dataLength < 2) {
                // No room for the compression field: the channel decodes to zeros.
                const uint32_t skip = ch.dataLength;
                ch.dataLength = 0;
                if (!in.skip(skip)) {
                    return kPSDReadError;
                }
                continue;
            }
            if (!in.u16(ch.compression)) {
                return kPSDReadError;
            }
            // Only offset and length are kept; decodeLayerChannel seeks back to them. The length
            // no longer includes the two bytes of the compression field.
            ch.hasData = true;
            ch.offset = in.position();
            ch.dataLength -= 2;
            if (!in.skip(ch.dataLength)) {
                return kPSDReadError;
            }
        }
    }
    return in.seek(start + roundUp(length, 4)) ? kPSDSuccess : kPSDReadError;
}

// Goes through the layer section, or jumps over it when the request needs no layers. After the
// main layer list come the global mask, which is skipped, and tagged blocks, in which a document
// of 16 or 32 bits can keep its layers.
int readLayerAndMaskInfo(Cursor& in, bool parseLayers, PSDFile& psd) {
    uint32_t length;
    if (!in.u32(length)) {
        return kPSDReadError;
    }
    const int64_t end = in.position() + int64_t(length);
    if (!parseLayers || length == 0) {
        return in.seek(end) ? kPSDSuccess : kPSDReadError;
    }
    if (int status = readLayerInfo(in, end, psd); status != kPSDSuccess) {
        return status;
    }
    uint32_t globalMask;
    if (in.left(end) >= 4) {
        if (!in.u32(globalMask) || !in.skip(globalMask)) {
            return kPSDReadError;
        }
    }
    while (in.left(end) > 12) {
        uint8_t signature[4], key[4];
        uint32_t blockLength;
        if (!in.read(signature, 4)) {
            return kPSDReadError;
        }
        if (!isKey(signature, "8BIM")) {
            break;
        }
        if (!in.read(key, 4) || !in.u32(blockLength)) {
            return kPSDReadError;
        }
        const int64_t start = in.position();
        const int64_t blockEnd = start + int64_t(blockLength);
        int64_t next = start + roundUp(blockLength, 2);
        if (isKey(key, "Lr16") || isKey(key, "Lr32")) {
            // Replaces whatever the main list gave, which for such documents can be empty.
            if (int status = readLayerInfo(in, blockEnd, psd); status != kPSDSuccess) {
                return status;
            }
            // The keys named here are padded to 4 bytes and the others to 2: a length of 6 moves
            // on by 8 or by 6. The wrong step would miss the next signature and end the walk.
            next = start + roundUp(blockLength, 4);
        } else if (isKey(key, "LMsk") || isKey(key, "Layr") || isKey(key, "Mt16") ||
                   isKey(key, "Mtrn") || isKey(key, "Alph")) {
            next = start + roundUp(blockLength, 4);
        }
        if (!in.seek(next)) {
            return kPSDReadError;
        }
    }
    return in.seek(end) ? kPSDSuccess : kPSDReadError;
}

// The merged image: every channel over the document. Only the channels that can be drawn are
// kept (the colour channels and the chosen alpha channel), each reduced to 8 bits at once.
int readMergedImage(Cursor& in, PSDFile& psd, int alphaIndex) {
    uint16_t compression;
    if (!in.u16(compression)) {
        return kPSDReadError;
    }
    // Only raw and PackBits data are accepted here, while layer channels may be zlib-compressed as
    // well.
    if (compression != 0 && compression != 1) {
        return kPSDNotSupported;
    }
    bool tooLarge;
    const PSDRect doc = psd.documentRect();
    const uint64_t channelBytes = decodedSize(doc, psd.depth, tooLarge);
    if (tooLarge) {
        return kPSDNotSupported;
    }
    const uint64_t rowBytes = rowBytesOf(doc.width(), psd.depth);
    const int sourceCount = psdSourceChannelCount(psd.colourMode);
    const uint32_t height = psd.height;
    const size_t channels = psd.channelCount;
    // There is an entry for every channel, so an index from psdAlphaIndex fits directly, but
    // channels that are not wanted keep empty data.
    psd.merged.resize(channels);
    for (size_t c = 0; c < channels; ++c) {
        psd.merged[c].id = c < 3 ? int16_t(c) : int16_t(-1);
        psd.merged[c].rect = doc;
    }
    // An alphaIndex of -1 matches no channel, so only the colour channels are kept.
    auto wanted = [&](size_t c) { return int(c) < sourceCount || int(c) == alphaIndex; };
    // Runs after each channel and not at the end, so at most one is held at full depth. Bitmap
    // data stays packed at eight pixels a byte.
    auto finish = [&](PSDChannel& ch) {
        if (psd.depth != 1) {
            reducePSDChannelTo8Bit(ch.data, psd.depth);
        }
        if (psd.colourMode != kPSDBitmap) {
            ch.data.resize(size_t(doc.area()), 0); // one byte a pixel, whatever the depth
        }
    };

    if (compression == 0) {
        // Checked for all channels together before the first one is allocated.
        if (channelBytes * channels > in.remaining()) {
            return kPSDReadError;
        }
        for (size_t c = 0; c < channels; ++c) {
            if (!wanted(c)) {
                if (!in.skip(int64_t(channelBytes))) {
                    return kPSDReadError;
                }
                continue;
            }
            PSDChannel& ch = psd.merged[c];
            ch.data.resize(size_t(channelBytes));
            if (!in.read(ch.data.data(), ch.data.size())) {
                return kPSDReadError;
            }
            finish(ch);
        }
        return kPSDSuccess;
    }

    // PackBits data starts with a table of two-byte row lengths for all rows of all channels, so
    // the whole table is read before any pixels.
    const uint64_t rows = uint64_t(channels) * height;
    if (rows * 2 > in.remaining()) {
        return kPSDReadError;
    }
    std::vector<uint8_t> countBytes(size_t(rows * 2));
    if (!in.read(countBytes.data(), countBytes.size())) {
        return kPSDReadError;
    }
    std::vector<uint8_t> packed;
    for (size_t c = 0; c < channels; ++c) {
        // With a height of 100, the lengths of channel 2 start at byte 2 * 100 * 2 = 400.
        const uint8_t* counts = &countBytes[c * height * 2];
        if (!wanted(c)) {
            // An unwanted channel has no length of its own, so the sum of its row lengths tells
            // how far to skip.
            int64_t total = 0;
            for (uint32_t y = 0; y < height; ++y) {
                total += be16(counts + y * 2);
            }
            if (uint64_t(total) > in.remaining() || !in.skip(total)) {
                return kPSDReadError;
            }
            continue;
        }
        PSDChannel& ch = psd.merged[c];
        ch.data.assign(size_t(channelBytes), 0);
        for (uint32_t y = 0; y < height; ++y) {
            packed.resize(be16(counts + y * 2));
            // Exactly the stated number of bytes is read, so the next row starts in the right
            // place even if this one decodes to too few or too many. What a short row leaves open
            // stays zero.
            if (!in.read(packed.data(), packed.size())) {
                return kPSDReadError;
            }
            decodePackBits(packed.data(), packed.size(), ch.data.data() + y * rowBytes,
                           size_t(rowBytes));
        }
        finish(ch);
    }
    return kPSDSuccess;
}

// --- layer channels

// Decodes one layer channel into ch.data (zero where nothing was decoded); an empty text on
// success, else what went wrong.
std::string decodeLayerChannel(PSDFile& psd, PSDChannel& ch) {
    // Works on what readLayerInfo noted. Whatever was decoded before a problem arose stays in
    // ch.data, so the layer can still be drawn; the returned text only feeds a warning.
    bool tooLarge;
    const uint64_t size = decodedSize(ch.rect, psd.depth, tooLarge);
    std::vector<uint8_t>().swap(ch.data);
    if (tooLarge) {
        return "channel too large";
    }
    if (size == 0) {
        return {};
    }
    ch.data.assign(size_t(size), 0);
    // A channel stored without data is not an error, it is just zeros.
    if (!ch.hasData) {
        return {};
    }
    Cursor in(*psd.source, psd.sourcePosition);
    if (!in.seek(ch.offset)) {
        return "seek failed";
    }
    // Bytes that can really be read: the stated length or the rest of the source, whichever is
    // less.
    const uint64_t available = std::min<uint64_t>(ch.dataLength, in.remaining());
    const uint64_t rowBytes = rowBytesOf(ch.rect.width(), psd.depth);
    const uint64_t rows = uint64_t(ch.rect.height());
    // Kept for the end: a more exact message found while decoding takes its place.
    std::string problem = available < ch.dataLength ? "data cut short" : "";

    switch (ch.compression) {
    case 0: {
        // Takes no more than the channel needs, so surplus raw data is ignored, and no more than
        // there is.
        const size_t n = size_t(std::min(available, size));
        if (!in.read(ch.data.data(), n)) {
            return "read failed";
        }
        if (n < size && problem.empty()) {
            problem = "raw data shorter than the channel";
        }
        return problem;
    }
    case 1: {
        if (rows * 2 > available) {
            return "row byte counts beyond the channel data";
        }
        std::vector<uint8_t> countBytes(size_t(rows * 2));
        if (!in.read(countBytes.data(), countBytes.size())) {
            return "read failed";
        }
        // What is left of this channel's data after the length table. Each row is limited to it,
        // so a false row length cannot reach into the next channel.
        uint64_t left = available - rows * 2;
        std::vector<uint8_t> packed;
        for (uint64_t y = 0; y < rows; ++y) {
            const uint64_t count = be16(&countBytes[size_t(y * 2)]);
            packed.resize(size_t(std::min(count, left)));
            if (!in.read(packed.data(), packed.size())) {
                return "read failed";
            }
            left -= packed.size();
            decodePackBits(packed.data(), packed.size(), ch.data.data() + y * rowBytes,
                           size_t(rowBytes));
            // The cut row has been decoded as far as it went; the rows after it stay zero.
            if (packed.size() < count) {
                return "PackBits rows beyond the channel data";
            }
        }
        return problem;
    }
    case 2:
    case 3: {
        std::vector<uint8_t> packed(static_cast<size_t>(available));
        if (!in.read(packed.data(), packed.size())) {
            return "read failed";
        }
        z_stream z{};
        if (inflateInit(&z) != Z_OK) {
            return "zlib failure";
        }
        z.next_in = packed.data();
        z.avail_in = uInt(packed.size());
        z.next_out = ch.data.data();
        z.avail_out = uInt(size);
        int rc = Z_OK;
        // Stops when the output is full, the input is used up, or zlib reports anything but Z_OK,
        // the end of the stream included.
        while (z.avail_out > 0 && z.avail_in > 0 && rc == Z_OK) {
            rc = inflate(&z, Z_PARTIAL_FLUSH);
        }
        const bool full = z.avail_out == 0;
        const bool leftOver = z.avail_in > 0;
        inflateEnd(&z);
        // Done before the error checks, so that rows unpacked before a failure hold real values
        // and not differences.
        if (ch.compression == 3) {
            undoPSDPrediction(ch.data.data(), ch.data.size(), int64_t(rowBytes), psd.depth);
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
            return "zlib failure";
        }
        // The stream ended or ran out of input early; the rest of the channel stays at what zeros
        // give.
        if (!full) {
            return "compressed data shorter than the channel";
        }
        if (leftOver) {
            return "compressed data left over";
        }
        return problem;
    }
    default:
        return "unknown compression " + std::to_string(ch.compression);
    }
}

// Decodes a channel, brings it to 8 bits and sizes it to one byte for each pixel of its rectangle,
// even after a failure. Callers must check the area against the limit first, because the final
// resize allocates it even when decoding was refused.
void decodeAndReduce(PSDFile& psd, PSDLayer& layer, PSDChannel& ch, size_t index) {
    std::string problem = decodeLayerChannel(psd, ch);
    if (!problem.empty()) {
        // The name is narrowed to one byte a character and then limited to printable ASCII, so the
        // warning can be printed anywhere but shows other scripts only roughly.
        std::string name(layer.name.begin(), layer.name.end());
        for (char& c : name) {
            c = (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        psd.warnings.push_back("layer \"" + name + "\" channel " + std::to_string(index) + " (id " +
                               std::to_string(ch.id) + "): " + problem);
    }
    if (psd.depth != 1) {
        reducePSDChannelTo8Bit(ch.data, psd.depth);
    }
    // Whatever happened, the channel covers its rectangle.
    ch.data.resize(size_t(ch.rect.area()), 0);
}

} // namespace

// Loads the mask once: a plane that has content is not decoded again. The first channel with id -2
// is used; if there is none, the mask stays with an empty plane.
void loadPSDLayerMask(PSDFile& psd, PSDLayer& layer) {
    if (!layer.mask || !layer.mask->plane.empty()) {
        return;
    }
    for (size_t i = 0; i < layer.channels.size(); ++i) {
        PSDChannel& ch = layer.channels[i];
        if (ch.id != -2) {
            continue;
        }
        // A mask beyond the limit is dropped, and from then on the layer counts as having none.
        if (ch.rect.area() > kPSDMaxDecodedBytes) {
            layer.mask.reset();
            return;
        }
        decodeAndReduce(psd, layer, ch, i);
        layer.mask->plane = std::move(ch.data);
        return;
    }
}

// Works in place: output i is written after inputs 2i or 4i and up have been read, so nothing
// unread is overwritten. Other depths are left alone.
void reducePSDChannelTo8Bit(std::vector<uint8_t>& data, int depth) {
    if (depth == 16) {
        const size_t n = data.size() / 2;
        for (size_t i = 0; i < n; ++i) {
            // The samples are big-endian, so the first byte is the high one: 0x80FF becomes 0x80.
            data[i] = data[i * 2];
        }
        data.resize(n);
    } else if (depth == 32) {
        const size_t n = data.size() / 4;
        for (size_t i = 0; i < n; ++i) {
            // The bytes are put in order as an integer and then copied into a float, which keeps
            // the bit pattern. 0.5 becomes 127.5 and is cut to 127.
            const uint32_t bits = be32(&data[i * 4]);
            float v;
            std::memcpy(&v, &bits, 4);
            v *= 255.0f;
            // NaN compares false both ways and ends at 0.
            v = v > 255.0f ? 255.0f : (v > 0.0f ? v : 0.0f);
            data[i] = uint8_t(int(v));
        }
        data.resize(n);
    }
}

// Unpacks one row and returns the bytes written. A count byte n from 0 to 127 copies the next n +
// 1 bytes; from -1 to -127 it repeats the next byte 1 - n times. FE 07 02 01 02 03 gives 07 three
// times, then 01 02 03. Neither end is overrun, and the rest of a short row is not touched, so
// callers clear it beforehand.
size_t decodePackBits(const uint8_t* in, size_t inSize, uint8_t* out, size_t outLimit) {
    size_t i = 0, o = 0;
    while (i < inSize && o < outLimit) {
        const int n = int8_t(in[i++]);
        if (n >= 0) {
            const size_t count = std::min<size_t>({size_t(n) + 1, inSize - i, outLimit - o});
            std::memcpy(out + o, in + i, count);
            o += count;
            // Steps over the full run even when the copy was shortened; i may then pass inSize,
            // which ends the loop.
            i += size_t(n) + 1;
        } else if (n != -128) {
            if (i >= inSize) {
                break;
            }
            const size_t count = std::min<size_t>(size_t(1 - n), outLimit - o);
            std::memset(out + o, in[i++], count);
            o += count;
        }
    }
    return o;
}

// Turns stored differences back into samples by a running sum that starts anew in each row. At 8
// bits, 10, 5, 255 becomes 10, 15, 14, as sums wrap at 256. Other depths are left unchanged, and
// so is an incomplete last row.
void undoPSDPrediction(uint8_t* data, size_t size, int64_t rowBytes, int depth) {
    if (rowBytes <= 0 || (depth != 8 && depth != 16)) {
        return;
    }
    const size_t row = size_t(rowBytes);
    for (size_t start = 0; start + row <= size; start += row) {
        uint8_t* p = data + start;
        if (depth == 8) {
            for (size_t i = 1; i < row; ++i) {
                p[i] = uint8_t(p[i] + p[i - 1]);
            }
        } else {
            // At 16 bits whole big-endian samples are added, so that a carry from the low byte
            // reaches the high one.
            for (size_t i = 2; i + 1 < row; i += 2) {
                const uint16_t v = uint16_t(be16(p + i) + be16(p + i - 2));
                p[i] = uint8_t(v >> 8);
                p[i + 1] = uint8_t(v);
            }
        }
    }
}

// Goes from Lab to XYZ, then to linear RGB, then through the sRGB curve. For L = 100 and a = b =
// 0, fy is 0.862 + 0.138 = 1, and all three results come out at 1 within rounding.
void psdLabToRGB(float L, float a, float b, float rgb[3]) {
    const float fy = L * 0.00862069f + 0.13793103f;
    const float fx = fy + a * 0.002f;
    const float fz = fy - b * 0.005f;
    auto g = [](float t) {
        const float t3 = t * t * t;
        // Dark values use a straight line in place of the cube.
        return t3 > 0.008856f ? t3 : (t - 0.137931f) * 0.12841916f;
    };
    const float X = g(fx) * 0.95047f, Y = g(fy), Z = g(fz) * 1.08883f;
    const float linear[3] = {3.24079f * X - 1.53715f * Y - 0.498535f * Z,
                             -0.969256f * X + 1.875992f * Y + 0.041556f * Z,
                             0.055648f * X - 0.204043f * Y + 1.057311f * Z};
    for (int c = 0; c < 3; ++c) {
        const float v = linear[c];
        // Colours outside the RGB range can give a negative v. It takes the straight branch, so
        // pow never sees it, and the clamp turns it into 0.
        float s = v > 0.0031308f ? 1.055f * std::pow(v, 0.416667f) - 0.055f : 12.92f * v;
        rgb[c] = std::clamp(s, 0.0f, 1.0f);
    }
}

// Converts count pixels of 8-bit samples to RGB. sources needs an entry for each channel of the
// colour mode; a null entry reads as zeros. It knows nothing of rows, so the caller may pass any
// run of pixels.
void convertPSDPixels(const PSDFile& psd, const uint8_t* const* sources, size_t count, uint8_t* red,
                      uint8_t* green, uint8_t* blue) {
    auto at = [&](int c, size_t i) -> int { return sources[c] ? sources[c][i] : 0; };
    const uint8_t* palette = psd.palette.data();
    for (size_t i = 0; i < count; ++i) {
        switch (psd.colourMode) {
        case kPSDIndexed: {
            const int v = at(0, i);
            // The palette holds three runs of 256 bytes, so index 5 reads places 5, 261 and 517.
            red[i] = palette[v];
            green[i] = palette[256 + v];
            blue[i] = palette[512 + v];
            break;
        }
        case kPSDDuotone: {
            const int v = at(0, i);
            if (psd.hasDuotonePalette) {
                red[i] = palette[v];
                green[i] = palette[256 + v];
                blue[i] = palette[512 + v];
            } else {
                red[i] = green[i] = blue[i] = uint8_t(v);
            }
            break;
        }
        case kPSDRGB:
        case kPSDMultichannel:
            red[i] = uint8_t(at(0, i));
            green[i] = uint8_t(at(1, i));
            blue[i] = uint8_t(at(2, i));
            break;
        case kPSDCMYK: {
            // Stored inverted: 255 is no ink.
            const float k = float(at(3, i)) / 255.0f;
            uint8_t* out[3] = {red, green, blue};
            for (int c = 0; c < 3; ++c) {
                const float v = float(at(c, i)) / 255.0f * k;
                out[c][i] = uint8_t(int(255.0f * std::min(1.0f, v)));
            }
            break;
        }
        case kPSDLab: {
            float rgb[3];
            // 255 * 0.39215687 = 100, the full lightness. The int from at() can go below zero, so
            // a sample of 0 gives -128.
            psdLabToRGB(float(at(0, i)) * 0.39215687f, float(at(1, i) - 128), float(at(2, i) - 128),
                        rgb);
            red[i] = uint8_t(int(rgb[0] * 255.0f));
            green[i] = uint8_t(int(rgb[1] * 255.0f));
            blue[i] = uint8_t(int(rgb[2] * 255.0f));
            break;
        }
        default: // Bitmap and Grayscale
            red[i] = green[i] = blue[i] = uint8_t(at(0, i));
            break;
        }
    }
}

// Decodes a layer's mask, colours and transparency into its planes, and returns false if the layer
// cannot be drawn. At the end layer.rect shrinks to the planes' rectangle while the channels keep
// the full one, so this must run once a layer: a second call would compute wrong sample positions.
bool loadPSDLayerChannels(PSDFile& psd, PSDLayer& layer) {
    const int sourceCount = psdSourceChannelCount(psd.colourMode);
    loadPSDLayerMask(psd, layer);
    // Channels are taken by id: Photoshop writes the transparency first, other writers last.
    int colour[4] = {-1, -1, -1, -1};
    int transparency = -1;
    // Runs backwards, so that of several channels with the same id the first one in the record is
    // used.
    for (size_t i = layer.channels.size(); i-- > 0;) {
        const int id = layer.channels[i].id;
        if (id >= 0 && id < sourceCount) {
            colour[id] = int(i);
        } else if (id == -1) {
            transparency = int(i);
        }
    }
    for (int c = 0; c < sourceCount; ++c) {
        // Without all of its colour channels the layer has no usable colour and is left out.
        if (colour[c] == -1) {
            return false;
        }
    }
    // Only document pixels survive compositing, so the planes hold the layer's overlap with
    // the document. Dissolve draws one random number a pixel of the whole layer in order, so a
    // dissolving layer keeps all of its pixels.
    const PSDRect full = layer.rect;
    const PSDRect keep = layer.hasBlendMode("diss") ? full : psdIntersect(full, psd.documentRect());
    // The channels are decoded over the whole rectangle, which the limit bounds as before.
    if (full.area() > kPSDMaxDecodedBytes || !layer.planes.create(keep)) {
        psd.warnings.push_back("a layer too large to draw was left out");
        return false;
    }
    const uint8_t* sources[4] = {};
    for (int c = 0; c < sourceCount; ++c) {
        PSDChannel& ch = layer.channels[size_t(colour[c])];
        decodeAndReduce(psd, layer, ch, size_t(colour[c]));
        sources[c] = ch.data.data();
    }
    // Row by row: the decoded channels cover the whole layer rectangle.
    const size_t keepWidth = size_t(keep.width());
    auto fullIndex = [&](int64_t row) {
        // The place of the first kept sample of a row in the full channel. With the layer at top
        // -1, left -2 and 6 wide, document row 0 starts at 1 * 6 + 2 = 8.
        return size_t((row - full.top) * full.width() + (keep.left - full.left));
    };
    for (int64_t row = keep.top; row < keep.bottom; ++row) {
        const size_t from = fullIndex(row);
        const size_t to = size_t(row - keep.top) * keepWidth;
        const uint8_t* rowSources[4] = {};
        for (int c = 0; c < sourceCount; ++c) {
            rowSources[c] = sources[c] ? sources[c] + from : nullptr;
        }
        convertPSDPixels(psd, rowSources, keepWidth, layer.planes.red.data() + to,
                         layer.planes.green.data() + to, layer.planes.blue.data() + to);
    }
    if (transparency == -1) {
        // A layer without a transparency channel is opaque over its whole rectangle.
        std::fill(layer.planes.alpha.begin(), layer.planes.alpha.end(), uint8_t(255));
    } else {
        PSDChannel& ch = layer.channels[size_t(transparency)];
        decodeAndReduce(psd, layer, ch, size_t(transparency));
        for (int64_t row = keep.top; row < keep.bottom; ++row) {
            std::copy_n(ch.data.begin() + long(fullIndex(row)), keepWidth,
                        layer.planes.alpha.begin() + long(size_t(row - keep.top) * keepWidth));
        }
        std::vector<uint8_t>().swap(ch.data);
    }
    layer.rect = keep;
    // The colour data has been converted into the planes, so its memory is returned; sources
    // points to nothing valid after this.
    for (int c = 0; c < sourceCount; ++c) {
        std::vector<uint8_t>().swap(layer.channels[size_t(colour[c])].data);
    }
    return true;
}

// Fewer than 26 bytes count as a wrong format and not as a read error, as such a file cannot be a
// Photoshop document.
int readPSDHeader(ImageSource& source, PSDFile& psd) {
    uint8_t header[26];
    if (!source.read(header, sizeof header)) {
        return kPSDFormatError;
    }
    return readHeaderBytes(header, psd);
}

// Reads the header only. width and height are set on success alone and otherwise keep the caller's
// values.
int readPSDSize(FILE* file, int& width, int& height) {
    ImageSource source(file);
    PSDFile psd;
    const int status = readPSDHeader(source, psd);
    if (status == kPSDSuccess) {
        width = int(psd.width);
        height = int(psd.height);
    }
    return status;
}

namespace {

bool isText(const PSDText& text, const char* ascii) {
    return text == psdTextFromAscii(ascii);
}

// Runs the sections in file order, each one leaving the position where the next begins, and then
// draws. The first status that is not success is handed back at once.
int parseAndDraw(PSDFile& psd, const PSDText& layerName, const PSDText& alphaName) {
    psd.sourcePosition = 0;
    Cursor in(*psd.source, psd.sourcePosition);
    if (int status = readPSDHeader(*psd.source, psd); status != kPSDSuccess) {
        return status;
    }
    // The header was read directly from the source and not through the cursor, so the position is
    // brought up to date by hand.
    psd.sourcePosition = 26;
    // Asked before anything of the document's size is allocated, so the caller's own limit comes
    // first.
    if (psd.acceptSize && !psd.acceptSize(psd.width, psd.height)) {
        return kPSDNoMemory;
    }
    const bool composite = isText(layerName, "Composite");
    // Multichannel is always refused, duotone is drawn only as "Composite", and 32-bit documents
    // only as the merged image, which an empty layer name also asks for.
    if (psd.colourMode == kPSDMultichannel || (psd.colourMode == kPSDDuotone && !composite) ||
        (psd.depth == 32 && !composite && !layerName.empty())) {
        return kPSDNotSupported;
    }
    if (int status = readColourModeData(in, psd); status != kPSDSuccess) {
        return status;
    }
    if (int status = readImageResources(in, psd); status != kPSDSuccess) {
        return status;
    }
    const bool parseLayers = !layerName.empty() && !composite;
    if (int status = readLayerAndMaskInfo(in, parseLayers, psd); status != kPSDSuccess) {
        return status;
    }
    // Has to follow the image resources, because psdAlphaIndex looks the name up among the alpha
    // names read there. The index must be known before the merged image is read, as other extra
    // channels are not kept.
    const PSDSelection selection = psdSelection(layerName, alphaName);
    if (int status = readMergedImage(in, psd, psdAlphaIndex(psd, selection.alphaName));
        status != kPSDSuccess) {
        return status;
    }
    return drawPSD(psd, layerName, alphaName);
}

} // namespace

// psd takes ownership of the file, because drawing goes back to it for the layer channels.
int readPSD(const char* path, const PSDText& layerName, const PSDText& alphaName, PSDFile& psd) {
    psd.file.reset(fopenUtf8(path, "rb"));
    if (!psd.file) {
        return kPSDCannotOpen;
    }
    psd.source.emplace(psd.file.get());
    return parseAndDraw(psd, layerName, alphaName);
}

int readPSDMemory(const void* data, size_t size, const PSDText& layerName, const PSDText& alphaName,
                  PSDFile& psd) {
    // data is not owned here and must stay valid until the drawing inside parseAndDraw is done.
    psd.source.emplace(data, size);
    return parseAndDraw(psd, layerName, alphaName);
}

} // namespace KUtils
