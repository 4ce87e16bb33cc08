/*
 * Tests the client configuration object: its built-in values and the InitDefault values, loading
 * from a gb2312 XML file or from XML text, applying server key=value lines, single-node XPath
 * lookups, and saving back into an existing file. Each test gets a private temporary directory
 * from the fixture. WriteCfg converts UTF-8 test text to gb2312 before writing, so the files match
 * the encoding the client reads. LogCapture records log lines while it lives, so expectations can
 * count error and info messages. Most tests build a fresh TClientCfg, load once and then read
 * typed getters on its LocalParam, ClientCfgInfo and EclConfig sections.
 */
#include "foundation/uClientCfg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/uCodePage.h"
#include "support/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// EC_SOURCE_DIR is a string macro joined to the literal at compile time. Several tests therefore
// read the shipped configuration file itself rather than a written copy.
const std::string kDefaultConfig = EC_SOURCE_DIR "/config/bin/ExamClient.config";

class ClientCfgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the template
        // must be writable memory. The ASSERT ends SetUp on failure, and no test body then runs
        // with an empty FDir.
        std::string tmpl = (fs::temp_directory_path() / "ec-cfg-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        FDir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a removal failure from throwing out of TearDown.
        fs::remove_all(FDir, ec);
    }
    // Writes a configuration file from UTF-8 text, in gb2312 as the seat keeps it.
    std::string WriteCfg(const std::string& name, const std::string& utf8Xml) const {
        std::string path = FDir + "/" + name;
        std::string bytes;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(Utf8ToCodePage(utf8Xml, "gb2312", bytes));
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        // Reads the file as raw bytes, so the encoding checks compare exact bytes with no
        // conversion.
        ss << in.rdbuf();
        return ss.str();
    }
    std::string FDir;
};

std::string Gb2312(const std::string& utf8) {
    std::string out;
    Utf8ToCodePage(utf8, "gb2312", out);
    return out;
}

}  // namespace

TEST_F(ClientCfgTest, DefaultsAndInitDefault) {
    TClientCfg cfg;
    TClientCfgInfo& info = *cfg.ClientCfgInfo();
    EXPECT_EQ(cfg.LocalParam()->EmpIphost(), "127.0.0.1");
    EXPECT_EQ(cfg.LocalParam()->EcpId(), "01");
    EXPECT_EQ(info.UserIdentityTypeDes(), "准考证号");
    EXPECT_EQ(info.ExamIdPrefix(), "");
    EXPECT_EQ(info.ExamIdPostfixCount(), 0);
    EXPECT_EQ(info.SectionSyncPolicy(), 2);
    EXPECT_EQ(info.AgentPwd(), "7B91CE05A3D6F8");
    EXPECT_EQ(cfg.EclConfig()->StartPhase(), 2);
    // InitDefault overwrites fields in place, and info refers to the same object, so the checks
    // below see the new values.
    cfg.InitDefault();
    EXPECT_EQ(info.ExamIdPrefix(), "11111111");
    EXPECT_EQ(info.ExamIdPostfixCount(), 4);
    EXPECT_EQ(info.SectionSyncPolicy(), 4);
    EXPECT_EQ(info.Environmentcheck(), 0);

    // Declaration order of the persisted properties is the file order.
    TPropList props(info);
    // The count and the three pinned names (first, tenth, last) fail if a property is added or
    // moved, since that order is the written file order.
    ASSERT_EQ(props.PropCount(), 21);
    EXPECT_STREQ(props[0].Name, "examIdPrefix");
    EXPECT_STREQ(props[9].Name, "isSuperLock");
    EXPECT_STREQ(props[20].Name, "maxSEvalTime");
    // ports is not a plain property; file loading reads it separately as a list.
    EXPECT_EQ(TPropList(*cfg.LocalParam()).IndexOf("ports"), -1);
    EXPECT_EQ(TPropList(*cfg.EclConfig()).PropCount(), 5);
    // The item-name list is kept apart from the property list: 19 names against 21 properties.
    EXPECT_EQ(TClientCfgInfo::GetCfgItems().size(), 19u);
    EXPECT_EQ(TClientCfgInfo::GetCfgItems().back(), "SpeechPattern");
}

TEST_F(ClientCfgTest, InstalledDefaultConfigLoadsCleanly) {
    const std::string bytes = Read(kDefaultConfig);
    EXPECT_NE(bytes.find("encoding=\"gb2312\""), std::string::npos);
    EXPECT_NE(bytes.find(Gb2312("<userIdentityTypeDes>准考证号</userIdentityTypeDes>")), std::string::npos);
    EXPECT_EQ(bytes.find("准考证号"), std::string::npos) << "file must be gb2312, not UTF-8";

    // Created before loading so it captures every line the load logs.
    LogCapture log;
    TClientCfg cfg;
    cfg.InitDefault();
    ASSERT_TRUE(cfg.LoadLocalCfg(kDefaultConfig));
    EXPECT_TRUE(log.Contains("[INF]", "LoadLocalCfg ACfgFile:" + kDefaultConfig));
    EXPECT_EQ(log.Count("[ERR]"), 0);
    TClientCfg defaults;
    defaults.InitDefault();
    // The file holds the start-up values.
    EXPECT_EQ(cfg.GetXml(), defaults.GetXml());
    EXPECT_TRUE(cfg.LocalParam()->Ports().empty());
}

// The root element name is not checked, and attributes are read as values. When a field is given
// both as attribute and as child element, the element wins: ecpId becomes 44, not 33, and
// examEndWaitTime becomes 80, not 70. The unknown element is skipped without failing the load.
TEST_F(ClientCfgTest, ElementWinsOverAttribute) {
    std::string file = WriteCfg("c.config", R"(<?xml version="1.0" encoding="gb2312"?>
<anyroot>
  <localParam ecpId="33" browserType="5" empIphost="10.0.0.9">
    <ecpId>44</ecpId>
    <unknown>ignored</unknown>
  </localParam>
  <clientCfgInfo userIdentityTypeDes="身份证号" examEndWaitTime="70"><examEndWaitTime>80</examEndWaitTime></clientCfgInfo>
</anyroot>)");
    TClientCfg cfg;
    ASSERT_TRUE(cfg.LoadLocalCfg(file));
    EXPECT_EQ(cfg.LocalParam()->EcpId(), "44");
    EXPECT_EQ(cfg.LocalParam()->BrowserType(), 5);
    EXPECT_EQ(cfg.LocalParam()->EmpIphost(), "10.0.0.9");
    EXPECT_EQ(cfg.ClientCfgInfo()->ExamEndWaitTime(), 80);
    EXPECT_EQ(cfg.ClientCfgInfo()->UserIdentityTypeDes(), "身份证号");
    // EngineName is absent from the file, so it keeps its built-in value.
    EXPECT_EQ(cfg.ClientCfgInfo()->EngineName(), "formal");
}

// A value that does not parse as an integer ends the load at that element. The call returns false
// and logs the parse error, fields read earlier keep their new values, and later ones keep their
// built-in values.
TEST_F(ClientCfgTest, BadNumberStopsTheLoadWhereItStands) {
    std::string file = WriteCfg("bad.config", R"(<?xml version="1.0" encoding="gb2312"?>
<config>
  <localParam><ecpId>7</ecpId><audioCheck>1</audioCheck><ports><port>9001</port></ports></localParam>
  <clientCfgInfo>
    <examIdPrefix>2024</examIdPrefix>
    <netCheckInterval>7</netCheckInterval>
    <isSuperLock>yes</isSuperLock>
    <agentPwd>changed</agentPwd>
    <sectionSyncPolicy>9</sectionSyncPolicy>
  </clientCfgInfo>
  <eclConfig><startPhase>5</startPhase></eclConfig>
</config>)");
    LogCapture log;
    TClientCfg cfg;
    EXPECT_FALSE(cfg.LoadLocalCfg(file));
    EXPECT_TRUE(log.Contains("[ERR]", "读取考试机本地配置文件失败！err:'yes' is not a valid integer value"));
    // Read before the failure: localParam, then clientCfgInfo up to isSuperLock.
    EXPECT_EQ(cfg.LocalParam()->AudioCheck(), 1);
    EXPECT_EQ(cfg.ClientCfgInfo()->ExamIdPrefix(), "2024");
    EXPECT_EQ(cfg.ClientCfgInfo()->NetCheckInterval(), 7);
    // Not reached: defaults stay, ecpId is not normalised, no ports.
    EXPECT_EQ(cfg.ClientCfgInfo()->IsSuperLock(), 0);
    EXPECT_EQ(cfg.ClientCfgInfo()->AgentPwd(), "7B91CE05A3D6F8");
    EXPECT_EQ(cfg.ClientCfgInfo()->SectionSyncPolicy(), 2);
    EXPECT_EQ(cfg.EclConfig()->StartPhase(), 2);
    EXPECT_EQ(cfg.LocalParam()->EcpId(), "7");
    EXPECT_TRUE(cfg.LocalParam()->Ports().empty());
}

TEST_F(ClientCfgTest, MissingOrMalformedFileLogsAndKeepsDefaults) {
    LogCapture log;
    TClientCfg cfg;
    EXPECT_FALSE(cfg.LoadLocalCfg(FDir + "/none.config"));
    EXPECT_FALSE(cfg.LoadLocalCfg(WriteCfg("broken.config", "<config><localParam>")));
    // Two failed calls, two messages with the same prefix.
    EXPECT_EQ(log.Count("读取考试机本地配置文件失败！err:"), 2);
    EXPECT_EQ(cfg.LocalParam()->EcpId(), "01");
    EXPECT_TRUE(cfg.LocalParam()->Ports().empty());
}

// Normalisation counts characters, not bytes. Empty becomes 01, a single character gets a leading
// 0, and longer values keep their last two characters: "123" gives "23".
TEST_F(ClientCfgTest, EcpIdIsNormalisedToTwoCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "01"},           {"7", "07"},   {"12", "12"},  {"123", "23"},
        {"考场甲乙", "甲乙"}, {"号", "0号"}, {"机7", "机7"}};
    for (const auto& [in, out] : cases) {
        TClientCfg cfg;
        ASSERT_TRUE(
            cfg.LoadFromXmlString("<config><localParam><ecpId>" + in + "</ecpId></localParam></config>"));
        EXPECT_EQ(cfg.LocalParam()->EcpId(), out) << in;
    }
    // The same through a gb2312 file.
    TClientCfg cfg;
    ASSERT_TRUE(cfg.LoadLocalCfg(WriteCfg(
        "cn.config",
        R"(<?xml version="1.0" encoding="gb2312"?><config><localParam><ecpId>第三考场</ecpId></localParam></config>)")));
    // The file route decodes gb2312 before normalising, so the result is the last two Chinese
    // characters and not a fragment of their bytes.
    EXPECT_EQ(cfg.LocalParam()->EcpId(), "考场");
}

// Every file load appends the ports it finds and never clears earlier ones, so a second load of
// the same file doubles the list. Port text is kept as a string even when it is not a number.
TEST_F(ClientCfgTest, PortsAppendInDocumentOrderOnEveryLoad) {
    std::string file = WriteCfg("p.config", R"(<?xml version="1.0" encoding="gb2312"?>
<config><localParam><ports><port>8080</port><port>6379</port><port>口</port></ports></localParam></config>)");
    TClientCfg cfg;
    ASSERT_TRUE(cfg.LoadLocalCfg(file));
    EXPECT_EQ(cfg.LocalParam()->Ports(), (std::vector<std::string>{"8080", "6379", "口"}));
    ASSERT_TRUE(cfg.LoadLocalCfg(file));
    EXPECT_EQ(cfg.LocalParam()->Ports(),
              (std::vector<std::string>{"8080", "6379", "口", "8080", "6379", "口"}));
    // The XML-text route reads no ports.
    ASSERT_TRUE(cfg.LoadFromXmlString(cfg.GetXml()));
    // The size stays 6: the text route neither adds nor clears ports.
    EXPECT_EQ(cfg.LocalParam()->Ports().size(), 6u);
}

TEST_F(ClientCfgTest, LoadServCfg) {
    LogCapture log;
    TClientCfg cfg;
    // A null list is rejected. The error count at the end shows it logs nothing under the
    // content-error prefix.
    EXPECT_FALSE(cfg.LoadServCfg(nullptr));

    TClientCfgInfo& info = *cfg.ClientCfgInfo();
    info.SetExamEndWaitTime(1);
    info.SetNetCheckInterval(2);
    info.SetIsSuperLock(3);
    info.SetHeadphoneVID(4);
    info.SetEngineName("x");
    info.SetEnvironmentcheck(5);
    info.SetIsEvalMode(2);
    info.SetEvalLevel(7);
    info.SetSectionSyncPolicy(4);
    const std::vector<std::string> empty;
    // An empty list resets these server-driven fields to fixed values, for example ExamEndWaitTime
    // 60 and NetCheckInterval 1000. IsEvalMode and EvalLevel are left as they were.
    ASSERT_TRUE(cfg.LoadServCfg(&empty));
    EXPECT_EQ(info.ExamEndWaitTime(), 60);
    EXPECT_EQ(info.NetCheckInterval(), 1000);
    EXPECT_EQ(info.IsSuperLock(), 0);
    EXPECT_EQ(info.HeadphoneVID(), 0);
    EXPECT_EQ(info.EngineName(), "formal");
    EXPECT_EQ(info.Environmentcheck(), 0);
    EXPECT_EQ(info.IsEvalMode(), 2);
    EXPECT_EQ(info.EvalLevel(), 7);
    EXPECT_EQ(info.SectionSyncPolicy(), 2);

    // Keys match without regard to case, so headphonepid sets HeadphonePID. 0x10 is read as
    // hexadecimal 16, and TaskType=3 lands in Environmentcheck. IsEvalMode 1 and EvalLevel 99
    // change only with this list, which carries SpeechPattern; its log line shows the same two
    // numbers.
    const std::vector<std::string> full = {"IsSuperLock=1",     "HeadphoneVID=1234",
                                           "headphonepid=0x10", "EngineName=test",
                                           "TaskType=3",        R"(SpeechPattern={"Pattern":1})"};
    ASSERT_TRUE(cfg.LoadServCfg(&full));
    EXPECT_EQ(info.IsSuperLock(), 1);
    EXPECT_EQ(info.HeadphoneVID(), 1234);
    EXPECT_EQ(info.HeadphonePID(), 16);
    EXPECT_EQ(info.EngineName(), "test");
    EXPECT_EQ(info.Environmentcheck(), 3);
    EXPECT_EQ(info.IsEvalMode(), 1);
    EXPECT_EQ(info.EvalLevel(), 99);
    EXPECT_TRUE(log.Contains("[INF]", R"(SpeechPattern: {"Pattern":1}, 1, 99)"));

    // Each line fails alone: a JSON array, broken JSON, a non-integer Pattern, and a non-integer
    // plain value.
    for (const std::string bad : {"SpeechPattern=[1,2]", "SpeechPattern={oops",
                                  R"(SpeechPattern={"Pattern":"two"})", "IsSuperLock=on"}) {
        const std::vector<std::string> list = {bad};
        EXPECT_FALSE(cfg.LoadServCfg(&list)) << bad;
    }
    EXPECT_EQ(log.Count("读取考试机初始化配置文件内容异常！err:"), 4);
}

TEST_F(ClientCfgTest, GetNodeSelectsByXPath) {
    LogCapture log;
    EXPECT_EQ(TClientCfg::GetNode(kDefaultConfig, "clientCfgInfo/userIdentityTypeDes"), "准考证号");
    EXPECT_EQ(TClientCfg::GetNode(kDefaultConfig, "localParam/ecpId"), "01");
    EXPECT_EQ(TClientCfg::GetNode(kDefaultConfig, "eclConfig/*[4]"), "2");
    EXPECT_EQ(TClientCfg::GetNode(kDefaultConfig, "localParam/nothing"), "");
    EXPECT_EQ(TClientCfg::GetNode(kDefaultConfig, "[[bad xpath"), "");
    EXPECT_EQ(TClientCfg::GetNode(FDir + "/none.config", "localParam"), "");
    // Three failures, three logs: a missing node, a bad XPath and a missing file each log once and
    // return an empty string.
    EXPECT_EQ(log.Count("TClientCfg.GetNode！err:"), 3);
}

// SaveToLocal rewrites only the empIphost and ecpId texts inside the existing file. Every other
// byte is kept, including an appended comment with CRLF, and other changed fields such as
// EngineName are not written.
TEST_F(ClientCfgTest, SaveToLocalChangesOnlyTheTwoTexts) {
    const std::string file = FDir + "/ExamClient.config";
    const std::string before = Read(kDefaultConfig) + Gb2312("<!-- 备注 -->\r\n");
    std::ofstream(file, std::ios::binary) << before;
    TClientCfg cfg;
    ASSERT_TRUE(cfg.LoadLocalCfg(file));
    cfg.LocalParam()->SetEmpIphost("192.0.2.10");
    cfg.LocalParam()->SetEcpId("二十");
    cfg.ClientCfgInfo()->SetEngineName("not saved");
    ASSERT_TRUE(cfg.SaveToLocal(file));

    std::string expected = before;
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, from.size(), to);
    };
    replace("<empIphost>127.0.0.1</empIphost>", "<empIphost>192.0.2.10</empIphost>");
    // The new ecpId is stored in gb2312, so the expected bytes are converted the same way.
    replace("<ecpId>01</ecpId>", Gb2312("<ecpId>二十</ecpId>"));
    EXPECT_EQ(Read(file), expected);

    TClientCfg again;
    ASSERT_TRUE(again.LoadLocalCfg(file));
    EXPECT_EQ(again.LocalParam()->EcpId(), "二十");
    // A file that does not exist is not created; the call fails.
    EXPECT_FALSE(cfg.SaveToLocal(FDir + "/none.config"));
}

TEST_F(ClientCfgTest, XmlTextAndFileRoundTrip) {
    TClientCfg cfg;
    cfg.LocalParam()->SetEcpId("09");
    cfg.ClientCfgInfo()->SetUserIdentityTypeDes("学号");
    cfg.ClientCfgInfo()->SetMaxSEvalTime(200);
    cfg.EclConfig()->SetIsEval(1);
    const std::string xml = cfg.GetXml();
    // GetXml starts with the gb2312 declaration and a config root whose first section is
    // localParam, beginning with empIphost.
    EXPECT_EQ(xml.rfind(R"(<?xml version="1.0" encoding="gb2312"?><config><localParam><empIphost>)", 0), 0u)
        << xml;

    TClientCfg copy;
    ASSERT_TRUE(copy.LoadFromXmlString(xml));
    // Loading the text and regenerating it gives identical XML, so every property survives the
    // text round trip.
    EXPECT_EQ(copy.GetXml(), xml);

    const std::string file = FDir + "/saved.config";
    // SaveObjToXML writes a complete new file with root "config", encoded in gb2312, as the find
    // below checks.
    TXMLPersistent::SaveObjToXML(file, cfg, "config");
    EXPECT_NE(Read(file).find(Gb2312("<userIdentityTypeDes>学号</userIdentityTypeDes>")), std::string::npos);
    TClientCfg fromFile;
    ASSERT_TRUE(fromFile.LoadLocalCfg(file));
    EXPECT_EQ(fromFile.GetXml(), xml);

    LogCapture log;
    // Malformed text returns false and logs under its own prefix, distinct from the file-load
    // message.
    EXPECT_FALSE(copy.LoadFromXmlString("<config><localParam>"));
    EXPECT_TRUE(log.Contains("[ERR]", "从内存中读取配置文件失败！err:"));
}
