// kernel2's audio input: the bytes as a recording file (an in-memory file, so
// that the harness reads through the same door as the kernel).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AudioInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const int fd = memfd_create("fuzz_audio", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < ASize) {
        const ssize_t n = write(fd, AData + done, ASize - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::vector<float> samples;
    std::string detail;
    LoadAnalysisAudio("/proc/self/fd/" + std::to_string(fd), samples, detail);
    close(fd);
    return 0;
}
