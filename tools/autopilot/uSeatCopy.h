// A seat installation for one unattended run, copied from a built seat tree
// into a folder that stays after the run (the answer package, the log and the
// screenshots are its results): client scoring on, the sound library on its
// virtual device, and a microphone file that can be switched between the
// spoken sample and silence while the exam runs.
//
// Runs on the caller's thread; files only.
#pragma once

#include <string>

class TSeatCopy {
  public:
    // Copies ASeat (a built seat tree) into AFolder/seat, replacing an older copy.
    // Throws std::runtime_error with the reason when the copy cannot be made.
    TSeatCopy(const std::string& ASeat, const std::string& AFolder);

    const std::string& Root() const { return FRoot; }
    std::string Bin() const { return FRoot + "bin/"; }
    std::string Log() const { return FRoot + "log/ExamClient.log"; }
    std::string Program() const { return Bin() + "ExamClient"; }

    // What the virtual microphone hears from its next recording on.
    void MicSpeaks(bool ASpeaking);
    bool MicSpeaking() const { return FSpeaking; }

    // The examinee number the configuration's rules make of APostfix.
    std::string ExamineeNumber(const std::string& APostfix) const;
    // A value of the configuration file (text between <AName> and </AName>).
    std::string ConfigValue(const std::string& AName) const;

  private:
    std::string FRoot;
    bool FSpeaking = true;
};
