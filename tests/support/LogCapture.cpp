/*
 * Redirects the process-wide log to test.log inside a fresh temporary folder in the constructor,
 * and closes the log and deletes the folder in the destructor. Each query rereads the whole file,
 * converts it from the ANSI code page to UTF-8 and splits it on "\r\n". Results therefore reflect
 * every line written up to that call.
 */
#include "support/LogCapture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/uCodePage.h"
#include "foundation/uLogger.h"

namespace fs = std::filesystem;

LogCapture::LogCapture() {
    std::string tmpl = (fs::temp_directory_path() / "ec-log-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the template is held in a writable
    // std::string.
    if (mkdtemp(tmpl.data())) FDir = tmpl;
    FPath = FDir + "/test.log";
    // Log file given directly: the default settings apply (Error, Warning, Info; file only).
    OpenGlobalLog(FPath, false, "");
}

LogCapture::~LogCapture() {
    CloseGlobalLog();
    std::error_code ec;
    if (!FDir.empty()) fs::remove_all(FDir, ec);
}

std::vector<std::string> LogCapture::Lines() const {
    std::ifstream in(FPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = AnsiToUtf8(ss.str());
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Adding 2 steps past the separator, and a last line without "\r\n" still ends the loop.
        // For example, "a\r\nb" gives "a" and "b".
        start = end + 2;
    }
    return lines;
}

bool LogCapture::Contains(const std::string& tag, const std::string& text) const {
    for (const auto& line : Lines()) {
        if ((tag.empty() || line.find(tag) != std::string::npos) && line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

int LogCapture::Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : Lines()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
        // Lines that do not start with '[' or that lack "] " are left out. For example, "[ERR]
        // disk full" yields "disk full".
        if (line.empty() || line[0] != '[') continue;
        size_t pos = line.find("] ");
        if (pos != std::string::npos) out.push_back(line.substr(pos + 2));
    }
    return out;
}
