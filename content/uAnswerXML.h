// The answer sheet of one examinee: a UTF-8 XML document that is written back
// to its file after every change. Saving goes through a temporary file in the
// same folder and a rename, so the sheet on disk is always a complete one.
//
// Input lists are "name=value" lines; a value is looked up by name, so with a
// repeated name the first line's value wins. Every operation raises
// std::runtime_error on failure; the in-memory document may then hold the
// change, the file keeps its last complete state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/uCommUtil.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

class TAnswerXML {
  public:
    // Opens the sheet, or creates it with its empty skeleton and saves it.
    // Raises "创建答卷包文件失败: <reason>".
    explicit TAnswerXML(const std::string& xmlFile);
    virtual ~TAnswerXML();

    TAnswerXML(const TAnswerXML&) = delete;
    TAnswerXML& operator=(const TAnswerXML&) = delete;

    void WriteUserInfo(const std::vector<std::string>& userInfo);
    void WriteExamInfo(const std::vector<std::string>& examInfo);
    void WriteAudition(const std::vector<std::string>& auditionInfo);
    // Updates the answer text of the question with id qsId, or appends the
    // question with its "resid", "type" and "index" attributes.
    void WriteAnswer(const std::string& qsId, const std::vector<std::string>& qsAttr);
    // The answer text of the question with id qsId (empty: none).
    std::string Answer(const std::string& qsId) const;
    // Appends one "question" element per evaluation record.
    void WriteEvaluateInfo(const std::vector<TEvalNode>& evalInfo);
    // Replaces every "question" element of "evalinfo" by one per record (the
    // scores of a later evaluation supersede those written before it).
    void ReplaceEvaluateInfo(const std::vector<TEvalNode>& evalInfo);

    const std::string& FileName() const { return FFileName; }
    // The whole document as it would be saved (for tests and diagnostics).
    std::string ToText() const;

    // The first child element named AName, or a new last child when there is
    // none or AForceNew is set. Raises "xml文件中追加新的节点失败" for a missing
    // parent or an empty name.
    static pugi::xml_node GetOrAddChild(pugi::xml_node AParent, const std::string& AName,
                                        bool AForceNew = false);

    // The files an answer package must hold according to the sheet AXmlFile:
    // the sheet itself, the audio test's recording, every oral answer's
    // recording and every scoring data file, by file name. False (ANames
    // empty) when the file cannot be read as an answer sheet.
    static bool NamedFiles(const std::string& AXmlFile, std::vector<std::string>& ANames);

    // The exam status the sheet AXmlFile records ("1" while the exam runs,
    // "0" once it ended); empty when the file cannot be read as a sheet.
    static std::string ExamStatus(const std::string& AXmlFile);

    // Writes AText to AFile through a temporary file, fsync and rename.
    static void SaveTextAtomically(const std::string& AFile, const std::string& AText);

  private:
    void WriteSection(const char* ASection, const std::vector<std::string>& AList);
    void Save();

    std::unique_ptr<pugi::xml_document> FAnswerFile;
    std::string FFileName;
};
