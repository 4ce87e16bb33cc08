/*
 * Builds the tab-separated figure lines. Format renders printf text into a string, and Ratio and
 * Verdict produce two of the fields. Print passes each field through Field and writes the line
 * under a process-wide mutex.
 */
#include "bench/support/BenchFigure.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace benchfig {

namespace {

// Keeps a value from breaking the line's seven tab-separated fields.
std::string Field(const std::string& AValue) {
    if (AValue.empty()) return kNone;
    std::string out = AValue;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace

std::string Format(const char* AFormat, ...) {
    va_list args;
    va_start(args, AFormat);
    va_list again;
    va_copy(again, args);
    // The first pass only measures the length; it consumes args, which is why the copy made by
    // va_copy serves the second pass. For Format("%.2f ms", 1.5), n is 7, the buffer holds 8 with
    // the terminator, and the string keeps 7.
    const int n = std::vsnprintf(nullptr, 0, AFormat, args);
    va_end(args);
    std::string out;
    // An empty result or an encoding error (n <= 0) gives an empty string.
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), AFormat, again);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

std::string Ratio(double AOurs, double AReference) {
    return AReference > 0 ? Format("%.2fx", AOurs / AReference) : std::string(kNone);
}

const char* Verdict(bool AMet) {
    return AMet ? "PASS" : "FAIL";
}

void Print(const std::string& AName, const std::string& AOurs, const std::string& AReference,
           const std::string& ARatio, const std::string& AGoal, const std::string& AVerdict) {
    // A function-static mutex, so lines from different threads never interleave.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fflush(stdout);  // after the human output printed so far
    std::printf("figure\t%s\t%s\t%s\t%s\t%s\t%s\n", Field(AName).c_str(), Field(AOurs).c_str(),
                Field(AReference).c_str(), Field(ARatio).c_str(), Field(AGoal).c_str(),
                Field(AVerdict).c_str());
    std::fflush(stdout);
}

}  // namespace benchfig
