#include "tessarydoc/mask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/process.h"

#include "tessarydoc/testzip.h"
#include "tessarydoc/text.h"
#include "tessarydoc/zipdoc.h"

namespace tessarydoc {
namespace {

using namespace std::string_literals;
using testing::Entry;
using testing::fixture;
using testing::listZip;
using testing::makeZip;
using testing::redaction;

const std::string kNotAll = "not everything found in this file could be taken out, so it was not rewritten";

// A redaction that must not be reached.
std::pair<std::string, bool> never(std::string_view t) {
  ADD_FAILURE() << "redaction called on " << t;
  return {std::string(t), true};
}

const char* kTypes = R"(<?xml version="1.0"?><Types xmlns="t"><Default Extension="xml" ContentType="application/xml"/></Types>)";

std::string docx(const std::string& body, const std::string& styles = "<w:styles xmlns:w=\"w\"/>",
                 const std::string& rels = "<Relationships/>") {
  return makeZip({{"[Content_Types].xml", kTypes},
                  {"_rels/.rels", rels},
                  {"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>" + body +
                                            "</w:t></w:r></w:p></w:body></w:document>"},
                  {"word/styles.xml", styles}});
}

TEST(MaskText, Outcomes) {
  auto r = redaction();
  auto m = Mask("notes.txt", "\xEF\xBB\xBFwrite to jane.doe@example.com today", r);
  EXPECT_TRUE(m.Changed);
  EXPECT_EQ(m.Note, "");
  EXPECT_EQ(m.Data, "\xEF\xBB\xBFwrite to [REDACTED:email] today");

  m = Mask("notes.txt", "nothing to see", r);
  EXPECT_FALSE(m.Changed);
  EXPECT_EQ(m.Data, "");
  EXPECT_EQ(m.Note, "");
}

TEST(MaskText, Refusals) {
  const std::string utf16 = "this file is written in UTF-16 and writing it back as ordinary text would change every byte in it";
  struct Case {
    std::string name, data, note;
  } cases[] = {
      {"a.txt", "\xFF\xFEj\0a\0n\0e\0@\0x\0.\0c\0o\0m\0"s, utf16},
      {"a.txt", "\xFE\xFF\0j"s, utf16},
      {"a.txt", "j\0a\0n\0e\0.\0d\0o\0e\0@\0x\0.\0c\0o\0m\0"s, utf16},
      {"a.txt", "\xEF\xBB\xBFj\0a\0n\0e\0.\0d\0o\0e\0@\0x\0.\0c\0o\0m\0"s, utf16},
      {"a.txt", "jane.doe@example.com \xFF", "this file is not written in a text encoding this can write back unchanged"},
  };
  for (const auto& c : cases) {
    auto m = Mask(c.name, c.data, never);
    EXPECT_EQ(m.Note, c.note) << c.data;
    EXPECT_FALSE(m.Changed);
    EXPECT_EQ(m.Data, "");
  }
}

// A text file of any length is masked whole: values deep in its middle are
// taken out and every other byte is handed back as it was.
TEST(MaskText, LongTextMaskedWhole) {
  std::string text;
  for (int i = 0; text.size() < 700000; i++) text += "row " + std::to_string(i) + ",an ordinary entry,42\n";
  const std::string row = "jane.doe@example.com,4111 1111 1111 1111\n";
  text.insert(text.find('\n', text.size() / 2) + 1, row);
  auto m = Mask("big.csv", "\xEF\xBB\xBF" + text, redaction());
  ASSERT_EQ(m.Note, "");
  ASSERT_TRUE(m.Changed);
  std::string want = text;
#ifdef QV_HAVE_QVDETECT
  want.replace(want.find(row), row.size(), "[REDACTED:email],[REDACTED:card]\n");
#else
  want.replace(want.find(row), row.size(), "[REDACTED:email],4111 1111 1111 1111\n");
#endif
  EXPECT_EQ(m.Data, "\xEF\xBB\xBF" + want);
}

TEST(MaskText, RefusesWhatTheRedactionLeftBehind) {
  // A redaction that stops early (as the engine does after 100 distinct
  // values of one detector) must not give a "masked" file that still holds
  // values.
  auto firstOnly = [](std::string_view t) {
    std::string s(t);
    size_t at = s.find("jane");
    if (at == std::string::npos) return std::pair<std::string, bool>{s, false};
    s.replace(at, 4, "[REDACTED:name]");
    return std::pair<std::string, bool>{s, true};
  };
  auto m = Mask("a.txt", "jane and jane", firstOnly);
  EXPECT_EQ(m.Note, kNotAll);
  EXPECT_FALSE(m.Changed);
  EXPECT_EQ(m.Data, "");
  EXPECT_TRUE(Mask("a.txt", "jane and joan", firstOnly).Changed);

#ifdef QV_HAVE_QVDETECT
  std::string many;
  for (int i = 0; i < 120; i++) many += "person" + std::to_string(i) + "@example.com\n";
  EXPECT_EQ(Mask("a.txt", many, redaction()).Note, kNotAll);
#endif
}

TEST(Mask, FormatRefusals) {
  struct Case {
    std::string name, data, note;
  } cases[] = {
      {"a.txt", "", "the file was empty"},
      {"a.pdf", "%PDF-1.4 (jane.doe@example.com)",
       "a PDF keeps its words inside its own drawing instructions, and taking a value out of one without leaving it "
       "in the file is not something this can do"},
      {"a.rtf", "{\\rtf1 jane.doe@example.com}",
       "this is an RTF, and its words are wrapped in formatting this cannot rewrite without changing the document"},
      {"a.png", "\x89PNG\r\n\x1a\n", "this is not a format this can rewrite, so nothing could be taken out of it"},
      {"a.bin", "\x01\x02\0"s, "this is not a format this can rewrite, so nothing could be taken out of it"},
      {"a.zip", "PK\x03\x04 broken"s,
       "this file looks like an archive and could not be opened, so nothing in it could be taken out"},
      {"a.zip", makeZip({{"notes.txt", "jane.doe@example.com"}}),
       "this is an archive rather than a document, and rewriting files inside somebody's zip is not something this does"},
  };
  for (const auto& c : cases) {
    auto m = Mask(c.name, c.data, never);
    EXPECT_EQ(m.Note, c.note) << c.name;
    EXPECT_FALSE(m.Changed);
    EXPECT_EQ(m.Data, "");
  }
  auto m = Mask("big.txt", std::string(kMaxInput + 1, 'a'), never);
  EXPECT_EQ(m.Note, "the file is larger than this reads, so nothing in it could be taken out");
}

TEST(MaskZip, PartLimits) {
  std::vector<Entry> many = {{"[Content_Types].xml", kTypes}};
  for (int i = 0; i < 512; i++) many.push_back({"p" + std::to_string(i) + ".xml", "<x/>", true});
  auto m = Mask("big.docx", makeZip(many), never);
  EXPECT_EQ(m.Note, "this document has more parts than this opens, so nothing in it could be taken out");

  m = Mask("big.docx", makeZip({{"[Content_Types].xml", kTypes}, {"word/media/blob.bin", std::string(kMaxPart + 1, 'a')}}),
           never);
  EXPECT_EQ(m.Note, "a part of this document could not be opened, so it was not rewritten");
}

// Rewrites a real document and checks that the package is the same but for
// the text parts: those named must have been rewritten, the others may be
// (the engine may find something in generator names), and parts that are not
// text parts are copied byte for byte.
void roundTrip(const std::string& file, const std::vector<std::string>& rewritten) {
  SCOPED_TRACE(file);
  std::string in = fixture(file);
  ASSERT_FALSE(in.empty());
  auto m = Mask(file, in, redaction());
  ASSERT_EQ(m.Note, "");
  ASSERT_TRUE(m.Changed);
  auto before = listZip(in), after = listZip(m.Data);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].method, before[i].method) << before[i].name;
    bool masked = std::find(rewritten.begin(), rewritten.end(), before[i].name) != rewritten.end();
    if (before[i].name == "Thumbnails/thumbnail.png") {
      // The first page as it was is not handed back: a blank of the same size.
      EXPECT_NE(after[i].data, before[i].data);
      EXPECT_EQ(after[i].data.substr(0, 24), blankPicture(before[i].data)->substr(0, 24));
      EXPECT_EQ(after[i].data.substr(12, 12), before[i].data.substr(12, 12));  // "IHDR", width, height
      continue;
    }
    if (!isXMLPart(before[i].name) && !before[i].name.ends_with(".rels")) {
      EXPECT_EQ(after[i].data, before[i].data) << before[i].name;
    }
    if (!masked) continue;
    EXPECT_NE(after[i].data, before[i].data) << before[i].name;
    EXPECT_EQ(after[i].data.find("@example."), std::string::npos) << after[i].data;
    EXPECT_NE(after[i].data.find("[REDACTED:"), std::string::npos) << after[i].data;
    // Markup around the text is kept byte for byte: only the value changed.
    std::string back = after[i].data;
    EXPECT_EQ(back.substr(0, 200), before[i].data.substr(0, 200));
  }
  auto d = Read(file, m.Data).Doc;
  EXPECT_EQ(d.Text.find("@example."), std::string::npos) << d.Text;
  EXPECT_EQ(d.Kind, "office");
}

TEST(MaskZip, RoundTripsRealDocuments) {
  roundTrip("letter.docx", {"word/document.xml", "word/header1.xml"});
  roundTrip("sheet.xlsx", {"xl/sharedStrings.xml"});
  roundTrip("slides.pptx", {"ppt/slides/slide1.xml"});
  roundTrip("memo.odt", {"content.xml"});

  // The word-processing part keeps its compatibility markers and prefixes.
  auto m = Mask("letter.docx", fixture("letter.docx"), redaction());
  for (const auto& e : listZip(m.Data)) {
    if (e.name != "word/document.xml") continue;
    EXPECT_NE(e.data.find(R"(mc:Ignorable="w14 wp14 w15")"), std::string::npos);
    EXPECT_NE(e.data.find("<w:t>Contact [REDACTED:email] for the report.</w:t>"), std::string::npos) << e.data;
  }
  // An open document keeps its stored "mimetype" first.
  auto odt = listZip(Mask("memo.odt", fixture("memo.odt"), redaction()).Data);
  ASSERT_FALSE(odt.empty());
  EXPECT_EQ(odt[0].name, "mimetype");
  EXPECT_EQ(odt[0].method, ZIP_CM_STORE);
}

TEST(MaskZip, RefusesWhatStillCarriesAValue) {
  // The open document's page header lives in styles.xml, which is copied as
  // it is: handing it back would hand back the header's address.
  auto m = Mask("letter.odt", fixture("letter.odt"), redaction());
  EXPECT_EQ(m.Note, kNotAll);
  EXPECT_FALSE(m.Changed);
  EXPECT_EQ(m.Data, "");

  // The same when the body is clean and only the copied part holds a value.
  std::string styles = "<w:styles xmlns:w=\"w\"><w:name>boss@example.org</w:name></w:styles>";
  m = Mask("a.docx", docx("jane.doe@example.com", styles), redaction());
  EXPECT_EQ(m.Note, kNotAll);
  m = Mask("a.docx", docx("clean", styles), redaction());
  EXPECT_EQ(m.Note, kNotAll);

  // A value in a relationship's attribute is not text: nothing to take out.
  m = Mask("a.docx", docx("clean", "<w:styles/>", R"(<Relationships><R Target="mailto:jane.doe@example.com"/></Relationships>)"),
           redaction());
  EXPECT_EQ(m.Note, "");
  EXPECT_FALSE(m.Changed);
}

TEST(MaskZip, PartsThatAreNotStrictXMLAreCopied) {
  std::string loose = "<w:hdr xmlns:w=\"w\"><w:t>a&nbsp;b</w:t></w:hdr>";
  std::string zip = makeZip({{"[Content_Types].xml", kTypes},
                             {"word/header1.xml", loose},
                             {"word/document.xml", "<w:document xmlns:w=\"w\"><w:t>jane.doe@example.com</w:t></w:document>"}});
  auto m = Mask("a.docx", zip, redaction());
  ASSERT_TRUE(m.Changed) << m.Note;
  auto parts = listZip(m.Data);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].data, loose);
}

TEST(IsXMLPart, Names) {
  for (const char* n : {"word/document.xml", "word/header1.xml", "xl/sharedStrings.xml", "ppt/slides/slide1.xml",
                        "content.xml", "docProps/core.xml", "ppt/theme/theme2.xml"}) {
    EXPECT_TRUE(isXMLPart(n)) << n;
  }
  for (const char* n : {"_rels/.rels", "word/_rels/document.xml.rels", "styles.xml", "[Content_Types].xml",
                        "word/styles.xml", "ppt/theme/theme1.xml", "word/settings.xml", "word/fontTable.xml",
                        "word/webSettings.xml", "mimetype", "a.txt", "x/_RELS/y.xml"}) {
    EXPECT_FALSE(isXMLPart(n)) << n;
  }
}

TEST(MaskXML, TextNodes) {
  auto r = redaction();
  struct Case {
    std::string in, want;
    bool changed;
  } cases[] = {
      // Only the text node's bytes change; quoting, prefixes and spacing stay.
      {"<?xml version='1.0'?>\n<a:x xmlns:a='u' a:k = 'v' ><a:t>mail jane.doe@example.com</a:t><a:e/></a:x>",
       "<?xml version='1.0'?>\n<a:x xmlns:a='u' a:k = 'v' ><a:t>mail [REDACTED:email]</a:t><a:e/></a:x>", true},
      // References inside the node are part of it; the rewrite is escaped.
      {"<t>&lt;jane.doe@example.com&gt; &amp; co</t>", "<t>&lt;[REDACTED:email]&gt; &amp; co</t>", true},
      // A CDATA section is a node of its own.
      {"<t>x <![CDATA[jane.doe@example.com <b>]]> y</t>", "<t>x [REDACTED:email] &lt;b&gt; y</t>", true},
      // A comment splits nodes and stays.
      {"<t>jane.doe@<!-- c -->example.com</t>", "<t>jane.doe@<!-- c -->example.com</t>", false},
      // Blank nodes are not redacted; nothing found leaves the bytes as given.
      {"<t>  \n </t>", "<t>  \n </t>", false},
      // Not strict XML, or a document type: as given.
      {"<t>jane.doe@example.com &nbsp;</t>", "<t>jane.doe@example.com &nbsp;</t>", false},
      {"<t>jane.doe@example.com</u>", "<t>jane.doe@example.com</u>", false},
      {"<!DOCTYPE t [<!ENTITY e 'jane.doe@example.com'>]><t>&e;</t>",
       "<!DOCTYPE t [<!ENTITY e 'jane.doe@example.com'>]><t>&e;</t>", false},
  };
  for (const auto& c : cases) {
    auto p = maskXML(c.in, r);
    EXPECT_EQ(p.Data, c.want) << c.in;
    EXPECT_EQ(p.Changed, c.changed) << c.in;
    EXPECT_FALSE(p.Refused) << c.in;
  }
}

}  // namespace
}  // namespace tessarydoc

namespace tessarydoc {
namespace {

const std::string kCardNo = "4111 1111 1111 1111", kIBAN = "TR33 0006 1005 1978 6457 8413 26",
                  kMail = "jane.doe@example.com", kBoss = "boss@example.org", kTCKN = "12345678950";

// Takes out exactly the values the fixtures hold, so that these tests are
// about where documents keep text rather than about the detectors.
Redaction knownValues() {
  return [](std::string_view t) {
    static const std::pair<std::string, std::string> values[] = {
        {kCardNo, "card"}, {kIBAN, "iban"}, {kMail, "email"}, {kBoss, "email"}, {kTCKN, "tckn"}};
    std::string s(t);
    bool changed = false;
    for (const auto& [v, kind] : values) {
      for (size_t at; (at = s.find(v)) != std::string::npos; changed = true) s.replace(at, v.size(), "[REDACTED:" + kind + "]");
    }
    return std::pair<std::string, bool>{std::move(s), changed};
  };
}

struct OfficeCase {
  std::string file;
  std::vector<std::string> values;  // what LibreOffice put in it
  bool refused;                     // a value sits where no marker can go
};

// Documents written by LibreOffice in both families, one per place a value
// can sit (see testdata/make-office.sh).
const std::vector<OfficeCase>& officeCases() {
  static const std::vector<OfficeCase> cases = {
      // Values split by formatting, after a tab, and in a link's target.
      {"runs.odt", {kCardNo, kIBAN, kMail}, false},
      {"runs.docx", {kCardNo, kIBAN, kMail}, false},
      // A rich-text cell, a link in a cell, a sheet name.
      {"cells.ods", {kCardNo, kMail, kBoss}, false},
      {"cells.xlsx", {kCardNo, kMail, kBoss}, false},
      // A number cell and a formula's result: no marker can go there.
      {"number.ods", {kTCKN}, true},
      {"number.xlsx", {kTCKN}, true},
      {"formula.ods", {kMail}, true},
      {"formula.xlsx", {kMail}, true},
      {"slide-runs.odp", {kCardNo}, false},
      {"slide-runs.pptx", {kCardNo}, false},
  };
  return cases;
}

TEST(OfficeDocuments, ReadFindsEveryValueAndMaskLeavesNone) {
  for (const auto& c : officeCases()) {
    SCOPED_TRACE(c.file);
    std::string in = fixture(c.file);
    ASSERT_FALSE(in.empty());
    auto d = Read(c.file, in).Doc;
    EXPECT_EQ(d.Kind, "office");
    for (const auto& v : c.values) EXPECT_NE(d.Text.find(v), std::string::npos) << v << " in\n" << d.Text;
    // The producing program's name and version are not the person's words.
    EXPECT_EQ(d.Text.find("LibreOffice"), std::string::npos) << d.Text;

    auto m = Mask(c.file, in, knownValues());
    if (c.refused) {
      EXPECT_EQ(m.Note, kNotAll);
      EXPECT_FALSE(m.Changed);
      continue;
    }
    ASSERT_EQ(m.Note, "");
    ASSERT_TRUE(m.Changed);
    // Nowhere in the copy: not in what reading sees, not in any part's bytes.
    auto back = Read(c.file, m.Data).Doc;
    for (const auto& v : c.values) EXPECT_EQ(back.Text.find(v), std::string::npos) << v << " in\n" << back.Text;
    auto before = listZip(in), after = listZip(m.Data);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < after.size(); i++) {
      EXPECT_EQ(after[i].name, before[i].name);
      for (const auto& v : c.values) EXPECT_EQ(after[i].data.find(v), std::string::npos) << v << " in " << after[i].name;
      if (after[i].name.starts_with("Thumbnails/")) {
        EXPECT_NE(after[i].data, before[i].data);
      }
    }
  }
}

TEST(OfficeDocuments, InsideAZipAndEncrypted) {
  // A document sent inside a folder is read as the document it is.
  auto d = Read("nested.zip", fixture("nested.zip")).Doc;
  EXPECT_EQ(d.Kind, "archive");
  EXPECT_EQ(d.Note, "");
  for (const auto& v : {kCardNo, kIBAN, kMail}) EXPECT_NE(d.Text.find(v), std::string::npos) << v << " in\n" << d.Text;
  EXPECT_EQ(d.Text.find("word/"), std::string::npos);  // not its bytes
  // One level deep: a document in a document in a zip is skipped, and said so.
  std::string twice = makeZip({{"a/nested.zip.docx", makeZip({{"[Content_Types].xml", kTypes},
                                                               {"inner.docx", fixture("runs.docx")}})},
                               {"b.txt", "x"}});
  d = Read("twice.zip", twice).Doc;
  EXPECT_EQ(d.Text.find(kCardNo), std::string::npos);
  EXPECT_EQ(d.Note, "parts of this file were too large or unreadable and were skipped, so anything in them was not examined");

  // A password-protected open document: its manifest declares encryption
  // and its parts are ciphertext.
  const std::string encrypted = "this document is encrypted, so nothing in it could be examined";
  std::string odt = makeZip({{"mimetype", "application/vnd.oasis.opendocument.text", true},
                             {"content.xml", "\x8f\x12\xa0\x33<>(jane)\x01\x02 ciphertext 4111"},
                             {"META-INF/manifest.xml",
                              R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"><manifest:encryption-data manifest:checksum-type="SHA1/1K"/></manifest:file-entry></manifest:manifest>)"}});
  d = Read("secret.odt", odt).Doc;
  EXPECT_EQ(d.Kind, "office");
  EXPECT_EQ(d.Text, "");
  EXPECT_EQ(d.Note, encrypted);
  auto m = Mask("secret.odt", odt, redaction());
  EXPECT_EQ(m.Note, "this document is encrypted, so nothing in it could be taken out");

  // A password-protected open-XML file is a compound file holding the package.
  std::string cfb = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(504, '\0');
  for (char ch : std::string("EncryptedPackage")) cfb += std::string{ch, '\0'};
  cfb += std::string(300, '\x7f');
  d = Read("secret.docx", cfb).Doc;
  EXPECT_EQ(d.Kind, "office");
  EXPECT_EQ(d.Text, "");
  EXPECT_EQ(d.Note, encrypted);
  // An older binary document is still not read.
  d = Read("old.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(600, 'x')).Doc;
  EXPECT_EQ(d.Kind, "");
  EXPECT_EQ(d.Note, "this is not a format this can read, so it was recorded by name and size only");
}

// Across runs, the marker goes into the first run the value touches and the
// rest of the value leaves the runs after it; a value held where a marker
// cannot go refuses the part.
TEST(MaskXML, LinesAndAttributes) {
  auto r = redaction();
  struct Case {
    std::string in, want;
    bool refused;
  } cases[] = {
      {"<w:p><w:r><w:t>Card </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>4111 1111</w:t></w:r><w:r><w:t> 1111 1111 ok</w:t></w:r></w:p>",
       "<w:p><w:r><w:t>Card </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>[REDACTED:card]</w:t></w:r><w:r><w:t> ok</w:t></w:r></w:p>",
       false},
      // The value starts inside the first run and ends inside the third.
      {"<text:p>mail jane.<text:span>doe@exa</text:span>mple.com now</text:p>",
       "<text:p>mail [REDACTED:email]<text:span></text:span> now</text:p>", false},
      // Runs around a tab stay; the value after it is masked.
      {"<text:p>IBAN<text:tab/>TR33 0006 <text:span>1005 1978</text:span> 6457 8413 26</text:p>",
       "<text:p>IBAN<text:tab/>[REDACTED:iban]<text:span></text:span></text:p>", false},
      // Shown attributes: a link target, a string value, a sheet name (kept
      // to what sheet names may hold).
      {R"(<text:a xlink:href="mailto:jane.doe@example.com">x</text:a>)",
       R"(<text:a xlink:href="mailto:[REDACTED:email]">x</text:a>)", false},
      {R"(<table:table table:name='jane.doe@example.com'><table:table-cell office:value-type="string" office:string-value="jane.doe@example.com"/></table:table>)",
       R"(<table:table table:name='(REDACTED-email)'><table:table-cell office:value-type="string" office:string-value="[REDACTED:email]"/></table:table>)",
       false},
      {R"(<Relationship Id="r" Target="mailto:jane.doe@example.com" TargetMode="External"/>)",
       R"(<Relationship Id="r" Target="mailto:[REDACTED:email]" TargetMode="External"/>)", false},
      {R"(<c t="inlineStr"><is><r><t>jane.doe@</t></r><r><t>example.com</t></r></is></c>)",
       R"(<c t="inlineStr"><is><r><t>[REDACTED:email]</t></r><r><t></t></r></is></c>)", false},
      // Numbers and formulas refuse.
      {R"(<c r="B1" t="n"><v>12345678950</v></c>)", "", true},
      {R"(<c r="A1" t="str"><f>"jane.doe@"&amp;"example.com"</f><v>jane.doe@example.com</v></c>)", "", true},
      {R"(<table:table-cell office:value-type="float" office:value="12345678950"><text:p>12345678950</text:p></table:table-cell>)",
       "", true},
      {R"x(<table:table-cell table:formula="of:=CONCATENATE(&quot;jane.doe@&quot;;&quot;example.com&quot;)" office:value-type="string" office:string-value="jane.doe@example.com"><text:p>jane.doe@example.com</text:p></table:table-cell>)x",
       "", true},
      // The generator is not content and is not touched.
      {"<meta:generator>LibreOffice/7.4.7.2$Linux</meta:generator>", "<meta:generator>LibreOffice/7.4.7.2$Linux</meta:generator>",
       false},
  };
  for (const auto& c : cases) {
    auto p = maskXML(c.in, r);
    EXPECT_EQ(p.Refused, c.refused) << c.in;
    if (!c.refused) {
      EXPECT_EQ(p.Data, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace tessarydoc

namespace tessarydoc {
namespace {

// Every masked copy still opens in LibreOffice, and what it shows holds the
// markers and none of the values. One start of LibreOffice for all of them.
TEST(OfficeDocuments, MaskedCopiesOpenInLibreOffice) {
  if (!base::LookPath("soffice")) GTEST_SKIP() << "soffice is not installed, so masked copies are not reopened";
  auto dir = std::filesystem::temp_directory_path() / ("qvdoc-reopen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home");
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  std::vector<std::string> names;
  base::Command c;
  c.Path = "soffice";
  c.Args = {"--headless", "--norestore", "--convert-to", "pdf", "--outdir", (dir / "out").string()};
  for (const auto& oc : officeCases()) {
    if (oc.refused) continue;
    auto m = Mask(oc.file, fixture(oc.file), knownValues());
    ASSERT_TRUE(m.Changed) << oc.file;
    // Both families share base names; each copy gets its own, and so its own PDF.
    std::string ext = oc.file.substr(oc.file.rfind('.') + 1);
    std::string copy = oc.file.substr(0, oc.file.rfind('.')) + "-" + ext;
    std::ofstream((dir / (copy + "." + ext)).string(), std::ios::binary) << m.Data;
    c.Args.push_back((dir / (copy + "." + ext)).string());
    names.push_back(copy);
  }
  c.Env = base::WithEnv(base::Environ(), "HOME", (dir / "home").string());
  c.Timeout = std::chrono::seconds(120);
  c.CombineOutput = true;
  auto r = base::Run(c);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->TimedOut);
  size_t k = 0;
  for (const auto& oc : officeCases()) {
    if (oc.refused) continue;
    SCOPED_TRACE(oc.file);
    std::string pdf = testing::readFile((dir / "out" / (names[k++] + ".pdf")).string());
    ASSERT_FALSE(pdf.empty()) << r->Stdout;
    auto d = Read("x.pdf", pdf).Doc;
    EXPECT_NE(d.Text.find("REDACTED"), std::string::npos) << d.Text;
    for (const auto& v : oc.values) EXPECT_EQ(d.Text.find(v), std::string::npos) << v << " in\n" << d.Text;
  }
}

}  // namespace
}  // namespace tessarydoc

namespace tessarydoc {
namespace {

// A rewritten document's first-page thumbnail becomes a blank picture of the
// same format and size; a document with nothing to take out keeps its own.
TEST(MaskZip, ThumbnailsBecomeBlank) {
  // A real JPEG: the page picture inside the scanned PDF fixture.
  std::string pdf = fixture("scan-jpeg.pdf");
  size_t s = pdf.find("\xFF\xD8\xFF"), e = pdf.find("\xFF\xD9", s);
  ASSERT_NE(s, std::string::npos);
  ASSERT_NE(e, std::string::npos);
  std::string jpeg = pdf.substr(s, e + 2 - s);
  std::string png;
  for (const auto& e : listZip(fixture("runs.odt"))) {
    if (e.name == "Thumbnails/thumbnail.png") png = e.data;
  }
  ASSERT_FALSE(png.empty());
  struct Case {
    std::string name, picture, magic;
  } cases[] = {
      {"docProps/thumbnail.jpeg", jpeg, "\xFF\xD8\xFF"},
      {"Thumbnails/thumbnail.png", png, "\x89PNG"},
      {"docProps/thumbnail.emf", "\x01\0\0\0 metafile"s, "\x89PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool found : {true, false}) {
      std::string zip = makeZip({{"[Content_Types].xml", kTypes},
                                 {c.name, c.picture},
                                 {"word/document.xml", found ? "<w:t>jane.doe@example.com</w:t>" : "<w:t>clean</w:t>"}});
      auto m = Mask("a.docx", zip, redaction());
      ASSERT_EQ(m.Changed, found);
      if (!found) continue;
      auto parts = listZip(m.Data);
      ASSERT_EQ(parts.size(), 3u);
      EXPECT_EQ(parts[1].name, c.name);
      EXPECT_NE(parts[1].data, c.picture);
      EXPECT_TRUE(parts[1].data.starts_with(c.magic));
      // Blanking the blank gives it again: the size was kept.
      EXPECT_EQ(*blankPicture(parts[1].data), parts[1].data);
    }
  }
  // A made-up PNG header: the blank has its 48 by 32.
  EXPECT_EQ(blankPicture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x30\0\0\0\x20"s)->substr(16, 8), "\0\0\0\x30\0\0\0\x20"s);
}

}  // namespace
}  // namespace tessarydoc
