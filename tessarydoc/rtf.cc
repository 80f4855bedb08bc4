/*
 * Turns RTF into plain text in one pass: readRTF tracks brace depth and hands each backslash to
 * rtfControl, which returns the control's word and last index so the walk resumes after it.
 * Paragraph, line, row and cell controls become newlines, hex escapes become a space, and "{\*"
 * groups are dropped until their closing brace.
 */
#include "tessarydoc/rtf.h"

#include <algorithm>

#include "tessarydoc/text.h"

namespace tessarydoc {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::pair<std::string_view, size_t> rtfControl(std::string_view text, size_t pos) {
  size_t i = pos + 1;
  if (i >= text.size()) return {std::string_view(), pos};
  if (text[i] == '\'') {
    // A hex escape such as \'e9 is the quote plus two digits, so n is 3, or fewer when the input
    // ends early.
    size_t n = std::min<size_t>(3, text.size() - i);
    return {text.substr(i, n), i + n - 1};
  }
  if (!isLetter(text[i])) return {text.substr(i, 1), i};
  size_t end = i;
  while (end < text.size() && isLetter(text[end])) end++;
  std::string_view word = text.substr(i, end - i);
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '-')) end++;
  // The numeric parameter and one delimiting space belong to the control: for "\fs24 Hi" the word
  // is "fs" and last is the space, so "Hi" is read next.
  if (end < text.size() && text[end] == ' ') end++;
  return {word, end - 1};
}

Doc readRTF(std::string_view data) {
  std::string out;
  long depth = 0;
  bool skip = false;  // inside a "{\*" group, opened at skipDepth
  long skipDepth = 0;
  for (size_t i = 0; i < data.size() && out.size() <= kMaxText; i++) {
    char c = data[i];
    if (c == '{') {
      depth++;
      if (!skip && data.substr(i + 1, 2) == "\\*") {
        skip = true;
        skipDepth = depth;
      }
    } else if (c == '}') {
      // Only the brace that closes the group which started the skip ends it, so groups nested
      // inside stay skipped.
      if (skip && skipDepth == depth) skip = false;
      depth--;
    } else if (c == '\\') {
      auto [word, last] = rtfControl(data, i);
      i = last;
      if (skip) continue;
      if (word == "par" || word == "line" || word == "row" || word == "cell") {
        out += '\n';
      } else if (word.size() == 3 && word[0] == '\'') {
        out += ' ';
      }
    } else if (!skip && c != '\r' && c != '\n') {
      out += c;
    }
  }
  Doc d;
  d.Truncated = capText(out);
  d.Text = std::move(out);
  d.Kind = "rtf";
  return d;
}

}  // namespace tessarydoc
