// Command-channel records as they come from the exam room.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "serverlink/uNetCmdManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string text(reinterpret_cast<const char*>(AData), ASize);
    try {
        const TNetCmd cmd = NetCmdFromJson(text);
        // What was read is written back and read again unchanged.
        const TNetCmd again = NetCmdFromJson(NetCmdToJson(cmd));
        if (again.sID != cmd.sID || again.sData != cmd.sData || again.eType != cmd.eType) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
