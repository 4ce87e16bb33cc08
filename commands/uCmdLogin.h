// The commands that take the examinee from the login page to a loaded paper.
//
// "login" looks the typed examinee id up through the user-information service
// and answers "OnLoginEnd" with the examinee's name, id, photo and an error
// text; "verify" asks whether this examinee may sit the exam on this seat and,
// on success, creates his folders and marks the seat as logged in. Both hold
// the flow's deny list for their own name while they run and always answer
// the page. TCmdDownLoadPaper is run by the audio-test flow on its worker: it
// obtains the paper package, unpacks and loads it and reports to the flow.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "commands/uCmdBase.h"

// The request the login and verify commands send to the user-information
// service: {"ExamineeID":..,"EcpID":<seat number>,"EcpKey":<MAC text>}.
// Raises when the configured seat number is not a decimal integer.
std::string MakeExamineeRequest(const std::string& AExamineeId);

// "login": the whole argument is the typed examinee id (not trimmed).
class TCmdLogin : public TCmdBase {
  public:
    TCmdLogin(std::string CmdArgs, TServiceManager* AServMngr);
    ~TCmdLogin() override;

    std::string Execute() override;

    const std::string& ExamId() const { return FExamId; }

  private:
    std::string FExamId;
};

// "verify": arguments ignored; answers "OnVerifyEnd" with an error text,
// empty on success.
class TCmdVerify : public TCmdBase {
  public:
    // Answered when the service accepts the examinee but his folders cannot be made.
    static constexpr const char* kTaskDirError = "创建考生文件夹失败，请联系监考老师";
    // Answered when the service refuses without a reason.
    static constexpr const char* kRefusedError = "当前考生状态不允许参加考试";

    TCmdVerify(const std::string& CmdArgs, TServiceManager* AServMngr);
    ~TCmdVerify() override;

    std::string Execute() override;
};

using TCmdDownLoadEndEvent = std::function<void(bool ASucFlag)>;

// Copies the seat's default package to the examinee's paper file, unpacks it
// (the package is deleted), loads "paper.xml" and "zippwd.dat" and unpacks and
// checks every item's resources; OnDownloadResult(ok) on the calling worker,
// unless the command was stopped. Nothing is reported when a paper is already
// loaded.
class TCmdDownLoadPaper : public TCmdBase {
  public:
    TCmdDownLoadPaper(const std::string& CmdArgs, TServiceManager* AServMngr,
                      TDownloadPaperType DownloadType);
    // A command stopped after its paper was loaded resets the paper.
    ~TCmdDownLoadPaper() override;

    // Runs the whole download on the calling thread.
    std::string Execute() override;

    const TCmdDownLoadEndEvent& OnDownloadResult() const { return FOnDownloadResult; }
    void SetOnDownloadResult(TCmdDownLoadEndEvent AValue) { FOnDownloadResult = std::move(AValue); }
    TDownloadPaperType DownloadType() const { return FDownloadType; }
    bool DownLoadEndFlag() const { return FDownLoadEndFlag.load(); }

  protected:
    // Only marks the command stopped: the running steps go on, their result is not reported.
    void StopInner() override;

  private:
    void GetFile();
    void DoDownLoadPaperEnd(bool ASuc);
    void LoadPaper(bool ASuc);

    std::atomic<bool> FDownLoadEndFlag{false};
    std::recursive_mutex FDownLoadPaperLock;
    TDownloadPaperType FDownloadType;
    TCmdDownLoadEndEvent FOnDownloadResult;
    std::atomic<bool> FFlag{false};
};
