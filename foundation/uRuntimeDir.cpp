/*
 * Picks the per-user private folder by trying the candidates in order. Each one is accepted only
 * when IsPrivateDir approves it, and the folders are created first when they are missing.
 */
#include "foundation/uRuntimeDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool IsPrivateDir(const std::string& APath) {
    struct stat st {};
    // lstat examines a symbolic link itself, so a link to a folder fails S_ISDIR and is refused.
    if (APath.empty() || ::lstat(APath.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

namespace {

// A folder we create ourselves, or find already private.
bool MakePrivateDir(const std::string& APath) {
    // An entry that already exists is accepted only if it passes IsPrivateDir, so a folder made by
    // another user, or a link in its place, is refused.
    if (::mkdir(APath.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return IsPrivateDir(APath);
}

}  // namespace

std::string PrivateRuntimeDir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && IsPrivateDir(xdg)) return std::string(xdg) + "/";
    const std::string tmp = "/tmp/examclient-" + std::to_string(::getuid());
    if (MakePrivateDir(tmp)) return tmp + "/";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        const std::string own = std::string(home) + "/.examclient-run";
        if (MakePrivateDir(own)) return own + "/";
    }
    return std::string();
}
