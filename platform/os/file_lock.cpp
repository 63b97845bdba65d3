/*
 * Takes and drops whole-file locks through a single fcntl call. The two public functions pick a
 * lock type and whether to wait; setLock turns the outcome into a bool and the thread's last
 * error.
 */
#include "platform/os/file_lock.h"

#include "platform/os/file.h"

#include <cerrno>
#include <fcntl.h>

namespace KovaOS {

namespace {

bool setLock(FILE* file, short type, bool wait) {
    if (!file) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end, however far the file grows
    lock.l_pid = 0; // required of open-file-description locks
    int r;
    // Only the waiting form is restarted after a signal; a non-blocking attempt reports its first
    // answer.
    do {
        r = fcntl(fileno(file), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (r != 0 && errno == EINTR && wait);
    if (r != 0) {
        setLastError(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION
                                                        : errorFromErrno(errno));
        return false;
    }
    return true;
}

} // namespace

bool lockFileEx(FILE* file, bool exclusive, bool failImmediately) {
    return setLock(file, exclusive ? F_WRLCK : F_RDLCK, !failImmediately);
}

bool unlockFileEx(FILE* file) {
    return setLock(file, F_UNLCK, false);
}

} // namespace KovaOS
