// What an exam left behind, read back after the client has closed: the
// status reports in its log, the answer package, the answer sheet in it and
// the kernel's scores of the recordings.
//
// Runs on the caller's thread; files and the 7-Zip tool only.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TStatusReport {
    int Status = -1;
    std::string Message;
};

// The status reports the client logged as sent, in order (log in GBK).
std::vector<TStatusReport> ReadStatusReports(const std::string& ALogFile);

// The newest answer package (*.oef) below the installation's examdata folder; empty when none.
std::string FindAnswerPackage(const std::string& ASeatRoot);

struct TAnswer {
    std::string QuestionId;
    std::string Answer;           // the chosen letter, or the recording's file name
    std::string ResultCode;       // scoring result of a recording ("0" scored); empty for choices
    std::optional<double> Score;  // the kernel's total score when it scored the recording
};

struct TPackageContents {
    bool Unpacked = false;
    std::string Error;
    std::string Folder;  // where it was unpacked
    std::vector<std::string> Files;
    std::string ExamStatus, DataStatus, LastItem;  // the sheet's exam information
    std::vector<TAnswer> Answers;                  // in the sheet's order
    const TAnswer* Find(const std::string& AQuestionId) const;
};

// Unpacks APackage with the archive tool in ABinPath (default password)
// into AFolder (emptied first) and reads the answer sheet AExamineeId.xml.
TPackageContents ReadAnswerPackage(const std::string& APackage, const std::string& ABinPath,
                                   const std::string& AFolder, const std::string& AExamineeId);
