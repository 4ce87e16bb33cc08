// The simulated examinee: looks at the exam page through the DevTools
// connection (what is on screen: the page, its stage, the buttons) and acts
// as a person does, with mouse clicks and key presses only; it never calls a
// page function. It knows the demo paper's listening answers, can be told to
// answer one question wrong and to stay silent through one spoken answer
// (its microphone is the seat copy's switchable file).
//
// Everything runs on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/autopilot/uDevTools.h"
#include "tools/autopilot/uSeatCopy.h"

struct TView;

struct TExamineeOptions {
    std::string Postfix = "0001";  // typed after the number's fixed prefix
    bool Brisk = true;             // starts and ends answers early instead of waiting for every timer
    std::string WrongQuestion;     // a listening question answered wrong
    std::string SilentQuestion;    // a spoken answer given in silence
    bool Retest = false;           // asks for a second audio test once
    int RoundTrips = 0;            // page command round trips to time on the login page
};

class TExaminee {
  public:
    using TSay = std::function<void(const std::string&)>;
    using TShot = std::function<void(const std::string& AName)>;

    TExaminee(TDevTools& ADev, TSeatCopy& ASeat, TExamineeOptions AOptions, TSay ASay, TShot AShot);

    // One look at the screen and at most one action. False when the page
    // could not be read this time (loading, reconnecting).
    bool Step();

    bool Finished() const { return FFinished; }      // the end page has shown its result
    bool Terminated() const { return FTerminated; }  // the termination page is shown
    const std::string& Page() const { return FPage; }
    const std::string& Stage() const { return FStage; }
    double StageSeconds() const;
    // The listening answers given: question id -> letter.
    const std::map<std::string, std::string>& Chosen() const { return FChosen; }
    // Round trips timed on the login page, in milliseconds.
    const std::vector<double>& RoundTripsMs() const { return FRoundTrips; }
    // The correct letter of a demo listening question; empty when unknown.
    static std::string CorrectAnswer(const std::string& AQuestionId);

  private:
    bool ClickId(const std::string& AId);
    bool TypeText(const std::string& AText);
    void Act(const std::string& APage, const std::string& AStage, const std::string& AQuestion,
             const TView& AView);
    void MeasureRoundTrips();

    TDevTools& FDev;
    TSeatCopy& FSeat;
    TExamineeOptions FOpt;
    TSay FSay;
    TShot FShot;
    std::string FPage, FStage, FQuestion, FAlert;
    std::chrono::steady_clock::time_point FStageSince;
    std::set<std::string> FDone;  // actions taken once: "<page>:<what>"
    std::map<std::string, std::string> FChosen;
    std::vector<double> FRoundTrips;
    int FShotCount = 0;
    int FAuditions = 0;
    bool FFinished = false;
    bool FTerminated = false;
};
