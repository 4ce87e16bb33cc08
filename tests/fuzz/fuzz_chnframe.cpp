// The channel's frame reader, fed the bytes in two pieces as a socket may
// deliver them.
#include <cstdint>
#include <string>

#include "chnFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(AData + 1), ASize - 1);
    const size_t cut = bytes.empty() ? 0 : AData[0] % (bytes.size() + 1);
    std::string in;
    size_t total = 0;
    auto onFrame = [&](int, const std::string& AText) {
        total += 8 + AText.size();
        return true;
    };
    in.append(bytes, 0, cut);
    if (!chn::TakeFrames(in, 1u << 20, onFrame)) return 0;
    in.append(bytes, cut, std::string::npos);
    if (!chn::TakeFrames(in, 1u << 20, onFrame)) return 0;
    // Every byte is in a frame taken or in the partial frame left.
    if (total + in.size() != bytes.size()) __builtin_trap();
    return 0;
}
