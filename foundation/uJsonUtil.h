// Small JSON routines shared by many units. The writers produce one fixed
// style that the exam page, the status service and the answer-check files
// rely on: no white space; only backslash and double quote escaped in string
// values; keys written unchanged; booleans as 1/0; numbers in decimal with no
// fraction part when whole, up to 15 significant digits.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/InvokeHelper.h"  // TVariant

class TJsonUtil {
  public:
    // {"k1":v1,...} in the given order; empty text when the arrays differ in
    // length or are empty. Booleans become 1/0, numbers numbers, anything else
    // a string value through ToAdjTJSONString.
    static std::string ToJson(const std::vector<std::string>& AKeys, const std::vector<TVariant>& AValues);
    // The same from a map of strings (members in key order).
    static std::string ToJson(const std::map<std::string, std::string>& AMap);
    // A JSON string value: ASrc with each backslash doubled and then each double
    // quote preceded by a backslash, between double quotes. Nothing else escaped.
    static std::string ToAdjTJSONString(const std::string& ASrc);
    // {"APairName":["s1","s2",...]}, the strings written unchanged.
    static std::string GetArrJson(const std::string& APairName, const std::vector<std::string>& AStrList);
    // A number in the writers' style (3, 2.5, up to 15 significant digits).
    static std::string FormatNumber(double AValue);

    // Member AName (exact, case-sensitive) of AJsonObj; ADefInt/ADefStr when
    // AJsonObj is not an object, has no such member or the member is null.
    // GetInt reads a whole number, a boolean as 1/0 and a text holding a whole
    // number; anything else raises std::runtime_error with the reader's message.
    // GetString gives a text member's value and any other member as its JSON text.
    static int GetInt(const nlohmann::json& AJsonObj, const std::string& AName, int ADefInt);
    static std::string GetString(const nlohmann::json& AJsonObj, const std::string& AName,
                                 const std::string& ADefStr);

    // AText for a log line: when it is JSON, the text values of every member
    // whose name holds "password", "passwd" or "pwd", or is "ChainKey" (any
    // case, at any depth) become "***"; text that is not JSON is returned
    // unchanged.
    static std::string MaskSecrets(const std::string& AText);

    // Whether JSON text from outside is small and shallow enough to be read:
    // at most AMaxBytes and AMaxDepth nested arrays/objects (counted without
    // parsing). AError names the bound broken.
    static bool WithinLimits(const std::string& AText, size_t AMaxBytes, int AMaxDepth, std::string& AError);
};
