// Process-wide log. Any thread may call the Global* functions; the format is
// printf-style and checked at compile time. Texts are UTF-8; the file holds
// them in the system ANSI code page.
#pragma once

void GlobalLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GlobalLogWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GlobalLogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GlobalLogVerbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
