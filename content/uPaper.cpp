/*
 * Builds the paper model from paper.xml, with sections, their items and each item's questions kept
 * by id, and turns one section into the JSON text a page shows. Every XML file passes a size and
 * depth limit before use. LoadPaper resets and fills the sections, and LoadPassWord then gives
 * each item its archive password by id. TSection::Load rereads paper.xml and each item's item.xml
 * and packs both with the same element-to-member rules. It optionally shuffles and renumbers the
 * items, and it returns "{}" on any failure.
 */
#include "content/uPaper.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "content/uCompactJson.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::string Fmt(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes. The first vsnprintf only measures and works on a copy, because a va_list
// can be walked once. The second writes into a string of that length, and the extra byte takes the
// terminator. A negative length gives an empty string.
std::string Fmt(const char* AFormat, ...) {
    va_list args;
    va_start(args, AFormat);
    va_list copy;
    va_copy(copy, args);
    int len = std::vsnprintf(nullptr, 0, AFormat, copy);
    va_end(copy);
    std::string out(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
    if (len > 0) std::vsnprintf(out.data(), out.size() + 1, AFormat, args);
    va_end(args);
    return out;
}

// A missing attribute yields an empty value, so the result is an empty string, never an error.
std::string Attr(const pugi::xml_node& ANode, const char* AName) {
    return Trim(ANode.attribute(AName).value());
}

// A whole decimal integer, optionally signed; nullopt for anything else.
std::optional<int> ParseInt(const std::string& AText) {
    int value = 0;
    if (!TryToInt(AText, value)) return std::nullopt;
    return value;
}

// Item ids name directories below the paper folder; only a plain name may do so.
bool IsPlainName(const std::string& AName) {
    // The separator set is built with an explicit length of 3 because a bare literal would end at
    // the embedded NUL.
    return !AName.empty() && AName != "." && AName != ".." &&
           AName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Paper and item files come from outside the seat. Turning them into page
// data walks them recursively, so their depth is bounded before that, and
// their size before they are read.
constexpr int kMaxXmlDepth = 64;
// 16 << 20 is 16777216 bytes.
constexpr std::uintmax_t kMaxXmlBytes = 16u << 20;

class TDepthWalker : public pugi::xml_tree_walker {
  public:
    bool for_each(pugi::xml_node&) override {
        // Called once per node. Returning false at the first node at the limit depth ends the
        // traversal, and the flag stays set for the caller.
        if (depth() >= kMaxXmlDepth) TooDeep = true;
        return !TooDeep;
    }
    bool TooDeep = false;
};

// Loads AFile into ADoc within the limits; EPaperError (naming the file) otherwise.
void LoadXmlLimited(pugi::xml_document& ADoc, const std::string& AFile) {
    std::error_code ec;
    // A size that cannot be read is not an error here; load_file then reports the missing or
    // unreadable file.
    const std::uintmax_t size = fs::file_size(AFile, ec);
    if (!ec && size > kMaxXmlBytes)
        throw EPaperError(Fmt("%s: %llu bytes, more than the %llu allowed", AFile.c_str(),
                              static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(kMaxXmlBytes)));
    const pugi::xml_parse_result parsed = ADoc.load_file(AFile.c_str());
    if (!parsed)
        throw EPaperError(Fmt("%s: %s at offset %lld", AFile.c_str(), parsed.description(),
                              static_cast<long long>(parsed.offset)));
    TDepthWalker walker;
    ADoc.traverse(walker);
    if (walker.TooDeep)
        throw EPaperError(Fmt("%s: elements nested deeper than %d levels", AFile.c_str(), kMaxXmlDepth));
}

// Each item's questions, in document order ("./group/question").
template <class F>
void ForEachQuestionNode(const pugi::xml_node& AItemNode, F AFunc) {
    // Only groups directly under the item, and questions directly under a group, are visited.
    for (pugi::xml_node group : AItemNode.children("group"))
        for (pugi::xml_node q : group.children("question")) AFunc(q);
}

// --- packed XML-to-JSON form -------------------------------------------------

// A name that repeats turns the member into an array in document order.
void AddMember(ojson& AObj, const std::string& AName, ojson AValue) {
    // Attributes and child elements share one name space. The first value is stored as it is, a
    // second turns the member into [first, second], and later ones are appended. Two <a> children
    // give "a": [{…}, {…}].
    auto it = AObj.find(AName);
    if (it == AObj.end()) {
        AObj[AName] = std::move(AValue);
        return;
    }
    if (!it->is_array()) {
        ojson arr = ojson::array();
        arr.push_back(std::move(*it));
        *it = std::move(arr);
    }
    it->push_back(std::move(AValue));
}

bool IsTextNode(const pugi::xml_node& ANode) {
    return ANode.type() == pugi::node_pcdata || ANode.type() == pugi::node_cdata;
}

// There are three shapes. Text with no attributes gives the trimmed text as a string: <title> Hi
// </title> gives "Hi". Attributes with text give the attributes plus the text under the element's
// own name: <num n="1">5</num> gives {"n":"1","num":"5"}. Any child element gives the attributes,
// each child packed recursively, and each non-empty text piece under "#text". An element with no
// children and no attributes gives {}.
ojson ElementValue(const pugi::xml_node& AElement) {
    bool hasElements = false;
    bool hasText = false;
    std::string text;
    for (pugi::xml_node c : AElement.children()) {
        if (c.type() == pugi::node_element) {
            hasElements = true;
        } else if (IsTextNode(c)) {
            hasText = true;
            text += c.value();
        }
    }
    if (!hasElements && hasText && !AElement.first_attribute()) return ojson(Trim(text));

    ojson obj = ojson::object();
    for (pugi::xml_attribute a : AElement.attributes()) AddMember(obj, a.name(), ojson(a.value()));
    if (!hasElements) {
        if (hasText) AddMember(obj, AElement.name(), ojson(Trim(text)));
        return obj;
    }
    for (pugi::xml_node c : AElement.children()) {
        if (c.type() == pugi::node_element) {
            AddMember(obj, c.name(), ElementValue(c));
        } else if (IsTextNode(c)) {
            // Each text piece here is trimmed on its own, whereas the text-only shapes join the
            // pieces before trimming.
            std::string t = Trim(c.value());
            if (!t.empty()) AddMember(obj, "#text", ojson(t));
        }
    }
    return obj;
}

// The top element's own name does not appear: the result is always an object.
ojson PackedTop(const pugi::xml_node& AElement) {
    // A text-only top element such as <item>x</item> becomes {"#text":"x"}.
    ojson v = ElementValue(AElement);
    if (v.is_object()) return v;
    ojson obj = ojson::object();
    obj["#text"] = std::move(v);
    return obj;
}

// Single objects become one-element arrays on the levels the pages iterate;
// with a start number the schema's questions are renumbered in their order.
void Normalise(ojson& AObj, int ADepth, std::optional<int>& ANum) {
    // Depths 0 to 3 stand for the item, group, question and content members. When the current
    // level's member is missing, the same object is searched for the next level, so an object
    // holding "group" but no "item" is still normalised. Past depth 3, or on a non-object, nothing
    // happens.
    static const char* const kLevels[] = {"item", "group", "question", "content"};
    if (ADepth > 3 || !AObj.is_object()) return;
    auto it = AObj.find(kLevels[ADepth]);
    if (it == AObj.end()) {
        Normalise(AObj, ADepth + 1, ANum);
        return;
    }
    if (!it->is_array()) {
        ojson arr = ojson::array();
        arr.push_back(std::move(*it));
        *it = std::move(arr);
    }
    for (ojson& el : *it) {
        // ANum is shared by reference through the whole walk, so numbering runs on across groups
        // and items in their current order: a start of 5 over three questions gives "5", "6", "7".
        // The counter advances for every question, but only a non-empty string num is overwritten.
        if (ADepth == 2 && ANum) {
            if (el.is_object()) {
                auto num = el.find("num");
                if (num != el.end() && num->is_string() && !num->get_ref<const std::string&>().empty())
                    *num = std::to_string(*ANum);
            }
            ++*ANum;
        }
        Normalise(el, ADepth + 1, ANum);
    }
}

std::string StringMember(const ojson& AObj, const char* AName) {
    if (!AObj.is_object()) return {};
    auto it = AObj.find(AName);
    return it != AObj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The folder above the paper folder: "/x/stu/paper/" gives "/x/stu/".
std::string ParentDir(const std::string& APath) {
    // Expects a trailing slash. The last character is dropped and the text is cut after the
    // previous slash; with no earlier slash the result is empty.
    if (APath.empty()) return {};
    std::string s = APath.substr(0, APath.size() - 1);
    auto pos = s.rfind('/');
    return pos == std::string::npos ? std::string() : s.substr(0, pos + 1);
}

std::uint32_t ClockSeed() {
    auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    // Folds the 64-bit tick count into 32 bits by XOR of its two halves.
    return static_cast<std::uint32_t>(now) ^ static_cast<std::uint32_t>(now >> 32);
}

}  // namespace

std::string PackedXmlToJsonText(const pugi::xml_node& AElement) {
    return ToCompactJson(PackedTop(AElement));
}

// --- TQuestion ---------------------------------------------------------------

TQuestion::TQuestion(const pugi::xml_node& AQuestionNode, int AIndex)
    : FId(Attr(AQuestionNode, "id")), FQuestionIndex(AIndex) {
    // num must be a whole integer. Otherwise EPaperError propagates through the item and section
    // constructors to the paper load.
    std::string num = Attr(AQuestionNode, "num");
    auto value = ParseInt(num);
    if (!value) throw EPaperError(Fmt("QuestionId[%s] num[%s] is not an integer", FId.c_str(), num.c_str()));
    FNum = *value;
}

// --- TItem -------------------------------------------------------------------

TItem::TItem(const pugi::xml_node& AItemNode)
    : FId(Attr(AItemNode, "id")), FResId(Attr(AItemNode, "ResIndexId")) {
    // An item without children has no questions and no current question, so CurQuestion throws for
    // it.
    if (!AItemNode.first_child()) return;
    int index = 0;
    ForEachQuestionNode(AItemNode, [&](const pugi::xml_node& q) {
        // The index counts questions in document order across all groups of the item. The id is
        // copied before the move so the duplicate message can still name it. The first question
        // added becomes the current one.
        auto question = std::make_unique<TQuestion>(q, index++);
        std::string id = question->Id();
        if (!FQuestions.Add(id, std::move(question)))
            throw EPaperError(Fmt("ItemId[%s] QuestionId[%s] repeated", FId.c_str(), id.c_str()));
        if (FQuestions.Count() == 1) FCurQuestionId = id;
    });
}

TQuestion* TItem::QuestionById(const std::string& AId) const {
    auto* q = FQuestions.Find(AId);
    return q ? q->get() : nullptr;
}

TQuestion& TItem::CurQuestion() const {
    TQuestion* q = QuestionById(FCurQuestionId);
    if (!q) throw EPaperError(Fmt("QuestionId[%s] Outside Range", FCurQuestionId.c_str()));
    return *q;
}

// --- TSection ----------------------------------------------------------------

TSection::TSection(const pugi::xml_node& ASectionNode)
    : FName(Attr(ASectionNode, "name")),
      FType(Attr(ASectionNode, "type")),
      FAnswerPromptFile(Attr(ASectionNode, "answer_prompt")),
      FCategory(Attr(ASectionNode, "category")),
      FTitle(Trim(ASectionNode.child("title").text().get())),
      FDisplayTitle(Attr(ASectionNode, "displayTitle")),
      FRandomItem(Attr(ASectionNode, "randomItem")) {
    // Type matching ignores case. Listen and write sections get an empty answer slot per question,
    // and oral sections are marked for answer checks.
    std::string type = LowerCase(FType);
    FHasListeningAnswers = type == "listen" || type == "write";
    FHasOralAnswerChecks = type == "oral";
    if (!ASectionNode.first_child()) return;
    for (pugi::xml_node node : ASectionNode.children("item")) {
        auto item = std::make_unique<TItem>(node);
        TItem* raw = item.get();
        const std::string id = raw->Id();
        // A refused entry is destroyed by Add: only the copied id may be used then.
        if (!FItems.Add(id, std::move(item)))
            throw EPaperError(Fmt("Section[%s] ItemId[%s] repeated", FName.c_str(), id.c_str()));
        if (FItems.Count() == 1) FCurItemId = raw->Id();
        if (!FHasListeningAnswers) continue;
        // Listening slots are keyed by question id across the whole section; an id already taken
        // by an earlier item is only logged.
        for (const auto& [qid, q] : raw->Questions()) {
            if (!FListeningAnswers.Add(qid, std::string()))
                GlobalLogError("TSection.Create err: questionId:%s冲突", qid.c_str());
        }
    }
}

TItem* TSection::ItemById(const std::string& AId) const {
    auto* item = FItems.Find(AId);
    return item ? item->get() : nullptr;
}

TItem& TSection::CurrentItem() const {
    TItem* item = ItemById(FCurItemId);
    if (!item) throw EPaperError(Fmt("ItemId[%s] Outside Range", FCurItemId.c_str()));
    return *item;
}

std::string TSection::Load(const std::string& APaperPath, const std::string& AExamineeID, int AFlag) const {
    std::string result = "{}";
    try {
        // The file is read again on each call, and the first section with a matching name is used.
        std::string paperFile = APaperPath + "paper.xml";
        pugi::xml_document doc;
        LoadXmlLimited(doc, paperFile);
        pugi::xml_node sectionNode;
        for (pugi::xml_node s : doc.document_element().children("section")) {
            if (Attr(s, "name") == FName) {
                sectionNode = s;
                break;
            }
        }
        if (!sectionNode)
            throw EPaperError(Fmt("no section named %s in %s", FName.c_str(), paperFile.c_str()));
        // The global style is written into this in-memory copy of the section element, overwriting
        // any own value, so it reaches the schema as its globalCss member.
        if (!FGlobalCss.empty()) {
            pugi::xml_attribute css = sectionNode.attribute("globalCss");
            if (!css) css = sectionNode.append_attribute("globalCss");
            css.set_value(FGlobalCss.c_str());
        }

        ojson schema = PackedTop(sectionNode);
        ojson concrete = ojson::object();
        std::optional<int> startNum;
        auto items = schema.find("item");
        if (items != schema.end()) {
            concrete["item"] = ojson::array();
            // Shuffling needs at least two items, since a single item is not an array yet, and
            // randomItem equal to "true" in any letter case. The start number comes from the first
            // question of the first item that has one. With no question at all, the null node
            // gives an empty num and the load fails.
            if (items->is_array() && LowerCase(FRandomItem) == "true") {
                pugi::xml_node first;
                for (pugi::xml_node item : sectionNode.children("item")) {
                    ForEachQuestionNode(item, [&](const pugi::xml_node& q) {
                        if (!first) first = q;
                    });
                    if (first) break;
                }
                std::string num = Attr(first, "num");
                startNum = ParseInt(num);
                if (!startNum)
                    throw EPaperError(Fmt("first question num[%s] is not an integer", num.c_str()));

                std::size_t n = items->size();
                std::vector<std::size_t> order(n);
                std::iota(order.begin(), order.end(), 0);
                // A set FShuffleSeed makes the order repeatable; otherwise the clock seeds it.
                std::mt19937 gen(FShuffleSeed ? *FShuffleSeed : ClockSeed());
                std::uniform_int_distribution<std::size_t> pick(0, n - 1);
                for (std::size_t p = 0; p < n; ++p) std::swap(order[p], order[pick(gen)]);
                for (std::size_t i = 0; i < n; ++i)
                    if (i < order[i]) std::swap((*items)[i], (*items)[order[i]]);
            }
            // The concrete list is built after the shuffle and from the schema's items, so both
            // halves keep the same order. An item whose folder or item.xml is missing is skipped
            // silently, so the concrete half may hold fewer items.
            std::vector<const ojson*> list;
            if (items->is_array()) {
                for (const ojson& item : *items) list.push_back(&item);
            } else {
                list.push_back(&*items);
            }
            for (const ojson* item : list) {
                std::string id = StringMember(*item, "id");
                if (!IsPlainName(id)) {
                    GlobalLogError(
                        "TSection:%s Load Err: %s", FName.c_str(),
                        Fmt("item id [%s] is not a plain folder name; item left out", id.c_str()).c_str());
                    continue;
                }
                std::string dir = APaperPath + id + "/";
                std::error_code ec;
                if (!fs::is_directory(dir, ec) || !fs::is_regular_file(dir + "item.xml", ec)) continue;
                pugi::xml_document itemDoc;
                std::string itemFile = dir + "item.xml";
                LoadXmlLimited(itemDoc, itemFile);
                concrete["item"].push_back(PackedTop(itemDoc.document_element()));
            }
        }

        ojson page = ojson::object();
        page["SchemaSection"] = std::move(schema);
        page["ConcreteSection"] = std::move(concrete);
        // Normalise takes the counter by reference, so an empty one is passed for the concrete
        // half, which keeps its nums. Only the schema is renumbered, starting from the first
        // question's original number.
        std::optional<int> noNumbering;
        Normalise(page["ConcreteSection"], 0, noNumbering);
        Normalise(page["SchemaSection"], 0, startNum);
        page["SchemaSection"]["answer_prompt"] = FAnswerPromptFile;
        page["ExamineePath"] = ParentDir(APaperPath);
        page["ExamineeId"] = AExamineeID;
        page["PrevNext"] = AFlag;
        result = ToCompactJson(page);
    } catch (const std::exception& e) {
        // Any failure, including a parse or limit error, yields "{}".
        GlobalLogError("TSection:%s Load Err: %s", FName.c_str(), e.what());
        result = "{}";
    }
    return result;
}

// --- TPaper ------------------------------------------------------------------

bool TPaper::LoadPaper(const std::string& APaperXml) {
    GlobalLogInfo("TPaper.LoadPaper start");
    std::error_code ec;
    // A missing file returns before the reset, so the previous sections stay.
    if (!fs::is_regular_file(APaperXml, ec)) {
        GlobalLogError("TPaper.LoadPaper %s 文件不存在", APaperXml.c_str());
        return false;
    }
    // A load always starts from an empty model, so a second load after a failed
    // or unverified one cannot append the sections twice.
    FSectionIndex = 0;
    FInited = false;
    FSections.clear();

    bool ok = false;
    try {
        pugi::xml_document doc;
        LoadXmlLimited(doc, APaperXml);
        pugi::xml_node root = doc.document_element();
        if (std::string(root.name()) != "paper")
            throw EPaperError(Fmt("root element is <%s>, not <paper>", root.name()));
        FAutoTest = Attr(root, "autotest") == "1";
        std::string globalCss = Attr(root, "globalCss");
        // Any child node counts here, so a root with no section elements still returns true with
        // no sections. Sections built before one that throws stay in the list, and the result is
        // false.
        if (!root.first_child()) {
            GlobalLogError("TPaper.LoadPaper err: %s", "the paper has no sections");
        } else {
            std::string prompt;
            // A section without answer_prompt inherits the nearest earlier prompt: prompts p1,
            // none, p2, none become p1, p1, p2, p2. Sections before the first prompt keep an empty
            // one.
            for (pugi::xml_node node : root.children("section")) {
                auto section = std::make_unique<TSection>(node);
                if (!section->AnswerPromptFile().empty())
                    prompt = section->AnswerPromptFile();
                else
                    section->SetAnswerPromptFile(prompt);
                if (!globalCss.empty()) section->SetGlobalCss(globalCss);
                FSections.push_back(std::move(section));
            }
            ok = true;
        }
    } catch (const std::exception& e) {
        GlobalLogError("TPaper.LoadPaper err: %s", e.what());
    }
    GlobalLogInfo("TPaper.LoadPaper end");
    return ok;
}

bool TPaper::LoadPassWord(const std::string& APwdStr) {
    try {
        nlohmann::json pwd = nlohmann::json::parse(APwdStr);
        if (!pwd.is_object()) throw std::runtime_error("the password text is not a JSON object");
        // An empty object leaves every item's password unchanged. Otherwise every item of every
        // section is set, and an id without a string entry gets an empty password.
        if (pwd.empty()) return true;
        for (auto& section : FSections) {
            for (auto& [id, item] : section->Items()) {
                auto it = pwd.find(id);
                item->SetZipPassword(it != pwd.end() && it->is_string() ? it->get<std::string>()
                                                                        : std::string());
            }
        }
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the text it read; that text holds passwords.
        GlobalLogError("LoadPassWord err: %s",
                       Fmt("the password text is not JSON (error at byte %zu)", e.byte).c_str());
        return false;
    } catch (const std::exception& e) {
        GlobalLogError("LoadPassWord err: %s", e.what());
        return false;
    }
}

std::vector<TSecNode> TPaper::GetTimeList() const {
    std::vector<TSecNode> list;
    list.reserve(FSections.size());
    // One entry per section, in paper order.
    for (const auto& section : FSections) list.push_back(TSecNode{section->Duration()});
    return list;
}

TSection& TPaper::CurrentSection() const {
    int count = GetSecCount();
    // With no sections, even index 0 is out of range and throws.
    if (FSectionIndex < 0 || FSectionIndex >= count)
        throw EPaperError(Fmt("Section Index[%d] Outside Range[%d]", FSectionIndex, count));
    return *FSections[static_cast<std::size_t>(FSectionIndex)];
}
