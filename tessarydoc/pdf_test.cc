#include "tessarydoc/pdf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "tessarydoc/testzip.h"
#include "tessarydoc/text.h"

namespace tessarydoc {
namespace {

using namespace std::string_literals;

const std::string kScan =
    "no text could be read out of this PDF. It may be a scan, which is a picture of a document rather than a "
    "document, so nothing in it was examined";
// Text was found and scanned, but much of it is not words.
const std::string kNoisy = "parts of this PDF could not be read as text, so anything in them may not have been examined";
const std::string kRaw = "this PDF was read without decompressing anything, so parts of it may not have been examined";

std::string deflate(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}

std::string pdfWith(const std::vector<std::string>& bodies) {
  std::string s = "%PDF-1.4\n";
  int n = 1;
  for (const auto& b : bodies) {
    s += std::to_string(n++) + " 0 obj\n<< /Length " + std::to_string(b.size()) + " /Filter /FlateDecode >>\nstream\r\n" +
         b + "\nendstream\nendobj\n";
  }
  return s + "%%EOF\n";
}

TEST(WritePDFText, LiteralStrings) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"BT (Hello \\(world\\)) Tj ET", "Hello (world) "},
      {"[(a (b) c)] TJ", "a b c "},
      {"(line\\none)", "linenone "},          // escapes are not decoded
      {"(\\101\\102)", "101102 "},            // nor octal ones
      {"(two\r\nlines)", "two  lines "},
      {"<48656C6C6F> Tj () Tj", ""},          // hexadecimal and empty strings give nothing
      {"(a))) (b", "a "},                     // depth never falls below zero; an open string is dropped
      {"(x\\", "" },
  };
  for (const auto& c : cases) {
    std::string b;
    writePDFText(b, c.content);
    EXPECT_EQ(b, c.want) << c.content;
  }
}

TEST(ReadPDF, CompressedStreams) {
  auto d = Read("a.pdf", pdfWith({deflate("BT (Contact) Tj (jane@example.com) Tj ET"), deflate("(second)")})).Doc;
  EXPECT_EQ(d.Kind, "pdf");
  EXPECT_EQ(d.Text, "Contact jane@example.com second ");
  EXPECT_EQ(d.Note, "");
}

TEST(ReadPDF, RawFileWhenStreamsAreNotZlib) {
  auto d = Read("a.pdf", pdfWith({"BT (plain words) Tj ET"})).Doc;
  EXPECT_EQ(d.Text, "plain words ");
  EXPECT_EQ(d.Note, kRaw);
}

TEST(ReadPDF, CorruptAndTruncatedStreams) {
  std::string good = deflate("(kept) (text)");
  // A stream cut short keeps what inflated before the cut.
  std::string cut = deflate("(early) " + std::string(100000, ' ') + "(late)");
  cut.resize(cut.size() / 2);
  // A body that starts with "x" but is not zlib is passed over.
  auto d = Read("a.pdf", pdfWith({"xnot zlib at all", cut, good})).Doc;
  EXPECT_EQ(d.Text, "early kept text ");
  EXPECT_EQ(d.Note, "");
}

TEST(ReadPDF, StreamsWithoutTextAndEncryption) {
  // Streams that inflate but hold no strings: the raw file is tried, and its
  // strings are only those outside the streams.
  auto d = Read("a.pdf", pdfWith({deflate("q 100 0 0 100 0 0 cm /Im1 Do Q")})).Doc;
  EXPECT_EQ(d.Text, "");
  EXPECT_EQ(d.Note, kScan);

  d = Read("a.pdf", "%PDF-1.4\n1 0 obj << /Encrypt 2 0 R >> endobj (visible)").Doc;
  EXPECT_EQ(d.Kind, "pdf");
  EXPECT_EQ(d.Text, "");
  EXPECT_EQ(d.Note, "this PDF is encrypted, so nothing in it could be examined");
}

TEST(FlateStreams, LimitsPerStreamAndCount) {
  // A stream inflating past 8 MiB is kept up to the limit.
  std::string huge = deflate(std::string(kMaxStreamInflated + 1000, 'A'));
  size_t seen = 0;
  size_t kept = flateStreams(pdfWith({huge}), [&](std::string_view body) {
    seen = body.size();
    return true;
  });
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(seen, kMaxStreamInflated);

  // At most 4096 bodies are kept.
  std::string tiny = deflate("(t)");
  std::vector<std::string> many(kMaxPDFStreams + 5, tiny);
  kept = flateStreams(pdfWith(many), [](std::string_view) { return true; });
  EXPECT_EQ(kept, kMaxPDFStreams);

  // Eight streams of 8 MiB spend the 64 MiB budget; the ninth is not inflated.
  std::vector<std::string> eight(9, huge);
  std::vector<size_t> sizes;
  flateStreams(pdfWith(eight), [&](std::string_view body) {
    sizes.push_back(body.size());
    return true;
  });
  EXPECT_EQ(sizes.size(), 8u);
}

TEST(ReadPDF, Fixtures) {
  using testing::fixture;
  const std::string iban = "TR33 0006 1005 1978 6457 8413 26", card = "4111 1111 1111 1111";
  const std::string gsCard = "Customer card 4539 1488 0343 6467";
  struct Case {
    std::string file;
    bool outside;  // the outside reader is there
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
    std::string note;
  } cases[] = {
      // With the outside reader: the text as a viewer shows it.
      {"letter-flate.pdf", true, {"jane.doe@example.com"}, {}, ""},
      {"letter-plain.pdf", true, {"jane.doe@example.com"}, {}, ""},
      {"letter-encrypted.pdf", true, {}, {}, "this PDF is encrypted, so nothing in it could be examined"},
      {"scan.pdf", true, {}, {}, kScan},
      {"notes-soffice.pdf", true, {iban, card}, {}, ""},
      {"page-chromium.pdf", true, {iban, card}, {}, ""},
      // Its font subset leaves the walk with only the character map's
      // "Adobe UCS", which reads as words.
      {"claim-soffice.pdf", true, {"5425 5075 2917 0342", "jane.doe@northwind-traders.com"}, {"Adobe UCS"}, ""},
      {"card-gs-font.pdf", true, {gsCard}, {}, ""},
      // Pages that are JPEG pictures: the outside reader finds no text, and
      // the walk only the picture's bytes, which are scanned all the same.
      {"scan-jpeg.pdf", true, {}, {}, kNoisy},
      // Without it: the literal strings, kept even beside a font program's
      // bytes and scanned, with a note that parts could not be read when
      // they are mostly noise; the scan note only when nothing was read.
      {"letter-flate.pdf", false, {"Dear team, Contact jane.doe@example.com for the report. "}, {}, ""},
      {"letter-plain.pdf", false, {"jane.doe@example.com"}, {}, kRaw},
      {"letter-encrypted.pdf", false, {}, {}, "this PDF is encrypted, so nothing in it could be examined"},
      {"card-gs-font.pdf", false, {gsCard}, {}, kNoisy},
      {"notes-soffice.pdf", false, {}, {}, kNoisy},
      {"scan.pdf", false, {}, {}, kScan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.outside ? " with the outside reader" : " without it"));
    std::string data = fixture(c.file);
    ASSERT_FALSE(data.empty());
    Doc d = readPDF(data, c.outside ? PDFText{} : PDFText{.Program = ""});
    EXPECT_EQ(d.Kind, "pdf");
    EXPECT_EQ(d.Note, c.note);
    for (const auto& want : c.contains) EXPECT_NE(d.Text.find(want), std::string::npos) << want;
    for (const auto& not_ : c.lacks) EXPECT_EQ(d.Text.find(not_), std::string::npos) << not_;
    if (c.file == "letter-encrypted.pdf" || c.file == "scan.pdf") {
      EXPECT_EQ(d.Text, "");
    }
  }
  // Read goes through the outside reader.
  EXPECT_NE(Read("c.pdf", fixture("claim-soffice.pdf")).Doc.Text.find("5425 5075 2917 0342"), std::string::npos);
}

TEST(ReadableText, WordsPassNoiseDoesNot) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Dear team, Contact jane.doe@example.com for the report. ", true},
      {"Müşteri numarası: 12345678901, İstanbul şubesi\n", true},
      {"1.234,56 7,8% 9.876,54 12.345,67\n", true},
      {"7 ", false},                                   // a stray string from a picture's bytes
      {"", false},
      {" \n\f ", false},
      {"'&%$#\"!*+,-./ ()[]{}<>;:=?@ abc ", false},     // a font program's printable stretch
      {"Contact \x01\x02\x03\x1f\x18 jane\x80\x81\xfe\xff", false},
      {"Mostly words here with one \xff stray byte in a long enough sentence of text to carry it well", true},
  };
  for (const auto& c : cases) EXPECT_EQ(readableText(c.text), c.want) << base::Quote(c.text);

  // Noise that reads as strings: random bytes inside parentheses.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 4000; i++) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 24);
  }
  std::string b;
  writePDFText(b, "(" + noise + ")");
  EXPECT_FALSE(readableText(b));
}

// A directory with fake programs, put first on PATH while it lives.
class FakePath {
 public:
  FakePath() {
    dir_ = std::filesystem::temp_directory_path() / ("qvdoc-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_).c_str(), 1);
  }
  ~FakePath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void program(const std::string& name, const std::string& script) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

// When the outside reader is missing, fails, hangs or gives a blank page, the
// walk's text is used: a card drawn with an embedded font is still found.
TEST(ReadPDF, OutsideReaderThatFailsHangsOrIsMissing) {
  using namespace std::chrono_literals;
  std::string gs = testing::fixture("card-gs-font.pdf");
  ASSERT_FALSE(gs.empty());
  const std::string card = "Customer card 4539 1488 0343 6467";
  FakePath fake;
  struct Case {
    std::string what, script;
  } cases[] = {
      {"fails", "cat >/dev/null; echo 'Syntax Error' >&2; exit 1"},
      {"hangs", "exec sleep 30"},
      {"gives a blank page", "cat >/dev/null; printf '\\n\\f'"},
  };
  for (const auto& c : cases) {
    fake.program("pdftotext", c.script);
    auto start = std::chrono::steady_clock::now();
    Doc d = readPDF(gs, PDFText{"pdftotext", 1s});
    EXPECT_NE(d.Text.find(card), std::string::npos) << c.what;
    EXPECT_EQ(d.Note, kNoisy) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
  }
  // Absent altogether.
  Doc d = readPDF(gs, PDFText{fake.path("no-such-reader"), 1s});
  EXPECT_NE(d.Text.find(card), std::string::npos);
  EXPECT_EQ(d.Note, kNoisy);

  // What it gives is the text, noise included, and is scanned as it is.
  fake.program("pdftotext", "cat >/dev/null; printf '\\001\\002(&%%$#\\377\\376 7'");
  d = readPDF(gs, PDFText{"pdftotext", 1s});
  EXPECT_EQ(d.Text.find(card), std::string::npos);
  EXPECT_FALSE(d.Text.empty());
  EXPECT_EQ(d.Note, kNoisy);

  // An encrypted PDF is never handed over.
  fake.program("pdftotext", "touch " + fake.path("ran") + "; echo Secret words here");
  d = Read("e.pdf", testing::fixture("letter-encrypted.pdf")).Doc;
  EXPECT_EQ(d.Note, "this PDF is encrypted, so nothing in it could be examined");
  EXPECT_FALSE(std::filesystem::exists(fake.path("ran")));

  // Its text is capped like any other.
  fake.program("pdftotext", "cat >/dev/null; yes 'Card number 4111 1111 1111 1111'");
  d = Read("a.pdf", gs).Doc;
  EXPECT_TRUE(d.Truncated);
  EXPECT_EQ(d.Text.size(), kMaxText);
  EXPECT_EQ(d.Note, "");
}

}  // namespace
}  // namespace tessarydoc
