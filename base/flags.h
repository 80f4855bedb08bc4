#pragma once
// Command-line flags the Go way: "-name", "--name", "-name=value" or "-name value";
// a boolean given alone is true; parsing stops at the first non-flag argument
// or after "--".

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Error, Message() names the problem.
  Outcome Parse(const std::vector<std::string>& args);
  // Parses, and on -h or an error prints what Go prints to standard error:
  // returns the exit status then (0 or 2), nothing when the program goes on.
  std::optional<int> ParseOrStatus(const std::vector<std::string>& args);
  const std::string& Message() const { return message_; }
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and each flag, sorted by name, as Go prints them.
  std::string Usage() const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    std::string name, usage, defText;
    Kind kind;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<int64_t> i;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::string message_;
  std::vector<std::string> rest_;
};

}  // namespace base
