// The directory tree of the installation and of the task, batch and examinee
// being examined. Every path ends with a slash.
#pragma once

#include <string>

class TDataStruct {
  public:
    // AProgramDir is the folder of the running program; empty means the folder
    // of /proc/self/exe. The install path is its parent. "log", "temp" and
    // "examdata" are created when missing (a failure is logged, not raised).
    explicit TDataStruct(const std::string& AProgramDir = "");
    virtual ~TDataStruct() = default;

    // Forms and creates the management centre, task and batch folders, then
    // forms (without creating) the task's own "client" folders. Raises
    // std::runtime_error when an id is not a plain folder name or a folder
    // cannot be created.
    void InitTaskDynDir(const std::string& AManageCenterId, const std::string& ATaskId,
                        const std::string& ABatchId);
    // InitTaskDynDir("Default_Managercenter", "Default_Task", "Default_Batch").
    void InitDefault();
    // Forms and creates the examinee folder under the batch, with "answer" and
    // "paper" below it. Raises like InitTaskDynDir.
    void InitStuDynDir(const std::string& AExamId);

    // The folder of the running program (with a trailing slash).
    static std::string ProgramDir();

    const std::string& InstallPath() const { return FInstallPath; }
    const std::string& BinPath() const { return FBinPath; }
    const std::string& LogPath() const { return FLogPath; }
    const std::string& TempPath() const { return FTempPath; }
    const std::string& ModulesPath() const { return FModulesPath; }
    const std::string& ThemePath() const { return FThemePath; }
    const std::string& PluginsPath() const { return FPluginsPath; }
    const std::string& ThemeImagePath() const { return FThemeImagePath; }
    const std::string& ThemeSoundPath() const { return FThemeSoundPath; }
    const std::string& KernelPath() const { return FKernelPath; }
    const std::string& KernelLogPath() const { return FKernelLogPath; }
    const std::string& ExamDataPath() const { return FExamDataPath; }
    const std::string& TaskPath() const { return FTaskPath; }
    const std::string& StuPath() const { return FStuPath; }
    const std::string& TTPPath() const { return FTTPPath; }
    const std::string& StuAnsPath() const { return FStuAnsPath; }
    const std::string& StuPaperPath() const { return FStuPaperPath; }
    const std::string& ThemeImgNumPath() const { return FThemeImgNumPath; }
    const std::string& ThemeImgStatusPath() const { return FImgStatusPath; }
    const std::string& TTPImgPath() const { return FTTPImgPath; }
    const std::string& TTPSoundPath() const { return FTTPSoundPath; }
    const std::string& ManageCenterPath() const { return FManageCenterPath; }
    const std::string& BatchPath() const { return FBatchPath; }

    void SetInstallPath(const std::string& v) { FInstallPath = v; }
    void SetBinPath(const std::string& v) { FBinPath = v; }
    void SetLogPath(const std::string& v) { FLogPath = v; }
    void SetTempPath(const std::string& v) { FTempPath = v; }
    void SetModulesPath(const std::string& v) { FModulesPath = v; }
    void SetThemePath(const std::string& v) { FThemePath = v; }
    void SetThemeImagePath(const std::string& v) { FThemeImagePath = v; }
    void SetThemeSoundPath(const std::string& v) { FThemeSoundPath = v; }
    void SetKernelPath(const std::string& v) { FKernelPath = v; }
    void SetKernelLogPath(const std::string& v) { FKernelLogPath = v; }
    void SetExamDataPath(const std::string& v) { FExamDataPath = v; }
    void SetTaskPath(const std::string& v) { FTaskPath = v; }
    void SetStuPath(const std::string& v) { FStuPath = v; }
    void SetTTPPath(const std::string& v) { FTTPPath = v; }
    void SetStuAnsPath(const std::string& v) { FStuAnsPath = v; }
    void SetStuPaperPath(const std::string& v) { FStuPaperPath = v; }
    void SetThemeImgNumPath(const std::string& v) { FThemeImgNumPath = v; }
    void SetThemeImgStatusPath(const std::string& v) { FImgStatusPath = v; }
    void SetTTPImgPath(const std::string& v) { FTTPImgPath = v; }
    void SetTTPSoundPath(const std::string& v) { FTTPSoundPath = v; }
    void SetManageCenterPath(const std::string& v) { FManageCenterPath = v; }

  private:
    std::string FInstallPath;
    std::string FBinPath;
    std::string FLogPath;
    std::string FTempPath;
    std::string FModulesPath;
    std::string FThemePath;
    std::string FPluginsPath;
    std::string FThemeImagePath;
    std::string FThemeSoundPath;
    std::string FKernelPath;
    std::string FKernelLogPath;
    std::string FExamDataPath;
    std::string FTaskPath;
    std::string FStuPath;
    std::string FTTPPath;
    std::string FStuAnsPath;
    std::string FStuPaperPath;
    std::string FThemeImgNumPath;
    std::string FImgStatusPath;
    std::string FTTPImgPath;
    std::string FTTPSoundPath;
    std::string FManageCenterPath;
    std::string FBatchPath;
};
