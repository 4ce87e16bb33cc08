/*
 * Converts text between UTF-8 and other code pages with iconv, and measures or cuts UTF-8 text by
 * code points. Every conversion goes through Convert, which opens a fresh iconv handle on each
 * call, so no converter state is shared between calls or threads. Bad input is replaced rather
 * than rejected. The code-point helpers only tell lead bytes from continuation bytes and do not
 * validate the UTF-8 they are given.
 */
#include "foundation/uCodePage.h"

#include <iconv.h>
#include <cerrno>

#include <memory>

namespace {

struct IconvCloser {
    // The handle is stored as void* in the unique_ptr; the deleter casts it back and closes it
    // when the handle goes out of scope.
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle OpenIconv(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's error value
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return IconvHandle(cd);
}

// Converts with iconv; an unconvertible or invalid input sequence is replaced
// by `replacement` (already in the target encoding) and skipped by one byte.
bool Convert(std::string_view in, const char* to, const char* from, std::string_view replacement,
             std::string& out) {
    IconvHandle cd = OpenIconv(to, from);
    if (!cd) return false;
    std::string result;
    // Twice the input avoids most regrowth of the result; the 4 KB buffer below bounds the output
    // of each iconv call.
    result.reserve(in.size() * 2 + 8);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[4096];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof(buf);
        size_t rc = iconv(static_cast<iconv_t>(cd.get()), &src, &srcLeft, &dst, &dstLeft);
        // Whatever was converted is kept before the error is examined, including output from a
        // call that failed part-way.
        result.append(buf, dst - buf);
        if (rc == static_cast<size_t>(-1)) {
            // E2BIG only means the buffer filled; the loop continues from where iconv stopped.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one input byte (a whole UTF-8 sequence when
            // the input is UTF-8) and put the replacement in its place.
            size_t skip = 1;
            if (std::string_view(from) == "UTF-8") {
                auto c = static_cast<unsigned char>(*src);
                // The lead byte gives the sequence length: 0xE4 starts a 3-byte character, so one
                // replacement stands for the whole character, while a stray continuation byte is
                // skipped alone.
                if (c >= 0xF0)
                    skip = 4;
                else if (c >= 0xE0)
                    skip = 3;
                else if (c >= 0xC0)
                    skip = 2;
                // A sequence cut off at the end of the input cannot skip past it.
                if (skip > srcLeft) skip = srcLeft;
            }
            result.append(replacement);
            src += skip;
            srcLeft -= skip;
            // Resets the converter's shift state so the bytes after the skip are read afresh.
            iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
        }
    }
    out.swap(result);
    return true;
}

bool IsUtf8Name(const std::string& cp) {
    return cp == "UTF-8" || cp == "utf-8" || cp == "UTF8" || cp == "utf8";
}

}  // namespace

std::string Utf8ToAnsi(std::string_view utf8) {
    std::string out;
    // If the GBK converter cannot be opened, the text is returned unchanged, still in UTF-8.
    if (!Convert(utf8, "GBK", "UTF-8", "?", out)) return std::string(utf8);
    return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
    std::string out;
    if (!Convert(ansi, "UTF-8", "GBK", "\xEF\xBF\xBD", out)) return std::string(ansi);
    return out;
}

bool Utf8ToCodePage(std::string_view utf8, const std::string& codePage, std::string& out) {
    // Only these four spellings skip iconv and copy the text; any other spelling of UTF-8 goes
    // through Convert.
    if (IsUtf8Name(codePage)) {
        out.assign(utf8);
        return true;
    }
    return Convert(utf8, codePage.c_str(), "UTF-8", "?", out);
}

bool CodePageToUtf8(std::string_view text, const std::string& codePage, std::string& out) {
    if (IsUtf8Name(codePage)) {
        out.assign(text);
        return true;
    }
    return Convert(text, "UTF-8", codePage.c_str(), "\xEF\xBF\xBD", out);
}

size_t Utf8Length(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) {
        // Counts the bytes that are not continuation bytes (10xxxxxx): "aé" is 3 bytes and 2 code
        // points.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

namespace {
// Byte offset of code point `index` (utf8.size() when past the end).
size_t OffsetOfCodePoint(std::string_view utf8, size_t index) {
    size_t n = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            // In "aéb", code point 2 is at byte 3, because é takes two bytes.
            if (n == index) return i;
            ++n;
        }
    }
    return utf8.size();
}
}  // namespace

std::string Utf8Right(std::string_view utf8, size_t n) {
    size_t len = Utf8Length(utf8);
    // Example: "aéb" with n 2 has length 3, starts at code point 1 (byte 1), and gives "éb".
    if (n >= len) return std::string(utf8);
    return std::string(utf8.substr(OffsetOfCodePoint(utf8, len - n)));
}

std::string Utf8Left(std::string_view utf8, size_t n) {
    // An n beyond the length gives the whole text.
    return std::string(utf8.substr(0, OffsetOfCodePoint(utf8, n)));
}
