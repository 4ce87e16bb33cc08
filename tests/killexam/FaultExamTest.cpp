// Faults through the flows, each in a seat process sitting the headless whole
// exam (SeatChild.h in its fault mode): the fault strikes after the listening
// section (or while scoring), the seat goes on as far as it can, and then:
// it said what went wrong (a final status, or the page's recording error),
// it never reported "考试完成" with an answer missing from the package, and
// every answer it finished is kept: in the package, or beside it in the
// answer folder (sheet and recording) when the package could not be written.
#include <gtest/gtest.h>

#include <csignal>

#include <cctype>
#include <fstream>
#include <functional>
#include <pugixml.hpp>

#include "content/uCompress7z.h"
#include "killexam/ChildSeat.h"

namespace {

using namespace killexam;

struct TFault {
    const char* Name;
    std::function<void(LoginTree&)> Setup;  // before the seat starts
    std::vector<std::string> Env;           // "{ans}" is the answer folder
    const char* Trigger;                    // the progress mark that sets the fault off
    std::function<void(LoginTree&, TSeatProcess&)> Strike;
    bool PackageFault;  // the package cannot be written: "答卷包不完整" is the only right end
};

std::string Ans(LoginTree& ATree) {
    return ATree.ExamData() + "Default_Managercenter/Default_Task/Default_Batch/" + kExamineeId + "/answer/";
}

// The answers of the sheet AFile (question id -> answer).
std::map<std::string, std::string> SheetAnswers(const std::string& AFile) {
    std::map<std::string, std::string> m;
    pugi::xml_document doc;
    if (!doc.load_file(AFile.c_str())) return m;
    for (pugi::xml_node q :
         doc.child("examination").child("answersheet").child("answers").children("question"))
        m[q.attribute("id").value()] = q.child_value();
    return m;
}

// Replaces the tree's 7-Zip by AScript (empty: removes it).
void Replace7za(LoginTree& ATree, const std::string& AScript) {
    fs::remove(ATree.Bin() + "7za");
    if (AScript.empty()) return;
    testfiles::WriteFile(ATree.Bin() + "7za", AScript);
    fs::permissions(ATree.Bin() + "7za", fs::perms::owner_all);
}

const std::vector<TFault>& Faults() {
    static const std::string shim = "LD_PRELOAD=" + std::string(EC_FAULT_SHIM);
    static const std::vector<TFault> faults = {
        {"7-Zip missing",
         nullptr,
         {},
         "L002_Q2",
         [](LoginTree& t, TSeatProcess&) { Replace7za(t, ""); },
         true},
        {"7-Zip hanging",
         [](LoginTree& t) {
             testfiles::WriteFile(t.Bin() + TCompress7z::kSettingsFile,
                                  "[Archive]\nDefaultPassword=" + std::string(TCompress7z::kBuiltInPassword) +
                                      "\nTimeoutSeconds=3\n");
         },
         {},
         "L002_Q2",
         [](LoginTree& t, TSeatProcess&) { Replace7za(t, "#!/bin/sh\nexec sleep 600\n"); },
         true},
        {"answer folder full",
         nullptr,
         {shim, "EC_FAULT_ENOSPC_DIR={ans}", "EC_FAULT_ARM={root}armed"},
         "L002_Q2",
         [](LoginTree& t, TSeatProcess&) { testfiles::WriteFile(t.Root() + "armed", ""); },
         true},
        {"answer folder read-only",
         nullptr,
         {shim, "EC_FAULT_EROFS_DIR={ans}", "EC_FAULT_ARM={root}armed"},
         "L002_Q2",
         [](LoginTree& t, TSeatProcess&) { testfiles::WriteFile(t.Root() + "armed", ""); },
         true},
        {"kernel killed while scoring",
         nullptr,
         {},
         "scoring",
         [](LoginTree&, TSeatProcess& s) {
             for (pid_t p : Descendants(s.Pid()))
                 if (ProcessName(p) == "kernel2") kill(p, SIGKILL);
         },
         false},
        {"sound device failing mid-recording",
         nullptr,
         {std::string(kDeviceFailVar) + "=1000"},
         nullptr,
         nullptr,
         false},
    };
    return faults;
}

// One test per fault (each sits a whole exam), all from the table above.
class FaultExamTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultExamTest, EndsWithAClearMessageAndKeepsTheFinishedAnswers) {
    const auto replace7za = Replace7za;
    std::printf("\n%-36s %-22s %-10s %-10s %-10s %s\n", "fault", "final status", "finished", "packed", "kept",
                "problems");
    {
        const TFault& f = Faults().at(GetParam());
        SCOPED_TRACE(f.Name);
        LoginTree tree(true);
        tree.EditConfig("<isEvalMode>0</isEvalMode>", "<isEvalMode>2</isEvalMode>");
        InstallKernel(tree);
        if (f.Setup) f.Setup(tree);
        std::vector<std::string> env{std::string(kFaultModeVar) + "=1"};
        for (std::string e : f.Env) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{ans}", Ans(tree)},
                                             std::pair<std::string, std::string>{"{root}", tree.Root()}}) {
                const size_t at = e.find(key);
                if (at != std::string::npos) e.replace(at, key.size(), value);
            }
            env.push_back(e);
        }
        const std::string out = tree.Root() + "seat-output.txt";
        int code = -1;
        {
            TSeatProcess seat(tree.Root(), env, out);
            bool struck = f.Trigger == nullptr;
            bool ended = false;
            while (!(ended = seat.Wait(20, code)) && seat.ElapsedMs() < 300000) {
                if (!struck && Progress(tree.Root()).count(f.Trigger)) {
                    f.Strike(tree, seat);
                    struck = true;
                }
            }
            EXPECT_TRUE(ended) << testfiles::ReadFile(out).substr(0, 3000);
            EXPECT_TRUE(struck);
        }
        EXPECT_EQ(code, 0) << testfiles::ReadFile(out).substr(0, 3000);

        const std::set<std::string> done = Progress(tree.Root());
        std::string status;
        for (const std::string& d : done)
            if (d.rfind("status ", 0) == 0) status = d.substr(7);
        std::string problems;
        if (status.empty() || status == "-") problems += "no final status; ";
        if (f.PackageFault && status == "考试完成") problems += "reported done with the package incomplete; ";

        // What the package and the answer folder hold.
        const std::string ans = Ans(tree);
        std::map<std::string, std::string> packed;
        {
            const std::string dir = tree.Root() + "unpacked/";
            TCompress7z zip(tree.Bin());
            replace7za(tree, "");
            fs::create_symlink("/usr/bin/7za", tree.Bin() + "7za");
            if (fs::exists(ans + kExamineeId + ".oef") &&
                OffMain([&] { return zip.UnZipPackage(ans + kExamineeId + ".oef", dir, "", true); })) {
                for (const auto& [q, a] : SheetAnswers(dir + kExamineeId + ".xml"))
                    if (a.find(".wav") == std::string::npos || fs::is_regular_file(dir + a)) packed[q] = a;
            }
        }
        const std::map<std::string, std::string> loose = SheetAnswers(ans + kExamineeId + ".xml");
        int finished = 0, inPackage = 0, kept = 0;
        for (const TAnswerPlan& a : kAnswers) {
            if (!done.count(a.Question)) continue;
            ++finished;
            const bool p = packed.count(a.Question) && packed.at(a.Question) == a.Answer;
            const bool l = loose.count(a.Question) && loose.at(a.Question) == a.Answer &&
                           (std::string(a.Answer).find(".wav") == std::string::npos ||
                            fs::is_regular_file(ans + a.Answer));
            inPackage += p ? 1 : 0;
            kept += (p || l) ? 1 : 0;
            if (!p && !l) problems += std::string("lost: ") + a.Question + "; ";
            if (!p && status == "考试完成") problems += std::string("done without ") + a.Question + "; ";
        }
        if (f.Name == std::string("sound device failing mid-recording")) {
            if (!done.count("recording failed R001_Q1")) problems += "the page heard of no recording error; ";
            if (loose.count("R001_Q1")) problems += "a failed recording is in the sheet; ";
        }
        if (f.Name == std::string("kernel killed while scoring") &&
            inPackage != static_cast<int>(kAnswers.size()))
            problems += "answers missing from the package; ";
        std::printf("%-36s %-22s %-10d %-10d %-10d %s\n", f.Name, status.c_str(), finished, inPackage, kept,
                    problems.empty() ? "none" : problems.c_str());
        std::fflush(stdout);
        EXPECT_TRUE(problems.empty()) << problems << "\n" << testfiles::ReadFile(out).substr(0, 3000);
        EXPECT_GE(finished, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultExamTest, ::testing::Range<size_t>(0, Faults().size()),
                         [](const ::testing::TestParamInfo<size_t>& AInfo) {
                             std::string name;
                             for (char c : std::string(Faults().at(AInfo.param).Name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

}  // namespace
