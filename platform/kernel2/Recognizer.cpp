#include "Recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "KernelLog.h"
#include "LetterToSound.h"

#ifndef EC_PS_MODELDIR
#define EC_PS_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace {

// Phones of the US English model; each is also a one-phone word of the
// insertion loop and of the free phone loop.
const char* const kPhones[] = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
                               "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
                               "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};
constexpr int kPhoneCount = static_cast<int>(std::size(kPhones));
constexpr const char* kPhoneWord = "ph_";
constexpr double kFrameSec = 0.01;
// Free recognition's search bounds: 3000 HMMs a frame and no second
// (flat-lexicon) pass take half the time of 10000 HMMs and both passes on a
// 30 s answer.
constexpr long kLmMaxHmmPerFrame = 3000;
constexpr long kLmMaxWordsPerFrame = 20;
// Gaussians scored per mixture in free recognition (the model's default is
// 4): two cut its acoustic scoring by a fifth at the same word error rate on
// read speech; one loses words.
constexpr long kLmTopGaussians = 2;

struct TPsFree {
    void operator()(ps_decoder_t* p) const { ps_free(p); }
};
struct TConfigFree {
    void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};
struct TFsgFree {
    void operator()(fsg_model_t* f) const { fsg_model_free(f); }
};
struct TNgramFree {
    void operator()(ngram_model_t* m) const { ngram_model_free(m); }
};

// One segment of a search's best path.
struct TRawSeg {
    std::string Entry;  // as decoded: "the(2)" is the second pronunciation of "the"
    std::string Word;   // without the pronunciation number
    int StartFrame = 0, EndFrame = 0;
    double Acoustic = 0;  // natural log
    int32 Posterior = 0;  // log base of the decoder; only searches with a lattice fill it
};

// Library messages of warning level and above go to the kernel's log.
void OnLibraryLog(void*, err_lvl_t ALevel, const char* AFmt, ...) {
    if (ALevel < ERR_WARN) return;
    char text[1024];
    va_list ap;
    va_start(ap, AFmt);
    std::vsnprintf(text, sizeof(text), AFmt, ap);
    va_end(ap);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    KernelLog(ALevel >= ERR_ERROR ? "Error" : "Warning", "pocketsphinx: %s", line.c_str());
}

std::string BaseWord(const std::string& AWord) {
    std::string w = AWord;
    if (auto paren = w.find('('); paren != std::string::npos && paren > 0 && w.back() == ')') w.resize(paren);
    return w;
}

bool IsFiller(const std::string& AWord) {
    return AWord.empty() || AWord == "<s>" || AWord == "</s>" || AWord == "<sil>" || AWord == "(NULL)" ||
           AWord.front() == '[' || AWord.front() == '+';
}

std::vector<std::string> Split(const std::string& AText) {
    std::istringstream in(AText);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

size_t CommonSubsequence(const std::vector<std::string>& A, const std::vector<std::string>& B) {
    std::vector<size_t> prev(B.size() + 1, 0), cur(B.size() + 1, 0);
    for (size_t i = 1; i <= A.size(); ++i) {
        for (size_t j = 1; j <= B.size(); ++j)
            cur[j] = A[i - 1] == B[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        std::swap(prev, cur);
    }
    return prev[B.size()];
}

constexpr int kPadFrames = 20;  // quiet frames before and after the answer

// 16-bit samples with kPadFrames of faint noise at both ends: a recording cut
// off inside a word still gives the grammar search a way to its final state,
// and the answer's first word has silence before it.
std::vector<int16_t> ToPcm(const std::vector<float>& ASamples) {
    const size_t pad = size_t{kPadFrames} * 160;
    std::vector<int16_t> pcm(ASamples.size() + 2 * pad);
    uint32_t seed = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (i < pad || i >= pad + ASamples.size()) {
            seed = seed * 1664525u + 1013904223u;  // fixed sequence: scores repeat exactly
            pcm[i] = static_cast<int16_t>(static_cast<int>(seed >> 29) - 4);
        } else {
            const float v = std::clamp(ASamples[i - pad], -1.0f, 32767.0f / 32768.0f);
            pcm[i] = static_cast<int16_t>(std::lround(v * 32768.0f));
        }
    }
    return pcm;
}

}  // namespace

std::string RecognizerModelDir() {
    return std::string(EC_PS_MODELDIR) + "/en-us";
}

struct TRecognizer::TImpl {
    std::unique_ptr<ps_decoder_t, TPsFree> Ps;      // the grammars: "align" and "phones"
    std::unique_ptr<ps_decoder_t, TPsFree> FreePs;  // free recognition: "lm"
    logmath_t* LogMath = nullptr;                   // owned by Ps
    float Lw = 6.5f;
    std::set<std::string> Added;  // words this process added to Ps's dictionary

    static bool Decode(ps_decoder_t* APs, const std::vector<int16_t>& APcm, std::string& AError) {
        if (ps_start_utt(APs) < 0) {
            AError = "cannot start an utterance";
            return false;
        }
        // The whole recording at once: the cepstral mean is that of the whole answer.
        const int rc = ps_process_raw(APs, APcm.data(), APcm.size(), FALSE, TRUE);
        ps_end_utt(APs);
        if (rc < 0) {
            AError = "the recogniser refused the audio";
            return false;
        }
        return true;
    }

    // Path scores are kept in units of 2^10 log-base steps (the library's senone score shift).
    double Ln(int32 ALogb) const { return logmath_log_to_ln(LogMath, ALogb) * 1024.0; }

    int32 LogProb(double AProb) const { return static_cast<int32>(logmath_log(LogMath, AProb) * Lw); }

    // Makes sure the dictionary knows the word; false when it cannot be spelled out.
    bool EnsureWord(const std::string& AWord) {
        if (Added.count(AWord)) return true;
        if (char* phones = ps_lookup_word(Ps.get(), AWord.c_str())) {
            std::free(phones);
            return true;
        }
        const std::string guess = GuessPhones(AWord);
        if (guess.empty() || ps_add_word(Ps.get(), AWord.c_str(), guess.c_str(), FALSE) < 0) return false;
        KernelLog("Info", "word not in the dictionary, pronounced by rule: %s = %s", AWord.c_str(),
                  guess.c_str());
        Added.insert(AWord);
        return true;
    }

    std::vector<std::string> Pronunciation(const std::string& AEntry) {
        std::vector<std::string> phones;
        if (char* p = ps_lookup_word(Ps.get(), AEntry.c_str())) {
            phones = Split(p);
            std::free(p);
        }
        return phones;
    }

    // The alignment grammar of a reference: state i lies before word i, state
    // n (the final one) after the last; "hub" reaches every word. Null when
    // no word of the reference can be pronounced.
    fsg_model_t* BuildGrammar(const std::vector<TRefWord>& ARef, const TAlignGrammar& AG) {
        const int n = static_cast<int>(ARef.size());
        const int hub = n + 1;
        fsg_model_t* fsg = fsg_model_init("align", LogMath, Lw, n + 2);
        fsg->start_state = 0;
        fsg->final_state = n;
        std::vector<int> wid(n, -1);
        int pronounceable = 0;
        for (int i = 0; i < n; ++i) {
            if (!EnsureWord(ARef[i].Spoken)) continue;
            wid[i] = fsg_model_word_add(fsg, ARef[i].Spoken.c_str());
            ++pronounceable;
        }
        if (pronounceable == 0) {
            fsg_model_free(fsg);
            return nullptr;
        }
        std::vector<int> ins;
        for (int g = 0; g < AG.InsertPhones; ++g) {
            const char* phone = kPhones[g * kPhoneCount / AG.InsertPhones];
            ins.push_back(fsg_model_word_add(fsg, (kPhoneWord + std::string(phone)).c_str()));
        }
        const int32 insLp = LogProb(AG.Insert / ins.size());
        for (int i = 0; i < n; ++i) {
            if (wid[i] >= 0) {
                fsg_model_trans_add(fsg, i, i + 1, 0, wid[i]);
                fsg_model_trans_add(fsg, hub, i + 1, 0, wid[i]);
            } else {
                // A word that cannot be pronounced is passed over freely.
                fsg_model_null_trans_add(fsg, i, i + 1, 0);
            }
        }
        for (int i = 0; i <= n; ++i) {
            for (int w : ins) fsg_model_trans_add(fsg, i, i, insLp, w);
            for (int k = 1; k <= AG.Window; ++k) {
                if (i + k <= n) fsg_model_null_trans_add(fsg, i, i + k, LogProb(std::pow(AG.Skip, k)));
                if (i - k >= 0) fsg_model_null_trans_add(fsg, i, i - k, LogProb(std::pow(AG.Back, k)));
            }
            fsg_model_null_trans_add(fsg, i, hub, LogProb(AG.Jump));
            if (i < n) fsg_model_null_trans_add(fsg, i, n, LogProb(AG.Jump));
        }
        return fsg;
    }

    // The free phone loop, weighted by the phone language model's bigrams:
    // state 0 is the start, state 1 + p follows phone p.
    fsg_model_t* BuildPhoneLoop(ngram_model_t* ALm) {
        const int start = 0, final = kPhoneCount + 1;
        fsg_model_t* fsg = fsg_model_init("phones", LogMath, Lw, kPhoneCount + 2);
        fsg->start_state = start;
        fsg->final_state = final;
        std::vector<int> wid;
        std::vector<int32> lmid;
        for (const char* p : kPhones) {
            wid.push_back(fsg_model_word_add(fsg, (kPhoneWord + std::string(p)).c_str()));
            lmid.push_back(ngram_wid(ALm, p));
        }
        const int32 bos = ngram_wid(ALm, "<s>");
        for (int a = 0; a <= kPhoneCount; ++a) {
            for (int b = 0; b < kPhoneCount; ++b) {
                int32 used = 0;
                const int32 logp = ngram_bg_score(ALm, lmid[b], a == 0 ? bos : lmid[a - 1], &used);
                fsg_model_trans_add(fsg, a, b + 1, static_cast<int32>(logp * Lw), wid[b]);
            }
            fsg_model_null_trans_add(fsg, a, final, 0);
        }
        return fsg;
    }

    // The best path of APs's current search, fillers left out.
    std::vector<TRawSeg> Segments(ps_decoder_t* APs) const {
        std::vector<TRawSeg> out;
        for (ps_seg_t* seg = ps_seg_iter(APs); seg; seg = ps_seg_next(seg)) {
            TRawSeg r;
            r.Entry = ps_seg_word(seg) ? ps_seg_word(seg) : "";
            r.Word = BaseWord(r.Entry);
            if (IsFiller(r.Word)) continue;
            ps_seg_frames(seg, &r.StartFrame, &r.EndFrame);
            r.StartFrame = std::max(0, r.StartFrame - kPadFrames);
            r.EndFrame -= kPadFrames;
            if (r.EndFrame < r.StartFrame) continue;  // inside the padding
            int32 ascr = 0, lscr = 0, lback = 0;
            r.Posterior = ps_seg_prob(seg, &ascr, &lscr, &lback);
            r.Acoustic = Ln(ascr);
            out.push_back(r);
        }
        return out;
    }
};

TRecognizer& TRecognizer::Shared() {
    static TRecognizer instance;
    return instance;
}

TRecognizer::TRecognizer() : FImpl(std::make_unique<TImpl>()) {
    err_set_logfp(nullptr);
    err_set_callback(&OnLibraryLog, nullptr);
    const std::string dir = RecognizerModelDir();
    const std::string hmm = dir + "/en-us";
    const std::string dict = dir + "/cmudict-en-us.dict";
    const std::string lm = dir + "/en-us.lm.bin";
    const std::string phoneLm = dir + "/en-us-phone.lm.bin";
    std::error_code ec;
    for (const std::string& f : {hmm, dict, lm, phoneLm}) {
        if (!std::filesystem::exists(f, ec)) {
            FLoadError = "speech model missing: " + f;
            KernelLog("Error", "%s", FLoadError.c_str());
            return;
        }
    }
    // The grammars score every senone in every frame (see Recognizer.h) and
    // give their Viterbi path, whose acoustic scores belong to the words
    // alone. Free recognition compares nothing across searches: its own
    // decoder scores only the senones of active states (a quarter of its
    // time otherwise) and keeps the word lattice for the posteriors of its
    // words. Its search is bounded, as a noisy answer keeps every word
    // hypothesis alive.
    auto load = [&](bool AFree) -> ps_decoder_t* {
        std::unique_ptr<cmd_ln_t, TConfigFree> config(
            cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-samprate",
                        "16000", "-dither", "no", "-fsgusefiller", "yes", "-remove_silence", "no",
                        "-remove_noise", "no", "-logfn", "/dev/null", nullptr));
        if (!config) return nullptr;
        cmd_ln_t* c = config.get();
        cmd_ln_set_boolean_r(c, "-compallsen", !AFree);
        cmd_ln_set_boolean_r(c, "-bestpath", AFree);
        if (AFree) {
            cmd_ln_set_boolean_r(c, "-fwdflat", FALSE);
            cmd_ln_set_int_r(c, "-maxhmmpf", kLmMaxHmmPerFrame);
            cmd_ln_set_int_r(c, "-maxwpf", kLmMaxWordsPerFrame);
            cmd_ln_set_int_r(c, "-topn", kLmTopGaussians);
        }
        return ps_init(c);
    };
    FImpl->Ps.reset(load(false));
    FImpl->FreePs.reset(load(true));
    if (!FImpl->Ps || !FImpl->FreePs) {
        FLoadError = "speech model cannot be loaded from " + dir;
        KernelLog("Error", "%s", FLoadError.c_str());
        FImpl->Ps.reset();
        FImpl->FreePs.reset();
        return;
    }
    ps_decoder_t* ps = FImpl->Ps.get();
    FImpl->LogMath = ps_get_logmath(ps);
    FImpl->Lw = cmd_ln_float32_r(ps_get_config(ps), "-lw");
    for (const char* p : kPhones) ps_add_word(ps, (kPhoneWord + std::string(p)).c_str(), p, FALSE);
    bool ok = ps_set_lm_file(FImpl->FreePs.get(), "lm", lm.c_str()) >= 0;
    std::unique_ptr<ngram_model_t, TNgramFree> phoneModel(
        ngram_model_read(nullptr, phoneLm.c_str(), NGRAM_AUTO, FImpl->LogMath));
    if (ok && phoneModel) {
        std::unique_ptr<fsg_model_t, TFsgFree> loop(FImpl->BuildPhoneLoop(phoneModel.get()));
        ok = ps_set_fsg(ps, "phones", loop.get()) >= 0;
    } else {
        ok = false;
    }
    if (!ok) {
        FLoadError = "language models cannot be loaded from " + dir;
        KernelLog("Error", "%s", FLoadError.c_str());
        FImpl->Ps.reset();
        FImpl->FreePs.reset();
        return;
    }
    FReady = true;
    KernelLog("Info", "speech model loaded from %s", dir.c_str());
}

TRecognizer::~TRecognizer() = default;

bool TRecognizer::AlignReading(const std::vector<float>& ASamples, const std::vector<TRefWord>& ARef,
                               std::vector<TPathSeg>& APath, std::string& AError) {
    std::lock_guard lk(FMu);
    APath.clear();
    if (!FReady) {
        AError = FLoadError;
        return false;
    }
    TImpl& im = *FImpl;
    ps_decoder_t* ps = im.Ps.get();
    const std::vector<int16_t> pcm = ToPcm(ASamples);

    // The Viterbi path: reference words with their acoustic scores, runs of
    // inserted phones. When the beams lose every way to the grammar's end
    // (a very noisy answer), the search runs again with wide beams.
    std::unique_ptr<fsg_model_t, TFsgFree> fsg(im.BuildGrammar(ARef, FGrammar));
    if (!fsg) {
        AError = "no word of the reference text can be pronounced";
        return false;
    }
    std::vector<TRawSeg> words;
    for (const bool wide : {false, true}) {
        cmd_ln_t* cfg = ps_get_config(ps);
        const double beams[] = {cmd_ln_float64_r(cfg, "-beam"), cmd_ln_float64_r(cfg, "-wbeam"),
                                cmd_ln_float64_r(cfg, "-pbeam")};
        if (wide) {
            for (const char* key : {"-beam", "-wbeam", "-pbeam"}) cmd_ln_set_float_r(cfg, key, 1e-80);
        }
        const bool set = ps_set_fsg(ps, "align", fsg.get()) >= 0;
        if (wide) {
            cmd_ln_set_float_r(cfg, "-beam", beams[0]);
            cmd_ln_set_float_r(cfg, "-wbeam", beams[1]);
            cmd_ln_set_float_r(cfg, "-pbeam", beams[2]);
        }
        if (!set || ps_set_search(ps, "align") < 0) {
            AError = "alignment grammar refused";
            return false;
        }
        if (!TImpl::Decode(ps, pcm, AError)) return false;
        words = im.Segments(ps);
        if (!words.empty()) break;
        KernelLog("Warning", "no way through the alignment grammar%s", wide ? " even with wide beams" : "");
    }

    // The free phone loop over the same frames: the best any sequence of phones does.
    if (ps_set_search(ps, "phones") < 0 || !TImpl::Decode(ps, pcm, AError)) return false;
    const std::vector<TRawSeg> phones = im.Segments(ps);
    std::vector<double> loop;  // each phone's acoustic score spread evenly over its frames
    std::vector<std::string> heard;
    for (const TRawSeg& p : phones) {
        const int len = p.EndFrame - p.StartFrame + 1;
        if (len <= 0) continue;
        if (loop.size() < static_cast<size_t>(p.EndFrame) + 1) {
            loop.resize(p.EndFrame + 1, 0.0);
            heard.resize(p.EndFrame + 1);
        }
        for (int f = p.StartFrame; f <= p.EndFrame; ++f) {
            loop[f] = p.Acoustic / len;
            heard[f] = p.Word.substr(std::string(kPhoneWord).size());
        }
    }

    for (const TRawSeg& r : words) {
        if (r.Word.rfind(kPhoneWord, 0) == 0) {
            const std::string phone = r.Word.substr(std::string(kPhoneWord).size());
            if (!APath.empty() && APath.back().Kind == TPathSeg::kInserted &&
                std::lround(APath.back().EndSec / kFrameSec) >= r.StartFrame) {
                APath.back().Text += " " + phone;
                APath.back().EndSec = (r.EndFrame + 1) * kFrameSec;
            } else {
                TPathSeg s;
                s.Kind = TPathSeg::kInserted;
                s.Text = phone;
                s.StartSec = r.StartFrame * kFrameSec;
                s.EndSec = (r.EndFrame + 1) * kFrameSec;
                APath.push_back(s);
            }
            continue;
        }
        TPathSeg s;
        s.Kind = TPathSeg::kWord;
        s.Text = r.Word;
        s.StartSec = r.StartFrame * kFrameSec;
        s.EndSec = (r.EndFrame + 1) * kFrameSec;
        // Goodness of pronunciation: the word's forced acoustic score against
        // the phone loop's over the same frames, per frame.
        const int n = r.EndFrame - r.StartFrame + 1;
        double best = 0;
        std::vector<std::string> phonesHeard;
        for (int f = r.StartFrame; f <= r.EndFrame && f < static_cast<int>(loop.size()); ++f) {
            best += loop[f];
            if (f >= 0 && !heard[f].empty() &&
                (phonesHeard.empty() || f == r.StartFrame || heard[f] != heard[f - 1]))
                phonesHeard.push_back(heard[f]);
        }
        if (n > 0) s.Gop = std::min(0.0, (r.Acoustic - best) / n);
        // Confidence: how much of the word's pronunciation the free phone
        // recogniser heard in its time.
        const std::vector<std::string> expected = im.Pronunciation(r.Entry);
        const size_t longer = std::max(expected.size(), phonesHeard.size());
        s.Confidence = longer ? static_cast<double>(CommonSubsequence(expected, phonesHeard)) / longer : 0.0;
        APath.push_back(s);
    }
    AssignPositions(ARef, FGrammar, APath);
    return true;
}

bool TRecognizer::RecognizeOpen(const std::vector<float>& ASamples, std::vector<TPathSeg>& APath,
                                std::string& AError) {
    std::lock_guard lk(FMu);
    APath.clear();
    if (!FReady) {
        AError = FLoadError;
        return false;
    }
    TImpl& im = *FImpl;
    ps_decoder_t* ps = im.FreePs.get();
    if (ps_set_search(ps, "lm") < 0) {
        AError = "language model search missing";
        return false;
    }
    if (!TImpl::Decode(ps, ToPcm(ASamples), AError)) return false;
    for (const TRawSeg& r : im.Segments(ps)) {
        TPathSeg s;
        s.Kind = TPathSeg::kWord;
        s.Text = r.Word;
        s.StartSec = r.StartFrame * kFrameSec;
        s.EndSec = (r.EndFrame + 1) * kFrameSec;
        s.Confidence = std::clamp(logmath_exp(ps_get_logmath(ps), r.Posterior), 0.0, 1.0);
        APath.push_back(s);
    }
    return true;
}
