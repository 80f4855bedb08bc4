/*
 * Reads the packages and assignments members of a policy and picks the package policy for a
 * caller. Packages are kept by trimmed id, each with a nested policy whose own problems are
 * dropped; assignments are read all-or-nothing and then filtered; For looks up a user's package
 * first, then a group's, and falls back to the base policy.
 */
#include "tessarypolicy/packages.h"

#include "base/text.h"
#include "tessarypolicy/detectors.h"

namespace tessarypolicy {

using base::json::Value;

std::vector<Package> parsePackages(const Value& raw, std::vector<std::string>& problems) {
  std::vector<Package> out;
  if (raw.IsNull()) return out;
  if (!raw.IsArray()) {
    problems.push_back("\"packages\" is not a list, so no package is in force and everyone is on the base policy.");
    return out;
  }
  // n counts every element, dropped ones too, so problems name the 1-based position in the written
  // list.
  size_t n = 0;
  for (const auto& el : raw.items) {
    ++n;
    std::string id, name;
    if (el.IsObject()) {
      // A member of the wrong type reads as empty; the rest still counts.
      if (!recordString(el, "id", id)) id.clear();
      if (!recordString(el, "name", name)) name.clear();
    }
    id = std::string(base::TrimSpace(id));
    if (id.empty()) {
      problems.push_back("Package " + std::to_string(n) +
                         " has no id, so nothing can be assigned to it and it is dropped.");
      continue;
    }
    Package p;
    p.ID = std::move(id);
    p.Name = std::string(base::TrimSpace(name));
    p.Policy = parsePolicy(el, true);
    // A package's own reading problems are discarded; only the base policy's problems are
    // reported.
    p.Policy.Problems.clear();
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Assignment> parseAssignments(const Value& raw, std::vector<std::string>& problems) {
  std::vector<Assignment> out;
  if (raw.IsNull()) return out;
  const char* problem = "\"assignments\" could not be read, so everyone is on the base policy.";
  if (!raw.IsArray()) {
    problems.push_back(problem);
    return out;
  }
  // Elements are gathered first so that one unreadable element anywhere drops every assignment.
  std::vector<Assignment> read;
  for (const auto& el : raw.items) {
    Assignment a;
    if (el.IsObject()) {
      if (!recordString(el, "user", a.User) || !recordString(el, "group", a.Group) ||
          !recordString(el, "package", a.Package)) {
        problems.push_back(problem);
        return out;
      }
    } else if (!el.IsNull()) {
      problems.push_back(problem);
      return out;
    }
    read.push_back(std::move(a));
  }
  for (auto& a : read) {
    a.User = std::string(base::TrimSpace(a.User));
    a.Group = std::string(base::TrimSpace(a.Group));
    a.Package = std::string(base::TrimSpace(a.Package));
    // An entry needs a package and at least one of user or group; null elements end here as
    // all-empty.
    if (a.Package.empty() || (a.User.empty() && a.Group.empty())) continue;
    out.push_back(std::move(a));
  }
  return out;
}

// An exact user match wins over any group; among groups the earliest assignment whose group the
// caller holds wins. An unknown package id falls back to the base policy; a found package's policy
// carries the base problems.
Policy Policy::For(std::string_view user, const std::vector<std::string>& groups) const {
  if (Packages.empty() || Assignments.empty()) return *this;
  const std::string* id = nullptr;
  for (const auto& a : Assignments)
    if (!a.User.empty() && a.User == user) {
      id = &a.Package;
      break;
    }
  if (!id) {
    for (const auto& a : Assignments) {
      if (a.Group.empty()) continue;
      for (const auto& g : groups)
        if (g == a.Group) {
          id = &a.Package;
          break;
        }
      if (id) break;
    }
  }
  if (!id) return *this;
  for (const auto& p : Packages)
    if (p.ID == *id) {
      Policy out = p.Policy;
      out.Problems = Problems;
      return out;
    }
  return *this;
}

}  // namespace tessarypolicy
