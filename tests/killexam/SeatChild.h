// The seat the kill test kills: the headless whole exam (scripted page, real
// 7-Zip, kernel and virtual sound device) sat on a tree the test laid out.
// Every answer, once the seat reported it finished (OnRecordEnd after its
// pack; a listening section's answers once the next section shows), is
// appended to the tree's progress file; a restarted seat leaves those
// answers alone and sits the rest, as an examinee would after a crash.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "examflow/ExamFlowTestUtil.h"

namespace killexam {

using namespace eftest;

inline constexpr const char* kChildRootVar = "EC_SEAT_CHILD_ROOT";
inline constexpr const char* kProgressFile = "progress.txt";
// Fault runs: the seat goes on past a failing step (a recording that ends
// with an error, a scoring that fails) and notes the final status it reports.
inline constexpr const char* kFaultModeVar = "EC_SEAT_CHILD_FAULTS";
// Makes the virtual microphone fail this many ms into every recording after
// the audio test.
inline constexpr const char* kDeviceFailVar = "EC_SEAT_CHILD_DEVICE_FAIL_MS";

struct TAnswerPlan {
    const char* Question;
    const char* Answer;  // the listening choice, or the recording's file name
};
// The answers every run gives.
inline const std::vector<TAnswerPlan> kAnswers = {
    {"L001_Q1", "B"},           {"L001_Q2", "C"},           {"L002_Q1", "A"},          {"L002_Q2", "B"},
    {"R001_Q1", "R001_Q1.wav"}, {"S001_Q1", "S001_Q1.wav"}, {"S001_Q2", "S001_Q2.wav"}};

// The progress lines ("done <what>") of the tree at ARoot.
inline std::set<std::string> Progress(const std::string& ARoot) {
    std::set<std::string> done;
    std::ifstream in(ARoot + kProgressFile);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("done ", 0) == 0) done.insert(line.substr(5));
    return done;
}

// Sits the exam on the tree at ARoot; 0 when it reached the final status.
inline int SitExam(const std::string& ARoot) {
    const std::set<std::string> before = Progress(ARoot);
    const auto mark = [&ARoot](const std::string& AWhat) {
        const std::string line = "done " + AWhat + "\n";
        const int fd =
            ::open((ARoot + kProgressFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::fprintf(stderr, "cannot note progress %s\n", AWhat.c_str());
        if (fd >= 0) ::close(fd);
    };
    const bool faults = std::getenv(kFaultModeVar) != nullptr;
    LoginTree tree(LoginTree::Adopt{ARoot});
    LoginSeat seat(tree, VirtualEngine(kSpokenSample));
    // A step that did not happen: the seat's last status tells why.
    const auto fail = [&](const char* AStep) {
        std::fprintf(stderr, "seat child: %s did not happen\n", AStep);
        const auto st = seat.StatusSoFar();
        mark(std::string("stopped before ") + AStep);
        mark("status " + (st.empty() ? std::string("-") : st.back()));
        return faults ? 0 : 1;
    };
    TFlowManager mgr(seat.Serv.get());
    InstallDefaultFlows(mgr);
    ScriptedPage& page = *seat.Page;
    std::string paper;  // the examinee's paper folder, known once he has logged in
    const auto record = [&](const char* AItem, int AQuestionIndex, const char* AQuestion,
                            const std::string& APpr, const char* ACategory) {
        if (before.count(AQuestion)) return true;
        page.Send("sendquestionindex",
                  "0|" + std::to_string(AQuestionIndex) + "|" + AItem + "|" + std::string(AQuestion));
        const size_t ends = page.Callbacks("OnRecordEnd").size();
        page.Send("record", RecordArgs(seat, AQuestion, 3, APpr, ACategory));
        const size_t errors = page.Callbacks("OnRecordErr").size();
        const bool ended = ScriptedPage::WaitUntil(
            [&] {
                return page.Callbacks("OnRecordEnd").size() > ends ||
                       page.Callbacks("OnRecordErr").size() > errors;
            },
            kLong);
        if (ended && page.Callbacks("OnRecordErr").size() == errors) {
            mark(AQuestion);
            return true;
        }
        mark(std::string("recording failed ") + AQuestion);
        return faults;
    };

    if (!WalkToExam(seat, mgr)) return fail("login");
    paper = seat.Serv->DatStruct()->StuPaperPath();
    if (const char* failMs = std::getenv(kDeviceFailVar)) {
        TSndUtilLibrary config(kSoundLibrary);
        config.SetParam("virtual_fail_after_ms", failMs);
    }
    if (!WaitForSection(seat, mgr, 0)) return fail("section 0");
    page.Send("sectionend", "1|0");
    if (!WaitForSection(seat, mgr, 1)) return fail("section 1");
    std::vector<std::string> listening;
    for (int i = 0; i < 4; ++i) {
        const std::string q = kAnswers[static_cast<size_t>(i)].Question;
        if (before.count(q)) continue;
        const std::string item = q.substr(0, 4);
        std::string index = std::to_string(i / 2);
        index += '|';
        index += std::to_string(i % 2);
        index += '|';
        index += item;
        index += '|';
        index += q;
        page.Send("sendquestionindex", index);
        page.Send("savequestionanswer", q + "|" + kAnswers[static_cast<size_t>(i)].Answer);
        listening.push_back(q);
    }
    page.Send("sectionend", "1|0");
    if (!WaitForSection(seat, mgr, 2)) return fail("section 2");
    for (const std::string& q : listening) mark(q);
    if (!record("R001", 0, "R001_Q1", paper + "R001/reference.txt", "read_chapter")) return fail("R001_Q1");
    page.Send("sectionend", "1|0");
    if (!WaitForSection(seat, mgr, 3)) return fail("section 3");
    if (!record("S001", 0, "S001_Q1", paper + "S001/S001_Q1_keywords.txt", "question_answer"))
        return fail("S001_Q1");
    if (!record("S001", 1, "S001_Q2", paper + "S001/S001_Q2_keywords.txt", "question_answer"))
        return fail("S001_Q2");
    page.Send("sectionend", "1|0");
    if (!FlowReady(mgr, enum_PMExaminOver)) return fail("the end page");
    mark("end page");
    page.Send("uploadanswer", "");
    if (!page.WaitForCallback("OnExamEnd", kLong)) return fail("OnExamEnd");
    mark("upload");
    page.Send("cevaluate", "");
    mark("scoring");
    if (!page.WaitForCallback("OnClientEvalEnd", 120000)) return fail("OnClientEvalEnd");
    page.Send("sevaluate", "");
    if (!page.WaitForCallback("OnServerEvalEnd", kLong)) return fail("OnServerEvalEnd");
    std::string final;
    ScriptedPage::WaitUntil(
        [&] {
            const auto st = seat.StatusSoFar();
            for (const char* s : {"考试完成", "答卷包不完整", "考试终止", "语音异常"})
                if (!st.empty() && st.back() == s) final = s;
            return !final.empty();
        },
        kLong);
    mark("status " + final);
    if (final != "考试完成" && !faults) return fail("status 考试完成");
    // The final status is packed after it is reported: the exam is over for
    // the seat once that pack is done too.
    if (!PacksDone(*seat.Serv)) return fail("the last pack");
    mark("exam");
    return 0;
}

}  // namespace killexam
