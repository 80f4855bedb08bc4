#pragma once
// Internal to the policy reader: the "packages" and "assignments" members.

#include <string>
#include <vector>

#include "base/json.h"
#include "tessarypolicy/policy.h"

namespace tessarypolicy {

// Reads a policy from a document that is already a JSON object (or null). With
// nested set, the document is a package: its own packages and assignments are
// not read.
Policy parsePolicy(const base::json::Value& doc, bool nested);

std::vector<Package> parsePackages(const base::json::Value& raw, std::vector<std::string>& problems);
std::vector<Assignment> parseAssignments(const base::json::Value& raw, std::vector<std::string>& problems);

}  // namespace tessarypolicy
