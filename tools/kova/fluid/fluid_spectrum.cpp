// kova fluid spectrum and kova fluid fft: the cosine spectrum of a raw float grid along x, y and
// z, and the complex FFT of a few points.
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include "fluid/util/trn_parallel.h"
#include "fluid/volume/cos_spectrum.h"
#include "fluid/volume/fft.h"
#include "platform/kova/memory_tracker.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kovatool {

namespace {

// Runs two transforms from the command line. The spectrum path checks the sizes and the file's
// byte length, loads the whole grid, copies it into a spectrum object, transforms it there through
// a globally registered thread pool and writes the result. The FFT path takes its points straight
// from the arguments and prints them transformed. Each command is an argument struct, a run
// function and a Command object whose lambda binds options to the struct's fields. Malformed
// arguments go to usageError, which the code after it relies on not returning; later spectrum
// failures return status 1.
struct SpectrumArgs {
    std::string size;
    std::string in, out;
    bool backward = false;
    int threads = -1;
};

// Flushes stdout first so that earlier output comes before the message when both streams share a
// terminal. Returns 1 so that a caller can return the call itself as its exit status.
int spectrumFailure(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova fluid spectrum: %s\n", message.c_str());
    return 1;
}

int runSpectrum(const SpectrumArgs& a) {
    std::vector<float> n;
    if (!parseFloatList(a.size, n, 3)) {
        usageError("--size must be NX,NY,NZ");
    }
    if (a.threads == 0 || a.threads < -1 || a.threads > 256) {
        usageError("--threads must be -1 (the default) or from 1 to 256");
    }
    int size[3];
    for (int k = 0; k < 3; ++k) {
        const float v = n[size_t(k)];
        // The range test comes before the cast because converting a float too large for int is
        // undefined. A fraction fails the next comparison: 2.5 becomes 2, which differs from 2.5.
        // The bit test then sorts whole numbers: 12 & 11 is 8 and is refused, 16 & 15 is 0 and
        // passes.
        size[k] = v >= 1.0f && v <= float(1 << 20) ? int(v) : 0;
        if (float(size[k]) != v || (size[k] & (size[k] - 1)) != 0) {
            return spectrumFailure(a.in + ": size " + std::to_string(int64_t(v)) +
                                   " is not a power of two");
        }
    }
    // The first factor is widened so that the product is computed in 64 bits; three sizes of 2^20
    // give 2^60, which still fits.
    const int64_t count = int64_t(size[0]) * size[1] * size[2];
    // The limit of 2^31 values is inclusive and amounts to 8 GiB of floats, held once in v and
    // again in the spectrum.
    if (count > (int64_t(1) << 31)) {
        return spectrumFailure(a.in + ": the grid is too large");
    }
    std::ifstream in(a.in, std::ios::binary);
    if (!in) {
        return spectrumFailure(a.in + ": cannot be opened");
    }
    in.seekg(0, std::ios::end);
    const int64_t bytes = int64_t(in.tellg());
    in.seekg(0);
    // The length must match exactly, so a file with a header or trailing bytes is refused.
    if (bytes != count * 4) {
        return spectrumFailure(a.in + ": expected " + std::to_string(count) + " floats, found " +
                               std::to_string(bytes / 4));
    }
    std::vector<float> v(static_cast<size_t>(count));
    // The bytes are taken without swapping, so the host must share the file's float layout.
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(bytes));
    // Declared before the pool and therefore destroyed after it, so it is still in place while the
    // pool shuts down.
    QuietPoolOutput quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    // The global pointer refers to a local, so it has to be released before this function returns.
    // For that reason a failure below is kept in ok and reported after the release.
    TRNUtils::setGlobalThreadManager(&pool);
    TRNUtils::CosSpectrum<3> s;
    // The time covers sizing, filling and transforming the spectrum, but not reading or writing
    // files.
    const auto start = std::chrono::steady_clock::now();
    bool ok = TRNUtils::sizeSpectrum(s, size);
    if (ok) {
        for (int64_t i = 0; i < count; ++i) {
            s.set(i, v[size_t(i)]);
        }
        ok = TRNUtils::transformSpectrum(s, a.backward ? -1 : 1, a.threads);
    }
    const long long ms =
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
    TRNUtils::releaseGlobalThreadManager();
    if (!ok) {
        return spectrumFailure("not enough memory for the spectrum");
    }
    std::ofstream out(a.out, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data), std::streamsize(count * 4));
    // One test covers both steps: a stream that failed to open stays failed through the write.
    if (!out) {
        return spectrumFailure(a.out + ": cannot be written");
    }
    std::printf("spectrum: %d x %d x %d, %s, ms %lld\n", size[0], size[1], size[2],
                a.backward ? "backward" : "forward", ms);
    return 0;
}

const Command<SpectrumArgs> kSpectrum{
    "fluid spectrum", "the cosine spectrum of a raw float grid",
    "Reads IN (little-endian float32, x fastest, NX x NY x NZ values, each size a power of\n"
    "two), transforms it along x, y and z (the forward cosine transform, or with --backward the\n"
    "inverse one) and writes OUT in the same layout.\n",
    [](CLI::App& app, SpectrumArgs& a) {
        app.add_option("--size", a.size, "the grid")->required()->type_name("NX,NY,NZ");
        app.add_option("IN", a.in, "the grid's values")->required();
        app.add_option("OUT", a.out, "the transformed values")->required();
        app.add_flag("--backward", a.backward, "the inverse transform");
        app.add_option("--threads", a.threads, "worker threads, -1 the default")->type_name("N");
    },
    runSpectrum};

struct FftArgs {
    int dir = 1;
    std::vector<std::string> points;
};

int runFft(const FftArgs& a) {
    if (a.dir != 1 && a.dir != -1) {
        usageError("--dir must be 1 or -1");
    }
    const size_t n = a.points.size();
    // Zero needs its own test because 0 & (n - 1) is 0 as well. Six points give 6 & 5 = 4 and are
    // refused; eight give 8 & 7 = 0.
    if (n == 0 || (n & (n - 1)) != 0 || n > (size_t(1) << 20)) {
        usageError("the number of points must be a power of two");
    }
    // Real and imaginary parts are interleaved: point i sits at 2i and 2i + 1, so point 3 fills
    // slots 6 and 7.
    std::vector<float> v(2 * n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<float> p;
        if (!parseFloatList(a.points[i], p, 2)) {
            usageError("point '" + a.points[i] + "' must be RE,IM");
        }
        v[2 * i] = p[0];
        v[2 * i + 1] = p[1];
    }
    // Finds the base 2 logarithm of n, the form in which the FFT takes its length. For 8 points
    // the loop passes 1, 2 and 4 and stops with l = 3; a single point gives 0.
    int l = 0;
    while ((size_t(1) << l) < n) {
        ++l;
    }
    // The results replace the input in v, which the loop below prints.
    TRNUtils::fftInPlace(v.data(), l, a.dir);
    std::printf("fft: %zu points\n", n);
    for (size_t i = 0; i < n; ++i) {
        // Nine significant digits are enough to recover a float exactly from its text.
        std::printf("%.9g %.9g\n", double(v[2 * i]), double(v[2 * i + 1]));
    }
    return 0;
}

const Command<FftArgs> kFft{
    "fluid fft", "the complex FFT of a few points",
    "Transforms the points (a power of two of them, each RE,IM): A_k = sum_j a_j e^(dir 2 pi i\n"
    "j k / n), divided by n for --dir 1.\n",
    [](CLI::App& app, FftArgs& a) {
        app.add_option("--dir", a.dir, "1 (scaled by 1/n) or -1")->type_name("D");
        app.add_option("POINTS", a.points, "the values")->required()->type_name("RE,IM");
    },
    runFft};

} // namespace

} // namespace kovatool
