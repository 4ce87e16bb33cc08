#include "foundation/uTextUtil.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace {

// strerror_r comes in two forms: the GNU one returns the text (maybe a static
// one, not the buffer), the POSIX one fills the buffer and returns a status.
[[maybe_unused]] const char* StrerrorResult(const char*, const char* AResult) {
    return AResult;
}
[[maybe_unused]] const char* StrerrorResult(const char* ABuffer, int) {
    return ABuffer;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

template <typename T>
bool ParseDecimal(std::string_view AText, T& AValue) {
    const std::string text = Trim(AText);
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes '-' but not '+'; a second sign is left for it to refuse.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
    T value{};
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (first == last || ec != std::errc() || ptr != last) return false;
    AValue = value;
    return true;
}

}  // namespace

std::string Trim(std::string_view AText) {
    size_t b = 0;
    size_t e = AText.size();
    while (b < e && IsSpace(AText[b])) ++b;
    while (e > b && IsSpace(AText[e - 1])) --e;
    return std::string(AText.substr(b, e - b));
}

std::string LowerCase(std::string_view AText) {
    std::string s(AText);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool TryToInt(std::string_view AText, int& AValue) {
    return ParseDecimal(AText, AValue);
}

bool TryToInt64(std::string_view AText, int64_t& AValue) {
    return ParseDecimal(AText, AValue);
}

std::string ExceptionText(const std::exception_ptr& AErr) {
    if (!AErr) return "";
    try {
        std::rethrow_exception(AErr);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string SystemErrorText(int AErr) {
    char buffer[256] = "";
    return StrerrorResult(buffer, strerror_r(AErr, buffer, sizeof buffer));
}
