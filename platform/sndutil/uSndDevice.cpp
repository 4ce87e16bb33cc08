/*
 * Opens sound devices for capture or playback and gives both kinds the same blocking, frame-based
 * read and write calls. OpenSndDevice resolves the backend from the settings. On the virtual path
 * it may fail on purpose, loads any capture file as mono at the device rate, and builds a
 * TVirtualSndDevice paced by the steady clock. On the ALSA path it opens the named PCM as
 * interleaved signed 16-bit with 100 ms latency and hands the handle to TAlsaSndDevice, which
 * closes it on destruction. A frame is one sample per channel, so pointers advance by count ×
 * channels samples.
 */
#include "platform/sndutil/uSndDevice.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

// Reads a sound file as mono 16-bit at `rate` (linear resampling).
bool LoadMono(const std::string& path, int rate, std::vector<int16_t>& out, std::string& err) {
    SF_INFO info{};
    // A zeroed SF_INFO is what sf_open expects for reading; on failure sf_strerror(nullptr)
    // reports the error of that last open.
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        err = "cannot open capture file " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Holds frames × channels interleaved floats, which sf_readf_float delivers nominally in the
    // range -1 to 1.
    std::vector<float> all(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    // A short read leaves got below info.frames, so only the frames actually read are mixed; a
    // negative count yields no samples.
    std::vector<float> mono(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float s = 0;
        // Downmix by averaging, e.g. stereo 0.5 and -0.1 give 0.2.
        for (int c = 0; c < info.channels; ++c) s += all[i * info.channels + c];
        mono[i] = s / info.channels;
    }
    // step is source samples per output sample; a 44100 Hz file read at rate 16000 gives step
    // 2.75625, and 44100 source frames become 16000 output samples.
    const double step = static_cast<double>(info.samplerate) / rate;
    const std::size_t n = mono.empty() ? 0 : static_cast<std::size_t>(mono.size() / step);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Linear interpolation between source samples k and k+1, e.g. i = 3 gives pos 8.26875, k =
        // 8, t = 0.26875; the last sample pairs with itself.
        const double pos = i * step;
        const auto k = static_cast<std::size_t>(pos);
        const double t = pos - k;
        const float a = mono[k], b = k + 1 < mono.size() ? mono[k + 1] : a;
        // Clamping keeps full-scale and louder input from wrapping, so +1.0 maps to 32767.
        const double v = std::clamp((a + t * (b - a)) * 32767.0, -32768.0, 32767.0);
        out[i] = static_cast<int16_t>(std::lround(v));
    }
    return true;
}

// Owns the PCM handle it is given and closes it exactly once, in the destructor.
class TAlsaSndDevice : public TSndDevice {
  public:
    explicit TAlsaSndDevice(snd_pcm_t* pcm, int channels) : FPcm(pcm), FChannels(channels) {}
    ~TAlsaSndDevice() override { snd_pcm_close(FPcm); }

    bool Read(int16_t* frames, std::size_t count, std::string& err) override {
        while (count > 0) {
            // snd_pcm_readi may return fewer frames than asked, so the loop continues from where
            // it stopped. An error such as an overrun goes to snd_pcm_recover (third argument 1:
            // silent), and on success the same remaining chunk is retried. The message reports the
            // original error, not the recovery's.
            const snd_pcm_sframes_t n = snd_pcm_readi(FPcm, frames, count);
            if (n < 0) {
                if (snd_pcm_recover(FPcm, static_cast<int>(n), 1) < 0) {
                    err = std::string("capture failed: ") + snd_strerror(static_cast<int>(n));
                    return false;
                }
                continue;
            }
            frames += n * FChannels;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool Write(const int16_t* frames, std::size_t count, std::string& err) override {
        while (count > 0) {
            // Same pattern as Read: short writes continue, and an underrun is recovered and the
            // chunk retried.
            const snd_pcm_sframes_t n = snd_pcm_writei(FPcm, frames, count);
            if (n < 0) {
                if (snd_pcm_recover(FPcm, static_cast<int>(n), 1) < 0) {
                    err = std::string("playback failed: ") + snd_strerror(static_cast<int>(n));
                    return false;
                }
                continue;
            }
            frames += n * FChannels;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void SetPaused(bool paused) override {
        // snd_pcm_pause returns 0 only when the device supports pausing; otherwise the fallback
        // below runs.
        if (snd_pcm_pause(FPcm, paused ? 1 : 0) == 0) return;
        // Devices that cannot pause drop what is queued and start again.
        if (paused)
            snd_pcm_drop(FPcm);
        else
            snd_pcm_prepare(FPcm);
    }

    // Blocks until the queued playback frames have been played.
    void Drain() override { snd_pcm_drain(FPcm); }

  private:
    snd_pcm_t* FPcm;
    int FChannels;
};

}  // namespace

TVirtualSndDevice::TVirtualSndDevice(int rate, int channels, std::vector<int16_t> source, bool loop,
                                     long failAfterMs)
    : FRate(rate),
      FChannels(channels),
      FSource(std::move(source)),
      FLoop(loop),
      FFailAfterMs(failAfterMs),
      FStart(std::chrono::steady_clock::now()) {}

// Counts the frames before checking, so once the limit is reached every later call fails too. With
// rate 16000 and 500 ms the test is FFrames × 1000 ≥ 8,000,000, met at 8000 frames.
bool TVirtualSndDevice::Advance(std::size_t count, std::string& err) {
    FFrames += count;
    if (FFailAfterMs > 0 && FFrames * 1000 >= static_cast<std::uint64_t>(FFailAfterMs) * FRate) {
        err = "virtual device failure";
        return false;
    }
    // The due time is measured from FStart, not from the previous call, so a late caller sleeps
    // less and drift never accumulates; 8000 frames at 16000 Hz are due 500000 µs after start.
    const auto due =
        FStart + std::chrono::microseconds(FFrames * 1000000 / static_cast<std::uint64_t>(FRate));
    std::this_thread::sleep_until(due);
    return true;
}

bool TVirtualSndDevice::Read(int16_t* frames, std::size_t count, std::string& err) {
    if (!Advance(count, err)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        int16_t s = 0;
        // When the source runs out it rewinds if looping; otherwise the frame stays silent. An
        // empty source gives silence either way.
        if (FSourcePos >= FSource.size() && FLoop) FSourcePos = 0;
        if (FSourcePos < FSource.size()) s = FSource[FSourcePos++];
        // The mono sample is copied into every channel of the frame.
        for (int c = 0; c < FChannels; ++c) frames[i * FChannels + c] = s;
    }
    return true;
}

// The data is discarded; only the pacing and the failure limit apply.
bool TVirtualSndDevice::Write(const int16_t*, std::size_t count, std::string& err) {
    return Advance(count, err);
}

void TVirtualSndDevice::SetPaused(bool paused) {
    // The clock restarts where it stopped, so a pause does not make the
    // device hurry to catch up.
    if (!paused)
        FStart = std::chrono::steady_clock::now() -
                 std::chrono::microseconds(FFrames * 1000000 / static_cast<std::uint64_t>(FRate));
}

std::unique_ptr<TSndDevice> OpenSndDevice(const TSndSettings& settings, bool capture, int rate, int channels,
                                          std::string& err) {
    if (ResolveSndBackend(settings) == "virtual") {
        if (settings.VirtualFailOpen) {
            err = "virtual device set to fail on open";
            return nullptr;
        }
        std::vector<int16_t> source;
        // Only capture loads the file; playback and an empty file name get an empty source, which
        // plays as silence. LoadMono fills err on failure.
        if (capture && !settings.VirtualCaptureFile.empty() &&
            !LoadMono(settings.VirtualCaptureFile, rate, source, err))
            return nullptr;
        return std::make_unique<TVirtualSndDevice>(rate, channels, std::move(source),
                                                   settings.VirtualCaptureLoop, settings.VirtualFailAfterMs);
    }
    const std::string& name = capture ? settings.CaptureDevice : settings.PlaybackDevice;
    snd_pcm_t* pcm = nullptr;
    // The device name follows the direction: CaptureDevice for capture, PlaybackDevice for
    // playback.
    int rc = snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) {
        err = "cannot open ALSA device " + name + ": " + snd_strerror(rc);
        return nullptr;
    }
    // Soft resampling (1) lets ALSA convert when the hardware lacks the rate; the latency is
    // 100000 µs.
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                            static_cast<unsigned>(channels), static_cast<unsigned>(rate), 1, 100000);
    if (rc < 0) {
        err = "cannot set up ALSA device " + name + ": " + snd_strerror(rc);
        // No wrapper owns the handle yet, so it is closed here.
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<TAlsaSndDevice>(pcm, channels);
}
