// The exam paper model: sections, items and questions read from "paper.xml",
// the navigation state of a running exam, the per-section answer stores, the
// item archive passwords, and the page data of one section.
//
// Threads: loaded on the paper-download worker (or the main thread), then read
// and navigated by the flows and commands. The model has no lock of its own;
// the flows hand it from one thread to the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/uCommUtil.h"

namespace pugi {
class xml_node;
}

// A map that keeps its keys in insertion order (the order of the paper file)
// and finds them by key. Add refuses a key that is already present.
template <class V>
class TOrderedMap {
  public:
    using TEntry = std::pair<std::string, V>;

    // False (and AValue dropped) when the key is already present.
    bool Add(const std::string& AKey, V AValue) {
        if (FIndex.count(AKey) != 0) return false;
        FIndex.emplace(AKey, FEntries.size());
        FEntries.emplace_back(AKey, std::move(AValue));
        return true;
    }
    V* Find(const std::string& AKey) {
        auto it = FIndex.find(AKey);
        return it == FIndex.end() ? nullptr : &FEntries[it->second].second;
    }
    const V* Find(const std::string& AKey) const {
        auto it = FIndex.find(AKey);
        return it == FIndex.end() ? nullptr : &FEntries[it->second].second;
    }
    bool Contains(const std::string& AKey) const { return FIndex.count(AKey) != 0; }
    std::size_t Count() const { return FEntries.size(); }
    bool Empty() const { return FEntries.empty(); }
    void Clear() {
        FEntries.clear();
        FIndex.clear();
    }

    typename std::vector<TEntry>::iterator begin() { return FEntries.begin(); }
    typename std::vector<TEntry>::iterator end() { return FEntries.end(); }
    typename std::vector<TEntry>::const_iterator begin() const { return FEntries.begin(); }
    typename std::vector<TEntry>::const_iterator end() const { return FEntries.end(); }

  private:
    std::vector<TEntry> FEntries;
    std::unordered_map<std::string, std::size_t> FIndex;
};

// Raised by the navigation properties and by a paper file that breaks the
// model's rules (repeated ids, a "num" that is not a number).
class EPaperError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TQuestion {
  public:
    // Throws EPaperError when "num" is missing or not a decimal integer.
    TQuestion(const pugi::xml_node& AQuestionNode, int AIndex);
    virtual ~TQuestion() = default;

    const std::string& Id() const { return FId; }
    void SetId(const std::string& AValue) { FId = AValue; }
    int QuestionIndex() const { return FQuestionIndex; }
    void SetQuestionIndex(int AValue) { FQuestionIndex = AValue; }
    int Num() const { return FNum; }
    void SetNum(int AValue) { FNum = AValue; }

  private:
    std::string FId;
    int FQuestionIndex = 0;
    int FNum = 0;
};

class TItem {
  public:
    using TQuestionMap = TOrderedMap<std::unique_ptr<TQuestion>>;

    // Throws EPaperError on a repeated question id or a bad "num".
    explicit TItem(const pugi::xml_node& AItemNode);
    virtual ~TItem() = default;

    const std::string& ZipPassword() const { return FZipPassword; }
    void SetZipPassword(const std::string& AValue) { FZipPassword = AValue; }
    const std::string& Id() const { return FId; }
    void SetId(const std::string& AValue) { FId = AValue; }
    const std::string& ResId() const { return FResId; }
    void SetResId(const std::string& AValue) { FResId = AValue; }
    const std::string& CurQuestionId() const { return FCurQuestionId; }
    void SetCurQuestionId(const std::string& AValue) { FCurQuestionId = AValue; }
    TQuestionMap& Questions() { return FQuestions; }
    const TQuestionMap& Questions() const { return FQuestions; }
    int ItemIndex() const { return FItemIndex; }
    void SetItemIndex(int AValue) { FItemIndex = AValue; }

    // The question with id CurQuestionId; throws EPaperError "QuestionId[%s] Outside Range".
    TQuestion& CurQuestion() const;
    // The question with the given id, or nullptr.
    TQuestion* QuestionById(const std::string& AId) const;

  private:
    std::string FZipPassword;
    std::string FId;
    std::string FResId;
    std::string FCurQuestionId;
    TQuestionMap FQuestions;
    int FItemIndex = 0;
};

class TSection {
  public:
    using TItemMap = TOrderedMap<std::unique_ptr<TItem>>;

    // Throws EPaperError on a repeated item id (or a question rule of TItem).
    explicit TSection(const pugi::xml_node& ASectionNode);
    virtual ~TSection() = default;

    TItemMap& Items() { return FItems; }
    const TItemMap& Items() const { return FItems; }
    int Duration() const { return FDuration; }
    void SetDuration(int AValue) { FDuration = AValue; }
    const std::string& Name() const { return FName; }
    // Question id -> the examinee's answer; filled only for "listen" and "write" sections.
    TOrderedMap<std::string>& ListeningAnswers() { return FListeningAnswers; }
    const TOrderedMap<std::string>& ListeningAnswers() const { return FListeningAnswers; }
    const std::string& SecType() const { return FType; }
    // Question id -> what has been done with the recorded answer; used by "oral" sections.
    TOrderedMap<TAnswerCheckNode>& OralAnswerChecks() { return FOralAnswerChecks; }
    const TOrderedMap<TAnswerCheckNode>& OralAnswerChecks() const { return FOralAnswerChecks; }
    bool HasListeningAnswers() const { return FHasListeningAnswers; }
    bool HasOralAnswerChecks() const { return FHasOralAnswerChecks; }
    const std::string& CurItemId() const { return FCurItemId; }
    void SetCurItemId(const std::string& AValue) { FCurItemId = AValue; }
    const std::string& AnswerPromptFile() const { return FAnswerPromptFile; }
    void SetAnswerPromptFile(const std::string& AValue) { FAnswerPromptFile = AValue; }
    const std::string& Category() const { return FCategory; }
    const std::string& Title() const { return FTitle; }
    const std::string& DisplayTitle() const { return FDisplayTitle; }
    const std::string& GlobalCss() const { return FGlobalCss; }
    void SetGlobalCss(const std::string& AValue) { FGlobalCss = AValue; }

    // The item with id CurItemId; throws EPaperError "ItemId[%s] Outside Range".
    TItem& CurrentItem() const;
    // The item with the given id, or nullptr.
    TItem* ItemById(const std::string& AId) const;

    // The page data of this section as compact JSON text; "{}" on any error.
    // APaperPath is the examinee's paper directory with a trailing slash.
    std::string Load(const std::string& APaperPath, const std::string& AExamineeID, int AFlag) const;

    // Fixes the generator of the item shuffle (tests); nullopt reseeds from the clock on every Load.
    void SetShuffleSeed(std::optional<std::uint32_t> ASeed) { FShuffleSeed = ASeed; }

  private:
    TItemMap FItems;
    int FDuration = 0;
    std::string FName;
    TOrderedMap<std::string> FListeningAnswers;
    std::string FType;
    TOrderedMap<TAnswerCheckNode> FOralAnswerChecks;
    std::string FCurItemId;
    std::string FAnswerPromptFile;
    std::string FCategory;
    std::string FTitle;
    std::string FDisplayTitle;
    std::string FGlobalCss;
    std::string FRandomItem;
    bool FHasListeningAnswers = false;
    bool FHasOralAnswerChecks = false;
    std::optional<std::uint32_t> FShuffleSeed;
};

class TPaper {
  public:
    TPaper() = default;
    virtual ~TPaper() = default;
    TPaper(const TPaper&) = delete;
    TPaper& operator=(const TPaper&) = delete;

    // Reads the paper file; false (logged) when it is missing or breaks the rules.
    bool LoadPaper(const std::string& APaperXml);
    // Sets every item's ZipPassword from the JSON object text of "zippwd.dat".
    bool LoadPassWord(const std::string& APwdStr);
    // One node per section, in paper order, carrying the section's Duration.
    std::vector<TSecNode> GetTimeList() const;
    int GetSecCount() const { return static_cast<int>(FSections.size()); }

    int SectionIndex() const { return FSectionIndex; }
    void SetSectionIndex(int AValue) { FSectionIndex = AValue; }
    bool AutoTest() const { return FAutoTest; }
    void SetAutoTest(bool AValue) { FAutoTest = AValue; }
    // Set by the paper-download worker, read by the flows on other threads.
    bool Inited() const { return FInited.load(); }
    void SetInited(bool AValue) { FInited.store(AValue); }
    std::vector<std::unique_ptr<TSection>>& Sections() { return FSections; }
    const std::vector<std::unique_ptr<TSection>>& Sections() const { return FSections; }

    // The section at SectionIndex; throws EPaperError "Section Index[%d] Outside Range[%d]".
    TSection& CurrentSection() const;

  private:
    int FSectionIndex = 0;
    bool FAutoTest = false;
    std::atomic<bool> FInited{false};
    std::vector<std::unique_ptr<TSection>> FSections;
};

// Packed XML-to-JSON form of an element (its own name left out), as compact
// JSON text. Exposed for the page data's tests and tools.
std::string PackedXmlToJsonText(const pugi::xml_node& AElement);
