// CRC-32 (the zlib/PNG/7-Zip polynomial, reflected, ~0 in and out) of a buffer
// or a file: what the seat and the exam room compare for an answer package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Continues ACrc (0 to start) over the bytes.
uint32_t Crc32(const void* AData, size_t ALength, uint32_t ACrc = 0);
// False when the file cannot be read to its end.
bool FileCrc32(const std::string& AFileName, uint32_t& ACrc);
// Eight upper-case hex digits, the form sent as an answer package's CRC code.
std::string Crc32Text(uint32_t ACrc);
