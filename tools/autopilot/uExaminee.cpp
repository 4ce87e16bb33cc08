/*
 * Plays an examinee against the exam pages over a DevTools connection. Each Step runs a read-only
 * script that reports the page, its stage and question, any notice and the visible buttons and
 * texts. It then logs changes through FSay, takes pictures through FShot and lets Act pick at most
 * one action for that screen. Act records one-off actions in FDone, so a screen polled again and
 * again is acted on once. It also checks StageSeconds, so an action happens only after its stage
 * has been on screen for a while. FFinished and FTerminated record how the exam ended.
 */
#include "tools/autopilot/uExaminee.h"

#include <cstdio>

namespace {

using json = nlohmann::json;

// What a person sees: the page, its stage, the open question, a notice,
// and the buttons with their state. Read only; nothing on the page is called.
const char* const kLook = R"JS((function () {
  var b = document.body;
  if (!b) return null;
  function visible(e) { return !!e && !e.hidden && e.offsetParent !== null; }
  var buttons = {};
  document.querySelectorAll('button, input').forEach(function (e) {
    if (!e.id || !visible(e)) return;
    buttons[e.id] = {enabled: !e.disabled, chosen: e.classList.contains('chosen')};
  });
  var texts = {};
  ['prefix', 'confirmId', 'loginError', 'verifyError', 'advice', 'paperText', 'examineeId'].forEach(function (id) {
    var e = document.getElementById(id);
    if (visible(e)) texts[id] = e.innerText;
  });
  var alert = document.getElementById('ec-alert');
  return {
    page: decodeURIComponent(location.pathname.split('/').pop()),
    ready: document.readyState,
    stage: b.dataset.stage || '',
    question: b.dataset.question || '',
    alert: visible(alert) ? alert.innerText : '',
    buttons: buttons,
    texts: texts
  };
})())JS";

// Finds a usable element by id and returns its centre in viewport coordinates after scrolling it
// into view, or null when it is missing, disabled or hidden. %ID% is replaced by a JSON-quoted id,
// so the id arrives as a string literal.
const char* const kRect = R"JS((function (id) {
  var e = document.getElementById(id);
  if (!e || e.disabled || e.hidden || e.offsetParent === null) return null;
  e.scrollIntoView({block: 'nearest'});
  var r = e.getBoundingClientRect();
  return [r.left + r.width / 2, r.top + r.height / 2];
})(%ID%))JS";

// Page command round trips from the loaded page through the real bridge
// (benchmark only): the seat number, asked again and again.
const char* const kRoundTrips = R"JS((function (n) {
  var c = cef.exten.object();
  var out = [];
  for (var i = 0; i < n; i++) {
    var t = performance.now();
    c.SendCmd('getdata', 'seatcode');
    out.push(performance.now() - t);
  }
  return out;
})(%N%))JS";

struct TLetters {
    const char* Question;
    const char* Letter;
};
// The demo paper's listening key, as an examinee who listened well answers.
constexpr TLetters kDemoKey[] = {{"L001_Q1", "B"}, {"L001_Q2", "A"}, {"L002_Q1", "C"}, {"L002_Q2", "A"}};

// Replaces only the first occurrence of AKey; text without AKey comes back unchanged.
std::string Replace(std::string AText, const std::string& AKey, const std::string& AValue) {
    const auto at = AText.find(AKey);
    if (at != std::string::npos) AText.replace(at, AKey.size(), AValue);
    return AText;
}

}  // namespace

// A snapshot of one look: Buttons maps an id to its enabled and chosen flags, and Texts maps an id
// to its visible inner text. An id that is absent reads as disabled or empty.
struct TView {
    json Buttons;
    json Texts;
    std::string Alert;
    bool Enabled(const std::string& AId) const {
        return Buttons.contains(AId) && Buttons[AId].value("enabled", false);
    }
    std::string Text(const std::string& AId) const { return Texts.value(AId, ""); }
};

TExaminee::TExaminee(TDevTools& ADev, TSeatCopy& ASeat, TExamineeOptions AOptions, TSay ASay, TShot AShot)
    : FDev(ADev),
      FSeat(ASeat),
      FOpt(std::move(AOptions)),
      FSay(std::move(ASay)),
      FShot(std::move(AShot)),
      FStageSince(std::chrono::steady_clock::now()) {}

// Returns an empty string for questions outside the demo key, which Act treats as unknown.
std::string TExaminee::CorrectAnswer(const std::string& AQuestionId) {
    for (const auto& k : kDemoKey)
        if (AQuestionId == k.Question) return k.Letter;
    return {};
}

double TExaminee::StageSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - FStageSince).count();
}

// Nothing is clicked when the element is not usable, because kRect then returns null.
bool TExaminee::ClickId(const std::string& AId) {
    const json at = FDev.Evaluate(Replace(kRect, "%ID%", json(AId).dump()));
    if (!at.is_array() || at.size() != 2) return false;
    return FDev.Click(at[0].get<double>(), at[1].get<double>());
}

// Each byte is sent as its own key press. Typing stops at the first failure, so part of the text
// may already be entered.
bool TExaminee::TypeText(const std::string& AText) {
    for (char c : AText)
        if (!FDev.Key(std::string(1, c))) return false;
    return true;
}

// Runs the timing loop inside the page with a two-minute limit and keeps only the numeric entries.
void TExaminee::MeasureRoundTrips() {
    const json r = FDev.Evaluate(Replace(kRoundTrips, "%N%", std::to_string(FOpt.RoundTrips)), 120000);
    if (!r.is_array()) return;
    for (const auto& v : r)
        if (v.is_number()) FRoundTrips.push_back(v.get<double>());
}

// Returns false only when the page cannot be read, e.g. when it has no body yet or the evaluation
// fails. Every readable screen returns true.
bool TExaminee::Step() {
    const json look = FDev.Evaluate(kLook, 5000);
    if (!look.is_object()) return false;
    const std::string page = look.value("page", "");
    const std::string stage = look.value("stage", "");
    const std::string question = look.value("question", "");
    TView view{look.value("buttons", json::object()), look.value("texts", json::object()),
               look.value("alert", "")};

    // Any change of page, stage or question restarts the stage clock that Act's waits measure.
    if (page != FPage || stage != FStage || question != FQuestion) {
        if (page != FPage) FSay("page " + page);
        FSay("  " + stage + (question.empty() ? "" : " (" + question + ")"));
        FPage = page;
        FStage = stage;
        FQuestion = question;
        FStageSince = std::chrono::steady_clock::now();
    }
    // A notice is logged once when it appears. When it disappears FAlert is reset, so the same
    // text is logged again if it comes back.
    if (view.Alert != FAlert) {
        if (!view.Alert.empty()) FSay("  notice on screen: " + view.Alert);
        FAlert = view.Alert;
    }

    // One picture per page, and one of each stage worth seeing.
    static const std::set<std::string> kWorthSeeing = {
        "login-input",     "login-confirm", "audio-play",    "audio-recording", "audio-verdict",
        "audio-waitpaper", "confirm",       "listen-answer", "oral-prepare",    "oral-recording",
        "end-finished",    "end-problem",   "terminated"};
    // The page marker is recorded on the first look even when no picture is taken. A page first
    // seen while loading therefore gets pictures only of its worth-seeing stages. Those wait 0.6 s
    // so the screen can settle. Names look like 03-listen-listen-answer: the counter, the page
    // without its extension, then the stage.
    const std::string shotKey = "shot:" + page + ":" + stage;
    const bool firstOfPage = FDone.insert("page:" + page).second;
    if ((firstOfPage || kWorthSeeing.count(stage)) && !FDone.count(shotKey) && stage != "loading") {
        if (firstOfPage || StageSeconds() >= 0.6) {
            FDone.insert(shotKey);
            char name[160];
            std::snprintf(name, sizeof(name), "%02d-%s-%s", ++FShotCount,
                          page.substr(0, page.rfind('.')).c_str(), stage.c_str());
            FShot(name);
        }
    }
    Act(page, stage, question, view);
    return true;
}

void TExaminee::Act(const std::string& APage, const std::string& AStage, const std::string& AQuestion,
                    const TView& AView) {
    // Seconds since the stage began; every timed action below compares against it.
    const double age = StageSeconds();
    // Once per visit of a stage (a stage may come back, e.g. a second audio test).
    const std::string visit = APage + ":" + AStage + ":" + AQuestion + ":" + std::to_string(FAuditions);
    auto once = [this](const std::string& AKey) { return FDone.insert(AKey).second; };

    // The microphone: silent exactly through the chosen spoken answer.
    const bool oralPage = APage == "readaloud.html" || APage == "speaking.html";
    const bool silentNow = oralPage && !FOpt.SilentQuestion.empty() && AQuestion == FOpt.SilentQuestion;
    // The microphone is switched only outside oral-recording, so a recording in progress keeps the
    // state it started with.
    if (silentNow && FSeat.MicSpeaking() && AStage != "oral-recording") {
        FSeat.MicSpeaks(false);
        FSay("  (the examinee will stay silent for " + AQuestion + ")");
    } else if (!silentNow && !FSeat.MicSpeaking() && AStage != "oral-recording") {
        FSeat.MicSpeaks(true);
    }

    if (APage == "ExamineeLogin.html") {
        // The round-trip benchmark runs once, before anything is typed.
        if (AStage == "login-input" && FOpt.RoundTrips > 0 && once("roundtrips")) {
            MeasureRoundTrips();
            FSay("  timed " + std::to_string(FRoundTrips.size()) + " page command round trips");
        }
        if (AStage == "login-input" && age >= 0.5) {
            if (once("typed")) {
                const std::string prefix = AView.Text("prefix");
                FSay("  types " + FOpt.Postfix + " after " + prefix + " and presses Enter");
                // Clicks the input first to focus it, then types the postfix key by key and
                // presses Enter.
                if (!ClickId("examId") || !TypeText(FOpt.Postfix) || !FDev.Key("Enter"))
                    FSay("  could not type: " + FDev.LastError());
            } else if (!AView.Text("loginError").empty() && once("loginError")) {
                FSay("  login refused: " + AView.Text("loginError"));
            }
        } else if (AStage == "login-confirm" && age >= 1.0 && once(visit)) {
            FSay("  sees " + AView.Text("confirmId") + " and confirms");
            ClickId("btnConfirm");
        } else if (AStage == "login-refused" && once(visit)) {
            FSay("  refused: " + AView.Text("verifyError"));
        }
        return;
    }
    if (APage == "HeadphoneGuide.html") {
        if (AStage == "audio-headset" && FOpt.Brisk && age >= 1.0 && once(visit)) {
            ClickId("btnReady");
        } else if (AStage == "audio-play" && age >= (FOpt.Brisk ? 2.0 : 6.0) && AView.Enabled("btnHear") &&
                   once(visit)) {
            FSay("  hears the music");
            ClickId("btnHear");
        } else if (AStage == "audio-verdict" && age >= 1.0 && once(visit)) {
            if (!AView.Text("advice").empty()) FSay("  advice: " + AView.Text("advice"));
            // Only the first verdict asks for a retest, and only when Retest is set and the button
            // is enabled. Raising FAuditions changes the visit keys for the second round.
            if (FOpt.Retest && FAuditions == 0 && AView.Enabled("btnAgain")) {
                FSay("  asks to test again");
                ++FAuditions;
                ClickId("btnAgain");
            } else {
                FSay("  heard the recording clearly");
                ClickId("btnGood");
            }
        }
        return;
    }
    if (APage == "confirm.html") {
        if (AStage == "confirm" && age >= 1.0 && once(visit)) {
            FSay("  checks the details and confirms");
            ClickId("btnConfirm");
        }
        return;
    }
    if (APage == "listen.html") {
        // The key here is the question id, not the visit, so each question is answered once even
        // if its screen comes back.
        if (AStage == "listen-answer" && !AQuestion.empty() && age >= 1.0 && once("answer:" + AQuestion)) {
            std::string letter = CorrectAnswer(AQuestion);
            // A deliberately wrong answer turns A into B and any other letter into A; e.g. key B
            // gives A, and key A gives B.
            if (AQuestion == FOpt.WrongQuestion) letter = letter == "A" ? "B" : "A";
            std::string id = "opt_" + AQuestion + "_" + letter;
            // Falls back to the first enabled option for this question. nlohmann::json iterates
            // object keys in sorted order, so this is the lowest option id.
            if (letter.empty() || !AView.Enabled(id)) {
                // Unknown question: the first choice offered.
                for (const auto& [bid, state] : AView.Buttons.items()) {
                    if (bid.rfind("opt_" + AQuestion + "_", 0) == 0 && state.value("enabled", false)) {
                        id = bid;
                        letter = bid.substr(bid.rfind('_') + 1);
                        break;
                    }
                }
            }
            FSay("  chooses " + letter + " for " + AQuestion +
                 (AQuestion == FOpt.WrongQuestion ? " (on purpose wrong)" : ""));
            // FChosen records the letter only when the click went through.
            if (ClickId(id)) FChosen[AQuestion] = letter;
        }
        return;
    }
    if (oralPage) {
        // Oral buttons are clicked only in Brisk mode; otherwise nothing is done on these pages.
        if (AStage == "oral-prepare" && FOpt.Brisk && age >= 2.0 && AView.Enabled("btnStart") &&
            once(visit)) {
            ClickId("btnStart");
        } else if (AStage == "oral-recording" && FOpt.Brisk && age >= 6.0 && AView.Enabled("btnFinish") &&
                   once(visit)) {
            FSay(std::string("  ") + (silentNow ? "said nothing" : "has answered") + ", clicks finish");
            ClickId("btnFinish");
        }
        return;
    }
    if (APage == "ExamOver.html" || APage == "ExamOverFail.html") {
        // The end screen first plays one recorded answer, if any hear_ button is enabled. On a
        // later step, four seconds into the stage, the exam counts as finished.
        if ((AStage == "end-finished" || AStage == "end-problem")) {
            if (once("hear")) {
                for (const auto& [bid, state] : AView.Buttons.items()) {
                    if (bid.rfind("hear_", 0) == 0 && state.value("enabled", false)) {
                        FSay("  listens to the recorded answer " + bid.substr(5));
                        ClickId(bid);
                        break;
                    }
                }
            } else if (age >= 4.0) {
                FFinished = true;
            }
        }
        return;
    }
    // Reaching the termination page ends the run with no action taken.
    if (APage == "ExamTerminate.html") FTerminated = true;
}
