/*
 * Converts between raw ALSA control values and percent, and reads or sets the volume of the
 * default card. Each call opens its own mixer handle, finds the control, works on it and closes
 * the handle when the unique_ptr goes out of scope, so nothing is kept between calls. Getters read
 * the front-left channel. Setters write all channels and turn the control's switch on first.
 */
#include "engines/mixerUtils.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Nearest integer, halves to the even neighbour (independent of the FPU mode).
double RoundHalfEven(double v) {
    const double r = std::round(v);
    // For 2.5, std::round gives 3, but the fraction is exactly 0.5, so the result is 2*round(1.25)
    // = 2. For 3.5 it is 2*round(1.75) = 4, and for -2.5 it is 2*round(-1.25) = -2.
    if (std::fabs(v - std::trunc(v)) == 0.5) return 2.0 * std::round(v / 2.0);
    return r;
}

}  // namespace

int MixerRawToPercent(long ARaw, long AMin, long AMax) {
    if (AMax <= AMin) return 0;
    // The raw value is clamped first, so the result is always in 0-100. For example, raw 20 in [0,
    // 31] gives 2000/31 = 64.52, which rounds to 65.
    const double v =
        static_cast<double>(std::clamp(ARaw, AMin, AMax) - AMin) * 100.0 / static_cast<double>(AMax - AMin);
    return static_cast<int>(RoundHalfEven(v));
}

long MixerPercentToRaw(int APercent, long AMin, long AMax) {
    if (AMax <= AMin) return AMin;
    // Scaled over the whole range so a control whose minimum is not zero
    // still ends at its maximum for 100 %.
    const double v =
        static_cast<double>(std::clamp(APercent, 0, 100)) * static_cast<double>(AMax - AMin) / 100.0;
    // For 50 % of [-10, 21], v = 50*31/100 = 15.5, which rounds half to even to 16, so the raw
    // value is -10+16 = 6.
    return AMin + static_cast<long>(RoundHalfEven(v));
}

namespace {

struct TMixerCloser {
    void operator()(snd_mixer_t* m) const { snd_mixer_close(m); }
};
using TMixer = std::unique_ptr<snd_mixer_t, TMixerCloser>;

TMixer OpenDefaultMixer() {
    // Without a sound card there is nothing to open (and ALSA would print
    // its configuration errors on every call).
    int card = -1;
    if (snd_card_next(&card) < 0 || card < 0) return nullptr;
    snd_mixer_t* raw = nullptr;
    if (snd_mixer_open(&raw, 0) < 0) return nullptr;
    // The handle is wrapped right after opening, so every failing step below closes it on return.
    TMixer m(raw);
    if (snd_mixer_attach(raw, "default") < 0 || snd_mixer_selem_register(raw, nullptr, nullptr) < 0 ||
        snd_mixer_load(raw) < 0)
        return nullptr;
    return m;
}

// Looks up index 0 of the named simple element. An element without volume in the wanted direction
// counts as absent, so FindControl moves on to its fallback name.
snd_mixer_elem_t* FindElem(snd_mixer_t* m, const char* name, bool capture) {
    snd_mixer_selem_id_t* sid = nullptr;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_index(sid, 0);
    snd_mixer_selem_id_set_name(sid, name);
    snd_mixer_elem_t* e = snd_mixer_find_selem(m, sid);
    if (!e) return nullptr;
    const bool hasVolume =
        capture ? snd_mixer_selem_has_capture_volume(e) : snd_mixer_selem_has_playback_volume(e);
    return hasVolume ? e : nullptr;
}

snd_mixer_elem_t* FindControl(snd_mixer_t* m, bool capture) {
    if (capture) {
        if (auto* e = FindElem(m, "Capture", true)) return e;
        return FindElem(m, "Mic", true);
    }
    if (auto* e = FindElem(m, "Master", false)) return e;
    return FindElem(m, "PCM", false);
}

bool GetVolume(bool capture, int& APercent) {
    TMixer m = OpenDefaultMixer();
    if (!m) return false;
    snd_mixer_elem_t* e = FindControl(m.get(), capture);
    if (!e) return false;
    long lo = 0, hi = 0, value = 0;
    const auto ch = SND_MIXER_SCHN_FRONT_LEFT;  // also the mono channel
    if (capture) {
        if (snd_mixer_selem_get_capture_volume_range(e, &lo, &hi) < 0 ||
            snd_mixer_selem_get_capture_volume(e, ch, &value) < 0)
            return false;
    } else {
        if (snd_mixer_selem_get_playback_volume_range(e, &lo, &hi) < 0 ||
            snd_mixer_selem_get_playback_volume(e, ch, &value) < 0)
            return false;
    }
    // With an empty range MixerRawToPercent would give 0, so the getter reports failure instead
    // and leaves APercent as the caller set it.
    if (hi <= lo) return false;
    APercent = MixerRawToPercent(value, lo, hi);
    return true;
}

bool SetVolume(bool capture, int APercent) {
    TMixer m = OpenDefaultMixer();
    if (!m) return false;
    snd_mixer_elem_t* e = FindControl(m.get(), capture);
    if (!e) return false;
    long lo = 0, hi = 0;
    if (capture) {
        if (snd_mixer_selem_get_capture_volume_range(e, &lo, &hi) < 0 || hi <= lo) return false;
        if (snd_mixer_selem_has_capture_switch(e)) snd_mixer_selem_set_capture_switch_all(e, 1);
        return snd_mixer_selem_set_capture_volume_all(e, MixerPercentToRaw(APercent, lo, hi)) == 0;
    }
    if (snd_mixer_selem_get_playback_volume_range(e, &lo, &hi) < 0 || hi <= lo) return false;
    if (snd_mixer_selem_has_playback_switch(e)) snd_mixer_selem_set_playback_switch_all(e, 1);
    return snd_mixer_selem_set_playback_volume_all(e, MixerPercentToRaw(APercent, lo, hi)) == 0;
}

}  // namespace

bool GetPlayVolume(int& APercent) {
    return GetVolume(false, APercent);
}
bool SetPlayVolume(int APercent) {
    return SetVolume(false, APercent);
}
bool GetRecordVolume(int& APercent) {
    return GetVolume(true, APercent);
}
bool SetRecordVolume(int APercent) {
    return SetVolume(true, APercent);
}
