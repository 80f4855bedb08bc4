#include "tessarydoc/pdf.h"

#include <gtest/gtest.h>
#include <zlib.h>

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
  struct Case {
    std::string file, contains, note;
  } cases[] = {
      {"letter-flate.pdf", "jane.doe@example.com", ""},
      {"letter-plain.pdf", "jane.doe@example.com", kRaw},
      {"letter-encrypted.pdf", "", "this PDF is encrypted, so nothing in it could be examined"},
      {"scan.pdf", "", kScan},
  };
  for (const auto& c : cases) {
    std::string data = fixture(c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    auto d = Read(c.file, data).Doc;
    EXPECT_EQ(d.Kind, "pdf") << c.file;
    EXPECT_EQ(d.Note, c.note) << c.file;
    if (c.contains.empty()) {
      EXPECT_EQ(base::TrimSpace(d.Text), "") << c.file;
    } else {
      EXPECT_NE(d.Text.find(c.contains), std::string::npos) << c.file << ": " << d.Text;
    }
  }
}

}  // namespace
}  // namespace tessarydoc
