// Files, the thread's last error and directory search, with the handle operations, error codes
// and English system texts that callers of the Windows file services observe. File names are
// UTF-8; '\' and '/' both separate folders.
#pragma once

#include <cstdint>
#include <cstdio>

namespace KovaOS {

// Windows error codes (GetLastError) the file layer reports.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
constexpr uint32_t ERROR_DIRECTORY = 267;
constexpr uint32_t ERROR_NOACCESS = 998;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// The calling thread's last error; the file operations set it when they fail.
uint32_t getLastError();
void setLastError(uint32_t code);

// The Windows code that stands for a C runtime errno value (ERROR_INVALID_FUNCTION for values
// without a closer match).
uint32_t errorFromErrno(int err);

// The system's English message for a code, with its trailing "\r\n"; null when the system has
// no message for it.
const char* getSystemMessage(uint32_t code);

// Access rights, share modes, creation dispositions and attribute flags of createFile.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t FILE_SHARE_READ = 1;
constexpr uint32_t FILE_SHARE_WRITE = 2;
constexpr uint32_t FILE_SHARE_DELETE = 4;
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;
constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;

// File attributes of getFileAttributes and the search entries.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_DEVICE = 0x40; // anything but a regular file or a folder
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Move methods of setFilePointer.
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;

struct FileObject;
using FileHandle = FileObject*;

// Opens or creates a file; null on failure (last error set). Sharing is not enforced: the
// share mode is accepted and kept with the handle. Directories cannot be opened
// (ERROR_ACCESS_DENIED), as on Windows without backup semantics.
FileHandle createFile(const char* name, uint32_t access, uint32_t shareMode, uint32_t disposition,
                      uint32_t flags);
// Every operation below answers false and sets the last error on failure.
bool closeHandle(FileHandle file);
// Reads up to size bytes; reaching the end of the file is no failure (fewer bytes arrive).
bool readFile(FileHandle file, void* buffer, uint32_t size, uint32_t* read);
bool writeFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* written);
// Moves the file position; a position before the start fails with ERROR_NEGATIVE_SEEK.
bool setFilePointer(FileHandle file, int64_t distance, uint32_t method, int64_t* newPosition);
bool getFileSize(FileHandle file, int64_t* size);
bool flushFileBuffers(FileHandle file);
// Cuts or extends the file at the current position.
bool setEndOfFile(FileHandle file);

// Attributes of a file or folder, INVALID_FILE_ATTRIBUTES (last error set) when there is none.
uint32_t getFileAttributes(const char* path);

// The C runtime's fopen with this layer's name rules; on failure errno and the last error are
// both set. Folders are refused with EACCES, as on Windows.
FILE* openCFile(const char* name, const char* mode);

// Directory search over a pattern whose last component may hold the wildcards '*' (any run of
// characters) and '?' (one character), matched without regard to ASCII case; "*.*" matches
// every name. "." and ".." are reported like other entries. Entries come in name order.
struct FindData {
    uint32_t attributes;
    int64_t size;
    int64_t lastWriteTime; // seconds since 1970, UTC
    char fileName[256];
};
struct SearchObject;
using SearchHandle = SearchObject*;

// How much a search reports of each entry: everything, or only the name and whether it is a
// folder (size and time 0), which spares a stat per entry of a large folder.
enum class FindDetail { full, names };

// The first match, or null (last error ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND when the folder does not exist).
SearchHandle findFirstFile(const char* pattern, FindData* data,
                           FindDetail detail = FindDetail::full);
// The next match; false with ERROR_NO_MORE_FILES after the last one.
bool findNextFile(SearchHandle search, FindData* data);
bool findClose(SearchHandle search);

// Makes one folder (its parent must exist). False with the last error set on failure;
// ERROR_ALREADY_EXISTS when something of that name is there already, as CreateDirectory
// reports it.
bool createDirectory(const char* path);

// The user's folder for temporary files: TMPDIR when it is set and not empty, else "/tmp".
// Copies at most size - 1 bytes and terminates; answers the length the whole name needs
// (without the terminator), 0 for a null buffer or size < 1.
int getTempFolder(char* buffer, int size);

} // namespace KovaOS
