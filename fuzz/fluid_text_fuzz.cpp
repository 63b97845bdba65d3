// libFuzzer harness: the module's text tokenizer and its largest client, the parameter-log
// reader. The first byte picks the tokenizer calls made in turn over the rest of the input
// (tokens and fields with or without delimiters, lines, integers, numbers), each of which must
// stay inside the text and either move on or answer false; then the same bytes are read as a
// parameter log, which must end in its calls or one error.
#include "fluid/util/param_logger.h"
#include "fluid/util/text_tokenizer.h"
#include "fluid/util/trn_string.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes every call and keeps nothing, but touches what it is given.
class Sink final : public TRNUtils::BaseParamLogger {
public:
    bool beginBlock(const char* name, int) override {
        touched += std::strlen(name);
        return true;
    }
    void setArraySize(const char* name, int count) override {
        if (count < 0) {
            std::abort(); // a table size is never negative
        }
        touched += std::strlen(name);
    }
    void setValue(const char* name, const char* value, int element) override {
        if (element < 0) {
            std::abort();
        }
        touched += std::strlen(name) + std::strlen(value);
    }
    size_t touched = 0;
};

const std::string& logPath() {
    static const std::string path = [] {
        char name[] = "/tmp/kova-fluid-text-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        return std::string(name);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    const uint8_t plan = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    TRNUtils::TextTokenizer t(text.c_str());
    const int32_t length = t.text.length();
    for (int call = 0; t.position < length && call < 1 << 20; ++call) {
        const int32_t before = t.position;
        TRNUtils::TrnString out;
        int i = 0;
        float f = 0;
        bool read = false;
        switch ((plan >> (2 * (call % 4))) & 3) {
        case 0:
            read = t.nextToken(out, (call & 4) ? "=,;" : nullptr);
            break;
        case 1:
            read = t.readField(out);
            break;
        case 2:
            read = t.readLine(out);
            break;
        default:
            read = (call & 8) ? t.readFloat(&f, ",") : t.readInt(&i, "=,");
            break;
        }
        if (t.position < before || t.position > length || out.length() > length) {
            std::abort();
        }
        if (!read && t.position == before) {
            // Stuck on a byte no call takes (a NUL, a line break for a token): step over it.
            ++t.position;
        }
    }
    FILE* file = std::fopen(logPath().c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
    Sink sink;
    if (!sink.readLog(logPath().c_str()) && sink.errorText.empty()) {
        std::abort(); // a failure says why
    }
    return 0;
}
