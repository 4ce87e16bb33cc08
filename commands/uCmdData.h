// Data and status commands: what the static exam pages ask of the seat.
//
// "getdata" answers a key with the immediate result of the page's send call;
// each flow answers with its own class, so one key can mean different things
// in different phases. "savedata" stores a value the page wants the flow to
// keep, "showstatus" shows a status picture in the main window. All of them
// finish inside Execute and call the page back with nothing.
#pragma once

#include <functional>
#include <string>

#include "commands/uCmdBase.h"

using TGetAutoTestCntEvent = std::function<int()>;
using TSetAutoTestCntEvent = std::function<void(int Value)>;

// "getdata": the argument is the key (compared in lower case). Every GetData
// first computes the common file keys, then replaces the result for its own keys.
class TCmdGetDataBase : public TCmdBase {
  public:
    TCmdGetDataBase(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdGetDataBase() override;

    // Base Execute, then GetData; the command is finished in every case
    // (an exception still reaches the dispatcher, which answers empty).
    std::string Execute() override;
    virtual std::string GetData();

    const std::string& Key() const { return FKey; }

    // The configuration object the login and audio-test pages read.
    static std::string ExamCfgJson();
    // The oral sections with their recorded answers, in paper order.
    static std::string OralListJson(TServiceManager& AServMngr);

  protected:
    TCmdGetDataBase(const char* AClassName, const std::string& CmdArgs, TServiceManager* AServMngr);

    // The argument string in lower case.
    std::string FKey;

  private:
    std::string CommonFileData() const;
    // A file of the "support" folder of the paper, else of the modules; empty when neither has it.
    std::string FindSupportFile(const std::string& AName) const;

    // The argument as the page sent it: file names keep their letter case.
    std::string FArgs;
};

// The login flow's keys: "seatcode", "getexamidinfo", "initexamin", "examcfg", "autologinid".
class TCmdGetDataLogin : public TCmdGetDataBase {
  public:
    TCmdGetDataLogin(const std::string& CmdArgs, TServiceManager* AServMngr);
    std::string GetData() override;

  private:
    // The start-up errors plus the disk check, as {"errInf":[...]}.
    std::string InitExamin();
};

// The audio-test flow's keys: "getexamdata", "getaudiotestindex", "examcfg",
// "downloadpapercompleted", "getaudition", "autologinid".
class TCmdGetDataAutoTest : public TCmdGetDataBase {
  public:
    TCmdGetDataAutoTest(const std::string& CmdArgs, TServiceManager* AServMngr);
    std::string GetData() override;

    const TGetAutoTestCntEvent& OnGetAutoTestCnt() const { return FOnGetAutoTestCnt; }
    void SetOnGetAutoTestCnt(TGetAutoTestCntEvent AValue) { FOnGetAutoTestCnt = std::move(AValue); }
    // -1 pending, 0 failed, 1 done.
    int DownLoadTTPResult() const { return FDownLoadTTPResult; }
    void SetDownLoadTTPResult(int AValue) { FDownLoadTTPResult = AValue; }

  private:
    TGetAutoTestCntEvent FOnGetAutoTestCnt;
    int FDownLoadTTPResult = -1;
};

// The examination flow's keys: "getexamdata" (the current section's page data), "orallist".
class TCmdGetDataExamin : public TCmdGetDataBase {
  public:
    TCmdGetDataExamin(const std::string& CmdArgs, TServiceManager* AServMngr);
    std::string GetData() override;

    // The flow's section flag (second field of the last "sectionend").
    int FNextSection = 0;
};

// The end flow's keys: "getexamdata" (the good-bye prompt), "orallist".
class TCmdGetDataExaminEnd : public TCmdGetDataBase {
  public:
    TCmdGetDataExaminEnd(const std::string& CmdArgs, TServiceManager* AServMngr);
    std::string GetData() override;
};

// "savedata": "key_@#@$@#@_value"; both fields must exist (else the
// constructor raises). Only "getaudiotestindex" has an effect: the value, a
// decimal integer (else Execute raises), goes to OnSetAutoTestCnt.
class TCmdSaveData : public TCmdBase {
  public:
    static constexpr const char* kSeparator = "_@#@$@#@_";

    TCmdSaveData(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdSaveData() override;

    std::string Execute() override;

    const std::string& Key() const { return FKey; }
    const std::string& Value() const { return FValue; }
    const TSetAutoTestCntEvent& OnSetAutoTestCnt() const { return FOnSetAutoTestCnt; }
    void SetOnSetAutoTestCnt(TSetAutoTestCntEvent AValue) { FOnSetAutoTestCnt = std::move(AValue); }

  private:
    std::string FKey;
    std::string FValue;
    TSetAutoTestCntEvent FOnSetAutoTestCnt;
};

// "showstatus": the whole argument is a status picture's file name, shown by
// the main window (WMSHOWSTATUS).
class TCmdShowStatus : public TCmdBase {
  public:
    TCmdShowStatus(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdShowStatus() override;

    std::string Execute() override;

    const std::string& TipFile() const { return FTipFile; }

  private:
    std::string FTipFile;
};
