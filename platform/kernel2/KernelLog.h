// The kernel's own log: one file per day in <kernel folder>/log/. Thread-safe.
#pragma once

#include <string>

// Opens (creating the folder) "<dir>/kernel2_YYYYMMDD.log"; without a call,
// lines go to stderr.
bool KernelLogOpen(const std::string& ADir);
void KernelLog(const char* ALevel, const char* AFmt, ...) __attribute__((format(printf, 2, 3)));
