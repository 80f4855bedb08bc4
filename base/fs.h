#pragma once
// Whole-file reading and writing and directory creation, with the modes the
// agent's files need and Go-style error sentences ("open PATH: reason").

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The whole file; an error when it cannot be opened or read (a directory in
// its place included).
Result<std::string> ReadFile(const std::string& path);
// Writes data to path in one piece, creating it with mode (an existing file is
// truncated and keeps its mode).
Status WriteFile(const std::string& path, std::string_view data, unsigned mode);
// Makes dir and its missing parents with mode; existing directories keep
// theirs. created (when given) tells whether dir itself was made here.
Status MkdirAll(const std::string& dir, unsigned mode, bool* created = nullptr);

}  // namespace base
