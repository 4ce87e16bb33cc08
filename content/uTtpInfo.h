// Lets a task ship its own copy of a theme file: a file of the same name in the
// task's "client" folder replaces the theme's.
#pragma once

#include <string>

class TTtpInfo {
  public:
    virtual ~TTtpInfo() = default;

    // AFilePath, unless the folder ATtpImgPath holds a regular file with the
    // same file name; then that file.
    std::string AdjustPath(const std::string& AFilePath, const std::string& ATtpImgPath) const;
};
