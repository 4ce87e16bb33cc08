// A pronunciation for a word the dictionary lacks (a name, a rare word), from
// English spelling rules. Rough, but it lets such a word be aligned and
// scored instead of counting as never read.
#pragma once

#include <string>

// Phones of the US English model's set, separated by spaces ("L UW S IY");
// empty when the word has no ASCII letters.
std::string GuessPhones(const std::string& AWord);
