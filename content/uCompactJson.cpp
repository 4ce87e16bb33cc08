/*
 * Turns nlohmann json values into compact text by walking them here rather than handing strings to
 * dump(), so string escaping follows AppendQuoted alone. Write recurses through objects and
 * arrays, and every other scalar is written by the library's dump().
 */
#include "content/uCompactJson.h"

namespace {

// Only four characters are escaped: for example, a/"b becomes "a\/\"b". All other bytes are copied
// as they are.
void AppendQuoted(std::string& AOut, const std::string& AText) {
    AOut += '"';
    for (char c : AText) {
        switch (c) {
            case '"':
                AOut += "\\\"";
                break;
            case '\\':
                AOut += "\\\\";
                break;
            case '/':
                AOut += "\\/";
                break;
            case '\0':
                AOut += "\\u0000";
                break;
            default:
                AOut += c;
        }
    }
    AOut += '"';
}

// Written as a template so json and ordered_json share one writer. Objects come out in the
// container's own order: insertion order for ordered_json and sorted keys for json.
template <class J>
void Write(std::string& AOut, const J& AValue) {
    switch (AValue.type()) {
        case nlohmann::json::value_t::object: {
            AOut += '{';
            bool first = true;
            for (auto it = AValue.begin(); it != AValue.end(); ++it) {
                if (!first) AOut += ',';
                first = false;
                AppendQuoted(AOut, it.key());
                AOut += ':';
                Write(AOut, it.value());
            }
            AOut += '}';
            break;
        }
        case nlohmann::json::value_t::array: {
            AOut += '[';
            bool first = true;
            for (const auto& el : AValue) {
                if (!first) AOut += ',';
                first = false;
                Write(AOut, el);
            }
            AOut += ']';
            break;
        }
        case nlohmann::json::value_t::string:
            AppendQuoted(AOut, AValue.template get_ref<const std::string&>());
            break;
        default:
            // Numbers, booleans and null have no string escaping to differ in.
            AOut += AValue.dump();
    }
}

}  // namespace

std::string ToCompactJson(const nlohmann::ordered_json& AValue) {
    std::string out;
    Write(out, AValue);
    return out;
}

std::string ToCompactJson(const nlohmann::json& AValue) {
    std::string out;
    Write(out, AValue);
    return out;
}

// For example, CompactJsonQuote("x/y") returns "x\/y" with its surrounding quotes.
std::string CompactJsonQuote(const std::string& AText) {
    std::string out;
    AppendQuoted(out, AText);
    return out;
}
