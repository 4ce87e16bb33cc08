// A temporary seat installation for the login and audio-test flows: bin/ with
// the real configuration file and Debian's 7-Zip, modules/, theme/ and
// examdata/ (optionally the demo paper); a service manager over it with the
// scripted page, a scripted user-information service and a status service
// that keeps every reported message. A seat on the room link keeps the real
// services of its configuration and notes each report it sends the room.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "content/uCompress7z.h"
#include "content/uGlobVar.h"
#include "engines/uEngineManager.h"
#include "serverlink/uExamStatusManager.h"
#include "serverlink/uExamStatusServRedis.h"
#include "serverlink/uUserInfoManager.h"
#include "service/uServiceManager.h"
#include "support/ScriptedPage.h"
#include "support/TestFiles.h"

namespace lftest {

namespace fs = std::filesystem;

inline constexpr int kLong = 30000;
inline const std::string kDemoPaper = std::string(EC_SEAT_DIR) + "/examdata/Default_Paper.oee";
inline const std::string kSoundLibrary = std::string(EC_SEAT_DIR) + "/kernel/libsndUtil.so";
inline const std::string kExamineeId = "111111110001";

using testfiles::ReadFile;
using testfiles::WriteFile;

class LoginTree {
  public:
    explicit LoginTree(bool AWithDemoPaper = false) {
        std::string tmpl = (fs::temp_directory_path() / "ec_loginflow_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        FRoot = tmpl + "/";
        for (const char* dir : {"bin", "kernel", "modules/support", "theme/image", "theme/sound", "examdata"})
            fs::create_directories(FRoot + dir);
        fs::copy_file(std::string(EC_SOURCE_DIR) + "/config/bin/ExamClient.config",
                      Bin() + "ExamClient.config");
        fs::create_symlink("/usr/bin/7za", Bin() + "7za");
        WriteFile(Bin() + TCompress7z::kSettingsFile,
                  "[Archive]\nDefaultPassword=" + std::string(TCompress7z::kBuiltInPassword) + "\n");
        if (AWithDemoPaper) fs::copy_file(kDemoPaper, ExamData() + "Default_Paper.oee");
    }
    // A tree another process laid out (its root ends with a slash); left in
    // place at the end.
    struct Adopt {
        std::string Root;
    };
    explicit LoginTree(Adopt AAdopt) : FRoot(std::move(AAdopt.Root)), FOwned(false) {}
    ~LoginTree() {
        std::error_code ec;
        if (FOwned) fs::remove_all(FRoot, ec);
    }
    LoginTree(const LoginTree&) = delete;
    LoginTree& operator=(const LoginTree&) = delete;

    const std::string& Root() const { return FRoot; }
    std::string Bin() const { return FRoot + "bin/"; }
    std::string Kernel() const { return FRoot + "kernel/"; }
    std::string Modules() const { return FRoot + "modules/"; }
    std::string ExamData() const { return FRoot + "examdata/"; }
    std::string ThemeSound() const { return FRoot + "theme/sound/"; }

    // Replaces the first occurrence of AFrom in the configuration file.
    void EditConfig(const std::string& AFrom, const std::string& ATo) {
        std::string text = ReadFile(Bin() + "ExamClient.config");
        const auto at = text.find(AFrom);
        ASSERT_NE(at, std::string::npos) << AFrom;
        text.replace(at, AFrom.size(), ATo);
        WriteFile(Bin() + "ExamClient.config", text);
    }

  private:
    std::string FRoot;
    bool FOwned = true;
};

// The local user-information service with scripted answers for the login
// and verify questions; records the requests.
class ScriptedStudents : public TUserInfoNoServ {
  public:
    struct Script {
        std::mutex Lock;
        bool Legal = true;
        bool UseLocalInfo = true;  // else Info below
        std::string Info;
        std::string Msg;
        bool Valid = true;
        std::string ValidInfo;  // the "Login" result of an accepted examinee
        std::string ErrCode;
        std::vector<std::string> Requests;
        // Runs inside the login lookup (a page command arriving meanwhile).
        std::function<void()> DuringLookup;
        // Answer of the server and speech evaluations.
        bool EvalOk = true;
        std::string EvalMsg = "0";
        // Runs inside the server and speech evaluations, before they answer.
        std::function<void()> DuringEvaluate;
    };
    explicit ScriptedStudents(std::shared_ptr<Script> AScript) : FScript(std::move(AScript)) {}

    void GetStudentInfo(const std::string& AExamId, const std::string& AReserved, bool& IsLegal,
                        std::string& AInfo, std::string& AMsgStr) override {
        {
            std::lock_guard<std::mutex> lock(FScript->Lock);
            FScript->Requests.push_back("GetStudentInfo:" + AExamId);
        }
        if (FScript->DuringLookup) FScript->DuringLookup();
        if (FScript->UseLocalInfo) {
            TUserInfoNoServ::GetStudentInfo(AExamId, AReserved, IsLegal, AInfo, AMsgStr);
        } else {
            AInfo = FScript->Info;
        }
        IsLegal = FScript->Legal;
        AMsgStr = FScript->Msg;
    }
    bool CheckExamIdValid(const std::string& AExamId, std::string& AInfo, std::string& AErrCode) override {
        {
            std::lock_guard<std::mutex> lock(FScript->Lock);
            FScript->Requests.push_back("CheckExamIdValid:" + AExamId);
        }
        AInfo = FScript->Valid ? FScript->ValidInfo : std::string();
        AErrCode = FScript->ErrCode;
        return FScript->Valid;
    }

    bool ServerEvaluate(const std::string& AParams, int ATimeOut, std::string& aResMsg) override {
        return Evaluate("ServerEvaluate", AParams, ATimeOut, aResMsg);
    }
    bool SpeechEvaluate(const std::string& AParams, int ATimeOut, std::string& aResMsg) override {
        return Evaluate("SpeechEvaluate", AParams, ATimeOut, aResMsg);
    }

  private:
    bool Evaluate(const std::string& AName, const std::string& AParams, int ATimeOut, std::string& aResMsg) {
        if (FScript->DuringEvaluate) FScript->DuringEvaluate();
        std::lock_guard<std::mutex> lock(FScript->Lock);
        FScript->Requests.push_back(AName + ":" + AParams + ":" + std::to_string(ATimeOut));
        aResMsg = FScript->EvalMsg;
        return FScript->EvalOk;
    }

    std::shared_ptr<Script> FScript;
};

// Keeps the message of every status report that went out, in order; with
// AForward the report also goes there, which decides whether it was sent.
class StatusMessages : public TExamStatusServ {
  public:
    struct Sent {
        std::mutex Lock;
        std::condition_variable Cv;
        std::vector<std::string> Messages;
    };
    explicit StatusMessages(std::shared_ptr<Sent> ASent, std::unique_ptr<TExamStatusServ> AForward = nullptr)
        : FSent(std::move(ASent)), FForward(std::move(AForward)) {}
    int RaiseEvent(TStatusHandler AKey, const std::string& AArgs, const std::string& AReserve) override {
        const int sent = FForward ? FForward->RaiseEvent(AKey, AArgs, AReserve) : 1;
        std::string message;
        try {
            message = nlohmann::json::parse(AArgs).value("message", "");
        } catch (const std::exception&) {
            message = "<bad json>";
        }
        std::lock_guard<std::mutex> lock(FSent->Lock);
        FSent->Messages.push_back(message);
        FSent->Cv.notify_all();
        return sent;
    }

  private:
    std::shared_ptr<Sent> FSent;
    std::unique_ptr<TExamStatusServ> FForward;
};

// The ends a flow reported (OnFlowEnd may run on a worker).
class EndLog {
  public:
    void Add(bool ASuc) {
        std::lock_guard<std::mutex> lock(FLock);
        FEnds.push_back(ASuc);
    }
    std::vector<bool> Ends() const {
        std::lock_guard<std::mutex> lock(FLock);
        return FEnds;
    }
    bool WaitFor(size_t ACount) const {
        return ScriptedPage::WaitUntil([&] { return Ends().size() >= ACount; }, kLong);
    }

  private:
    mutable std::mutex FLock;
    std::vector<bool> FEnds;
};

// A service manager over the tree with the scripted page, started as the
// seat client starts it. ARoomLink: the user information and status reports
// of the configured service type (the room link when the configuration asks
// for it) instead of the scripted ones.
struct LoginSeat {
    explicit LoginSeat(LoginTree& ATree, TEngineFactory AEngine = nullptr, bool ARoomLink = false) {
        GlobVar = std::make_unique<TGlobVar>();
        Serv = std::make_unique<TServiceManager>(ATree.Bin());
        Serv->SetWebCommFactory([this](uintptr_t, void*) {
            auto page = std::make_unique<ScriptedPage>();
            Page = page.get();
            return page;
        });
        Serv->SetIpListSource([] { return std::vector<std::string>{"192.0.2.10"}; });
        Serv->SetMacLookup([](const std::string&) { return std::string("02-00-00-00-00-01"); });
        Serv->SetEngineFactory(AEngine ? std::move(AEngine) : [](const std::string&, int) {
            return std::unique_ptr<TEngineManager>();
        });
        if (ARoomLink) {
            Serv->SetExamStatusFactory([sent = Status](TServiceType AType) {
                std::unique_ptr<TExamStatusServ> link;
                if (AType == st_REDIS)
                    link = std::make_unique<TExamStatusServRedis>(GlobVar->ShellCmdListChannel());
                return std::make_unique<TExamStatusManager>(
                    std::make_unique<StatusMessages>(sent, std::move(link)), "");
            });
        } else {
            Serv->SetUserInfoFactory([script = Students](TServiceType) {
                return std::make_unique<TUserInfoManager>(std::make_unique<ScriptedStudents>(script));
            });
            Serv->SetExamStatusFactory([sent = Status](TServiceType) {
                return std::make_unique<TExamStatusManager>(std::make_unique<StatusMessages>(sent), "");
            });
        }
        Serv->SetAutoItControl([this](const std::string& AData) {
            std::lock_guard<std::mutex> lock(Students->Lock);
            AutoIt.push_back(AData);
        });
        Serv->Init(0, mn_Ecp, nullptr);
        if (Page != nullptr && Serv->InvHelper() != nullptr) Page->AttachUiAfterStartUp(*Serv->InvHelper());
    }
    ~LoginSeat() {
        if (Page != nullptr) Page->DetachUi();
        Serv.reset();
    }
    LoginSeat(const LoginSeat&) = delete;
    LoginSeat& operator=(const LoginSeat&) = delete;

    // Waits until at least ACount status reports went out; their messages.
    std::vector<std::string> WaitStatus(size_t ACount) {
        std::unique_lock<std::mutex> lock(Status->Lock);
        Status->Cv.wait_for(lock, std::chrono::milliseconds(kLong),
                            [&] { return Status->Messages.size() >= ACount; });
        return Status->Messages;
    }
    std::vector<std::string> StatusSoFar() {
        std::lock_guard<std::mutex> lock(Status->Lock);
        return Status->Messages;
    }

    std::shared_ptr<ScriptedStudents::Script> Students = std::make_shared<ScriptedStudents::Script>();
    std::shared_ptr<StatusMessages::Sent> Status = std::make_shared<StatusMessages::Sent>();
    std::vector<std::string> AutoIt;
    std::unique_ptr<TServiceManager> Serv;
    ScriptedPage* Page = nullptr;
};

}  // namespace lftest
