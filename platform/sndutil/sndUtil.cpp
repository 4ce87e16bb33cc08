// C entry points of the sound library. No exception leaves them.
#include "platform/sndutil/sndUtil.h"

#include <cstring>
#include <exception>
#include <string>

#include "platform/sndutil/uSndCore.h"

// This gives the entry points C linkage and default visibility, so they are exported even when the
// library hides other symbols.
#define SNDU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Any exception from the core becomes SND_ERR_ARG here, so none crosses the C boundary.
template <typename F>
int Guard(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return SND_ERR_ARG;
    }
}

}  // namespace

SNDU_EXPORT int sndSetParam(const char* key, const char* value) {
    // Null arguments are rejected before the shared core instance is touched.
    if (!key || !value) return SND_ERR_ARG;
    return Guard([&] { return TSndCore::Instance().SetParam(key, value); });
}

SNDU_EXPORT int sndPlay(const char* file, int* id, void* userData) {
    if (!file) return SND_ERR_ARG;
    return Guard([&] { return TSndCore::Instance().Play(file, id, userData); });
}

SNDU_EXPORT int sndSyncPlay(const char* file) {
    if (!file) return SND_ERR_ARG;
    return Guard([&] { return TSndCore::Instance().SyncPlay(file); });
}

SNDU_EXPORT int sndRecord(const char* file, int duration, void* userData) {
    if (!file) return SND_ERR_ARG;
    return Guard([&] { return TSndCore::Instance().Record(file, duration, userData); });
}

SNDU_EXPORT int sndStop(void) {
    // Only a result of 1 passes through; any other result, including the error code from a caught
    // exception, becomes 0.
    return Guard([] { return TSndCore::Instance().Stop(); }) == 1 ? 1 : 0;
}

SNDU_EXPORT int sndScanfile(const char* file, int* id, void* userData) {
    if (!file) return SND_ERR_ARG;
    return Guard([&] { return TSndCore::Instance().Scan(file, id, userData); });
}

SNDU_EXPORT int sndAudiocheck(const char* file, int* id, void* userData) {
    if (!file) return SND_ERR_ARG;
    return Guard([&] { return TSndCore::Instance().AudioCheck(file, id, userData); });
}

SNDU_EXPORT int sndGetInfo(const char* key, char* out, int outLen) {
    if (!key || !out || outLen <= 0) return SND_ERR_ARG;
    return Guard([&] {
        std::string text;
        // A nonzero result from the core is returned and out is left unwritten.
        const int rc = TSndCore::Instance().GetInfo(key, text);
        if (rc != 0) return rc;
        // At most outLen - 1 bytes are copied and the text is always terminated. With outLen 4,
        // "hello" becomes "hel".
        const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(outLen) - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
        return 0;
    });
}
