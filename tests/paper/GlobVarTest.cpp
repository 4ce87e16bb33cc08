// The global state: defaults, ReadVar, InitDefault, InitCfg and Reset.
#include <gtest/gtest.h>

#include "content/uGlobVar.h"
#include "foundation/uClientCfg.h"
#include "paper/PaperTestUtil.h"
#include "support/LogCapture.h"

namespace {

// A freshly built TGlobVar reports the fixed defaults checked here: every state flag false, every
// channel and file text empty, and an empty paper that is not inited. IsOralNormal starts at -1,
// neither 0 nor 1.
TEST(GlobVar, Defaults) {
    TGlobVar g;
    EXPECT_EQ(g.Key(), "127.0.0.1_123");
    EXPECT_EQ(g.MacKey(), "");
    EXPECT_EQ(g.LocalIP(), "127.0.0.1");
    EXPECT_EQ(g.Port(), "80");
    EXPECT_EQ(g.BoundPortStart(), 25200);
    EXPECT_EQ(g.BoundPortCount(), 100);
    EXPECT_EQ(g.RedisConnectTimeout(), 6000);
    EXPECT_EQ(g.RedisReadTimeout(), 5000);
    EXPECT_EQ(g.IsOralNormal(), -1);
    for (bool flag : {g.IsLogined(), g.IsExamEnd(), g.IsCheat(), g.IsForceEnd(), g.IsLeave(),
                      g.IsPrepareClose(), g.IsPrepareStart()})
        EXPECT_FALSE(flag);
    for (const std::string& text :
         {g.ClientCmdChannelPrefix(), g.ClientCmdListChannel(), g.AgentCmdChannelPrefix(), g.CoreCmdChannel(),
          g.ShellCmdListChannel(), g.HeartbeatChannel(), g.BatchIdentify(), g.OeeFile()})
        EXPECT_EQ(text, "");
    EXPECT_EQ(g.Paper().GetSecCount(), 0);
    EXPECT_FALSE(g.Paper().Inited());
}

TEST(GlobVar, ReadVarNeedsAllThree) {
    struct TCase {
        const char *Key, *Channel, *Agent;
    };
    // ReadVar changes nothing unless all three arguments are non-empty. Each case leaves at least
    // one empty, so Key, Port and both channel prefixes keep their defaults.
    for (const auto& c : std::vector<TCase>{
             {"EcpKey", "", ""}, {"", "c", "a"}, {"k", "", "a"}, {"k", "c", ""}, {"", "", ""}}) {
        TGlobVar g;
        g.ReadVar(c.Key, c.Channel, c.Agent);
        EXPECT_EQ(g.Key(), "127.0.0.1_123");
        EXPECT_EQ(g.Port(), "80");
        EXPECT_EQ(g.ClientCmdChannelPrefix(), "");
        EXPECT_EQ(g.AgentCmdChannelPrefix(), "");
    }
    TGlobVar g;
    g.ReadVar("k", "c", "a");
    EXPECT_EQ(g.Key(), "k");
    EXPECT_EQ(g.ClientCmdChannelPrefix(), "c");
    EXPECT_EQ(g.AgentCmdChannelPrefix(), "a");
    // With all three given, the port also moves from "80" to "6379", although ReadVar is passed no
    // port.
    EXPECT_EQ(g.Port(), "6379");
}

TEST(GlobVar, InitDefaultAndInitCfg) {
    TGlobVar g;
    // InitDefault marks the client as logged in and fills the client configuration, here with
    // ExamIdPrefix "11111111".
    g.InitDefault("ignored");
    EXPECT_TRUE(g.IsLogined());
    EXPECT_EQ(g.ClientCfg().ClientCfgInfo()->ExamIdPrefix(), "11111111");

    TTempDir dir;
    WriteFile(dir.Path() + "bad.config", "<config><localParam>");
    LogCapture log;
    bool ok = true;
    // A truncated config file and a missing one both make InitCfg return false rather than throw.
    // The log is held in LogCapture while these calls run.
    EXPECT_NO_THROW(ok = g.InitCfg(dir.Path() + "bad.config"));
    EXPECT_FALSE(ok);
    EXPECT_NO_THROW(ok = g.InitCfg(dir.Path() + "missing.config"));
    EXPECT_FALSE(ok);
}

TEST(GlobVar, ResetKeepsIdentityAndBatchButRenewsThePaper) {
    TTempDir dir;
    WriteFile(dir.Path() + "paper.xml", R"(<paper><section name="s"/></paper>)");
    TGlobVar g;
    g.ReadVar("k", "c", "a");
    g.SetBatchIdentify("batch-7");
    g.SetIsOralNormal(0);
    g.SetMacKey("00-11-22-33-44-55");
    ASSERT_TRUE(g.Paper().LoadPaper(dir.Path() + "paper.xml"));
    g.Paper().SetInited(true);
    g.SetIsLogined(true);
    g.SetIsExamEnd(true);
    g.SetIsCheat(true);
    g.SetIsForceEnd(true);
    g.SetIsLeave(true);
    g.SetIsPrepareClose(true);
    g.SetIsPrepareStart(true);

    // Reset clears every state flag and the paper. It keeps the key, port, MAC key, batch identity
    // and oral state that were set before it.
    g.Reset("ignored");
    for (bool flag : {g.IsLogined(), g.IsExamEnd(), g.IsCheat(), g.IsForceEnd(), g.IsLeave(),
                      g.IsPrepareClose(), g.IsPrepareStart()})
        EXPECT_FALSE(flag);
    EXPECT_EQ(g.BatchIdentify(), "batch-7");
    EXPECT_EQ(g.IsOralNormal(), 0);
    EXPECT_EQ(g.Key(), "k");
    EXPECT_EQ(g.Port(), "6379");
    EXPECT_EQ(g.MacKey(), "00-11-22-33-44-55");
    EXPECT_EQ(g.Paper().GetSecCount(), 0);
    EXPECT_FALSE(g.Paper().Inited());

    ASSERT_TRUE(g.Paper().LoadPaper(dir.Path() + "paper.xml"));
    // ResetPaper alone also empties a paper that has just been reloaded.
    g.ResetPaper();
    EXPECT_EQ(g.Paper().GetSecCount(), 0);
}

TEST(GlobVar, TheGlobalInstance) {
    // The shared GlobVar must be empty when this test starts, and it is reset at the end. Other
    // tests in the same process can then rely on finding it empty.
    ASSERT_EQ(GlobVar, nullptr);
    GlobVar = std::make_unique<TGlobVar>();
    GlobVar->SetIsPrepareStart(true);
    EXPECT_TRUE(GlobVar->IsPrepareStart());
    GlobVar.reset();
}

}  // namespace
