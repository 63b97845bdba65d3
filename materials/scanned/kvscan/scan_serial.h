// The serial routines of the scan model: reading from a ScanFile (a binary stream that knows
// how many bytes are left), writing to a FILE. A short read leaves the rest of its target as
// it was; a size or count that the file's remaining bytes cannot hold is refused before
// anything is allocated, and noted on the ScanFile as its problem (the loader then fails).
#pragma once

#include "materials/scanned/kvscan/scan_model.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace KovaScan {

class ScanFile {
public:
    // Takes an open stream of `size` bytes positioned at 0; closes it.
    ScanFile(FILE* file, int64_t size) : m_file(file), m_size(size) {}
    ~ScanFile() { close(); }
    ScanFile(const ScanFile&) = delete;
    ScanFile& operator=(const ScanFile&) = delete;

    // Opens a regular file for reading; null when it cannot be opened.
    static FILE* openRegular(const char* name, int64_t& size);

    void close();
    // Reads up to n bytes into out; the number read.
    size_t read(void* out, size_t n);
    bool readU32(uint32_t& v) { return read(&v, 4) == 4; }
    bool readI32(int32_t& v) { return read(&v, 4) == 4; }
    bool readF32(float& v) { return read(&v, 4) == 4; }
    // Skips n bytes (to the end of the file at most).
    void skip(int64_t n);
    int64_t remaining() const { return m_pos < m_size ? m_size - m_pos : 0; }
    int64_t position() const { return m_pos; }
    bool atEnd() const { return m_pos >= m_size; }

    // Whether `count` items of `bytes` each fit in what is left; else notes `what` larger than
    // the file.
    bool fits(int64_t count, int64_t bytes, const char* what);
    // Notes the first problem (the loader's "inconsistent" reason).
    void fail(const std::string& why) {
        if (problem.empty()) {
            problem = why;
        }
    }
    // The block length after a sized tag, with the 0xFFFFFFFF escape; false when that cannot
    // be read.
    bool readLength(uint32_t stored, uint32_t& length);
    // The length rule: reads min(length, capacity) bytes into block, skips the rest.
    void readLengthRule(void* block, uint32_t capacity, uint32_t length);

    std::string problem;

private:
    FILE* m_file;
    int64_t m_size;
    int64_t m_pos = 0;
};

// Arrays: form 1 (and form 2 where sizedForm is allowed). Read: false when the form is
// refused, the count does not fit the file, or the allocation fails.
template <class T>
bool readArray(iArray<T>& array, ScanFile& file, bool allowForm2);
template <class T>
void writeArray(const iArray<T>& array, FILE* out, bool sizedForm);

// Byte field.
bool readByteField(R2Field<uchar>& field, ScanFile& file);
void writeByteField(const R2Field<uchar>& field, FILE* out);
// Float field: plain when quantised is false, else the sub-chunk form (its mode word then 1).
bool readFloatField(FImg& field, ScanFile& file, bool quantised);
void writeFloatField(const FImg& field, FILE* out);
// Enlargement map with 32-bit or (shortCells) 16-bit cells.
bool readEnlargementMap(WMAP& map, ScanFile& file, bool shortCells);
void writeEnlargementMap(const WMAP& map, FILE* out);
// A colour table: u32 width, u32 height, width × height colours (brdf, divisor).
bool readColorTable(Img& image, ScanFile& file);
void writeColorTable(const Img& image, FILE* out);

// Images and light shots; state null: not scrambled.
bool readImage(Img& image, ScanFile& file, uint32_t* state);
void writeImage(const Img& image, FILE* out, uint32_t* state);
bool readLightShot(LightShot& shot, ScanFile& file, uint32_t* state);
void writeLightShot(const LightShot& shot, FILE* out, uint32_t* state);

// The smooth-model block and a zone block.
bool readSmoothModel(SmoothModel& model, DataHolder* holder, ScanFile& file, uint32_t* state);
void writeSmoothModel(SmoothModel& model, FILE* out, uint32_t* state);
bool readZone(ZONE& zone, ScanFile& file);
void writeZone(const ZONE& zone, FILE* out);

// Skips an unknown sized chunk by its length; false for a plain tag (both logged).
bool SkipSizedChunk(uint32_t tag, ScanFile& file, uint32_t length);
// Writes tag 0x51FA0000 + n and a placeholder length; the position of the length.
int32_t beginSizedChunk(uint32_t n, FILE* out);
// Writes the body length of the chunk begun at `lengthPosition`.
void patchChunkLength(FILE* out, int32_t lengthPosition);

} // namespace KovaScan
