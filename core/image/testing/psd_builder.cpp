/*
 * Serialises a DocSpec into the bytes of a Photoshop document with big-endian fields. buildPsd
 * writes header, colour-mode data, resources, layers and merged image in that order, and gathers
 * the layer section in its own Bytes first because its size has to precede it. Lengths and codes
 * are taken from the specs without validation, so a test can describe a document that contradicts
 * itself. solidLayer, groupOpen, groupEnd and rgbDocument fill in specs; infoBlock and
 * resourceBlock frame bytes to place in them.
 */
#include "core/image/testing/psd_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace KUtils::psdTesting {

Bytes& Bytes::u8(uint32_t v) {
    data.push_back(uint8_t(v));
    return *this;
}
Bytes& Bytes::u16(uint32_t v) {
    return u8(v >> 8).u8(v);
}
Bytes& Bytes::u32(uint32_t v) {
    return u16(v >> 16).u16(v);
}
// Takes four chars without looking for a terminator, so the string must hold at least four.
Bytes& Bytes::key(const char* fourChars) {
    for (int i = 0; i < 4; ++i) {
        u8(uint8_t(fourChars[i]));
    }
    return *this;
}
Bytes& Bytes::append(const std::vector<uint8_t>& bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
}
Bytes& Bytes::zeros(size_t n) {
    data.insert(data.end(), n, 0);
    return *this;
}

namespace {

// Pads relative to `from`, the start of the padded field, not to the start of the buffer; multiple
// must not be 0.
void pad(Bytes& b, size_t from, size_t multiple) {
    while ((b.size() - from) % multiple) {
        b.u8(0);
    }
}

std::vector<uint8_t> layerRecord(const LayerSpec& l) {
    Bytes b;
    b.u32(uint32_t(l.top)).u32(uint32_t(l.left)).u32(uint32_t(l.bottom)).u32(uint32_t(l.right));
    b.u16(uint32_t(l.channels.size()));
    for (const ChannelSpec& c : l.channels) {
        // The length counts the two-byte compression field as well as the data: 6 sample bytes
        // give 8. An id of -1 is stored as 0xFFFF.
        b.u16(uint16_t(c.id)).u32(c.length ? *c.length : uint32_t(c.data.size() + 2));
    }
    b.key("8BIM").key(l.key.c_str()).u8(l.opacity).u8(l.clipping).u8(l.flags).u8(0);
    Bytes extra;
    if (l.mask) {
        const MaskSpec& m = *l.mask;
        // 20 is the size of what follows: four 4-byte edges, two single bytes and two bytes of
        // filler.
        extra.u32(20).u32(uint32_t(m.top)).u32(uint32_t(m.left)).u32(uint32_t(m.bottom));
        extra.u32(uint32_t(m.right)).u8(m.defaultColour).u8(m.flags).u16(0);
    } else {
        extra.u32(0);
    }
    extra.u32(0); // blending ranges
    const size_t nameStart = extra.size();
    // The Pascal name is left empty: a zero length byte padded to four bytes. The real name goes
    // into the "luni" block.
    extra.u8(0);
    pad(extra, nameStart, 4);
    if (!l.name.empty()) {
        Bytes luni;
        std::vector<uint16_t> units;
        for (char c : l.name) {
            // Through uint8_t, so a char above 0x7F is not sign-extended. Each byte becomes one
            // UTF-16 unit, which matches the text only for ASCII and Latin-1 names.
            units.push_back(uint8_t(c));
        }
        luni.u32(uint32_t(units.size()));
        for (uint16_t u : units) {
            luni.u16(u);
        }
        extra.append(infoBlock("luni", luni.data));
    }
    if (l.section != -1) {
        Bytes lsct;
        lsct.u32(uint32_t(l.section));
        if (!l.sectionKey.empty()) {
            lsct.key("8BIM").key(l.sectionKey.c_str());
        }
        extra.append(infoBlock("lsct", lsct.data));
    }
    extra.append(l.extraBlocks);
    b.u32(uint32_t(extra.size())).append(extra.data);
    return b.data;
}

} // namespace

std::vector<uint8_t> infoBlock(const char* key, const std::vector<uint8_t>& data) {
    Bytes b;
    b.key("8BIM").key(key).u32(uint32_t(data.size())).append(data);
    return b.data;
}

std::vector<uint8_t> resourceBlock(uint16_t id, const std::string& name,
                                   const std::vector<uint8_t>& data) {
    Bytes b;
    b.key("8BIM").u16(id);
    const size_t nameStart = b.size();
    b.u8(uint32_t(name.size()));
    for (char c : name) {
        b.u8(uint8_t(c));
    }
    // The length byte counts towards the padding: an empty name takes two bytes, "ab" takes four.
    pad(b, nameStart, 2);
    b.u32(uint32_t(data.size())).append(data);
    // The pad byte is not part of the length written above.
    if (data.size() % 2) {
        b.u8(0);
    }
    return b.data;
}

std::vector<uint8_t> alphaNamesResource(const std::vector<std::u16string>& names) {
    Bytes b;
    for (const std::u16string& name : names) {
        // The count includes the terminating zero: "ab" is written as 3, two units and a 0, ten
        // bytes in all.
        b.u32(uint32_t(name.size() + 1));
        for (char16_t u : name) {
            b.u16(u);
        }
        b.u16(0);
    }
    return resourceBlock(1045, "", b.data);
}

// Does not look for repeats; a literal run is the byte n - 1 followed by n samples. A row of 300
// bytes becomes runs of 128, 128 and 44, stored in 303 bytes, and 303 is its 16-bit count. Samples
// after the last whole row are dropped.
std::vector<uint8_t> packBitsRows(const std::vector<uint8_t>& samples, size_t rowBytes) {
    const size_t rows = rowBytes ? samples.size() / rowBytes : 0;
    Bytes counts, body;
    for (size_t r = 0; r < rows; ++r) {
        const size_t start = body.size();
        // Literal runs of up to 128 bytes.
        for (size_t i = 0; i < rowBytes; i += 128) {
            const size_t n = std::min<size_t>(128, rowBytes - i);
            body.u8(uint32_t(n - 1));
            for (size_t k = 0; k < n; ++k) {
                body.u8(samples[r * rowBytes + i + k]);
            }
        }
        counts.u16(uint32_t(body.size() - start));
    }
    return counts.append(body.data).data;
}

std::vector<uint8_t> zipBytes(const std::vector<uint8_t>& samples) {
    uLongf size = compressBound(uLong(samples.size()));
    std::vector<uint8_t> out(size);
    if (compress(out.data(), &size, samples.data(), uLong(samples.size())) != Z_OK) {
        throw std::runtime_error("compress failed");
    }
    out.resize(size);
    return out;
}

LayerSpec solidLayer(int32_t top, int32_t left, int32_t bottom, int32_t right,
                     std::vector<uint8_t> colour, uint8_t alpha, std::string name) {
    LayerSpec l;
    l.top = top;
    l.left = left;
    l.bottom = bottom;
    l.right = right;
    l.name = std::move(name);
    const size_t n = size_t(bottom - top) * size_t(right - left);
    l.channels.push_back({-1, std::vector<uint8_t>(n, alpha)});
    for (size_t c = 0; c < colour.size(); ++c) {
        l.channels.push_back({int16_t(c), std::vector<uint8_t>(n, colour[c])});
    }
    return l;
}

LayerSpec groupOpen(const std::string& name, const std::string& key, uint8_t opacity) {
    LayerSpec l;
    l.name = name;
    l.key = key;
    l.opacity = opacity;
    l.section = 1;
    l.sectionKey = key;
    // Empty channels still take two bytes each, since layerRecord and buildPsd include the
    // compression field.
    for (int16_t id : {-1, 0, 1, 2}) {
        l.channels.push_back({id, {}});
    }
    return l;
}

// Belongs before the group's children in DocSpec::layers, which runs from the bottom up; groupOpen
// comes after them.
LayerSpec groupEnd() {
    LayerSpec l;
    l.name = "</Layer group>";
    l.section = 3;
    for (int16_t id : {-1, 0, 1, 2}) {
        l.channels.push_back({id, {}});
    }
    return l;
}

std::vector<uint8_t> buildPsd(const DocSpec& doc) {
    Bytes b;
    b.key("8BPS").u16(doc.version).zeros(6).u16(doc.channels).u32(doc.height).u32(doc.width);
    b.u16(doc.depth).u16(doc.mode);
    b.u32(uint32_t(doc.colourModeData.size())).append(doc.colourModeData);
    b.u32(uint32_t(doc.resources.size())).append(doc.resources);

    Bytes layers;
    if (!doc.layers.empty()) {
        Bytes info;
        const int count = int(doc.layers.size());
        // A negative count is stored as two's complement, so two layers become 0xFFFE.
        info.u16(uint16_t(doc.negativeLayerCount ? -count : count));
        for (const LayerSpec& l : doc.layers) {
            info.append(layerRecord(l));
        }
        // Channel data starts after the last record and keeps the same layer and channel order,
        // because a reader matches the two by position.
        for (const LayerSpec& l : doc.layers) {
            for (const ChannelSpec& c : l.channels) {
                // Only lengths below 2 shorten the output; a larger false length changes the
                // record while the data is written whole.
                if (c.length && *c.length < 2) {
                    info.zeros(*c.length); // no room for a compression field
                    continue;
                }
                info.u16(c.compression).append(c.data);
            }
        }
        // Padded before its size is taken, so the length includes the filler.
        pad(info, 0, 4);
        layers.u32(uint32_t(info.size())).append(info.data);
        layers.u32(0); // global layer mask
    }
    b.u32(uint32_t(layers.size())).append(layers.data);

    b.u16(doc.mergedCompression);
    // One-bit rows are rounded up to whole bytes: 10 pixels take 2 bytes, while at depth 16 they
    // take 20.
    const size_t rowBytes =
        doc.depth == 1 ? (doc.width + 7) / 8 : size_t(doc.width) * doc.depth / 8;
    std::vector<std::vector<uint8_t>> samples(doc.channels);
    for (size_t c = 0; c < doc.channels; ++c) {
        samples[c] =
            c < doc.merged.size() ? doc.merged[c] : std::vector<uint8_t>(rowBytes * doc.height, 0);
    }
    if (doc.mergedCompression != 1) {
        for (const auto& s : samples) {
            b.append(s);
        }
        return b.data;
    }
    // Row counts of every channel first, then the rows.
    Bytes counts, body;
    for (const auto& s : samples) {
        const std::vector<uint8_t> packed = packBitsRows(s, rowBytes);
        // The first 2 * height bytes are the row counts, which holds only if the channel's samples
        // supply exactly `height` rows.
        counts.append(std::vector<uint8_t>(packed.begin(), packed.begin() + 2 * doc.height));
        body.append(std::vector<uint8_t>(packed.begin() + 2 * doc.height, packed.end()));
    }
    return b.append(counts.data).append(body.data).data;
}

DocSpec rgbDocument(uint32_t width, uint32_t height, std::vector<uint8_t> merged,
                    std::vector<LayerSpec> layers) {
    DocSpec d;
    d.width = width;
    d.height = height;
    for (uint8_t c : merged) {
        d.merged.push_back(std::vector<uint8_t>(size_t(width) * height, c));
    }
    d.layers = std::move(layers);
    return d;
}

} // namespace KUtils::psdTesting
