// Speech recognition with Debian's pocketsphinx and its US English model,
// loaded once per process (the first call of Shared loads it; kernel2 starts
// that at once on a thread of its own so the first answer does not wait).
//
// Three searches; the first two share a decoder, the third has its own:
//   "align"   a grammar built from each reference text: the words in order;
//             skipping or going back up to four words; a jump to any word or
//             to the end; and at every place a loop of single phones for
//             speech that matches no reference word (insertions). Its Viterbi
//             path gives each word's frames and forced acoustic score.
//   "phones"  the free phone loop, weighted by the bigrams of the model's
//             phone language model (en-us-phone.lm.bin): the yardstick of
//             goodness of pronunciation, decoded over the same frames.
//   "lm"      free recognition with the model's language model (open answers),
//             with word posteriors from its lattice.
// The grammars' decoder computes the senone scores of every state in every
// frame (-compallsen): the library normalises each frame by its best computed
// score, so only then are the acoustic scores of two searches over the same
// frames comparable. Free recognition compares no scores and computes only
// those of its active states.
//
// A reference word's confidence is the share of its dictionary phones that
// the free phone loop recognised within the word's frames (longest common
// subsequence over the longer of the two); an open answer's word confidence
// is its lattice posterior.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ReadingScore.h"
#include "ReadingText.h"

class TRecognizer {
  public:
    // The process's recogniser; the first call loads the model (thread-safe).
    static TRecognizer& Shared();
    ~TRecognizer();
    TRecognizer(const TRecognizer&) = delete;
    TRecognizer& operator=(const TRecognizer&) = delete;

    bool Ready() const { return FReady; }
    const std::string& LoadError() const { return FLoadError; }

    // Any thread (calls are serialised). Aligns 16 kHz mono samples to the
    // reference: the best path with positions, confidences and, for every
    // reference word on it, its goodness of pronunciation against the phone loop.
    bool AlignReading(const std::vector<float>& ASamples, const std::vector<TRefWord>& ARef,
                      std::vector<TPathSeg>& APath, std::string& AError);

    // Any thread (calls are serialised). Free recognition of an open answer.
    bool RecognizeOpen(const std::vector<float>& ASamples, std::vector<TPathSeg>& APath, std::string& AError);

  private:
    TRecognizer();
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    std::mutex FMu;
    bool FReady = false;
    std::string FLoadError;
    TAlignGrammar FGrammar;
};

// Where the model is read from (the packaged US English model).
std::string RecognizerModelDir();
