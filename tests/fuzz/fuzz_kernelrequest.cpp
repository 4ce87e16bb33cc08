// kernel2's client evaluation requests and score-check requests.
#include <cstdint>
#include <string>

#include "KernelService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string text(reinterpret_cast<const char*>(AData), ASize);
    TEvalRequest request;
    ParseEvalRequest(text, request);
    // The score check reads its file only within the kernel's bounds.
    TKernelService service;
    int msg = 0;
    std::string reply;
    service.Handle(0, text, msg, reply);
    return 0;
}
