/* Fault injection for the seat's reliability tests, loaded with LD_PRELOAD
 * into the client and everything it starts (7-Zip, the kernel).
 *
 *   EC_FAULT_RENAME_SUFFIX, EC_FAULT_RENAME_NTH, EC_FAULT_RENAME_MARK:
 *     the Nth rename() whose target ends with the suffix first creates the
 *     mark file, then stalls for a minute: the test kills the client right at
 *     the point where the new package replaces the old one.
 *   EC_FAULT_RENAME_AFTER_FILE, EC_FAULT_RENAME_AFTER_TEXT: instead of the
 *     Nth, the first such rename once that file holds that text (which pack
 *     comes when depends on timing; what the seat has recorded does not).
 *   EC_FAULT_ENOSPC_DIR:
 *     every write into a file under that folder fails with ENOSPC (a full
 *     disk for one folder, without a small file system and root).
 *   EC_FAULT_EROFS_DIR:
 *     opening a file under that folder for writing, renaming into or out of
 *     it and unlinking in it fail with EROFS (root ignores permission bits,
 *     so a read-only folder is staged here).
 *   EC_FAULT_ARM: when set, the two folder faults hold only while that file
 *     exists (the test arms them in the middle of the exam).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* The next definition of each function, looked up on first use. Several
 * threads may make that first call at once: the slots are atomic. */
typedef void (*AnyFn)(void);
static AnyFn Real(_Atomic(AnyFn)* ASlot, const char* AName) {
    AnyFn fn = atomic_load_explicit(ASlot, memory_order_acquire);
    if (!fn) {
        fn = (AnyFn)dlsym(RTLD_NEXT, AName);
        atomic_store_explicit(ASlot, fn, memory_order_release);
    }
    return fn;
}
static _Atomic(AnyFn) real_rename, real_open, real_open64, real_openat, real_unlink, real_write,
    real_pwrite64, real_pwrite, real_writev;

static int EndsWith(const char* AText, const char* ASuffix) {
    const size_t n = strlen(AText), m = strlen(ASuffix);
    return n >= m && strcmp(AText + n - m, ASuffix) == 0;
}

static int Armed(void) {
    const char* arm = getenv("EC_FAULT_ARM");
    return !arm || !*arm || access(arm, F_OK) == 0;
}

/* True when APath lies under the folder named by the variable AVar. */
static int Under(const char* AVar, const char* APath) {
    const char* dir = getenv(AVar);
    return dir && *dir && APath && strncmp(APath, dir, strlen(dir)) == 0 && Armed();
}

static atomic_int renames;
static atomic_int stalled;

/* True when the file named by AFileVar holds the text named by ATextVar. */
static int FileHolds(const char* AFileVar, const char* ATextVar) {
    const char* file = getenv(AFileVar);
    const char* text = getenv(ATextVar);
    if (!file || !*file || !text || !*text) return 0;
    FILE* f = fopen(file, "re");
    if (!f) return 0;
    const size_t size = 1 << 20;
    char* buf = malloc(size);
    const size_t n = buf ? fread(buf, 1, size - 1, f) : 0;
    fclose(f);
    if (!buf) return 0;
    buf[n] = 0;
    const int found = strstr(buf, text) != NULL;
    free(buf);
    return found;
}

int rename(const char* AOld, const char* ANew) {
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))Real(&real_rename, "rename");
    const char* suffix = getenv("EC_FAULT_RENAME_SUFFIX");
    if (suffix && *suffix && ANew && EndsWith(ANew, suffix)) {
        const char* nth = getenv("EC_FAULT_RENAME_NTH");
        const int count = atomic_fetch_add(&renames, 1) + 1;
        const int after = getenv("EC_FAULT_RENAME_AFTER_FILE") != NULL;
        if (after ? FileHolds("EC_FAULT_RENAME_AFTER_FILE", "EC_FAULT_RENAME_AFTER_TEXT") &&
                        atomic_exchange(&stalled, 1) == 0
                  : nth && atoi(nth) == count) {
            const char* mark = getenv("EC_FAULT_RENAME_MARK");
            if (mark) {
                const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0) close(fd);
            }
            struct timespec t = {60, 0};
            while (nanosleep(&t, &t) != 0 && errno == EINTR) {
            }
        }
    }
    if (Under("EC_FAULT_EROFS_DIR", AOld) || Under("EC_FAULT_EROFS_DIR", ANew)) {
        errno = EROFS;
        return -1;
    }
    return real(AOld, ANew);
}

static int Writes(int AFlags) {
    return (AFlags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

int open(const char* APath, int AFlags, ...) {
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))Real(&real_open, "open");
    va_list ap;
    va_start(ap, AFlags);
    const mode_t mode = (AFlags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (Writes(AFlags) && Under("EC_FAULT_EROFS_DIR", APath)) {
        errno = EROFS;
        return -1;
    }
    return real(APath, AFlags, mode);
}

int open64(const char* APath, int AFlags, ...) {
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))Real(&real_open64, "open64");
    va_list ap;
    va_start(ap, AFlags);
    const mode_t mode = (AFlags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (Writes(AFlags) && Under("EC_FAULT_EROFS_DIR", APath)) {
        errno = EROFS;
        return -1;
    }
    return real(APath, AFlags, mode);
}

int openat(int ADir, const char* APath, int AFlags, ...) {
    int (*real)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))Real(&real_openat, "openat");
    va_list ap;
    va_start(ap, AFlags);
    const mode_t mode = (AFlags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (Writes(AFlags) && APath[0] == '/' && Under("EC_FAULT_EROFS_DIR", APath)) {
        errno = EROFS;
        return -1;
    }
    return real(ADir, APath, AFlags, mode);
}

int unlink(const char* APath) {
    int (*real)(const char*) = (int (*)(const char*))Real(&real_unlink, "unlink");
    if (Under("EC_FAULT_EROFS_DIR", APath)) {
        errno = EROFS;
        return -1;
    }
    return real(APath);
}

/* True when fd is a file under EC_FAULT_ENOSPC_DIR. */
static int Full(int fd) {
    const char* dir = getenv("EC_FAULT_ENOSPC_DIR");
    if (!dir || !*dir || !Armed()) return 0;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return strncmp(path, dir, strlen(dir)) == 0;
}

ssize_t write(int fd, const void* buf, size_t count) {
    ssize_t (*real)(int, const void*, size_t) =
        (ssize_t(*)(int, const void*, size_t))Real(&real_write, "write");
    if (count > 0 && Full(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
    ssize_t (*real)(int, const void*, size_t, off_t) =
        (ssize_t(*)(int, const void*, size_t, off_t))Real(&real_pwrite64, "pwrite64");
    if (count > 0 && Full(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    ssize_t (*real)(int, const void*, size_t, off_t) =
        (ssize_t(*)(int, const void*, size_t, off_t))Real(&real_pwrite, "pwrite");
    if (count > 0 && Full(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    ssize_t (*real)(int, const struct iovec*, int) =
        (ssize_t(*)(int, const struct iovec*, int))Real(&real_writev, "writev");
    if (iovcnt > 0 && Full(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, iov, iovcnt);
}
