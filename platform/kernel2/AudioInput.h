// Reads a recording for analysis: any format libsndfile reads, mixed down to
// mono and resampled to the analysis rate.
#pragma once

#include <string>
#include <vector>

inline constexpr int kAnalysisRate = 16000;

enum class TAudioLoad { Ok, Missing, Unreadable };

// On Ok, ASamples holds mono samples in -1..1 at kAnalysisRate.
TAudioLoad LoadAnalysisAudio(const std::string& APath, std::vector<float>& ASamples, std::string& ADetail);

// Band-limited (windowed-sinc) sample-rate conversion of mono samples.
std::vector<float> Resample(const std::vector<float>& AIn, int AInRate, int AOutRate);
