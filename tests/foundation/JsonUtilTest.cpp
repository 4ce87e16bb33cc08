/*
 * Tests the TJsonUtil writers, readers and secret masking. The ToJson cases show that keys and
 * TVariant values are paired by position, and that a count mismatch or no keys gives an empty
 * string. Booleans print as 1 and 0, and doubles print with at most 15 significant digits. The
 * readers take a parsed nlohmann::json object and return a default when a key is missing or null,
 * but throw on values that cannot become an int. MaskSecrets reserialises parsed JSON with "***"
 * for secret fields and returns unparsable text unchanged.
 */
#include <gtest/gtest.h>

#include "foundation/uJsonUtil.h"

TEST(JsonUtil, WriterBytes) {
    EXPECT_EQ(TJsonUtil::ToJson({"a", "b"}, {TVariant(1), TVariant("x")}), R"({"a":1,"b":"x"})");
    EXPECT_EQ(TJsonUtil::ToJson({"ok", "no"}, {TVariant(true), TVariant(false)}), R"({"ok":1,"no":0})");
    // Three keys with two values yield "" rather than a partial object.
    EXPECT_EQ(TJsonUtil::ToJson({"a", "b", "c"}, {TVariant(1), TVariant(2)}), "");
    EXPECT_EQ(TJsonUtil::ToJson({}, {}), "");
    // Only backslash and double quote are escaped; keys are written unchanged.
    EXPECT_EQ(TJsonUtil::ToJson({"k\"ey", "p"}, {TVariant("\\\""), TVariant("C:\\a\tb\n中文")}),
              "{\"k\"ey\":\"\\\\\\\"\",\"p\":\"C:\\\\a\tb\n中文\"}");
    // ToAdjTJSONString quotes and escapes a single string the same way values are escaped inside
    // ToJson.
    EXPECT_EQ(TJsonUtil::ToAdjTJSONString("\\\""), std::string("\"") + "\\\\\\\"" + "\"");
    // An int64 keeps all 19 digits, so it is not printed through a double.
    EXPECT_EQ(TJsonUtil::ToJson({"big"}, {TVariant(int64_t{1234567890123456789})}),
              R"({"big":1234567890123456789})");

    struct {
        double value;
        const char* text;
    } numbers[] = {{3.0, "3"},         {2.5, "2.5"},
                   {-0.0, "0"},        {0.1, "0.1"},
                   {-12.75, "-12.75"}, {1.0 / 3, "0.333333333333333"},
                   {1e15, "1e+15"},    {123456789012345.0, "123456789012345"}};
    for (const auto& n : numbers) {
        EXPECT_EQ(TJsonUtil::ToJson({"n"}, {TVariant(n.value)}), std::string("{\"n\":") + n.text + "}")
            << n.value;
    }

    // GetArrJson does not escape its items: the C++ "b\\c" is b\c and appears as a single
    // backslash, unlike ToJson.
    EXPECT_EQ(TJsonUtil::GetArrJson("files", {"a.wav", "b\\c"}), R"({"files":["a.wav","b\c"]})");
    EXPECT_EQ(TJsonUtil::GetArrJson("files", {}), R"({"files":[]})");
    // The map overload writes keys in map order (a before b) and escapes the values' quotes.
    EXPECT_EQ(TJsonUtil::ToJson(std::map<std::string, std::string>{{"b", "2"}, {"a", "\"1\""}}),
              R"({"a":"\"1\"","b":"2"})");
}

TEST(JsonUtil, ReadersWithDefaults) {
    const nlohmann::json obj = nlohmann::json::parse(
        R"({"ip":"1.2.3.4","n":42,"t":"17","f":2.0,"b":true,"z":null,"bad":"x1","arr":[1],"h":2.5})");
    EXPECT_EQ(TJsonUtil::GetString(obj, "ip", "def"), "1.2.3.4");
    // Key lookup is case-sensitive, so "IP" misses and gives the default.
    EXPECT_EQ(TJsonUtil::GetString(obj, "IP", "def"), "def");
    EXPECT_EQ(TJsonUtil::GetString(obj, "z", "def"), "def");
    // A number asked for as a string comes back as its text.
    EXPECT_EQ(TJsonUtil::GetString(obj, "n", "def"), "42");
    // A value that is not an object gives the default instead of throwing.
    EXPECT_EQ(TJsonUtil::GetString(nlohmann::json::array(), "ip", "def"), "def");

    EXPECT_EQ(TJsonUtil::GetInt(obj, "n", -1), 42);
    EXPECT_EQ(TJsonUtil::GetInt(obj, "N", -1), -1);
    // The string "17" is parsed, the whole double 2.0 gives 2, and true gives 1.
    EXPECT_EQ(TJsonUtil::GetInt(obj, "t", -1), 17);
    EXPECT_EQ(TJsonUtil::GetInt(obj, "f", -1), 2);
    EXPECT_EQ(TJsonUtil::GetInt(obj, "b", -1), 1);
    EXPECT_EQ(TJsonUtil::GetInt(obj, "z", -1), -1);
    // Text that is not a number, an array, a fractional 2.5 and a non-numeric string all throw
    // instead of returning the default.
    for (const char* bad : {"bad", "arr", "h", "ip"}) {
        EXPECT_THROW(TJsonUtil::GetInt(obj, bad, 0), std::runtime_error) << bad;
    }
}

TEST(JsonUtil, SecretsAreMaskedForTheLog) {
    const struct {
        std::string In, Out;
    } cases[] = {
        {R"({"Name":"Li","Ftp":{"IP":"10.0.0.1","UserName":"u","Password":"s3cret"}})",
         R"({"Ftp":{"IP":"10.0.0.1","Password":"***","UserName":"u"},"Name":"Li"})"},
        {R"([{"zipPwd":"abc"},{"PASSWD":12}])", R"([{"zipPwd":"***"},{"PASSWD":"***"}])"},
        {R"({"Name":"no secret here"})", R"({"Name":"no secret here"})"},
        {R"({"ExamineeID":"E1","ChainKey":"00ff","EcpKey":"Ecp01"})",
         R"({"ChainKey":"***","EcpKey":"Ecp01","ExamineeID":"E1"})"},
        {"not json: Password=x", "not json: Password=x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Out, TJsonUtil::MaskSecrets(c.In)) << c.In;
}
