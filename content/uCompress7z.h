// Drives the 7-Zip command-line tool "7za" in the program folder: packs files
// into a password-protected 7z archive, unpacks archives, and checks that an
// archive lists a given set of files.
//
// The tool runs without a shell, with "/" as working directory and its output
// captured. A password never appears on the tool's command line (other users
// can read command lines): "a" gets "-p" without a value and reads it twice
// from standard input, "x" and "l" get no "-p" and read it once. Command lines
// are logged in their classic one-line form with the password masked.
//
// The default password is a setting: key DefaultPassword of section
// [Archive] in "Compress7z.ini" beside the tool, read when the driver is
// created; so is TimeoutSeconds, how long one run of the tool may take before
// it is stopped and the operation fails.
//
// Packing never touches the package in place: the tool updates a copy named
// package + ".part", which is flushed to the disk and renamed over the
// package, and the folder is flushed. Packing nothing is refused (the tool
// would pack its working folder).
#pragma once

#include <string>
#include <vector>

class TCompress7z {
  public:
    static constexpr const char* kSettingsFile = "Compress7z.ini";
    static constexpr const char* kBuiltInPassword = "qmtrvazk4p7n2wy";
    static constexpr const char* kMask = "***************";
    static constexpr const char* kPartSuffix = ".part";
    static constexpr int kDefaultTimeoutSeconds = 300;

    // RarPath: the folder of the tool (a trailing slash is added when missing).
    explicit TCompress7z(std::string RarPath);
    virtual ~TCompress7z() = default;

    // Adds SrcDirName to the archive DesZipName (created when missing, entries
    // of the same name replaced). SrcDirName is one path, or several paths
    // each in double quotes ("\"/a/x.xml\" \"/a/y.wav\"").
    bool ZipPackage(const std::string& SrcDirName, const std::string& DesZipName, bool IsNeedPwd,
                    const std::string& PassWord = "");
    // The same with the paths given one by one (any character allowed).
    bool ZipFiles(const std::vector<std::string>& SrcFiles, const std::string& DesZipName, bool IsNeedPwd,
                  const std::string& PassWord = "");
    // Unpacks SrcZipFileName into DesDirName (existing files overwritten);
    // DesFileFilter, when not blank, limits what is unpacked.
    bool UnZipPackage(const std::string& SrcZipFileName, const std::string& DesDirName,
                      const std::string& DesFileFilter, bool IsNeedPwd, const std::string& PassWord = "");
    // True when the archive lists exactly as many files as TestFileList names
    // (a name listed twice counts once); true at once for an empty list.
    bool CheckZipFile(const std::string& SrcZipFileName, const std::vector<std::string>& TestFileList,
                      bool IsNeedPwd, const std::string& PassWord = "");

    const std::string& BinPath() const { return FBinPath; }
    const std::string& ZipExeFile() const { return FZipExeFile; }
    const std::string& UnZipExeFile() const { return FUnZipExeFile; }
    // Output of the last run of the tool.
    const std::string& RarMsg() const { return FRarMsg; }
    // The last command line as it was logged (password masked).
    const std::string& LastCommand() const { return FLastCommand; }
    const std::string& DefaultPassword() const { return FDefaultPassword; }

    // Replaces every occurrence of APassword (ignoring ASCII letter case) by the mask.
    static std::string MaskPassword(const std::string& AText, const std::string& APassword);
    // Splits a path text the way the classic command line does: blanks
    // separate, double quotes group and are dropped.
    static std::vector<std::string> SplitQuoted(const std::string& AText);
    // True when the "N files" summary of a listing shows exactly ACount files.
    static bool ListingShowsFiles(const std::string& AListing, size_t ACount);

  private:
    struct TRun {
        bool ok = false;  // the tool ran and ended with exit code 0
        int exitCode = -1;
        std::string error;  // why it could not run at all
    };
    // Runs the tool with AArgs (after the tool path); APwdLines lines of
    // APassword go to its standard input.
    TRun Run(const std::vector<std::string>& AArgs, const std::string& APassword, int APwdLines);
    bool PasswordFor(bool IsNeedPwd, const std::string& PassWord, std::string& APwd,
                     const char* AOperation) const;
    bool Pack(const std::vector<std::string>& ASources, const std::string& ASourceText,
              const std::string& DesZipName, bool IsNeedPwd, const std::string& PassWord);

    std::string FBinPath;
    std::string FZipExeFile;
    std::string FUnZipExeFile;
    std::string FRarMsg;
    std::string FLastCommand;
    std::string FDefaultPassword;
    int FTimeoutMs = kDefaultTimeoutSeconds * 1000;
};
