#pragma once
// Errors as values: one English sentence, optionally wrapping a cause.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string sentence) : msg_(std::move(sentence)) {}
  // A sentinel: an error with an identity that survives wrapping, compared with Is.
  static Error Sentinel(std::string sentence) {
    Error e(std::move(sentence));
    e.code_ = e.msg_;
    return e;
  }
  // "sentence: cause"; the cause's identity is kept.
  static Error Wrap(std::string_view sentence, const Error& cause) {
    Error e(std::string(sentence) + ": " + cause.msg_);
    e.code_ = cause.code_;
    return e;
  }
  // "this sentence: detail", keeping this error's identity (Go's "%w: ...").
  Error With(std::string_view detail) const {
    Error e(msg_ + ": " + std::string(detail));
    e.code_ = code_;
    return e;
  }
  const std::string& What() const { return msg_; }
  const char* c_str() const { return msg_.c_str(); }
  bool Is(const Error& sentinel) const { return !code_.empty() && code_ == sentinel.code_; }
  bool operator==(const Error& o) const { return msg_ == o.msg_; }

 private:
  std::string msg_;
  std::string code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string sentence) { return std::unexpected(Error(std::move(sentence))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Wrap(std::string_view sentence, const Error& cause) {
  return std::unexpected(Error::Wrap(sentence, cause));
}
inline Status Ok() { return {}; }

}  // namespace base
