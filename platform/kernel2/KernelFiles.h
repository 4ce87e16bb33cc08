// The kernel's door to files named by requests: only regular files of a
// bounded size are opened, so a device (/dev/zero), a pipe or a huge file
// fails at once with a reason instead of exhausting memory or blocking.
#pragma once

#include <cstddef>
#include <string>

// Any thread. Opens APath read-only when it is a regular file of at most
// AMaxBytes; returns the descriptor (the caller closes it) or -1 with ADetail
// saying why.
int OpenRegularFile(const std::string& APath, size_t AMaxBytes, std::string& ADetail);

// Any thread. The whole text of such a file; false with ADetail on failure.
bool ReadRegularFile(const std::string& APath, size_t AMaxBytes, std::string& AText, std::string& ADetail);
