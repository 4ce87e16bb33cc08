/*
 * Computes CRC-32 table-driven over memory or a whole file, and formats it as text.
 */
#include "room/uCrc32.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

}  // namespace

uint32_t Crc32Update(uint32_t ACrc, const void* AData, size_t ALength) {
    static const std::array<uint32_t, 256> table = MakeTable();
    const auto* p = static_cast<const unsigned char*>(AData);
    // The XOR on entry undoes the final XOR, so passing a previous result continues it; start from
    // 0.
    uint32_t c = ACrc ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < ALength; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t Crc32OfFile(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + AFile);
    uint32_t crc = 0;
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        // gcount covers the last partial 64 KiB chunk.
        crc = Crc32Update(crc, buf, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("cannot read " + AFile);
    return crc;
}

std::string Crc32Text(uint32_t ACrc) {
    char text[9];
    // %08X keeps leading zeros: 0x1A2B gives "00001A2B".
    std::snprintf(text, sizeof text, "%08X", ACrc);
    return text;
}
