#include "KernelFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The errno message without std::strerror's buffer, which threads share. The
// GNU strerror_r returns the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* StrerrorResult(const char*, const char* AResult) {
    return AResult;
}
[[maybe_unused]] const char* StrerrorResult(const char* ABuffer, int) {
    return ABuffer;
}
std::string ErrnoText(int AErr) {
    char buffer[256] = "";
    return StrerrorResult(buffer, strerror_r(AErr, buffer, sizeof buffer));
}

}  // namespace

int OpenRegularFile(const std::string& APath, size_t AMaxBytes, std::string& ADetail) {
    if (APath.empty()) {
        ADetail = "no file named";
        return -1;
    }
    // Non-blocking: opening a FIFO must not wait for a writer.
    const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        ADetail = ErrnoText(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ADetail = "not a regular file";
        close(fd);
        return -1;
    }
    if (static_cast<unsigned long long>(st.st_size) > AMaxBytes) {
        ADetail = "file of " + std::to_string(st.st_size) + " bytes is larger than the limit of " +
                  std::to_string(AMaxBytes);
        close(fd);
        return -1;
    }
    // Reads block again from here on (a regular file never waits anyway).
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ReadRegularFile(const std::string& APath, size_t AMaxBytes, std::string& AText, std::string& ADetail) {
    const int fd = OpenRegularFile(APath, AMaxBytes, ADetail);
    if (fd < 0) return false;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ADetail = ErrnoText(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        // The file may grow after the size check: the bound still holds.
        if (text.size() + static_cast<size_t>(n) > AMaxBytes) {
            ADetail = "file grew beyond the limit of " + std::to_string(AMaxBytes) + " bytes";
            close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    AText = std::move(text);
    return true;
}
