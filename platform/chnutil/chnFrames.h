// The channel's frame format, shared by both ends and the frame reader's
// fuzzing harness: a little-endian u32 message number, a little-endian u32
// text length, then the text.
#pragma once

#include <cstdint>
#include <string>

namespace chn {

inline void PutU32(std::string& AOut, uint32_t AValue) {
    for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<char>((AValue >> (8 * i)) & 0xFF));
}

inline uint32_t GetU32(const char* AIn) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(AIn[i])) << (8 * i);
    return v;
}

// Any thread (on its own buffer). Hands every complete frame at the front of
// AIn to AOnFrame(msg, text) and removes it; a partial frame stays for more
// bytes. AOnFrame returns false to stop early. False when a frame announces
// more than AMaxText bytes: the stream cannot be trusted any further.
template <class TOnFrame>
bool TakeFrames(std::string& AIn, uint32_t AMaxText, TOnFrame&& AOnFrame) {
    size_t pos = 0;
    bool ok = true;
    while (AIn.size() - pos >= 8) {
        const uint32_t len = GetU32(AIn.data() + pos + 4);
        if (len > AMaxText) {
            ok = false;
            break;
        }
        if (AIn.size() - pos - 8 < len) break;
        const int msg = static_cast<int>(GetU32(AIn.data() + pos));
        std::string text = AIn.substr(pos + 8, len);
        pos += 8 + len;
        if (!AOnFrame(msg, std::move(text))) break;
    }
    AIn.erase(0, pos);
    return ok;
}

}  // namespace chn
