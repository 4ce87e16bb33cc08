/*
 * Turns a recording file into mono samples at the analysis rate. LoadAnalysisAudio opens the file
 * through OpenRegularFile and hands the descriptor to libsndfile. It checks the header's channel
 * count, rate and length against the bounds in AudioInput.h, then averages the channels block by
 * block. It passes the mono result to Resample, which convolves it with a Hann-windowed sinc read
 * from a table built once on first use.
 */
#include "AudioInput.h"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "KernelFiles.h"

namespace {

struct TSndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Kernel half-width in zero crossings of the low-pass; the table holds the
// windowed sinc at kTableSteps points per crossing, interpolated linearly.
constexpr int kZeroCrossings = 16;
constexpr int kTableSteps = 512;

std::vector<float> SincTable() {
    // Holds 16 * 512 + 2 = 8194 entries. Index 8192 is x = 16, where the window is already zero,
    // and the extra entry keeps the interpolation's i + 1 in range at the edge.
    std::vector<float> t(kZeroCrossings * kTableSteps + 2);
    for (size_t i = 0; i < t.size(); ++i) {
        double x = static_cast<double>(i) / kTableSteps;  // in zero crossings
        double sinc = x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        // The window falls to zero at 16 crossings, so taps at the edge of the kernel fade out
        // instead of stopping abruptly.
        double w = x >= kZeroCrossings ? 0.0 : 0.5 * (1.0 + std::cos(M_PI * x / kZeroCrossings));  // Hann
        t[i] = static_cast<float>(sinc * w);
    }
    return t;
}

}  // namespace

std::vector<float> Resample(const std::vector<float>& AIn, int AInRate, int AOutRate) {
    // Equal rates, empty input or a non-positive rate return a copy of the input unchanged.
    if (AInRate == AOutRate || AIn.empty() || AInRate <= 0 || AOutRate <= 0) return AIn;
    // A function-local static is initialised once, even when threads race to the first call.
    static const std::vector<float> table = SincTable();
    const double ratio = static_cast<double>(AOutRate) / AInRate;
    // Cut off just below the lower of the two Nyquist frequencies.
    const double fc = std::min(1.0, ratio) * 0.95;
    // Example for 44100 to 16000 Hz: ratio ≈ 0.3628, fc ≈ 0.3447 and halfWidth ≈ 46.4 input
    // samples, so about 93 taps per output sample. For 8000 to 16000 Hz, fc = 0.95 and halfWidth ≈
    // 16.8.
    const double halfWidth = kZeroCrossings / fc;  // in input samples
    // Example: 44100 input samples at 44100 Hz give floor(44100 * 0.3628...) = 16000 output
    // samples.
    const auto outCount = static_cast<size_t>(std::floor(AIn.size() * ratio));
    std::vector<float> out(outCount);
    const long last = static_cast<long>(AIn.size()) - 1;
    for (size_t n = 0; n < outCount; ++n) {
        // t is the output sample's position in input-sample units. lo and hi are clipped to the
        // input, so samples near either end use fewer taps.
        const double t = n / ratio;
        const long lo = std::max(0L, static_cast<long>(std::ceil(t - halfWidth)));
        const long hi = std::min(last, static_cast<long>(std::floor(t + halfWidth)));
        double acc = 0;
        for (long k = lo; k <= hi; ++k) {
            // The distance is scaled by fc into table steps. At the kernel's edge, halfWidth * fc
            // * 512 = 8192.
            const double pos = std::abs(t - k) * fc * kTableSteps;
            const auto i = static_cast<size_t>(pos);
            if (i + 1 >= table.size()) continue;
            const double frac = pos - i;
            acc += AIn[k] * (table[i] + (table[i + 1] - table[i]) * frac);
        }
        // A sinc narrowed by fc sums to about 1/fc over the input samples, so multiplying by fc
        // keeps the gain at one.
        out[n] = static_cast<float>(acc * fc);
    }
    return out;
}

TAudioLoad LoadAnalysisAudio(const std::string& APath, std::vector<float>& ASamples, std::string& ADetail) {
    ASamples.clear();
    const int fd = OpenRegularFile(APath, kMaxAudioFileBytes, ADetail);
    if (fd < 0) return TAudioLoad::Missing;
    SF_INFO info{};
    // With SF_TRUE, sf_close (via TSndCloser) also closes the descriptor from OpenRegularFile.
    std::unique_ptr<SNDFILE, TSndCloser> f(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!f) {
        // Given no handle, sf_strerror reports why the last open failed.
        ADetail = sf_strerror(nullptr);
        return TAudioLoad::Unreadable;
    }
    // The header's claims are checked before anything is allocated for them:
    // a rate of 1 Hz would make the resampler ask for gigabytes.
    if (info.channels <= 0 || info.channels > kMaxAudioChannels) {
        ADetail = "unsupported channel count " + std::to_string(info.channels);
        return TAudioLoad::Unreadable;
    }
    if (info.samplerate < kMinAudioRate || info.samplerate > kMaxAudioRate) {
        ADetail = "sample rate " + std::to_string(info.samplerate) + " Hz outside " +
                  std::to_string(kMinAudioRate) + ".." + std::to_string(kMaxAudioRate) + " Hz";
        return TAudioLoad::Unreadable;
    }
    if (info.frames <= 0) {
        ADetail = "no audio frames";
        return TAudioLoad::Unreadable;
    }
    // Example: 48000 Hz * 1800 s = 86,400,000 frames at most.
    const sf_count_t maxFrames = static_cast<sf_count_t>(info.samplerate) * kMaxAudioSeconds;
    if (info.frames > maxFrames) {
        ADetail = "recording longer than " + std::to_string(kMaxAudioSeconds) + " s";
        return TAudioLoad::Unreadable;
    }
    std::vector<float> mono;
    // The reservation is bounded because the header's frame count has already been checked.
    mono.reserve(static_cast<size_t>(info.frames));
    std::vector<float> block(4096 * static_cast<size_t>(info.channels));
    for (;;) {
        sf_count_t got = sf_readf_float(f.get(), block.data(), 4096);
        // A zero or negative count ends the loop, so a read error is treated like the end of the
        // data.
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            double sum = 0;
            // Frames are interleaved by channel and averaged. For example, stereo 0.5 and -0.1
            // give 0.2.
            for (int c = 0; c < info.channels; ++c) sum += block[i * info.channels + c];
            mono.push_back(static_cast<float>(sum / info.channels));
        }
        // A stream may deliver more than its header said.
        if (static_cast<sf_count_t>(mono.size()) > maxFrames) {
            ADetail = "recording longer than " + std::to_string(kMaxAudioSeconds) + " s";
            return TAudioLoad::Unreadable;
        }
    }
    if (mono.empty()) {
        ADetail = "no audio frames";
        return TAudioLoad::Unreadable;
    }
    ASamples = Resample(mono, info.samplerate, kAnalysisRate);
    return TAudioLoad::Ok;
}
