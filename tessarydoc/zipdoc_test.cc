#include "tessarydoc/zipdoc.h"

#include <gtest/gtest.h>

#include <string>

#include "tessarydoc/testzip.h"
#include "tessarydoc/text.h"

namespace tessarydoc {
namespace {

using testing::Entry;
using testing::fixture;
using testing::makeZip;

std::string xmlText(std::string_view xml, const std::vector<std::string>& shared = {}) {
  std::string b;
  writeXMLText(b, xml, shared);
  return b;
}

TEST(WriteXMLText, DocumentsSpreadsheetsAndSlides) {
  struct Case {
    std::string xml, want;
  } cases[] = {
      // A paragraph's runs joined as they stand, a line feed at each
      // paragraph's start and end.
      {R"(<w:document xmlns:w="x"><w:body><w:p><w:r><w:t>Hello </w:t></w:r><w:r><w:t xml:space="preserve"> world</w:t></w:r></w:p></w:body></w:document>)",
       "\nHello  world\n\n"},
      {"<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>4111 11</w:t></w:r><w:r><w:t>11 1111</w:t></w:r></w:p>", "\n4111 1111 1111\n\n"},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t><w:noBreakHyphen/><w:t>d</w:t></w:r></w:p>", "\na\nb\tc-d\n\n"},
      // Deleted text and field codes are not part of the line they sit in.
      {"<w:p><w:r><w:t>41</w:t></w:r><w:del><w:r><w:delText>99</w:delText></w:r></w:del><w:r><w:t>11</w:t></w:r></w:p>",
       "\n99\n4111\n\n"},
      // ODF: spans joined, text:s, text:tab and text:line-break honoured; a
      // note inside a paragraph is a line of its own; layout between elements
      // is not text.
      {R"(<text:p>IBAN TR33<text:s text:c="2"/>0006 <text:span>1005</text:span><text:tab/>x<text:line-break/>y</text:p>)",
       "\nIBAN TR33  0006 1005\tx\ny\n\n"},
      {"<text:h>Title</text:h><text:h>Next</text:h>", "Title\nNext\n"},
      {R"(<c t="inlineStr"><is><r><t>4111 11</t></r><r><rPr><b/></rPr><t>11 1111</t></r></is></c>)", "4111 1111 1111\n"},
      {"<text:p>before <text:note><text:note-body><text:p>noted</text:p></text:note-body></text:note>after</text:p>",
       "\nbefore\nnoted\nafter\n\n"},
      {"<text:p>\n  <text:span>a</text:span>\n  <text:span>b</text:span>\n</text:p>", "\nab\n\n"},
      // Values held in attributes, each a line of its own.
      {R"(<table:table table:name="Staff list"><table:table-cell office:value-type="float" office:value="12345678950" table:formula="of:=[.A1]*2"/></table:table>)",
       "Staff list\n12345678950\nof:=[.A1]*2\n"},
      {R"(<text:a xlink:href="mailto:jane@example.com">write</text:a><sheet name="Q1" sheetId="1"/>)", "mailto:jane@example.com\nwrite\nQ1\n"},
      // A path to a part of the package is not a link a person wrote.
      {R"(<draw:image xlink:href="Pictures/10000000000004D2000001A2D41C8A7E.png"/><draw:object xlink:href="./Object 1"/>)", ""},
      {R"(<Relationships><Relationship Target="mailto:a@b.co" TargetMode="External"/><Relationship Target="styles.xml"/></Relationships>)",
       "mailto:a@b.co\n"},
      // What the producing program writes about itself is not content.
      {"<meta:generator>LibreOffice/7.4.7.2$Linux_X86_64</meta:generator><Application>LibreOffice/7.4.7.2</Application><AppVersion>15.0000</AppVersion><dc:title>Kept</dc:title>",
       "Kept\n"},
      {"<table><tr><tc>x</tc></tr></table>", "\n\nx\n\n\n"},
      // Entities: XML's, HTML's, numeric; unknown and malformed ones stay as written.
      {"<t>a &amp; b &nbsp;&eacute; &#65;&#x42; &bogus; & c &#xD800;</t>", "a & b \xC2\xA0\xC3\xA9 AB &bogus; & c &#xD800;\n"},
      {"<t><![CDATA[<raw> & text]]></t>", "<raw> & text\n"},
      // Comments, declarations and instructions give nothing.
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"v\">]><x><!-- hidden --><?pi data?>shown</x>", "shown\n"},
      // Missing end tags are supplied, stray ones dropped.
      {"<p><span>one</p><p>two</b></p>", "\none\n\n\ntwo\n\n"},
      // Lenient attributes.
      {"<p class=x hidden>t</p>", "\nt\n\n"},
      // Text read before a fault stays.
      {"<p>kept</p><p>lost<!-- unterminated", "\nkept\n\n\nlost\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlText(c.xml), c.want) << c.xml;
}

TEST(WriteXMLText, SharedCells) {
  std::vector<std::string> shared = {"zero", "one", "two", "three"};
  struct Case {
    std::string xml, want;
  } cases[] = {
      {R"(<c r="A1" t="s"><v>3</v></c>)", "three\n"},
      {R"(<c t="s"><v>4</v></c>)", "4\n"},
      {R"(<c t="s"><v>+1</v></c>)", "one\n"},
      {R"(<c t="s"><v>-1</v></c>)", "-1\n"},
      {R"(<c t="s"><v> 2 </v></c>)", "two\n"},
      {R"(<c t="n"><v>3</v></c>)", "3\n"},
      {R"(<x:c x:t="s"><x:v>0</x:v></x:c>)", "zero\n"},  // local names only
      // The flag stays set until the next cell.
      {R"(<c t="s"><v>1</v></c><f>2</f><c><v>2</v></c>)", "one\ntwo\n2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlText(c.xml, shared), c.want) << c.xml;
}

TEST(WriteXMLText, DepthLimitEndsThePart) {
  std::string deep;
  for (int i = 0; i < 300; i++) deep += "<d>" + std::string(i == 255 ? "in" : i == 256 ? "out" : "");
  EXPECT_EQ(xmlText(deep), "in\n");
}

TEST(SharedStrings, ConcatenatedUntrimmed) {
  auto s = sharedStrings(R"(<sst><si><t>plain</t></si><si><r><t>rich </t></r><r><t>text</t></r></si><si/></sst>)");
  EXPECT_EQ(s, (std::vector<std::string>{"plain", "rich text", ""}));
}

TEST(ReadablePart, Suffixes) {
  for (const char* n : {"word/media/image1.PNG", "a.jpeg", "f.woff2", "x.so", "lib.dll", "n.class"}) {
    EXPECT_FALSE(readablePart(n)) << n;
  }
  for (const char* n : {"word/document.xml", "mimetype", "a.txt", "b.pdf", "png"}) EXPECT_TRUE(readablePart(n)) << n;
}

TEST(ReadZip, Notes) {
  const std::string none = "this archive holds nothing this can read";
  const std::string skippedAll = "nothing inside this archive could be read, so it was recorded by name and size only";
  const std::string skippedSome =
      "parts of this file were too large or unreadable and were skipped, so anything in them was not examined";

  auto d = Read("m.zip", makeZip({{"a.png", "x"}, {"b.mp4", "y"}, {"dir/", ""}})).Doc;
  EXPECT_EQ(d.Kind, "archive");
  EXPECT_EQ(d.Note, none);

  // An oversized part is skipped; the small one is read.
  d = Read("a.zip", makeZip({{"big.txt", std::string(9 << 20, 'a')}, {"small.txt", "hello there"}})).Doc;
  EXPECT_EQ(d.Text, "hello there\n");
  EXPECT_EQ(d.Note, skippedSome);

  d = Read("a.zip", makeZip({{"big.txt", std::string(9 << 20, 'a')}})).Doc;
  EXPECT_EQ(d.Text, "");
  EXPECT_EQ(d.Note, skippedAll);

  // 512 parts are read; the rest are skipped.
  std::vector<Entry> many;
  for (int i = 0; i < 600; i++) many.push_back({"p" + std::to_string(i) + ".txt", "v" + std::to_string(i), true});
  d = Read("a.zip", makeZip(many)).Doc;
  EXPECT_NE(d.Text.find("v511\n"), std::string::npos);
  EXPECT_EQ(d.Text.find("v512\n"), std::string::npos);
  EXPECT_EQ(d.Note, skippedSome);

  // Parts are decoded as text files, their own notes dropped.
  d = Read("a.zip", makeZip({{"a.txt", "caf\xE9"}})).Doc;
  EXPECT_EQ(d.Text, "caf \n");
  EXPECT_EQ(d.Note, "");

  d = Read("broken.zip", std::string("PK\x03\x04 but nothing more")).Doc;
  EXPECT_EQ(d.Kind, "");
  EXPECT_EQ(d.Note, "this file looks like an archive and could not be opened, so nothing in it was examined");
}

TEST(ReadZip, OfficeTest) {
  for (const char* n : {"mimetype", "Content.xml", "word/document.xml", "[Content_Types].xml"}) {
    EXPECT_EQ(Read("a.zip", makeZip({{n, "<x/>"}})).Doc.Kind, "office") << n;
  }
  EXPECT_EQ(Read("a.zip", makeZip({{"sub/content.xml", "<x/>"}})).Doc.Kind, "archive");
}

TEST(ReadZip, ByteBudgetAcrossParts) {
  // Nine parts of 8 MiB exceed the 64 MiB the archive may inflate: the last
  // cannot be read in full and is skipped.
  std::vector<Entry> parts;
  for (int i = 0; i < 9; i++) parts.push_back({"p" + std::to_string(i) + ".txt", std::string(kMaxPart, 'a' + i)});
  parts.push_back({"tail.txt", "after"});
  uint64_t budget = 0;
  std::string zip = makeZip(parts);
  ZipPtr z = openZip(zip);
  ASSERT_TRUE(z);
  int ok = 0;
  for (zip_uint64_t i = 0; i < parts.size(); i++) ok += readEntry(z.get(), i, budget).has_value();
  EXPECT_EQ(ok, 8);
  EXPECT_GE(budget, kMaxZipRead);
}

TEST(ReadZip, Fixtures) {
  struct Case {
    std::string file, kind;
    std::vector<std::string> lines;  // each must be a whole line of the text
    std::string note;
  } cases[] = {
      {"letter.docx", "office", {"Dear team,", "Contact jane.doe@example.com for the report.", "Header contact boss@example.org"}, ""},
      {"letter.odt", "office", {"Contact jane.doe@example.com for the report.", "Header contact boss@example.org"}, ""},
      {"sheet.xlsx", "office", {"jane.doe@example.com", "Nothing", "42"}, ""},
      {"slides.pptx", "office", {"Quarterly review", "Write to jane.doe@example.com"}, ""},
      {"archive.zip", "archive", {"Reach me at jane.doe@example.com", "1,alpha"}, ""},
      {"media.zip", "archive", {}, "this archive holds nothing this can read"},
  };
  for (const auto& c : cases) {
    std::string data = fixture(c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    auto d = Read(c.file, data).Doc;
    EXPECT_EQ(d.Kind, c.kind) << c.file;
    EXPECT_EQ(d.Note, c.note) << c.file;
    for (const auto& l : c.lines) {
      EXPECT_NE(("\n" + d.Text).find("\n" + l + "\n"), std::string::npos) << c.file << " lacks " << l << ":\n" << d.Text;
    }
  }
}

}  // namespace
}  // namespace tessarydoc
