// Text conversion between UTF-8 (the program's own text) and the code pages
// the outside world uses: the system ANSI code page (GBK) for log files, the
// Redis wire and tool output, and gb2312 for the configuration file.
#pragma once

#include <string>
#include <string_view>

// UTF-8 -> GBK. Characters GBK cannot hold become '?'.
std::string Utf8ToAnsi(std::string_view utf8);
// GBK -> UTF-8. Invalid bytes become U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);

// Conversion to and from a named code page ("gb2312", "GBK", "UTF-8" ...).
// Returns false (and leaves out untouched) when the code page is unknown.
bool Utf8ToCodePage(std::string_view utf8, const std::string& codePage, std::string& out);
bool CodePageToUtf8(std::string_view text, const std::string& codePage, std::string& out);

// Number of Unicode code points in a UTF-8 text.
size_t Utf8Length(std::string_view utf8);
// The last n code points of a UTF-8 text (the whole text when shorter).
std::string Utf8Right(std::string_view utf8, size_t n);
// The first n code points of a UTF-8 text.
std::string Utf8Left(std::string_view utf8, size_t n);
