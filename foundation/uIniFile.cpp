/*
 * Keeps an INI file as a list of parsed lines that still hold their original text, so that reads
 * look names up in that list and every write reloads the file, edits one line and rewrites all
 * lines in their order. Reload decides the text encoding and the line-end style that Save reuses.
 * Save always goes through WriteFileAtomic. ParseIniInt supplies the integer rules that
 * ReadInteger and ReadBool rely on.
 */
#include "foundation/uIniFile.h"
#include "foundation/uTextUtil.h"

#include "foundation/uCodePage.h"
#include "foundation/uLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        if (c < 0x80)
            n = 0;
        else if ((c & 0xE0) == 0xC0)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if ((c & 0xF8) == 0xF0)
            n = 3;
        else
            return false;
        // A lead byte needs n continuation bytes after it; for example a lone "\xC3" as the last
        // byte gives i=0, n=1 and 1>=1, so the text is rejected.
        if (i + n >= s.size() && n > 0) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& AFile, const std::string& AData, std::string& AErr) {
    // The temporary file sits beside the target, so the rename stays on the same file system; the
    // process id keeps two processes from sharing one temporary name.
    std::string tmp = AFile + ".tmp" + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        AErr = "cannot create " + tmp + ": " + SystemErrorText(errno);
        return false;
    }
    size_t done = 0;
    while (done < AData.size()) {
        ssize_t n = ::write(fd, AData.data() + done, AData.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            AErr = "cannot write " + tmp + ": " + SystemErrorText(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The replacement is never more open than the file it replaces (nor than
    // the process's umask allows), and keeps its owner where allowed: a
    // settings file hidden from other users stays hidden after a write.
    struct stat old {};
    struct stat made {};
    // Only when the old file exists; if changing the owner is refused, the group alone is tried,
    // and the mode is the old mode narrowed by the umask-limited mode the new file got.
    if (::stat(AFile.c_str(), &old) == 0 && ::fstat(fd, &made) == 0) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0)
            (void)!::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        (void)!::fchmod(fd, old.st_mode & made.st_mode & 0777);
    }
    ::fsync(fd);
    ::close(fd);
    // The rename replaces AFile in one step; on failure the temporary file is removed and AFile is
    // left as it was.
    if (::rename(tmp.c_str(), AFile.c_str()) != 0) {
        AErr = "cannot replace " + AFile + ": " + SystemErrorText(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool ParseIniInt(const std::string& AText, int& AValue) {
    std::string t = Trim(AText);
    if (t.empty()) return false;
    bool neg = false;
    size_t i = 0;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    int base = 10;
    // Both "$1F" and "0x1F" switch to base 16; a sign comes before either prefix, as in "-$10".
    if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it, such as "-" or "0x", is not a number.
    if (i >= t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        int d;
        char c = t[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + d;
        // Checking after every digit keeps v within 32 bits, so the long long never overflows
        // however many digits follow.
        if (v > 0xFFFFFFFFLL) return false;
    }
    if (neg) v = -v;
    // Hex values are taken as 32-bit patterns, so "0x80000000" gives -2147483648 and "$FFFFFFFF"
    // gives -1; decimal values above 2147483647 fail the range test below.
    if (base == 16 && v > 0x7FFFFFFF && v <= 0xFFFFFFFFLL) v -= 0x100000000LL;  // $FFFFFFFF = -1
    if (v < -2147483648LL || v > 2147483647LL) return false;
    AValue = static_cast<int>(v);
    return true;
}

TIniFile::TIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {
    Reload();
}

void TIniFile::Reload() {
    FLines.clear();
    FExists = false;
    FAnsi = false;
    std::ifstream in(FFileName, std::ios::binary);
    if (!in) return;
    FExists = true;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // A UTF-8 byte-order mark is dropped before parsing so that the first line's '[' or key name
    // is seen.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!IsValidUtf8(text)) {
        FAnsi = true;
        text = AnsiToUtf8(text);
    }
    // CRLF is chosen when any CRLF appears or when the text has no newline at all (an empty or
    // one-line file); a file using only LF keeps LF.
    FLineEnd = text.find("\r\n") != std::string::npos || text.find('\n') == std::string::npos ? "\r\n" : "\n";
    Parse(text);
}

void TIniFile::Parse(const std::string& AText) {
    size_t pos = 0;
    while (pos < AText.size()) {
        size_t nl = AText.find('\n', pos);
        std::string raw = AText.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? AText.size() : nl + 1;
        // Lines are split at LF only, so a CR left at the end comes from a CRLF and is removed; a
        // final line end creates no extra empty line.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        TLine line;
        line.Raw = raw;
        std::string t = Trim(raw);
        // A '[' with no ']' stays an ordinary line; any text after the ']' is ignored.
        if (!t.empty() && t[0] == '[') {
            size_t close = t.find(']');
            if (close != std::string::npos) {
                line.Kind = TLine::lkSection;
                line.Name = Trim(t.substr(1, close - 1));
            }
        } else if (!t.empty() && t[0] != ';') {
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                line.Kind = TLine::lkKey;
                line.Name = Trim(t.substr(0, eq));
                std::string v = Trim(t.substr(eq + 1));
                // Quotes are stripped only when the same quote character opens and closes a value
                // of at least two characters.
                if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                    v = v.substr(1, v.size() - 2);
                line.Value = v;
            }
        }
        FLines.push_back(std::move(line));
    }
}

int TIniFile::FindSection(const std::string& Section) const {
    std::string name = Trim(Section);
    for (size_t i = 0; i < FLines.size(); ++i)
        if (FLines[i].Kind == TLine::lkSection && SameText(FLines[i].Name, name)) return static_cast<int>(i);
    return -1;
}

int TIniFile::SectionEnd(int ASecLine) const {
    size_t i = static_cast<size_t>(ASecLine) + 1;
    while (i < FLines.size() && FLines[i].Kind != TLine::lkSection) ++i;
    return static_cast<int>(i);
}

int TIniFile::FindKey(int ASecLine, const std::string& Ident) const {
    std::string name = Trim(Ident);
    int end = SectionEnd(ASecLine);
    for (int i = ASecLine + 1; i < end; ++i)
        if (FLines[i].Kind == TLine::lkKey && SameText(FLines[i].Name, name)) return i;
    return -1;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    int sec = FindSection(Section);
    if (sec < 0) return Default;
    int key = FindKey(sec, Ident);
    return key < 0 ? Default : FLines[key].Value;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const {
    int v;
    // An empty or non-numeric value fails the parse, so Default is returned.
    return ParseIniInt(ReadString(Section, Ident, ""), v) ? v : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
    // Any non-zero integer is true; text such as "true" is not a number and gives Default.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

bool TIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
    // Reloading first keeps any changes other writers made to the file since it was last read.
    Reload();
    std::string raw = Trim(Ident) + "=" + Value;
    int sec = FindSection(Section);
    if (sec < 0) {
        // A new section is appended at the end, with a blank line in front of it unless the file
        // already ends with one.
        if (!FLines.empty() && !Trim(FLines.back().Raw).empty()) FLines.push_back(TLine{});
        TLine head;
        head.Kind = TLine::lkSection;
        head.Name = Trim(Section);
        head.Raw = "[" + head.Name + "]";
        FLines.push_back(head);
        sec = static_cast<int>(FLines.size()) - 1;
    }
    int key = FindKey(sec, Ident);
    if (key >= 0) {
        // Keep the key's own spelling.
        FLines[key].Raw = FLines[key].Name + "=" + Value;
        FLines[key].Value = Value;
    } else {
        TLine line;
        line.Kind = TLine::lkKey;
        line.Name = Trim(Ident);
        line.Value = Value;
        line.Raw = raw;
        // After the section's last non-blank line, so a blank separator stays
        // in front of the next section.
        int at = SectionEnd(sec);
        while (at > sec + 1 && Trim(FLines[at - 1].Raw).empty()) --at;
        FLines.insert(FLines.begin() + at, line);
    }
    return Save();
}

bool TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
    return WriteString(Section, Ident, std::to_string(Value));
}

bool TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    return WriteString(Section, Ident, Value ? "1" : "0");
}

bool TIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
    Reload();
    int sec = FindSection(Section);
    // A missing section or key is already the wanted result, so true is returned and nothing is
    // written.
    if (sec < 0) return true;
    int key = FindKey(sec, Ident);
    if (key < 0) return true;
    FLines.erase(FLines.begin() + key);
    return Save();
}

bool TIniFile::EraseSection(const std::string& Section) {
    Reload();
    int sec = FindSection(Section);
    if (sec < 0) return true;
    // Everything from the header up to the next header is removed, including comment and blank
    // lines that follow the section.
    FLines.erase(FLines.begin() + sec, FLines.begin() + SectionEnd(sec));
    return Save();
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> out;
    for (const auto& l : FLines)
        if (l.Kind == TLine::lkSection) out.push_back(l.Name);
    return out;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const {
    std::vector<std::string> out;
    int sec = FindSection(Section);
    if (sec < 0) return out;
    int end = SectionEnd(sec);
    for (int i = sec + 1; i < end; ++i)
        if (FLines[i].Kind == TLine::lkKey) out.push_back(FLines[i].Name);
    return out;
}

bool TIniFile::SectionExists(const std::string& Section) const {
    return FindSection(Section) >= 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    int sec = FindSection(Section);
    return sec >= 0 && FindKey(sec, Ident) >= 0;
}

bool TIniFile::Save() {
    std::string text;
    for (const auto& l : FLines) {
        text += l.Raw;
        text += FLineEnd;
    }
    // A file read in the ANSI code page is converted back so that its encoding does not change;
    // every line, the last one included, gets FLineEnd.
    if (FAnsi) text = Utf8ToAnsi(text);
    std::string err;
    if (!WriteFileAtomic(FFileName, text, err)) {
        GlobalLogError("TIniFile.Save %s err: %s", FFileName.c_str(), err.c_str());
        return false;
    }
    FExists = true;
    return true;
}

bool WriteIniInteger(const std::string& FileName, const std::string& Section, const std::string& Ident,
                     int Value) {
    // The constructor loads the file and WriteInteger then reloads it before editing, so a missing
    // file becomes a new one with just this section and key.
    TIniFile ini(FileName);
    return ini.WriteInteger(Section, Ident, Value);
}
