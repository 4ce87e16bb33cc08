// Test flows over the scripted page: a flow with one page, the common command
// table plus a few test names, and a journal of creations and destructions.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/uCmdBase.h"
#include "flow/uFlowBase.h"

class TJournal {
  public:
    void Add(const std::string& AEntry) {
        std::lock_guard<std::mutex> lock(FLock);
        FEntries.push_back(AEntry);
    }
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> lock(FLock);
        return FEntries;
    }

  private:
    mutable std::mutex FLock;
    std::vector<std::string> FEntries;
};

// A command that never ends by itself, even when stopped, as a playback whose
// stop still waits for the sound library: only ForceEnd finishes it.
class TStuckCmd : public TCmdBase {
  public:
    explicit TStuckCmd(TServiceManager* AServMngr) : TCmdBase("TStuckCmd", "", AServMngr) {}
    void ForceEnd() override {
        TCmdBase::ForceEnd();
        SetIsInCmd(false);
    }

  protected:
    void StopInner() override {
        TCmdBase::StopInner();
        SetIsNeedForceEnd(true);
    }
};

// Test names: "stuck" starts a TStuckCmd; "countdown" runs a countdown beside the current command;
// "finish" and "fail" end the flow with success or failure.
class TTestFlow : public TFlowBase {
  public:
    enum { tc_Countdown = 64, tc_Finish = 90, tc_Fail = 91, tc_Stuck = 92 };

    TTestFlow(const char* AName, TServiceManager* AServMngr, TJournal* AJournal = nullptr)
        : TFlowBase(AName, AServMngr), FJournal(AJournal) {
        InitLists();
        if (FJournal != nullptr) FJournal->Add(std::string("create ") + AName);
    }
    ~TTestFlow() override {
        if (FJournal != nullptr) FJournal->Add("destroy " + ClassName());
    }
    std::string GetAutoStepName() override { return "test"; }

  protected:
    void InitCmdList() override {
        TFlowBase::InitCmdList();
        AddCmd("countdown", tc_Countdown);
        AddCmd("finish", tc_Finish);
        AddCmd("fail", tc_Fail);
        AddCmd("stuck", tc_Stuck,
               [this](const std::string&) { return std::make_unique<TStuckCmd>(FServMngr); });
    }
    void InitPageList() override { FHtmlList = {"Test.html", "Second.html"}; }
    void StopFlowInner() override {
        if (FJournal != nullptr) FJournal->Add("stop " + ClassName() + (FIsStopDirect ? " direct" : ""));
        TFlowBase::StopFlowInner();
    }
    bool DoAloneCmd(int Code, const std::string& CmdArgs) override {
        if (Code != tc_Countdown) return false;
        AddAloneCmd(std::make_unique<TCmdJsWaitTime>(wt_CountDown, CmdArgs, FServMngr));
        return true;
    }
    void CreateCmd(int Code, const std::string& CmdArgs) override {
        if (Code == tc_Finish || Code == tc_Fail) {
            HandleCmdListEnd(Code == tc_Finish);
            return;
        }
        TFlowBase::CreateCmd(Code, CmdArgs);
    }

  private:
    TJournal* FJournal;
};

// An audio-test flow as the flow manager's re-test operations see it.
class TTestAudioFlow : public TTestFlow, public TAutoTestFlowIntf {
  public:
    TTestAudioFlow(TServiceManager* AServMngr, TJournal* AJournal)
        : TTestFlow("TAudioTest", AServMngr, AJournal) {}
    bool AutoTestFailPrevi() const override { return FFailPrevi; }
    void SetAutoTestFailPrevi(bool AValue) override { FFailPrevi = AValue; }
    void ChangeAtdFailToSuc() override { HandleCmdListEnd(true); }

  private:
    bool FFailPrevi = true;
};
