/*
 * Guesses a space-separated phone string for an English spelling. GuessPhones keeps only the ASCII
 * letters, lowercased. It drops the silent first letter of "kn", "wr" or "gn" and marks a silent
 * final "e". It then scans left to right. At each position the first matching spelling in kRules
 * wins; otherwise a single letter is mapped through the y rule, ShortVowel/LongVowel or Consonant.
 */
#include "LetterToSound.h"

#include <cctype>
#include <string_view>

namespace {

bool IsVowel(char c) {
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// Maps a spelling to its phones; when Phones is empty the letters are consumed but add nothing to
// the output.
struct TRule {
    std::string_view Letters;
    std::string_view Phones;  // may be empty: silent letters
};

// Longest spellings first; checked at every position in this order.
constexpr TRule kRules[] = {
    {"ough", "AO"}, {"augh", "AO"},      {"eigh", "EY"},      {"tch", "CH"},     {"sch", "S K"},
    {"igh", "AY"},  {"tion", "SH AH N"}, {"sion", "ZH AH N"}, {"ture", "CH ER"}, {"th", "TH"},
    {"sh", "SH"},   {"ch", "CH"},        {"ph", "F"},         {"wh", "W"},       {"ck", "K"},
    {"ng", "NG"},   {"qu", "K W"},       {"gh", ""},          {"ee", "IY"},      {"ea", "IY"},
    {"oo", "UW"},   {"ou", "AW"},        {"ow", "OW"},        {"oi", "OY"},      {"oy", "OY"},
    {"ai", "EY"},   {"ay", "EY"},        {"au", "AO"},        {"aw", "AO"},      {"ie", "IY"},
    {"ei", "EY"},   {"ey", "IY"},        {"ue", "UW"},        {"ew", "UW"},      {"oa", "OW"},
    {"ar", "AA R"}, {"or", "AO R"},      {"er", "ER"},        {"ir", "ER"},      {"ur", "ER"},
};

// A "c" before "e", "i" or "y" is soft (S), otherwise K; next is '\0' past the scanned end, so a
// final "c" is K. Vowels, "y" and any other character give an empty result, which adds no phone.
std::string_view Consonant(char c, char next) {
    switch (c) {
        case 'b':
            return "B";
        case 'c':
            return next == 'e' || next == 'i' || next == 'y' ? "S" : "K";
        case 'd':
            return "D";
        case 'f':
            return "F";
        case 'g':
            return "G";
        case 'h':
            return "HH";
        case 'j':
            return "JH";
        case 'k':
            return "K";
        case 'l':
            return "L";
        case 'm':
            return "M";
        case 'n':
            return "N";
        case 'p':
            return "P";
        case 'q':
            return "K";
        case 'r':
            return "R";
        case 's':
            return "S";
        case 't':
            return "T";
        case 'v':
            return "V";
        case 'w':
            return "W";
        case 'x':
            return "K S";
        case 'z':
            return "Z";
        default:
            return "";
    }
}

// Any letter other than a, e, i or o, in practice "u", falls to AH.
std::string_view ShortVowel(char c) {
    switch (c) {
        case 'a':
            return "AE";
        case 'e':
            return "EH";
        case 'i':
            return "IH";
        case 'o':
            return "AA";
        default:
            return "AH";
    }
}

// Any letter other than a, e, i or o, in practice "u", falls to UW.
std::string_view LongVowel(char c) {
    switch (c) {
        case 'a':
            return "EY";
        case 'e':
            return "IY";
        case 'i':
            return "AY";
        case 'o':
            return "OW";
        default:
            return "UW";
    }
}

}  // namespace

std::string GuessPhones(const std::string& AWord) {
    std::string w;
    for (char c : AWord)
        if (std::isalpha(static_cast<unsigned char>(c))) w.push_back(static_cast<char>(std::tolower(c)));
    if (w.empty()) return "";
    // Silent beginnings.
    if (w.size() > 2 && (w.rfind("kn", 0) == 0 || w.rfind("wr", 0) == 0 || w.rfind("gn", 0) == 0))
        w.erase(0, 1);
    // A final "e" after a consonant is silent and lengthens the vowel before it ("make", "these").
    bool magicE = w.size() > 2 && w.back() == 'e' && !IsVowel(w[w.size() - 2]) && IsVowel(w[w.size() - 3]);
    // The scan stops before a silent final "e". For "make" (size 4), end is 3, so no rule or
    // letter can consume that "e".
    const size_t end = magicE ? w.size() - 1 : w.size();

    std::string out;
    // Empty phones are skipped, so silent spellings such as "gh" leave no doubled spaces.
    auto add = [&](std::string_view p) {
        if (p.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out.append(p);
    };
    for (size_t i = 0; i < end;) {
        bool matched = false;
        for (const TRule& r : kRules) {
            // A rule matches only if it fits before end, so it never reaches into the silent "e".
            if (i + r.Letters.size() <= end && std::string_view(w).substr(i, r.Letters.size()) == r.Letters) {
                // "gh" at the start is a hard g ("ghost").
                add(r.Letters == "gh" && i == 0 ? "G" : r.Phones);
                i += r.Letters.size();
                matched = true;
                break;
            }
        }
        if (matched) continue;
        const char c = w[i];
        // Past the scanned end, next is '\0', which makes Consonant take its default branch for
        // "c".
        const char next = i + 1 < end ? w[i + 1] : '\0';
        if (c == 'y') {
            // A first "y" is the consonant Y. A final "y" is IY when end > 2 ("happy") and AY in
            // two-letter words ("my", end 2). Any other "y" is IH.
            add(i == 0 ? "Y" : (i + 1 == end ? (end > 2 ? "IY" : "AY") : "IH"));
        } else if (IsVowel(c)) {
            // Only the vowel just before the silent "e" is lengthened. For "make", 'a' sits at i=1
            // and 1+2 == end 3, so it gives EY and the result is "M EY K".
            const bool lengthened = magicE && i + 2 == end;
            // A lone final "o" is OW ("go"); any other unlengthened vowel is short.
            add(lengthened ? LongVowel(c) : (i + 1 == end && c == 'o' ? "OW" : ShortVowel(c)));
        } else {
            add(Consonant(c, next));
            // Skipping the repeated letter makes "bell" give "B EH L", with one L.
            if (next == c) ++i;  // double consonants sound once
        }
        ++i;
    }
    return out;
}
