// The machine-readable line a benchmark prints for each of its figures,
// beside its own human output:
//   figure<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal<TAB>verdict
// Values are preformatted text with their units; the verdict is PASS, FAIL,
// or "-" when the figure has no goal. ./bench.sh collects these lines from
// every benchmark into one table. Any thread; one line is written at a time.
#pragma once

#include <string>

namespace benchfig {

inline constexpr const char* kNone = "-";

// printf into a std::string.
std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

// "1.23x" for AOurs / AReference; "-" when the reference is not positive.
std::string Ratio(double AOurs, double AReference);

// "PASS" or "FAIL".
const char* Verdict(bool AMet);

// Writes one figure line to standard output and flushes it. Tabs and line
// breaks inside a value become blanks so the line keeps its seven fields;
// an empty value is printed as "-".
void Print(const std::string& AName, const std::string& AOurs, const std::string& AReference,
           const std::string& ARatio, const std::string& AGoal, const std::string& AVerdict);

}  // namespace benchfig
