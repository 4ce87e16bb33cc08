/*
 * Checks how TDataStruct derives an installation's folders from its program folder, which of them
 * it creates and when, and how it refuses examinee and task ids that would lead outside the tree.
 * It also checks how TStudentInfo fills a default examinee from those paths, and how
 * TTtpInfo::AdjustPath swaps a theme file for a task's file. Each test works in its own TempTree,
 * so folder creation is checked against a fresh, empty root.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TempTree.h"
#include "content/uDataStruct.h"
#include "content/uStuInfo.h"
#include "content/uTtpInfo.h"

namespace fs = std::filesystem;

// Both spellings of the program folder, with and without a trailing slash, must give the same
// installation root: the parent of bin, so root+"X/bin" gives root+"X/". Every derived path ends
// in a slash.
TEST(DataStruct, InstallationPathsFromProgramFolder) {
    TempTree t;
    for (const std::string& bin : {t.Root() + "X/bin/", t.Root() + "X/bin"}) {
        TDataStruct d(bin);
        const std::string i = t.Root() + "X/";
        EXPECT_EQ(d.InstallPath(), i);
        EXPECT_EQ(d.BinPath(), i + "bin/");
        EXPECT_EQ(d.LogPath(), i + "log/");
        EXPECT_EQ(d.TempPath(), i + "temp/");
        EXPECT_EQ(d.ModulesPath(), i + "modules/");
        EXPECT_EQ(d.PluginsPath(), i + "plguins/");
        EXPECT_EQ(d.ThemeImgNumPath(), i + "theme/image/numb/");
        EXPECT_EQ(d.ThemeImgStatusPath(), i + "theme/image/statusfiles/");
        EXPECT_EQ(d.ThemeSoundPath(), i + "theme/sound/");
        EXPECT_EQ(d.KernelLogPath(), i + "kernel/log/");
        EXPECT_EQ(d.ExamDataPath(), i + "examdata/");
        // Only these three exist after construction.
        EXPECT_TRUE(fs::is_directory(i + "log"));
        EXPECT_TRUE(fs::is_directory(i + "temp"));
        EXPECT_TRUE(fs::is_directory(i + "examdata"));
        // The modules and kernel paths are only computed; these checks keep the constructor from
        // creating them.
        EXPECT_FALSE(fs::exists(i + "modules"));
        EXPECT_FALSE(fs::exists(i + "kernel"));
    }
}

TEST(DataStruct, DefaultProgramFolderIsThatOfTheRunningExecutable) {
    // ProgramDir is static and needs no instance; the check for test_content ties its result to
    // the folder this test binary runs from.
    const std::string dir = TDataStruct::ProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(fs::exists(dir + "test_content"));
}

// InitDefault fills the manager center, task and batch paths under examdata and creates the batch
// folder. The client folder is only named, and the examinee path stays empty until InitStuDynDir.
TEST(DataStruct, TaskAndExamineeTreesAreCreatedClientIsNot) {
    TempTree t;
    TDataStruct d(t.Root() + "bin/");
    d.InitDefault();
    const std::string task = t.Root() + "examdata/Default_Managercenter/Default_Task/";
    EXPECT_EQ(d.ManageCenterPath(), t.Root() + "examdata/Default_Managercenter/");
    EXPECT_EQ(d.TaskPath(), task);
    EXPECT_EQ(d.BatchPath(), task + "Default_Batch/");
    EXPECT_EQ(d.TTPPath(), task + "client/");
    EXPECT_EQ(d.TTPImgPath(), task + "client/image/");
    EXPECT_EQ(d.TTPSoundPath(), task + "client/sound/");
    EXPECT_TRUE(fs::is_directory(d.BatchPath()));
    EXPECT_FALSE(fs::exists(d.TTPPath()));
    EXPECT_EQ(d.StuPath(), "");

    // InitStuDynDir puts the examinee id under the batch folder and creates its answer and paper
    // folders.
    d.InitStuDynDir("1234");
    EXPECT_EQ(d.StuPath(), task + "Default_Batch/1234/");
    EXPECT_EQ(d.StuAnsPath(), d.StuPath() + "answer/");
    EXPECT_EQ(d.StuPaperPath(), d.StuPath() + "paper/");
    EXPECT_TRUE(fs::is_directory(d.StuAnsPath()));
    EXPECT_TRUE(fs::is_directory(d.StuPaperPath()));
    // Running it again on the existing tree is harmless.
    EXPECT_NO_THROW(d.InitStuDynDir("1234"));
}

TEST(DataStruct, IdsThatWouldLeaveTheTreeAreRefused) {
    TempTree t;
    TDataStruct d(t.Root() + "bin/");
    d.InitDefault();
    for (const std::string& bad :
         std::vector<std::string>{"..", ".", "../x", "a/b", std::string("a\0b", 3)}) {
        EXPECT_THROW(d.InitStuDynDir(bad), std::runtime_error) << bad;
        EXPECT_THROW(d.InitTaskDynDir("mc", bad, "b"), std::runtime_error) << bad;
    }
    // Neither the "../x" target nor the manager center "mc" exists afterwards, so an id is refused
    // before any folder is made.
    EXPECT_FALSE(fs::exists(t.Root() + "examdata/x"));
    EXPECT_FALSE(fs::exists(t.Root() + "examdata/mc"));
}

TEST(DataStruct, FolderThatCannotBeCreatedRaises) {
    TempTree t;
    TDataStruct d(t.Root() + "bin/");
    d.InitDefault();
    // A regular file where the examinee folder should be makes the creation fail, and the failure
    // must reach the caller as runtime_error.
    t.Write("examdata/Default_Managercenter/Default_Task/Default_Batch/9", "a file in the way");
    EXPECT_THROW(d.InitStuDynDir("9"), std::runtime_error);
}

TEST(StudentInfo, DefaultExamineeAndItsSheetLines) {
    TempTree t;
    TDataStruct d(t.Root() + "bin/");
    d.InitDefault();
    TStudentInfo s;
    // Before InitStuDynDir the paper path is empty, so PaperFile is the bare file name; the photo
    // comes from the installation's theme/image folder.
    s.InitDefault(d);
    EXPECT_EQ(s.PaperFile(), "111111110001.oee");  // paper folder not formed yet
    EXPECT_EQ(s.PhotoFile(), t.Root() + "theme/image/defaultphoto.jpg");
    EXPECT_EQ(s.UserId(), "1002");
    EXPECT_EQ(s.SeatCode(), "01");

    d.InitStuDynDir(s.ExamineeId());
    // Calling InitDefault again after the folders exist refreshes PaperFile to the full path under
    // the paper folder.
    s.InitDefault(d);
    EXPECT_EQ(s.PaperFile(), d.StuPaperPath() + "111111110001.oee");
    s.SetPlanName("P");
    s.SetExamRoom("R7");

    // GetStuInfoList gives key=value lines in a fixed order. The photo and paper lines hold only
    // file names, although PaperFile() now holds a full path, and the two setters' values appear
    // in their own lines.
    const std::vector<std::string> expected = {
        "Name=默认考生",
        "Gender=男",
        "ExamineeId=111111110001",
        "PhotoFile=defaultphoto.jpg",
        "PaperFile=111111110001.oee",
        "TaskId=Default_Task",
        "TaskType=",
        "TaskName=",
        "PlanName=P",
        "PaperCode=",
        "BatchId=Default_Batch",
        "BatchCode=",
        "ManagerCenterId=Default_Managercenter",
        "VenueName=",
        "ExamRoom=R7",
    };
    EXPECT_EQ(s.GetStuInfoList(), expected);
}

// AdjustPath returns the file of the same name in the task folder when a regular file exists
// there, and otherwise returns the given file unchanged.
TEST(TtpInfo, AdjustPath) {
    TempTree t;
    const std::string theme = t.Write("theme/image/logo.png", "theme");
    t.Write("theme/image/other.png", "theme");
    const std::string task = t.Write("client/image/logo.png", "task");
    // A folder whose name merely starts with other.png must not count as a match for other.png.
    fs::create_directories(t.Root() + "client/image/other.png.d");
    // Here the task holds a folder named dir.png while the theme holds a file of that name; the
    // theme file must be kept.
    fs::create_directories(t.Root() + "client/image/dir.png");
    const std::string dirNamed = t.Write("theme/image/dir.png", "theme");
    const TTtpInfo ttp;
    struct Case {
        std::string file, folder, expected;
    } cases[] = {
        {theme, t.Root() + "client/image/", task},              // replaced by the task's file
        {theme, t.Root() + "client/image", task},               // folder without trailing slash
        {theme, t.Root() + "nosuchtask/client/image/", theme},  // task folder missing
        {t.Root() + "theme/image/other.png", t.Root() + "client/image/", t.Root() + "theme/image/other.png"},
        {dirNamed, t.Root() + "client/image/", dirNamed},  // a folder of that name is no replacement
        {theme, "", theme},
        {"", t.Root() + "client/image/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ttp.AdjustPath(c.file, c.folder), c.expected) << c.file << " | " << c.folder;
}
