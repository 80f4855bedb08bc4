#pragma once
// Words of a line as read: a token whose "_" a reading gave as a gap ("ghp
// OF7p...", "TOKEN=sk live Fc...") and the join that makes it whole again.

#include <cstddef>
#include <vector>

#include "qvdetect/detect.h"
#include "qvocr/prepare.h"

namespace qvocr {

// Every built-in detector: a reading of a line is judged by what any of them
// finds in it, tokens and keys as much as numbers a checksum proves.
const qvdetect::Config& everyDetector();

// Whether a line's words (on, indexes into words) hold a token whose "_" was
// read as a gap: a word ending in a short run of letters and digits joined to
// the next by "_" makes a token the line as read does not hold.
bool splitToken(const std::vector<Word>& words, const std::vector<size_t>& on);

// On a line no reading had a token of whole, the fewest neighbouring words
// that make it, joined by "_", become one word over them all: the token is
// found and painted as a person sees it. Words merged into another are marked
// in gone.
void joinSplit(std::vector<Word>& words, std::vector<int>& conf, std::vector<size_t> on, std::vector<bool>& gone);

}  // namespace qvocr
