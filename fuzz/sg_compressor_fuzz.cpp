// libFuzzer harness: the fuzzer's bytes as a channel stream decoded by both compressor variants
// into 4,096 floats, or (first byte odd) as a symbol stream read for 4,096 values.
#include "fluid/cache/sg_compressor.h"
#include "fluid/cache/symbol_stream.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t* bytes = data + 1;
    const int64_t n = int64_t(size) - 1;
    if (data[0] & 1) {
        TRNUtils::SymbolStream s;
        if (s.init(bytes, false, n)) {
            for (int i = 0; i < 4096 && !s.damaged(); ++i) {
                s.decode();
            }
        }
        return 0;
    }
    static TRNUtils::SGCompressor<1> one;
    static TRNUtils::SGCompressor<3> three;
    std::vector<float> out(4096, 0.0f);
    const int a = one.decompress(bytes, n, out.data(), int64_t(out.size()));
    const int b = three.decompress(bytes, n, out.data(), int64_t(out.size()));
    if (a == 1 || b == 1 || a > 3 || b > 3) {
        std::abort(); // single-threaded calls always run job 0
    }
    return 0;
}
