#pragma once
// The project's JSON: a DOM that keeps member order, repeats and number text;
// lenient string decoding (invalid UTF-8 and lone surrogates become U+FFFD);
// typed readers with case-insensitive (last repeat wins) or exact member lookup;
// a writer with the wire escaping ("<", ">", "&", U+2028, U+2029 as \u escapes,
// invalid UTF-8 as \ufffd).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::json {

enum class Type { Null, Bool, Number, String, Array, Object };

struct Value {
  Type type = Type::Null;
  bool boolean = false;
  std::string text;                                     // a string's value, or a number's text as written
  std::vector<Value> items;                             // array elements
  std::vector<std::pair<std::string, Value>> members;   // object members in document order, repeats kept

  // Declared here and defined out of line: the recursive type then compiles
  // with clang's libstdc++ checks too, and freeing a deep tree does not recurse.
  Value() noexcept;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool IsNull() const { return type == Type::Null; }
  bool IsObject() const { return type == Type::Object; }
  bool IsArray() const { return type == Type::Array; }
  bool IsString() const { return type == Type::String; }
  bool IsNumber() const { return type == Type::Number; }
  bool IsBool() const { return type == Type::Bool; }

  // Member lookup on an object (nullptr otherwise or when absent); the last repeat wins.
  const Value* Find(std::string_view key) const;       // ASCII case-insensitive
  const Value* FindExact(std::string_view key) const;  // exact bytes

  static Value Null() { return {}; }
  static Value Bool(bool b) { Value v; v.type = Type::Bool; v.boolean = b; return v; }
  static Value String(std::string s) { Value v; v.type = Type::String; v.text = std::move(s); return v; }
  static Value Number(std::string text) { Value v; v.type = Type::Number; v.text = std::move(text); return v; }
  static Value Int(int64_t n) { return Number(std::to_string(n)); }
  static Value Array() { Value v; v.type = Type::Array; return v; }
  static Value Object() { Value v; v.type = Type::Object; return v; }
  Value& Add(Value v) { items.push_back(std::move(v)); return items.back(); }
  Value& Set(std::string key, Value v) { members.emplace_back(std::move(key), std::move(v)); return members.back().second; }
};

inline constexpr int kMaxDepth = 10000;

// Parses one JSON text (surrounding white space allowed). Errors are sentences
// in the style of Go's encoding/json ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", ...).
Result<Value> Parse(std::string_view text, int maxDepth = kMaxDepth);

// Typed reading of an object's members into fields, Go style: a missing member or
// null leaves the field as it was (null empties a list); a member of the wrong
// type leaves the field, records the first type error and reading goes on.
class Reader {
 public:
  explicit Reader(const Value& obj, bool exact = false) : obj_(obj), exact_(exact) {}
  const Value* Get(std::string_view key) const { return exact_ ? obj_.FindExact(key) : obj_.Find(key); }
  bool Has(std::string_view key) const { return Get(key) != nullptr; }

  Reader& Str(std::string_view key, std::string& out);
  Reader& Bool(std::string_view key, bool& out);
  Reader& Int(std::string_view key, int64_t& out);  // integer literal only
  Reader& Int(std::string_view key, int& out);
  Reader& Uint(std::string_view key, uint64_t& out);
  Reader& Double(std::string_view key, double& out);
  Reader& StrList(std::string_view key, std::vector<std::string>& out);
  Reader& IntList(std::string_view key, std::vector<int64_t>& out);
  Reader& IntList(std::string_view key, std::vector<int>& out);
  // A list of records: each element read with fn (an element that is not an
  // object is a type error).
  template <class T, class Fn>
  Reader& List(std::string_view key, std::vector<T>& out, Fn fn) {
    const Value* v = Get(key);
    if (!v) return *this;
    if (v->IsNull()) { out.clear(); return *this; }
    if (!v->IsArray()) { typeError(key, "array"); return *this; }
    out.clear();
    for (const auto& it : v->items) {
      T t{};
      if (!it.IsObject()) {
        if (!it.IsNull()) typeError(key, "object", it);
      } else {
        Reader sub(it, false);
        fn(sub, t);
        if (!sub.ok() && ok_) { ok_ = false; err_ = sub.err_; }
      }
      out.push_back(std::move(t));
    }
    return *this;
  }
  // A nested record read with fn.
  template <class Fn>
  Reader& Obj(std::string_view key, Fn fn) {
    const Value* v = Get(key);
    if (!v || v->IsNull()) return *this;
    if (!v->IsObject()) { typeError(key, "object"); return *this; }
    Reader sub(*v, false);
    fn(sub);
    if (!sub.ok() && ok_) { ok_ = false; err_ = sub.err_; }
    return *this;
  }

  bool ok() const { return ok_; }
  const Error& err() const { return err_; }
  void typeError(std::string_view key, std::string_view want);
  // The same, naming got's JSON type (for an element of a list).
  void typeError(std::string_view key, std::string_view want, const Value& got);

 private:
  void typeErrorAs(std::string_view key, std::string_view want, std::string_view got);
  template <class T>
  bool integer(std::string_view key, const Value& v, T& out, std::string_view want);
  template <class T>
  Reader& intList(std::string_view key, std::vector<T>& out, std::string_view want, std::string_view wantList);

  const Value& obj_;
  bool exact_;
  bool ok_ = true;
  Error err_;
};

// Go-compatible number helpers over a number's text.
std::optional<int64_t> AsInt(const Value& v);
std::optional<uint64_t> AsUint(const Value& v);
std::optional<double> AsDouble(const Value& v);

// Appends s as a JSON string literal with the wire escaping.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);
// Go's float64 text: shortest form, exponent only below 1e-6 or from 1e21.
std::string FormatDouble(double d);

// Writes records member by member in declaration order. Field* always writes;
// Omit* writes only when the value is not empty (zero, false, "", empty list).
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Double(double d);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Raw(std::string_view json);  // an already-encoded value
  Writer& Value(const json::Value& v);  // members in document order, numbers as written
  Writer& StrList(const std::vector<std::string>& v);  // empty list written as null
  Writer& IntList(const std::vector<int64_t>& v);
  Writer& IntList(const std::vector<int>& v);

  Writer& Field(std::string_view k, std::string_view s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const char* s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, const std::string& s) { return Key(k).String(s); }
  Writer& Field(std::string_view k, bool b) { return Key(k).Bool(b); }
  Writer& Field(std::string_view k, int n) { return Key(k).Int(n); }
  Writer& Field(std::string_view k, int64_t n) { return Key(k).Int(n); }
  Writer& Field(std::string_view k, uint64_t n) { return Key(k).Uint(n); }
  Writer& Field(std::string_view k, double d) { return Key(k).Double(d); }
  Writer& Field(std::string_view k, const std::vector<std::string>& v) { return Key(k).StrList(v); }

  Writer& Omit(std::string_view k, std::string_view s) { return s.empty() ? *this : Field(k, s); }
  Writer& Omit(std::string_view k, const char* s) { return Omit(k, std::string_view(s)); }
  Writer& Omit(std::string_view k, const std::string& s) { return Omit(k, std::string_view(s)); }
  Writer& Omit(std::string_view k, bool b) { return b ? Field(k, b) : *this; }
  Writer& Omit(std::string_view k, int n) { return n ? Field(k, n) : *this; }
  Writer& Omit(std::string_view k, int64_t n) { return n ? Field(k, n) : *this; }
  Writer& Omit(std::string_view k, uint64_t n) { return n ? Field(k, n) : *this; }
  Writer& Omit(std::string_view k, double d) { return d != 0 ? Field(k, d) : *this; }
  Writer& Omit(std::string_view k, const std::vector<std::string>& v) { return v.empty() ? *this : Field(k, v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

// A value as compact JSON, members in document order, numbers as written.
std::string Write(const Value& v);
// The generic-map form: object keys sorted bytewise (a repeated key keeps its last
// value), numbers exactly as read.
std::string WriteSorted(const Value& v);

}  // namespace base::json
