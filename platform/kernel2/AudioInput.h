// Reads a recording for analysis: any format libsndfile reads, mixed down to
// mono and resampled to the analysis rate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

inline constexpr int kAnalysisRate = 16000;

// What a recording may be: checked on the file and its header before any
// sample is read.
inline constexpr size_t kMaxAudioFileBytes = size_t{256} * 1024 * 1024;
inline constexpr int kMinAudioRate = 4000;
inline constexpr int kMaxAudioRate = 192000;
inline constexpr int kMaxAudioChannels = 16;
inline constexpr int kMaxAudioSeconds = 30 * 60;

enum class TAudioLoad { Ok, Missing, Unreadable };

// On Ok, ASamples holds mono samples in -1..1 at kAnalysisRate. Missing: not
// a regular file within the size bound; Unreadable: not audio, or a header
// outside the bounds above. ADetail says why.
TAudioLoad LoadAnalysisAudio(const std::string& APath, std::vector<float>& ASamples, std::string& ADetail);

// Band-limited (windowed-sinc) sample-rate conversion of mono samples.
std::vector<float> Resample(const std::vector<float>& AIn, int AInRate, int AOutRate);
