// A temporary seat installation for the service manager: bin/ with the real
// configuration file, bin/7za linked to Debian's 7-Zip and the archive
// password setting, kernel/ for a kernel stand-in; and a service manager over
// it with a fake page container, a fixed address list and the seat's sound
// library.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "content/uCompress7z.h"
#include "content/uGlobVar.h"
#include "engines/uEngineManager.h"
#include "engines/uEngineSndUtil.h"
#include "engines/uSndUtilDriver.h"
#include "serverlink/uExamStatusManager.h"
#include "serverlink/uUserInfoManager.h"
#include "service/uServiceManager.h"
#include "support/FakeWebComm.h"
#include "support/TestFiles.h"

namespace svctest {

namespace fs = std::filesystem;

inline const std::string kSeatSoundLibrary = std::string(EC_SEAT_DIR) + "/kernel/libsndUtil.so";
inline const std::string kDemoPaper = std::string(EC_SEAT_DIR) + "/examdata/Default_Paper.oee";
// The demo package's password is the driver's built-in default.
inline const std::string kPackagePassword = TCompress7z::kBuiltInPassword;

using testfiles::ReadFile;
using testfiles::WriteFile;

class SeatTree {
  public:
    SeatTree() {
        std::string tmpl = (fs::temp_directory_path() / "ec_service_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        FRoot = tmpl + "/";
        fs::create_directories(Bin());
        fs::create_directories(Kernel());
        fs::copy_file(std::string(EC_SOURCE_DIR) + "/config/bin/ExamClient.config",
                      Bin() + "ExamClient.config");
        fs::create_symlink("/usr/bin/7za", Bin() + "7za");
        WriteFile(Bin() + TCompress7z::kSettingsFile,
                  "[Archive]\nDefaultPassword=" + kPackagePassword + "\n");
    }
    ~SeatTree() {
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }
    SeatTree(const SeatTree&) = delete;
    SeatTree& operator=(const SeatTree&) = delete;

    const std::string& Root() const { return FRoot; }
    std::string Bin() const { return FRoot + "bin/"; }
    std::string Kernel() const { return FRoot + "kernel/"; }
    std::string Config() const { return Bin() + "ExamClient.config"; }

    // Replaces the first occurrence of AFrom in the configuration file (the
    // file is gb2312; the markup is ASCII).
    void EditConfig(const std::string& AFrom, const std::string& ATo) {
        std::string text = ReadFile(Config());
        const auto at = text.find(AFrom);
        ASSERT_NE(at, std::string::npos) << AFrom;
        text.replace(at, AFrom.size(), ATo);
        WriteFile(Config(), text);
    }

  private:
    std::string FRoot;
};

// The sound engine over the seat's library (which only starts here; nothing plays).
inline TEngineFactory SeatEngine(const std::string& ALibrary = kSeatSoundLibrary) {
    return [ALibrary](const std::string& AKernelPath, int AEvalMode) {
        return std::make_unique<TEngineManager>(
            AKernelPath, "", AEvalMode,
            std::make_unique<TEngineSndUtil>(std::make_unique<TSndUtilLibrary>(ALibrary)));
    };
}

// The local user-information service with scripted answers where a test
// needs other ones; records what it was asked.
class ScriptedUserInfo : public TUserInfoNoServ {
  public:
    struct Script {
        std::mutex Lock;
        std::vector<std::string> BatchIds;  // answered in turn; the local answer when used up
        int BatchAsks = 0;
        bool RestoreOk = true;
        std::string RestoreInfo = R"({"IP":"192.0.2.7","Port":2100,"UserName":"u","Password":"p"})";
        std::string RestoreMsg;
        bool CheckOk = true;
        std::string CheckMsg;
        std::string Durations;
        bool LogoutOk = true;
        std::vector<std::string> Asked;  // operation + ":" + argument
    };
    explicit ScriptedUserInfo(std::shared_ptr<Script> AScript) : FScript(std::move(AScript)) {}

    std::string GetBatchIdentify() override {
        std::lock_guard<std::mutex> lock(FScript->Lock);
        const int n = FScript->BatchAsks++;
        if (n < static_cast<int>(FScript->BatchIds.size())) return FScript->BatchIds[n];
        return TUserInfoNoServ::GetBatchIdentify();
    }
    bool GetRestoreInfo(const std::string& AExamId, std::string& AInfo, std::string& AMsgStr) override {
        Ask("GetRestoreInfo:" + AExamId);
        AInfo = FScript->RestoreInfo;
        AMsgStr = FScript->RestoreMsg;
        return FScript->RestoreOk;
    }
    bool CheckAnswer(const std::string& aParams, std::string& aResMsg) override {
        Ask("CheckAnswer:" + aParams);
        aResMsg = FScript->CheckMsg;
        return FScript->CheckOk;
    }
    std::string GetDurationList(const std::string& AExamId) override {
        Ask("GetDurationList:" + AExamId);
        return FScript->Durations;
    }
    bool Logout(const std::string& aStuId, std::string& aResMsg) override {
        Ask("Logout:" + aStuId);
        aResMsg.clear();
        return FScript->LogoutOk;
    }

  private:
    void Ask(const std::string& AText) {
        std::lock_guard<std::mutex> lock(FScript->Lock);
        FScript->Asked.push_back(AText);
    }
    std::shared_ptr<Script> FScript;
};

// A status service that keeps every report text it is handed.
class CapturingStatusServ : public TExamStatusServ {
  public:
    struct Sent {
        std::mutex Lock;
        std::condition_variable Cv;
        std::vector<std::string> Json;
    };
    explicit CapturingStatusServ(std::shared_ptr<Sent> ASent) : FSent(std::move(ASent)) {}
    int RaiseEvent(TStatusHandler, const std::string& AArgs, const std::string&) override {
        std::lock_guard<std::mutex> lock(FSent->Lock);
        FSent->Json.push_back(AArgs);
        FSent->Cv.notify_all();
        return 1;
    }

  private:
    std::shared_ptr<Sent> FSent;
};

// A service manager over the tree, as the program entry wires it, but headless.
struct Seat {
    explicit Seat(SeatTree& ATree) {
        GlobVar = std::make_unique<TGlobVar>();
        Serv = std::make_unique<TServiceManager>(ATree.Bin());
        Serv->SetWebCommFactory([this](uintptr_t, void*) {
            auto page = std::make_unique<FakeWebComm>();
            Page = page.get();
            return page;
        });
        Serv->SetIpListSource([] { return std::vector<std::string>{"192.0.2.10", "127.0.0.1"}; });
        Serv->SetMacLookup([this](const std::string&) {
            ++MacLookups;
            return std::string("02-00-00-00-00-01");
        });
        Serv->SetEngineFactory(SeatEngine());
    }
    ~Seat() { Serv.reset(); }

    void Init() { Serv->Init(0, mn_Ecp, nullptr); }

    std::unique_ptr<TServiceManager> Serv;
    FakeWebComm* Page = nullptr;
    int MacLookups = 0;
};

}  // namespace svctest
