// libFuzzer harness: random begin / vertex / face / build / query sequences, indices and floats
// from the input, fed to the distance-measurer library.
#include "platform/distmeasure/distance_measurer.h"

#include <cstring>

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    // All or nothing: when fewer than n bytes remain, out and the cursor stay as they were, so a
    // later, smaller read can still succeed.
    bool take(void* out, size_t n) {
        if (size < n) {
            return false;
        }
        std::memcpy(out, data, n);
        data += n;
        size -= n;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MeshDistanceMeasurer* m = createMeshDistanceMeasurer();
    if (!m) {
        return 0;
    }
    Reader r{data, size};
    uint8_t op = 0;
    // Each step uses up at least the operation byte, so the loop ends with the input or after 4096
    // steps.
    for (int steps = 0; steps < 4096 && r.take(&op, 1); ++steps) {
        int32_t i[3] = {0, 0, 0};
        float f[4] = {0, 0, 0, 0};
        switch (op % 7) {
        case 0:
            if (r.take(i, 8)) {
                // The remainder keeps its sign, so -5000 gives -904: sizes stay within 4095 either
                // way, and negative ones still get through.
                m->begin(i[0] % 4096, i[1] % 4096, 0.0f);
            }
            break;
        case 1:
            // If the index is read but the floats are not, its four bytes stay consumed and the
            // leftovers are taken as further operations.
            if (r.take(i, 4) && r.take(f, 12)) {
                m->setVertex(i[0], f, 1.0f);
            }
            break;
        case 2:
            if (r.take(i, 4) && r.take(f, 12)) {
                int32_t c[3];
                // Reuses the twelve bytes as three raw vertex indices, with no range limit.
                std::memcpy(c, f, 12);
                m->setFace(i[0], c[0], c[1], c[2]);
            }
            break;
        case 3:
            // Can come before any begin, or several times in a row, as the input dictates.
            m->build(nullptr);
            break;
        case 4:
            if (r.take(f, 16)) {
                MeshDistanceResult out;
                m->nearestSurface(&out, f, f[3], 0);
            }
            break;
        case 5:
            if (r.take(f, 12)) {
                m->inside(f);
            }
            break;
        default:
            if (r.take(f, 16)) {
                m->nearBounds(f, f[3], 0.0f);
            }
            break;
        }
    }
    destroyMeshDistanceMeasurer(m);
    return 0;
}
