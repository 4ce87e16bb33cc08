// Request handling of the scoring kernel: the handshake, client evaluation
// (message 3) and score check (message 0), each answered with message 2900.
//
// Reply: {"identity":<echoed>,"err_code":<code>} plus "total_score" when a
// score is known. A request that is not a JSON object is answered with
// identity 0 and kKernelBadRequest.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

inline constexpr int kMsgScoreCheck = 0;
inline constexpr int kMsgClientEval = 3;
inline constexpr int kMsgReply = 2900;
inline constexpr int kMsgHandshake = 8888;

enum TKernelErr : int {
    kKernelOk = 0,
    kKernelNoRecording = 1001,        // snd_file empty or not a file
    kKernelBadAudio = 1002,           // libsndfile cannot read it, or it has no frames
    kKernelNoSpeech = 1003,           // nothing above the speech threshold
    kKernelBadReference = 1004,       // paper_file given but unreadable, or a reference text without words
    kKernelBadRequest = 1005,         // not JSON, or a key of the wrong type
    kKernelWriteFailed = 1006,        // dist_file could not be written
    kKernelNoScoreData = 1007,        // score check: dist_file missing, unreadable or without total_score
    kKernelNoModel = 1008,            // the speech model is missing or cannot be loaded
    kKernelRecognitionFailed = 1009,  // the recogniser refused the recording
    kKernelRefusedPath = 1010,        // dist_file lies outside the folder of the recording
};

// Bounds on what a request may make the kernel read.
inline constexpr size_t kMaxRequestBytes = size_t{64} * 1024;
inline constexpr int kMaxRequestDepth = 16;
inline constexpr size_t kMaxTextFileBytes = size_t{1024} * 1024;        // reference, keyword list, user model
inline constexpr size_t kMaxScoreDataBytes = size_t{16} * 1024 * 1024;  // a scoring data file read back

// Whether a request text is small and shallow enough to be parsed; AError
// says which bound it breaks.
bool RequestWithinLimits(const std::string& AText, std::string& AError);

// The answer folder of a request is the folder of its recording: the scoring
// data may be written there (or below), nowhere else. Symlinks and ".." are
// resolved before the comparison.
bool DistFileAllowed(const std::string& ASndFile, const std::string& ADistFile);

struct TEvalRequest {
    int Identity = 0;
    std::string Category;
    std::string SndFile;
    std::string PaperFile;
    std::string DistFile;
    std::string UserModelFile;
};

// Reads a client evaluation request (message 3): kKernelOk, or the error code
// to answer with (ARequest.Identity is kept when it could be read).
int ParseEvalRequest(const std::string& AText, TEvalRequest& ARequest);

// Scores one answer; on success AReport holds every measure and "total_score".
int ScoreAnswer(const TEvalRequest& ARequest, nlohmann::ordered_json& AReport);

class TKernelService {
  public:
    // Returns true when the message is to be answered with AReplyMsg/AReplyText.
    bool Handle(int AMsg, const std::string& AText, int& AReplyMsg, std::string& AReplyText);

  private:
    std::string ClientEval(const std::string& AText);
    std::string ScoreCheck(const std::string& AText);
};
