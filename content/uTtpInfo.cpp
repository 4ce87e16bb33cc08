/*
 * Swaps a theme file path for a file of the same name in a given folder, and falls back to the
 * original path on any miss or filesystem error.
 */
#include "content/uTtpInfo.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::string TTtpInfo::AdjustPath(const std::string& AFilePath, const std::string& ATtpImgPath) const {
    if (ATtpImgPath.empty()) return AFilePath;
    const size_t cut = AFilePath.find_last_of('/');
    const std::string name = cut == std::string::npos ? AFilePath : AFilePath.substr(cut + 1);
    // A path ending in '/' has no file name to look for.
    if (name.empty()) return AFilePath;
    std::error_code ec;
    if (!fs::is_directory(fs::path(ATtpImgPath), ec)) return AFilePath;
    std::string candidate = ATtpImgPath;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (fs::is_regular_file(fs::path(candidate), ec)) return candidate;
    return AFilePath;
}
