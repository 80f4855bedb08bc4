#include "qvocr/reader.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "qvocr/testutil.h"

namespace qvocr {
namespace {

using test::fakeEngine;
using test::fixture;
using Words = base::Result<std::vector<Word>>;

TEST(Reader, Accept) {
  Reader none;
  EXPECT_FALSE(none.Accept("image/png", 10));
  Reader r;
  r.Engine = std::make_shared<fakeEngine>();
  struct Case {
    std::string mime;
    int64_t size;
    bool want;
  } cases[] = {
      {"image/png", 0, false},       {"image/png", 8388609, false}, {" IMAGE/PNG ", 8388608, true},
      {"image/png", 1, true},        {"image/webp", 10, false},     {"", 10, true},
      {"image/jpg", 10, true},       {"image/jpeg", 10, true},      {"image/gif", 10, true},
      {"image/bmp", 10, true},       {"text/plain", 10, false},     {"image/png; x=1", 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Accept(c.mime, c.size), c.want) << c.mime << " " << c.size;
}

TEST(Repair, DigitChainsAndMisreadRuns) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      // Single-spaced digits close up; groups stay as they are.
      {"TC 1 0 0 0 0 0 0 0 1 4 6 yes", "TC 10000000146 yes"},
      // A look-alike letter after the chain joins it.
      {"1 2 3 4 5 6 ok", "123456ok"},
      {"1 2 3 4 5", "1 2 3 4 5"},
      {"4539 1488 0343 6467", "4539 1488 0343 6467"},
      // Look-alike letters are closed up but not turned into digits.
      {"1 O 2 3 4 5", "1O2345"},
      // One letter misread: the proven reading is added.
      {"No: 1000000014G", "No: 1000000014G\n10000000146"},
      {"1000000O146", "1000000O146\n10000000146"},
      // Two misread numbers side by side: each is read where it stands.
      {"1000000014G 200000002B2", "1000000014G 200000002B2\n10000000146\n20000000282"},
      // Too many letters for a number.
      {"1OOO0000146", "1OOO0000146"},
      // Already a valid card number.
      {"4539 1488 0343 6467 x", "4539 1488 0343 6467 x"},
      // A letter that proves nothing.
      {"1000000014Z", "1000000014Z"},
      // A group space lost, or one too many: the closed-up card is added.
      {"kart 4111 111111111111", "kart 4111 111111111111\n4111111111111111"},
      {"kart 41111111 1111 1111.", "kart 41111111 1111 1111.\n4111111111111111"},
      {"4111 1111 1111 111 1", "4111 1111 1111 111 1\n4111111111111111"},
      {"IBAN: DE 89 3704 0044 0532 0130 00", "IBAN: DE 89 3704 0044 0532 0130 00\nDE89370400440532013000"},
      {"TR 4111 111111111111", "TR 4111 111111111111\n4111111111111111"},
      // An IBAN's check digit read as a look-alike letter, beside a bank
      // code of letters: the digit the checksum proves, its own ("5") or
      // the one a serif face's "9" is read as.
      {"L. de Vries | NLS4 INGB 8883 150852", "L. de Vries | NLS4 INGB 8883 150852\nNL94 INGB 8883 150852"},
      {"NL9S INGB 8883 1508 52", "NL9S INGB 8883 1508 52"},
      {"NLS4 INGB 8883 1508 53", "NLS4 INGB 8883 1508 53"},
      {"NLZ4 INGB 8883 1508 52", "NLZ4 INGB 8883 1508 52"},
      // Closed up, the digits prove nothing: nothing is added.
      {"4111 111111111112", "4111 111111111112"},
      {"1234 5678 9012 3456", "1234 5678 9012 3456"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repair(c.in), c.want) << c.in;
  EXPECT_TRUE(validAny(collapseDigits("1 0 0 0 0 0 0 0 1 4 6")));
  // The reading holds the words the proven value lies on, not the whole run.
  EXPECT_EQ(rescue("1000000014G 1234567890 1234567890 1234567890 OOOOOOOO"), "10000000146");
  EXPECT_EQ(rescueAll("DEB9 3704 0044 0532 0130 00 1000000014G"),
            (std::vector<std::string>{"DE89 3704 0044 0532 0130 00", "10000000146"}));
}

// Where pages put values: a label, a proven neighbour, an expiry date or a
// dot read in a group do not keep a misread value from its proven reading.
TEST(Repair, ValuesRescuedWhereTheyStand) {
  struct Case {
    std::string in;
    std::vector<std::string> added;
  } cases[] = {
      {"IBAN: DEB9 3704 0044 0532 0130 00", {"DE89 3704 0044 0532 0130 00"}},
      {"DEB9 3704 0044 0532 0130 00", {"DE89 3704 0044 0532 0130 00"}},
      {"IBAN DEB9 3704 0044 0532 0130 00", {"DE89 3704 0044 0532 0130 00"}},
      {"HESAP NO IBAN DEB9 3704 0044 0532 0130 00", {"DE89 3704 0044 0532 0130 00"}},
      // A proven value beside it in a table row, on either side.
      {"10000000146 DEB9 3704 0044 0532 0130 00", {"DE89 3704 0044 0532 0130 00"}},
      {"DEB9 3704 0044 0532 0130 00 10000000146", {"DE89 3704 0044 0532 0130 00"}},
      {"4539 1488 0343 6467 DEB9 3704 0044 0532 0130 00", {"DE89 3704 0044 0532 0130 00"}},
      // Two misread values in one run, each read where it stands.
      {"1000000014G DEB9 3704 0044 0532 0130 00", {"10000000146", "DE89 3704 0044 0532 0130 00"}},
      // A card that lost a group space, followed by its expiry.
      {"4111 111111111111 12/28", {"4111111111111111"}},
      {"41111111 11111111 12/28", {"4111111111111111"}},
      {"Kart 4111 1111 11111111 SKT 12/28", {"4111111111111111"}},
      // A dot read inside the last groups, alone or with a letter misread.
      {"GB82 WEST 1234 5698 7654.32", {"GB82 WEST 1234 5698 7654 32"}},
      {"IBAN: DEB9 3704 0044 0532 0130.00", {"DE89 3704 0044 0532 0130 00"}},
      // Nothing a checksum proves: nothing is added.
      {"IBAN DEB9 3704 0044 0532 0130 01", {}},
      {"10000000146 4111 111111111112 12/28", {}},
      {"Tutar 1.234.567,89 TL 12.345.678,90", {}},
  };
  for (const auto& c : cases) {
    std::string want = collapseDigits(c.in);
    for (const auto& a : c.added) want += "\n" + a;
    EXPECT_EQ(Repair(c.in), want) << c.in;
  }
  // A spreadsheet's figures joined into one long run: neighbouring numbers
  // closed up would pass the card's check one time in ten.
  std::string grid;
  for (int i = 0; i < 1500; i++) grid += std::to_string(1000 + (i * 7919) % 90000) + (i % 3 ? ".00 " : " ");
  EXPECT_EQ(Repair(grid).find('\n'), std::string::npos);
}

// IBAN-shaped runs, valid and with a wrong check number: their groups are
// read as an IBAN or as nothing, never as a card (closed up, a wrong IBAN's
// digits pass a card's check one time in ten); a card beside one is still
// read.
TEST(Repair, IBANShapedRunsMakeNoCard) {
  qvdetect::Config cfg;
  cfg.Enabled = {"iban", "card", "tckn"};
  struct Case {
    std::string in;
    std::vector<std::string> found;  // detector names found in the repaired text
  } cases[] = {
      // Wrong check numbers whose groups, closed up, pass a card's check
      // (JCB, UnionPay, Maestro).
      {"IBAN DE42 3587 1340 3474 5940 54", {}},
      {"DE42 3587 1340 3474 5940 54", {}},
      {"IBAN DE 42 3587 1340 3474 5940 54", {}},
      {"IBAN DE71 6290 7579 3834 7017 46", {}},
      {"GB32 WEST 5834 6354 6531 21", {}},
      // A check digit read as a look-alike letter.
      {"IBAN DE4Z 3587 1340 3474 5940 54", {}},
      // The same with the right check numbers: IBANs.
      {"IBAN DE41 3587 1340 3474 5940 54", {"iban"}},
      {"IBAN DE68 6290 7579 3834 7017 46", {"iban"}},
      {"GB31 WEST 5834 6354 6531 21", {"iban"}},
      // A valid IBAN with a digit misread: still rescued as an IBAN.
      {"IBAN DE41 3587 134O 3474 5940 54", {"iban"}},
      {"IBAN DE89 3704 0044 O532 0130 00", {"iban"}},
      // A card beside an IBAN, valid or not, with a group space lost.
      {"IBAN DE41 3587 1340 3474 5940 54 KART 4111 111111111111", {"card", "iban"}},
      {"IBAN DE42 3587 1340 3474 5940 54 KART 4111 111111111111", {"card"}},
      {"TR 4111 111111111111", {"card"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> names;
    for (const auto& h : qvdetect::Scan(Repair(c.in), cfg)) names.insert(h.Name);
    std::string got;
    for (const auto& n : names) got += " " + n;
    EXPECT_EQ(names, std::set<std::string>(c.found.begin(), c.found.end())) << c.in << ": found" << got;
  }
  // A thousand German IBANs, each with a wrong check number: the repair adds
  // nothing to any of them, where some of their account parts closed up pass
  // a card's check (four of their groups the text's own card row may find).
  uint64_t seed = 46;
  int cards = 0;
  for (int i = 0; i < 1000; i++) {
    std::string bban;
    for (int k = 0; k < 18; k++) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      bban += static_cast<char>('0' + (seed >> 33) % 10);
    }
    // The check number: 98 less the remainder of the account part, "DE" and
    // "00" (D = 13, E = 14) by 97.
    int r = 0;
    for (char ch : bban + "131400") r = (r * 10 + (ch - '0')) % 97;
    const int wrong = (98 - r) % 97 + 2;  // never the right one, from 2 to 98
    std::string in = "IBAN DE" + std::string(wrong < 10 ? "0" : "") + std::to_string(wrong);
    for (size_t k = 0; k < bban.size(); k += 4) in += " " + bban.substr(k, 4);
    qvdetect::Config card;
    card.Enabled = {"card"};
    cards += !qvdetect::Scan(bban, card).empty();
    EXPECT_EQ(Repair(in), in);
  }
  EXPECT_GE(cards, 5) << "few account parts pass a card's check: the sweep shows little";
}

// An address whose "@" was read as "&" or "©" is read as the address.
// Ordinary lines of a mail or a statement, some shaped like an IBAN with a
// look-alike letter for a check digit: the repair adds no reading to any.
TEST(Repair, OrdinaryTextGainsNothing) {
  const char* lines[] = {
      "Tel. +49 711 4893 220 - j.hoffmann@brenner-technik.de",
      "Tel +49711 4885 220",
      "Mi 15.04. 14:00-15:30, Raum Elbe; Termin am 14.04.2026 09:41",
      "Rechnung Nr. 2026-118 uber 2.380,00 EUR fur die Wartungsarbeiten im Marz",
      "Kundennummer 4943 4900 1412 5458",
      "Sendungsnummer JJD 0034 0434 16",
      "ISS4 Release 2026 0412 1530 22",
      "NLS4 INGB 8883 1508 53",
      "DES0 7744 6213 8187 9016 54",
      "The quick brown fox jumps over the lazy dog 1234 5678 90 times.",
  };
  for (const char* l : lines) EXPECT_EQ(Repair(l), l);
}

TEST(Repair, AddressLookalikes) {
  struct Case {
    std::string in, added;
  } cases[] = {
      {"mail ayse.yilmaz&example.com", "ayse.yilmaz@example.com"},
      {"E-posta: ayse.yilmaz\u00a9example.com.tr.", "ayse.yilmaz@example.com.tr"},
      {"<a_b+c&mail.example.org>", "a_b+c@mail.example.org"},
      {"Tom & Jerry", ""},
      {"R&D", ""},
      {"AT&T.", ""},
      {"fish&chips.c", ""},
      {"&example.com", ""},
      {"ayse.&example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Repair(c.in), c.in + (c.added.empty() ? "" : "\n" + c.added)) << c.in;
  // Joined words take the reading when it keeps their length, so the address
  // is found and painted as it stands.
  auto line = Join({{"mail", {0, 0, 10, 10}}, {"ayse.yilmaz&example.com", {12, 0, 90, 10}}});
  EXPECT_EQ(line.Text, "mail ayse.yilmaz@example.com");
}

TEST(Repair, CandidateRuns) {
  auto runs = candidateRuns("IBAN: TR33 0006 1005 1978 6457 8413 26, short 12345, x-1000-0000-146-");
  EXPECT_EQ(runs, (std::vector<std::string>{"TR33 0006 1005 1978 6457 8413 26", "-1000-0000-146-"}));
  std::string many;
  for (int i = 0; i < 70; i++) many += "12345678901,";
  EXPECT_EQ(candidateRuns(many).size(), 64u);
}

std::shared_ptr<fakeEngine> fake(std::function<base::Result<std::vector<Word>>(int)> fn) {
  auto e = std::make_shared<fakeEngine>();
  e->words = [fn](int call, const base::Context&, const Prepared&) { return fn(call); };
  return e;
}

TEST(Reader, ReadNotes) {
  Reader none;
  auto r0 = none.Read("a.png", "image/png", fixture("values-light.png"));
  ASSERT_TRUE(r0.Err);
  EXPECT_TRUE(r0.Err->Is(ErrNoRecogniser));
  EXPECT_EQ(r0.Note, "there is no text recognition on this machine");

  std::vector<Word> words = {{"IBAN:", {10, 10, 50, 30}}, {"1000000014G", {60, 10, 160, 30}}};
  struct Case {
    std::string name, picture;
    std::function<base::Result<std::vector<Word>>(int)> engine;
    std::string text, note;
  } cases[] = {
      {"bmp", fixture("tiny.bmp"), nullptr, "", "this picture could not be decoded, so nothing in it was examined"},
      {"large", fixture("large.png"), nullptr, "", "the picture is larger than this reads"},
      {"no text", fixture("notext.png"), nullptr, "", "this picture does not look like text, so it was not read"},
      {"failed", fixture("values-light.png"), [](int) { return base::Result<std::vector<Word>>(base::Fail("boom")); },
       "", "the picture could not be read on this machine"},
      {"nothing", fixture("values-light.png"), [](int) { return base::Result<std::vector<Word>>(std::vector<Word>{}); },
       "", "no text was found in this picture"},
      {"repaired", fixture("values-light.png"), [&](int) { return base::Result<std::vector<Word>>(words); },
       "IBAN: 10000000146", ""},
      {"dark", fixture("values-dark.png"), [&](int) { return base::Result<std::vector<Word>>(words); },
       "IBAN: 10000000146", "the picture was light text on a dark ground and was turned over before it was read"},
  };
  for (const auto& c : cases) {
    Reader r;
    auto e = fake(c.engine ? c.engine : [](int) -> base::Result<std::vector<Word>> { ADD_FAILURE() << "read"; return {}; });
    r.Engine = e;
    auto got = r.Read("x", "", c.picture);
    EXPECT_FALSE(got.Err) << c.name;
    EXPECT_EQ(got.Text, c.text) << c.name;
    EXPECT_EQ(got.Note, c.note) << c.name;
  }
}

// Four lines of small "letters" (rings three pixels wide), which the reader
// enlarges twice: inked rows 12-19, 34-41, 56-63 and 78-85 of 100.
std::string smallLines() {
  Gray g = test::gray(320, 100, 255);
  for (int y0 : {12, 34, 56, 78})
    for (int x = 20; x < 300; x++)
      for (int y = y0; y < y0 + 7; y++)
        if (x % 4 == 0 || x % 4 == 2 || (x % 4 == 1 && (y == y0 || y == y0 + 6))) g.Pix[y * 320 + x] = 30;
  return test::png(g);
}

// What an enlarged reading left out or broke is read again at the picture's
// own size: a dropped line's words are added where the line stands, and an
// address takes its "@" where that reading shows one at the same place.
TEST(Reader, SecondLookAtThePictureAsGiven) {
  const std::string pic = smallLines();
  auto line = [](int i) { return Rect{20, 11 + 22 * i, 300, 20 + 22 * i}; };
  using Bands = std::vector<Prepared::Band>;
  std::vector<Word> figures, names;
  std::string figuresText, namesText;
  for (int i = 0; i < 9; i++) {
    figures.push_back({"1234 567890,", {20 + 30 * i, 11, 48 + 30 * i, 20}});
    figuresText += "1234 567890, ";
    names.push_back({"site.com", {20 + 30 * i, 11, 48 + 30 * i, 20}});
    namesText += "site.com ";
  }
  for (auto* l : {&figures, &names}) l->insert(l->end(), {{"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}});
  figuresText += "4111 IBAN 00";
  namesText += "4111 IBAN 00";
  struct Case {
    std::string name;
    std::vector<Word> first;
    std::optional<Words> again;  // none: not read again
    Bands within;
    std::string text;
  } cases[] = {
      {"every line read", {{"Kart", line(0)}, {"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}}, std::nullopt,
       {}, "Kart 4111 IBAN 00"},
      // The neighbour read again is not added twice.
      {"the last two lines dropped", {{"Kart", line(0)}, {"4111", line(1)}},
       std::vector<Word>{{"4111", line(1)}, {"IBAN", line(2)}, {"DE89", line(3)}}, {{48, 100}}, "Kart 4111 IBAN DE89"},
      {"a line dropped between two", {{"Kart", line(0)}, {"4111", line(1)}, {"00", line(3)}},
       std::vector<Word>{{"IBAN", line(2)}}, {{48, 70}}, "Kart 4111 IBAN 00"},
      {"the second reading fails", {{"Kart", line(0)}}, Words(base::Fail("boom")), {{26, 100}}, "Kart"},
      {"an address whose @ came out as (d",
       {{"ayse.yilmaz(dexample.com", line(0)}, {"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}},
       std::vector<Word>{{"ayse.yllmaz@example.com", line(0)}}, {{7, 24}}, "ayse.yilmaz@example.com 4111 IBAN 00"},
      // The enlarged reading's letters stay; the second reading shows the "@".
      {"an address whose @ came out as G",
       {{"<ayse.yilmazGexample.com>", line(0)}, {"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}},
       std::vector<Word>{{"<ayse.yimaz@example.com>", line(0)}}, {{7, 24}}, "<ayse.yilmaz@example.com> 4111 IBAN 00"},
      // No sign left to mend: the second reading's word stands in.
      {"an address whose @ was lost",
       {{"<öyse", {20, 11, 60, 20}}, {"yilmazexample.com>", {62, 11, 200, 20}}, {"4111", line(1)}, {"IBAN", line(2)},
        {"00", line(3)}},
       std::vector<Word>{{"<ayse", {20, 11, 60, 20}}, {"yilmaz@example.com>", {62, 11, 204, 20}}}, {{7, 24}},
       "<öyse yilmaz@example.com> 4111 IBAN 00"},
      // A number no checksum proves, read again: the words of the value the
      // second reading proves stand in for the words under them.
      {"an IBAN the enlargement misread",
       {{"IBAN", {20, 11, 50, 20}}, {"GBS2", {52, 11, 80, 20}}, {"WEST", {82, 11, 110, 20}},
        {"1234 5698 7654 32", {112, 11, 220, 20}}, {"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}},
       std::vector<Word>{{"IBAN", {20, 11, 50, 20}}, {"GB82", {52, 11, 80, 20}}, {"WEST", {82, 11, 110, 20}},
                         {"1234", {112, 11, 140, 20}}, {"5698", {142, 11, 170, 20}}, {"7654", {172, 11, 200, 20}},
                         {"32", {202, 11, 220, 20}}},
       {{7, 24}}, "IBAN GB82 WEST 1234 5698 7654 32 4111 IBAN 00"},
      {"a number read again unproven",
       {{"Tel", {20, 11, 50, 20}}, {"0532 123 45 67", {52, 11, 220, 20}}, {"4111", line(1)}, {"IBAN", line(2)},
        {"00", line(3)}},
       std::vector<Word>{{"Tel", {20, 11, 50, 20}}, {"0532", {52, 11, 80, 20}}, {"123 45 67", {82, 11, 220, 20}}},
       {{7, 24}}, "Tel 0532 123 45 67 4111 IBAN 00"},
      // Pages of figures or of names: more than a few are not read again.
      {"a page of figures", figures, std::nullopt, {}, figuresText},
      {"a page of names", names, std::nullopt, {}, namesText},
      {"read again as it was",
       {{"ayse.yilmaz(dexample.com", line(0)}, {"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}},
       std::vector<Word>{{"ayse.yilmaz(dexample.com", line(0)}}, {{7, 24}}, "ayse.yilmaz(dexample.com 4111 IBAN 00"},
      {"another address at that place",
       {{"ayse.yilmaz(dexample.com", line(0)}, {"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}},
       std::vector<Word>{{"muhasebe@example.org", line(0)}}, {{7, 24}}, "ayse.yilmaz(dexample.com 4111 IBAN 00"},
      {"an @ read on another line",
       {{"ayse.yilmaz(dexample.com", line(0)}, {"4111", line(1)}, {"IBAN", line(2)}, {"00", line(3)}},
       std::vector<Word>{{"ayse.yilmaz@example.com", line(2)}}, {{7, 24}}, "ayse.yilmaz(dexample.com 4111 IBAN 00"},
  };
  auto p = Prepare(pic);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Scale, 2);
  ASSERT_EQ(p->Rows, (Bands{{12, 19}, {34, 41}, {56, 63}, {78, 85}}));
  for (const auto& c : cases) {
    std::vector<Bands> seen;
    fakeEngine e;
    e.words = [&](int call, const base::Context&, const Prepared& q) -> Words {
      if (call == 0) return c.first;
      EXPECT_EQ(q.Scale, 1) << c.name;
      seen.push_back(q.Within);
      return c.again ? *c.again : Words(std::vector<Word>{});
    };
    auto got = wordsOf(base::Context::Background(), e, *p, pic, false);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Join(*got).Text, c.text) << c.name;
    EXPECT_EQ(seen, c.again ? std::vector<Bands>{c.within} : std::vector<Bands>{}) << c.name;
  }
  // Read at its own size already: nothing to read again.
  auto one = PrepareAt(pic, 1);
  ASSERT_TRUE(one);
  fakeEngine e;
  e.words = [](int, const base::Context&, const Prepared&) -> Words {
    return std::vector<Word>{{"ayse.yilmaz(dexample.com", {20, 11, 300, 20}}};
  };
  auto got = wordsOf(base::Context::Background(), e, *one, pic, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(e.calls, 1);
  // Read, and masked with the words Read kept.
  Reader r;
  auto shared = std::make_shared<fakeEngine>();
  shared->words = [&](int call, const base::Context&, const Prepared&) -> Words {
    if (call == 0) return std::vector<Word>{{"ayse.yilmaz(dexample.com", line(0)}};
    return std::vector<Word>{{"ayse.yilmaz@example.com", line(0)}};
  };
  r.Engine = shared;
  EXPECT_EQ(r.Read("a.png", "", pic).Text, "ayse.yilmaz@example.com");
}

TEST(Reader, AnimatedPictureReadAsLeftOnScreen) {
  // Chromium's rendering of a card as the second frame of a GIF whose first
  // frame is blank.
  auto gif = fixture("renderings/animated.gif");
  int frames = 0;
  auto shown = DecodeShown(gif, [](int64_t, int64_t) { return base::Ok(); }, frames);
  ASSERT_TRUE(shown) << shown.error().What();
  EXPECT_EQ(frames, 2);
  auto first = Prepare(gif);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->LooksLikeText());

  std::vector<int> heights;
  Reader r;
  auto e = std::make_shared<fakeEngine>();
  e->words = [&](int, const base::Context&, const Prepared& p) -> base::Result<std::vector<Word>> {
    heights.push_back(p.Source.Dy());
    return std::vector<Word>{{"4539", {10, 10, 40, 20}}, {"5260", {45, 10, 80, 20}}};
  };
  r.Engine = e;
  auto got = r.Read("a.gif", "image/gif", gif);
  EXPECT_EQ(got.Text, "4539 5260");
  EXPECT_EQ(got.Note, "");
  EXPECT_EQ(heights, std::vector<int>{80});  // the blank frame is not read

  // A picture of one frame is read once; a damaged later frame leaves the
  // picture recorded as only partly read.
  heights.clear();
  auto one = fixture("values-light.gif");
  EXPECT_EQ(r.Read("b.gif", "", one).Text, "4539 5260");
  EXPECT_EQ(heights.size(), 1u);
  std::string cut = gif.substr(0, gif.size() - 40);
  heights.clear();
  auto partly = r.Read("c.gif", "", cut);
  EXPECT_EQ(partly.Note, "only the first frame of this animated picture was read");
  EXPECT_EQ(partly.Text, "");
}

// Whether every pixel of r is opaque black.
bool black(const std::string& png, Rect r) {
  auto p = Decode(png, [](int64_t, int64_t) { return base::Ok(); });
  if (!p) return false;
  for (int y = r.MinY; y < r.MaxY; y++)
    for (int x = r.MinX; x < r.MaxX; x++) {
      const uint8_t* px = &p->Pix[(static_cast<size_t>(y) * p->W + x) * p->Channels];
      for (int c = 0; c < std::min(p->Channels, 3); c++)
        if (px[c] != 0) return false;
    }
  return true;
}

const Rect cardRect{60, 50, 200, 70};
std::vector<Word> card() { return {{"Card:", {10, 50, 55, 70}}, {"4539148803436467", cardRect}}; }

TEST(Cover, PassesAndOutcomes) {
  const std::string pic = fixture("values-light.png");
  struct Case {
    std::string name;
    std::function<Words(int)> engine;
    std::string why;
    int places;
    int calls;
    std::vector<Rect> painted;
    std::vector<std::string> findings;
  } cases[] = {
      {"nothing to mask", [](int) { return Words(std::vector<Word>{{"hello", {1, 1, 30, 20}}}); }, "", 0, 1, {}, {}},
      {"clean on the blue pass",
       [](int call) { return call == 0 ? Words(card()) : Words(std::vector<Word>{}); }, "", 1, 3, {cardRect}, {"card"}},
      {"near match on the re-read",
       [](int call) {
         if (call == 0) return Words(card());
         if (call == 1) return Words(std::vector<Word>{{"4539148803436461", {60, 20, 200, 40}}});
         return Words(std::vector<Word>{});
       },
       "", 2, 4, {cardRect, {60, 20, 200, 40}}, {"card"}},
      {"split value",
       [](int call) {
         if (call > 0) return Words(std::vector<Word>{});
         auto w = card();
         w.push_back({"12", {203, 50, 230, 72}});
         w.push_back({"99", {260, 50, 290, 70}});
         return Words(w);
       },
       "", 2, 3, {cardRect, {203, 50, 230, 72}}, {"card"}},
      // The words the repair's reading was made of are painted.
      {"found only by repair",
       [](int call) {
         std::vector<Word> w;
         if (call == 0)
           for (int i = 0; i < 11; i++) w.push_back({std::string(1, "10000000146"[i]), {10 + i * 12, 10, 20 + i * 12, 30}});
         return Words(w);
       },
       "", 11, 3, {{10, 10, 20, 30}, {130, 10, 140, 30}}, {"tckn"}},
      // Each re-read finds the value somewhere else.
      {"never clean",
       [](int call) { return Words(std::vector<Word>{{"Card: 4539148803436467", {10, 10 + call * 10, 200, 18 + call * 10}}}); },
       "the value was still legible after 4 passes over the picture", 0, 4, {}, {"card"}},
      {"first read fails", [](int) { return Words(base::Fail("boom")); },
       "the picture could not be read on this machine", 0, 1, {}, {}},
      {"re-read fails", [](int call) { return call == 0 ? Words(card()) : Words(base::Fail("boom")); },
       "the masked picture could not be read back to check it was clean", 0, 2, {}, {"card"}},
  };
  for (const auto& c : cases) {
    Reader r;
    auto e = fake(c.engine);
    r.Engine = e;
    auto m = r.Cover("x.png", "image/png", pic);
    EXPECT_EQ(m.Why, c.why) << c.name;
    EXPECT_EQ(m.Places, c.places) << c.name;
    EXPECT_EQ(e->calls, c.calls) << c.name;
    EXPECT_EQ(m.Picture.empty(), c.painted.empty()) << c.name;
    for (const auto& rect : c.painted) EXPECT_TRUE(black(m.Picture, rect)) << c.name;
    std::vector<std::string> names;
    for (const auto& h : m.Findings) names.push_back(h.Name);
    EXPECT_EQ(names, c.findings) << c.name;
  }
  // The word left of the split, 30 pixels away, stays as it was.
  Reader r;
  r.Engine = fake([](int call) {
    if (call > 0) return Words(std::vector<Word>{});
    auto w = card();
    w.push_back({"99", {230, 50, 290, 70}});
    return Words(w);
  });
  EXPECT_FALSE(black(r.Cover("", "", pic).Picture, {230, 50, 290, 70}));
}

TEST(Cover, ReusesTheWordsJustRead) {
  Reader r;
  auto e = fake([](int call) { return call == 0 ? Words(card()) : Words(std::vector<Word>{}); });
  r.Engine = e;
  auto pic = fixture("values-light.png");
  EXPECT_EQ(r.Read("", "", pic).Text, "Card: 4539148803436467");
  auto m = r.Cover("", "", pic);
  EXPECT_EQ(m.Why, "");
  EXPECT_EQ(m.Places, 1);
  EXPECT_EQ(e->calls, 3);  // the read, then the blue pass at two scales only
}

TEST(Cover, Deadlines) {
  struct Case {
    std::chrono::milliseconds read, overall;
    std::string why;
  } cases[] = {
      {std::chrono::milliseconds(200), std::chrono::milliseconds(5000),
       "the masked picture could not be read back to check it was clean"},
      {std::chrono::milliseconds(5000), std::chrono::milliseconds(400),
       "there was not enough time to check the picture was clean after masking it"},
  };
  for (const auto& c : cases) {
    Reader r;
    r.ReadTimeout = c.read;
    r.CoverTimeout = c.overall;
    auto e = std::make_shared<fakeEngine>();
    e->words = [](int call, const base::Context& ctx, const Prepared&) -> Words {
      if (call == 0) return card();
      ctx.WaitDone();  // hangs until stopped
      return base::Fail("signal: killed");
    };
    r.Engine = e;
    auto start = base::Clock::now();
    auto m = r.Cover("", "", fixture("values-light.png"));
    EXPECT_EQ(m.Why, c.why);
    EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(m.Picture.empty());
  }
}

TEST(Cover, WithoutARecogniserOrBoxes) {
  struct textOnly : Engine {
    std::string Name() const override { return "text"; }
    base::Result<std::string> Text(const base::Context&, const Prepared&) override { return std::string("x"); }
  };
  Reader none;
  EXPECT_EQ(none.Cover("", "", "x").Why, "there is no text recognition on this machine");
  Reader text;
  text.Engine = std::make_shared<textOnly>();
  EXPECT_EQ(text.Cover("", "", "x").Why, "the recogniser on this machine cannot say where the words are");
  Reader r;
  r.Engine = fake([](int) { return Words(card()); });
  EXPECT_EQ(r.Cover("", "", fixture("large.png")).Why, "the picture is larger than this reads");
  EXPECT_EQ(r.Cover("", "", fixture("tiny.bmp")).Why, "this picture could not be decoded");
}

TEST(Cover, NearMatchTests) {
  std::vector<std::string> values = {"TR33 0006 1005 1978 6457 8413 26", "4539 1488 0343 6467", "abc12"};
  struct Case {
    std::string word;
    bool nearly, carries, sameRun;
  } cases[] = {
      {"4539148803436461", true, false, true},
      {"4539148803436467", false, false, true},  // an exact equal is no near match
      {"45391488O34364", false, false, false},
      {"x4539l48803436467y", false, true, false},
      {"453914880343646", false, false, true},
      {"45391488034364", false, false, false},
      {"ABC12", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearlyOneOf(c.word, values), c.nearly) << c.word;
    EXPECT_EQ(carriesOneOf(c.word, values), c.carries) << c.word;
    EXPECT_EQ(sameRunAsOneOf(c.word, values), c.sameRun) << c.word;
  }
}

TEST(Decode, FirstFrameOfAGIF) {
  auto p = Decode(fixture("two-frames.gif"), [](int64_t, int64_t) { return base::Ok(); });
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->W, 20);
  EXPECT_EQ(p->Pix[0], 0);
  // The size is refused before any pixel is decoded.
  auto refused = Decode(fixture("values-light.jpg"), [](int64_t w, int64_t h) -> base::Status {
    EXPECT_EQ(w, 520);
    EXPECT_EQ(h, 90);
    return base::Fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "no");
}

}  // namespace
}  // namespace qvocr
