/*
 * Tests the JSON library in both directions. Parse turns text into a Value tree, or into an error
 * whose What() is a fixed sentence. Reader copies fields from a parsed tree into C++ variables and
 * keeps the first type error. Write, WriteSorted, Quote, FormatDouble and Writer turn values back
 * into text. A Value keeps object members in source order, keeps repeated keys, and keeps each
 * number as the text it was written with, so many tests parse, write and compare bytes. Fixtures
 * come from testdata/json under the working directory, or under QV_SOURCE_DIR/base when that path
 * cannot be opened.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace base::json {
namespace {

// Tries the path relative to the working directory first, then the same path under
// $QV_SOURCE_DIR/base. When neither opens, the copy yields nothing and an empty string is
// returned, which callers assert against.
std::string readFixture(const std::string& name) {
  std::string path = "testdata/json/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (const char* src = std::getenv("QV_SOURCE_DIR")) in.open(std::string(src) + "/base/" + path, std::ios::binary);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every input must fail, and the sentence names the offending character and what the parser was
// looking for. Input that ends inside an array, an object or a string body gives "unexpected end
// of JSON input", even when it is only white space. Input that ends inside a number, a
// true/false/null literal or an escape reports a space as the character, as with "-" or "tru".
TEST(JSONParse, ErrorSentences) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{\"a\":1}}", "invalid character '}' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"1.5.3", "invalid character '.' after top-level value"},
      {std::string("[1]\0", 4), "invalid character '\\x00' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[1.e5]", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      // A bad escape right after a high surrogate is still a syntax error.
      {"\"\\ud83d\\uzzzz\"", "invalid character 'z' in \\u hexadecimal character escape"},
  };
  // ASSERT stops at the first input that parses, since r.error() would then have nothing to show.
  // The input is streamed with each failure to tell the cases apart.
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().What(), c.err) << c.in;
  }
}

// Objects are kept as an ordered list of members, so a repeated key stays twice and in place.
// Numbers keep their source text, including -0.0e+5 and a 30-digit integer that no 64-bit type
// holds.
TEST(JSONParse, KeepsOrderRepeatsAndNumberText) {
  const std::string in =
      " {\"b\":1,\"a\":[true,false,null,\"s\"],\"b\":\"x\",\"n\":-0.0e+5,\"big\":123456789012345678901234567890} ";
  auto r = Parse(in);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  const Value& v = *r;
  ASSERT_TRUE(v.IsObject());
  // Five members, not four: the second "b" is a separate entry, not a replacement of the first.
  ASSERT_EQ(v.members.size(), 5u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[2].first, "b");
  EXPECT_EQ(v.members[3].second.text, "-0.0e+5");
  EXPECT_EQ(v.members[4].second.text, "123456789012345678901234567890");
  const Value& a = v.members[1].second;
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_TRUE(a.items[0].IsBool() && a.items[0].boolean);
  EXPECT_TRUE(a.items[1].IsBool() && !a.items[1].boolean);
  EXPECT_TRUE(a.items[2].IsNull());
  EXPECT_EQ(a.items[3].text, "s");
  // Written back unchanged apart from the surrounding white space.
  EXPECT_EQ(Write(v), in.substr(1, in.size() - 2));

  // Top-level scalars round-trip exactly as well; -0 and 1E+2 come back as written, not
  // reformatted.
  for (const char* scalar : {"0", "-0", "1E+2", "0.5e-3", "true", "null", "\"\""}) {
    auto s = Parse(scalar);
    ASSERT_TRUE(s.has_value()) << scalar;
    EXPECT_EQ(Write(*s), scalar);
  }
}

TEST(JSONParse, StringDecoding) {
  struct Case {
    std::string in;    // a JSON string literal's body
    std::string want;  // decoded bytes
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\\ud83d", fffd},
      {"\\ude00", fffd},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\\ud83dx", fffd + "x"},
      {"\\ud83d\\u0041", fffd + "A"},
      {"\\ud83d\\ud83d\\ude00", fffd + "\xF0\x9F\x98\x80"},
      {"\\ude00\\ud83d", fffd + fffd},
      {"\\u00e9\\u20AC\\u0000", std::string("\xC3\xA9\xE2\x82\xAC\0", 6)},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xe2\x82", fffd + fffd},                          // cut short
      {"\xed\xa0\x80", fffd + fffd + fffd},               // a surrogate in UTF-8
      {"\xc0\x80", fffd + fffd},                          // overlong
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},    // beyond U+10FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"},
  };
  for (const auto& c : cases) {
    // Each body is wrapped in quotes and parsed as a top-level string.
    auto r = Parse("\"" + c.in + "\"");
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().What();
    EXPECT_TRUE(r->IsString());
    EXPECT_EQ(r->text, c.want) << c.in;
  }
  // Keys decode the same way.
  auto r = Parse("{\"\\ud83d\":1}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->members[0].first, fffd);
}

// Replacement happens while parsing, so a lone surrogate reaches Reader::Str as ordinary text and
// leaves the reader without error. The "unset" start value proves the field was written.
TEST(JSONParse, LoneSurrogateFromPageDecodesToReplacement) {
  auto r = Parse(R"({"text":"\ud83d"})");
  ASSERT_TRUE(r.has_value());
  std::string text = "unset";
  Reader rd(*r);
  rd.Str("text", text);
  EXPECT_TRUE(rd.ok());
  EXPECT_EQ(text, "\xEF\xBF\xBD");
}

// Builds depth levels of arrays or single-member objects around a 1; e.g. nested(2, false) is
// [[1]] and nested(2, true) is {"a":{"a":1}}.
std::string nested(int depth, bool objects) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// The second argument of Parse is the maximum depth, counted in open arrays and objects. [[1]] has
// depth 2 and passes a limit of 2, while the third '[' of [[[1]]] is the character the error
// names. In the object case the innermost {} is the third level, so its '{' is refused even though
// it is empty.
TEST(JSONParse, DepthLimit) {
  EXPECT_TRUE(Parse("[[1]]", 2).has_value());
  auto r = Parse("[[[1]]]", 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "invalid character '[' exceeded max depth");
  r = Parse("{\"a\":{\"b\":{}}}", 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "invalid character '{' exceeded max depth");

  // The default limit, both ways, for arrays and objects: parsing, writing,
  // copying and freeing a tree that deep must not run out of stack.
  for (bool objects : {false, true}) {
    // Exactly kMaxDepth levels must parse and survive Write, a copy and WriteSorted byte for byte,
    // and one more level must fail. find is used because the sentence differs between '[' and '{'.
    const std::string ok = nested(kMaxDepth, objects);
    auto deep = Parse(ok);
    ASSERT_TRUE(deep.has_value()) << deep.error().What();
    EXPECT_EQ(Write(*deep), ok);
    const Value copy = *deep;
    EXPECT_EQ(Write(copy), ok);
    EXPECT_EQ(WriteSorted(*deep), ok);
    auto over = Parse(nested(kMaxDepth + 1, objects));
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().What().find("exceeded max depth"), std::string::npos);
  }
  // Far beyond the limit fails early instead of exhausting memory or stack.
  EXPECT_FALSE(Parse(std::string(1000000, '[')).has_value());
}

// Find folds ASCII letters only and, among several matches, returns the last, so each spelling of
// kind here finds "c" from KIND. FindExact needs the same bytes, so KiNd finds nothing with it. A
// prefix never matches, and the lowercase é does not find the uppercase É key. Both lookups return
// nullptr on a value that is not an object.
TEST(JSONValue, FindIsCaseInsensitiveLastWinsFindExactIsExact) {
  auto r = Parse(R"({"Kind":"a","kind":"b","KIND":"c","other":1,"\u00c9":2})");
  ASSERT_TRUE(r.has_value());
  const Value& v = *r;
  struct Case {
    const char* key;
    const char* find;   // nullptr: absent
    const char* exact;  // nullptr: absent
  };
  const Case cases[] = {
      {"kind", "c", "b"},
      {"Kind", "c", "a"},
      {"KiNd", "c", nullptr},
      {"KIND", "c", "c"},
      {"kin", nullptr, nullptr},
      {"\xc3\xa9", nullptr, nullptr},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    const Value* f = v.Find(c.key);
    const Value* e = v.FindExact(c.key);
    if (c.find) {
      ASSERT_NE(f, nullptr) << c.key;
      EXPECT_EQ(f->text, c.find) << c.key;
    } else {
      EXPECT_EQ(f, nullptr) << c.key;
    }
    if (c.exact) {
      ASSERT_NE(e, nullptr) << c.key;
      EXPECT_EQ(e->text, c.exact) << c.key;
    } else {
      EXPECT_EQ(e, nullptr) << c.key;
    }
  }
  EXPECT_EQ(Value::Array().Find("a"), nullptr);
  EXPECT_EQ(Value::String("a").FindExact("a"), nullptr);
}

// A copy shares nothing with its source: a change three levels down in the copy leaves the
// original's text as parsed.
TEST(JSONValue, CopiesAreDeepAndIndependent) {
  auto r = Parse(R"({"a":[1,{"b":"x"}],"c":{"d":[[]]}})");
  ASSERT_TRUE(r.has_value());
  Value copy = *r;
  copy.members[0].second.items[1].members[0].second.text = "changed";
  EXPECT_EQ(Write(*r), R"({"a":[1,{"b":"x"}],"c":{"d":[[]]}})");
  EXPECT_EQ(Write(copy), R"({"a":[1,{"b":"changed"}],"c":{"d":[[]]}})");
  // Assigning a part of a value to the value itself.
  copy = copy.members[1].second;
  // The source of that assignment lived inside its destination, yet the result is exactly that
  // sub-object.
  EXPECT_EQ(Write(copy), R"({"d":[[]]})");
  // The moved-to value holds the whole tree.
  Value moved = std::move(copy);
  EXPECT_EQ(Write(moved), R"({"d":[[]]})");
}

// Every field starts at a marker value, "keep" or 7, so a test can tell a field the reader left
// alone from one it wrote.
struct Record {
  std::string kind = "keep";
  bool on = true;
  int64_t n64 = 7;
  int n = 7;
  uint64_t u = 7;
  double d = 7;
  std::vector<std::string> tags{"keep"};
  std::vector<int64_t> ids{7};
  std::vector<int> small{7};
};

// Each call reads one key and returns the same reader, so fields are read in this order and the
// first failing one decides the error the reader keeps.
Reader& readRecord(Reader& r, Record& x) {
  return r.Str("kind", x.kind)
      .Bool("on", x.on)
      .Int("n64", x.n64)
      .Int("n", x.n)
      .Uint("u", x.u)
      .Double("d", x.d)
      .StrList("tags", x.tags)
      .IntList("ids", x.ids)
      .IntList("small", x.small);
}

// Reader follows the rules these cases spell out. Keys match regardless of ASCII case. A missing
// key or null leaves a scalar untouched, but null empties a list. A mismatch records an error
// naming the JSON kind, the key as the caller passed it and the target type, while the field keeps
// its value. Integer fields take only plain integer text inside their range, so 1.5, 1e3 and
// 9223372036854775808 are refused. A double refuses 1e400 but reads 1e-400 as 0.
TEST(JSONReader, GoUnmarshalSemantics) {
  struct Case {
    std::string in;
    std::string err;  // empty: no error
    Record want;
  };
  // Builds an expected Record from the defaults with only the listed fields changed.
  auto with = [](auto set) {
    Record r;
    set(r);
    return r;
  };
  const Case cases[] = {
      {R"({})", "", Record{}},
      {R"({"KIND":"x","On":false,"N64":-9223372036854775808,"n":-2147483648,"u":18446744073709551615,"d":1.5,)"
       R"("tags":["a","b"],"ids":[1,-2],"small":[]})",
       "", with([](Record& r) {
         r.kind = "x";
         r.on = false;
         // The extremes of each type must read exactly: the int64 and int minimums and the uint64
         // maximum.
         r.n64 = std::numeric_limits<int64_t>::min();
         r.n = std::numeric_limits<int>::min();
         r.u = std::numeric_limits<uint64_t>::max();
         r.d = 1.5;
         r.tags = {"a", "b"};
         r.ids = {1, -2};
         r.small = {};
       })},
      // null leaves scalars alone and empties lists.
      {R"({"kind":null,"on":null,"n64":null,"n":null,"u":null,"d":null,"tags":null,"ids":null,"small":null})", "",
       with([](Record& r) {
         // Only the lists change; every scalar keeps its marker.
         r.tags.clear();
         r.ids.clear();
         r.small.clear();
       })},
      {R"({"kind":5})", "json: cannot unmarshal number into field kind of type string", Record{}},
      {R"({"kind":true})", "json: cannot unmarshal bool into field kind of type string", Record{}},
      {R"({"on":"true"})", "json: cannot unmarshal string into field on of type bool", Record{}},
      {R"({"on":1})", "json: cannot unmarshal number into field on of type bool", Record{}},
      {R"({"n64":1.5})", "json: cannot unmarshal number 1.5 into field n64 of type int64", Record{}},
      {R"({"n64":1e3})", "json: cannot unmarshal number 1e3 into field n64 of type int64", Record{}},
      {R"({"n64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field n64 of type int64", Record{}},
      {R"({"n64":"5"})", "json: cannot unmarshal string into field n64 of type int64", Record{}},
      {R"({"n":2147483648})", "json: cannot unmarshal number 2147483648 into field n of type int", Record{}},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field u of type uint64", Record{}},
      {R"({"u":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field u of type uint64", Record{}},
      {R"({"d":1e400})", "json: cannot unmarshal number 1e400 into field d of type float64", Record{}},
      {R"({"d":"1"})", "json: cannot unmarshal string into field d of type float64", Record{}},
      {R"({"d":1e-400})", "", with([](Record& r) { r.d = 0; })},
      {R"({"d":-0.0})", "", with([](Record& r) { r.d = -0.0; })},
      {R"({"d":12})", "", with([](Record& r) { r.d = 12; })},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type []string", Record{}},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type []string", Record{}},
      // A bad element keeps its place empty, as in Go; the rest is kept.
      {R"({"tags":["a",1,null,"b"]})", "json: cannot unmarshal number into field tags of type string",
       with([](Record& r) { r.tags = {"a", "", "", "b"}; })},
      {R"({"ids":[1,2.5,3]})", "json: cannot unmarshal number 2.5 into field ids of type int64",
       with([](Record& r) { r.ids = {1, 0, 3}; })},
      {R"({"small":[1,4294967296]})", "json: cannot unmarshal number 4294967296 into field small of type int",
       with([](Record& r) { r.small = {1, 0}; })},
      // The first error is kept and reading goes on; the last repeat wins.
      {R"({"kind":1,"on":"x","n":3,"N":4})", "json: cannot unmarshal number into field kind of type string",
       with([](Record& r) { r.n = 4; })},
      {R"({"kind":"a","Kind":"b"})", "", with([](Record& r) { r.kind = "b"; })},
  };
  // Every field is compared in every case, not only the one in error, to show that reading goes on
  // past a failure and which fields it still wrote.
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    Record got;
    Reader rd(*v);
    readRecord(rd, got);
    // ok() is false exactly when an error was kept, and What() of an unset error is empty.
    EXPECT_EQ(rd.ok(), c.err.empty()) << c.in;
    EXPECT_EQ(rd.err().What(), c.err) << c.in;
    EXPECT_EQ(got.kind, c.want.kind) << c.in;
    EXPECT_EQ(got.on, c.want.on) << c.in;
    EXPECT_EQ(got.n64, c.want.n64) << c.in;
    EXPECT_EQ(got.n, c.want.n) << c.in;
    EXPECT_EQ(got.u, c.want.u) << c.in;
    EXPECT_EQ(got.d, c.want.d) << c.in;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own.
    EXPECT_EQ(std::signbit(got.d), std::signbit(c.want.d)) << c.in;
    EXPECT_EQ(got.tags, c.want.tags) << c.in;
    EXPECT_EQ(got.ids, c.want.ids) << c.in;
    EXPECT_EQ(got.small, c.want.small) << c.in;
  }
}

// The second Reader argument turns on exact key matching. Str finds "Name" although "name" comes
// later, and Has("NAME") fails there but succeeds on a default reader.
TEST(JSONReader, ExactModeNestedRecordsAndLists) {
  auto v = Parse(R"({"Name":"top","name":"lower","Site":{"Host":"a"},"rules":[{"ID":"r1"},"bad",null,{"id":"r3"}]})");
  ASSERT_TRUE(v.has_value());

  std::string name;
  Reader exact(*v, true);
  exact.Str("Name", name);
  EXPECT_EQ(name, "top");
  EXPECT_FALSE(exact.Has("NAME"));
  EXPECT_TRUE(Reader(*v).Has("NAME"));

  // Nested readers match case-insensitively; an element that is not an object
  // is a type error and keeps an empty place.
  struct Rule {
    std::string id;
  };
  std::vector<Rule> rules;
  std::string host;
  Reader rd(*v);
  // Obj hands the callback a reader over the matched sub-object. List sizes the vector to the
  // array and reads each object element into its slot. The "bad" string leaves rules[1] default
  // and sets an error naming the key as passed, RULES, with type object.
  rd.Obj("site", [&](Reader& s) { s.Str("host", host); })
      .List("RULES", rules, [](Reader& r, Rule& x) { r.Str("id", x.id); });
  EXPECT_EQ(host, "a");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].id, "r1");
  EXPECT_EQ(rules[1].id, "");
  EXPECT_EQ(rules[3].id, "r3");
  EXPECT_EQ(rd.err().What(), "json: cannot unmarshal string into field RULES of type object");

  // An error inside a nested record reaches the outer reader.
  Reader rd2(*v);
  int n = 0;
  // The nested reader's type error becomes the outer reader's error.
  rd2.Obj("site", [&](Reader& s) { s.Int("host", n); });
  EXPECT_EQ(rd2.err().What(), "json: cannot unmarshal string into field host of type int");
  Reader rd3(*v);
  // Obj on a value that is not an object is itself a type error.
  rd3.Obj("name", [](Reader&) {});
  EXPECT_EQ(rd3.err().What(), "json: cannot unmarshal string into field name of type object");
}

// AsInt and AsUint take only plain integer text within range, so -0 is an int 0 but not a uint,
// and 9223372036854775808 fits only a uint. AsDouble takes any well-formed number, rounding a
// 30-digit integer to the nearest double and tiny values to 0 or the smallest subnormal. It
// returns nullopt when the value overflows to infinity. Text that is not a JSON number gives
// nullopt from all three.
TEST(JSONNumbers, AsIntAsUintAsDouble) {
  struct Case {
    std::string text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> d;
  };
  const Case cases[] = {
      {"0", 0, 0u, 0.0},
      {"-0", 0, std::nullopt, -0.0},
      {"42", 42, 42u, 42.0},
      {"-42", -42, std::nullopt, -42.0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"2.5E-3", std::nullopt, std::nullopt, 0.0025},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt},
      {"123456789012345678901234567890", std::nullopt, std::nullopt, 1.2345678901234568e29},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000001",
       std::nullopt, std::nullopt, 0.0},
      {"5e-324", std::nullopt, std::nullopt, 5e-324},
      // Texts a caller built by hand are checked too.
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Value::Number takes the text as given, which is how the malformed cases reach the
    // converters.
    const Value v = Value::Number(c.text);
    EXPECT_EQ(AsInt(v), c.i) << c.text;
    EXPECT_EQ(AsUint(v), c.u) << c.text;
    EXPECT_EQ(AsDouble(v), c.d) << c.text;
  }
  // Values of another kind give nullopt, and Value::Int builds a number that AsInt reads back.
  EXPECT_EQ(AsInt(Value::String("1")), std::nullopt);
  EXPECT_EQ(AsDouble(Value::Bool(true)), std::nullopt);
  EXPECT_EQ(AsInt(Value::Int(-5)), -5);
}

TEST(JSONWrite, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain 'text' /", "\"plain 'text' /\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is written raw
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\xbd", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80", "\"\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // AppendQuoted adds to what the string already holds, so the leading x must survive.
    std::string out = "x";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
    // Every quoted form must parse as JSON.
    EXPECT_TRUE(Parse(c.want).has_value()) << c.want;
  }
}

// FormatDouble gives the shortest digits that read back to the same double. It uses plain decimal
// for magnitudes from 1e-6 up to below 1e21 and exponent form otherwise, with a signed exponent
// and no leading zeros in it: 1e-6 is 0.000001, 9.99e-7 stays 9.99e-7, and 1e21 is 1e+21. Large
// plain values pad the shortest digits with zeros, so 123456789012345678901 prints as
// 123456789012345680000, and -0 keeps its sign.
TEST(JSONWrite, FormatDoubleAsGo) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100, "100"},
      {3.14159, "3.14159"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1.25e-300, "-1.25e-300"},
  };
  // The expected text labels each failure, since the double itself is not streamed.
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.d), c.want) << c.want;
  // Infinity and NaN get these words, which are not JSON; Writer's Double writes NaN as null
  // instead.
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatDouble(std::nan("")), "NaN");
}

// Writer builds compact JSON from chained calls and inserts the commas itself. Field writes a key
// and a value, escaping strings as Quote does and writing 64-bit integers exactly, e.g.
// -9007199254740993, which a double cannot hold. Omit skips the pair for an empty string, zero,
// false, 0.0 or an empty list. An empty list given to Field or IntList is written as null, and so
// is NaN. Raw inserts text unchanged, and Value writes a parsed tree with its order, repeats and
// number text.
TEST(JSONWrite, WriterRecords) {
  Writer w;
  w.BeginObject()
      .Field("id", "a<b")
      .Field("n", 3)
      .Field("big", int64_t{-9007199254740993})
      .Field("u", uint64_t{18446744073709551615u})
      .Field("ratio", 0.25)
      .Field("on", false)
      .Omit("skip", "")
      .Omit("skip0", 0)
      .Omit("skipb", false)
      .Omit("skipd", 0.0)
      .Omit("skipl", std::vector<std::string>{})
      .Omit("keep", "x")
      .Field("empty", std::vector<std::string>{})
      .Field("tags", std::vector<std::string>{"t1", "t2"})
      .Key("ids")
      .IntList(std::vector<int64_t>{})
      .Key("small")
      .IntList(std::vector<int>{1, -2})
      .Key("nan")
      .Double(std::nan(""))
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .Int(1)
      .Null()
      .EndArray()
      .Raw(R"({"r":1})")
      .String("s")
      .EndArray()
      .Key("v")
      .Value(*Parse(R"({"z":1.50,"a":[],"z":null})"))
      .EndObject();
  EXPECT_EQ(w.take(),
            R"({"id":"a\u003cb","n":3,"big":-9007199254740993,"u":18446744073709551615,"ratio":0.25,"on":false,)"
            R"("keep":"x","empty":null,"tags":["t1","t2"],"ids":null,"small":[1,-2],"nan":null,)"
            R"("nested":[{},[1,null],{"r":1},"s"],"v":{"z":1.50,"a":[],"z":null}})");

  Writer top;
  // A top-level array works too, and Double writes 1e21 as 1e+21, as FormatDouble does.
  top.BeginArray().Bool(true).Double(1e21).Uint(0).EndArray();
  EXPECT_EQ(top.str(), "[true,1e+21,0]");
}

TEST(JSONWrite, WriteSortedIsTheGenericMapForm) {
  auto v = Parse(R"({"b":1,"a":{"y":[{"d":1,"c":2}],"x":"<"},"B":2,"aa":0.10,"b":3,"\u00e9":4,"A":[]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteSorted(*v),
            R"({"A":[],"B":2,"a":{"x":"\u003c","y":[{"c":2,"d":1}]},"aa":0.10,"b":3,"é":4})");
  EXPECT_EQ(Write(*v), R"({"b":1,"a":{"y":[{"d":1,"c":2}],"x":"\u003c"},"B":2,"aa":0.10,"b":3,"é":4,"A":[]})");
  EXPECT_EQ(WriteSorted(Value::String("\xff")), R"("\ufffd")");
}

// Both writers give the fixture back byte for byte, so it is already compact, sorted and free of
// repeated keys. Its trailing newlines are stripped first, since the writers do not produce them.
TEST(JSONWrite, PreferencesRoundTripByteForByteWhenSorted) {
  std::string prefs = readFixture("preferences.json");
  ASSERT_FALSE(prefs.empty());
  while (!prefs.empty() && prefs.back() == '\n') prefs.pop_back();
  auto v = Parse(prefs);
  ASSERT_TRUE(v.has_value()) << v.error().What();
  EXPECT_EQ(WriteSorted(*v), prefs);
  EXPECT_EQ(Write(*v), prefs);
  const Value* counters = v->FindExact("counters");
  ASSERT_NE(counters, nullptr);
  // Number texts survive even where no double holds them: a 30-digit integer, an overflowing 1e400
  // and -0.0.
  EXPECT_EQ(counters->FindExact("big")->text, "123456789012345678901234567890");
  EXPECT_EQ(counters->FindExact("exp")->text, "1e400");
  EXPECT_EQ(counters->FindExact("negzero")->text, "-0.0");

  // The same document pretty-printed and shuffled sorts back to the same bytes.
  auto shuffled = Parse(R"( {
    "zeta": [3, "a", {"a": 0.5, "B": [], "A": 1}],
    "session": {"startup_urls": null, "restore_on_startup": 1},
    "counters": {"tiny": -0.000001e-9, "negzero": -0.0, "big": 123456789012345678901234567890,
                 "small": 1E-400, "exp": 1e400}
  } )");
  ASSERT_TRUE(shuffled.has_value());
  // White space goes and keys sort at every level. The zeta array keeps its order, and each number
  // keeps its source spelling, such as 1E-400 and -0.000001e-9.
  EXPECT_EQ(WriteSorted(*shuffled),
            R"({"counters":{"big":123456789012345678901234567890,"exp":1e400,"negzero":-0.0,"small":1E-400,)"
            R"("tiny":-0.000001e-9},"session":{"restore_on_startup":1,"startup_urls":null},)"
            R"("zeta":[3,"a",{"A":1,"B":[],"a":0.5}]})");
}

}  // namespace
}  // namespace base::json
