#pragma once
// Internal to the policy reader: member readers shared by its files, and the
// reading of the "detectors" section.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tessarypolicy/policy.h"

namespace tessarypolicy {

// A string member: absent or null gives "", a string gives its text trimmed,
// anything else is rejected (nullopt).
std::optional<std::string> optString(const base::json::Value* v);
// A string-list member: absent or null gives an empty list, an array of strings
// gives them as written, anything else is rejected.
std::optional<std::vector<std::string>> optStrings(const base::json::Value* v);
// A record's string field, as written: absent or null gives "", a non-string fails.
bool recordString(const base::json::Value& obj, std::string_view key, std::string& out);
// A whole JSON number that fits 64 bits (no fraction, no exponent).
std::optional<int64_t> wholeNumber(const base::json::Value& v);

// The "detectors" section; problems are appended in the order they are found.
Detectors parseDetectors(const base::json::Value& raw, std::vector<std::string>& problems);

}  // namespace tessarypolicy
