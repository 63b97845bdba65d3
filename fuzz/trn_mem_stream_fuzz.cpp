// libFuzzer harness: the chunked memory stream driven by a sequence of operations from the
// input (open, close, reset, writes and reads of any length, seeks of any kind and distance,
// length-prefixed texts), each checked against a plain byte-vector model of the stream: the
// results, the bytes read, the size, the position and the end flag must agree after every
// operation, also across the 64 KiB chunk boundaries.
#include "fluid/util/trn_mem_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A cursor over the fuzzer's bytes. Each pass of the main loop takes at least the operation byte,
// so the input runs out and the loop ends.
struct Input {
    const uint8_t* at;
    const uint8_t* end;
    bool empty() const { return at == end; }
    // Joins up to four bytes, lowest first, so 0x10 0x27 gives 0x2710. Once the input is used up,
    // the missing high bytes count as zero.
    uint32_t take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes && at != end; ++i) {
            v |= uint32_t(*at++) << (8 * i);
        }
        return v;
    }
};

// The expected state. A closed stream is open false, no bytes and position -1, which is also what
// Tell must return then.
struct Model {
    bool open = false;
    std::vector<uint8_t> bytes;
    int64_t position = -1;
};

[[noreturn]] void fault(const char* what, int step) {
    std::fprintf(stderr, "step %d: %s\n", step, what);
    std::abort();
}

void expect(bool ok, const char* what, int step) {
    if (!ok) {
        fault(what, step);
    }
}

// Keeps the model small: a bulk write that would end past 4 MiB is skipped. The short texts of
// case 7 are not held to it.
constexpr size_t kMaxBytes = size_t(4) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, data + size};
    TRNUtils::TrnMemStream s;
    Model m;
    std::vector<uint8_t> buffer;
    for (int step = 0; !in.empty() && step < 4096; ++step) {
        const uint32_t op = in.take(1) % 9;
        bool ok = true; // the stream's answer
        // Unless a case sets its own rule, an operation must succeed exactly when the stream was
        // open before it, so want is read before the model changes.
        bool want = m.open;
        switch (op) {
        case 0: // open
            // Opening an open stream must fail and leave its bytes and position alone, so the
            // model is replaced only if it was closed.
            want = !m.open;
            ok = s.Open().isSuccess();
            if (want) {
                m = Model{true, {}, 0};
            }
            break;
        case 1: // close
            ok = s.Close().isSuccess();
            m = Model{};
            break;
        case 2: { // write n bytes
            const int n = int(in.take(3) % 200000);
            // Neither the stream nor the model has changed yet, so the checks below can be skipped
            // too.
            if (m.open && size_t(m.position) + size_t(n) > kMaxBytes) {
                continue;
            }
            buffer.resize(size_t(n));
            for (int i = 0; i < n; ++i) {
                // The pattern starts at a value that depends on the step, so data left by a
                // neighbouring write shows up as a mismatch.
                buffer[size_t(i)] = uint8_t(step * 31 + i);
            }
            int written = -1;
            ok = s.Write(buffer.data(), n, written).isSuccess();
            if (want) {
                expect(written == n, "write count", step);
                // A write replaces bytes in place and grows the stream only past its end: 5 bytes
                // at position 8 of 10 give a size of 13.
                if (size_t(m.position) + size_t(n) > m.bytes.size()) {
                    m.bytes.resize(size_t(m.position) + size_t(n));
                }
                if (n > 0) {
                    std::memcpy(m.bytes.data() + m.position, buffer.data(), size_t(n));
                }
                m.position += n;
            }
            break;
        }
        case 3: { // read n bytes
            const int n = int(in.take(3) % 200000);
            // Overwrites what the last write left in the shared buffer, so stale bytes cannot pass
            // for bytes read.
            buffer.assign(size_t(n), 0xEE);
            int read = -1;
            ok = s.Read(buffer.data(), n, read).isSuccess();
            if (want) {
                // A read near the end is short but succeeds: 5 bytes wanted at position 8 of 10
                // give 2, and at the end 0.
                const int64_t expected = std::min<int64_t>(n, int64_t(m.bytes.size()) - m.position);
                expect(read == expected, "read count", step);
                expect(read == 0 || std::memcmp(buffer.data(), m.bytes.data() + m.position,
                                                size_t(read)) == 0,
                       "bytes read", step);
                m.position += read;
            }
            break;
        }
        case 4:
        case 5:
        case 6: { // seek from the start, the position or the end
            // The remainder keeps the sign, so distances run from -299999 to 299999.
            const int64_t distance = int64_t(int32_t(in.take(4))) % 300000;
            const int64_t base = op == 4   ? 0
                                 : op == 5 ? (m.open ? m.position : -1)
                                           : int64_t(m.bytes.size());
            const int64_t target = base + distance;
            ok = (op == 4   ? s.Seek(distance)
                  : op == 5 ? s.SeekOff(distance)
                            : s.SeekEnd(distance))
                     .isSuccess();
            // Seeking exactly to the end is allowed. Any target outside the stream must fail and
            // leave the position where it was.
            want = m.open && target >= 0 && target <= int64_t(m.bytes.size());
            if (want) {
                m.position = target;
            }
            break;
        }
        case 7: { // a length-prefixed text
            const size_t n = in.take(1) % 64;
            std::string text;
            while (text.size() < n && !in.empty()) {
                const char c = char(in.take(1));
                // WriteBuffer gets a C string, so a zero byte would end the text early and the
                // expected length would be wrong.
                text.push_back(c ? c : 'x');
            }
            ok = s.WriteBuffer(text.c_str()).isSuccess();
            if (want) {
                const uint32_t length = uint32_t(text.size());
                // The record is a 4-byte length in the machine's byte order, then the characters
                // without a terminator: "abc" takes 7 bytes.
                std::vector<uint8_t> record(4 + text.size());
                std::memcpy(record.data(), &length, 4);
                if (!text.empty()) {
                    std::memcpy(record.data() + 4, text.data(), text.size());
                }
                if (size_t(m.position) + record.size() > m.bytes.size()) {
                    m.bytes.resize(size_t(m.position) + record.size());
                }
                std::memcpy(m.bytes.data() + m.position, record.data(), record.size());
                m.position += int64_t(record.size());
            }
            break;
        }
        default: // reset: closes when open, then opens empty
            s.Reset();
            // Reset reports no result and works from either state, so want is set to match the
            // initial ok.
            want = true;
            m = Model{true, {}, 0};
            break;
        }
        expect(ok == want, "operation outcome", step);
        expect(s.GetSize() == (m.open ? int64_t(m.bytes.size()) : 0), "size", step);
        expect(s.Tell() == m.position, "position", step);
        if (m.open) {
            // An open, empty stream is at its end, since position and size are both 0.
            expect(s.IsEof() == (m.position == int64_t(m.bytes.size())), "end flag", step);
        }
    }
    return 0;
}
