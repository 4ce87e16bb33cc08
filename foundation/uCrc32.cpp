/*
 * Computes the standard reflected CRC-32 through a 256-entry lookup table built once on first use;
 * Crc32 can be chained across pieces, and FileCrc32 uses that to read a file in 64 KiB blocks.
 */
#include "foundation/uCrc32.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Eight shift-and-xor steps give the CRC of the single byte i, so the main loop handles
        // one whole byte per table lookup.
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

}  // namespace

uint32_t Crc32(const void* AData, size_t ALength, uint32_t ACrc) {
    static const std::array<uint32_t, 256> table = MakeTable();
    const auto* p = static_cast<const unsigned char*>(AData);
    // Inverting on entry and exit lets a finished CRC be passed back in to continue, and makes a
    // start value of 0 act as the usual all-ones register.
    uint32_t c = ~ACrc;
    for (size_t i = 0; i < ALength; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

bool FileCrc32(const std::string& AFileName, uint32_t& ACrc) {
    std::ifstream in(AFileName, std::ios::binary);
    if (!in) return false;
    std::vector<char> buffer(1 << 16);
    uint32_t crc = 0;
    // The last read may be short; gcount still feeds those bytes, and only a bad stream, not end
    // of file, counts as failure.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crc = Crc32(buffer.data(), static_cast<size_t>(in.gcount()), crc);
    }
    if (in.bad()) return false;
    ACrc = crc;
    return true;
}

std::string Crc32Text(uint32_t ACrc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", ACrc);
    return text;
}
