/*
 * Keeps one examinee's answer sheet as a pugixml document and writes the whole document back to
 * its file after each change. The constructor either loads the file or builds the examination root
 * with its studentinfo, examinfo and answersheet sections. Each Write method checks the names it
 * will use, finds or creates its nodes through GetOrAddChild, sets text or attributes, and ends
 * with Save. Save serializes through ToText and SaveTextAtomically. NamedFiles and ExamStatus are
 * static and read a sheet file on their own, with no instance. Input lists are "name=value" lines,
 * parsed by the helpers in the anonymous namespace.
 */
#include "content/uAnswerXML.h"
#include "foundation/uTextUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Every lookup starts from doc.child(kRoot). When a loaded file has a root with another name, the
// Write methods get a null parent from it and GetOrAddChild throws, while NamedFiles returns false
// and ExamStatus returns empty.
constexpr const char* kRoot = "examination";

// "name=value" -> name; a line without "=" has no name.
std::string NameOf(const std::string& line) {
    // Only the first "=" splits the line, so "a=b=c" has the name "a"; ValueOf then returns "b=c".
    const size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

// The value of the first line named AName; empty when there is none.
std::string ValueOf(const std::vector<std::string>& lines, const std::string& AName) {
    for (const std::string& line : lines) {
        const size_t eq = line.find('=');
        // compare(0, eq, AName) compares the whole text before "=" with AName, so the lengths must
        // match too: "ab=1" is not found under "a", and "a=1" is not found under "ab".
        if (eq != std::string::npos && line.compare(0, eq, AName) == 0) return line.substr(eq + 1);
    }
    return std::string();
}

// The value of the last line named AName: repeated audio tests append their
// lines, and the sheet must keep the latest one.
std::string LastValueOf(const std::vector<std::string>& lines, const std::string& AName) {
    // This is the same match as ValueOf, scanned from the back, so {"audio=a.wav", "audio=b.wav"}
    // gives "b.wav".
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const size_t eq = it->find('=');
        if (eq != std::string::npos && it->compare(0, eq, AName) == 0) return it->substr(eq + 1);
    }
    return std::string();
}

bool IsNameStart(unsigned char c) {
    // The test is per byte, and any byte from 0x80 up passes, so each byte of a UTF-8 multi-byte
    // name is accepted without decoding it.
    return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || std::isdigit(c) || c == '-' || c == '.';
}

// Names become element or attribute names; one that XML cannot hold would
// make the whole sheet unreadable, so it is refused before anything changes.
void CheckXmlName(const std::string& name) {
    // An empty name fails here, so a line with no "=" or a line such as "=5" raises instead of
    // creating a nameless element.
    bool ok = !name.empty() && IsNameStart(static_cast<unsigned char>(name[0]));
    for (size_t i = 1; ok && i < name.size(); ++i) ok = IsNameChar(static_cast<unsigned char>(name[i]));
    if (!ok) throw std::runtime_error("答卷文件中的名称无效: [" + name + "]");
}

void CheckListNames(const std::vector<std::string>& lines) {
    // The whole list is checked before any node is touched, so one bad line leaves the document
    // unchanged.
    for (const std::string& line : lines) CheckXmlName(NameOf(line));
}

// "dir/a.xml" -> "dir/a"; ".xml" -> "".
std::string WithoutExtension(const std::string& path) {
    // A dot counts only when it lies after the last slash: "dir.v2/a" stays whole, "dir/a.xml"
    // gives "dir/a", and ".xml" gives "", which the constructor refuses.
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

// Only '/' is treated as a separator, so "d/e/f.dat" gives "f.dat" and a name without a slash is
// returned unchanged.
std::string FileNamePart(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + SystemErrorText(err);
}

// Closes the descriptor when the scope ends unless Release has taken it back. Release returns the
// descriptor and sets the field to -1, so paths that close it themselves do not close it a second
// time in the destructor.
class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

}  // namespace

// All failures, including the name check, parse errors and the first Save, are rethrown with one
// common prefix.
TAnswerXML::TAnswerXML(const std::string& xmlFile) : FAnswerFile(std::make_unique<pugi::xml_document>()) {
    try {
        const fs::path p(xmlFile);
        // "a.xml" and "a" pass; "" and ".xml" are refused before FFileName is set.
        if (WithoutExtension(xmlFile).empty()) {
            throw std::runtime_error("xml文件名不能为空。");
        }
        FFileName = xmlFile;
        std::error_code ec;
        if (fs::exists(p, ec)) {
            // parse_full keeps the declaration, comments, processing instructions and doctype, so
            // Save writes them back unchanged.
            const pugi::xml_parse_result r = FAnswerFile->load_file(xmlFile.c_str(), pugi::parse_full);
            if (!r) {
                // The message carries pugixml's description and the byte offset of the parse
                // error, for example "@57".
                throw std::runtime_error(xmlFile + ": " + r.description() + " @" + std::to_string(r.offset));
            }
        } else {
            // A new sheet gets an XML declaration, the root and three empty sections. The
            // immediate Save means the file exists on disk once the constructor returns.
            pugi::xml_node decl = FAnswerFile->append_child(pugi::node_declaration);
            decl.append_attribute("version") = "1.0";
            decl.append_attribute("encoding") = "utf-8";
            pugi::xml_node root = FAnswerFile->append_child(kRoot);
            root.append_child("studentinfo");
            root.append_child("examinfo");
            root.append_child("answersheet");
            Save();
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("创建答卷包文件失败: ") + e.what());
    }
}

TAnswerXML::~TAnswerXML() = default;

// The name is checked before anything is appended, so an invalid name never reaches the document.
// AForceNew is what lets several "question" siblings exist side by side.
pugi::xml_node TAnswerXML::GetOrAddChild(pugi::xml_node AParent, const std::string& AName, bool AForceNew) {
    if (!AParent || AName.empty()) throw std::runtime_error("xml文件中追加新的节点失败");
    CheckXmlName(AName);
    if (!AForceNew) {
        pugi::xml_node child = AParent.child(AName.c_str());
        if (child) return child;
    }
    pugi::xml_node added = AParent.append_child(AName.c_str());
    if (!added) throw std::runtime_error("xml文件中追加新的节点失败");
    return added;
}

// The section element is reused when present, so writing the same list twice leaves one element
// per name, not two.
void TAnswerXML::WriteSection(const char* ASection, const std::vector<std::string>& AList) {
    CheckListNames(AList);
    pugi::xml_node section = GetOrAddChild(FAnswerFile->child(kRoot), ASection);
    for (const std::string& line : AList) {
        const std::string name = NameOf(line);
        // Each occurrence of a repeated name writes the first line's value again: {"a=1", "a=2"}
        // yields a single <a>1</a>.
        GetOrAddChild(section, name).text().set(ValueOf(AList, name).c_str());
    }
    // One save covers the whole list rather than one save per line.
    Save();
}

// Unlike the Write methods, this reads the file from disk, so it sees only what the last Save put
// there.
bool TAnswerXML::NamedFiles(const std::string& AXmlFile, std::vector<std::string>& ANames) {
    ANames.clear();
    pugi::xml_document doc;
    if (!doc.load_file(AXmlFile.c_str())) return false;
    const pugi::xml_node root = doc.child(kRoot);
    if (!root) return false;
    auto add = [&ANames](const std::string& AName) {
        // Empty values and repeats are skipped, and the first-seen order is kept, so the sheet's
        // own name always comes first.
        if (!AName.empty() && std::find(ANames.begin(), ANames.end(), AName) == ANames.end())
            ANames.push_back(AName);
    };
    const size_t slash = AXmlFile.find_last_of('/');
    add(slash == std::string::npos ? AXmlFile : AXmlFile.substr(slash + 1));
    const pugi::xml_node sheet = root.child("answersheet");
    // Missing nodes along the chain give null nodes whose value() is "", and add() drops it.
    add(sheet.child("autotestinfo").child("audition").attribute("audio").value());
    for (pugi::xml_node q : sheet.child("answers").children("question")) {
        // Only questions of type "oral" carry a file name as their text; other answer texts are
        // not file names.
        if (std::string(q.attribute("type").value()) == "oral") add(q.child_value());
    }
    for (pugi::xml_node q : sheet.child("evalinfo").children("question")) add(q.child_value());
    return true;
}

// A file that loads but lacks examination/examinfo/status yields "" through pugixml's null-node
// chain, the same as an unreadable file.
std::string TAnswerXML::ExamStatus(const std::string& AXmlFile) {
    pugi::xml_document doc;
    if (!doc.load_file(AXmlFile.c_str())) return std::string();
    return doc.child(kRoot).child("examinfo").child_value("status");
}

void TAnswerXML::WriteUserInfo(const std::vector<std::string>& userInfo) {
    WriteSection("studentinfo", userInfo);
}

void TAnswerXML::WriteExamInfo(const std::vector<std::string>& examInfo) {
    WriteSection("examinfo", examInfo);
}

void TAnswerXML::WriteAudition(const std::vector<std::string>& auditionInfo) {
    CheckListNames(auditionInfo);
    // The audio test is stored as attributes of one audition element, not as child elements.
    // NamedFiles reads its "audio" attribute from here.
    pugi::xml_node sheet = GetOrAddChild(FAnswerFile->child(kRoot), "answersheet");
    pugi::xml_node audition = GetOrAddChild(GetOrAddChild(sheet, "autotestinfo"), "audition");
    for (const std::string& line : auditionInfo) {
        const std::string name = NameOf(line);
        pugi::xml_attribute attr = audition.attribute(name.c_str());
        if (!attr) attr = audition.append_attribute(name.c_str());
        // The last line's value wins here, unlike WriteSection: {"audio=a.wav", "audio=b.wav"}
        // sets audio="b.wav", and an existing attribute is overwritten.
        attr.set_value(LastValueOf(auditionInfo, name).c_str());
    }
    Save();
}

// When no question matches, select_node yields an empty node whose child_value is "". The leading
// "//" searches every answers element in the document.
std::string TAnswerXML::Answer(const std::string& qsId) const {
    pugi::xpath_variable_set vars;
    vars.set("id", qsId.c_str());
    const pugi::xpath_query query("//answers/question[@id=$id]", &vars);
    return FAnswerFile->select_node(query).node().child_value();
}

void TAnswerXML::WriteAnswer(const std::string& qsId, const std::vector<std::string>& qsAttr) {
    pugi::xml_node sheet = GetOrAddChild(FAnswerFile->child(kRoot), "answersheet");
    pugi::xml_node answers = GetOrAddChild(sheet, "answers");
    // The id is bound as an XPath variable, never pasted into the query: ids
    // come from the paper, and a quote in one must neither break the search
    // nor select another question.
    pugi::xpath_variable_set vars;
    vars.set("id", qsId.c_str());
    const pugi::xpath_query query("//answers/question[@id=$id]", &vars);
    const std::string answer = ValueOf(qsAttr, "answer");
    // A question that is found has only its text replaced; the resid, type and index attributes
    // from its first write are kept.
    pugi::xml_node found = FAnswerFile->select_node(query).node();
    if (found) {
        found.text().set(answer.c_str());
    } else {
        // The element is always appended new, since an existing question with this id was just
        // ruled out by the query.
        pugi::xml_node q = GetOrAddChild(answers, "question", true);
        q.append_attribute("id") = qsId.c_str();
        q.append_attribute("resid") = ValueOf(qsAttr, "resid").c_str();
        q.append_attribute("type") = ValueOf(qsAttr, "type").c_str();
        q.append_attribute("index") = ValueOf(qsAttr, "index").c_str();
        q.text().set(answer.c_str());
    }
    Save();
}

// Each call appends, so calling it twice with the same records duplicates them;
// ReplaceEvaluateInfo removes the old ones first.
void TAnswerXML::WriteEvaluateInfo(const std::vector<TEvalNode>& evalInfo) {
    pugi::xml_node sheet = GetOrAddChild(FAnswerFile->child(kRoot), "answersheet");
    pugi::xml_node evalinfo = GetOrAddChild(sheet, "evalinfo");
    for (const TEvalNode& node : evalInfo) {
        pugi::xml_node q = GetOrAddChild(evalinfo, "question", true);
        q.append_attribute("id") = node.QuestionId.c_str();
        // Only the file name is stored, which is what NamedFiles later collects for the package.
        q.append_attribute("ppr") = FileNamePart(node.PprFile).c_str();
        q.append_attribute("category") = node.Param.c_str();
        // RtnCode -1 is written as an empty resultcode, and any other code as its decimal text.
        q.append_attribute("resultcode") = node.RtnCode == -1 ? "" : std::to_string(node.RtnCode).c_str();
        // Only a record with RtnCode 0 gets its data file name as text. Others stay empty and
        // NamedFiles skips them.
        if (node.RtnCode == 0) q.text().set(FileNamePart(node.DistDatFile).c_str());
    }
    Save();
}

void TAnswerXML::ReplaceEvaluateInfo(const std::vector<TEvalNode>& evalInfo) {
    pugi::xml_node sheet = GetOrAddChild(FAnswerFile->child(kRoot), "answersheet");
    pugi::xml_node evalinfo = GetOrAddChild(sheet, "evalinfo");
    while (pugi::xml_node q = evalinfo.child("question")) evalinfo.remove_child(q);
    // Save runs inside WriteEvaluateInfo, so the removal and the new records reach the file
    // together.
    WriteEvaluateInfo(evalInfo);
}

std::string TAnswerXML::ToText() const {
    std::ostringstream out;
    // The output is indented by two spaces and encoded as UTF-8, the same text that Save writes.
    FAnswerFile->save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
}

// Each save rewrites the whole file from the in-memory document.
void TAnswerXML::Save() {
    SaveTextAtomically(FFileName, ToText());
}

// Readers of AFile see either the old complete content or the new complete content, never a partly
// written file.
void TAnswerXML::SaveTextAtomically(const std::string& AFile, const std::string& AText) {
    // The process id together with this counter keeps temporary names apart for saves in other
    // processes and for concurrent saves in this process.
    static std::atomic<unsigned> counter{0};
    const fs::path target(AFile);
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string tmp = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()) +
                                    "_" + std::to_string(counter++)))
                                .string();
    // O_EXCL refuses to reuse an existing file of that name. Mode 0600 is the mode the sheet keeps
    // after the rename.
    const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) throw std::runtime_error(ErrnoText("保存答卷文件失败: 无法创建", tmp, errno));
    FdCloser fd(raw);
    // errno is copied first, because close and unlink may change it before the message is built.
    auto fail = [&](const char* what) {
        const int err = errno;
        ::close(fd.Release());
        ::unlink(tmp.c_str());
        throw std::runtime_error(ErrnoText(std::string("保存答卷文件失败: ") + what, AFile, err));
    };
    const char* p = AText.data();
    size_t left = AText.size();
    while (left > 0) {
        const ssize_t n = ::write(raw, p, left);
        if (n < 0) {
            // An interrupted write is retried. A short write moves p forward and loops until every
            // byte is written.
            if (errno == EINTR) continue;
            fail("写入");
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename, so the new name never points at unwritten
    // content.
    if (::fsync(raw) != 0) fail("fsync");
    // An error reported by close counts as a failed save and removes the temporary file.
    if (::close(fd.Release()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(ErrnoText("保存答卷文件失败: close", AFile, err));
    }
    // rename replaces AFile in one step; on failure AFile keeps its previous content.
    if (::rename(tmp.c_str(), AFile.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(ErrnoText("保存答卷文件失败: rename", AFile, err));
    }
    // The rename itself must reach the disk, or a crash may bring back the old sheet.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If the folder cannot be opened, this last sync is skipped without an error, and the result
    // of its fsync is not checked.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}
