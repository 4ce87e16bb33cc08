// CRC-32 of an answer package as seat and room both state it: the zlib /
// ISO-HDLC polynomial (reflected 0xEDB88320, initial and final XOR all ones),
// written as eight upper-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

uint32_t Crc32Update(uint32_t ACrc, const void* AData, size_t ALength);
// Raises std::runtime_error when the file cannot be read.
uint32_t Crc32OfFile(const std::string& AFile);
std::string Crc32Text(uint32_t ACrc);
