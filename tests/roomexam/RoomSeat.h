// One seat of the room test, run as its own process (this program started
// again with EC_SEAT_CHILD_ROOT set): the headless whole exam (scripted page,
// real 7-Zip, the sound library's virtual device) on the tree the test laid
// out, over the room link its configuration names. The seat notes what it
// did in the tree's progress file ("done <what>") and waits at two gates the
// test opens by creating "<tree>/open-<gate>", so the test can take the
// room's servers away while the seats stand there and walk on.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "examflow/ExamFlowTestUtil.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace roomexam {

using namespace eftest;

inline constexpr const char* kExamineeVar = "EC_ROOM_EXAMINEE";
inline constexpr const char* kProgressFile = "progress.txt";
inline constexpr const char* kSeatLog = "seat.log";
// How long a seat stands at a gate or waits for the room at most.
inline constexpr int kGateMs = 300000;

struct TAnswerPlan {
    const char* Question;
    const char* Answer;  // the listening choice, or the recording's file name
};
inline const std::vector<TAnswerPlan> kAnswers = {
    {"L001_Q1", "B"},           {"L001_Q2", "C"},           {"L002_Q1", "A"},          {"L002_Q2", "B"},
    {"R001_Q1", "R001_Q1.wav"}, {"S001_Q1", "S001_Q1.wav"}, {"S001_Q2", "S001_Q2.wav"}};

// The progress lines ("done <what>") of the tree at ARoot.
inline std::vector<std::string> Progress(const std::string& ARoot) {
    std::vector<std::string> done;
    std::ifstream in(ARoot + kProgressFile);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("done ", 0) == 0) done.push_back(line.substr(5));
    return done;
}

// Any thread: one progress line, appended whole.
inline void Mark(const std::string& ARoot, const std::string& AWhat) {
    const std::string line = "done " + AWhat + "\n";
    const int fd = ::open((ARoot + kProgressFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "cannot note progress %s\n", AWhat.c_str());
    if (fd >= 0) ::close(fd);
}

// Main thread: sits the exam on the tree at ARoot; 0 when the examinee
// finished with "考试完成" and the room then ended the exam on the seat.
inline int SitRoomExam(const std::string& ARoot) {
    const char* examineeVar = std::getenv(kExamineeVar);
    const std::string examinee = examineeVar ? examineeVar : kExamineeId;
    OpenGlobalLog(ARoot + kSeatLog, false, "");
    const auto mark = [&ARoot](const std::string& AWhat) { Mark(ARoot, AWhat); };
    LoginTree tree(LoginTree::Adopt{ARoot});
    LoginSeat seat(tree, VirtualEngine(kSpokenSample), true);
    const auto fail = [&](const std::string& AStep) {
        const auto st = seat.StatusSoFar();
        mark("stopped before " + AStep + ", last status " + (st.empty() ? std::string("-") : st.back()));
        return 1;
    };
    if (!seat.Serv->InitErrList().empty()) return fail("start: " + seat.Serv->InitErrList().front());
    TFlowManager mgr(seat.Serv.get());
    // Every command from the room still goes to the flow manager; a phase
    // command is noted once the flow manager has taken it.
    const TOnReceiveNetCmd flows = seat.Serv->OnRecvNetCmd();
    seat.Serv->SetOnRecvNetCmd([flows, mark](const std::vector<TNetCmd>& ACmds) {
        if (flows) flows(ACmds);
        for (const TNetCmd& c : ACmds)
            if (LowerCase(c.sName) == "setphase") mark("setphase " + c.sData);
    });
    ScriptedPage& page = *seat.Page;
    const auto gate = [&](const std::string& AName) {
        mark("at " + AName);
        return ScriptedPage::WaitUntil([&] { return fs::exists(ARoot + "open-" + AName); }, kGateMs);
    };
    const auto record = [&](const char* AItem, int AQuestionIndex, const char* AQuestion,
                            const std::string& APpr, const char* ACategory) {
        page.Send("sendquestionindex",
                  "0|" + std::to_string(AQuestionIndex) + "|" + AItem + "|" + std::string(AQuestion));
        const size_t ends = page.Callbacks("OnRecordEnd").size();
        page.Send("record", RecordArgs(seat, AQuestion, 3, APpr, ACategory));
        if (!page.WaitForCallback("OnRecordEnd", kLong, ends + 1) || !page.Callbacks("OnRecordErr").empty())
            return false;
        mark(AQuestion);
        return true;
    };

    if (!WalkToExam(seat, mgr, examinee)) {
        const auto login = page.Callbacks("OnLoginEnd");
        return fail("the examination (login answer: " + (login.empty() ? "-" : login.back().Args) + ")");
    }
    mark("login");
    const std::string paper = seat.Serv->DatStruct()->StuPaperPath();
    if (!WaitForSection(seat, mgr, 0)) return fail("section 0");
    page.Send("sectionend", "1|0");
    if (!WaitForSection(seat, mgr, 1)) return fail("section 1");
    for (int i = 0; i < 4; ++i) {
        const std::string q = kAnswers[static_cast<size_t>(i)].Question;
        page.Send("sendquestionindex",
                  std::to_string(i / 2) + "|" + std::to_string(i % 2) + "|" + q.substr(0, 4) + "|" + q);
        page.Send("savequestionanswer", q + "|" + kAnswers[static_cast<size_t>(i)].Answer);
    }
    page.Send("sectionend", "1|0");
    if (!WaitForSection(seat, mgr, 2)) return fail("section 2");
    mark("listening");
    if (!gate("reading")) return fail("the reading gate");
    if (!record("R001", 0, "R001_Q1", paper + "R001/reference.txt", "read_chapter")) return fail("R001_Q1");
    page.Send("sectionend", "1|0");
    if (!WaitForSection(seat, mgr, 3)) return fail("section 3");
    if (!gate("speaking")) return fail("the speaking gate");
    if (!record("S001", 0, "S001_Q1", paper + "S001/S001_Q1_keywords.txt", "question_answer"))
        return fail("S001_Q1");
    if (!record("S001", 1, "S001_Q2", paper + "S001/S001_Q2_keywords.txt", "question_answer"))
        return fail("S001_Q2");
    page.Send("sectionend", "1|0");
    // The end flow loads its page once the package is checked; a command sent
    // before that would be ended by the load.
    const std::string endPage = seat.Serv->DatStruct()->ModulesPath() + "ExamOver.html";
    const auto endPageShown = [&] {
        const auto loaded = page.LoadedPages();
        return !loaded.empty() && loaded.back() == endPage && mgr.CurFlow() &&
               mgr.CurFlow()->LoadPageDelayBreak();
    };
    if (!FlowReady(mgr, enum_PMExaminOver) || !ScriptedPage::WaitUntil(endPageShown, kLong))
        return fail("the end page");
    page.Send("uploadanswer", "");
    // A hand-over the room did not take is tried again; the first retry is noted.
    bool retrying = false;
    const bool uploaded = ScriptedPage::WaitUntil(
        [&] {
            if (!retrying) {
                for (const std::string& st : seat.StatusSoFar()) {
                    if (st.rfind("正在上传答卷包：", 0) == 0) {
                        retrying = true;
                        mark("upload retry");
                        break;
                    }
                }
            }
            return !page.Callbacks("OnExamEnd").empty();
        },
        kGateMs);
    if (!uploaded || page.Callbacks("OnExamEnd").back().Args != "1") return fail("OnExamEnd");
    page.Send("cevaluate", "");
    if (!page.WaitForCallback("OnClientEvalEnd", kGateMs)) return fail("OnClientEvalEnd");
    page.Send("sevaluate", "");
    if (!page.WaitForCallback("OnServerEvalEnd", kGateMs)) return fail("OnServerEvalEnd");
    const bool done = ScriptedPage::WaitUntil(
        [&] {
            const auto st = seat.StatusSoFar();
            return !st.empty() && st.back() == "考试完成";
        },
        kLong);
    if (!done) return fail("status 考试完成");
    mark("exam");
    // The room's end of the exam closes the seat.
    const bool closed = ScriptedPage::WaitUntil(
        [&] {
            for (const auto& n : page.Notifications())
                if (n.Code() == WMPHASECHANGE && n.Values.size() > 1 && n.Values[1].AsInt() == enum_PMEndExam)
                    return true;
            return false;
        },
        kGateMs);
    if (!closed) return fail("the end of the exam from the room");
    mark("closed");
    return 0;
}

}  // namespace roomexam
