/*
 * Estimates the syllables of English text by counting vowel-letter groups in each word, less a
 * silent final e, and sums the counts over a text's words while skipping markup.
 */
#include "TextSyllables.h"

#include <cctype>

namespace {

bool IsVowel(char c) {
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
}

}  // namespace

int CountWordSyllables(const std::string& AWord) {
    std::string w;
    for (char c : AWord)
        if (std::isalpha(static_cast<unsigned char>(c))) w.push_back(static_cast<char>(std::tolower(c)));
    if (w.empty()) return 0;
    int groups = 0;
    bool prevVowel = false;
    for (char c : w) {
        bool v = IsVowel(c);
        if (v && !prevVowel) ++groups;
        prevVowel = v;
    }
    // "make", "these": the final e is silent; "table", "people" keep it.
    if (w.size() > 2 && w.back() == 'e' && !IsVowel(w[w.size() - 2]) &&
        !(w[w.size() - 2] == 'l' && !IsVowel(w[w.size() - 3])) && groups > 1)
        --groups;
    return groups > 0 ? groups : 1;
}

int CountTextSyllables(const std::string& AText) {
    int total = 0;
    std::string word;
    bool inTag = false;
    for (char c : AText) {
        if (inTag) {
            if (c == '>') inTag = false;
            continue;
        }
        // A tag ends the current word. Apostrophes stay inside words, so "don't" is a single word.
        if (c == '<') {
            inTag = true;
            total += CountWordSyllables(word);
            word.clear();
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word.push_back(c);
        } else {
            total += CountWordSyllables(word);
            word.clear();
        }
    }
    total += CountWordSyllables(word);
    return total;
}
