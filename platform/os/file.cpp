/*
 * Gives callers Windows-style file calls on top of POSIX ones. Names pass through NativeName,
 * failures are turned into Windows codes in a per-thread last error, and open files travel as heap
 * objects that closeHandle frees. A folder search reads and sorts its whole listing in
 * findFirstFile, hands it out entry by entry through findNextFile, and gives its storage back in
 * findClose. The last error is meaningful after a failure; several calls leave it untouched when
 * they succeed, so test the result first.
 */
#include "platform/os/file.h"
#include "platform/os/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KovaOS {

namespace {

// One value per thread, so a failure in one thread can't overwrite the code another is about to
// read.
thread_local uint32_t tLastError = ERROR_SUCCESS;

// Answers false so that a bool function can record the code and return in one statement.
bool fail(uint32_t code) {
    tLastError = code;
    return false;
}

// Call it straight after the failing call: another library call in between may change errno.
bool failFromErrno() {
    return fail(errorFromErrno(errno));
}

// Windows tells a missing folder (ERROR_PATH_NOT_FOUND) from a missing file in an existing
// folder (ERROR_FILE_NOT_FOUND); POSIX gives ENOENT for both.
bool failOpening(const char* path) {
    // Saved first because the stat below overwrites errno, and put back at the end for callers
    // that read errno themselves.
    const int err = errno;
    uint32_t code = errorFromErrno(err);
    if (err == ENOENT && path) {
        // For "/a/b/c.txt" the folder tested is "/a/b"; if stat fails on it the code becomes
        // ERROR_PATH_NOT_FOUND. A name directly under the root skips the test, its folder being
        // "/" itself.
        if (const char* slash = std::strrchr(path, '/'); slash && slash != path) {
            std::string folder(path, size_t(slash - path));
            struct stat st;
            if (::stat(folder.c_str(), &st) != 0) {
                code = ERROR_PATH_NOT_FOUND;
            }
        }
    }
    errno = err;
    return fail(code);
}

// A name in the form the POSIX calls take: '\' becomes '/'. Kept on the stack so that names
// never cost an allocation.
class NativeName {
public:
    // Converts the name or records why it can't. m_text is filled only when m_error becomes 0,
    // which is why get() checks m_error before handing it out.
    explicit NativeName(const char* name) {
        if (!name) {
            return;
        }
        const size_t n = std::strlen(name);
        // The ending NUL needs a byte too, so the longest accepted name is PATH_MAX - 1 bytes.
        if (n >= sizeof m_text) {
            m_error = ENAMETOOLONG;
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            m_text[i] = name[i] == '\\' ? '/' : name[i];
        }
        m_text[n] = 0;
        m_error = 0;
    }

    // Null (errno set) when the name was null or too long.
    const char* get() const {
        if (m_error != 0) {
            errno = m_error;
            return nullptr;
        }
        return m_text;
    }

private:
    char m_text[PATH_MAX];
    // Starts as ENOENT, so a null name is reported like a file that does not exist.
    int m_error = ENOENT;
};

struct Message {
    uint32_t code;
    const char* text;
};

// Searched by getSystemMessage. Every code that errorFromErrno can answer has an entry here; a
// code added there needs one too, or its message is null.
const Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive.\r\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
    {ERROR_WRITE_PROTECT, "The media is write protected.\r\n"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
    {ERROR_NOACCESS, "Invalid access to memory location.\r\n"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system.\r\n"},
};

// Folders are tested first, then everything else that is not a regular file counts as a device. A
// file is read-only when no write bit is set for anyone: mode 0444 gives READONLY, 0644 NORMAL,
// whoever is asking.
uint32_t attributesOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    if (!S_ISREG(st.st_mode)) {
        return FILE_ATTRIBUTE_DEVICE;
    }
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) ? FILE_ATTRIBUTE_NORMAL
                                                        : FILE_ATTRIBUTE_READONLY;
}

// Leaves bytes outside A-Z alone and ignores the locale, so UTF-8 sequences pass through
// unchanged.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// '*' matches any run, '?' one character; ASCII letters match either case.
bool wildcardMatch(const char* pattern, const char* name) {
    // Only the latest '*' is remembered, which is enough: an earlier one never has to take more
    // once a later one is reached. This avoids recursion.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern && (*pattern == '?' || lowerAscii(*pattern) == lowerAscii(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            // On a mismatch the last '*' swallows one more character and matching restarts after
            // it. With "*b" on "abb", the star takes "a", then "ab" when a 'b' is left over, and
            // the final 'b' matches.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up; what remains of the pattern may only be stars, as they match an empty
    // run.
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == 0;
}

bool hasWildcards(const char* text) {
    return std::strpbrk(text, "*?") != nullptr;
}

void fillFindData(FindData* data, std::string_view name, uint32_t attributes, int64_t size,
                  int64_t lastWriteTime) {
    data->attributes = attributes;
    data->size = size;
    data->lastWriteTime = lastWriteTime;
    // A name too long for the caller's buffer is cut to leave room for the NUL.
    const size_t n = std::min(name.size(), sizeof data->fileName - 1);
    std::memcpy(data->fileName, name.data(), n);
    data->fileName[n] = 0;
}

} // namespace

// What a FileHandle points to. It owns the descriptor from createFile until closeHandle.
struct FileObject {
    int fd;
    // The rights asked for, checked before each read, write, flush or resize. With neither right
    // requested the descriptor is still opened O_RDONLY, yet readFile refuses it.
    uint32_t access;
    uint32_t shareMode;
};

// A listed entry; its name lies in the search's name store, NUL-ended.
struct SearchEntry {
    // An offset and not a pointer, because the name store may move as it grows.
    uint32_t nameAt = 0;
    uint32_t nameLength = 0;
    uint32_t attributes = 0;
    uint64_t sortKey = 0;
    int64_t size = 0;
    int64_t lastWriteTime = 0;

    // Folders report size 0, whatever size the file system gives for them.
    void setFrom(const struct stat& st) {
        attributes = attributesOf(st);
        size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
        lastWriteTime = int64_t(st.st_mtime);
    }
};

// One allocation for all names instead of one per entry: a large folder is listed at close to
// the cost of reading it.
struct SearchObject {
    std::string names;
    std::vector<SearchEntry> entries;
    // Index of the entry findNextFile hands out next.
    size_t next = 0;

    // The returned reference is good only until the next add, which may reallocate the vector;
    // callers fill in the entry at once.
    SearchEntry& add(const char* name) {
        const size_t length = std::strlen(name);
        SearchEntry entry;
        entry.nameAt = uint32_t(names.size());
        entry.nameLength = uint32_t(length);
        // The extra byte copies the NUL, so that nameOf yields a C string from the middle of the
        // store.
        names.append(name, length + 1);
        entries.push_back(entry);
        return entries.back();
    }
    const char* nameOf(const SearchEntry& entry) const { return names.data() + entry.nameAt; }
    std::string_view viewOf(const SearchEntry& entry) const {
        return std::string_view(nameOf(entry), entry.nameLength);
    }
};

namespace {

// NTFS hands out names in collation order (ASCII case folded) with "." and ".." first; sorting
// the same way gives callers a stable order. A large folder is sorted on a key of the eight
// folded bytes after the prefix that all names share (a frame sequence differs only there), so
// that most comparisons are one integer compare.
void sortAsNtfsLists(SearchObject& search) {
    std::vector<SearchEntry>& entries = search.entries;
    auto isDot = [&](const SearchEntry& e) {
        const std::string_view name = search.viewOf(e);
        return name == "." || name == "..";
    };
    // The dots to the front in their order; the rest is sorted below, names being unique.
    auto named = entries.begin();
    for (auto e = entries.begin(); e != entries.end(); ++e) {
        if (isDot(*e)) {
            // Swapping moves only the fixed-size entries; their offsets still point at the right
            // names.
            std::iter_swap(named++, e);
        }
    }
    if (named == entries.end()) {
        return;
    }
    const char* first = search.nameOf(*named);
    // Starts as the whole first name and shrinks with each name compared. A shorter name ends the
    // inner loop at its NUL, which can't equal a byte inside the prefix, so no read passes its
    // end.
    size_t shared = named->nameLength;
    for (auto e = named + 1; e != entries.end(); ++e) {
        const char* name = search.nameOf(*e);
        size_t n = 0;
        while (n < shared && lowerAscii(name[n]) == lowerAscii(first[n])) {
            ++n;
        }
        shared = n;
    }
    for (auto e = named; e != entries.end(); ++e) {
        const char* tail = search.nameOf(*e) + shared;
        uint64_t v = 0;
        bool ended = false;
        for (int b = 0; b < 8; ++b) {
            // Once the NUL is met, ended stays true and the other bytes become 0, so nothing past
            // the name is read and a shorter name sorts first. For "f01.png" and "f02.png" the
            // prefix is "f0" and the keys hold "1.png" and "2.png", each padded with three zero
            // bytes.
            ended = ended || tail[b] == 0;
            // The first byte lands in the highest position, so comparing the integers orders the
            // names as comparing the bytes would.
            v = (v << 8) | (ended ? 0u : uint8_t(lowerAscii(tail[b])));
        }
        e->sortKey = v;
    }
    std::sort(named, entries.end(), [&](const SearchEntry& a, const SearchEntry& b) {
        if (a.sortKey != b.sortKey) {
            return a.sortKey < b.sortKey;
        }
        // Folded bytes past the key, then the exact bytes.
        const char* x = search.nameOf(a) + shared;
        const char* y = search.nameOf(b) + shared;
        while (*x && lowerAscii(*x) == lowerAscii(*y)) {
            ++x;
            ++y;
        }
        const uint8_t fx = uint8_t(lowerAscii(*x)), fy = uint8_t(lowerAscii(*y));
        // Names that differ only in case fall back to their exact bytes, "A" before "a". Without
        // this tie-break their order would depend on how the sort ran.
        return fx != fy ? fx < fy : search.viewOf(a) < search.viewOf(b);
    });
}

} // namespace

uint32_t getLastError() {
    return tLastError;
}

void setLastError(uint32_t code) {
    tLastError = code;
}

// Maps by errno alone, so ENOENT gives the missing-file code here; failOpening refines it where
// the path is known. An unlisted errno becomes ERROR_INVALID_FUNCTION, so a failure never reads as
// success.
uint32_t errorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
    case ESPIPE:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
        return ERROR_BUSY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:
        return ERROR_FILE_TOO_LARGE;
    case EFAULT:
        return ERROR_NOACCESS;
    case EIO:
        return ERROR_IO_DEVICE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// The text is static and must not be freed. Null means the table has no entry for the code.
const char* getSystemMessage(uint32_t code) {
    for (const Message& m : kMessages) {
        if (m.code == code) {
            return m.text;
        }
    }
    return nullptr;
}

// Turns the disposition into open flags, opens, then refuses folders. Null is the failure value
// and the last error tells why; on success the last error is cleared and the caller owns the
// handle.
FileHandle createFile(const char* name, uint32_t access, uint32_t shareMode, uint32_t disposition,
                      uint32_t flags) {
    NativeName native(name);
    const char* path = native.get();
    if (!path) {
        failFromErrno();
        return nullptr;
    }
    const bool reading = access & GENERIC_READ;
    const bool writing = access & GENERIC_WRITE;
    int oflags = O_CLOEXEC | (writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
    case CREATE_NEW:
        // O_EXCL makes the existence check and the creation one step, so of two callers racing for
        // a new name only one succeeds; the other gets ERROR_FILE_EXISTS.
        oflags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        oflags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        oflags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        // Truncating changes the file, so the request is turned down before open unless write
        // access was asked for.
        if (!writing) {
            fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        oflags |= O_TRUNC;
        break;
    default:
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & FILE_FLAG_WRITE_THROUGH) {
        // With O_DSYNC each write returns only after its data has been handed to storage.
        oflags |= O_DSYNC;
    }
    int fd;
    // Opening never waits, as on Windows (a FIFO without a writer would); reads and writes
    // keep their usual behaviour.
    do {
        // The mode 0666 applies only to a file being created and is narrowed by the process's
        // umask.
        fd = ::open(path, oflags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failOpening(path);
        return nullptr;
    }
    struct stat st;
    // A read-only open succeeds on a folder, so that case has to be caught afterwards, on the
    // descriptor itself.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // O_NONBLOCK was needed for the open only. Left set, reads from an empty FIFO would fail with
    // EAGAIN where they should wait.
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags >= 0) {
        ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
    }
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    auto* file = new (std::nothrow) FileObject{fd, access, shareMode};
    if (!file) {
        ::close(fd);
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    tLastError = ERROR_SUCCESS;
    return file;
}

bool closeHandle(FileHandle file) {
    if (!file) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // Copied out because the object is deleted before the descriptor is closed.
    const int fd = file->fd;
    delete file;
    // The descriptor is released even when close reports an error, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) {
        return failFromErrno();
    }
    return true;
}

// Repeats short reads until size bytes have arrived or the file ends. At the end of the file it
// succeeds with a count below size, possibly 0, so callers must look at the count as well as the
// result.
bool readFile(FileHandle file, void* buffer, uint32_t size, uint32_t* read) {
    if (read) {
        *read = 0;
    }
    if (!file) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!(file->access & GENERIC_READ)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    auto* out = static_cast<char*>(buffer);
    uint32_t total = 0;
    while (total < size) {
        const ssize_t n = ::read(file->fd, out + total, size - total);
        if (n < 0) {
            // A signal arrived before any data was transferred; the read is repeated with the
            // count unchanged.
            if (errno == EINTR) {
                continue;
            }
            if (read) {
                *read = total;
            }
            // The count handed out above covers the bytes that arrived before the error.
            return failFromErrno();
        }
        if (n == 0) {
            break;
        }
        total += uint32_t(n);
    }
    if (read) {
        *read = total;
    }
    return true;
}

// Repeats partial writes until all bytes are taken. On failure the count tells how many were
// written first, for example before the disk filled up.
bool writeFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* written) {
    if (written) {
        *written = 0;
    }
    if (!file) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!(file->access & GENERIC_WRITE)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    const auto* in = static_cast<const char*>(buffer);
    uint32_t total = 0;
    while (total < size) {
        const ssize_t n = ::write(file->fd, in + total, size - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (written) {
                *written = total;
            }
            return failFromErrno();
        }
        total += uint32_t(n);
    }
    if (written) {
        *written = total;
    }
    return true;
}

// The distance is signed: -10 with FILE_END on a 100-byte file gives position 90. A position past
// the end is accepted and does not by itself change the file's size.
bool setFilePointer(FileHandle file, int64_t distance, uint32_t method, int64_t* newPosition) {
    if (!file) {
        return fail(ERROR_INVALID_HANDLE);
    }
    int whence;
    switch (method) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        return fail(ERROR_INVALID_PARAMETER);
    }
    const off_t position = ::lseek(file->fd, off_t(distance), whence);
    if (position < 0) {
        // lseek refuses a target before the start with EINVAL; Windows names that case.
        return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : errorFromErrno(errno));
    }
    if (newPosition) {
        *newPosition = int64_t(position);
    }
    tLastError = ERROR_SUCCESS;
    return true;
}

bool getFileSize(FileHandle file, int64_t* size) {
    if (!file) {
        return fail(ERROR_INVALID_HANDLE);
    }
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        return failFromErrno();
    }
    if (size) {
        *size = int64_t(st.st_size);
    }
    return true;
}

// Returns once fsync has pushed the file's data and metadata to storage. A handle without write
// access is refused.
bool flushFileBuffers(FileHandle file) {
    if (!file) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!(file->access & GENERIC_WRITE)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (::fsync(file->fd) != 0) {
        return failFromErrno();
    }
    return true;
}

bool setEndOfFile(FileHandle file) {
    if (!file) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (!(file->access & GENERIC_WRITE)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    // A seek by 0 reads the position without moving it, and that position becomes the file's size.
    // At position 100 a 40-byte file grows to 100 with zero bytes.
    const off_t position = ::lseek(file->fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(file->fd, position) != 0) {
        return failFromErrno();
    }
    return true;
}

// Follows symbolic links, as stat does. A null or overlong name arrives at failOpening as null,
// with errno set by NativeName::get.
uint32_t getFileAttributes(const char* path) {
    NativeName native(path);
    const char* name = native.get();
    struct stat st;
    if (!name || ::stat(name, &st) != 0) {
        failOpening(name);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributesOf(st);
}

// Failures set both errno and the last error, so C-style callers and Windows-style ones each find
// a reason. The caller closes the stream.
FILE* openCFile(const char* name, const char* mode) {
    NativeName native(name);
    const char* path = native.get();
    if (!path || !mode) {
        if (!mode) {
            errno = EINVAL;
        }
        failFromErrno();
        return nullptr;
    }
    // Plain read modes accept regular files only, through openRegularFile, which sets both errors
    // itself. Other modes go to fopen and only folders are refused.
    if (std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0 ||
        std::strcmp(mode, "rt") == 0) {
        const int fd = openRegularFile(name);
        if (fd < 0) {
            return nullptr;
        }
        FILE* file = ::fdopen(fd, "r");
        if (!file) {
            // The stream never took over the descriptor, so it is closed here; errno is saved
            // across close so that the reported reason is fdopen's.
            const int err = errno;
            ::close(fd);
            errno = err;
            failFromErrno();
        }
        return file;
    }
    FILE* file = std::fopen(path, mode);
    if (!file) {
        failOpening(path);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        errno = EACCES;
        fail(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return file;
}

// Answers a descriptor the caller must close, or -1 with errno, the last error and, if given, why
// filled in. The type is checked on the open descriptor, so the file can't be exchanged between
// check and use.
int openRegularFile(const char* name, std::string* why) {
    NativeName native(name);
    const char* path = native.get();
    // Keeps the three ways of reporting in step; a null text means the system's wording for err.
    auto refuse = [why](int err, uint32_t code, const char* text) {
        errno = err;
        fail(code);
        if (why) {
            *why = text ? text : std::strerror(err);
        }
        return -1;
    };
    if (!path) {
        return refuse(errno ? errno : EINVAL, errorFromErrno(errno ? errno : EINVAL), nullptr);
    }
    int fd;
    do {
        // O_NONBLOCK keeps a FIFO without a writer from blocking the open before it can be
        // rejected, and O_NOCTTY keeps a terminal from becoming the controlling one.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        failOpening(path);
        if (why) {
            *why = std::strerror(err);
        }
        errno = err;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Read before close, and used to tell a folder, refused as access denied, from devices,
        // FIFOs and sockets.
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return folder ? refuse(EACCES, ERROR_ACCESS_DENIED, kNotRegularFile)
                      : refuse(EINVAL, ERROR_INVALID_FUNCTION, kNotRegularFile);
    }
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags >= 0) {
        ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
    }
    tLastError = ERROR_SUCCESS;
    return fd;
}

// Really opens the file, so a regular file that the process may not read also answers false.
bool isRegularFile(const char* name, std::string* why) {
    const int fd = openRegularFile(name, why);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Reads the whole file, accepting one of exactly maxBytes. After a false answer bytes may hold the
// part read so far, so use it only on true.
bool readRegularFile(const char* name, std::string& bytes, std::string& why, uint64_t maxBytes) {
    bytes.clear();
    const int fd = openRegularFile(name, &why);
    if (fd < 0) {
        return false;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // Turns away a file already too large before any of it is read.
    if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) > maxBytes) {
        why = "larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    bytes.reserve(size_t(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            why = std::strerror(errno);
            failFromErrno();
            return false;
        }
        if (got == 0) {
            return true;
        }
        // The file may grow while it is read.
        if (bytes.size() + size_t(got) > maxBytes) {
            why = "larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        bytes.append(buffer, size_t(got));
    }
}

namespace {

// One closed search's storage per thread waits for the next search: a folder listed on every
// preview request is then read into memory that is already mapped.
constexpr size_t kMaxSpareSearchBytes = size_t(4) << 20;
// Owns the spare, so a thread that ends frees it.
thread_local std::unique_ptr<SearchObject> tSpareSearch;

SearchObject* newSearch() {
    // release() empties the slot, so a second search opened while this one runs gets its own
    // object. Clearing drops the old entries but keeps their capacity, which is the point of the
    // spare.
    if (SearchObject* spare = tSpareSearch.release()) {
        spare->names.clear();
        spare->entries.clear();
        spare->next = 0;
        return spare;
    }
    return new (std::nothrow) SearchObject;
}

void freeSearch(SearchObject* search) {
    const size_t bytes =
        search->names.capacity() + search->entries.capacity() * sizeof(SearchEntry);
    // Judged by capacity, since that is the memory held. One huge listing is freed rather than
    // kept for the thread's lifetime, and if the slot is taken the object is deleted.
    if (!tSpareSearch && bytes <= kMaxSpareSearchBytes) {
        tSpareSearch.reset(search);
    } else {
        delete search;
    }
}

} // namespace

// Collects all matches up front, so later changes to the folder don't affect a running search. The
// returned handle must go to findClose; null means that nothing matched or an error occurred, told
// apart by the last error.
SearchHandle findFirstFile(const char* pattern, FindData* data, FindDetail detail) {
    NativeName native(pattern);
    const char* path = native.get();
    if (!path || !data) {
        if (path) {
            errno = EINVAL;
        }
        failFromErrno();
        return nullptr;
    }
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash ? std::string(path, size_t(slash - path) + 1) : std::string();
    const char* namePattern = slash ? slash + 1 : path;
    if (*namePattern == 0) {
        fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }

    auto* search = newSearch();
    if (!search) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A plain name needs one stat and no folder listing. The entry carries the name as the caller
    // spelt it.
    if (!hasWildcards(namePattern)) {
        struct stat st;
        if (::stat(path, &st) != 0) {
            // Must precede freeSearch, whose deallocation could change the errno that failOpening
            // reads.
            failOpening(path);
            freeSearch(search);
            return nullptr;
        }
        search->add(namePattern).setFrom(st);
    } else {
        DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
        if (!dir) {
            const int err = errno;
            freeSearch(search);
            fail(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : errorFromErrno(err));
            return nullptr;
        }
        // By Windows custom "*.*" matches every name, while wildcardMatch would demand a dot and
        // miss "Makefile".
        const bool everything = std::strcmp(namePattern, "*.*") == 0;
        while (const dirent* d = ::readdir(dir)) {
            if (!everything && !wildcardMatch(namePattern, d->d_name)) {
                continue;
            }
            // When names are enough, the type from readdir saves a stat per entry. Size and time
            // then stay 0 and a read-only file shows as NORMAL. Links and unknown types still go
            // through fstatat.
            if (detail == FindDetail::names && (d->d_type == DT_REG || d->d_type == DT_DIR)) {
                search->add(d->d_name).attributes =
                    d->d_type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
                continue;
            }
            struct stat st;
            // The first call follows links; if it fails, as on a dangling link, the second
            // describes the link itself. An entry that fails both, such as one just deleted, is
            // left out.
            if (::fstatat(dirfd(dir), d->d_name, &st, 0) != 0 &&
                ::fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            search->add(d->d_name).setFrom(st);
        }
        ::closedir(dir);
        sortAsNtfsLists(*search);
    }
    if (search->entries.empty()) {
        freeSearch(search);
        fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const SearchEntry& first = search->entries[0];
    fillFindData(data, search->viewOf(first), first.attributes, first.size, first.lastWriteTime);
    // Entry 0 has just been delivered, so findNextFile continues at 1.
    search->next = 1;
    tLastError = ERROR_SUCCESS;
    return search;
}

// Works from the stored listing and touches no disk. After the last entry each further call fails
// with ERROR_NO_MORE_FILES, which is the normal end of a search.
bool findNextFile(SearchHandle search, FindData* data) {
    if (!search || !data) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (search->next >= search->entries.size()) {
        return fail(ERROR_NO_MORE_FILES);
    }
    const SearchEntry& entry = search->entries[search->next++];
    fillFindData(data, search->viewOf(entry), entry.attributes, entry.size, entry.lastWriteTime);
    return true;
}

// The handle is dead afterwards even though its storage may live on as the thread's spare.
bool findClose(SearchHandle search) {
    if (!search) {
        return fail(ERROR_INVALID_HANDLE);
    }
    freeSearch(search);
    return true;
}

bool createDirectory(const char* path) {
    NativeName native(path);
    const char* name = native.get();
    if (!name) {
        return failFromErrno();
    }
    if (::mkdir(name, 0777) != 0) {
        // An existing name gets ERROR_ALREADY_EXISTS here, not the ERROR_FILE_EXISTS that
        // errorFromErrno gives. A missing parent folder becomes ERROR_PATH_NOT_FOUND through
        // failOpening.
        return errno == EEXIST ? fail(ERROR_ALREADY_EXISTS) : failOpening(name);
    }
    return true;
}

// Answers the full length even when the text was cut, so a result of at least size means
// truncation. With "/tmp" and size 4 the buffer gets "/tm" and the answer is 4. An unusable buffer
// gives 0.
int getTempFolder(char* buffer, int size) {
    if (!buffer || size < 1) {
        return 0;
    }
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder) {
        folder = "/tmp";
    }
    const size_t length = std::strlen(folder);
    const size_t copied = length < size_t(size) ? length : size_t(size) - 1;
    std::memcpy(buffer, folder, copied);
    buffer[copied] = 0;
    return int(length);
}

} // namespace KovaOS
