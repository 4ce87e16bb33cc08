// The seat's settings: ExamClient.config (XML, gb2312) beside the program,
// mapped onto three settings objects through TXMLPersistent.
#pragma once

#include "foundation/uCfgPersistent.h"

#include <memory>
#include <string>
#include <vector>

using TClientCfgArray = std::vector<std::string>;

// Local parameters of this seat (<localParam>).
class TLocalParam : public TCfgObject {
  public:
    TLocalParam() = default;
    const std::vector<TPropInfo>& GetPropInfos() const override;

    const std::string& EmpIphost() const { return FEmpIphost; }
    void SetEmpIphost(const std::string& AValue) { FEmpIphost = AValue; }
    // Seat number, two characters after AdjustLocalPara.
    const std::string& EcpId() const { return FEcpId; }
    void SetEcpId(const std::string& AValue) { FEcpId = AValue; }
    // Texts of localParam/ports/port; not a persisted property.
    std::vector<std::string>& Ports() { return FPorts; }
    const std::vector<std::string>& Ports() const { return FPorts; }
    int BrowserType() const { return FBrowserType; }
    void SetBrowserType(int AValue) { FBrowserType = AValue; }
    int AudioCheck() const { return FAudioCheck; }
    void SetAudioCheck(int AValue) { FAudioCheck = AValue; }
    // The exam-room link: 0 answers on the seat, 3 talks to the room server
    // over Redis at empIphost:redisPort (other values read as 0).
    int ServiceType() const { return FServiceType; }
    void SetServiceType(int AValue) { FServiceType = AValue; }
    int RedisPort() const { return FRedisPort; }
    void SetRedisPort(int AValue) { FRedisPort = AValue; }
    const std::string& RedisPassword() const { return FRedisPassword; }
    void SetRedisPassword(const std::string& AValue) { FRedisPassword = AValue; }

  private:
    std::string FEmpIphost = "127.0.0.1";
    std::string FEcpId = "01";
    std::vector<std::string> FPorts;
    int FBrowserType = 0;
    int FAudioCheck = 0;
    int FServiceType = 0;
    int FRedisPort = 6379;
    std::string FRedisPassword;
};

// Exam settings (<clientCfgInfo>).
class TClientCfgInfo : public TCfgObject {
  public:
    TClientCfgInfo() = default;
    const std::vector<TPropInfo>& GetPropInfos() const override;
    // Names of the server-side settings, in the server's order.
    static TClientCfgArray GetCfgItems();

    int ExamEndWaitTime() const { return FExamEndWaitTime; }
    void SetExamEndWaitTime(int AValue) { FExamEndWaitTime = AValue; }
    int DownLoadStyle() const { return FDownLoadStyle; }
    void SetDownLoadStyle(int AValue) { FDownLoadStyle = AValue; }
    int TestDevPreWaitTime() const { return FTestDevPreWaitTime; }
    void SetTestDevPreWaitTime(int AValue) { FTestDevPreWaitTime = AValue; }
    const std::string& UserIdentityTypeDes() const { return FUserIdentityTypeDes; }
    void SetUserIdentityTypeDes(const std::string& AValue) { FUserIdentityTypeDes = AValue; }
    int ExamIdPostfixCount() const { return FExamIdPostfixCount; }
    void SetExamIdPostfixCount(int AValue) { FExamIdPostfixCount = AValue; }
    const std::string& ExamIdPrefix() const { return FExamIdPrefix; }
    void SetExamIdPrefix(const std::string& AValue) { FExamIdPrefix = AValue; }
    int SecAfterWaitTime() const { return FSecAfterWaitTime; }
    void SetSecAfterWaitTime(int AValue) { FSecAfterWaitTime = AValue; }
    int UserIdentityType() const { return FUserIdentityType; }
    void SetUserIdentityType(int AValue) { FUserIdentityType = AValue; }
    int NetCheckInterval() const { return FNetCheckInterval; }
    void SetNetCheckInterval(int AValue) { FNetCheckInterval = AValue; }
    int IsSuperLock() const { return FIsSuperLock; }
    void SetIsSuperLock(int AValue) { FIsSuperLock = AValue; }
    const std::string& AgentPwd() const { return FAgentPwd; }
    void SetAgentPwd(const std::string& AValue) { FAgentPwd = AValue; }
    int SectionSyncPolicy() const { return FsectionSyncPolicy; }
    void SetSectionSyncPolicy(int AValue) { FsectionSyncPolicy = AValue; }
    int Environmentcheck() const { return Fenvironmentcheck; }
    void SetEnvironmentcheck(int AValue) { Fenvironmentcheck = AValue; }
    // Megabytes.
    int BinDriveFreeBytes() const { return FBinDriveFreeBytes; }
    void SetBinDriveFreeBytes(int AValue) { FBinDriveFreeBytes = AValue; }
    int HeadphoneVID() const { return FHeadphoneVID; }
    void SetHeadphoneVID(int AValue) { FHeadphoneVID = AValue; }
    int HeadphonePID() const { return FHeadphonePID; }
    void SetHeadphonePID(int AValue) { FHeadphonePID = AValue; }
    const std::string& EngineName() const { return FEngineName; }
    void SetEngineName(const std::string& AValue) { FEngineName = AValue; }
    // 0 no scoring, 1 SpeechEvaluate, 2 ServerEvaluate.
    int IsEvalMode() const { return FIsEvalMode; }
    void SetIsEvalMode(int AValue) { FIsEvalMode = AValue; }
    int EvalLevel() const { return FEvalLevel; }
    void SetEvalLevel(int AValue) { FEvalLevel = AValue; }
    int MaxCEvalTime() const { return FMaxCEvalTime; }
    void SetMaxCEvalTime(int AValue) { FMaxCEvalTime = AValue; }
    int MaxSEvalTime() const { return FMaxSEvalTime; }
    void SetMaxSEvalTime(int AValue) { FMaxSEvalTime = AValue; }

  private:
    int FExamEndWaitTime = 60;
    int FDownLoadStyle = 2;
    int FTestDevPreWaitTime = 10;
    std::string FUserIdentityTypeDes = "准考证号";
    int FExamIdPostfixCount = 0;
    std::string FExamIdPrefix;
    int FSecAfterWaitTime = 30;
    int FUserIdentityType = 2;
    int FNetCheckInterval = 1000;
    int FIsSuperLock = 0;
    std::string FAgentPwd = "7B91CE05A3D6F8";
    int FsectionSyncPolicy = 2;
    int Fenvironmentcheck = 0;
    int FBinDriveFreeBytes = 512;
    int FHeadphoneVID = 0;
    int FHeadphonePID = 0;
    std::string FEngineName = "formal";
    int FIsEvalMode = 0;
    int FEvalLevel = 99;
    int FMaxCEvalTime = 600;
    int FMaxSEvalTime = 180;
};

// Settings of the lecture-hall variant (<eclConfig>).
class TEclConfig : public TCfgObject {
  public:
    TEclConfig() = default;
    const std::vector<TPropInfo>& GetPropInfos() const override;

    int TestDevPreWaitTime() const { return FTestDevPreWaitTime; }
    void SetTestDevPreWaitTime(int AValue) { FTestDevPreWaitTime = AValue; }
    int IsSuperLock() const { return FIsSuperLock; }
    void SetIsSuperLock(int AValue) { FIsSuperLock = AValue; }
    const std::string& AgentPwd() const { return FAgentPwd; }
    void SetAgentPwd(const std::string& AValue) { FAgentPwd = AValue; }
    int IsFullScreen() const { return FIsFullScreen; }
    void SetIsFullScreen(int AValue) { FIsFullScreen = AValue; }
    int StartPhase() const { return FStartPhase; }
    void SetStartPhase(int AValue) { FStartPhase = AValue; }
    int IsEval() const { return FisEval; }
    void SetIsEval(int AValue) { FisEval = AValue; }

  private:
    int FTestDevPreWaitTime = 10;
    int FIsSuperLock = 0;
    std::string FAgentPwd;
    int FIsFullScreen = 0;
    int FStartPhase = 2;
    int FisEval = 0;
};

class TClientCfg : public TCfgObject {
  public:
    TClientCfg();
    ~TClientCfg() override;
    TClientCfg(const TClientCfg&) = delete;
    TClientCfg& operator=(const TClientCfg&) = delete;

    const std::vector<TPropInfo>& GetPropInfos() const override;

    TLocalParam* LocalParam() const { return FLocalParam; }
    TClientCfgInfo* ClientCfgInfo() const { return FClientCfgInfo; }
    TEclConfig* EclConfig() const { return FEclConfig; }

    // Start-up values that the file then overrides.
    void InitDefault();
    // Reads ACfgFile: properties, then localParam/ports/port, then
    // AdjustLocalPara. False (logged) on any failure; properties assigned
    // before the failure keep their new values.
    bool LoadLocalCfg(const std::string& ACfgFile);
    // ecpId to two characters: "" -> "01", "7" -> "07", "123" -> "23".
    void AdjustLocalPara();
    // Properties from an XML text (no ports), then AdjustLocalPara.
    bool LoadFromXmlString(const std::string& CfgXmlStr);
    // The whole configuration as XML text (root "config"); empty on failure.
    std::string GetXml() const;
    // Rewrites only localParam/empIphost and localParam/ecpId in the file.
    bool SaveToLocal(const std::string& ALocalCfgFile) const;
    // Sets the texts of the given localParam children in the file (adding the
    // ones missing) and leaves everything else in it as it was; false, logged,
    // on failure.
    static bool SetLocalParamTexts(const std::string& ALocalCfgFile,
                                   const std::vector<std::pair<std::string, std::string>>& AValues);
    // Text of the first node the XPath selects relative to the document
    // element; empty on failure.
    static std::string GetNode(const std::string& CfgFile, const std::string& NodePath);
    // Merges the server's name=value settings; nullptr = no list (false).
    bool LoadServCfg(const std::vector<std::string>* ACfgInfo);

  private:
    // Raw pointers for the property table; ownership is in the unique_ptrs.
    TLocalParam* FLocalParam = nullptr;
    TClientCfgInfo* FClientCfgInfo = nullptr;
    TEclConfig* FEclConfig = nullptr;
    std::unique_ptr<TLocalParam> FLocalParamOwner;
    std::unique_ptr<TClientCfgInfo> FClientCfgInfoOwner;
    std::unique_ptr<TEclConfig> FEclConfigOwner;
};
