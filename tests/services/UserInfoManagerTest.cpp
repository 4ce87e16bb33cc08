/*
 * Tests TUserInfoManager without a live server. With st_None every query succeeds and answers from
 * built-in defaults. With st_WCF and no service every query fails and reports an error through its
 * outputs. It also checks that batch identities are new brace-wrapped GUIDs, and that operations
 * this variant lacks log error lines and return empty or false.
 */
#include <gtest/gtest.h>

#include "serverlink/uUserInfoManager.h"
#include "support/LogCapture.h"

// With st_None the student is legal and the info is this fixed default JSON; msg stays empty.
TEST(UserInfoManager, NoServerAnswers) {
    TUserInfoManager mgr("CoreCmdList", "", st_None);

    bool legal = false;
    std::string info, msg;
    mgr.GetStudentInfo("1111111100001", "", legal, info, msg);
    EXPECT_TRUE(legal);
    EXPECT_EQ(
        info,
        "{\"ExamineeInfo\":{\"ExamineeName\":\"默认考生\",\"Gender\":\"男\",\"Photograph\":\"\"},"
        "\"PhotoFtpInfo\":{\"ip\":\"127.0.0.1\", \"port\":\"20\", \"UserName\":\"\", \"Password\":\"\"}}");
    EXPECT_EQ(msg, "");

    // On success the reserved output is cleared, but the error output is left as it was.
    std::string reserved = "x", err = "untouched";
    EXPECT_TRUE(mgr.CheckExamIdValid("1", reserved, err));
    EXPECT_EQ(reserved, "");
    EXPECT_EQ(err, "untouched");

    std::vector<std::string> lines;
    // Every requested key comes back as "key=" with an empty value, in request order.
    EXPECT_TRUE(mgr.GetTTPInfo({"PhotoPath", "AnswerPath"}, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"PhotoPath=", "AnswerPath="}));

    std::string restore, rmsg;
    EXPECT_TRUE(mgr.GetRestoreInfo("1", restore, rmsg));
    EXPECT_EQ(restore, "{\"ip\":\"127.0.0.1\", \"port\":\"20\", \"UserName\":\"\", \"Password\":\"\"}");

    std::string eval;
    // Both evaluations succeed and report "0".
    EXPECT_TRUE(mgr.ServerEvaluate("p", 1000, eval));
    EXPECT_EQ(eval, "0");
    EXPECT_TRUE(mgr.SpeechEvaluate("p", 1000, eval));
    EXPECT_EQ(eval, "0");
}

TEST(UserInfoManager, BatchIdentityIsFreshGuidEachCall) {
    TUserInfoManager mgr("", "", st_None);
    std::string a = mgr.GetBatchIdentify(), b = mgr.GetBatchIdentify();
    // 38 characters: a 36-character GUID in braces.
    ASSERT_EQ(a.size(), 38u);
    EXPECT_EQ(a.front(), '{');
    EXPECT_EQ(a.back(), '}');
    // Two calls in a row must differ.
    EXPECT_NE(a, b);
}

TEST(UserInfoManager, OperationsTheVariantLacksFailWithErrorLines) {
    LogCapture log;
    TUserInfoManager mgr("", "", st_None);
    EXPECT_FALSE(mgr.Logout("1111"));
    EXPECT_EQ(mgr.GetDurationList("1"), "");
    EXPECT_EQ(mgr.GetPhase(), "");
    EXPECT_TRUE(log.Contains("[ERR]", "Logout err: "));
    EXPECT_TRUE(log.Contains("[ERR]", "GetDurationList err:"));
    // The log text must match exactly, including its full-width comma and colon.
    EXPECT_TRUE(log.Contains("[ERR]", "GetPhase，err："));
}

TEST(UserInfoManager, WithoutServiceEveryOperationTakesItsErrorPath) {
    TUserInfoManager mgr("", "", st_WCF);
    bool legal = false;
    std::string info, msg;
    mgr.GetStudentInfo("1", "", legal, info, msg);
    EXPECT_FALSE(legal);
    EXPECT_EQ(msg, "网络异常");
    std::string r, e;
    EXPECT_FALSE(mgr.CheckExamIdValid("1", r, e));
    // The error text is filled in, but its wording is not fixed.
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(mgr.GetBatchIdentify(), "");
    std::string m;
    EXPECT_FALSE(mgr.GetRestoreInfo("1", r, m));
    EXPECT_EQ(m, "网络异常");
    EXPECT_FALSE(mgr.CheckAnswer("x", m));
    // The output is cleared on failure even when it held something beforehand.
    std::vector<std::string> lines{"stale"};
    EXPECT_FALSE(mgr.GetTTPInfo({"a"}, lines));
    EXPECT_TRUE(lines.empty());
}
