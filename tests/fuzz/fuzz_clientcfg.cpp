// The configuration file's XML.
#include <cstdint>
#include <string>

#include "foundation/uClientCfg.h"

// Feeds the bytes as one XML string; the load result is ignored, so only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TClientCfg cfg;
    cfg.LoadFromXmlString(std::string(reinterpret_cast<const char*>(AData), ASize));
    return 0;
}
