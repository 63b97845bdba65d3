// Arbitrary bytes loaded as a ".dgm" file into a windowless diagram control of either mode,
// then evaluated and painted once. Bad files give the invalid-file path or a partial read;
// nothing may crash, read past the file or allocate beyond what the file can hold.
#include "control_file_fuzz.h"
#include "fluid/util/diagram_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::setUp();
    const std::string path = fuzzing::writeInput("dgm", data, size);
    for (int style : {0, TRNUtils::CDiagramControl::kSplineMode}) {
        TRNUtils::CDiagramControl d;
        d.setStyle(style);
        d.loadFile(path);
        for (float x : {-1.0f, 0.0f, 0.5f, 3.0f}) {
            (void)d.evaluate(x);
        }
        fuzzing::paintOnce(d);
        d.fitInView();
        fuzzing::paintOnce(d);
    }
    return 0;
}
