// Syllable estimate of an English reference text, for read-aloud completeness.
#pragma once

#include <string>

// Counts vowel groups per word (a silent final "e" does not count, every word
// has at least one). Markup between '<' and '>' is skipped, so an XML or HTML
// reference works as well as plain text.
int CountTextSyllables(const std::string& AText);
int CountWordSyllables(const std::string& AWord);
