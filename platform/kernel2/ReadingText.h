// Words of a reference text and of a keyword list, in the spelling the
// recogniser's dictionary uses (lower case, apostrophes kept).
#pragma once

#include <string>
#include <vector>

struct TRefWord {
    std::string Written;     // as in the text, without surrounding punctuation
    std::string Spoken;      // lower case; a number becomes its words, one TRefWord each
    bool PhraseEnd = false;  // a comma, full stop, colon ... follows: a pause here is natural
};

// Splits a reference text into words. Markup between '<' and '>' is skipped
// (an XML or HTML reference works as well as plain text), hyphens and
// slashes separate words, curly apostrophes count as straight ones, and
// whole numbers up to 999999 are spelled out.
std::vector<TRefWord> SplitReference(const std::string& AText);

// "Lucy's," -> "lucy's"; empty when nothing of a word is left.
std::string NormalizeWord(const std::string& AWord);

// Cardinal number in words ("42" -> "forty two"); empty when not a number
// below one million.
std::string NumberWords(const std::string& ADigits);

// One keyword of an item: it is named when any of its alternatives (each a
// word or a phrase) occurs in the answer.
struct TKeyword {
    std::string Text;                                // the line as written
    std::vector<std::vector<std::string>> Variants;  // normalised words of each alternative
};

// Keyword list file: one keyword per line, alternatives separated by '|'
// ("weekend | weekends"), '#' starts a comment, blank lines are ignored.
std::vector<TKeyword> ParseKeywords(const std::string& AText);

// A rough stem for matching inflected forms: "games"/"game", "played"/"plays"/"play",
// "studies"/"studied"/"study".
std::string WordStem(const std::string& AWord);

// Which keywords occur in the recognised words (compared by stem); one flag per keyword.
std::vector<bool> FindKeywords(const std::vector<TKeyword>& AKeywords,
                               const std::vector<std::string>& AWords);
