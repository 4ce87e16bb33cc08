/*
 * Builds compact JSON text by hand in one fixed style, reads single members of parsed
 * nlohmann::json objects with fallbacks, and prepares JSON text for logs. The writers append to
 * one std::string and share FormatNumber and ToAdjTJSONString for values. The readers return the
 * caller's default for a missing or null member and throw std::runtime_error, with a message from
 * ReadError, for a member of the wrong kind. WithinLimits is a plain text scan for bounding
 * outside input, and MaskSecrets parses, blanks secret-named values through MaskIn and writes the
 * JSON out again.
 */
#include "foundation/uJsonUtil.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace {

// Message for the readers' exceptions; the prefix, which holds AName, is cut to fit 255 bytes
// before the reason is appended.
std::string ReadError(const std::string& AName, const std::string& AWhy) {
    char prefix[256];
    std::snprintf(prefix, sizeof(prefix), "JsonUtil 读取%s异常", AName.c_str());
    return std::string(prefix) + ": " + AWhy;
}

}  // namespace

// %.15g drops a zero fraction and trailing zeros: 3.0 gives "3", 2.5 gives "2.5", and very large
// values switch to exponent form such as "1e+20". Negative zero would print as "-0" and is written
// as "0".
std::string TJsonUtil::FormatNumber(double AValue) {
    if (!std::isfinite(AValue)) return "0";  // JSON has no text for these
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.15g", AValue);
    std::string s(buf);
    if (s == "-0") s = "0";
    return s;
}

std::string TJsonUtil::ToAdjTJSONString(const std::string& ASrc) {
    std::string out;
    out.reserve(ASrc.size() + 2);
    out += '"';
    for (char c : ASrc) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Keys are copied between quotes without escaping. Any exception while building is logged and
// turns into empty text.
std::string TJsonUtil::ToJson(const std::vector<std::string>& AKeys, const std::vector<TVariant>& AValues) {
    if (AKeys.empty() || AKeys.size() != AValues.size()) return {};
    try {
        std::string out = "{";
        for (size_t i = 0; i < AKeys.size(); ++i) {
            if (i > 0) out += ',';
            out += '"';
            out += AKeys[i];
            out += "\":";
            const TVariant& v = AValues[i];
            switch (v.Kind()) {
                case TVariant::vkBool:
                    out += v.AsBool() ? "1" : "0";
                    break;
                case TVariant::vkInt:
                    out += std::to_string(v.AsInt());
                    break;
                case TVariant::vkReal:
                    out += FormatNumber(v.AsReal());
                    break;
                case TVariant::vkString:
                    out += ToAdjTJSONString(v.AsString());
                    break;
            }
        }
        out += '}';
        return out;
    } catch (const std::exception& e) {
        GlobalLogError("ToJson 转换异常 err:%s", e.what());
        return {};
    }
}

std::string TJsonUtil::ToJson(const std::map<std::string, std::string>& AMap) {
    if (AMap.empty()) return {};
    std::string out = "{";
    for (const auto& [key, value] : AMap) {
        // The opening brace alone has size 1, so a comma goes before every member after the first.
        if (out.size() > 1) out += ',';
        out += '"' + key + "\":" + ToAdjTJSONString(value);
    }
    out += '}';
    return out;
}

std::string TJsonUtil::GetArrJson(const std::string& APairName, const std::vector<std::string>& AStrList) {
    std::string out = "{\"" + APairName + "\":[";
    for (size_t i = 0; i < AStrList.size(); ++i) {
        if (i > 0) out += ',';
        out += '"' + AStrList[i] + '"';
    }
    out += "]}";
    return out;
}

int TJsonUtil::GetInt(const nlohmann::json& AJsonObj, const std::string& AName, int ADefInt) {
    if (!AJsonObj.is_object()) return ADefInt;
    const auto it = AJsonObj.find(AName);
    if (it == AJsonObj.end() || it->is_null()) return ADefInt;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return static_cast<int>(it->get<int64_t>());
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // A float counts only with no fraction and a magnitude within the int maximum: 3.0 gives
        // 3, while 2.5 or 3e10 throw.
        if (std::trunc(d) == d && std::fabs(d) <= 2147483647.0) return static_cast<int>(d);
        throw std::runtime_error(ReadError(AName, it->dump() + " is not a whole number"));
    }
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        int value = 0;
        // Only a success reported by TryToInt returns; any text it refuses throws.
        if (TryToInt(s, value)) return value;
        throw std::runtime_error(ReadError(AName, "\"" + s + "\" is not a whole number"));
    }
    throw std::runtime_error(ReadError(AName, std::string("type must be number, but is ") + it->type_name()));
}

std::string TJsonUtil::GetString(const nlohmann::json& AJsonObj, const std::string& AName,
                                 const std::string& ADefStr) {
    if (!AJsonObj.is_object()) return ADefStr;
    const auto it = AJsonObj.find(AName);
    if (it == AJsonObj.end() || it->is_null()) return ADefStr;
    if (it->is_string()) return it->get<std::string>();
    // Any other kind comes back as its compact JSON text, so a number 5 gives "5".
    return it->dump();
}

namespace {

bool IsSecretName(const std::string& AName) {
    // Matching is on the lowercased name, so "UserPwd" matches; "chainkey" counts only as the
    // whole name.
    const std::string name = LowerCase(AName);
    return name.find("password") != std::string::npos || name.find("passwd") != std::string::npos ||
           name.find("pwd") != std::string::npos || name == "chainkey";
}

// Returns whether anything was masked.
bool MaskIn(nlohmann::json& ANode, int ADepth) {
    // Nodes deeper than 64 levels are not looked into, bounding the recursion.
    if (ADepth > 64) return false;
    bool masked = false;
    if (ANode.is_object()) {
        for (auto it = ANode.begin(); it != ANode.end(); ++it) {
            // Only text or number values are replaced; a secret-named object or array is descended
            // into instead.
            if (IsSecretName(it.key()) && (it->is_string() || it->is_number())) {
                *it = "***";
                masked = true;
            } else {
                // The call comes first in the || so the rest of the tree is still visited after an
                // earlier match.
                masked = MaskIn(*it, ADepth + 1) || masked;
            }
        }
    } else if (ANode.is_array()) {
        for (auto& e : ANode) masked = MaskIn(e, ADepth + 1) || masked;
    }
    return masked;
}

}  // namespace

bool TJsonUtil::WithinLimits(const std::string& AText, size_t AMaxBytes, int AMaxDepth, std::string& AError) {
    if (AText.size() > AMaxBytes) {
        AError = "JSON text of " + std::to_string(AText.size()) + " bytes is larger than the limit of " +
                 std::to_string(AMaxBytes);
        return false;
    }
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : AText) {
        // Brackets inside string values must not count, so quotes and backslash escapes are
        // tracked and an escaped quote does not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // Depth is counted on opening brackets: {"a":[1]} reaches 2. Closing brackets lower it
            // without checking pairing, so the text is not validated here.
            if (++depth > AMaxDepth) {
                AError = "JSON text nested deeper than " + std::to_string(AMaxDepth) + " levels";
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::string TJsonUtil::MaskSecrets(const std::string& AText) {
    // Parsing without exceptions marks bad text as discarded. When nothing was masked the original
    // text is returned with its layout; otherwise the result is serialized again compactly.
    nlohmann::json j = nlohmann::json::parse(AText, nullptr, false);
    if (j.is_discarded() || !MaskIn(j, 0)) return AText;
    return j.dump();
}
