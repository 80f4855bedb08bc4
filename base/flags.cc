/*
 * Parses Go-style command-line flags into values the FlagSet owns. String, Bool and Int each store
 * a Flag in a name-ordered map and return a pointer to its heap value, which Parse later
 * overwrites. Parse walks the arguments left to right, records a message on error and keeps the
 * leftover arguments in rest_. ParseOrStatus turns the outcome into an exit status, and Usage
 * lists the flags sorted by name.
 */
#include "base/flags.h"

#include <charconv>
#include <iostream>

#include "base/text.h"

namespace base {

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // The value lives in a unique_ptr, so the returned pointer stays put when the Flag moves into
  // the map. Registering the same name again replaces the earlier Flag.
  Flag f{name, std::move(usage), def, Kind::String, std::make_unique<std::string>(def), nullptr, nullptr};
  auto* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag f{name, std::move(usage), def ? "true" : "false", Kind::Bool, nullptr, std::make_unique<bool>(def), nullptr};
  auto* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag f{name, std::move(usage), std::to_string(def), Kind::Int, nullptr, nullptr, std::make_unique<int64_t>(def)};
  auto* p = f.i.get();
  flags_[name] = std::move(f);
  return p;
}

namespace {
// Accepts six spellings each for true and false; anything else fails and leaves *out unchanged.
bool parseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

// The prefix picks the base: "-0x1F" gives base 16 and -31, "010" gives base 8 and 8, and a lone
// "0" stays decimal.
bool parseInt(const std::string& v, int64_t* out) {
  std::string s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s = s.substr(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s = s.substr(1);
  }
  // Rejects a bare sign. "0x" alone is only two characters, so it takes the octal branch and fails
  // on "x".
  if (s.empty()) return false;
  uint64_t u;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The negative side allows one more in magnitude, so 9223372036854775808 is accepted only with a
  // leading '-'.
  if (u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}
}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and begins the rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        // Steps past "--" so it is not kept among the remaining arguments.
        ++i;  // "--" ends the flags
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only when no flag of that name is defined.
      if (name == "help" || name == "h") return Outcome::Help;
      message_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A boolean takes a value only through '=': in "-check false", the "false" is positional and
      // ends parsing.
      if (hasValue) {
        if (!parseBool(value, f.b.get())) {
          message_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
          return Outcome::Error;
        }
      } else {
        *f.b = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken even when it starts with '-', so "-cdp -1" sets -1.
      value = args[++i];
    }
    if (f.kind == Kind::String) {
      *f.s = value;
    } else if (!parseInt(value, f.i.get())) {
      message_ = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
      return Outcome::Error;
    }
  }
  // i is at most args.size() here, even after a trailing "--".
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return Outcome::Ok;
}

std::optional<int> FlagSet::ParseOrStatus(const std::vector<std::string>& args) {
  switch (Parse(args)) {
    case Outcome::Help:
      std::cerr << Usage();
      // 0 after help and 2 after an error.
      return 0;
    case Outcome::Error:
      std::cerr << Message() << "\n" << Usage();
      return 2;
    case Outcome::Ok:
      break;
  }
  return std::nullopt;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::String) line += " string";
    if (f.kind == Kind::Int) line += " int";
    // "  -x" is four characters, so only a one-letter flag without a type name keeps its usage on
    // the same line after a tab. Longer entries move the usage to an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    // Zero defaults ("", false, 0) are left out of the listing.
    bool zero = (f.kind == Kind::String && f.defText.empty()) || (f.kind == Kind::Bool && f.defText == "false") ||
                (f.kind == Kind::Int && f.defText == "0");
    if (!zero) line += f.kind == Kind::String ? " (default " + Quote(f.defText) + ")" : " (default " + f.defText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace base
