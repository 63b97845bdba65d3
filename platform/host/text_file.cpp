/*
 * Reads UTF-8 files as UTF-16 lines, writes formatted UTF-16 text back as UTF-8, and edits paths
 * and fetches resource strings. In the reader, peek alone refills the buffer; next, AtEOF and the
 * byte-order mark check in Open all go through it, and ReadLine gathers bytes from next. The
 * writer builds a call's whole output in memory before writing it. Reader and Writer each own
 * their FILE, and Close may be called repeatedly.
 */
#include "platform/host/text_file.h"

#include "platform/os/regular_file.h"
#include "platform/os/win32/window.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HostSDK {

MSTR GetResourceStringAsMSTR(HINSTANCE instance, UINT id) {
    // loadString copies at most capacity - 1 units: grow until the text fits.
    for (int capacity = 256; capacity <= (1 << 20); capacity *= 4) {
        std::u16string buffer(size_t(capacity), u'\0');
        const int n = KovaOS::loadString(instance, id, buffer.data(), capacity);
        // A count of capacity - 1 may be a cut text or an exact fit, so it is retried with more
        // room. A text of 3000 units fills 256 and 1024, then fits in 4096.
        if (n < capacity - 1) {
            buffer.resize(size_t(n > 0 ? n : 0));
            return MSTR(buffer);
        }
    }
    // Reached when even the largest buffer came back full; the answer is then empty rather than a
    // cut text.
    return MSTR();
}

namespace Util {

namespace {

std::string narrow(const MSTR& path) {
    return KovaHost::utf16ToUtf8(path.str());
}

} // namespace

TextFile::Reader::~Reader() {
    Close();
}

bool TextFile::Reader::Open(const MSTR& path) {
    Close();
    const int fd = KovaOS::openRegularFile(narrow(path).c_str());
    if (fd < 0) {
        return false;
    }
    // On success the FILE owns the descriptor and fclose closes it; on failure it is still ours to
    // close.
    file_ = fdopen(fd, "rb");
    if (!file_) {
        ::close(fd);
        return false;
    }
    buffer_.clear();
    at_ = 0;
    // Must be cleared before the peek below, since Close set it and peek would answer -1 without
    // reading.
    ended_ = false;
    // This peek loads the first block without consuming a byte. fread comes back short only at the
    // end or on an error, so a mark is never split between two refills.
    if (peek() == 0xEF) {
        // A byte-order mark only when all three bytes are there.
        const size_t start = at_;
        if (buffer_.size() >= 3 && start + 3 <= buffer_.size()) {
            if (buffer_[start + 1] == 0xBB && buffer_[start + 2] == 0xBF) {
                at_ += 3;
            }
        }
    }
    return true;
}

// The buffer holds buffer_.size() bytes once refilled; at_ past it means refill.
int TextFile::Reader::peek() {
    if (ended_ || !file_) {
        return -1;
    }
    if (at_ >= buffer_.size()) {
        buffer_.resize(64 * 1024);
        const size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        // Shrunk to what was read, so that size() marks the end of valid bytes.
        buffer_.resize(n);
        at_ = 0;
        // An error counts as the end too. The flag stays set until the next Open, so later calls
        // do not read again.
        if (n == 0) {
            ended_ = true;
            return -1;
        }
    }
    // The bytes are unsigned, so 0xFF comes out as 255 and cannot be mistaken for -1.
    return buffer_[at_];
}

int TextFile::Reader::next() {
    const int c = peek();
    if (c >= 0) {
        ++at_;
    }
    return c;
}

MSTR TextFile::Reader::ReadLine() {
    // At most three bytes make one UTF-16 unit, so more bytes than this are over-long.
    constexpr size_t kMaxBytes = size_t(kMaxLineLength) * 3;
    std::string bytes;
    bool tooLong = false;
    // Runs to the LF even when the line is too long, so the next call starts on a fresh line.
    for (int c = next(); c >= 0 && c != '\n'; c = next()) {
        // One byte beyond the limit is kept, leaving room for the CR of a longest line: 98301
        // bytes plus one.
        if (bytes.size() < kMaxBytes + 1) {
            bytes.push_back(char(c));
        } else {
            tooLong = true;
        }
    }
    if (!bytes.empty() && bytes.back() == '\r') {
        bytes.pop_back();
    }
    if (tooLong || bytes.size() > kMaxBytes) {
        return MSTR();
    }
    std::u16string line = KovaHost::utf8ToUtf16(bytes);
    // The byte limit alone is too loose: 32768 ASCII letters pass it but are one unit too many.
    if (line.size() > size_t(kMaxLineLength)) {
        return MSTR();
    }
    return MSTR(line);
}

// May read a block ahead, but consumes nothing.
bool TextFile::Reader::AtEOF() {
    return peek() < 0;
}

void TextFile::Reader::Close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    buffer_.clear();
    at_ = 0;
    ended_ = true;
}

TextFile::Writer::~Writer() {
    Close();
}

bool TextFile::Writer::Open(const MSTR& path) {
    Close();
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting.
    const int fd = ::open(narrow(path).c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    // Non-blocking mode was needed just for the open, so it is taken off again.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file_ = fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        return false;
    }
    return true;
}

// Walks the format once, taking one argument per conversion. Printf adds a spare argument so that
// its array is never empty; count leaves that one out. Surplus arguments are ignored.
int TextFile::Writer::print(const MCHAR* format, const Arg* args, size_t count) {
    if (!file_ || !format) {
        return -1;
    }
    std::u16string out;
    size_t used = 0;
    for (const MCHAR* p = format; *p; ++p) {
        if (*p != u'%') {
            out.push_back(*p);
            continue;
        }
        if (p[1] == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        // Flags, width and precision as narrow text for snprintf; '*' is not taken.
        std::string spec = "%";
        ++p;
        // The test for the end comes first because strchr also finds the terminating NUL. The 0x80
        // bound stops a unit such as U+0130 from being cut to '0'.
        while (*p && *p < 0x80 && std::strchr("-+ #0123456789.", char(*p))) {
            spec.push_back(char(*p));
            ++p;
        }
        while (*p == u'l' || *p == u'h' || *p == u'z' || *p == u'L') {
            ++p; // lengths are the argument's own
        }
        // The format ended inside a conversion, or the arguments ran out.
        if (!*p || used >= count) {
            return -1;
        }
        const Arg& a = args[used++];
        const char conv = *p < 0x80 ? char(*p) : '?';
        char buffer[512];
        int n = -1;
        switch (conv) {
        case 's':
        case 'S': {
            std::u16string text;
            if (auto* w = std::get_if<const MCHAR*>(&a)) {
                text = *w ? *w : u"(null)";
            } else if (auto* c = std::get_if<const char*>(&a)) {
                text = KovaHost::utf8ToUtf16(*c ? *c : "(null)");
            } else {
                return -1;
            }
            // Width and precision in units, as the wide printf counts them.
            const size_t dot = spec.find('.');
            const bool left = spec.find('-') != std::string::npos;
            size_t width = 0;
            // Starts after the '%' and stops at the dot: "%-4s" gives width 4 and left alignment,
            // so "ab" becomes "ab" and two spaces.
            for (size_t k = 1; k < (dot == std::string::npos ? spec.size() : dot); ++k) {
                if (spec[k] >= '0' && spec[k] <= '9') {
                    width = std::min<size_t>(width * 10 + size_t(spec[k] - '0'), 4096);
                }
            }
            if (dot != std::string::npos) {
                const size_t precision =
                    std::min<size_t>(std::strtoul(spec.c_str() + dot + 1, nullptr, 10), 1u << 20);
                text = text.substr(0, precision);
            }
            const std::u16string pad(width > text.size() ? width - text.size() : 0, u' ');
            out += left ? text + pad : pad + text;
            // Continues the outer loop, past the code below that copies from buffer.
            continue;
        }
        case 'c':
            if (auto* i = std::get_if<long long>(&a)) {
                out.push_back(char16_t(*i));
                continue;
            }
            if (auto* u = std::get_if<unsigned long long>(&a)) {
                out.push_back(char16_t(*u));
                continue;
            }
            return -1;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            long long v = 0;
            if (auto* i = std::get_if<long long>(&a)) {
                v = *i;
            } else if (auto* u = std::get_if<unsigned long long>(&a)) {
                v = (long long)*u;
            } else {
                return -1;
            }
            // Integers arrive widened to 64 bits, hence "ll" for each. Unsigned values keep their
            // bit pattern, which %u and %x read back; an int of -1 under %x therefore shows
            // sixteen f's.
            spec += "ll";
            spec.push_back(conv);
            n = std::snprintf(buffer, sizeof buffer, spec.c_str(), v);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            const double* d = std::get_if<double>(&a);
            // Integers are not converted: %f with an int argument fails.
            if (!d) {
                return -1;
            }
            spec.push_back(conv);
            n = std::snprintf(buffer, sizeof buffer, spec.c_str(), *d);
            break;
        }
        default:
            return -1;
        }
        if (n < 0) {
            return -1;
        }
        // A result beyond the buffer (a huge width) is cut to it.
        out += KovaHost::utf8ToUtf16(
            std::string_view(buffer, std::min<size_t>(size_t(n), sizeof buffer - 1)));
    }
    // Nothing has been written up to here, so a format that fails leaves the file as it was.
    const std::string bytes = KovaHost::utf16ToUtf8(out);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        return -1;
    }
    // Counts UTF-16 units, not bytes: "ü" is one unit but two bytes in the file.
    return int(out.size());
}

void TextFile::Writer::Close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

Path& Path::Append(const MSTR& leaf) {
    std::u16string a = path_.str();
    std::u16string b = leaf.str();
    if (b.empty()) {
        return *this;
    }
    const auto sep = [](char16_t c) { return c == u'/' || c == u'\\'; };
    // No separator is added to an empty path, which would turn a relative leaf into an absolute
    // one.
    if (a.empty()) {
        path_ = MSTR(b);
        return *this;
    }
    // Two separators lose one and none gains one; with exactly one the parts join as they are.
    if (sep(a.back()) && sep(b.front())) {
        b.erase(0, 1);
    } else if (!sep(a.back()) && !sep(b.front())) {
        a.push_back(u'/');
    }
    path_ = MSTR(a + b);
    return *this;
}

Path& Path::RemoveLeaf() {
    std::u16string a = path_.str();
    const auto sep = [](char16_t c) { return c == u'/' || c == u'\\'; };
    // Trailing separators go first, so "/cfg/host/" loses "host" and not an empty leaf. A lone "/"
    // is kept.
    while (a.size() > 1 && sep(a.back())) {
        a.pop_back();
    }
    size_t cut = a.size();
    while (cut > 0 && !sep(a[cut - 1])) {
        --cut;
    }
    if (cut == 0) {
        a.clear();
    } else {
        // cut lies just after the last separator. "/a/b" has cut 3 and keeps 2 units, "/a"; for
        // "/a" cut is 1 and the root stays.
        a.resize(cut == 1 ? 1 : cut - 1);
    }
    path_ = MSTR(a);
    return *this;
}

} // namespace Util
} // namespace HostSDK
