/*
 * Reads image files into float pixels and samples them for the bitmap map. Update calls load when
 * the path differs from the one last tried; load resolves the path, tries the PPM reader, then the
 * installed decoder, and moves the pixels into bitmap_. The flags loaded_ and failed_ together
 * tell apart a map not yet tried, one that failed and one that is usable, and both Sample and
 * GetBitmap depend on them. Until Update has run, sampling gives magenta.
 */
#include "platform/host/bitmap_map.h"

#include "platform/host/asset.h"
#include "platform/host/module.h"
#include "platform/host/mstr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

// The size of rgba is not checked here, yet Pixel computes its index from width and height alone,
// so the caller must ensure that they agree.
void Bitmap::assign(int width, int height, std::vector<float> rgba) {
    storage_.width_ = width;
    storage_.height_ = height;
    storage_.rgba_ = std::move(rgba);
}

namespace KovaHost {

namespace {

ImageDecoder installedDecoder = nullptr;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// One PPM header number, skipping blanks and comments; -1 when there is none.
long long ppmNumber(FILE* f) {
    int c = std::fgetc(f);
    while (c != EOF && (std::isspace(c) || c == '#')) {
        if (c == '#') {
            // Stops on the newline that ends the comment; the read after this block then moves on
            // to the next character.
            while (c != EOF && c != '\n') {
                c = std::fgetc(f);
            }
        }
        c = std::fgetc(f);
    }
    if (c == EOF || !std::isdigit(c)) {
        return -1;
    }
    long long v = 0;
    // The loop also consumes the one character after the last digit. After the maximum value of a
    // P6 header that is the single blank before the pixels, so the stream then stands on the first
    // pixel byte.
    while (c != EOF && std::isdigit(c)) {
        v = v * 10 + (c - '0');
        // Keeps v small enough that the next multiplication by ten cannot overflow, however many
        // digits the file holds.
        if (v > (1LL << 40)) {
            return -1;
        }
        c = std::fgetc(f);
    }
    return v;
}

} // namespace

void setImageDecoder(ImageDecoder decoder) {
    installedDecoder = decoder;
}

bool decodePPM(const std::string& path, long long maxPixels, int& width, int& height,
               std::vector<float>& rgba, std::string& error) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot be opened";
        return false;
    }
    char magic[2] = {};
    if (std::fread(magic, 1, 2, f.get()) != 2 || magic[0] != 'P' ||
        (magic[1] != '3' && magic[1] != '6')) {
        // load compares against this exact text to decide whether to try the installed decoder, so
        // the wording is part of the contract.
        error = "not a PPM file";
        return false;
    }
    // Declarators in one declaration are initialised from left to right, which keeps the reads in
    // file order; as arguments of a single call their order would be unspecified.
    const long long w = ppmNumber(f.get()), h = ppmNumber(f.get()), maxv = ppmNumber(f.get());
    if (w <= 0 || h <= 0 || maxv <= 0 || maxv > 65535) {
        error = "a PPM header that is not valid";
        return false;
    }
    if (w * h > maxPixels) {
        error = "an image of " + std::to_string(w * h) + " pixels, more than " +
                std::to_string(maxPixels);
        return false;
    }
    const bool ascii = magic[1] == '3';
    const bool wide = maxv > 255;
    const size_t count = size_t(w) * size_t(h);
    // The file must hold the pixels before they are allocated.
    if (!ascii) {
        // Only binary samples have a fixed size, so text files skip this test and a short one is
        // caught in the pixel loop. A 10 by 10 image with a maximum of 65535 needs 10 * 10 * 3 * 2
        // = 600 bytes. The position is restored because the pixels are read next.
        const long here = std::ftell(f.get());
        std::fseek(f.get(), 0, SEEK_END);
        const long end = std::ftell(f.get());
        std::fseek(f.get(), here, SEEK_SET);
        if (here < 0 || end < here ||
            (unsigned long long)(end - here) < count * 3 * (wide ? 2 : 1)) {
            error = "a PPM file shorter than its pixels";
            return false;
        }
    }
    // PPM has no alpha, so filling with 1.0 makes each pixel opaque; the loop overwrites just the
    // three colour channels.
    rgba.assign(count * 4, 1.0f);
    const float scale = 1.0f / float(maxv);
    for (size_t i = 0; i < count; ++i) {
        for (int k = 0; k < 3; ++k) {
            long long v;
            if (ascii) {
                v = ppmNumber(f.get());
            } else if (wide) {
                // Two-byte samples come high byte first: 0x01 then 0x2C gives 300.
                const int hi = std::fgetc(f.get()), lo = std::fgetc(f.get());
                v = hi == EOF || lo == EOF ? -1 : (hi << 8 | lo);
            } else {
                const int c = std::fgetc(f.get());
                v = c == EOF ? -1 : c;
            }
            if (v < 0 || v > maxv) {
                error = "a PPM file shorter than its pixels";
                rgba.clear();
                return false;
            }
            rgba[i * 4 + size_t(k)] = float(v) * scale;
        }
    }
    width = int(w);
    height = int(h);
    return true;
}

BaseInterface* BitmapMap::GetInterface(Interface_ID id) {
    if (id == BITMAPTEX_INTERFACE_ID) {
        return static_cast<IBitmapTex*>(this);
    }
    return UVMappedTexmap::GetInterface(id);
}

void BitmapMap::Update(TimeValue, Interval&) {
    // A failed load records its path as well, so a missing file is not searched for and warned
    // about at every Update. For the same reason, a file replaced on disk under the same path is
    // not read again.
    if (!loaded_ || loadedPath_ != path) {
        load();
    }
}

Bitmap* BitmapMap::GetBitmap(TimeValue) {
    return loaded_ && !failed_ ? &bitmap_ : nullptr;
}

void BitmapMap::GetImageSize(int& width, int& height) const {
    if (!loaded_) {
        width = height = -1;
        return;
    }
    width = failed_ ? 0 : bitmap_.Width();
    height = failed_ ? 0 : bitmap_.Height();
}

bool BitmapMap::load() {
    loaded_ = true;
    loadedPath_ = path;
    // Failure is assumed until pixels have been stored, so each early way out leaves the map in
    // the failed state with the old image gone.
    failed_ = true;
    error_.clear();
    bitmap_.assign(0, 0, {});
    const std::string shown = toUtf8(MSTR(path));
    if (path.empty()) {
        error_ = "bitmap map \"" + toUtf8(GetName()) + "\": no file";
    } else {
        const MSTR full =
            IFileResolutionManager::GetInstance()->GetFullFilePath(path.c_str(), kAssetTypeBitmap);
        const std::string resolved = toUtf8(full);
        int w = 0, h = 0;
        std::vector<float> px;
        std::string why;
        bool ok = false;
        if (resolved.empty()) {
            why = "not found";
        } else {
            ok = decodePPM(resolved, kMaxBitmapPixels, w, h, px, why);
            // A damaged PPM keeps its own error and does not go to the decoder.
            if (!ok && why == "not a PPM file" && installedDecoder) {
                ok = installedDecoder(resolved, kMaxBitmapPixels, w, h, px, why);
            }
            // An installed decoder is outside code, and Pixel relies on there being exactly four
            // floats for each pixel.
            if (ok && (w <= 0 || h <= 0 || px.size() != size_t(w) * size_t(h) * 4)) {
                ok = false;
                why = "the decoder gave no pixels";
            }
        }
        if (ok) {
            bitmap_.assign(w, h, std::move(px));
            failed_ = false;
            return true;
        }
        error_ = "bitmap \"" + shown + "\": " + why;
    }
    warn("warning: " + error_ + "; the map shows magenta");
    return false;
}

AColor BitmapMap::Sample(ShadeContext&, Point3 uv) {
    // Storage() is not const, hence the cast; the pixels are only read.
    const BitmapStorage* s = loaded_ && !failed_ ? const_cast<Bitmap&>(bitmap_).Storage() : nullptr;
    if (!s) {
        return AColor(1, 0, 1, 1);
    }
    // The full sizes are used because Width() is cut to 16 bits: an image 70000 pixels wide would
    // come out as 4464.
    const int w = s->fullWidth(), h = s->fullHeight();
    // v runs up the image: row 0 is its top.
    const float x = uv.x * float(w), y = (1.0f - uv.y) * float(h);
    if (!std::isfinite(x) || !std::isfinite(y)) {
        return AColor(1, 0, 1, 1);
    }
    if (filtering == 1) {
        return s->Pixel(int(std::floor(x)), int(std::floor(y)));
    }
    // Pixel centres lie at half coordinates, so the shift makes a sample at a centre return that
    // pixel unmixed. With width 4 and uv.x 0.5, x is 2.0, fx 1.5, x0 1 and ax 0.5, an even blend
    // of columns 1 and 2. At uv.x 0, x0 is -1 and Pixel clamps it to the edge column.
    const float fx = x - 0.5f, fy = y - 0.5f;
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    const float ax = fx - float(x0), ay = fy - float(y0);
    const AColor a = s->Pixel(x0, y0), b = s->Pixel(x0 + 1, y0);
    const AColor c = s->Pixel(x0, y0 + 1), d = s->Pixel(x0 + 1, y0 + 1);
    auto mix = [&](float p, float q, float r, float t) {
        return (p * (1 - ax) + q * ax) * (1 - ay) + (r * (1 - ax) + t * ax) * ay;
    };
    return AColor(mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b),
                  mix(a.a, b.a, c.a, d.a));
}

} // namespace KovaHost
