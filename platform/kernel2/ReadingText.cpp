/*
 * Turns a reference text and a keyword list into the lower-case word spellings declared in
 * ReadingText.h. SplitReference straightens curly quotes, drops markup and cuts tokens at every
 * character that is not a letter, digit or apostrophe. Each token is normalised, and a token of
 * digits is spelled out through NumberWords and Below1000. ParseKeywords runs each alternative
 * through SplitReference, and FindKeywords compares WordStem on both sides, so keywords and
 * answers are split and matched by the same rules.
 */
#include "ReadingText.h"

#include <cctype>
#include <sstream>

namespace {

bool IsLetter(unsigned char c) {
    // Every byte of 0x80 and above counts, so all bytes of a multibyte UTF-8 character stay
    // together in one token.
    return std::isalpha(c) || c >= 0x80;  // UTF-8 letters stay inside a word
}

bool IsPhrasePunct(char c) {
    return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?';
}

const char* const kOnes[] = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                             "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                             "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};

// Expects 1..999: 342 gives "three", "hundred", then 42 gives "forty", "two"; an exact hundred
// such as 300 stops after "hundred".
void Below1000(int n, std::vector<std::string>& AOut) {
    if (n >= 100) {
        AOut.emplace_back(kOnes[n / 100]);
        AOut.emplace_back("hundred");
        n %= 100;
        if (n == 0) return;
    }
    if (n < 20) {
        AOut.emplace_back(kOnes[n]);
        return;
    }
    AOut.emplace_back(kTens[n / 10]);
    if (n % 10) AOut.emplace_back(kOnes[n % 10]);
}

// Replaces the UTF-8 right single quotation mark with an ASCII apostrophe.
std::string StraightQuotes(const std::string& AText) {
    std::string out;
    out.reserve(AText.size());
    for (size_t i = 0; i < AText.size(); ++i) {
        // The bounds test makes sure all three bytes exist; a matching sequence becomes one
        // apostrophe and i skips its two trailing bytes.
        if (i + 2 < AText.size() && static_cast<unsigned char>(AText[i]) == 0xE2 &&
            static_cast<unsigned char>(AText[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(AText[i + 2]) == 0x99 ||
             static_cast<unsigned char>(AText[i + 2]) == 0x98)) {
            out.push_back('\'');
            i += 2;
        } else {
            out.push_back(AText[i]);
        }
    }
    return out;
}

}  // namespace

std::string NumberWords(const std::string& ADigits) {
    // Six digits at most, so the value stays below one million and std::stoi cannot overflow;
    // leading zeros are allowed ("007" gives "seven").
    if (ADigits.empty() || ADigits.size() > 6) return "";
    for (char c : ADigits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return "";
    const int n = std::stoi(ADigits);
    std::vector<std::string> w;
    // Zero needs its own case because n % 1000 is then 0 and Below1000 is never called.
    if (n == 0) w.emplace_back("zero");
    if (n >= 1000) {
        Below1000(n / 1000, w);
        w.emplace_back("thousand");
    }
    // 2005 gives "two thousand five"; 1000 gives "one thousand" with nothing after.
    if (n % 1000) Below1000(n % 1000, w);
    std::string out;
    for (auto& s : w) out += (out.empty() ? "" : " ") + s;
    return out;
}

std::string NormalizeWord(const std::string& AWord) {
    std::string w;
    for (char c : StraightQuotes(AWord)) {
        const auto u = static_cast<unsigned char>(c);
        // Only ASCII is lowered; bytes of 0x80 and above are copied unchanged.
        if (IsLetter(u) || std::isdigit(u) || c == '\'')
            w.push_back(static_cast<char>(u < 0x80 ? std::tolower(u) : u));
    }
    // Quotes around a word are not part of it; "students'" keeps its meaning as "students".
    while (!w.empty() && w.front() == '\'') w.erase(w.begin());
    while (!w.empty() && w.back() == '\'') w.pop_back();
    return w;
}

std::vector<TRefWord> SplitReference(const std::string& AText) {
    const std::string text = StraightQuotes(AText);
    std::vector<TRefWord> out;
    std::string token;
    // Written keeps the token's case and loses only outer apostrophes; a number token gives one
    // TRefWord per spelled word, each with the same Written ("42" twice).
    auto flush = [&] {
        std::string spoken = NormalizeWord(token);
        if (!spoken.empty()) {
            std::string written = token;
            while (!written.empty() && written.front() == '\'') written.erase(written.begin());
            while (!written.empty() && written.back() == '\'') written.pop_back();
            const std::string number = NumberWords(spoken);
            if (!number.empty()) {
                std::istringstream in(number);
                for (std::string part; in >> part;) out.push_back({written, part, false});
            } else {
                out.push_back({written, spoken, false});
            }
        }
        token.clear();
    };
    bool inTag = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (inTag) {
            if (c == '>') inTag = false;
            continue;
        }
        // A '<' ends the current word, and everything up to the next '>' is dropped; an unclosed
        // '<' drops the rest of the text.
        if (c == '<') {
            flush();
            inTag = true;
        } else if (IsLetter(u) || std::isdigit(u) || c == '\'') {
            token.push_back(c);
        } else {
            flush();
            // Marks the last word emitted so far, which for a number is its last spelled word;
            // punctuation before any word is ignored.
            if (IsPhrasePunct(c) && !out.empty()) out.back().PhraseEnd = true;
        }
    }
    flush();
    return out;
}

std::string WordStem(const std::string& AWord) {
    std::string w = NormalizeWord(AWord);
    if (w.size() > 2 && w.compare(w.size() - 2, 2, "'s") == 0) w.resize(w.size() - 2);
    auto ends = [&](const char* s) {
        const std::string suf(s);
        return w.size() >= suf.size() && w.compare(w.size() - suf.size(), suf.size(), suf) == 0;
    };
    // "studies" becomes "study"; the length test keeps four-letter words such as "ties" out of
    // this rule, and the loop below turns them into "tie".
    if ((ends("ies") || ends("ied")) && w.size() > 4) return w.substr(0, w.size() - 3) + "y";
    // The first suffix that leaves at least three letters wins: "games" and "game" both give
    // "gam", "played" and "plays" give "play"; a final "ss" keeps its "s".
    for (const char* suf : {"ing", "ed", "es", "s", "e"}) {
        const size_t n = std::string(suf).size();
        if (ends(suf) && w.size() - n >= 3 && !(n == 1 && suf[0] == 's' && ends("ss")))
            return w.substr(0, w.size() - n);
    }
    return w;
}

std::vector<TKeyword> ParseKeywords(const std::string& AText) {
    std::vector<TKeyword> out;
    std::istringstream in(AText);
    for (std::string line; std::getline(in, line);) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        TKeyword k;
        std::istringstream alts(line);
        for (std::string alt; std::getline(alts, alt, '|');) {
            std::vector<std::string> words;
            for (const TRefWord& w : SplitReference(alt)) words.push_back(w.Spoken);
            if (!words.empty()) k.Variants.push_back(std::move(words));
        }
        if (k.Variants.empty()) continue;
        // A line with a variant holds a non-blank character, so b is never npos here.
        const size_t b = line.find_first_not_of(" \t\r");
        const size_t e = line.find_last_not_of(" \t\r");
        k.Text = line.substr(b, e - b + 1);
        out.push_back(std::move(k));
    }
    return out;
}

std::vector<bool> FindKeywords(const std::vector<TKeyword>& AKeywords,
                               const std::vector<std::string>& AWords) {
    std::vector<std::string> stems;
    stems.reserve(AWords.size());
    for (const auto& w : AWords) stems.push_back(WordStem(w));
    std::vector<bool> found(AKeywords.size(), false);
    for (size_t k = 0; k < AKeywords.size(); ++k) {
        for (const auto& variant : AKeywords[k].Variants) {
            // Only contiguous runs match, and the scan stops once the keyword is found; each
            // variant word is stemmed again at every comparison.
            for (size_t start = 0; !found[k] && start + variant.size() <= stems.size(); ++start) {
                bool all = true;
                for (size_t j = 0; all && j < variant.size(); ++j)
                    all = stems[start + j] == WordStem(variant[j]);
                found[k] = all;
            }
        }
    }
    return found;
}
