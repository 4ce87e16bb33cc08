/*
 * Checks TExtension's decoding of payloads and its dispatch of commands. DecodePayload reads a
 * name and then arguments, each as a decimal length, a colon and that many characters, and fails
 * on empty, cut-short, non-numeric, negative or dangling lengths. Execute handles only SendCmd,
 * passing the first two arguments to the receiver set with SetOnSendCmd and returning its text, or
 * empty text when no receiver is set.
 */
#include "container/uTExtension.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TExtensionTest, DecodesLengthPrefixedFieldsAndRejectsMalformedOnes) {
    struct TCase {
        const char* Payload;
        bool Ok;
        std::string Name;
        std::vector<std::string> Args;
    };
    const TCase cases[] = {
        {"7:SendCmd4:play0:", true, "SendCmd", {"play", ""}},
        {"7:SendCmd", true, "SendCmd", {}},
        {"7:SendCmd5:a:b:c2:中文", true, "SendCmd", {"a:b:c", "中文"}},  // lengths in UTF-16 units
        {"", false, "", {}},
        {"7:Send", false, "", {}},
        {"x:abc", false, "", {}},
        {"-1:", false, "", {}},
        {":abc", false, "", {}},
        {"3:abc9", false, "", {}},
    };
    for (const TCase& c : cases) {
        std::string name;
        std::vector<std::string> args;
        EXPECT_EQ(TExtension::DecodePayload(QString::fromUtf8(c.Payload), name, args), c.Ok) << c.Payload;
        if (c.Ok) {
            EXPECT_EQ(name, c.Name) << c.Payload;
            EXPECT_EQ(args, c.Args) << c.Payload;
        }
    }
}

TEST(TExtensionTest, SendCmdReachesTheReceiverAndOtherNamesAreNotHandled) {
    TExtension ext;
    std::string ret = "stale";
    ASSERT_TRUE(ext.Execute("SendCmd", {"play"}, ret));
    EXPECT_EQ(ret, "") << "no receiver: empty text";
    EXPECT_EQ(ext.CmdName(), "play");
    EXPECT_EQ(ext.CmdArgs(), "");

    ext.SetOnSendCmd([](const std::string& n, const std::string& a) { return n + "=" + a; });
    // "extra" is a third argument and never reaches the receiver.
    ASSERT_TRUE(ext.Execute("SendCmd", {"record", "{\"a\":1}", "extra"}, ret));
    EXPECT_EQ(ret, "record={\"a\":1}");
    // Names are matched case-sensitively: "sendcmd" is not handled.
    for (const char* name : {"GetTestParam", "SetTestParam", "GetObject", "sendcmd"})
        EXPECT_FALSE(ext.Execute(name, {"x"}, ret)) << name;
}

}  // namespace
