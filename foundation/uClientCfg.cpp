/*
 * Defines the property tables of the client settings classes and the loading and saving paths of
 * TClientCfg. TClientCfg owns three sub-objects and publishes them as object properties, so the
 * generic XML reader and writer recurse into them. The local configuration loads from a file or a
 * string through TXMLPersistent and is then normalised by AdjustLocalPara; loading from a file
 * also reads the port list in a second pass. Server settings arrive as name=value lines in
 * LoadServCfg. SetLocalParamTexts edits chosen localParam elements in place, keeping the rest of
 * the file's bytes.
 */
#include "foundation/uClientCfg.h"

#include "foundation/uCodePage.h"
#include "foundation/uJsonUtil.h"
#include "foundation/uLogger.h"

#include <nlohmann/json.hpp>

#include <strings.h>
#include <cstring>
#include <exception>

namespace {

// Gathers serialised XML into a string; both GetXml and SetLocalParamTexts write into it.
struct TStringWriter : pugi::xml_writer {
    std::string Text;
    void write(const void* data, size_t size) override { Text.append(static_cast<const char*>(data), size); }
};

// Text of an element as the DOM reports it: all descendant character data.
std::string NodeText(const pugi::xpath_node& ANode) {
    // An attribute match returns its value directly, and a node that is neither element nor
    // document returns its own value.
    if (ANode.attribute()) return ANode.attribute().value();
    pugi::xml_node n = ANode.node();
    if (n.type() != pugi::node_element && n.type() != pugi::node_document) return n.value();
    std::string text;
    // An iterative depth-first walk that collects pcdata and cdata in document order:
    // <a>x<b>y</b>z</a> yields "xyz".
    for (pugi::xml_node d = n.first_child(); d;) {
        if (d.type() == pugi::node_pcdata || d.type() == pugi::node_cdata) text += d.value();
        if (d.first_child()) {
            d = d.first_child();
            continue;
        }
        while (d && d != n && !d.next_sibling()) d = d.parent();
        if (!d || d == n) break;
        d = d.next_sibling();
    }
    return text;
}

// name=value lookup of a string list; names compare case-insensitively.
bool FindValue(const std::vector<std::string>& AList, const char* AName, std::string& AValue) {
    size_t len = std::strlen(AName);
    for (const auto& line : AList) {
        size_t eq = line.find('=');
        // eq == len requires the exact name length, so "IsSuperLockX=1" does not match
        // "IsSuperLock". A line without '=' gives npos and never matches, and the first matching
        // line wins.
        if (eq == len && strncasecmp(line.c_str(), AName, len) == 0) {
            // The value is kept as written, without trimming.
            AValue = line.substr(eq + 1);
            return true;
        }
    }
    return false;
}

int IntValueOr(const std::vector<std::string>& AList, const char* AName, int ADefault) {
    std::string v;
    // An absent name gives the default, but a malformed value makes CfgStrToInt throw, which
    // aborts LoadServCfg.
    return FindValue(AList, AName, v) ? CfgStrToInt(v) : ADefault;
}

}  // namespace

const std::vector<TPropInfo>& TLocalParam::GetPropInfos() const {
    // Row order is the element order on save, and each name string is the XML element name.
    static const std::vector<TPropInfo> props = {
        CfgStrProp<TLocalParam, &TLocalParam::FEmpIphost>("empIphost"),
        CfgStrProp<TLocalParam, &TLocalParam::FEcpId>("ecpId"),
        CfgIntProp<TLocalParam, &TLocalParam::FBrowserType>("browserType"),
        CfgIntProp<TLocalParam, &TLocalParam::FAudioCheck>("audioCheck"),
        CfgIntProp<TLocalParam, &TLocalParam::FServiceType>("serviceType"),
        CfgIntProp<TLocalParam, &TLocalParam::FRedisPort>("redisPort"),
        CfgStrProp<TLocalParam, &TLocalParam::FRedisPassword>("redisPassword"),
    };
    return props;
}

const std::vector<TPropInfo>& TClientCfgInfo::GetPropInfos() const {
    using T = TClientCfgInfo;
    static const std::vector<TPropInfo> props = {
        CfgStrProp<T, &T::FExamIdPrefix>("examIdPrefix"),
        CfgIntProp<T, &T::FExamIdPostfixCount>("examIdPostfixCount"),
        CfgIntProp<T, &T::FTestDevPreWaitTime>("testDevPreWaitTime"),
        CfgIntProp<T, &T::FSecAfterWaitTime>("secAfterWaitTime"),
        CfgIntProp<T, &T::FExamEndWaitTime>("examEndWaitTime"),
        CfgIntProp<T, &T::FUserIdentityType>("userIdentityType"),
        CfgStrProp<T, &T::FUserIdentityTypeDes>("userIdentityTypeDes"),
        CfgIntProp<T, &T::FDownLoadStyle>("downLoadStyle"),
        CfgIntProp<T, &T::FNetCheckInterval>("netCheckInterval"),
        CfgIntProp<T, &T::FIsSuperLock>("isSuperLock"),
        CfgStrProp<T, &T::FAgentPwd>("agentPwd"),
        CfgIntProp<T, &T::FsectionSyncPolicy>("sectionSyncPolicy"),
        CfgIntProp<T, &T::Fenvironmentcheck>("environmentcheck"),
        CfgIntProp<T, &T::FBinDriveFreeBytes>("binDriveFreeBytes"),
        CfgIntProp<T, &T::FHeadphoneVID>("headphoneVID"),
        CfgIntProp<T, &T::FHeadphonePID>("headphonePID"),
        CfgStrProp<T, &T::FEngineName>("engineName"),
        CfgIntProp<T, &T::FIsEvalMode>("isEvalMode"),
        CfgIntProp<T, &T::FEvalLevel>("evalLevel"),
        CfgIntProp<T, &T::FMaxCEvalTime>("maxCEvalTime"),
        CfgIntProp<T, &T::FMaxSEvalTime>("maxSEvalTime"),
    };
    return props;
}

TClientCfgArray TClientCfgInfo::GetCfgItems() {
    // A separate name list that also holds names with no row in the property table, such as
    // "TaskType" and "SpeechPattern".
    return {"ExamEndWaitTime",    "DownLoadStyle",     "TestDevPreWaitTime", "UserIdentityTypeDes",
            "ExamIdPostfixCount", "ExamIdPrefix",      "SecAfterWaitTime",   "UserIdentityType",
            "NetCheckInterval",   "IsSuperLock",       "AgentPwd",           "SectionSyncPolicy",
            "TaskType",           "BinDriveFreeBytes", "HeadphoneVID",       "HeadphonePID",
            "EngineName",         "MaxEvalTime",       "SpeechPattern"};
}

const std::vector<TPropInfo>& TEclConfig::GetPropInfos() const {
    using T = TEclConfig;
    static const std::vector<TPropInfo> props = {
        CfgIntProp<T, &T::FTestDevPreWaitTime>("testDevPreWaitTime"),
        CfgIntProp<T, &T::FIsSuperLock>("isSuperLock"),
        CfgIntProp<T, &T::FIsFullScreen>("isFullScreen"),
        CfgIntProp<T, &T::FStartPhase>("startPhase"),
        CfgIntProp<T, &T::FisEval>("isEval"),
    };
    return props;
}

TClientCfg::TClientCfg()
    : FLocalParamOwner(std::make_unique<TLocalParam>()),
      FClientCfgInfoOwner(std::make_unique<TClientCfgInfo>()),
      FEclConfigOwner(std::make_unique<TEclConfig>()) {
    // CfgObjProp reads a raw U* member, so these aliases point at the objects whose lifetime the
    // owners keep.
    FLocalParam = FLocalParamOwner.get();
    FClientCfgInfo = FClientCfgInfoOwner.get();
    FEclConfig = FEclConfigOwner.get();
}

TClientCfg::~TClientCfg() {
    // Freed in creation order.
    FLocalParam = nullptr;
    FLocalParamOwner.reset();
    FClientCfgInfo = nullptr;
    FClientCfgInfoOwner.reset();
    FEclConfig = nullptr;
    FEclConfigOwner.reset();
}

const std::vector<TPropInfo>& TClientCfg::GetPropInfos() const {
    using T = TClientCfg;
    static const std::vector<TPropInfo> props = {
        CfgObjProp<T, TLocalParam, &T::FLocalParam>("localParam"),
        CfgObjProp<T, TClientCfgInfo, &T::FClientCfgInfo>("clientCfgInfo"),
        CfgObjProp<T, TEclConfig, &T::FEclConfig>("eclConfig"),
    };
    return props;
}

void TClientCfg::InitDefault() {
    // Defaults to apply before a load, which overwrites only the properties present in the source.
    FClientCfgInfo->SetExamIdPrefix("11111111");
    FClientCfgInfo->SetExamIdPostfixCount(4);
    FClientCfgInfo->SetSectionSyncPolicy(4);
    FClientCfgInfo->SetEnvironmentcheck(0);
}

bool TClientCfg::LoadLocalCfg(const std::string& ACfgFile) {
    try {
        // The file is read twice, because the property tables have no list kind; the second pass
        // appends each <port> text to the existing Ports list.
        TXMLPersistent::LoadObjFromXML(ACfgFile, *this);
        pugi::xml_document doc;
        std::string err;
        if (!LoadXmlDocument(ACfgFile, doc, err)) throw std::runtime_error(err);
        for (pugi::xml_node port : doc.document_element().child("localParam").child("ports").children("port"))
            FLocalParam->Ports().emplace_back(port.text().get());
        AdjustLocalPara();
        GlobalLogInfo("LoadLocalCfg ACfgFile:%s", ACfgFile.c_str());
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("读取考试机本地配置文件失败！err:%s", e.what());
        return false;
    }
}

void TClientCfg::AdjustLocalPara() {
    const std::string& id = FLocalParam->EcpId();
    // Counts UTF-8 characters: "" becomes "01", "7" becomes "07", "12" is unchanged, and "0123"
    // keeps its last two characters, "23".
    switch (Utf8Length(id)) {
        case 0:
            FLocalParam->SetEcpId("01");
            break;
        case 1:
            FLocalParam->SetEcpId("0" + id);
            break;
        case 2:
            break;
        default:
            FLocalParam->SetEcpId(Utf8Right(id, 2));
            break;
    }
}

bool TClientCfg::LoadFromXmlString(const std::string& CfgXmlStr) {
    try {
        // Unlike LoadLocalCfg, loading from a string does not read the port list.
        TXMLPersistent::LoadObjFromXML(*this, CfgXmlStr);
        AdjustLocalPara();
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("从内存中读取配置文件失败！err:%s", e.what());
        return false;
    }
}

std::string TClientCfg::GetXml() const {
    try {
        pugi::xml_document doc;
        AddXmlDeclaration(doc);
        // Root element "config", written raw on one line. The returned text is UTF-8 and is not
        // converted to the encoding the declaration names.
        TXMLPersistent::SaveObjToXML(doc.append_child("config"), *this);
        TStringWriter w;
        doc.save(w, "", pugi::format_raw, pugi::encoding_utf8);
        return w.Text;
    } catch (const std::exception& e) {
        GlobalLogError("TClientCfg.GetXml err: %s", e.what());
        return {};
    }
}

bool TClientCfg::SaveToLocal(const std::string& ALocalCfgFile) const {
    // Only empIphost and ecpId are written back; every other part of the file keeps its bytes.
    return SetLocalParamTexts(ALocalCfgFile,
                              {{"empIphost", FLocalParam->EmpIphost()}, {"ecpId", FLocalParam->EcpId()}});
}

bool TClientCfg::SetLocalParamTexts(const std::string& ALocalCfgFile,
                                    const std::vector<std::pair<std::string, std::string>>& AValues) {
    try {
        // Only the document element is rewritten, raw, with white space and
        // comments kept as nodes; the bytes around it are copied unchanged.
        std::string text, enc, err;
        if (!ReadXmlText(ALocalCfgFile, text, enc, err)) throw std::runtime_error(err);
        // parse_full keeps the declaration, comments and other node kinds, and parse_ws_pcdata
        // keeps whitespace-only text so indentation survives. Leaving out parse_eol keeps "\r\n"
        // as it is.
        const unsigned opts = (pugi::parse_full | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
        pugi::xml_document doc;
        pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), opts, pugi::encoding_utf8);
        if (!r)
            throw std::runtime_error(std::string(r.description()) + " at offset " + std::to_string(r.offset));
        pugi::xml_node root = doc.document_element();
        if (!root) throw std::runtime_error("no document element");
        // For an element, offset_debug points at the name just after '<', so subtracting 1 lands
        // on '<'; this is checked below. A root written as "<config>" at offset 40 reports 41,
        // giving start 40.
        const auto start = static_cast<size_t>(root.offset_debug() - 1);
        size_t end = text.rfind(std::string("</") + root.name());
        // The end is the '>' of the last "</name" in the text. When there is none, or it lies
        // before start (a self-closing root), the first '>' after start is used.
        end = end == std::string::npos || end < start ? text.find('>', start) : text.find('>', end);
        if (start >= text.size() || text[start] != '<' || end == std::string::npos)
            throw std::runtime_error("cannot locate the document element");

        pugi::xml_node local = root.child("localParam");
        if (!local) local = root.append_child("localParam");
        for (const auto& [name, value] : AValues) {
            pugi::xml_node n = local.child(name.c_str());
            if (!n) {
                // A new element goes on its own line, indented like the first one.
                const pugi::xml_node first = local.first_child();
                const pugi::xml_node tail = local.last_child();
                // When localParam's first and last children are both whitespace text, the new
                // element goes before the trailing whitespace, preceded by a copy of the leading
                // whitespace, so it sits on its own line with the same indent.
                if (first.type() == pugi::node_pcdata && tail.type() == pugi::node_pcdata && first != tail) {
                    n = local.insert_child_before(name.c_str(), tail);
                    local.insert_child_before(pugi::node_pcdata, n).set_value(first.value());
                } else {
                    n = local.append_child(name.c_str());
                }
            }
            // Replaces any existing text of the element.
            n.text().set(value.c_str());
        }
        TStringWriter w;
        // Printed raw, so the parsed whitespace nodes alone shape the layout. Only the root's byte
        // range is replaced; the declaration and anything outside the root stay as read.
        root.print(w, "", pugi::format_raw, pugi::encoding_utf8);
        text.replace(start, end + 1 - start, w.Text);
        // Written back in the encoding the file was read with.
        if (!WriteXmlText(ALocalCfgFile, text, enc, err)) throw std::runtime_error(err);
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("TClientCfg.SaveToLocal err: %s", e.what());
        return false;
    }
}

std::string TClientCfg::GetNode(const std::string& CfgFile, const std::string& NodePath) {
    try {
        pugi::xml_document doc;
        std::string err;
        if (!LoadXmlDocument(CfgFile, doc, err)) throw std::runtime_error(err);
        // The XPath is evaluated from the document element and the first match is used. No match
        // is logged and gives "", the same result as an empty node.
        pugi::xpath_node n = doc.document_element().select_node(NodePath.c_str());
        if (!n) throw std::runtime_error("no node matches " + NodePath);
        return NodeText(n);
    } catch (const std::exception& e) {
        GlobalLogError("TClientCfg.GetNode！err:%s", e.what());
        return {};
    }
}

bool TClientCfg::LoadServCfg(const std::vector<std::string>* ACfgInfo) {
    // A null list returns false without logging.
    if (ACfgInfo == nullptr) return false;
    try {
        const auto& list = *ACfgInfo;
        TClientCfgInfo& info = *FClientCfgInfo;
        // These two values are fixed, not taken from the list.
        info.SetExamEndWaitTime(60);
        info.SetNetCheckInterval(1000);
        info.SetIsSuperLock(IntValueOr(list, "IsSuperLock", 0));
        info.SetHeadphoneVID(IntValueOr(list, "HeadphoneVID", 0));
        info.SetHeadphonePID(IntValueOr(list, "HeadphonePID", 0));
        std::string v;
        // "formal" is the engine name when the list has none.
        info.SetEngineName(FindValue(list, "EngineName", v) ? v : std::string("formal"));
        info.SetEnvironmentcheck(IntValueOr(list, "TaskType", 0));
        std::string pattern;
        if (FindValue(list, "SpeechPattern", pattern)) {
            // Bad JSON throws, so the method returns false; settings made above stay set.
            nlohmann::json j = nlohmann::json::parse(pattern);
            if (!j.is_object()) throw std::runtime_error("SpeechPattern is not a JSON object: " + pattern);
            info.SetIsEvalMode(TJsonUtil::GetInt(j, "Pattern", 0));
            info.SetEvalLevel(TJsonUtil::GetInt(j, "ErrorLevel", 99));
        }
        // Logged even without a pattern, with an empty string and the current values.
        GlobalLogInfo("SpeechPattern: %s, %d, %d", pattern.c_str(), info.IsEvalMode(), info.EvalLevel());
        // Set last, overriding the 4 that InitDefault sets.
        info.SetSectionSyncPolicy(2);
        return true;
    } catch (const std::exception& e) {
        GlobalLogError("读取考试机初始化配置文件内容异常！err:%s", e.what());
        return false;
    }
}
