// The compact JSON writing style of the page data and the server command
// records: no white space between tokens; inside strings only the double quote,
// the backslash, the slash and NUL are escaped, every other byte (line breaks,
// control characters, non-ASCII text) is written unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

std::string ToCompactJson(const nlohmann::ordered_json& AValue);
std::string ToCompactJson(const nlohmann::json& AValue);
// A string value in that style, quotes included.
std::string CompactJsonQuote(const std::string& AText);
