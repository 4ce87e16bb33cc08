/*
 * Reads and writes XML settings files and maps them onto the property tables of TCfgObject
 * classes. File text is converted around pugixml: from the encoding named in its XML declaration
 * into UTF-8 on reading, and back on writing. Writes go through WriteFileAtomic. TXMLPersistent
 * walks a TPropList snapshot of an object's table. Loading sets each value property from a child
 * element or attribute and recurses into object properties; saving appends one element per
 * property, in table order. The two text converters back the table helpers and throw
 * ECfgConvertError on bad text.
 */
#include "foundation/uCfgPersistent.h"
#include "foundation/uTextUtil.h"

#include "foundation/uCodePage.h"
#include "foundation/uIniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

// An empty name counts as UTF-8, covering files whose declaration names no encoding and files with
// no declaration.
bool IsUtf8Name(const std::string& AName) {
    const std::string enc = LowerCase(AName);
    return enc.empty() || enc == "utf-8" || enc == "utf8";
}

// The encoding named in the XML declaration at the start of AText ("" when none).
std::string DeclaredEncoding(const std::string& AText) {
    // Only a declaration at offset 0 counts, and it ends at the first "?>". For example, <?xml
    // version="1.0" encoding="gb2312"?> yields "gb2312".
    if (AText.compare(0, 5, "<?xml") != 0) return {};
    size_t end = AText.find("?>");
    if (end == std::string::npos) return {};
    static const std::regex re(R"(encoding\s*=\s*["']([^"']*)["'])");
    std::smatch m;
    // Searching only the declaration keeps an "encoding=" later in the body from matching.
    std::string decl = AText.substr(0, end);
    if (std::regex_search(decl, m, re)) return m[1].str();
    return {};
}

// Collects pugixml's output in memory so it can be converted to another code page before anything
// is written.
struct TStringWriter : pugi::xml_writer {
    std::string Text;
    void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
};

}  // namespace

int CfgStrToInt(const std::string& AText) {
    int v = 0;
    // Parsing is done by ParseIniInt; the error message quotes the raw text, blanks included.
    if (!ParseIniInt(AText, v)) throw ECfgConvertError("'" + AText + "' is not a valid integer value");
    return v;
}

double CfgStrToFloat(const std::string& AText) {
    std::string t = Trim(AText);
    char* end = nullptr;
    // The `*end != '\0'` test rejects trailing characters, as in "1.5x". Empty or blank text
    // throws rather than reading as 0.
    double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    if (t.empty() || end == nullptr || *end != '\0')
        throw ECfgConvertError("'" + AText + "' is not a valid floating point value");
    return v;
}

TPropList::TPropList(const TCfgObject& AObj) {
    // Holds pointers into the table returned by GetPropInfos, so the snapshot is valid only while
    // that table lives.
    for (const auto& p : AObj.GetPropInfos()) FPropList.push_back(&p);
    FPropCount = static_cast<int>(FPropList.size());
}

int TPropList::IndexOf(const std::string& AName) const {
    // A case-sensitive linear search; if a name appears twice, the first row wins.
    for (int i = 0; i < FPropCount; ++i)
        if (AName == FPropList[static_cast<size_t>(i)]->Name) return i;
    return -1;
}

bool ReadXmlText(const std::string& AFile, std::string& AText, std::string& AEncoding, std::string& AErr) {
    std::ifstream in(AFile, std::ios::binary);
    if (!in) {
        // errno is read right after the failed open, so the message may describe that failure.
        AErr = "cannot open " + AFile + ": " + SystemErrorText(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str();
    // These three leading bytes are removed so that the declaration test finds "<?xml" at offset
    // 0.
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    AEncoding = DeclaredEncoding(raw);
    if (IsUtf8Name(AEncoding)) {
        // A swap instead of a copy, since raw is not used again.
        AText.swap(raw);
    } else if (!CodePageToUtf8(raw, AEncoding, AText)) {
        AErr = "unknown encoding \"" + AEncoding + "\" in " + AFile;
        return false;
    }
    return true;
}

bool WriteXmlText(const std::string& AFile, const std::string& AText, const std::string& AEncoding,
                  std::string& AErr) {
    std::string bytes;
    if (IsUtf8Name(AEncoding)) {
        bytes = AText;
    } else if (!Utf8ToCodePage(AText, AEncoding, bytes)) {
        AErr = "unknown encoding \"" + AEncoding + "\"";
        return false;
    }
    // A failed conversion returns before the file is touched.
    return WriteFileAtomic(AFile, bytes, AErr);
}

bool LoadXmlDocument(const std::string& AFile, pugi::xml_document& ADoc, std::string& AErr,
                     unsigned AParseOptions) {
    std::string text, enc;
    if (!ReadXmlText(AFile, text, enc, AErr)) return false;
    // The text is already UTF-8, so the encoding is forced; the declaration's encoding attribute
    // does not steer pugixml's decoding.
    pugi::xml_parse_result r = ADoc.load_buffer(text.data(), text.size(), AParseOptions, pugi::encoding_utf8);
    if (!r) {
        AErr = std::string(r.description()) + " at offset " + std::to_string(r.offset) + " in " + AFile;
        return false;
    }
    // Rejecting a document without a root element lets callers use document_element without
    // checking it.
    if (!ADoc.document_element()) {
        AErr = "no document element in " + AFile;
        return false;
    }
    return true;
}

bool SaveXmlDocument(const std::string& AFile, const pugi::xml_document& ADoc, std::string& AErr,
                     unsigned AFormat) {
    TStringWriter w;
    // Serialised as UTF-8 with two-space indent, then converted using the encoding of the last
    // declaration node found. With no declaration, the output stays UTF-8.
    ADoc.save(w, "  ", AFormat, pugi::encoding_utf8);
    std::string enc;
    for (pugi::xml_node n = ADoc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_declaration) enc = n.attribute("encoding").value();
    return WriteXmlText(AFile, w.Text, enc, AErr);
}

void AddXmlDeclaration(pugi::xml_document& ADoc, const char* AEncoding) {
    // Prepending puts the declaration first even when the document already has children; calling
    // this twice adds two declarations.
    pugi::xml_node decl = ADoc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = AEncoding;
}

void TXMLPersistent::LoadObjFromXML(const pugi::xml_node& ANode, TCfgObject& AObj) {
    TPropList props(AObj);
    for (int i = 0; i < props.PropCount(); ++i) {
        const TPropInfo& p = props[i];
        // Recursion happens only when both the sub-object and its element exist. A missing element
        // leaves the sub-object as it was.
        if (p.Kind == TPropKind::pkObject) {
            TCfgObject* sub = p.GetObject(AObj);
            pugi::xml_node child = ANode.child(p.Name);
            if (sub != nullptr && child) LoadObjFromXML(child, *sub);
            continue;
        }
        // The child element wins over an attribute of the same name.
        std::string text;
        if (pugi::xml_node child = ANode.child(p.Name)) {
            text = child.text().get();
        } else if (pugi::xml_attribute attr = ANode.attribute(p.Name)) {
            text = attr.value();
        } else {
            // A property absent from both keeps its current value, normally the default.
            continue;
        }
        // SetText may throw ECfgConvertError, which aborts the whole load; properties set earlier
        // in the loop keep their new values.
        p.SetText(AObj, text);
    }
}

void TXMLPersistent::LoadObjFromXML(const std::string& AFile, TCfgObject& AObj) {
    pugi::xml_document doc;
    std::string err;
    if (!LoadXmlDocument(AFile, doc, err)) throw std::runtime_error(err);
    LoadObjFromXML(doc.document_element(), AObj);
}

void TXMLPersistent::LoadObjFromXML(TCfgObject& AObj, const std::string& AXmlString) {
    pugi::xml_document doc;
    pugi::xml_parse_result r =
        doc.load_buffer(AXmlString.data(), AXmlString.size(), pugi::parse_default | pugi::parse_declaration,
                        pugi::encoding_utf8);
    // The string is taken as UTF-8 whatever its declaration names; parse_declaration only keeps
    // the declaration as a node.
    if (!r) throw std::runtime_error(std::string(r.description()) + " at offset " + std::to_string(r.offset));
    if (!doc.document_element()) throw std::runtime_error("no document element");
    LoadObjFromXML(doc.document_element(), AObj);
}

void TXMLPersistent::SaveObjToXML(pugi::xml_node ANode, const TCfgObject& AObj) {
    TPropList props(AObj);
    for (int i = 0; i < props.PropCount(); ++i) {
        const TPropInfo& p = props[i];
        // Every property becomes a child element, never an attribute. An object property whose
        // sub-object is null leaves an empty element.
        pugi::xml_node child = ANode.append_child(p.Name);
        if (p.Kind == TPropKind::pkObject) {
            if (const TCfgObject* sub = p.GetConstObject(AObj)) SaveObjToXML(child, *sub);
        } else {
            // c_str means the text is cut at any embedded NUL.
            child.text().set(p.GetText(AObj).c_str());
        }
    }
}

void TXMLPersistent::SaveObjToXML(const std::string& AFile, const TCfgObject& AObj,
                                  const std::string& ARootName) {
    pugi::xml_document doc;
    // The default declaration names gb2312, so SaveXmlDocument converts the output to that code
    // page.
    AddXmlDeclaration(doc);
    SaveObjToXML(doc.append_child(ARootName.c_str()), AObj);
    std::string err;
    if (!SaveXmlDocument(AFile, doc, err)) throw std::runtime_error(err);
}
