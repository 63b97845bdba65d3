/*
 * Builds one table row per pixel type at start-up by expanding the AllPixelTypes tuple, then
 * serves the rows by position or by name. The pointers handed out point into that table and stay
 * valid while it lives.
 */
#include "texture/texels/pixel_type_table.h"

#include "texture/texels/pixel_types.h"

#include <array>
#include <cstring>
#include <utility>

namespace KUtils {

namespace {

template <class T>
PixelTypeInfo rowOf() {
    // Captureless lambdas convert to the plain function pointers of the row; each casts the
    // untyped texel back to T.
    return {
        PixelTraits<T>::kClassName,
        PixelTraits<T>::kTypeName,
        sizeof(T),
        [](float* out, const void* texel) { return getColor(out, *static_cast<const T*>(texel)); },
        [](void* texel, const float* rgba) { setColor(*static_cast<T*>(texel), rgba); },
        [](void* texel, uint32_t argb, float* rgbaOut) {
            setColorPacked(*static_cast<T*>(texel), argb, rgbaOut);
        }};
}

template <size_t... I>
auto makeRows(std::index_sequence<I...>) {
    return std::array<PixelTypeInfo, sizeof...(I)>{
        rowOf<std::tuple_element_t<I, AllPixelTypes>>()...};
}

const auto kRows = makeRows(std::make_index_sequence<std::tuple_size_v<AllPixelTypes>>());

} // namespace

const PixelTypeInfo* pixelTypes(int* count) {
    *count = int(kRows.size());
    return kRows.data();
}

const PixelTypeInfo* findPixelType(const char* className) {
    for (const PixelTypeInfo& row : kRows) {
        // Only className is matched: "RGB32Bmp" finds a row, its typeName "RBG32Bmp" does not.
        if (!std::strcmp(row.className, className)) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace KUtils
