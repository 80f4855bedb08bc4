#pragma once
// The document reader: text out of plain-text, PDF, RTF, office and archive
// files within fixed limits, and rewriting plain text and office documents with
// found values taken out.
//
// Read and Mask are pure functions with no state of their own; call them from
// any number of threads at once.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tessarydoc {

// What Read gives.
struct Doc {
  std::string Text;  // at most 2097152 bytes, never cut inside a character
  std::string Kind;  // "text", "pdf", "rtf", "office", "archive", or "" when nothing was read
  std::string Note;  // what was not examined; "" when everything was
  bool Truncated = false;  // the text was cut at 2097152 bytes
};

// The one error of Read: input above 16777216 bytes. Compare with Is.
inline const base::Error ErrTooLarge =
    base::Error::Sentinel("tessarydoc: the file is larger than this reads");

// Read's result: the document, and ErrTooLarge when the input was refused for
// its size (the document then still carries its note).
struct ReadResult {
  tessarydoc::Doc Doc;
  base::Status Err;
};

// Reads the text out of a file. The name is used only for its extension.
ReadResult Read(std::string_view name, std::string_view data);

// What Mask gives: a rewrite (Changed, Data), nothing to take out (nothing
// set), or a refusal (Note only).
struct Masked {
  std::string Data;  // the rewritten file; only when Changed
  bool Changed = false;
  std::string Note;  // why the file could not be rewritten
};

// Takes a text and gives the masked text and whether anything changed. It
// must search the whole text, however long: a long plain-text file is handed
// to it as one text.
using Redaction = std::function<std::pair<std::string, bool>(std::string_view)>;

// Rewrites a plain-text file or an office document with what redact finds
// taken out; every other format, and every case where a faithful rewrite is
// not possible, is refused with a note.
Masked Mask(std::string_view name, std::string_view data, const Redaction& redact);

}  // namespace tessarydoc
