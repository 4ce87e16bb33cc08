// Placeholder until the full logger lands: lines go to stderr.
#include "foundation/uLogger.h"

#include <cstdarg>
#include <cstdio>

namespace {
void Emit(const char* tag, const char* fmt, va_list ap) {
    std::fprintf(stderr, "[%s] ", tag);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}
}  // namespace

#define EC_LOG_FN(name, tag)        \
    void name(const char* fmt, ...) { \
        va_list ap;                  \
        va_start(ap, fmt);           \
        Emit(tag, fmt, ap);          \
        va_end(ap);                  \
    }
EC_LOG_FN(GlobalLogError, "ERR")
EC_LOG_FN(GlobalLogWarning, "WAN")
EC_LOG_FN(GlobalLogInfo, "INF")
EC_LOG_FN(GlobalLogVerbose, "VBS")
