/*
 * Checks Read's size limits and notes, the order of sniff's tests, the bounds of the textual
 * sample, extension matching, decoding of text encodings, and where long text is cut. Cases are
 * tables of inputs and wanted results run through sniff or decodeText, with a few traced through
 * Read whole.
 */
#include "tessarydoc/doc.h"

#include <gtest/gtest.h>

#include <string>

#include "tessarydoc/text.h"

namespace tessarydoc {
namespace {

using namespace std::string_literals;

// ASSERT_FALSE on Err means it holds an error: one byte past kMaxInput is refused and nothing is
// read.
TEST(Read, RefusesInputAboveSixteenMiBButReadsSixteenMiB) {
  std::string big(kMaxInput + 1, 'a');
  auto r = Read("big.txt", big);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(ErrTooLarge));
  EXPECT_EQ(r.Err.error().What(), "tessarydoc: the file is larger than this reads");
  EXPECT_EQ(r.Doc.Note, "the file is larger than this reads, so nothing in it was examined");
  EXPECT_EQ(r.Doc.Kind, "");
  EXPECT_EQ(r.Doc.Text, "");

  // Exactly kMaxInput bytes is accepted, read as text and cut to kMaxText.
  big.pop_back();
  r = Read("big.txt", big);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Doc.Kind, "text");
  EXPECT_TRUE(r.Doc.Truncated);
  EXPECT_EQ(r.Doc.Text.size(), kMaxText);
}

// An empty file gives a note but Err still holds success.
TEST(Read, EmptyAndUnknown) {
  auto r = Read("x.txt", "");
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Doc.Note, "the file was empty");
  EXPECT_EQ(r.Doc.Kind, "");

  r = Read("photo.txt", "\x89PNG\r\n\x1a\nrest of a picture"s);
  EXPECT_EQ(r.Doc.Kind, "");
  EXPECT_EQ(r.Doc.Text, "");
  EXPECT_EQ(r.Doc.Note, "this is not a format this can read, so it was recorded by name and size only");
}

TEST(Sniff, OrderOfTests) {
  // Each case names the file only to show when the extension matters: "PK\x01\x02" is neither zip
  // signature, so it falls to the textual test; "notes.TXT" with a zero byte is rescued by the
  // lowered extension; "noext" with a cut character has nothing to rescue it.
  struct Case {
    std::string name, data;
    Format want;
  } cases[] = {
      {"a.bin", "%PDF-1.7", Format::PDF},
      {"a.bin", "%PDF", Format::Text},  // too short for the signature, but textual
      {"a.bin", "PK\x03\x04rest"s, Format::Zip},
      {"a.bin", "PK\x05\x06"s + std::string(18, '\0'), Format::Zip},
      {"a.txt", "PK\x01\x02"s, Format::Text},
      {"a.bin", "{\\rtf1 hi}", Format::RTF},
      {"a.bin", "{\\rt", Format::Text},
      // Signatures of formats this does not read win over a text extension.
      {"photo.txt", "\x89PNG....", Format::Unreadable},
      {"a.txt", "\xFF\xD8\xFF\xE0", Format::Unreadable},
      {"a.txt", "GIF89a", Format::Unreadable},
      {"a.txt", "BM hello", Format::Unreadable},
      {"a.txt", "\x00\x00\x01\x00"s, Format::Unreadable},
      {"a.txt", "RIFF....WAVE", Format::Unreadable},
      {"a.txt", "\x1F\x8B\x08"s, Format::Unreadable},
      {"a.txt", "\xD0\xCF\x11\xE0"s, Format::Unreadable},
      {"a.txt", "B", Format::Text},  // shorter than "BM"
      {"noext", "hello", Format::Text},
      {"noext", "hel\0lo"s, Format::Unreadable},
      {"notes.TXT", "hel\0lo"s, Format::Text},
      {"noext", "caf\xC3", Format::Unreadable},  // cut character
      {"a.md", "caf\xC3", Format::Text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff(c.name, c.data), c.want) << c.name << " " << c.data;
  }
}

// 4095 bytes of 'a' put the two-byte character's first byte last in the sample, leaving it cut and
// invalid.
TEST(Sniff, TextualSampleIsTheFirst4096Bytes) {
  std::string s(4095, 'a');
  s += "\xC3\xA9";  // a character across the boundary makes the sample invalid
  EXPECT_FALSE(looksTextual(s));
  std::string t(4096, 'a');
  t += '\0';  // a zero byte past the sample does not count
  EXPECT_TRUE(looksTextual(t));
}

TEST(Sniff, Extensions) {
  EXPECT_EQ(extensionOf("a.b.TXT"), ".txt");
  EXPECT_EQ(extensionOf("noext"), "");
  EXPECT_EQ(extensionOf("trailing."), "");
  EXPECT_EQ(extensionOf(".env"), ".env");
  const char* all[] = {".c", ".h", ".m", ".cs", ".go", ".js", ".kt", ".md", ".py", ".rb", ".rs", ".sh", ".tf",
                       ".ts", ".cfg", ".env", ".cpp", ".csv", ".hpp", ".htm", ".ini", ".jsx", ".log", ".php",
                       ".ps1", ".sql", ".svg", ".tsv", ".tsx", ".txt", ".xml", ".yml", ".zsh", ".bash", ".java",
                       ".text", ".yaml", ".conf", ".html", ".json", ".toml", ".jsonl", ".scala", ".swift",
                       ".gradle", ".ndjson", ".tfvars", ".markdown", ".properties"};
  // Keeps this list in step with the 49 entries of the extension table.
  EXPECT_EQ(std::size(all), 49u);
  for (const char* e : all) EXPECT_TRUE(textExtension(std::string("file") + e)) << e;
  // "." has an empty extension; the others differ from a listed one by a letter, so only exact
  // matches count.
  for (const char* e : {".pdf", ".docx", ".tx", ".", ".jso", ".yamll"}) {
    EXPECT_FALSE(textExtension(std::string("file") + e)) << e;
  }
}

// Invalid UTF-8 gives the note, while lone surrogates in UTF-16 become U+FFFD with no note, and
// every byte order mark is dropped from the text.
TEST(DecodeText, Encodings) {
  const std::string bad = "this file is not valid UTF-8, so parts of it were replaced before it was examined";
  struct Case {
    std::string data, text, note;
  } cases[] = {
      {"plain é", "plain é", ""},
      {"\xEF\xBB\xBFmarked", "marked", ""},
      {"\xFF\xFEh\0i\0"s, "hi", ""},
      {"\xFE\xFF\0h\0i"s, "hi", ""},
      {"\xFF\xFEh\0i\0!"s, "hi", ""},  // odd last byte dropped
      // Surrogate pair joined; lone surrogates become U+FFFD.
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80", ""},
      {"\xFF\xFE\x3D\xD8x\0"s, "\xEF\xBF\xBDx", ""},
      {"\xFF\xFE\x00\xDEx\0"s, "\xEF\xBF\xBDx", ""},
      // Without a mark: UTF-16 little-endian when zero bytes fill odd offsets.
      {"H\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0!\0"s, "Hello world!", ""},
      {"\xEF\xBB\xBFH\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0!\0"s, "Hello world!", ""},
      // Fifteen bytes are never taken for UTF-16.
      {"H\0e\0l\0l\0o\0 \0w\0o"s, "H\0e\0l\0l\0o\0 \0w\0o"s, ""},
      // Each run of invalid bytes becomes one space.
      {"a\xFF\xFE\xFD" "b\xC3(c\xED\xA0\x80", "a b (c ", bad},
      {"\xC0\xAF", " ", bad},  // overlong
  };
  for (const auto& c : cases) {
    auto [text, note] = decodeText(c.data);
    EXPECT_EQ(text, c.text) << c.data;
    EXPECT_EQ(note, c.note) << c.data;
  }
}

// Each run of bytes that is not UTF-8 became one space, as the decodeText cases show.
TEST(Read, TextFiles) {
  auto r = Read("notes.txt", "name: Jos\xE9, city: Ankara\xFF\xFE");
  EXPECT_EQ(r.Doc.Kind, "text");
  EXPECT_EQ(r.Doc.Text, "name: Jos , city: Ankara ");
  EXPECT_EQ(r.Doc.Note, "this file is not valid UTF-8, so parts of it were replaced before it was examined");

  std::string utf16 = "s\0e\0c\0r\0e\0t\0 \0v\0a\0l\0u\0e\0"s;
  EXPECT_EQ(Read("a.txt", utf16).Doc.Text, "secret value");
  // The same UTF-16 bytes hold zeros, so the textual test fails, and ".dat" is not a text
  // extension: sniff gives Unreadable and nothing is read.
  EXPECT_EQ(Read("a.dat", utf16).Doc.Kind, "");
}

// Each Ж is two bytes; after the leading "x" every character starts at an odd offset, so the one
// starting at kMaxText - 1 would be split and is dropped whole, leaving kMaxText - 1 bytes.
TEST(Read, CapCutsOnACharacterBoundary) {
  std::string cyr;
  while (cyr.size() < 3 * 1024 * 1024) cyr += "\xD0\x96";  // Ж
  cyr = "x" + cyr;  // puts the limit inside a character
  auto r = Read("a.txt", cyr);
  EXPECT_TRUE(r.Doc.Truncated);
  EXPECT_LE(r.Doc.Text.size(), kMaxText);
  EXPECT_EQ(r.Doc.Text.size(), kMaxText - 1);
  EXPECT_TRUE(isUTF8(r.Doc.Text));

  // Text of exactly kMaxText bytes is not cut: capText reports false and the size stays.
  std::string exact(kMaxText, 'a');
  EXPECT_FALSE(capText(exact));
  EXPECT_EQ(exact.size(), kMaxText);
}

}  // namespace
}  // namespace tessarydoc
