/*
 * Compares decoded images with stored samples, and checks that loaders reject shortened files.
 * countMismatches reads a RecordingSink that a loader has already filled. The truncation checks
 * take their lengths from cutOffsets, write one shortened copy per length into a temporary folder
 * and load each into a new sink; the fixture variant only reads the file and passes its bytes on.
 */
#include "core/image/testing/fixture_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace KUtils::imageTesting {

int countMismatches(const RecordingSink& sink, const std::string& samplesFile, float tolerance,
                    bool highBytes) {
    const std::vector<uint8_t> expected = readBytes(fixturePath(samplesFile));
    const bool wide = samplesFile.ends_with(".rgba16");
    const size_t sampleBytes = wide ? 2 : 1;
    const size_t pixels = size_t(sink.width) * size_t(sink.height);
    // A sample file of the wrong size fails the test and counts every pixel as wrong, which keeps
    // the reads below within expected.
    if (expected.size() != pixels * 4 * sampleBytes) {
        ADD_FAILURE() << samplesFile << " holds " << expected.size() << " bytes for " << pixels
                      << " pixels";
        return int(pixels);
    }
    int mismatches = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const unsigned x = unsigned(i % size_t(sink.width));
        const unsigned y = unsigned(i / size_t(sink.width));
        const auto got = highBytes ? std::array<float, 4>{} : sink.floatAt(x, y);
        const uint32_t argb = sink.at(x, y);
        // The sink packs ARGB, while the sample files are in R, G, B, A order.
        const uint32_t bytes[4] = {argb >> 16 & 0xFF, argb >> 8 & 0xFF, argb & 0xFF, argb >> 24};
        bool same = true;
        for (size_t c = 0; c < 4; ++c) {
            const uint8_t* p = &expected[(i * 4 + c) * sampleBytes];
            if (highBytes) {
                same = same && bytes[c] == p[0];
                continue;
            }
            // Bytes 0x80 0x00 give 32768 / 65535, about 0.50001.
            const float want = wide ? float(p[0] << 8 | p[1]) / 65535.0f : float(p[0]) / 255.0f;
            same = same && std::fabs(got[c] - want) <= tolerance;
        }
        mismatches += !same;
    }
    return mismatches;
}

std::set<size_t> cutOffsets(size_t n, std::initializer_list<size_t> extra) {
    std::set<size_t> cuts = {0, 1, 2, 3, 4, 8, 16};
    cuts.insert(extra.begin(), extra.end());
    for (size_t k = 1; k < 8; ++k) {
        cuts.insert(n * k / 8);
    }
    // For n below 2 this wraps to a huge offset, which the c < n filter drops; n = 0 gives an
    // empty set.
    cuts.insert(n - 2);
    cuts.insert(n - 1);
    std::set<size_t> inside;
    for (size_t c : cuts) {
        if (c < n) {
            inside.insert(c);
        }
    }
    return inside;
}

void expectTruncatedCopiesFail(const std::string& name, const std::vector<uint8_t>& bytes,
                               FileLoader load, std::initializer_list<size_t> extra,
                               size_t unread) {
    TempDir dir;
    // Counted while the folder exists and again after the loop, so a descriptor left open by a
    // load shows as a difference.
    const int descriptors = openDescriptorCount();
    // unread must not exceed the size of the file, as the subtraction is unsigned.
    for (size_t cut : cutOffsets(bytes.size() - unread, extra)) {
        const std::string path =
            dir.write(name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e = load(path.c_str(), &sink, &info);
        EXPECT_NE(e.getCode(0), 0) << name << " cut at " << cut;
        EXPECT_EQ(sink.outsideWrites, 0) << name << " cut at " << cut;
    }
    EXPECT_EQ(openDescriptorCount(), descriptors) << name;
}

void expectTruncatedLoadsFail(const std::string& fixture, FileLoader load,
                              std::initializer_list<size_t> extra, size_t unread) {
    expectTruncatedCopiesFail(fixture, readBytes(fixturePath(fixture)), load, extra, unread);
}

} // namespace KUtils::imageTesting
