// The host's small file helpers for modules: a line reader and a formatted writer of UTF-8
// text files, a path joined and cut by leaves, and string resources as MSTR.
//
// The reader opens regular files only (a FIFO, device or folder answers false at once), skips a
// UTF-8 byte-order mark, ends lines at LF or CR LF, and answers a line longer than
// kMaxLineLength UTF-16 units as an empty line, having skipped it whole. Invalid UTF-8 reads as
// U+FFFD; time and memory stay linear in the file.
#pragma once

#include "platform/host/max_types.h"
#include "platform/host/mstr.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace HostSDK {

// The text of string id of a module's string table; empty when it has none.
MSTR GetResourceStringAsMSTR(HINSTANCE instance, UINT id);

namespace Util {

class TextFile {
public:
    static constexpr int kMaxLineLength = 32767;

    class Reader {
    public:
        Reader() = default;
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Opens an existing regular file (closing one open before); false otherwise.
        bool Open(const MSTR& path);
        // The next line without its end; empty at the end of the file or without one open.
        MSTR ReadLine();
        // True when nothing is left to read (or nothing is open).
        bool AtEOF();
        void Close();

    private:
        int next(); // the next byte, or -1
        int peek();
        std::FILE* file_ = nullptr;
        std::vector<unsigned char> buffer_;
        size_t at_ = 0;
        bool ended_ = true;
    };

    // One argument of Printf.
    using Arg = std::variant<long long, unsigned long long, double, const MCHAR*, const char*>;

    class Writer {
    public:
        Writer() = default;
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // Creates or empties the file; UTF-8 without a byte-order mark. False when it cannot.
        bool Open(const MSTR& path);
        // printf-style: %s (wide or narrow text), %c, %d %i %u %x %X %o (integers), %f %e %g
        // (numbers), %% and flags, width and precision. The units written, or -1 (nothing open,
        // a conversion without an argument of its kind, or a failed write).
        template <class... A>
        int Printf(const MCHAR* format, const A&... args) {
            const Arg list[] = {toArg(args)..., Arg(0LL)};
            return print(format, list, sizeof...(A));
        }
        void Close();

    private:
        template <class T>
        static Arg toArg(const T& v) {
            if constexpr (std::is_same_v<T, MSTR>) {
                return Arg(v.data());
            } else if constexpr (std::is_convertible_v<T, const MCHAR*>) {
                return Arg(static_cast<const MCHAR*>(v));
            } else if constexpr (std::is_convertible_v<T, const char*>) {
                return Arg(static_cast<const char*>(v));
            } else if constexpr (std::is_floating_point_v<T>) {
                return Arg(double(v));
            } else if constexpr (std::is_signed_v<T>) {
                return Arg((long long)v);
            } else {
                return Arg((unsigned long long)v);
            }
        }
        int print(const MCHAR* format, const Arg* args, size_t count);
        std::FILE* file_ = nullptr;
    };
};

// A path of '/'-separated leaves.
class Path {
public:
    Path() = default;
    Path(const MCHAR* path) : path_(path ? path : u"") {}
    Path(const MSTR& path) : path_(path) {}
    // Adds leaf after one separator ('/' or '\' already ending the path or starting the leaf
    // stays the only one); an empty leaf changes nothing.
    Path& Append(const MSTR& leaf);
    // Drops the last leaf and its separator ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
    Path& RemoveLeaf();
    const MSTR& GetString() const { return path_; }

private:
    MSTR path_;
};

} // namespace Util
} // namespace HostSDK

// The host's pseudo-random numbers: rand() in 0 .. s_rand_max, a sequence fixed by srand (seed
// 1 until srand is called).
class Random {
public:
    static constexpr int s_rand_max = 0x7FFF;
    Random() = default;
    void srand(unsigned int seed) { state_ = seed; }
    int rand() {
        state_ = state_ * 214013u + 2531011u;
        return int((state_ >> 16) & 0x7FFF);
    }

private:
    uint32_t state_ = 1;
};
