/*
 * Resolves outside paths to absolute, symlink-free text and tests whether one lies in or below any
 * listed folder, so ".." or links cannot escape.
 */
#include "foundation/uPathGuard.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string ResolvedPath(const std::string& APath) {
    if (APath.empty() || APath.find('\0') != std::string::npos) return "";
    const fs::path path(APath);
    if (!path.is_absolute()) return "";
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return "";
    resolved = resolved.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool IsPathInside(const std::string& APath, const std::vector<std::string>& AFolders) {
    const std::string path = ResolvedPath(APath);
    if (path.empty()) return false;
    for (const std::string& folder : AFolders) {
        const std::string root = ResolvedPath(folder);
        if (root.empty()) continue;
        if (path == root) return true;
        // The separator check stops matches on a shared prefix of names: root "/data" holds
        // "/data/x" but not "/database". Root "/" holds every resolved path, because the check
        // would otherwise need "//".
        if (root == "/" || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/'))
            return true;
    }
    return false;
}
