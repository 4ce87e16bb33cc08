// Shared plain types of the seat client: exam phases, module and service
// kinds, status and wait kinds, error kinds and the small records that travel
// between the flows, the commands, the engines and the content classes.
#pragma once

#include <string>

// Exam phases, in this order (the values are stored and compared as numbers).
enum TPhaseMode : int {
    enum_None = 0,                // refused
    enum_PMStartEcp = 1,          // login flow
    enum_PMStartExam = 2,         // examination flow
    enum_PMEndExam = 3,           // no flow; the window closes; nothing may follow
    enum_PMConnect = 4,           // no flow; the window closes
    enum_PMCheckAudioDevice = 5,  // audio-test flow
    enum_PMTerminateExam = 6,     // terminate flow
    enum_PMExaminOver = 7,        // end flow
    enum_PMExchange = 8,          // no flow
};

// Which program variant runs; the seat client is mn_Ecp.
enum TModuleName : int { mn_Ecs = 0, mn_Ecp = 1, mn_Ecl = 2 };

// Kind of server link; st_None means every service answers on the seat.
enum TServiceType : int { st_None = 0, st_WS = 1, st_WCF = 2, st_REDIS = 3 };

// What a status report is about.
enum TStatusHandler : int { SetEcpState = 0, SetExamState = 1, ExamineeLogout = 2 };

// State of a paper section as reported to the section synchronisation.
enum TSecState : int { ss_None = 0, ss_Begin = 1, ss_End = 2, ss_Exception = 3 };

// How a timed wait is shown by the main window.
enum TWaitType : int {
    wt_Silent = 0,     // nothing
    wt_Prg = 1,        // progress bar, values in tenths of a second
    wt_CountDown = 2,  // large countdown number
    wt_Audition = 3,   // the audio test's remaining-seconds text
};

// Recorded by the paper-loading command; the loading steps are the same for each.
enum TDownloadPaperType : int { Dpt_Normal = 0, Dpt_Exchange = 1, Dpt_Direct = 2 };

// What happens to the recordings at the end of the exam (configuration isEvalMode 0/1/2).
enum TEvalType : int { Et_None = 0, Et_Quality = 1, Et_Client = 2 };

// Error a command reports to its flow.
enum TCmdErrType : int { cet_None = 0, cet_RecErr = 1, cet_SkipErr = 2 };

// Error a flow reports to the flow manager.
enum TFlowErrType : int {
    fet_RecErr = 0,  // terminates the exam during the examination
    fet_Ignore = 1,
    fet_SkipErr = 2,  // terminates the exam
};

// Result code for no answer, time-out or failure throughout the engines and commands.
inline constexpr int NO_ANSWER_RTN = 39321;  // 0x9999

// One recorded answer to score.
struct TEvalNode {
    std::string QuestionId;
    std::string SectionName;
    int SecIndex = 0;
    int ItemIndex = 0;
    int QuestionIndex = 0;
    std::string WavFile;      // the recording
    std::string DistDatFile;  // scoring data file the kernel writes
    std::string Param;        // question type, e.g. "read_chapter"
    int TimeLen = 0;
    std::string PprFile;
    std::string UserModelFile;
    // -1 not scored, 0 success, NO_ANSWER_RTN no answer or time-out, else the engine's error code.
    int RtnCode = -1;
};

// Three texts; an entry of the spoken-answer list: section title, question id, recorded file.
struct TTripleNode {
    std::string Div1;
    std::string Div2;
    std::string Div3;
};

// One paper section's duration in seconds.
struct TSecNode {
    int Duration = 0;
};

// Per oral question: what has been done with its answer.
struct TAnswerCheckNode {
    bool RecordSuc = false;
    bool WavUpload = false;
    bool EvalSuc = false;
    bool DatUpload = false;
};
