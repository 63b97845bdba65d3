// The kvscan file layout's fixed values: markers, tags, the key-block hash and the pixel
// scrambling stream. An independent writer needs exactly these to make files this reader
// accepts; everything else of the layout is in the serial routines (scan_serial.h).
//
// All numbers are little-endian. A sized tag is kSizedTagBase + n followed by a u32 body
// length (kLongLength: the true length follows as the next u32).
#pragma once

#include "core/hash_values.h"

#include <cstddef>
#include <cstdint>

namespace KovaScan {

inline constexpr uint32_t kFileMarker = 0x4353564Bu;        // the bytes "KVSC"
inline constexpr uint32_t kCalibrationMarker = 0x4C43564Bu; // the bytes "KVCL"
inline constexpr uint32_t kMaxFileVersion = 1;
inline constexpr uint8_t kKeyMarkerByte = 0x4B;
inline constexpr int kMaxKeyBytes = 511;

// The host's file filter of the material's file parameter.
inline constexpr char kFileFilter[] = "Scanned materials (*.kvscan)|*.kvscan;*.jpg|";

inline constexpr uint32_t kSizedTagBase = 0x51FA0000u;
inline constexpr uint32_t kLongLength = 0xFFFFFFFFu;
constexpr uint32_t sizedTag(uint32_t n) {
    return kSizedTagBase + n;
}
constexpr bool isSizedTag(uint32_t tag) {
    return (tag & 0xFFFF0000u) == kSizedTagBase;
}

// Tags of the chunk stream (plain forms; sizedTag(n) for the sized ones).
namespace tags {
inline constexpr uint32_t End = 0;
inline constexpr uint32_t Calibration = 1;
inline constexpr uint32_t Key = 2;
inline constexpr uint32_t Ignored4 = 4;
inline constexpr uint32_t Ignored280k = 5;
inline constexpr uint32_t LightShots = 6;
inline constexpr uint32_t HeightField = 7;
inline constexpr uint32_t Enlargement32 = 9;
inline constexpr uint32_t Settings = 12;
inline constexpr uint32_t Ccs = 13;
inline constexpr uint32_t DroppedPoints = 14;
inline constexpr uint32_t TexelSize = 15;
inline constexpr uint32_t PreviewLight = 19;
inline constexpr uint32_t Trailer = 21;
inline constexpr uint32_t SmoothModel = 22;
inline constexpr uint32_t HorizonMaps = 23;
inline constexpr uint32_t Ignored24 = 24;
inline constexpr uint32_t Ignored12 = 25;
inline constexpr uint32_t ReferenceImage = 0x1A;
inline constexpr uint32_t DroppedShot = 0x1B;
inline constexpr uint32_t Stamps = 0x1C;
inline constexpr uint32_t ValueMap = 0x1D;
inline constexpr uint32_t Averages = 0x1E;
inline constexpr uint32_t LightInfos = 0x1F;
inline constexpr uint32_t Enlargement16 = 0x20;
inline constexpr uint32_t Skipped21 = 0x21;
inline constexpr uint32_t SmoothModelB = 0x22;
inline constexpr uint32_t LightsCount = 0x23;
inline constexpr uint32_t ByteList = 0x24;
inline constexpr uint32_t Rte = 0x26;
inline constexpr uint32_t ColorMatrix = 0x27;
} // namespace tags

// Sizes of the fixed blocks, in bytes.
inline constexpr int kSettingsBytes = 120;
inline constexpr int kSettingsWords = 30;
inline constexpr int kStampBytes = 24;
inline constexpr int kColorMatrixBytes = 36;
inline constexpr int kMaxViewRecordBytes = 128;
inline constexpr int kMinViewRecordBytes = 40;
inline constexpr int kTrailingWindow = 512;

// Settings words that are integers (the others are f32).
constexpr bool isIntegerSettingsWord(int word) {
    return word == 1 || (word >= 6 && word <= 11) || word == 15 || word == 16 || word == 24 ||
           word == 28;
}

// The descrambling state a key block of n bytes gives: hashValues from its fixed start over
// the bytes followed by kKeyMarkerByte. `keyWithMarker` holds n + 1 bytes.
inline uint32_t keyStreamSeed(const void* keyWithMarker, size_t n) {
    uint32_t state = 0;
    return KUtils::hashValues(&state, keyWithMarker, n + 1, true);
}

// The pixel stream: per 16-bit word in storage order, the state steps once and the word is
// XORed with the state's upper 16 bits. Applying it twice restores the words.
inline uint32_t scrambleStep(uint32_t s) {
    return s * 1103515245u + 12345u;
}
void scrambleWords(uint16_t* words, size_t n, uint32_t& state);

} // namespace KovaScan
