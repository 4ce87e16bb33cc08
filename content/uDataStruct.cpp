/*
 * Derives every installation path from the parent of the program folder and creates the log, temp
 * and exam-data folders at construction. The task and examinee paths are formed and created later,
 * on request. Each id is checked to be a single folder name before it is used. InitStuDynDir
 * builds on the batch path, so InitTaskDynDir or InitDefault must run before it.
 */
#include "content/uDataStruct.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/uLogger.h"

namespace fs = std::filesystem;

namespace {

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// Creates the folder and any missing parents; existing folders are kept.
void ForceDir(const std::string& path) {
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    // The is_directory test confirms that a folder now exists at the path, whatever
    // create_directories reported.
    if (ec || !fs::is_directory(fs::path(path))) {
        throw std::runtime_error("创建目录失败: " + path + " (" +
                                 (ec ? ec.message() : std::string("not a directory")) + ")");
    }
}

// Ids come from the login page and the server; they name one folder level and
// must not climb out of the exam data tree.
void CheckDirName(const char* what, const std::string& id) {
    // A slash would span levels, and "." or ".." would name the same or the parent folder. NUL is
    // tested because a std::string can hold it.
    if (id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
        throw std::runtime_error(std::string("非法的目录名 ") + what + ": [" + id + "]");
    }
}

}  // namespace

std::string TDataStruct::ProgramDir() {
    std::error_code ec;
    // /proc/self/exe links to the running binary; when it cannot be read, the working directory
    // stands in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return WithSlash(fs::current_path().string());
    return WithSlash(exe.parent_path().string());
}

TDataStruct::TDataStruct(const std::string& AProgramDir) {
    std::string dir = AProgramDir.empty() ? ProgramDir() : AProgramDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes are stripped first so that the parent of the program folder itself is
    // taken: "/opt/app/bin/" gives "/opt/app/". Both "/" and a name without any slash give "/".
    const size_t cut = dir.find_last_of('/');
    FInstallPath = cut == std::string::npos ? std::string() : dir.substr(0, cut);
    FInstallPath += '/';

    FBinPath = FInstallPath + "bin/";
    FLogPath = FInstallPath + "log/";
    FTempPath = FInstallPath + "temp/";
    FModulesPath = FInstallPath + "modules/";
    FThemePath = FInstallPath + "theme/";
    FPluginsPath = FInstallPath + "plguins/";
    FThemeImagePath = FThemePath + "image/";
    FThemeSoundPath = FThemePath + "sound/";
    FKernelPath = FInstallPath + "kernel/";
    FKernelLogPath = FKernelPath + "log/";
    FExamDataPath = FInstallPath + "examdata/";
    FThemeImgNumPath = FThemeImagePath + "numb/";
    FImgStatusPath = FThemeImagePath + "statusfiles/";

    // Each folder is tried on its own, so a failure is logged and the others are still created.
    for (const std::string* p : {&FLogPath, &FExamDataPath, &FTempPath}) {
        try {
            ForceDir(*p);
        } catch (const std::exception& e) {
            GlobalLogError("TDataStruct.Create err: %s", e.what());
        }
    }
}

void TDataStruct::InitTaskDynDir(const std::string& AManageCenterId, const std::string& ATaskId,
                                 const std::string& ABatchId) {
    // All three ids are checked before any folder is made. A later creation failure throws with
    // the earlier paths already assigned.
    CheckDirName("ManageCenterId", AManageCenterId);
    CheckDirName("TaskId", ATaskId);
    CheckDirName("BatchId", ABatchId);
    FManageCenterPath = FExamDataPath + AManageCenterId + "/";
    ForceDir(FManageCenterPath);
    FTaskPath = FManageCenterPath + ATaskId + "/";
    ForceDir(FTaskPath);
    FBatchPath = FTaskPath + ABatchId + "/";
    ForceDir(FBatchPath);
    FTTPPath = FTaskPath + "client/";
    FTTPImgPath = FTTPPath + "image/";
    FTTPSoundPath = FTTPPath + "sound/";
}

void TDataStruct::InitDefault() {
    InitTaskDynDir("Default_Managercenter", "Default_Task", "Default_Batch");
}

void TDataStruct::InitStuDynDir(const std::string& AExamId) {
    CheckDirName("ExamineeId", AExamId);
    FStuPath = FBatchPath + AExamId + "/";
    ForceDir(FStuPath);
    FStuAnsPath = FStuPath + "answer/";
    ForceDir(FStuAnsPath);
    FStuPaperPath = FStuPath + "paper/";
    ForceDir(FStuPaperPath);
}
