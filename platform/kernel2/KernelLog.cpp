/*
 * Keeps one process-wide log file behind a mutex. KernelLogOpen opens the day's file for appending
 * and swaps it in, closing any earlier one. KernelLog formats a line, cut at 4095 characters,
 * stamps it with milliseconds and the process id, and writes and flushes it under the same mutex.
 * Lines go to stderr while no file is open.
 */
#include "KernelLog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace {

std::mutex gLogMu;
FILE* gLogFile = nullptr;

}  // namespace

bool KernelLogOpen(const std::string& ADir) {
    std::error_code ec;
    std::filesystem::create_directories(ADir, ec);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    // The date is taken once at open, so a process running past midnight keeps writing to the
    // earlier day's file.
    std::strftime(name, sizeof(name), "kernel2_%Y%m%d.log", &tm);
    FILE* f = std::fopen((std::filesystem::path(ADir) / name).c_str(), "a");
    if (!f) return false;
    std::lock_guard lk(gLogMu);
    if (gLogFile) std::fclose(gLogFile);
    gLogFile = f;
    return true;
}

void KernelLog(const char* ALevel, const char* AFmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, AFmt);
    std::vsnprintf(text, sizeof(text), AFmt, ap);
    va_end(ap);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard lk(gLogMu);
    FILE* out = gLogFile ? gLogFile : stderr;
    std::fprintf(out, "%s.%03ld [%d] %s %s\n", stamp, ts.tv_nsec / 1000000, static_cast<int>(getpid()),
                 ALevel, text);
    std::fflush(out);
}
