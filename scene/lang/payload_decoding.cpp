// Reading back what the parser left in the source: long string texts, encoded typed lists and
// hexadecimal transforms. Nothing decoded is kept in the nodes.
#include "scene/lang/ast.h"
#include "scene/lang/encoded_payload.h"

#include <cstring>
#include <utility>
#include <vector>

namespace KUtils {

namespace {

// The payload's text read and decoded in a buffer of its own; decodedBytes says how many of
// the buffer's bytes are decoded (0 when the text cannot be read or decoded).
RefHandle readDecodedPayload(const DeferredPayload& payload, int32_t textLength,
                             size_t& decodedBytes) {
    decodedBytes = 0;
    if (!payload.isPresent() || textLength <= 0) {
        return RefHandle();
    }
    RefHandle buffer = RefHandle::make(textLength);
    if (buffer.count() != textLength || !payload.read(buffer.data(), uint32_t(textLength))) {
        return RefHandle();
    }
    const bool compressed =
        isCompressedPayload(reinterpret_cast<const char*>(buffer.data()), textLength);
    if (decodePayload(buffer).isError()) {
        return RefHandle();
    }
    decodedBytes = compressed ? buffer.byteSize() : size_t(textLength) / 2;
    return buffer;
}

// The payload's bytes in place, or null.
const char* viewOf(const DeferredPayload& payload, int32_t textLength) {
    return payload.isPresent() && textLength > 0 ? payload.view(uint32_t(textLength)) : nullptr;
}

// text: the payload's bytes in place (viewOf), or null.
template <class T>
PtrArray<T> decodeElements(const DeferredPayload& payload, int32_t textLength, const char* text) {
    // Where the source's bytes are held in memory the payload is decoded from them, straight
    // into the list's storage.
    if (!text) {
        size_t bytes = 0;
        RefHandle buffer = readDecodedPayload(payload, textLength, bytes);
        const size_t count = bytes / sizeof(T);
        PtrArray<T> elements = PtrArray<T>::make(int(count));
        if (elements.count() > 0) {
            std::memcpy(elements.data(), buffer.data(), size_t(elements.count()) * sizeof(T));
        }
        return elements;
    }
    if (isCompressedPayload(text, textLength)) {
        uint32_t uncompressed = 0;
        if (checkZipHeader(text, textLength, uncompressed).isError()) {
            return PtrArray<T>::make(0);
        }
        PtrArray<T> elements = PtrArray<T>::make(int(uncompressed / sizeof(T)));
        const uint32_t bytes = uint32_t(size_t(elements.count()) * sizeof(T));
        if (inflatePayload(text, textLength, reinterpret_cast<unsigned char*>(elements.data()),
                           bytes)
                .isError()) {
            return PtrArray<T>::make(0);
        }
        return elements;
    }
    PtrArray<T> elements = PtrArray<T>::make(int(size_t(textLength) / 2 / sizeof(T)));
    if (elements.count() > 0) {
        decodeHexBytes(text, size_t(elements.count()) * sizeof(T),
                       reinterpret_cast<unsigned char*>(elements.data()));
    }
    return elements;
}

// The first bytes of a payload, decoded from the source's bytes where they are held: true
// when the payload decodes to at least count bytes.
bool decodeLeadingBytes(const DeferredPayload& payload, int32_t textLength, unsigned char* out,
                        size_t count) {
    const char* text =
        payload.isPresent() && textLength > 0 ? payload.view(uint32_t(textLength)) : nullptr;
    if (!text) {
        size_t bytes = 0;
        RefHandle buffer = readDecodedPayload(payload, textLength, bytes);
        if (bytes < count) {
            return false;
        }
        std::memcpy(out, buffer.data(), count);
        return true;
    }
    if (isCompressedPayload(text, textLength)) {
        uint32_t uncompressed = 0;
        return checkZipHeader(text, textLength, uncompressed).isSuccess() &&
               uncompressed >= count &&
               inflatePayload(text, textLength, out, uint32_t(count)).isSuccess();
    }
    if (size_t(textLength) / 2 < count) {
        return false;
    }
    decodeHexBytes(text, count, out);
    return true;
}

} // namespace

template <class T>
PtrArray<T> ListTypeExpressionAST<T>::decode() const {
    if constexpr (std::is_same_v<T, CharString>) {
        return PtrArray<CharString>::make(0);
    } else {
        if (prefetchOwner) {
            auto& self = const_cast<ListTypeExpressionAST&>(*this);
            if (prefetchOwner->take(self)) {
                return std::move(self.ahead);
            }
        }
        return decodeElements<T>(textPayload, textLength, viewOf(textPayload, textLength));
    }
}

template <class T>
uint64_t ListTypeExpressionAST<T>::measureAhead() {
    if constexpr (std::is_same_v<T, CharString>) {
        return 0;
    } else {
        // The bytes stay in place until the reader's reset, which stops the prefetch first.
        const char* text = aheadText ? aheadText : viewOf(textPayload, textLength);
        aheadText = text;
        if (!text) {
            return 0;
        }
        if (!isCompressedPayload(text, textLength)) {
            return uint64_t(textLength) / 2 / sizeof(T) * sizeof(T);
        }
        uint32_t uncompressed = 0;
        if (checkZipHeader(text, textLength, uncompressed).isError()) {
            return 0;
        }
        return uncompressed;
    }
}

template <class T>
void ListTypeExpressionAST<T>::decodeAhead() {
    if constexpr (!std::is_same_v<T, CharString>) {
        ahead = decodeElements<T>(textPayload, textLength, aheadText);
    }
}

template PtrArray<int> ListTypeExpressionAST<int>::decode() const;
template PtrArray<float> ListTypeExpressionAST<float>::decode() const;
template PtrArray<Color> ListTypeExpressionAST<Color>::decode() const;
template PtrArray<Vector> ListTypeExpressionAST<Vector>::decode() const;
template PtrArray<CharString> ListTypeExpressionAST<CharString>::decode() const;
template uint64_t ListTypeExpressionAST<int>::measureAhead();
template void ListTypeExpressionAST<int>::decodeAhead();
template uint64_t ListTypeExpressionAST<float>::measureAhead();
template void ListTypeExpressionAST<float>::decodeAhead();
template uint64_t ListTypeExpressionAST<Color>::measureAhead();
template void ListTypeExpressionAST<Color>::decodeAhead();
template uint64_t ListTypeExpressionAST<Vector>::measureAhead();
template void ListTypeExpressionAST<Vector>::decodeAhead();
template uint64_t ListTypeExpressionAST<CharString>::measureAhead();
template void ListTypeExpressionAST<CharString>::decodeAhead();

TraceTransform TransformHexExpressionAST::decode() const {
    // Nine floats of the matrix, four bytes of padding, the offset's three doubles.
    constexpr size_t kEncodedSize = 64, kOffsetAt = 40;
    TraceTransform t = TraceTransform::identity();
    if (!hasText) {
        return t;
    }
    unsigned char bytes[kEncodedSize];
    if (!decodeLeadingBytes(textPayload, textLength, bytes, kEncodedSize)) {
        return t;
    }
    float entries[9];
    double offset[3];
    std::memcpy(entries, bytes, sizeof entries);
    std::memcpy(offset, bytes + kOffsetAt, sizeof offset);
    for (int i = 0; i < 9; ++i) {
        t.m.entry(i) = entries[i];
    }
    t.offset = DVector{offset[0], offset[1], offset[2]};
    return t;
}

const CharString& StringExpressionAST::readText() {
    if (isInline) {
        return text;
    }
    text = CharString();
    if (textLength > 0) {
        // The length is the literal's extent in the source. The byte before it is the opening
        // quote: an apostrophe string holds escapes, undone here as the lexer undoes them.
        DeferredPayload from = textPayload;
        const size_t lead = from.offset > 0 ? 1 : 0;
        from.offset -= int64_t(lead);
        std::vector<char> raw(lead + size_t(textLength));
        // A failed read leaves the text empty; it is not reported.
        if (from.read(raw.data(), uint32_t(raw.size()))) {
            const bool escapes = lead && raw[0] == '\'';
            size_t kept = 0;
            for (size_t i = lead; i < raw.size(); ++i) {
                if (escapes && raw[i] == '\\') {
                    if (++i == raw.size()) {
                        break; // a backslash at the end of an unterminated literal
                    }
                }
                raw[kept++] = raw[i];
            }
            text.assignN(raw.data(), int(kept));
        }
    }
    isInline = 1;
    return text;
}

} // namespace KUtils
