#include "platform/kova/glsl/glsl_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KUtils {

namespace {

// Takes the errno value as an argument, so it is fixed before the string building or a close can
// change errno. path must not be null.
GlslResult cannotRead(const char* path, int error) {
    return {GlslResult::kCannotRead,
            std::string("cannot read file '") + path + "': " + std::strerror(error)};
}

GlslResult tooLarge(std::size_t size) {
    return {GlslResult::kLimit, "source of " + std::to_string(size) + " bytes is larger than " +
                                    std::to_string(kGlslMaxSourceBytes)};
}

// Why a file that is not regular is refused, as an errno value for strerror.
int refusal(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// Owns the descriptor, so every return in readGlslFile closes it. Copying is deleted because two
// owners would close the same number twice. A negative value from a failed open is held but never
// closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

GlslResult sourceError(int line, const char* what) {
    return {GlslResult::kCompileError, "ERROR: 0:" + std::to_string(line) + ": '' : " + what};
}

// Length of the UTF-8 sequence at text[i], or 0 when it is not valid (overlong forms,
// surrogates and code points above U+10FFFF included).
std::size_t utf8Length(std::string_view text, std::size_t i) {
    // char may be signed, and then bytes from 0x80 up would compare as negative numbers; the cast
    // keeps the range tests right.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    // These bounds apply to the second byte only. E0 and F0 raise the lower one to shut out
    // overlong forms, ED lowers the upper one to shut out surrogates, and F4 to stay within
    // U+10FFFF. For example, ED A0 80 would be U+D800: A0 is above 9F, so the result is 0.
    unsigned char low = 0x80, high = 0xBF;
    // Starts at C2 because C0 and C1 could only begin overlong forms. They reach the final else,
    // as do stray continuation bytes and leads above F4.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    // Must come before the reads below, which would otherwise run past the end when the text stops
    // inside a sequence.
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

// '\n' is left out because the rows are already split at it. '\r' counts as a space, so a row that
// still ends in CR LF gives the same words.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// The words are views into text, which must outlive them. Trailing spaces add no empty word,
// because start then equals i.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !isSpace(text[i]))
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

} // namespace

GlslResult readGlslFile(const char* path, std::string& out) {
    // Cleared first and filled only at the very end, so after a failure out is empty and never
    // holds part of a file.
    out.clear();
    if (path == nullptr || *path == '\0')
        return cannotRead(path == nullptr ? "" : path, ENOENT);
    struct stat info {};
    if (::stat(path, &info) != 0)
        return cannotRead(path, errno);
    // Only a regular file is opened: a FIFO would block the open or the read.
    if (!S_ISREG(info.st_mode))
        return cannotRead(path, refusal(info.st_mode));
    if (static_cast<std::uint64_t>(info.st_size) > kGlslMaxSourceBytes)
        return tooLarge(static_cast<std::size_t>(info.st_size));
    // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the stat,
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return cannotRead(path, errno);
    // The path may have been replaced between the two looks: what was opened decides.
    if (::fstat(fd.get(), &info) != 0)
        return cannotRead(path, errno);
    if (!S_ISREG(info.st_mode))
        return cannotRead(path, refusal(info.st_mode));
    // Read at most one byte past the limit, whatever the file claims or grows to.
    std::string data;
    // The extra byte lets the end be seen without growing: a 100-byte file gets a 101-byte buffer,
    // the first read can fill 100, and the next returns 0. It also keeps the buffer from being
    // empty when the file claims size 0.
    data.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), kGlslMaxSourceBytes) +
                1);
    std::size_t filled = 0;
    for (;;) {
        // A full buffer must grow before the read, since a read of 0 bytes returns 0 and would
        // look like the end of the file. Doubling stops at one byte past the limit, and filling
        // that byte proves the file too large.
        if (filled == data.size()) {
            if (filled > kGlslMaxSourceBytes)
                return tooLarge(std::max<std::size_t>(filled, info.st_size));
            data.resize(std::min(data.size() * 2, kGlslMaxSourceBytes + 1));
        }
        const ssize_t got = ::read(fd.get(), data.data() + filled, data.size() - filled);
        if (got < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR)
                continue;
            return cannotRead(path, errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kGlslMaxSourceBytes)
        return tooLarge(filled);
    data.resize(filled);
    out = std::move(data);
    return {};
}

std::string normaliseGlslFileText(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Only a CR directly before LF is dropped. A lone CR stays, and "\r\r\n" becomes "\r\n".
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        out.push_back(bytes[i]);
    }
    return out;
}

GlslResult checkGlslSource(std::string_view text) {
    if (text.size() > kGlslMaxSourceBytes)
        return tooLarge(text.size());
    int line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Tested by itself because utf8Length accepts a NUL as a one-byte sequence.
        if (c == '\0')
            return sourceError(line, "NUL byte in source");
        if (c == '\n')
            ++line;
        const std::size_t length = utf8Length(text, i);
        if (length == 0)
            return sourceError(line, "invalid UTF-8 in source");
        i += length;
    }
    return {};
}

GlslPragmas scanGlslPragmas(std::string_view text) {
    GlslPragmas out;
    bool inBlock = false;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view row = text.substr(i, end - i);
        // The row without its comments, carrying a block comment over to the next rows.
        std::string code;
        bool atStart = true, directive = false;
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (inBlock) {
                if (row[k] == '*' && k + 1 < row.size() && row[k + 1] == '/') {
                    inBlock = false;
                    ++k;
                    code.push_back(' ');
                }
                continue;
            }
            if (row[k] == '/' && k + 1 < row.size() && row[k + 1] == '/')
                break;
            if (row[k] == '/' && k + 1 < row.size() && row[k + 1] == '*') {
                inBlock = true;
                ++k;
                continue;
            }
            if (atStart && !isSpace(row[k])) {
                atStart = false;
                directive = row[k] == '#';
                if (!directive)
                    code.clear();
            }
            if (directive)
                code.push_back(row[k]);
        }
        if (directive) {
            const auto parts = words(std::string_view(code).substr(1));
            if (parts.size() >= 2 && parts[0] == "pragma" && parts[1] == "kova") {
                const std::string where = "0:" + std::to_string(line) + ": ";
                if (parts.size() == 2)
                    out.warnings.push_back(where + "#pragma kova without arguments");
                else if (parts.size() == 5 && parts[2] == "uniform" && parts[4] == "color")
                    out.colors.push_back({std::string(parts[3]), line});
                else {
                    // Rebuilt from the words after "kova" with single spaces, so comments and runs
                    // of spaces do not show in the warning.
                    std::string form;
                    for (std::size_t k = 2; k < parts.size(); ++k) {
                        if (k > 2)
                            form += ' ';
                        form.append(parts[k]);
                    }
                    out.warnings.push_back(where + "unknown #pragma kova form '" + form + "'");
                }
            }
        }
        ++line;
        // On a last row without a newline this passes the end of the text, which ends the loop.
        i = end + 1;
    }
    return out;
}

} // namespace KUtils
