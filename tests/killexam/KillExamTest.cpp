// The kill test: the headless whole exam runs in a child process (this
// program, see SeatChild.h) and is killed with SIGKILL, its process group and
// every process it started (7-Zip, the kernel) with it, at random moments
// spread over the exam, and at the moment the new package is renamed over
// the old one (FaultShim stalls that rename). The same examinee then logs in
// again on the seat and finishes. In every run: no answer finished before the
// kill is missing from the final package, the package opens, its manifest
// and event chain hold, and it holds every file its sheet names.
//
// EXAMCLIENT_KILL_RUNS sets the number of random moments (a few by default;
// 50 by hand), EXAMCLIENT_KILL_SEED the random seed.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "content/uAnswerManifest.h"
#include "content/uAnswerXML.h"
#include "content/uCompress7z.h"
#include "killexam/ChildSeat.h"
#include "support/OffMain.h"

extern char** environ;

namespace {

using namespace killexam;

// How long a headless exam takes here, roughly (the kill moments spread over it).
constexpr int kExamSpanMs = 24000;

struct TRow {
    std::string Moment;
    std::string Phase;  // the last answer finished before the kill
    int FinishedBefore = 0;
    int FoundAfter = 0;  // of those, found in the final package
    int InPackage = 0;   // answers in the final package
    std::string Problems;
};

// Stands for the examinee's answer folder in a fault setting.
constexpr const char* kAnswerDirTag = "@ANSWER@";

std::string AnswerDir(LoginTree& ATree) {
    return ATree.ExamData() + "Default_Managercenter/Default_Task/Default_Batch/" + kExamineeId + "/answer/";
}

// What the final package holds: the answers of its sheet, and what is wrong.
TRow CheckPackage(LoginTree& ATree, const std::set<std::string>& ABefore, const std::string& AWork) {
    TRow row;
    const std::string ans = AnswerDir(ATree);
    const std::string dir = AWork + "unpacked/";
    fs::remove_all(dir);
    TCompress7z zip(ATree.Bin());
    if (!OffMain([&] { return zip.UnZipPackage(ans + kExamineeId + ".oef", dir, "", true); })) {
        row.Problems = "the package does not open";
        return row;
    }
    std::string problems;
    for (const std::string& p : TAnswerManifest::Verify(dir)) problems += p + "; ";
    std::vector<std::string> named;
    if (!TAnswerXML::NamedFiles(dir + kExamineeId + ".xml", named)) problems += "no sheet in the package; ";
    for (const std::string& n : named)
        if (!fs::is_regular_file(dir + n)) problems += "named by the sheet, not packed: " + n + "; ";
    pugi::xml_document sheet;
    sheet.load_file((dir + kExamineeId + ".xml").c_str());
    const pugi::xml_node answers = sheet.child("examination").child("answersheet").child("answers");
    for (const TAnswerPlan& a : kAnswers) {
        const pugi::xml_node q = answers.find_child_by_attribute("question", "id", a.Question);
        const bool found =
            q && std::string(q.child_value()) == a.Answer &&
            (std::string(a.Answer).find(".wav") == std::string::npos || fs::is_regular_file(dir + a.Answer));
        row.InPackage += found ? 1 : 0;
        if (ABefore.count(a.Question)) {
            row.FoundAfter += found ? 1 : 0;
            if (!found) problems += std::string("lost: ") + a.Question + "; ";
        }
    }
    if (TAnswerManifest::LastExamEvent(dir) != "final status")
        problems += "the event chain does not end with the final status; ";
    row.Problems = problems;
    return row;
}

class KillExamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(kDemoPaper)) << kDemoPaper;
        ASSERT_TRUE(fs::is_regular_file(kSpokenSample)) << kSpokenSample;
    }

    // One run: the seat killed when AKillNow says so (checked every 20 ms
    // with the elapsed time), restarted and finished, the package checked.
    TRow Run(const std::string& AMoment, const std::vector<std::string>& AFaultEnv,
             const std::function<bool(int AElapsedMs, const std::string& ARoot)>& AKillNow) {
        LoginTree tree(true);
        tree.EditConfig("<isEvalMode>0</isEvalMode>", "<isEvalMode>2</isEvalMode>");
        InstallKernel(tree);
        const std::string out = tree.Root() + "seat-output.txt";
        TRow row;
        row.Moment = AMoment;
        std::vector<std::string> faultEnv = AFaultEnv;
        for (std::string& e : faultEnv) {
            const auto at = e.find(kAnswerDirTag);
            if (at != std::string::npos) e.replace(at, std::string(kAnswerDirTag).size(), AnswerDir(tree));
        }
        {
            TSeatProcess seat(tree.Root(), faultEnv, out);
            EXPECT_GT(seat.Pid(), 0);
            int code = 0;
            bool ended = false;
            while (!(ended = seat.Wait(20, code)) && !AKillNow(seat.ElapsedMs(), tree.Root())) {
                if (seat.ElapsedMs() > kSeatTimeoutMs) break;
            }
            if (ended) {
                row.Moment += " (ended first)";
            } else {
                row.Moment += " @" + std::to_string(seat.ElapsedMs()) + "ms";
                EXPECT_TRUE(seat.Kill()) << "a process of the killed seat is still running";
            }
        }
        const std::set<std::string> before = Progress(tree.Root());
        for (const TAnswerPlan& a : kAnswers) {
            if (before.count(a.Question)) {
                ++row.FinishedBefore;
                row.Phase = a.Question;
            }
        }
        if (before.count("exam")) row.Phase = "exam ended";
        if (row.Phase.empty()) row.Phase = "-";
        if (!before.count("exam")) {
            TSeatProcess again(tree.Root(), {}, out);
            int code = -1;
            const bool ended = again.Wait(kSeatTimeoutMs, code);
            if (!ended || code != 0) {
                row.Problems = "the restarted seat did not finish (exit " + std::to_string(code) +
                               "): " + testfiles::ReadFile(out).substr(0, 2000);
                return row;
            }
        }
        TRow checked = CheckPackage(tree, before, tree.Root());
        row.FoundAfter = checked.FoundAfter;
        row.InPackage = checked.InPackage;
        row.Problems = checked.Problems;
        return row;
    }

    static void PrintTable(const std::vector<TRow>& ARows) {
        std::printf("\n%-34s %-12s %-16s %-16s %-10s %s\n", "kill moment", "last done", "finished before",
                    "found after", "in package", "problems");
        for (const TRow& r : ARows)
            std::printf("%-34s %-12s %-16d %-16d %-10d %s\n", r.Moment.c_str(), r.Phase.c_str(),
                        r.FinishedBefore, r.FoundAfter, r.InPackage,
                        r.Problems.empty() ? "none" : r.Problems.c_str());
        std::fflush(stdout);
    }

    static void Expect(const std::vector<TRow>& ARows) {
        for (const TRow& r : ARows) {
            EXPECT_TRUE(r.Problems.empty()) << r.Moment << ": " << r.Problems;
            EXPECT_EQ(r.FoundAfter, r.FinishedBefore) << r.Moment;
            EXPECT_EQ(r.InPackage, static_cast<int>(kAnswers.size())) << r.Moment;
        }
    }
};

TEST_F(KillExamTest, NoFinishedAnswerIsLostToAKillAtARandomMoment) {
    const char* runsText = std::getenv("EXAMCLIENT_KILL_RUNS");
    const int runs = runsText ? std::max(1, std::atoi(runsText)) : 2;
    const char* seedText = std::getenv("EXAMCLIENT_KILL_SEED");
    const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                   : static_cast<unsigned>(std::random_device{}());
    std::printf("kill runs: %d, seed: %u (EXAMCLIENT_KILL_SEED repeats them)\n", runs, seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<TRow> rows;
    for (int i = 0; i < runs; ++i) {
        // One moment in each of `runs` equal stretches of the exam.
        const int at = static_cast<int>((i + within(random)) * kExamSpanMs / runs);
        rows.push_back(Run("random " + std::to_string(i + 1), {},
                           [at](int AElapsedMs, const std::string&) { return AElapsedMs >= at; }));
        PrintTable({rows.back()});
    }
    PrintTable(rows);
    Expect(rows);
}

// The end of the exam: the package is packed and handed over, then every
// answer is scored and the scores packed. A kill there must cost nothing either.
// EXAMCLIENT_KILL_END_DELAYS (ms after each step, comma-separated) widens the
// set by hand.
TEST_F(KillExamTest, NoFinishedAnswerIsLostToAKillWhileTheExamEnds) {
    struct TMoment {
        std::string Step;  // progress mark the delay counts from
        int DelayMs;
    };
    std::vector<TMoment> moments = {{"end page", 100}, {"scoring", 800}};
    if (const char* extra = std::getenv("EXAMCLIENT_KILL_END_DELAYS")) {
        moments.clear();
        std::stringstream list(extra);
        for (std::string d; std::getline(list, d, ',');) {
            for (const char* step : {"end page", "upload", "scoring"})
                moments.push_back({step, std::atoi(d.c_str())});
        }
    }
    std::vector<TRow> rows;
    for (const TMoment& m : moments) {
        int seenAt = -1;
        rows.push_back(Run(m.Step + " +" + std::to_string(m.DelayMs) + "ms", {},
                           [&m, &seenAt](int AElapsedMs, const std::string& ARoot) {
                               if (seenAt < 0 && Progress(ARoot).count(m.Step)) seenAt = AElapsedMs;
                               return seenAt >= 0 && AElapsedMs >= seenAt + m.DelayMs;
                           }));
        PrintTable({rows.back()});
    }
    PrintTable(rows);
    Expect(rows);
}

// The package update's most fragile moment: the new package is complete and
// about to replace the old one. The seat is killed while the rename stalls.
TEST_F(KillExamTest, NoFinishedAnswerIsLostToAKillAtThePackageRename) {
    std::vector<TRow> rows;
    // 3 and 5: answers packed; 6: the package handed over at the end. Which
    // pack comes later depends on how fast scoring is, so the last one is
    // picked by what the seat has recorded: the first rename after the final
    // status (its own pack, or one still running when it came).
    std::vector<int> renames = {3, 5, 6, 0};
    if (const char* list = std::getenv("EXAMCLIENT_KILL_RENAMES")) {
        renames.clear();
        std::stringstream in(list);
        for (std::string n; std::getline(in, n, ',');) renames.push_back(std::atoi(n.c_str()));
    }
    for (const int nth : renames) {
        const std::string mark =
            (fs::temp_directory_path() /
             ("ec_rename_mark_" + std::to_string(::getpid()) + "_" + std::to_string(nth)))
                .string();
        fs::remove(mark);
        std::vector<std::string> env = {"LD_PRELOAD=" + std::string(EC_FAULT_SHIM),
                                        "EC_FAULT_RENAME_SUFFIX=.oef", "EC_FAULT_RENAME_MARK=" + mark};
        if (nth > 0) {
            env.push_back("EC_FAULT_RENAME_NTH=" + std::to_string(nth));
        } else {
            env.push_back("EC_FAULT_RENAME_AFTER_FILE=" + std::string(kAnswerDirTag) +
                          TAnswerManifest::kEventsFile);
            env.emplace_back("EC_FAULT_RENAME_AFTER_TEXT=\"final status\"");
        }
        rows.push_back(Run(
            nth > 0 ? "rename " + std::to_string(nth) + " of the package" : "rename after the final status",
            env, [mark](int, const std::string&) { return fs::exists(mark); }));
        fs::remove(mark);
    }
    PrintTable(rows);
    Expect(rows);
    for (const TRow& r : rows) EXPECT_EQ(r.Moment.find("ended first"), std::string::npos) << r.Moment;
}

}  // namespace
