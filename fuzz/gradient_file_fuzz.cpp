// Arbitrary bytes loaded as a ".grd" file into a windowless gradient control, then sampled and
// painted once. A bad file leaves the gradient as it was; nothing may crash or read past it.
#include "control_file_fuzz.h"
#include "fluid/util/gradient_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::setUp();
    const std::string path = fuzzing::writeInput("grd", data, size);
    TRNUtils::GradientControl g;
    g.loadFile(path);
    float rgb[3];
    for (float x : {-1.0f, 0.0f, 0.5f, 3.0f}) {
        g.colourAt(x, rgb);
    }
    fuzzing::paintOnce(g);
    g.fitInView();
    fuzzing::paintOnce(g);
    return 0;
}
