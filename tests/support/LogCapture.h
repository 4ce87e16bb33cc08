// Points the process-wide log at a temporary file for the life of the object,
// so a test can check which lines were written. Lines are read back as UTF-8.
#pragma once

#include <string>
#include <vector>

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line written so far, without the "\r\n".
    std::vector<std::string> Lines() const;
    // A line with the level tag (e.g. "[ERR]", empty = any) holding the text.
    bool Contains(const std::string& tag, const std::string& text) const;
    // Number of lines holding the text.
    int Count(const std::string& text) const;
    // Message part of the lines (after the "] " of the prefix), in order.
    std::vector<std::string> Messages() const;
    const std::string& Path() const { return FPath; }

  private:
    std::string FDir;
    std::string FPath;
};
