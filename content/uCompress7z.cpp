/*
 * Drives the 7za command-line tool to pack, unpack and list password-protected 7z archives. The
 * constructor reads the default password and the timeout from an INI file in the tool folder. Each
 * operation first stores a masked, human-readable command in FLastCommand for the log, resolves
 * the password with PasswordFor, then builds a separate argument vector for Run. Run starts the
 * tool with the password fed through standard input and keeps the masked output in FRarMsg. Pack
 * updates an archive through a part file renamed into place, and CheckZipFile judges the listing
 * with ListingShowsFiles.
 */
#include "content/uCompress7z.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "foundation/uIniFile.h"
#include "foundation/uLogger.h"
#include "foundation/uProcess.h"
#include "foundation/uTextUtil.h"

namespace {

// This appears only in the logged command text; the process itself gets the same switches from
// PackArgs.
constexpr const char* kPackSwitches = " -t7z -mx5 -ms=off -mhe=on";
constexpr const char* kUnpackSwitches = " -aoa ";

// Puts a double quote in front and behind unless one is already there.
std::string Quote(const std::string& s) {
    std::string q = s;
    if (q.empty() || q.front() != '"') q.insert(q.begin(), '"');
    if (q.back() != '"') q.push_back('"');
    return q;
}

std::vector<std::string> PackArgs() {
    return {"-t7z", "-mx5", "-ms=off", "-mhe=on"};
}

// Flushes a file or folder to the disk; the error text, empty on success.
std::string SyncPath(const std::string& APath, bool AFolder) {
    // A folder must be opened with O_DIRECTORY; either way the descriptor is only used for fsync.
    const int fd = ::open(APath.c_str(), (AFolder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return "open " + APath + ": " + SystemErrorText(errno);
    const int rc = ::fsync(fd);
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(fd);
    return rc == 0 ? std::string() : "fsync " + APath + ": " + SystemErrorText(err);
}

}  // namespace

TCompress7z::TCompress7z(std::string RarPath) : FBinPath(std::move(RarPath)) {
    // The folder is given a trailing slash, so "/opt/7z" and "/opt/7z/" both lead to
    // "/opt/7z/7za", and an empty path leads to "/7za".
    if (FBinPath.empty() || FBinPath.back() != '/') FBinPath += '/';
    FZipExeFile = FBinPath + "7za";
    FUnZipExeFile = FBinPath + "7za";

    FDefaultPassword = kBuiltInPassword;
    const TIniFile ini(FBinPath + kSettingsFile);
    const std::string pwd = ini.ReadString("Archive", "DefaultPassword", kBuiltInPassword);
    // The three-argument string constructor keeps the NUL in the search set. A password holding
    // CR, LF or NUL could not be sent as one standard-input line.
    if (pwd.empty() || pwd.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        GlobalLogWarning(
            "TCompress7z.Create: %s [Archive] DefaultPassword is empty or holds a line break; "
            "the built-in default is used",
            ini.FileName().c_str());
    } else {
        FDefaultPassword = pwd;
    }
    const int seconds = ini.ReadInteger("Archive", "TimeoutSeconds", kDefaultTimeoutSeconds);
    // A value of zero or below falls back to the default, so 0 seconds does not mean "no limit".
    // The result is stored in milliseconds for Run.
    FTimeoutMs = (seconds > 0 ? seconds : kDefaultTimeoutSeconds) * 1000;
}

// The search ignores case, so both the typed and the stored spelling are hidden. Every
// non-overlapping match is replaced by kMask, and the rest of the text keeps its original case.
std::string TCompress7z::MaskPassword(const std::string& AText, const std::string& APassword) {
    if (APassword.empty()) return AText;
    const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string hay(AText.size(), '\0'), needle(APassword.size(), '\0');
    std::transform(AText.begin(), AText.end(), hay.begin(), lower);
    std::transform(APassword.begin(), APassword.end(), needle.begin(), lower);
    std::string out;
    size_t from = 0;
    // Per-byte lowering keeps hay the same length as AText, so a match position in hay is also a
    // valid position in AText. For example, with password "Ab", the text "x -pab y" becomes "x -p"
    // + kMask + " y".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, from)) {
        out.append(AText, from, at - from);
        out += kMask;
        from = at + needle.size();
    }
    out.append(AText, from, std::string::npos);
    return out;
}

// Double quotes switch quoting on and off and are dropped from the result; whitespace splits only
// outside quotes. For example, "\"a b\" c" gives ["a b", "c"], and an empty quoted pair "" gives
// no part.
std::vector<std::string> TCompress7z::SplitQuoted(const std::string& AText) {
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : AText) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (any && !cur.empty()) parts.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

bool TCompress7z::ListingShowsFiles(const std::string& AListing, size_t ACount) {
    // The summary is the last line holding "<number> files"; the number must
    // be a whole word, so "12 files" does not pass for 2.
    long long last = -1;
    size_t at = 0;
    while ((at = AListing.find(" files", at)) != std::string::npos) {
        size_t b = at;
        while (b > 0 && std::isdigit(static_cast<unsigned char>(AListing[b - 1]))) --b;
        // At least one digit is needed, with a space or the start of the text before it, so "x12
        // files" does not count.
        const bool word = b < at && (b == 0 || std::isspace(static_cast<unsigned char>(AListing[b - 1])));
        const size_t after = at + 6;
        // The word must end after "files" at the end of the text, at a comma or at whitespace, so
        // " filesystem" is not taken as a summary.
        const bool ends = after == AListing.size() || AListing[after] == ',' ||
                          std::isspace(static_cast<unsigned char>(AListing[after]));
        // At most 18 digits are accepted, so stoll cannot overflow. Each later match overwrites
        // the earlier one, so the last summary in the listing decides.
        if (word && ends && at - b < 19) last = std::stoll(AListing.substr(b, at - b));
        at = after;
    }
    return last >= 0 && static_cast<unsigned long long>(last) == ACount;
}

bool TCompress7z::PasswordFor(bool IsNeedPwd, const std::string& PassWord, std::string& APwd,
                              const char* AOperation) const {
    // When no password is needed, APwd is empty and the caller runs without -p.
    APwd.clear();
    if (!IsNeedPwd) return true;
    // Even when false is returned, APwd holds the password, so the caller can still mask it in
    // FLastCommand.
    APwd = PassWord.empty() ? FDefaultPassword : PassWord;
    // The password travels as one line on standard input.
    if (APwd.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        GlobalLogError("%s: the archive password holds a line break and cannot be given to 7-Zip",
                       AOperation);
        return false;
    }
    return true;
}

TCompress7z::TRun TCompress7z::Run(const std::vector<std::string>& AArgs, const std::string& APassword,
                                   int APwdLines) {
    TRun run;
    // FRarMsg is cleared first, so a failure before the tool starts leaves no earlier output in
    // it.
    FRarMsg.clear();
    if (::access(FUnZipExeFile.c_str(), X_OK) != 0) {
        run.error = "7-Zip tool not found or not executable: " + FUnZipExeFile;
        return run;
    }
    std::vector<std::string> argv;
    argv.reserve(AArgs.size() + 1);
    argv.push_back(FUnZipExeFile);
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    TProcessOptions opt;
    // Relative paths in the arguments resolve against "/", and the tool's own default source would
    // be the whole disk, which is why Pack refuses an empty source list.
    opt.workDir = "/";
    // The password is sent once per prompt expected: two lines when adding with -p and one when
    // extracting or listing.
    for (int i = 0; i < APwdLines; ++i) opt.stdinText += APassword + "\n";
    opt.timeoutMs = FTimeoutMs;
    const TProcessResult r = RunProcess(argv, opt);
    // Output is masked before any check, so even a failed or timed-out run logs no password.
    FRarMsg = MaskPassword(r.output, APassword);
    if (!r.started) {
        run.error = r.errorText.empty() ? "7-Zip could not be started" : r.errorText;
        return run;
    }
    if (r.timedOut) {
        run.error = "7-Zip did not end within " + std::to_string(FTimeoutMs / 1000) + " s and was stopped";
        return run;
    }
    if (r.signalled) {
        run.error = "7-Zip ended by signal " + std::to_string(r.termSignal);
        return run;
    }
    run.exitCode = r.exitCode;
    // Only exit code 0 counts as success, so a run that ends with warnings is reported as a
    // failure.
    run.ok = r.exitCode == 0;
    return run;
}

bool TCompress7z::ZipPackage(const std::string& SrcDirName, const std::string& DesZipName, bool IsNeedPwd,
                             const std::string& PassWord) {
    // The trimmed name is quoted and split again, so one path with spaces stays one source, while
    // a text such as "\"a\" \"b\"" gives two sources.
    const std::string src = Trim(SrcDirName);
    return Pack(src.empty() ? std::vector<std::string>() : SplitQuoted(Quote(src)), src, DesZipName,
                IsNeedPwd, PassWord);
}

bool TCompress7z::ZipFiles(const std::vector<std::string>& SrcFiles, const std::string& DesZipName,
                           bool IsNeedPwd, const std::string& PassWord) {
    std::string text;
    // This text only feeds the logged command; the sources go to 7-Zip unchanged from SrcFiles.
    for (const std::string& f : SrcFiles) text += " \"" + f + "\"";
    return Pack(SrcFiles, Trim(text), DesZipName, IsNeedPwd, PassWord);
}

bool TCompress7z::Pack(const std::vector<std::string>& ASources, const std::string& ASourceText,
                       const std::string& DesZipName, bool IsNeedPwd, const std::string& PassWord) {
    std::string pwd;
    const bool pwdOk = PasswordFor(IsNeedPwd, PassWord, pwd, "TVondCompress.Rar");
    // This command is never run. After masking, it only serves the log lines in FLastCommand.
    std::string cmd = "\"" + FZipExeFile + "\" a " + (IsNeedPwd ? " -p" + pwd : std::string()) +
                      kPackSwitches + " \"" + DesZipName + "\" ";
    if (!ASourceText.empty()) cmd += " " + Quote(ASourceText);
    FLastCommand = MaskPassword(cmd, pwd);
    // FLastCommand is already set at this point, so the failed call can still be matched to its
    // command.
    if (!pwdOk) return false;
    if (ASources.empty()) {
        // Without a source 7-Zip packs its working folder, the whole disk.
        GlobalLogError("TVondCompress.Rar Command:[%s], Message:[%s]", FLastCommand.c_str(),
                       "nothing to pack: no file given");
        return false;
    }
    // The package is updated as a second name beside it that replaces it only
    // once complete and on the disk: a kill or power cut at any moment leaves
    // the old package or the new one, never none or a short one. The second
    // name is a hard link, not a copy: 7-Zip only reads the archive it updates
    // and writes the result to a new file that it renames over that name, so
    // the package's own bytes are never written. Where the file system has no
    // hard links, a copy.
    namespace fs = std::filesystem;
    const std::string part = DesZipName + kPartSuffix;
    std::error_code ec;
    try {
        // A part file left by an earlier run that was cut off is removed before the new one is
        // built.
        fs::remove(part, ec);
        // Without an existing package nothing is linked, and 7-Zip creates the part file from
        // scratch.
        if (fs::exists(DesZipName, ec) && ::link(DesZipName.c_str(), part.c_str()) != 0) {
            fs::copy_file(DesZipName, part, fs::copy_options::overwrite_existing);
        }
        std::vector<std::string> args{"a"};
        // A bare -p makes 7-Zip read the password from standard input, so it never appears in the
        // argument list.
        if (IsNeedPwd) args.emplace_back("-p");  // read from stdin: entry (and, when updating, the new one)
        for (std::string& s : PackArgs()) args.push_back(std::move(s));
        // "--" ends the switches, so an archive or source name starting with '-' is still taken as
        // a name.
        args.emplace_back("--");
        args.push_back(part);
        args.insert(args.end(), ASources.begin(), ASources.end());
        const TRun run = Run(args, pwd, IsNeedPwd ? 2 : 0);
        std::string error = run.error;
        // If part still shares DesZipName's file, 7-Zip replaced nothing, and only the extra name
        // needs removing.
        if (error.empty() && run.ok && fs::equivalent(part, DesZipName, ec)) {
            // The tool ended well without writing a new archive: nothing to put in place.
            fs::remove(part, ec);
            GlobalLogVerbose("TVondCompress.Rar Command:[%s]", FLastCommand.c_str());
            return true;
        }
        if (error.empty() && run.ok) {
            // The new archive is synced before it takes the package's name, then the folder is
            // synced so that the rename itself is kept.
            error = SyncPath(part, false);
            if (error.empty() && ::rename(part.c_str(), DesZipName.c_str()) != 0)
                error = "rename " + part + ": " + SystemErrorText(errno);
            if (error.empty()) {
                const fs::path parent = fs::path(DesZipName).parent_path();
                error = SyncPath(parent.empty() ? std::string(".") : parent.string(), true);
                if (!error.empty()) {
                    // The new package is in place; only its durability is in doubt.
                    GlobalLogWarning("TVondCompress.Rar Command:[%s], Message:[%s]", FLastCommand.c_str(),
                                     error.c_str());
                    error.clear();
                }
            }
        }
        // On any failure the part file is removed, so the old package stays the only copy.
        if (!error.empty() || !run.ok) {
            fs::remove(part, ec);
            // What 7-Zip was writing when it was stopped (it removes it itself otherwise).
            fs::remove(part + ".tmp", ec);
        }
        if (!error.empty()) {
            GlobalLogError("TVondCompress.Rar Command:[%s], Message:[%s]", FLastCommand.c_str(),
                           error.c_str());
            return false;
        }
        if (!run.ok) {
            GlobalLogError("TVondCompress.Rar Command:[%s], ExitCode:[%d], RarMsg:[%s]", FLastCommand.c_str(),
                           run.exitCode, FRarMsg.c_str());
            return false;
        }
        GlobalLogVerbose("TVondCompress.Rar Command:[%s]", FLastCommand.c_str());
        return true;
    } catch (const std::exception& e) {
        // Exceptions such as a failed copy_file also remove the part file before returning false.
        fs::remove(part, ec);
        GlobalLogError("TVondCompress.Rar Command:[%s], Message:[%s]", FLastCommand.c_str(), e.what());
        return false;
    }
}

bool TCompress7z::UnZipPackage(const std::string& SrcZipFileName, const std::string& DesDirName,
                               const std::string& DesFileFilter, bool IsNeedPwd,
                               const std::string& PassWord) {
    std::string pwd;
    const bool pwdOk = PasswordFor(IsNeedPwd, PassWord, pwd, "TVondCompress.UnRar");
    std::string cmd = "\"" + FUnZipExeFile + "\" x " + (IsNeedPwd ? " -p" + pwd : std::string()) +
                      kUnpackSwitches + " \"" + SrcZipFileName + "\" ";
    const std::string filter = Trim(DesFileFilter);
    const std::string dir = Trim(DesDirName);
    if (!filter.empty()) cmd += " " + Quote(filter);
    if (!dir.empty()) cmd += " -o" + Quote(dir);
    FLastCommand = MaskPassword(cmd, pwd);
    if (!pwdOk) return false;
    try {
        // -aoa overwrites existing files without asking, since no answer can be given on standard
        // input.
        std::vector<std::string> args{"x", "-aoa"};
        if (!dir.empty()) {
            const std::vector<std::string> parts = SplitQuoted(Quote(dir));
            // The output folder must split into exactly one path, because 7-Zip accepts only one
            // -o value.
            if (parts.size() != 1) {
                GlobalLogError("TVondCompress.UnRar Command:[%s], Message:[%s]", FLastCommand.c_str(),
                               "the output folder is not one path");
                return false;
            }
            args.push_back("-o" + parts.front());
        }
        args.emplace_back("--");
        args.push_back(SrcZipFileName);
        if (!filter.empty()) {
            // A filter may name several entries, each given as a quoted or space-separated item.
            for (std::string& f : SplitQuoted(Quote(filter))) args.push_back(std::move(f));
        }
        const TRun run = Run(args, pwd, IsNeedPwd ? 1 : 0);
        if (!run.error.empty()) {
            GlobalLogError("TVondCompress.UnRar Command:[%s], Message:[%s]", FLastCommand.c_str(),
                           run.error.c_str());
            return false;
        }
        if (!run.ok) {
            GlobalLogError("TVondCompress.UnRar Command:[%s], ExitCode:[%d], RarMsg:[%s]",
                           FLastCommand.c_str(), run.exitCode, FRarMsg.c_str());
        } else {
            GlobalLogVerbose("TVondCompress.UnRar Command:[%s]", FLastCommand.c_str());
        }
        return run.ok;
    } catch (const std::exception& e) {
        GlobalLogError("TVondCompress.UnRar Command:[%s], Message:[%s]", FLastCommand.c_str(), e.what());
        return false;
    }
}

bool TCompress7z::CheckZipFile(const std::string& SrcZipFileName,
                               const std::vector<std::string>& TestFileList, bool IsNeedPwd,
                               const std::string& PassWord) {
    // An empty list succeeds without running the tool.
    if (TestFileList.empty()) return true;
    // A name listed twice is still one file in the archive.
    std::vector<std::string> names;
    for (const std::string& n : TestFileList) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::string pwd;
    const bool pwdOk = PasswordFor(IsNeedPwd, PassWord, pwd, "TCompress7z.TestRar");
    std::string list;
    // The logged list keeps duplicates as given; only the argument vector uses the deduplicated
    // names.
    for (const std::string& n : TestFileList) list += " \"" + n + "\"";
    const std::string cmd = "\"" + FUnZipExeFile + "\" l " + (IsNeedPwd ? " -p" + pwd : std::string()) +
                            kPackSwitches + " \"" + SrcZipFileName + "\" " + list + " ";
    FLastCommand = MaskPassword(cmd, pwd);
    if (!pwdOk) return false;
    try {
        std::vector<std::string> args{"l"};
        for (std::string& s : PackArgs()) args.push_back(std::move(s));
        args.emplace_back("--");
        args.push_back(SrcZipFileName);
        args.insert(args.end(), names.begin(), names.end());
        const TRun run = Run(args, pwd, IsNeedPwd ? 1 : 0);
        if (!run.error.empty()) {
            GlobalLogError("TCompress7z.TestRar Command:[%s], Message:[%s]", FLastCommand.c_str(),
                           run.error.c_str());
            return false;
        }
        if (!run.ok) {
            GlobalLogError("TCompress7z.TestRar Command:[%s], ExitCode:[%d], RarMsg:[%s]",
                           FLastCommand.c_str(), run.exitCode, FRarMsg.c_str());
            return false;
        }
        // The run passes only when the listing's summary count equals the number of distinct
        // names. A name that matches no entry, or a pattern that matches several, changes that
        // count.
        return ListingShowsFiles(FRarMsg, names.size());
    } catch (const std::exception& e) {
        GlobalLogError("TCompress7z.TestRar Command:[%s], Message:[%s]", FLastCommand.c_str(), e.what());
        return false;
    }
}
