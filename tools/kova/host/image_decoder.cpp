/*
 * Decodes an image file into float RGBA for the host's bitmap maps, within a pixel limit the
 * caller sets. The loader writes into a sink that first takes the size, then decides whether to
 * allocate, then receives pixels. A refusal is remembered in the sink, so that the decode function
 * can tell an oversized image from one that failed to load. Nothing here is used until the install
 * function has handed the decoder to the host.
 */
#include "tools/kova/host/image_decoder.h"

#include "core/image/load_image_file.h"
#include "platform/host/bitmap_map.h"

#include <string>
#include <vector>

namespace kovahost {

namespace {

// Float RGBA pixels, refused before allocation beyond the host's pixel limit.
class FloatSink final : public KUtils::ImgBuffer {
public:
    explicit FloatSink(long long maxPixels) : max_(maxPixels) {}
    void setSize(int w, int h) override {
        width = w;
        height = h;
    }
    // Returns 0 to refuse. The product is taken in long long because 70000 x 70000 overflows an
    // int. tooLarge is set only when both sides are positive, so an empty size is not reported as
    // an oversized one.
    int allocMem() override {
        if (width <= 0 || height <= 0 || (long long)width * height > max_) {
            tooLarge = width > 0 && height > 0;
            return 0;
        }
        rgba.assign(size_t(width) * size_t(height) * 4, 0.0f);
        return 1;
    }
    void freeMem() override { rgba.clear(); }
    // Unpacks alpha from the top byte and blue from the lowest: 0x80FF0000 is stored as 1, 0, 0,
    // 0.502.
    void setPixel(unsigned x, unsigned y, uint32_t argb) override {
        const float px[4] = {float((argb >> 16) & 0xFF) / 255.0f,
                             float((argb >> 8) & 0xFF) / 255.0f, float(argb & 0xFF) / 255.0f,
                             float(argb >> 24) / 255.0f};
        setPixelFloat(x, y, px);
    }
    // Pixels outside the size, or sent when nothing was allocated, are dropped.
    void setPixelFloat(unsigned x, unsigned y, const float* p) override {
        if (x < unsigned(width) && y < unsigned(height) && !rgba.empty()) {
            float* d = &rgba[(size_t(y) * size_t(width) + x) * 4];
            for (int k = 0; k < 4; ++k) {
                d[k] = p[k];
            }
        }
    }
    int width = 0, height = 0;
    bool tooLarge = false;
    std::vector<float> rgba;

private:
    long long max_;
};

// Sets width, height and rgba on success only; otherwise error holds the reason.
bool decode(const std::string& path, long long maxPixels, int& width, int& height,
            std::vector<float>& rgba, std::string& error) {
    FloatSink sink(maxPixels);
    KUtils::ErrorCode e = KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
    // Tested before the loader's own error, since a refused allocation may surface there as a less
    // telling message.
    if (sink.tooLarge) {
        error = "an image of more than " + std::to_string(maxPixels) + " pixels";
        return false;
    }
    if (e.isError() || sink.rgba.empty()) {
        const char* why = e.getText();
        error = e.isError() && why ? why : "no pixels";
        return false;
    }
    width = sink.width;
    height = sink.height;
    rgba = std::move(sink.rgba);
    return true;
}

} // namespace

void installImageDecoder() {
    KovaHost::setImageDecoder(decode);
}

} // namespace kovahost
