// Small text helpers shared by every layer: trimming, ASCII lower case,
// decimal integers, the message of a caught exception or of an errno value.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

// AText without the ASCII white space (blank, tab, CR, LF, VT, FF) at either
// end. Other bytes, UTF-8 sequences included, are kept.
std::string Trim(std::string_view AText);

// AText with the ASCII letters A-Z in lower case; every other byte unchanged
// (so UTF-8 text passes through intact).
std::string LowerCase(std::string_view AText);

// A decimal integer: optional white space around it, an optional sign ('+' or
// '-'), digits only. False, with AValue untouched, for anything else, an empty
// text and a value out of range included.
bool TryToInt(std::string_view AText, int& AValue);
bool TryToInt64(std::string_view AText, int64_t& AValue);

// The message of a caught exception: what() of a standard exception,
// "unknown error" for any other, empty for none.
std::string ExceptionText(const std::exception_ptr& AErr);

// The system's message for an errno value. std::strerror shares one buffer
// between threads; this does not.
std::string SystemErrorText(int AErr);
