#include "tessarybridge/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "tessarybridge/domtest.h"
#include "tessarydoc/doc.h"

namespace tessarybridge {
namespace {

using namespace std::chrono_literals;
using testing::decision;
using testing::holdID;
using testing::Rig;
using tessarydom::Ask;
using tessarydom::AskFile;
using tessarydom::Verdict;
using tessarypolicy::Decision;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kCard = "card 4111 1111 1111 1111 for the order";

AskFile doc(const std::string& name, int64_t size, const std::string& type = "text/plain") {
  return AskFile{.Name = name, .Type = type, .Size = size, .Role = "doc"};
}
AskFile pic(const std::string& name, int64_t size) {
  return AskFile{.Name = name, .Type = "image/png", .Size = size, .Role = "image"};
}

Ask announce(std::vector<AskFile> files, bool holdable = true) {
  Ask a;
  a.ID = 7;
  a.Kind = "upload";
  a.URL = "https://chat.example.com/c/abcdef123456";
  a.Files = std::move(files);
  for (const auto& f : a.Files) a.Bytes += f.Size;
  a.Holdable = holdable;
  a.Unstoppable = !holdable;
  return a;
}

Ask chunk(const std::string& xfer, int index, int seq, std::string_view bytes, bool last) {
  Ask a;
  a.Kind = "chunk";
  a.Xfer = xfer;
  a.Index = index;
  a.Seq = seq;
  a.Last = last;
  a.Data = base::Base64Encode(bytes);
  return a;
}

Ask failedNote(const std::string& xfer, int index) {
  Ask a = chunk(xfer, index, 0, "", true);
  a.Failed = true;
  return a;
}

Ask seal(const std::string& xfer) {
  Ask a;
  a.ID = 8;
  a.Kind = "xfer-seal";
  a.Xfer = xfer;
  return a;
}

Ask part(const std::string& xfer, int index, int seq) {
  Ask a;
  a.ID = 9;
  a.Kind = "xfer-part";
  a.Xfer = xfer;
  a.Index = index;
  a.Seq = seq;
  return a;
}

// Ships bytes in pieces of n, in order.
void ship(Rig& rig, const std::string& xfer, int index, const std::string& bytes, size_t n = 196608) {
  int seq = 0;
  for (size_t at = 0; at < bytes.size(); at += n, seq++)
    rig.decide(chunk(xfer, index, seq, bytes.substr(at, n), at + n >= bytes.size()));
}

// A policy that decides by the request: the announce's probe has no findings,
// the scan after the bytes has.
std::function<Decision(const std::string&, const tessaryagent::Request&)> onFindings(const std::string& effect) {
  return [effect](const std::string&, const tessaryagent::Request& r) {
    if (r.Hits.empty()) return decision("allow");
    return decision(effect, tessarypolicy::DetectorNames(r.Hits), "", "Chat");
  };
}

bool logged(Rig& rig, const std::string& part) {
  for (const auto& l : rig.logs.get())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::vector<testing::Call> records(Rig& rig) {
  std::vector<testing::Call> out;
  for (auto& c : rig.core->takeCalls())
    if (c.op != "Probe") out.push_back(std::move(c));
  return out;
}

// A picture reader that says what the test scripted.
struct FakeReader : Masker, Keeper {
  bool accept = true;
  std::string text;
  std::string did;  // the reading's sentence for the row
  Covered covered;
  bool Accept(const std::string&, int64_t) override { return accept; }
  base::Result<Reading> Read(const std::string&, const std::string&, const std::string&) override {
    return Reading{.Text = text, .Note = "", .Did = did};
  }
  Covered Cover(const std::string&, const std::string&, const std::string&, const qvdetect::Config& cfg) override {
    detect = cfg;
    return covered;
  }
  qvdetect::Config detect;
  base::Result<std::string> Thumb(const std::string& data) override { return "jpeg:" + data.substr(0, 4); }
};

// A reader that reads but cannot mask.
struct ReadOnly : Recogniser {
  bool Accept(const std::string&, int64_t) override { return true; }
  base::Result<Reading> Read(const std::string&, const std::string&, const std::string&) override {
    return Reading{.Text = "4111 1111 1111 1111", .Note = ""};
  }
};

TEST(Transfers, SentenceHelpers) {
  // 44 ASCII bytes and a 3-byte character across byte 45: the cut keeps the
  // character whole or leaves it out, never half of it.
  std::string name = std::string(44, 'a') + "\xe2\x82\xac" + std::string(13, 'b');
  EXPECT_EQ(shortName(name), std::string(44, 'a') + "...");
  EXPECT_EQ(shortName(std::string(48, 'x')), std::string(48, 'x'));
  EXPECT_EQ(shortName(std::string(60, 'x')), std::string(45, 'x') + "...");
  EXPECT_EQ(kb(1023), "1023 bytes");
  EXPECT_EQ(kb(1536), "2 KB");
  std::string text = std::string(65535, 'a') + "\xc3\xa9" + "tail";
  std::string clipped = clipRecorded(text);
  EXPECT_TRUE(base::ValidUTF8(clipped));
  EXPECT_EQ(clipped, std::string(65535, 'a') + "\n--- the rest was not read: this is the first 65536 bytes ---");
  EXPECT_EQ(clipRecorded("short"), "short");
}

// What an announce gets back and what it leaves on record, by what it names.
TEST(Transfers, Announce) {
  struct Case {
    std::string name;
    std::vector<AskFile> files;
    bool holdable;
    bool reader;
    Decision probe;
    bool opens;
    std::vector<int> want;
    std::string unread;  // of the record filed at once; "-" when none is filed
  };
  std::vector<Case> cases = {
      {"one wanted file", {doc("a.txt", 10)}, true, false, decision("allow"), true, {0}, "-"},
      {"a PDF too large", {doc("big.pdf", 9000000, "application/pdf")}, true, false, decision("allow"), false, {},
       "the file is larger than 8 MB, which is more than is read"},
      {"a picture and no reader", {pic("shot.png", 100)}, true, false, decision("allow"), false, {},
       "there is no text recognition on this machine, so the picture was recorded but not read"},
      {"a picture the reader turns down", {pic("shot.png", 100)}, true, true, decision("allow"), false, {},
       "this kind of picture cannot be read on this machine"},
      {"a size the browser did not give", {doc("a.txt", 0)}, true, false, decision("allow"), false, {},
       "the file could not be read"},
      {"refused, nothing wanted", {doc("big.pdf", 9000000)}, true, false, decision("block"), false, {}, ""},
      {"refused and already in the composer", {doc("a.txt", 10)}, false, false, decision("block"), false, {}, ""},
      {"refused but held: bytes still come for the record", {doc("a.txt", 10)}, true, false, decision("block"), true,
       {0}, "-"},
      {"the large one beside a wanted one", {doc("big.pdf", 9000000), doc("a.txt", 10)}, true, false,
       decision("allow"), true, {1}, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto reader = std::make_shared<FakeReader>();
    reader->accept = false;
    if (c.reader) rig.d->Images = reader;
    rig.core->script = [&](const std::string&, const tessaryagent::Request&) { return c.probe; };
    Verdict v = rig.decide(announce(c.files, c.holdable));
    EXPECT_EQ(v.Effect, c.probe.Effect);
    EXPECT_EQ(!v.Xfer.empty(), c.opens);
    EXPECT_EQ(v.Want, c.want);
    EXPECT_EQ(v.Limit, c.opens ? 8388608 : 0);
    auto filed = records(rig);
    if (c.unread == "-") {
      EXPECT_THAT(filed, IsEmpty());
    } else {
      ASSERT_EQ(filed.size(), 1u);
      EXPECT_EQ(filed[0].op, "Handle");
      EXPECT_EQ(filed[0].req.Unread, c.unread);
      EXPECT_EQ(filed[0].req.Unstoppable, !c.holdable);
    }
  }
}

// The whole exchange for a text file under a redacting rule: the pieces come
// out of order, the copy comes back without the card number, and the record
// waits for the page to say the copy landed.
TEST(Transfers, RedactedTextFileComesBackMasked) {
  Rig rig;
  rig.core->script = onFindings("redact");
  // Large enough to come back in pieces, small enough to be searched whole.
  std::string body = std::string(200000, '.') + "\n" + kCard + "\n" + std::string(50000, '.');
  Verdict v = rig.decide(announce({doc("order.txt", static_cast<int64_t>(body.size()))}));
  ASSERT_FALSE(v.Xfer.empty());
  ASSERT_THAT(v.Want, ElementsAre(0));

  // Three pieces, the last one first and the middle one last.
  const size_t n = 100000;
  rig.decide(chunk(v.Xfer, 0, 2, body.substr(2 * n), true));
  rig.decide(chunk(v.Xfer, 0, 0, body.substr(0, n), false));
  EXPECT_EQ(rig.d->openTransfers().receiving(), 1u);
  rig.decide(chunk(v.Xfer, 0, 1, body.substr(n, n), false));
  EXPECT_EQ(rig.d->openTransfers().receiving(), 0u);

  Verdict s = rig.decide(seal(v.Xfer));
  EXPECT_EQ(s.Effect, "redact");
  EXPECT_EQ(s.Hold, holdID(2));
  ASSERT_EQ(s.Files.size(), 1u);
  std::string copy;
  if (s.Files[0].Parts > 0) {
    EXPECT_EQ(s.Xfer, v.Xfer);
    for (int i = 0; i < s.Files[0].Parts; i++) copy += rig.decide(part(v.Xfer, 0, i)).Data;
  } else {
    copy = s.Files[0].Data;
  }
  auto masked = base::Base64Decode(copy);
  ASSERT_TRUE(masked.has_value());
  EXPECT_THAT(*masked, Not(HasSubstr("4111 1111 1111 1111")));
  EXPECT_THAT(*masked, HasSubstr("[REDACTED:card]"));
  EXPECT_EQ(masked->substr(0, 200000), body.substr(0, 200000));

  // Nothing is filed until the page reports; then the record carries what
  // this machine did.
  EXPECT_THAT(records(rig), IsEmpty());
  Ask report;
  report.Kind = "upload";
  report.Hold = s.Hold;
  report.Confirmed = true;
  report.URL = "https://chat.example.com/c/abcdef123456";
  rig.decide(report);
  auto filed = records(rig);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].op, "Handle");
  EXPECT_THAT(filed[0].req.Did, HasSubstr("This machine rewrote order.txt and handed back "));
  // The text recorded is the first 64 KiB; the findings are of the whole file.
  EXPECT_THAT(filed[0].req.Text, HasSubstr("the rest was not read"));
  EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
  EXPECT_THAT(rig.core->lines(), ElementsAre(HasSubstr("user upload")));
}

// A real office document read and rewritten by the document reader.
TEST(Transfers, OfficeDocumentRewritten) {
  auto bytes = base::ReadFile("../tessarydoc/testdata/letter.docx");
  ASSERT_TRUE(bytes.has_value());
  Rig rig;
  rig.core->script = onFindings("redact");
  const std::string type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  Verdict v = rig.decide(announce({doc("letter.docx", static_cast<int64_t>(bytes->size()), type)}, false));
  ship(rig, v.Xfer, 0, *bytes);
  Verdict s = rig.decide(seal(v.Xfer));
  EXPECT_EQ(s.Effect, "redact");
  ASSERT_EQ(s.Files.size(), 1u);
  auto copy = base::Base64Decode(s.Files[0].Data);
  ASSERT_TRUE(copy.has_value());
  auto reread = tessarydoc::Read("letter.docx", *copy);
  EXPECT_THAT(reread.Doc.Text, HasSubstr("[REDACTED:email]"));
  EXPECT_THAT(reread.Doc.Text, Not(HasSubstr("jane.doe@example.com")));
  // Not holdable: filed at once with the findings and the text.
  auto filed = records(rig);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].op, "Handle");
  EXPECT_THAT(filed[0].req.Text, HasSubstr("jane.doe@example.com"));
  EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ::testing::Contains("email"));
}

// How pieces that do not come in order are taken.
TEST(Transfers, PieceOrder) {
  struct Case {
    std::string name;
    std::vector<int> seqs;  // of pieces "p0", "p1", ...; the highest is last
    bool completes;         // the transfer moves on to its decision
    std::string text;       // what was read
  };
  std::vector<Case> cases = {
      {"in order", {0, 1, 2}, true, "p0p1p2"},
      {"swapped", {1, 0, 2}, true, "p0p1p2"},
      {"last first", {2, 1, 0}, true, "p0p1p2"},
      {"a repeat empties the file", {0, 0, 1, 2}, true, ""},
      {"too far ahead to wait for", {0, 70}, true, ""},
      {"a gap that never fills", {0, 1, 3}, false, ""},
  };
  // The first of 64 pieces sent in order overtaken by all the others, as when
  // its thread is the last of the endpoint's 64 to run.
  Case overtaken{"the first piece last of 64", {}, true, "p0"};
  for (int s = 1; s < 64; s++) {
    overtaken.seqs.push_back(s);
    overtaken.text += "p" + std::to_string(s);
  }
  overtaken.seqs.push_back(0);
  cases.push_back(overtaken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Verdict v = rig.decide(announce({doc("a.txt", 100)}, false));
    int top = *std::max_element(c.seqs.begin(), c.seqs.end());
    for (int s : c.seqs) rig.decide(chunk(v.Xfer, 0, s, "p" + std::to_string(s), s == top));
    EXPECT_EQ(rig.d->openTransfers().receiving(), c.completes ? 0u : 1u);
    auto filed = records(rig);
    if (!c.completes) {
      EXPECT_THAT(filed, IsEmpty());
      continue;
    }
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].req.Text, c.text);
    if (c.text.empty()) {
      EXPECT_EQ(filed[0].req.Unread, "the bytes of a.txt did not arrive whole");
    }
  }
}

// Each note is decided on a thread of its own, so the pieces race each other.
TEST(Transfers, PiecesOnThreadsOfTheirOwn) {
  Rig rig;
  rig.core->script = onFindings("redact");
  std::string body;
  for (int i = 0; i < 15000; i++) body += "line " + std::to_string(i) + "\n";
  body += kCard;
  Verdict v = rig.decide(announce({doc("a.txt", static_cast<int64_t>(body.size()))}, false));
  // Four notes at a time race each other, as notes a page sends in a row do.
  const size_t n = 4096;
  int seq = 0;
  for (size_t at = 0; at < body.size();) {
    std::vector<std::jthread> batch;
    for (int k = 0; k < 4 && at < body.size(); k++, at += n, seq++) {
      Ask c = chunk(v.Xfer, 0, seq, body.substr(at, n), at + n >= body.size());
      batch.emplace_back([&rig, c] { rig.decide(c); });
    }
  }
  Verdict s = rig.decide(seal(v.Xfer));
  ASSERT_EQ(s.Effect, "redact");
  ASSERT_EQ(s.Files.size(), 1u);
  auto copy = base::Base64Decode(s.Files[0].Data);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->substr(0, body.size() - kCard.size()), body.substr(0, body.size() - kCard.size()));
}

// An upload of 7.5 MB sent in order, each note decided on a thread of its own
// as the extension endpoint does, arrives whole however the threads run.
TEST(Transfers, InOrderUploadOnAThreadPerNote) {
  std::string body = kCard + "\n" + std::string(7864320 - kCard.size() - 1, 'x');
  for (size_t i = 120; i < body.size(); i += 81) body[i] = '\n';
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    Rig rig;
    rig.core->script = onFindings("block");
    Verdict v = rig.decide(announce({doc("big.txt", static_cast<int64_t>(body.size()))}));
    ASSERT_FALSE(v.Xfer.empty());
    {
      std::vector<std::jthread> notes;
      int seq = 0;
      for (size_t at = 0; at < body.size(); at += 196608, seq++) {
        Ask c = chunk(v.Xfer, 0, seq, body.substr(at, 196608), at + 196608 >= body.size());
        notes.emplace_back([&rig, c] { rig.decide(c); });
      }
    }
    EXPECT_EQ(rig.decide(seal(v.Xfer)).Effect, "block");
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].req.Unread,
              "the text of big.txt is longer than the 2 MB this reads, so only its first 2 MB were examined");
  }
}

// A file that did not arrive whole is never handed back as a masked copy:
// the rule's refusal holds.
TEST(Transfers, CutFileIsNotHandedBack) {
  struct Case {
    std::string name;
    std::function<void(Rig&, const std::string& xfer)> send;
  };
  std::string piece = kCard + std::string(393216 - kCard.size(), 'x');
  std::vector<Case> cases = {
      {"the page failed after some bytes",
       [&](Rig& rig, const std::string& x) {
         rig.decide(chunk(x, 0, 0, piece, false));
         rig.decide(failedNote(x, 0));
       }},
      {"closed at the per-file cap",
       [&](Rig& rig, const std::string& x) {
         for (int i = 0; i < 22; i++) rig.decide(chunk(x, 0, i, piece, false));
       }},
      {"a piece above the note's ceiling",
       [&](Rig& rig, const std::string& x) {
         rig.decide(chunk(x, 0, 0, piece, false));
         rig.decide(chunk(x, 0, 1, std::string(400000, 'y'), true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.core->script = onFindings("redact");
    // b.txt arrives whole and holds a card number, so the rule redacts.
    Verdict v = rig.decide(announce({doc("a.txt", 8000000), doc("b.txt", static_cast<int64_t>(kCard.size()))}));
    rig.decide(chunk(v.Xfer, 1, 0, kCard, true));
    c.send(rig, v.Xfer);
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_EQ(s.Effect, "block");
    EXPECT_THAT(s.Files, IsEmpty());
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].effect, "block");
    EXPECT_THAT(filed[0].reason, HasSubstr("that could not be done here: the bytes of a.txt did not arrive whole."));
  }
}

// The per-transfer total closes the second of two large files with what it had.
TEST(Transfers, TransferTotal) {
  Rig rig;
  const int64_t seven = 7 * 1048576;
  Verdict v = rig.decide(announce({doc("a.txt", seven), doc("b.txt", seven)}, false));
  ship(rig, v.Xfer, 0, std::string(seven, 'a'));
  // b.txt has one card number at its start and another past what fits.
  std::string b = "4111 1111 1111 1111\n" + std::string(seven - 40, 'b') + "\n5555 5555 5555 4444\n";
  ship(rig, v.Xfer, 1, b);
  auto filed = records(rig);
  ASSERT_EQ(filed.size(), 1u);
  // Both texts are longer than the reader's 2 MB: partly examined, not clean.
  EXPECT_EQ(filed[0].req.Unread,
            "the text of a.txt is longer than the 2 MB this reads, so only its first 2 MB were examined; the text of "
            "b.txt is longer than the 2 MB this reads, so only its first 2 MB were examined");
  EXPECT_THAT(filed[0].req.Signals, ::testing::Contains("truncated"));
  EXPECT_EQ(filed[0].req.Text.substr(0, 14), "--- a.txt ---\n");
  ASSERT_EQ(filed[0].req.Hits.size(), 1u);
  EXPECT_EQ(filed[0].req.Hits[0].Name, "card");
  EXPECT_EQ(filed[0].req.Hits[0].Count, 1);
}

// A fifth announce gets no transfer. Where the page still holds the files it
// is refused with a request to try again, since nothing of them was examined;
// files already in the composer cannot be held, and get the probe's answer.
TEST(Transfers, FifthTransferIsTurnedAway) {
  struct Case {
    bool holdable;
    std::string effect, op;
  };
  for (const auto& c : {Case{true, "block", "Record"}, Case{false, "allow", "Handle"}}) {
    SCOPED_TRACE(c.holdable ? "holdable" : "already in the composer");
    Rig rig;
    for (int i = 0; i < 4; i++) EXPECT_FALSE(rig.decide(announce({doc("a.txt", 5)})).Xfer.empty());
    Verdict v = rig.decide(announce({doc("e.txt", 5)}, c.holdable));
    EXPECT_EQ(v.Effect, c.effect);
    EXPECT_TRUE(v.Xfer.empty());
    if (c.holdable) {
      EXPECT_THAT(v.Message, ::testing::HasSubstr("Try it again"));
    }
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].op, c.op);
    if (c.holdable) {
      EXPECT_EQ(filed[0].effect, "block");
    }
    EXPECT_EQ(filed[0].req.Unread, "the machine was already reading as many attachments as it reads at once");
    // Thirty seconds on, the four are gone and a new one opens.
    rig.clock.advance(31s);
    EXPECT_FALSE(rig.decide(announce({doc("f.txt", 5)})).Xfer.empty());
  }
}

// A page that completes transfers without sealing them, or announces and
// never ships, fills only its own share of the tables; another page's card
// file still gets its transfer, and whoever holds the most places or bytes
// gives way to it.
TEST(Transfers, EachPageHasItsOwnShare) {
  auto on = [](const std::string& host, std::vector<AskFile> files) {
    Ask a = announce(std::move(files));
    a.URL = "https://" + host + "/c/1";
    return a;
  };
  const std::string busy = "Unread=the machine was already reading as many attachments as it reads at once";
  const std::string never = "Unread=the bytes of this attachment never arrived, so it was recorded but not examined";
  auto unread = [](Rig& rig) {
    std::vector<std::string> out;
    for (auto& c : records(rig)) out.push_back("Unread=" + c.req.Unread);
    return out;
  };
  auto cardFileGoesThrough = [](Rig& rig, const std::string& host) {
    Ask a = announce({doc("card.txt", static_cast<int64_t>(kCard.size()))});
    a.URL = "https://" + host + "/c/2";
    Verdict v = rig.decide(a);
    if (v.Xfer.empty()) return false;
    rig.core->script = onFindings("block");
    ship(rig, v.Xfer, 0, kCard);
    Verdict s = rig.decide(seal(v.Xfer));
    rig.core->script = nullptr;
    return s.Effect == "block";
  };

  {
    SCOPED_TRACE("completed and never sealed");
    Rig rig;
    for (size_t i = 0; i < kMaxSealingPage; i++) {
      Verdict v = rig.decide(on("evil.example", {doc("a.txt", 2)}));
      ASSERT_FALSE(v.Xfer.empty()) << i;
      rig.decide(chunk(v.Xfer, 0, 0, "hi", true));
    }
    EXPECT_EQ(rig.d->openTransfers().sealing(), kMaxSealingPage);
    records(rig);
    EXPECT_TRUE(rig.decide(on("evil.example", {doc("b.txt", 5)})).Xfer.empty());
    EXPECT_THAT(unread(rig), ElementsAre(busy));
    EXPECT_TRUE(cardFileGoesThrough(rig, "chat.example.com"));
    rig.clock.advance(kSealingLife + 1s);
    EXPECT_FALSE(rig.decide(on("evil.example", {doc("c.txt", 5)})).Xfer.empty());
  }
  {
    SCOPED_TRACE("announced and never shipped");
    Rig rig;
    for (size_t i = 0; i < kMaxReceiving; i++)
      ASSERT_FALSE(rig.decide(on("evil.example", {doc("a.txt", 5)})).Xfer.empty());
    EXPECT_TRUE(rig.decide(on("evil.example", {doc("a.txt", 5)})).Xfer.empty());
    EXPECT_TRUE(cardFileGoesThrough(rig, "chat.example.com"));
  }
  {
    SCOPED_TRACE("announces of megabytes");
    // Each announce carries 7 MB of text of its own, kept with its transfer.
    Rig rig;
    auto fat = [&](const std::string& host) {
      Ask a = on(host, {doc("a.txt", 2)});
      a.Text = std::string(7u << 20, 'x');
      Verdict v = rig.decide(a);
      if (!v.Xfer.empty()) rig.decide(chunk(v.Xfer, 0, 0, "hi", true));
      return !v.Xfer.empty();
    };
    int opened = 0;
    for (int i = 0; i < 4; i++) opened += fat("evil.example");
    EXPECT_EQ(opened, 2);
    for (int i = 0; i < 12; i++) fat("p" + std::to_string(i) + ".example");
    EXPECT_LE(rig.d->openTransfers().keptBytes(), kKeptBytes);
    records(rig);
    EXPECT_TRUE(cardFileGoesThrough(rig, "chat.example.com"));
    EXPECT_LE(rig.d->openTransfers().keptBytes(), kKeptBytes);
  }
}

// A card in every picture, masked by the rule into a copy of 3.5 MB: four
// such copies fill a page's kept bytes.
void redactsPictures(Rig& rig) {
  auto reader = std::make_shared<FakeReader>();
  reader->text = kCard;
  reader->covered = Covered{.Picture = std::string(3500000, 'P'), .Why = "", .Findings = {}, .Places = 1};
  rig.d->Images = reader;
  rig.core->script = onFindings("redact");
}

// A page that uploads file after file has each one examined: a transfer whose
// seal was answered is kept only for a repeated seal or its pieces, so it gives
// way to the next file, whether the page's places or its kept bytes are full.
TEST(Transfers, AnsweredTransfersGiveWay) {
  {
    SCOPED_TRACE("twenty refusals from one page");
    Rig rig;
    rig.core->script = onFindings("block");
    for (int i = 0; i < 20; i++) {
      SCOPED_TRACE(i);
      Verdict v = rig.decide(announce({doc("card" + std::to_string(i) + ".txt", static_cast<int64_t>(kCard.size()))}));
      ASSERT_FALSE(v.Xfer.empty());
      ship(rig, v.Xfer, 0, kCard);
      EXPECT_EQ(rig.decide(seal(v.Xfer)).Effect, "block");
      rig.clock.advance(2s);
    }
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 20u);
    for (const auto& c : filed) {
      EXPECT_EQ(c.req.Unread, "");
      EXPECT_THAT(c.req.Hits, Not(IsEmpty()));
    }
    EXPECT_LE(rig.d->openTransfers().sealing(), kMaxSealingPage);
  }
  {
    SCOPED_TRACE("masked pictures of megabytes");
    // Each masked copy is 3.5 MB, so four fill a page's kept bytes.
    Rig rig;
    redactsPictures(rig);
    std::string last;
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      Verdict v = rig.decide(announce({pic("shot" + std::to_string(i) + ".png", 1000)}, false));
      ASSERT_FALSE(v.Xfer.empty());
      ship(rig, v.Xfer, 0, std::string(1000, 'p'));
      Verdict s = rig.decide(seal(v.Xfer));
      ASSERT_EQ(s.Effect, "redact");
      ASSERT_EQ(s.Files.size(), 1u);
      ASSERT_GT(s.Files[0].Parts, 1);
      // The pieces of the copy just answered are there to collect.
      EXPECT_EQ(rig.decide(part(v.Xfer, 0, 0)).Data.size(), kPartText);
      last = v.Xfer;
      rig.clock.advance(2s);
    }
    for (auto& c : records(rig)) EXPECT_EQ(c.req.Unread, "");
    EXPECT_LE(rig.d->openTransfers().keptBytes(), kKeptBytesPage);
  }
  {
    SCOPED_TRACE("a copy still being collected outlasts one already collected");
    Rig rig;
    redactsPictures(rig);
    std::vector<std::pair<std::string, int>> xfers;
    for (int i = 0; i < 3; i++) {
      Verdict v = rig.decide(announce({pic("shot.png", 1000)}, false));
      ship(rig, v.Xfer, 0, std::string(1000, 'p'));
      Verdict s = rig.decide(seal(v.Xfer));
      ASSERT_EQ(s.Files.size(), 1u);
      xfers.emplace_back(v.Xfer, s.Files[0].Parts);
      rig.clock.advance(1s);
    }
    // The oldest is still being collected; the second was collected whole.
    for (int p = 0; p < xfers[1].second; p++) rig.decide(part(xfers[1].first, 0, p));
    Verdict v = rig.decide(announce({pic("shot.png", 1000)}, false));
    ASSERT_FALSE(v.Xfer.empty());
    ship(rig, v.Xfer, 0, std::string(1000, 'p'));
    rig.decide(seal(v.Xfer));
    EXPECT_EQ(rig.decide(part(xfers[0].first, 0, 1)).Data.size(), kPartText);
    EXPECT_EQ(rig.decide(part(xfers[1].first, 0, 0)).Data, "");
  }
}

// Sites are what an ask's address says, so one announcer can name as many as
// it likes. However many it names, it cannot keep another page's file from its
// transfer by announcing and never shipping: whoever holds the most places
// gives up an idle one, filed as turned away. Its withheld bytes stay within
// what all transfers may hold.
TEST(Transfers, MadeUpSitesCannotHoldEveryPlace) {
  const std::string gaveWay = "no piece of it had come for 5 seconds while every place for receiving attachments was "
                              "taken, so it gave way to another page's file, before any of it arrived";
  const std::string overShare = "the attachments being received held as many bytes as this machine holds at once, "
                                "and those of this page held more than their share, so it was turned away, after ";
  auto from = [](const std::string& host, const std::string& session, std::vector<AskFile> files) {
    Ask a = announce(std::move(files));
    a.URL = "https://" + host + "/c/1";
    a.SessionID = session;
    return a;
  };
  struct Case {
    std::string name;
    std::string session;  // the attacker's DevTools session; empty on the extension path
    std::string mine;     // the real page's
  };
  for (const auto& c : std::vector<Case>{{"extension path", "", ""}, {"DevTools path", "S-evil", "S-chat"}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Four made-up sites, four never-shipped files each, renewed as they age.
    std::vector<std::string> theirs;
    auto flood = [&] {
      for (int s = 0; s < 4; s++)
        for (int i = 0; i < 4; i++) {
          Verdict v = rig.decide(from("fake" + std::to_string(s) + ".example", c.session, {doc("x.txt", 5)}));
          if (!v.Xfer.empty()) theirs.push_back(v.Xfer);
        }
    };
    flood();
    ASSERT_EQ(rig.d->openTransfers().receiving(), kMaxReceivingAll);
    records(rig);
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      rig.clock.advance(5s);
      Ask a = from("chat.example.com", c.mine, {doc("card.txt", static_cast<int64_t>(kCard.size()))});
      Verdict v = rig.decide(a);
      ASSERT_FALSE(v.Xfer.empty());
      // One of theirs gave way when every place was taken, and was filed; the
      // flood renews while the card file is on its way, and the card file is
      // not the one to give way.
      auto filed = records(rig);
      if (round == 0) {
        ASSERT_EQ(filed.size(), 1u);
      }
      for (const auto& r : filed) {
        EXPECT_EQ(r.req.Unread, gaveWay);
        EXPECT_EQ(r.effect, "block");
        EXPECT_EQ(r.req.URL.find("chat.example.com"), std::string::npos);
      }
      auto mine = [&](Ask n) {
        n.SessionID = c.mine;
        return rig.decide(n);
      };
      rig.clock.advance(1s);
      mine(chunk(v.Xfer, 0, 0, kCard.substr(0, 10), false));
      rig.clock.advance(1s);
      flood();
      rig.core->script = onFindings("block");
      mine(chunk(v.Xfer, 0, 1, kCard.substr(10), true));
      EXPECT_EQ(mine(seal(v.Xfer)).Effect, "block");
      rig.core->script = nullptr;
      bool examined = false;
      for (auto& r : records(rig))
        if (r.req.URL.find("chat.example.com") != std::string::npos) examined = !r.req.Hits.empty();
      EXPECT_TRUE(examined);
    }
  }
  {
    SCOPED_TRACE("withheld last pieces");
    Rig rig;
    // Six sites, each a 12 MiB transfer of two files whose last pieces never come.
    const size_t piece = 393216;
    const size_t six = 6u << 20;
    std::string bytes(piece, 'w');
    for (int s = 0; s < 6; s++) {
      Verdict v = rig.decide(from("fake" + std::to_string(s) + ".example", "",
                                  {doc("a.txt", static_cast<int64_t>(six) + 1), doc("b.txt", static_cast<int64_t>(six) + 1)}));
      ASSERT_FALSE(v.Xfer.empty());
      for (int f = 0; f < 2; f++)
        for (size_t at = 0, seq = 0; at < six; at += piece, seq++) {
          rig.clock.advance(1ms);
          rig.decide(chunk(v.Xfer, f, static_cast<int>(seq), bytes, false));
        }
      EXPECT_LE(rig.d->openTransfers().receivingBytes(), kReceivingBytes);
    }
    auto filed = records(rig);
    EXPECT_THAT(filed, Not(IsEmpty()));
    for (const auto& r : filed) EXPECT_THAT(r.req.Unread, ::testing::StartsWith(overShare));
    // A page shipping its card file past them is examined whole.
    Ask a = from("chat.example.com", "", {doc("card.txt", static_cast<int64_t>(kCard.size()))});
    Verdict v = rig.decide(a);
    ASSERT_FALSE(v.Xfer.empty());
    rig.core->script = onFindings("block");
    ship(rig, v.Xfer, 0, kCard);
    EXPECT_EQ(rig.decide(seal(v.Xfer)).Effect, "block");
  }
}

// When a bound is reached, the one pushing past it gives way: a newcomer is
// turned away, or the announcer holding more than its share of the bytes being
// received. A page's transfer whose seal is owed, decided or still arriving,
// keeps its place and its seal gets its decision; every record says what
// happened.
TEST(Transfers, WhoGivesWay) {
  const std::string busy = "the machine was already reading as many attachments as it reads at once";
  const std::string overShare = "the attachments being received held as many bytes as this machine holds at once, "
                                "and those of this page held more than their share, so it was turned away, after ";
  // A 2 MB card CSV whose card number is in its last row.
  std::string csv = "name,note\n";
  while (csv.size() < 2000000) csv += "row " + std::to_string(csv.size()) + ",nothing to see here\n";
  csv += "last,4111 1111 1111 1111\n";

  // What the made-up sites did, for each case to check.
  struct Crowd {
    Rig& rig;
    std::vector<std::string> xfers;  // theirs that were opened
    int turnedAway = 0;              // their announces that got no transfer
    int next = 0;                    // the next made-up site
    std::string open(std::vector<AskFile> files, int site = -1) {
      Ask a = announce(std::move(files));
      a.URL = "https://fake" + std::to_string(site < 0 ? next++ : site) + ".example/c/1";
      Verdict v = rig.decide(a);
      if (v.Xfer.empty())
        turnedAway++;
      else
        xfers.push_back(v.Xfer);
      return v.Xfer;
    }
  };
  // About 11.9 MiB of one made-up site's transfer, its last piece withheld.
  const std::string big(393216, 'w');
  auto heavy = [&](Crowd& c, int site) {
    std::string x = c.open({doc("a.txt", 7000000), doc("b.txt", 7000000)}, site);
    if (x.empty()) return x;
    for (int f = 0; f < 2; f++)
      for (int seq = 0; seq < 16; seq++) {
        c.rig.clock.advance(1ms);
        c.rig.decide(chunk(x, f, seq, f == 1 && seq == 15 ? big.substr(0, 300000) : big, false));
      }
    return x;
  };
  struct Case {
    std::string name;
    std::function<void(Crowd&)> before;                 // before the page announces
    std::function<void(Crowd&, int piece)> between;     // after each of the page's pieces
    std::function<void(Crowd&)> beforeSeal;             // between the page's decision and its seal
    std::function<void(Crowd&, const std::vector<testing::Call>&)> check;  // their records
  };
  std::vector<Case> cases = {
      {"sixty-three decided and never sealed, a sixty-fourth between the decision and the seal",
       [](Crowd& c) {
         for (size_t i = 0; i + 1 < kMaxSealing; i++) {
           std::string x = c.open({doc("a.txt", 2)});
           ASSERT_FALSE(x.empty()) << i;
           c.rig.decide(chunk(x, 0, 0, "hi", true));
         }
       },
       nullptr,
       [](Crowd& c) {
         ASSERT_EQ(c.rig.d->openTransfers().sealing(), kMaxSealing);
         EXPECT_TRUE(c.open({doc("a.txt", 2)}).empty());
       },
       [&](Crowd& c, const std::vector<testing::Call>& filed) {
         EXPECT_EQ(c.turnedAway, 1);
         int busyRows = 0;
         for (const auto& r : filed) {
           if (r.req.Unread == busy) busyRows++;
           else EXPECT_EQ(r.req.Unread, "");
         }
         EXPECT_EQ(busyRows, 1);
         // Theirs are still owed their decisions too.
         EXPECT_EQ(c.rig.decide(seal(c.xfers[0])).Effect, "allow");
       }},
      {"an answered transfer makes room for the newcomer",
       [](Crowd& c) {
         for (size_t i = 0; i + 1 < kMaxSealing; i++) {
           std::string x = c.open({doc("a.txt", 2)});
           c.rig.decide(chunk(x, 0, 0, "hi", true));
         }
         EXPECT_EQ(c.rig.decide(seal(c.xfers[0])).Effect, "allow");
       },
       nullptr, [](Crowd& c) { EXPECT_FALSE(c.open({doc("a.txt", 2)}).empty()); },
       [](Crowd& c, const std::vector<testing::Call>& filed) {
         EXPECT_EQ(c.turnedAway, 0);
         for (const auto& r : filed) EXPECT_EQ(r.req.Unread, "");
       }},
      {"fifteen kept moving with one-byte pieces and a new site every 10 ms",
       [](Crowd& c) {
         for (int i = 0; i < 15; i++) ASSERT_FALSE(c.open({doc("x.txt", 1000)}).empty());
       },
       [](Crowd& c, int piece) {
         // Ten steps of 10 ms between two of the page's pieces.
         for (int step = 0; step < 10; step++) {
           c.rig.clock.advance(10ms);
           c.open({doc("x.txt", 1000)});
           for (int i = 0; i < 15; i++) c.rig.decide(chunk(c.xfers[i], 0, piece * 10 + step, "1", false));
         }
       },
       nullptr,
       [&](Crowd& c, const std::vector<testing::Call>& filed) {
         // Every newcomer is turned away while the page's file is arriving;
         // the first after its last piece takes the place it left.
         EXPECT_EQ(c.turnedAway, 109);
         EXPECT_EQ(c.xfers.size(), 16u);
         for (const auto& r : filed) EXPECT_EQ(r.req.Unread, busy);
         EXPECT_EQ(filed.size(), 109u);
       }},
      {"sixteen announced and never shipped: an idle one gives its place, and its late seal is refused",
       [](Crowd& c) {
         for (size_t i = 0; i < kMaxReceivingAll; i++) ASSERT_FALSE(c.open({doc("x.txt", 1000)}).empty());
         c.rig.clock.advance(kIdleGiveWay + 1s);
       },
       nullptr, nullptr,
       [&](Crowd& c, const std::vector<testing::Call>& filed) {
         ASSERT_EQ(filed.size(), 1u);
         EXPECT_EQ(filed[0].op, "Record");
         EXPECT_EQ(filed[0].effect, "block");
         EXPECT_EQ(filed[0].req.Unread,
                   "no piece of it had come for 5 seconds while every place for receiving attachments was taken, so "
                   "it gave way to another page's file, before any of it arrived");
         const std::string host = tessarydom::HostOf(filed[0].req.URL);
         const int site = std::stoi(host.substr(4));
         Verdict v = c.rig.decide(seal(c.xfers[static_cast<size_t>(site)]));
         EXPECT_EQ(v.Effect, "block");
         EXPECT_THAT(v.Message, HasSubstr("could not be checked"));
         // Its bytes coming late are not taken.
         c.rig.decide(chunk(c.xfers[static_cast<size_t>(site)], 0, 0, "late", true));
         EXPECT_EQ(c.rig.d->openTransfers().receiving(), kMaxReceivingAll - 1);
       }},
      {"one site holding 47.6 MiB, then pushing on",
       [&](Crowd& c) {
         for (int i = 0; i < 4; i++) ASSERT_FALSE(heavy(c, 0).empty());
         EXPECT_GT(c.rig.d->openTransfers().receivingBytes(), (476u << 20) / 10);
       },
       [&](Crowd& c, int piece) {
         EXPECT_LE(c.rig.d->openTransfers().receivingBytes(), kReceivingBytes);
         // Midway, the site opens another transfer and pushes past the bound
         // itself: it is its own transfer that is turned away.
         if (piece == 5) heavy(c, 0);
       },
       nullptr,
       [&](Crowd& c, const std::vector<testing::Call>& filed) {
         EXPECT_EQ(c.turnedAway, 0);
         ASSERT_EQ(filed.size(), 2u);
         for (const auto& r : filed) {
           EXPECT_EQ(r.op, "Record");
           EXPECT_EQ(r.effect, "block");
           EXPECT_THAT(r.req.Unread, ::testing::StartsWith(overShare));
           EXPECT_EQ(r.req.URL, "https://fake0.example/c/1");
         }
         // Their seals are refused, not let through unexamined: the first to
         // give way was the idlest, the second the one that pushed past.
         for (const auto& x : {c.xfers[0], c.xfers[4]}) {
           Verdict v = c.rig.decide(seal(x));
           EXPECT_EQ(v.Effect, "block");
           EXPECT_THAT(v.Message, HasSubstr("could not be checked"));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Crowd crowd{.rig = rig, .xfers = {}, .turnedAway = 0, .next = 0};
    rig.core->script = onFindings("block");
    c.before(crowd);
    Verdict v = rig.decide(announce({doc("cards.csv", static_cast<int64_t>(csv.size()), "text/csv")}));
    ASSERT_FALSE(v.Xfer.empty());
    int piece = 0;
    for (size_t at = 0; at < csv.size(); at += 196608, piece++) {
      rig.clock.advance(5ms);
      rig.decide(chunk(v.Xfer, 0, piece, csv.substr(at, 196608), at + 196608 >= csv.size()));
      if (c.between) c.between(crowd, piece);
    }
    if (c.beforeSeal) c.beforeSeal(crowd);
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_EQ(s.Effect, "block");
    // The page's row says what its file held, and nothing about giving way.
    std::vector<testing::Call> mine, theirs;
    for (auto& r : records(rig))
      (r.req.URL == "https://chat.example.com/c/abcdef123456" ? mine : theirs).push_back(std::move(r));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].op, "Handle");
    EXPECT_EQ(mine[0].req.Unread, "");
    EXPECT_THAT(tessarypolicy::DetectorNames(mine[0].req.Hits), ElementsAre("card"));
    c.check(crowd, theirs);
  }
}

// What the extension endpoint turns away for want of a place: a seal with no
// place to wait, a piece of a file, a seal sent as a note, a paste. What the
// page holds is refused with a request to try again, never answered with
// something it lets through, and each gets exactly one row that says what
// happened.
TEST(Transfers, WhatThePathTurnsAway) {
  const std::string why = "this agent was already waiting on as many attachments of that page as it will";
  const std::string file = "order notes\n" + kCard + "\n" + std::string(300000, 'n');
  struct Case {
    std::string name;
    bool holdable;
    // Runs the page's side; gives the verdict the page got for its file.
    std::function<Verdict(Rig&, const std::string& xfer)> page;
    std::string effect;   // the page's answer
    std::string row;      // the one row's effect
    std::string reason;   // a part of its reason
    std::string unread;   // a part of what it says was not examined ("" none)
    bool findings;        // the row names the card
  };
  std::vector<Case> cases = {
      {"a seal with no place to wait while the file is still arriving", true,
       [&](Rig& rig, const std::string& x) {
         rig.decide(chunk(x, 0, 0, file.substr(0, 196608), false));
         auto v = rig.d->TurnedAway(seal(x), why);
         // The rest arrives and is read: the row carries the findings.
         rig.decide(chunk(x, 0, 1, file.substr(196608), true));
         return v.value_or(Verdict{});
       },
       "block", "Record block", "answer could not be waited for: " + why, "", true},
      {"the same, for files already in the composer", false,
       [&](Rig& rig, const std::string& x) {
         rig.decide(chunk(x, 0, 0, file.substr(0, 196608), false));
         auto v = rig.d->TurnedAway(seal(x), why);
         rig.decide(chunk(x, 0, 1, file.substr(196608), true));
         return v.value_or(Verdict{});
       },
       "report", "Record report", "could not be stopped from here", "", true},
      {"a seal with no place to wait once the decision is out", true,
       [&](Rig& rig, const std::string& x) {
         ship(rig, x, 0, file);
         return rig.d->TurnedAway(seal(x), why).value_or(Verdict{});
       },
       "block", "Handle block", "", "", true},
      {"a piece turned away", true,
       [&](Rig& rig, const std::string& x) {
         rig.decide(chunk(x, 0, 0, file.substr(0, 196608), false));
         EXPECT_FALSE(rig.d->TurnedAway(chunk(x, 0, 1, file.substr(196608), true), why).has_value());
         // Nothing after the hole is taken, and the seal finds the refusal.
         rig.decide(chunk(x, 0, 1, file.substr(196608), true));
         return rig.decide(seal(x));
       },
       "block", "Record block", "", "a piece of it was turned away because " + why + ", after 192 KB of it had arrived",
       false},
      {"a seal sent as a note first", true,
       [&](Rig& rig, const std::string& x) {
         Ask note = seal(x);
         note.ID = 0;
         EXPECT_EQ(rig.decide(note).Effect, "allow");
         ship(rig, x, 0, file);
         return rig.decide(seal(x));
       },
       "block", "Handle block", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.d->SealTimeout = 2s;
    rig.core->script = onFindings("block");
    Verdict a = rig.decide(announce({doc("notes.txt", static_cast<int64_t>(file.size()))}, c.holdable));
    ASSERT_FALSE(a.Xfer.empty());
    Verdict v = c.page(rig, a.Xfer);
    EXPECT_EQ(v.Effect, c.effect);
    if (c.effect == "block" && c.row == "Record block") {
      EXPECT_THAT(v.Message, HasSubstr("Try it again"));
    }
    // Nothing more is filed when the reaper comes by.
    rig.clock.advance(kReceivingLife + 1s);
    rig.d->Reap(rig.clock.now());
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].op + " " + (filed[0].op == "Record" ? filed[0].effect : filed[0].req.Kind == "upload" ? "block" : ""),
              c.row);
    if (!c.reason.empty()) {
      EXPECT_THAT(filed[0].reason, HasSubstr(c.reason));
    }
    EXPECT_THAT(filed[0].reason, Not(HasSubstr("too late")));
    EXPECT_EQ(filed[0].req.Unread, c.unread);
    if (c.findings) {
      EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
    }
    EXPECT_FALSE(logged(rig, "gave up"));
  }
}

// The same roads where the policy could not stop the files whatever they
// hold (monitor mode, or a rule that only reports, warns or allows): nothing
// is refused for want of a place. A seal with no place to wait lets the files
// go, a transfer whose piece was turned away is let go unread, an announce
// with no place to be received gets the rule's answer; each row is the rule's
// own and never says "block".
TEST(Transfers, WhereNothingCouldStopItThePathRefusesNothing) {
  const std::string why = "this agent was already waiting on as many attachments of that page as it will";
  const std::string file = "order notes\n" + kCard + "\n" + std::string(300000, 'n');
  struct Case {
    std::string name;
    // Runs the page's side after the announce; gives the verdict the page got for its file.
    std::function<Verdict(Rig&, const Verdict& announced)> page;
    std::string file;    // whose row is looked at
    std::string unread;  // a part of what its row says was not examined ("" none)
    bool findings;       // the row names the card
  };
  std::vector<Case> cases = {
      {"a seal with no place to wait while the file is still arriving",
       [&](Rig& rig, const Verdict& a) {
         rig.decide(chunk(a.Xfer, 0, 0, file.substr(0, 196608), false));
         auto v = rig.d->TurnedAway(seal(a.Xfer), why);
         rig.decide(chunk(a.Xfer, 0, 1, file.substr(196608), true));
         return v.value_or(Verdict{});
       },
       "notes.txt", "", true},
      {"a piece turned away",
       [&](Rig& rig, const Verdict& a) {
         rig.decide(chunk(a.Xfer, 0, 0, file.substr(0, 196608), false));
         EXPECT_FALSE(rig.d->TurnedAway(chunk(a.Xfer, 0, 1, file.substr(196608), true), why).has_value());
         return rig.decide(seal(a.Xfer));
       },
       "notes.txt", "a piece of it was turned away because " + why, false},
      {"an announce with every receiving place of its page taken",
       [&](Rig& rig, const Verdict&) {
         for (int i = 0; i < 3; i++) EXPECT_FALSE(rig.decide(announce({doc("a.txt", 5)})).Xfer.empty());
         Verdict v = rig.decide(announce({doc("e.txt", 5)}));
         EXPECT_TRUE(v.Xfer.empty());
         return v;
       },
       "e.txt", "the machine was already reading as many attachments as it reads at once", false},
      {"an announce the path turned away",
       [&](Rig& rig, const Verdict&) { return rig.d->TurnedAway(announce({doc("e.txt", 5)}), why).value_or(Verdict{}); },
       "e.txt", "it was turned away because " + why, false},
  };
  for (std::string effect : {"report", "warn", "allow"})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", the rule says " + effect);
      Rig rig;
      rig.d->SealTimeout = 2s;
      rig.core->script = onFindings(effect);
      rig.core->stops = [](const tessaryagent::Request&) { return false; };
      Verdict a = rig.decide(announce({doc("notes.txt", static_cast<int64_t>(file.size()))}));
      ASSERT_FALSE(a.Xfer.empty());
      Verdict v = c.page(rig, a);
      EXPECT_NE(v.Effect, "block");
      EXPECT_THAT(v.Message, Not(HasSubstr("Try it again")));
      rig.clock.advance(kReceivingLife + 1s);
      rig.d->Reap(rig.clock.now());
      std::vector<testing::Call> filed;
      for (auto& r : records(rig)) {
        EXPECT_NE(r.effect, "block");
        if (r.req.FileNames == std::vector<std::string>{c.file}) filed.push_back(std::move(r));
      }
      ASSERT_EQ(filed.size(), 1u);
      // A warning decided after the page was answered is filed as too late.
      EXPECT_EQ(filed[0].op, effect == "warn" && c.findings ? "Record" : "Handle");
      EXPECT_THAT(filed[0].req.Unread, HasSubstr(c.unread));
      if (c.findings) {
        EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
        if (effect == "warn") {
          EXPECT_THAT(filed[0].reason, HasSubstr("ready too late"));
        }
      }
      EXPECT_EQ(rig.d->openHolds().size(), 0u);
    }
}

// A card paste the endpoint had no place for is refused with a request to try
// again and recorded as refused; one the rule lets go is decided as usual; a
// paste the page no longer holds is left to the path's own record.
TEST(Transfers, APasteTurnedAway) {
  Rig rig;
  rig.core->script = [](const std::string&, const tessaryagent::Request& r) {
    return decision(r.Text.find("4111") != std::string::npos ? "block" : "allow");
  };
  auto paste = [](std::string text, bool holdable) {
    Ask a;
    a.ID = 3;
    a.Kind = "paste";
    a.URL = "https://chat.example.com/c/1";
    a.Text = std::move(text);
    a.Via = "paste";
    a.Holdable = holdable;
    return a;
  };
  auto v = rig.d->TurnedAway(paste(kCard, true), "this agent was already deciding as many things at once as it will");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Effect, "block");
  EXPECT_THAT(v->Message, HasSubstr("Try it again"));
  auto filed = records(rig);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].op, "Record");
  EXPECT_EQ(filed[0].effect, "block");
  EXPECT_THAT(filed[0].reason, HasSubstr("this agent was already deciding as many things at once as it will"));

  v = rig.d->TurnedAway(paste("hello there", true), "this agent was already deciding as many things at once as it will");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Effect, "allow");
  filed = records(rig);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].op, "Handle");

  EXPECT_FALSE(rig.d->TurnedAway(paste(kCard, false), "full").has_value());
  EXPECT_TRUE(records(rig).empty());

  // A rule that asks the person asks them: nothing is refused for want of a place.
  rig.core->script = [](const std::string&, const tessaryagent::Request& r) {
    return decision(r.Text.find("4111") != std::string::npos ? "warn" : "allow");
  };
  v = rig.d->TurnedAway(paste(kCard, true), "this agent was already deciding as many things at once as it will");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Effect, "warn");
  EXPECT_TRUE(v->Confirm);
  EXPECT_FALSE(v->Hold.empty());
  for (const auto& r : records(rig)) EXPECT_NE(r.effect, "block");
}

// With every kept entry of transfers turned away still owed its seal, and one
// site holding the 48 MiB every arriving file may hold together, a page's
// card CSV is still examined: the site over its share gives way, kept where
// its seal finds its refusal.
TEST(Transfers, TurnedAwayEntriesFullStillMakeRoom) {
  Rig rig;
  rig.core->script = onFindings("block");
  const std::string why = "this agent was already deciding as many things at once as it will";
  std::vector<std::string> gone;
  for (size_t i = 0; i < kMaxTurnedAway; i++) {
    Ask a = announce({doc("x.txt", 1000)});
    a.URL = "https://fake" + std::to_string(i) + ".example/c/1";
    Verdict v = rig.decide(a);
    ASSERT_FALSE(v.Xfer.empty()) << i;
    rig.d->TurnedAway(chunk(v.Xfer, 0, 0, "x", true), why);
    gone.push_back(v.Xfer);
  }
  ASSERT_EQ(rig.d->openTransfers().turnedAway(), kMaxTurnedAway);
  // Four transfers of one site, 12 MiB each.
  const std::string big(393216, 'w');
  std::vector<std::string> heavy;
  for (int i = 0; i < 4; i++) {
    Ask a = announce({doc("a.txt", 6291456), doc("b.txt", 6291456)});
    a.URL = "https://heavy.example/c/1";
    Verdict v = rig.decide(a);
    ASSERT_FALSE(v.Xfer.empty());
    heavy.push_back(v.Xfer);
    for (int f = 0; f < 2; f++)
      for (int seq = 0; seq < 16; seq++) rig.decide(chunk(v.Xfer, f, seq, big, false));
  }
  ASSERT_EQ(rig.d->openTransfers().receivingBytes(), kReceivingBytes);
  records(rig);

  std::string csv = "name,note\n";
  while (csv.size() < 2000000) csv += "row " + std::to_string(csv.size()) + ",nothing to see here\n";
  csv += "last,4111 1111 1111 1111\n";
  Verdict v = rig.decide(announce({doc("cards.csv", static_cast<int64_t>(csv.size()), "text/csv")}));
  ASSERT_FALSE(v.Xfer.empty());
  ship(rig, v.Xfer, 0, csv);
  EXPECT_EQ(rig.decide(seal(v.Xfer)).Effect, "block");
  std::vector<testing::Call> mine, theirs;
  for (auto& r : records(rig))
    (r.req.URL == "https://chat.example.com/c/abcdef123456" ? mine : theirs).push_back(std::move(r));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].op, "Handle");
  EXPECT_EQ(mine[0].req.Unread, "");
  EXPECT_THAT(tessarypolicy::DetectorNames(mine[0].req.Hits), ElementsAre("card"));
  ASSERT_FALSE(theirs.empty());
  for (const auto& r : theirs) {
    EXPECT_EQ(r.effect, "block");
    EXPECT_THAT(r.req.Unread, HasSubstr("held more than their share, so it was turned away, after"));
  }
  // Their seals find their refusals; the rest of theirs never finish
  // arriving, and are refused once their seals have waited their time.
  rig.d->SealTimeout = 50ms;
  size_t refused = 0;
  for (const auto& x : heavy) {
    Verdict s = rig.decide(seal(x));
    EXPECT_EQ(s.Effect, "block");
    refused += s.Message.find("more were arriving") != std::string::npos;
  }
  EXPECT_EQ(refused, theirs.size());
  EXPECT_EQ(rig.decide(seal(gone.front())).Effect, "block");
  EXPECT_EQ(rig.decide(seal(gone.back())).Effect, "block");
}

// An announce whose bytes never come is filed as the reaper files it, whether
// the reaper or a later announce takes it out of the table.
TEST(Transfers, ADroppedAnnounceIsRecorded) {
  const std::string never = "the bytes of this attachment never arrived, so it was recorded but not examined";
  Rig rig;
  // Already in the composer: not holdable, it goes whatever is decided here.
  Ask a = announce({doc("card.txt", 100)}, false);
  ASSERT_FALSE(rig.decide(a).Xfer.empty());
  records(rig);
  rig.clock.advance(35s);
  Ask b = announce({doc("b.txt", 5)});
  ASSERT_FALSE(rig.decide(b).Xfer.empty());
  auto filed = records(rig);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].op, "Handle");
  EXPECT_EQ(filed[0].req.Unread, never);
  EXPECT_TRUE(filed[0].req.Unstoppable);
  EXPECT_THAT(filed[0].req.FileNames, ElementsAre("card.txt"));
  // Filed once: the reaper finds nothing more of it.
  rig.clock.advance(1s);
  EXPECT_EQ(rig.d->Reap(rig.clock.now()), 0);
  EXPECT_THAT(records(rig), IsEmpty());
}

// Large copies: inline copies stay within what the extension path carries
// towards the browser, the rest go in pieces, and a piece number from the page
// never reaches past the copy.
TEST(Transfers, SealAnswerSizeAndPieces) {
  Rig rig;
  rig.core->script = onFindings("redact");
  // Each rewritten copy is about 200,000 characters of base64.
  std::string body = kCard + "\n" + std::string(150000, 'z');
  std::vector<AskFile> files;
  for (int i = 0; i < 4; i++) files.push_back(doc("f" + std::to_string(i) + ".txt", 150100));
  Verdict v = rig.decide(announce(files, false));
  for (int i = 0; i < 4; i++) ship(rig, v.Xfer, i, body);
  Verdict s = rig.decide(seal(v.Xfer));
  ASSERT_EQ(s.Files.size(), 4u);
  EXPECT_LT(tessarydom::EncodeVerdict(s).size(), 512u * 1024 - 4096);
  int inlined = 0;
  for (const auto& f : s.Files) {
    if (f.Parts == 0) {
      inlined++;
      continue;
    }
    std::string joined;
    for (int i = 0; i < f.Parts; i++) joined += rig.decide(part(v.Xfer, f.Index, i)).Data;
    auto copy = base::Base64Decode(joined);
    ASSERT_TRUE(copy.has_value());
    EXPECT_THAT(*copy, HasSubstr("[REDACTED:card]"));
  }
  EXPECT_EQ(inlined, 1);
  EXPECT_EQ(s.Xfer, v.Xfer);

  struct Piece {
    int index;
    int seq;
    size_t size;
  };
  for (auto [index, seq, size] : {Piece{1, 0, 200040}, Piece{1, 1, 0}, Piece{1, -1, 0}, Piece{1, 2147483647, 0},
                                  Piece{1, 8192, 0}, Piece{9, 0, 0}}) {
    SCOPED_TRACE(seq);
    Verdict p = rig.decide(part(v.Xfer, index, seq));
    EXPECT_EQ(p.Effect, "allow");
    EXPECT_NEAR(static_cast<double>(p.Data.size()), static_cast<double>(size), 100);
  }
  EXPECT_EQ(rig.decide(part("000000000000000000000099", 1, 0)).Data, "");
}

TEST(Transfers, CopyOf300000CharactersGoesInTwoPieces) {
  Rig rig;
  rig.core->script = onFindings("redact");
  // A text whose copy without the card number is 225,000 bytes: 300,000
  // characters of base64.
  std::string body = kCard + std::string(1000, 'q');
  body += std::string(225000 - qvdetect::Redact(body, {}).Text.size(), 'q');
  ASSERT_EQ(base::Base64Encode(qvdetect::Redact(body, {}).Text).size(), 300000u);
  Verdict v = rig.decide(announce({doc("a.txt", static_cast<int64_t>(body.size()))}, false));
  ship(rig, v.Xfer, 0, body);
  Verdict s = rig.decide(seal(v.Xfer));
  ASSERT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files[0].Parts, 2);
  EXPECT_EQ(rig.decide(part(v.Xfer, 0, 0)).Data.size(), 262144u);
  EXPECT_EQ(rig.decide(part(v.Xfer, 0, 1)).Data.size(), 37856u);
  EXPECT_EQ(rig.decide(part(v.Xfer, 0, 2)).Data, "");
}

// Pictures through a scripted reader, and with no reader at all.
TEST(Transfers, Pictures) {
  struct Case {
    std::string name;
    bool reader;  // a FakeReader; else the read-only one
    std::string text;  // what the picture read as
    Covered covered;
    std::string effect;  // of the seal
    size_t copies;
    std::string said;  // in the request's Did or the record's reason
  };
  const std::string code = "door code BLUEFALCON-4821";
  std::vector<Case> cases = {
      {"a clean picture beside a file with findings", true, "", Covered{}, "redact", 1,
       "This machine found nothing to take out of shot.png, and rewrote a.txt and handed back"},
      {"a painted picture", true, "", Covered{.Picture = "PNGpainted", .Why = "", .Findings = {}, .Places = 2},
       "redact", 2,
       "This machine painted over 2 places in shot.png and handed back 10 bytes in place of 8 bytes, and rewrote"},
      {"the reader found something it could not cover", true, "",
       Covered{.Picture = "", .Why = "", .Findings = {qvdetect::Hit{.Name = "card", .Kind = "finance", .Severity = "high", .Count = 1}}, .Places = 0}, "block", 0,
       "nothing in shot.png could be covered, though a rule found something in it"},
      // The masking saw nothing, but the picture's own text had a finding.
      {"the picture's text had findings the masking did not see", true, code, Covered{}, "block", 0,
       "nothing in shot.png could be covered, though a rule found something in it"},
      {"the reader gave up", true, "",
       Covered{.Picture = "", .Why = "the words were too small", .Findings = {}, .Places = 0}, "block", 0,
       "shot.png could not be masked because the words were too small"},
      {"a reader that cannot mask", false, "", Covered{}, "block", 0,
       "this machine cannot cover what is in a picture"},
  };
  qvdetect::Config custom;
  custom.Custom = {{"door code", "BLUEFALCON-[0-9]{4}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.core->script = onFindings("redact");
    rig.d->DetectConfig = [custom] { return custom; };
    auto reader = std::make_shared<FakeReader>();
    reader->text = c.text;
    reader->covered = c.covered;
    if (c.reader)
      rig.d->Images = reader;
    else
      rig.d->Images = std::make_shared<ReadOnly>();
    Verdict v = rig.decide(announce({pic("shot.png", 8), doc("a.txt", static_cast<int64_t>(kCard.size()))}, false));
    ASSERT_THAT(v.Want, ElementsAre(0, 1));
    rig.decide(chunk(v.Xfer, 0, 0, "PNGbytes", true));
    rig.decide(chunk(v.Xfer, 1, 0, kCard, true));
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_EQ(s.Effect, c.effect);
    EXPECT_EQ(s.Files.size(), c.copies);
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_THAT(filed[0].op == "Record" ? filed[0].reason : filed[0].req.Did, HasSubstr(c.said));
    EXPECT_TRUE(filed[0].req.Image);
    EXPECT_THAT(filed[0].req.Signals, ::testing::IsSupersetOf({"image", "ocr"}));
    if (c.reader) {
      // The picture is masked with the settings its findings were made with.
      ASSERT_EQ(reader->detect.Custom.size(), 1u);
      EXPECT_EQ(reader->detect.Custom[0].Regexp, "BLUEFALCON-[0-9]{4}");
      EXPECT_EQ(filed[0].req.Shot, "data:image/jpeg;base64," + base::Base64Encode("jpeg:PNGb"));
      if (c.copies == 2) {
        EXPECT_EQ(filed[0].req.Sent, "data:image/jpeg;base64," + base::Base64Encode("jpeg:PNGp"));
      }
    }
  }
}

// The reading's sentence on reading having come back stays on the row, whatever
// else the row says of the picture: beside what masking did, on a refusal,
// and when the masked copy does not land.
TEST(Transfers, ReadingCameBackStaysOnTheRow) {
  const std::string back = "This is the first picture read since text recognition answered.";
  const Covered painted{.Picture = "PNGpainted", .Why = "", .Findings = {}, .Places = 1};
  struct Case {
    std::string name;
    std::string effect;  // the rule's, on findings
    Covered covered;
    bool holdable;
    bool landed;          // of a held copy: what the page reports
    std::string recorded;  // the row's effect
    std::string did;       // the row's Did
  };
  std::vector<Case> cases = {
      {"painted, not held", "redact", painted, false, false, "Handle",
       "This machine painted over 1 place in shot.png and handed back 10 bytes in place of 8 bytes. " + back},
      {"painted, the copy lands", "redact", painted, true, true, "Handle",
       "This machine painted over 1 place in shot.png and handed back 10 bytes in place of 8 bytes. " + back},
      {"painted, the copy does not land", "redact", painted, true, false, "Record block", back},
      {"masking failed", "redact", Covered{.Picture = "", .Why = "the words were too small", .Findings = {}, .Places = 0},
       false, false, "Record block", back},
      {"refused", "block", Covered{}, true, false, "Handle", back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.core->script = onFindings(c.effect);
    auto reader = std::make_shared<FakeReader>();
    reader->text = kCard;
    reader->did = back;
    reader->covered = c.covered;
    rig.d->Images = reader;
    Verdict v = rig.decide(announce({pic("shot.png", 8)}, c.holdable));
    rig.decide(chunk(v.Xfer, 0, 0, "PNGbytes", true));
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_EQ(s.Effect, c.effect == "redact" && !c.covered.Why.empty() ? "block" : c.effect);
    if (!s.Hold.empty()) {
      Ask report;
      report.Kind = "upload";
      report.Hold = s.Hold;
      report.Confirmed = c.landed;
      report.Cancelled = !c.landed;
      report.URL = "https://chat.example.com/c/abcdef123456";
      rig.decide(report);
    }
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].op == "Record" ? "Record " + filed[0].effect : filed[0].op, c.recorded);
    EXPECT_EQ(filed[0].req.Did, c.did);
  }
}

// A reader that takes real time and reads one picture at a time, as the real
// one does: a huge picture of plain words takes `huge`, a screenshot `small`,
// to read and again to mask. A screenshot's bytes start with "CARD".
struct SlowReader : Masker {
  std::chrono::milliseconds huge{400}, small{60};
  std::mutex mu;
  std::atomic<int> inside{0}, most{0}, covers{0};

  bool Accept(const std::string&, int64_t) override { return true; }
  void work(const std::string& data) {
    std::lock_guard lk(mu);
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(data.starts_with("CARD") ? small : huge);
    --inside;
  }
  base::Result<Reading> Read(const std::string&, const std::string&, const std::string& data) override {
    work(data);
    if (data.starts_with("CARD")) return Reading{.Text = kCard, .Note = ""};
    return Reading{.Text = "the of and to in is for on that with as by this", .Note = ""};
  }
  Covered Cover(const std::string&, const std::string&, const std::string& data, const qvdetect::Config&) override {
    work(data);
    covers++;
    if (!data.starts_with("CARD")) return {};
    qvdetect::Hit card{.Name = "card", .Kind = "finance", .Severity = "high", .Count = 1};
    return Covered{.Picture = "masked " + data, .Why = "", .Findings = {card}, .Places = 1};
  }
};

// Ships one picture's bytes as the note that completes its transfer, on a
// thread of its own as the endpoint decides notes (the reading runs on it).
std::jthread shipLast(Rig& rig, const std::string& xfer, int index, std::string bytes) {
  return std::jthread([&rig, xfer, index, bytes] { rig.decide(chunk(xfer, index, 0, bytes, true)); });
}

// One client ships a crowd of huge pictures; another page's card screenshot,
// sent right after, is answered within its seal's wait: decided when the crowd
// comes from one site, and never let through unexamined when the crowd names
// a site per picture. The reader is never asked for two pictures at once.
TEST(Transfers, AnotherPagesScreenshotIsAnsweredUnderACrowdOfHugePictures) {
  struct Case {
    std::string name;
    int sites;        // the crowd's six pictures name this many sites
    int perTransfer;  // and come this many to a transfer
    bool decided;     // the screenshot is read and blocked for its card, not refused unread
  };
  std::vector<Case> cases = {
      {"six transfers from one site", 1, 1, true},
      {"two transfers of three from one site", 1, 3, true},
      {"one site named per picture", 6, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto reader = std::make_shared<SlowReader>();
    rig.d->Images = reader;
    rig.d->SealTimeout = 1200ms;
    rig.core->script = onFindings("block");
    const std::string huge = "HUGE" + std::string(4096, 'h');
    std::vector<std::jthread> crowd;
    const int perTransfer = c.perTransfer;
    for (int t = 0; t < 6 / perTransfer; t++) {
      Ask a = announce(std::vector<AskFile>(perTransfer, pic("page.png", static_cast<int64_t>(huge.size()))));
      a.URL = "https://crowd" + std::to_string(c.sites == 1 ? 0 : t) + ".example/c/1";
      // A site receives at most four transfers at once: the crowd tries again
      // in a moment, as a page told so does, until its last ones are taken.
      Verdict v = rig.decide(a);
      for (int tries = 0; v.Xfer.empty() && tries < 250; tries++) {
        std::this_thread::sleep_for(20ms);
        v = rig.decide(a);
      }
      ASSERT_FALSE(v.Xfer.empty());
      for (int i = 0; i + 1 < perTransfer; i++) rig.decide(chunk(v.Xfer, i, 0, huge, true));
      crowd.push_back(shipLast(rig, v.Xfer, perTransfer - 1, huge));
    }
    // The crowd is at the reader; the other page's screenshot comes right after.
    std::this_thread::sleep_for(50ms);
    const std::string shot = "CARD" + std::string(300, 'c');
    Verdict v = rig.decide(announce({pic("card.png", static_cast<int64_t>(shot.size()))}));
    ASSERT_FALSE(v.Xfer.empty());
    auto mine = shipLast(rig, v.Xfer, 0, shot);
    const auto begun = std::chrono::steady_clock::now();
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1200ms + 400ms);
    EXPECT_EQ(s.Effect, "block");
    if (c.decided) {
      EXPECT_THAT(s.Found, ElementsAre("card"));
    } else if (s.Found.empty()) {
      EXPECT_THAT(s.Message, HasSubstr("Try it again"));
    }
    mine.join();
    crowd.clear();
    EXPECT_EQ(reader->most.load(), 1);
    // The screenshot's row says it was refused, with its card when it was read.
    std::vector<testing::Call> its;
    for (auto& r : records(rig))
      if (r.req.URL == "https://chat.example.com/c/abcdef123456") its.push_back(std::move(r));
    ASSERT_EQ(its.size(), 1u);
    if (c.decided) {
      EXPECT_EQ(its[0].op, "Handle");
      EXPECT_THAT(tessarypolicy::DetectorNames(its[0].req.Hits), ElementsAre("card"));
    } else {
      EXPECT_EQ(its[0].op, "Record");
      EXPECT_EQ(its[0].effect, "block");
    }
  }
}

// Several screenshots pasted at once by one person are each read and masked
// in one transfer's time, one after another on the reader.
TEST(Transfers, SeveralScreenshotsAtOnceAreAllMasked) {
  Rig rig;
  auto reader = std::make_shared<SlowReader>();
  reader->small = 150ms;
  rig.d->Images = reader;
  // Six turns of 150 ms: the last must start within 7/8 of the seal's time
  // even on two busy cores.
  rig.d->SealTimeout = 4s;
  rig.core->script = onFindings("redact");
  const std::vector<std::string> shots = {"CARD one", "CARD two", "CARD three"};
  Verdict v = rig.decide(announce({pic("a.png", 8), pic("b.png", 8), pic("c.png", 10)}));
  ASSERT_THAT(v.Want, ElementsAre(0, 1, 2));
  rig.decide(chunk(v.Xfer, 0, 0, shots[0], true));
  rig.decide(chunk(v.Xfer, 1, 0, shots[1], true));
  auto last = shipLast(rig, v.Xfer, 2, shots[2]);
  Verdict s = rig.decide(seal(v.Xfer));
  ASSERT_EQ(s.Effect, "redact");
  ASSERT_EQ(s.Files.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(base::Base64Decode(s.Files[i].Data).value_or(""), "masked " + shots[i]);
  EXPECT_EQ(reader->covers.load(), 3);
}

// A seal that waits out its time while the page holds the files refuses them
// with a request to try again, and the outcome decided afterwards is filed as
// that refusal with what the files held; files already in the composer are
// let go, and their outcome is filed as too late.
TEST(Transfers, SealGivesUp) {
  for (bool holdable : {true, false})
    for (std::string effect : {"block", "redact"}) {
      SCOPED_TRACE(effect + (holdable ? ", held" : ", in the composer"));
      Rig rig;
      rig.d->SealTimeout = 20ms;
      rig.core->script = onFindings(effect);
      Verdict v = rig.decide(announce({doc("a.txt", 100)}, holdable));
      rig.decide(chunk(v.Xfer, 0, 0, kCard, false));
      Verdict s = rig.decide(seal(v.Xfer));
      if (holdable) {
        EXPECT_EQ(s.Effect, "block");
        EXPECT_THAT(s.Message, HasSubstr("Try it again"));
        EXPECT_TRUE(logged(rig, "it was not decided in time, so its seal was refused"));
      } else {
        EXPECT_EQ(s.Effect, "allow");
        EXPECT_TRUE(logged(rig, "the agent gave up waiting for its own scan"));
      }
      rig.decide(chunk(v.Xfer, 0, 1, "", true));
      auto filed = records(rig);
      ASSERT_EQ(filed.size(), 1u);
      EXPECT_EQ(filed[0].effect, holdable ? "block" : "report");
      EXPECT_THAT(filed[0].reason, HasSubstr(holdable ? "not decided in the time a seal waits" : "too late"));
      EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
      EXPECT_EQ(filed[0].req.Did, "");
    }
  // The transport's own deadline.
  Rig rig;
  Verdict v = rig.decide(announce({doc("a.txt", 100)}));
  auto ctx = base::Context::Background().WithTimeout(10ms);
  EXPECT_EQ(rig.d->Decide(ctx, seal(v.Xfer)).Effect, "allow");
  EXPECT_TRUE(logged(rig, "the transport gave up before the scan finished"));
}

// Warnings wait for the person; a refusal given at the announce stands and
// its record carries what was in the files.
TEST(Transfers, WarningAndRefusal) {
  {
    Rig rig;
    rig.core->script = onFindings("warn");
    Verdict v = rig.decide(announce({doc("a.txt", 100)}));
    rig.decide(chunk(v.Xfer, 0, 0, kCard, true));
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_EQ(s.Effect, "warn");
    EXPECT_TRUE(s.Confirm);
    EXPECT_EQ(s.Hold, holdID(2));
    EXPECT_THAT(records(rig), IsEmpty());
  }
  {
    Rig rig;
    rig.core->script = [](const std::string&, const tessaryagent::Request&) {
      Decision d = decision("block");
      d.Reason = "no uploads here";
      return d;
    };
    Verdict v = rig.decide(announce({doc("a.txt", 100)}));
    EXPECT_EQ(v.Effect, "block");
    ASSERT_FALSE(v.Xfer.empty());
    rig.decide(chunk(v.Xfer, 0, 0, kCard, true));
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_EQ(s.Effect, "block");
    EXPECT_THAT(s.Message, ::testing::StartsWith("A rule for this assistant stopped this: it contains "));
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].op, "Record");
    EXPECT_EQ(filed[0].effect, "block");
    EXPECT_EQ(filed[0].reason, "no uploads here");
    EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
  }
}

// Notes and seals from another frame, and transfers whose bytes never came.
TEST(Transfers, StrangersAndStaleTransfers) {
  Rig rig;
  Ask a = announce({doc("a.txt", 100)});
  a.SessionID = "S1";
  a.ContextID = 3;
  Verdict v = rig.decide(a);
  Ask foreign = chunk(v.Xfer, 0, 0, kCard, true);
  foreign.SessionID = "S1";
  foreign.ContextID = 4;
  rig.decide(foreign);
  Ask foreignSeal = seal(v.Xfer);
  foreignSeal.SessionID = "S2";
  foreignSeal.ContextID = 3;
  EXPECT_EQ(rig.decide(foreignSeal).Effect, "allow");
  EXPECT_EQ(rig.d->openTransfers().receiving(), 1u);

  Ask refusedAsk = announce({doc("b.txt", 100)});
  rig.core->script = [](const std::string&, const tessaryagent::Request&) { return decision("block"); };
  Verdict r = rig.decide(refusedAsk);
  rig.core->script = nullptr;
  ASSERT_FALSE(r.Xfer.empty());
  records(rig);

  rig.clock.advance(30s);
  EXPECT_EQ(rig.d->Reap(rig.clock.now()), 0);
  rig.clock.advance(1s);
  EXPECT_EQ(rig.d->Reap(rig.clock.now()), 2);
  auto filed = records(rig);
  ASSERT_EQ(filed.size(), 2u);
  std::vector<std::string> unread = {filed[0].req.Unread, filed[1].req.Unread};
  EXPECT_THAT(unread, ::testing::UnorderedElementsAre(
                          "the bytes of this attachment never arrived, so it was recorded but not examined", ""));
  // A late note and a late seal find nothing.
  Ask late = chunk(v.Xfer, 0, 0, kCard, true);
  late.SessionID = "S1";
  late.ContextID = 3;
  rig.decide(late);
  EXPECT_THAT(records(rig), IsEmpty());
  Ask lateSeal = seal(v.Xfer);
  lateSeal.SessionID = "S1";
  lateSeal.ContextID = 3;
  EXPECT_EQ(rig.decide(lateSeal).Effect, "allow");
  EXPECT_EQ(rig.d->Reap(rig.clock.now()), 0);
}

// The recorded text: a long first file fills it, the others are still scanned.
TEST(Transfers, RecordedTextIsClipped) {
  Rig rig;
  std::string first(70000, 'a');
  Verdict v = rig.decide(announce({doc("one.txt", 70000), doc("two.txt", 30), doc("three.txt", 30)}, false));
  ship(rig, v.Xfer, 0, first);
  rig.decide(chunk(v.Xfer, 1, 0, "nothing", true));
  rig.decide(chunk(v.Xfer, 2, 0, kCard, true));
  auto filed = records(rig);
  ASSERT_EQ(filed.size(), 1u);
  std::string head = "--- one.txt ---\n";
  EXPECT_EQ(filed[0].req.Text, (head + first).substr(0, 65536) +
                                   "\n--- the rest was not read: this is the first 65536 bytes ---");
  EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
}

}  // namespace
}  // namespace tessarybridge

namespace tessarybridge {
namespace {

// Documents as people's programs write them are decided on what they hold: a
// PDF whose words sit in embedded fonts (an office suite's, a browser's) is
// read and refused under a blocking rule; a PDF of page pictures goes through
// recorded as not examined, never as examined and clean.
TEST(Transfers, DocumentsAsProgramsWriteThem) {
  struct Case {
    std::string file, type, effect;
    std::vector<std::string> found;
    std::string unread;
  } cases[] = {
      {"notes-soffice.pdf", "application/pdf", "block", {"card", "iban"}, ""},
      {"page-chromium.pdf", "application/pdf", "block", {"card", "iban"}, ""},
      {"scan-jpeg.pdf", "application/pdf", "allow", {}, "parts of this PDF could not be read as text"},
      // Its literal strings hold only a font's "Adobe UCS"; the outside reader
      // reads the words.
      {"claim-soffice.pdf", "application/pdf", "block", {"card", "email"}, ""},
      {"card-gs-font.pdf", "application/pdf", "block", {"card"}, ""},
      {"runs.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "block",
       {"card", "email", "iban"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = base::ReadFile("../tessarydoc/testdata/" + c.file);
    ASSERT_TRUE(bytes.has_value());
    Rig rig;
    rig.core->script = onFindings("block");
    Verdict v = rig.decide(announce({doc(c.file, static_cast<int64_t>(bytes->size()), c.type)}, false));
    ASSERT_FALSE(v.Xfer.empty());
    ship(rig, v.Xfer, 0, *bytes);
    Verdict s = rig.decide(seal(v.Xfer));
    EXPECT_EQ(s.Effect, c.effect);
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    auto names = tessarypolicy::DetectorNames(filed[0].req.Hits);
    for (const auto& f : c.found) EXPECT_THAT(names, ::testing::Contains(f));
    if (c.found.empty()) {
      EXPECT_THAT(names, IsEmpty());
    }
    EXPECT_THAT(filed[0].req.Unread, HasSubstr(c.unread));
  }
}

}  // namespace
}  // namespace tessarybridge

namespace tessarybridge {
namespace {

// PATH set to an empty directory while it lives: no outside PDF reader.
class NoPDFReader {
 public:
  NoPDFReader() : dir_(std::filesystem::temp_directory_path() / ("qv-nopath-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~NoPDFReader() {
    ::setenv("PATH", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

// The ghostscript PDF's card, drawn with an embedded font, is found whether
// or not the outside reader is there: without it the walk's text, font bytes
// and all, is scanned rather than dropped.
TEST(Transfers, EmbeddedFontPDFWithAndWithoutTheOutsideReader) {
  auto bytes = base::ReadFile("../tessarydoc/testdata/card-gs-font.pdf");
  ASSERT_TRUE(bytes.has_value());
  for (bool outside : {true, false}) {
    SCOPED_TRACE(outside ? "with the outside reader" : "without it");
    std::optional<NoPDFReader> none;
    if (!outside) none.emplace();
    Rig rig;
    rig.core->script = onFindings("block");
    Verdict v = rig.decide(announce({doc("card.pdf", static_cast<int64_t>(bytes->size()), "application/pdf")}));
    ship(rig, v.Xfer, 0, *bytes);
    EXPECT_EQ(rig.decide(seal(v.Xfer)).Effect, "block");
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
  }
}

const std::string kBigCard = "5425 5075 2917 0342", kBigMail = "jane.doe@northwind-traders.com",
                  kBigIBAN = "GB82 WEST 1234 5698 7654 32";

// A CSV export well over 256 KiB with one row of values in its middle.
std::string bigExport() {
  std::string s = "Row,Item,Amount,Note\n";
  for (int i = 1; i <= 20000; i++) {
    if (i == 14321)
      s += std::to_string(i) + "," + kBigCard + "," + kBigMail + "," + kBigIBAN + "\n";
    else
      s += std::to_string(i) + ",Item " + std::to_string(i % 40) + "," + std::to_string(i % 500) + ",ordinary\n";
  }
  return s;
}

// Puts the values back where their markers are.
std::string unmask(std::string s) {
  for (const auto& [name, v] : std::vector<std::pair<std::string, std::string>>{
           {"card", kBigCard}, {"email", kBigMail}, {"iban", kBigIBAN}}) {
    std::string marker = "[REDACTED:" + name + "]";
    for (size_t p = s.find(marker); p != std::string::npos; p = s.find(marker, p + v.size()))
      s.replace(p, marker.size(), v);
  }
  return s;
}

// Values deep inside large uploads are refused under a blocking rule and
// taken out under a redacting one, with every other byte handed back as it
// was: a text export over 256 KiB, and a spreadsheet made by an office suite
// whose text is.
TEST(Transfers, LargeUploadsAreExaminedWhole) {
  auto sheet = base::ReadFile("../tessarydoc/testdata/ledger.xlsx");
  ASSERT_TRUE(sheet.has_value());
  struct File {
    std::string name, type, bytes;
  } files[] = {
      {"export.csv", "text/csv", bigExport()},
      {"ledger.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", *sheet},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::string text = tessarydoc::Read(f.name, f.bytes).Doc.Text;
    ASSERT_GT(text.size(), 262144u);
    for (std::string effect : {"block", "redact"}) {
      SCOPED_TRACE(effect);
      Rig rig;
      rig.core->script = onFindings(effect);
      // Whole examination is the point here, not the time it takes: under a
      // thread sanitizer on a slow machine it takes longer than a seal waits.
      rig.d->SealTimeout = std::chrono::minutes(10);
      Verdict v = rig.decide(announce({doc(f.name, static_cast<int64_t>(f.bytes.size()), f.type)}, false));
      ship(rig, v.Xfer, 0, f.bytes);
      Verdict s = rig.decide(seal(v.Xfer));
      EXPECT_EQ(s.Effect, effect);
      auto filed = records(rig);
      ASSERT_EQ(filed.size(), 1u);
      EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("iban", "card", "email"));
      EXPECT_EQ(filed[0].req.Unread, "");
      if (effect == "block") continue;
      ASSERT_EQ(s.Files.size(), 1u);
      std::string copy = s.Files[0].Data;
      for (int i = 0; i < s.Files[0].Parts; i++) copy += rig.decide(part(v.Xfer, 0, i)).Data;
      auto masked = base::Base64Decode(copy);
      ASSERT_TRUE(masked.has_value());
      std::string back = f.name.ends_with(".csv") ? *masked : tessarydoc::Read(f.name, *masked).Doc.Text;
      for (const auto& value : {kBigCard, kBigMail, kBigIBAN}) EXPECT_THAT(back, Not(HasSubstr(value)));
      if (f.name.ends_with(".csv"))
        EXPECT_EQ(unmask(back), f.bytes);
      else
        EXPECT_EQ(unmask(back), text);
    }
  }
}

// What cannot be searched whole before the seal needs its answer is recorded
// as partly examined, never as clean; a copy that cannot be searched whole
// is not handed back.
TEST(Transfers, OutOfTimeIsPartlyExamined) {
  std::string body = bigExport();
  body += "last row " + kBigMail + "\n";
  body.replace(100, kBigCard.size() + 2, "," + kBigCard + ",");
  for (std::string effect : {"block", "redact"}) {
    SCOPED_TRACE(effect);
    Rig rig;
    rig.core->script = onFindings(effect);
    // No time at all: the first window is searched, nothing after it.
    rig.d->SealTimeout = 1ns;
    Verdict v = rig.decide(announce({doc("export.csv", static_cast<int64_t>(body.size()))}, false));
    ship(rig, v.Xfer, 0, body);
    Verdict s = rig.decide(seal(v.Xfer));
    auto filed = records(rig);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_THAT(tessarypolicy::DetectorNames(filed[0].req.Hits), ElementsAre("card"));
    EXPECT_THAT(filed[0].req.Unread, HasSubstr("there was not time to examine all of export.csv, so only the first "));
    EXPECT_THAT(filed[0].req.Signals, ::testing::Contains("truncated"));
    EXPECT_EQ(s.Effect, "block");
    EXPECT_THAT(s.Files, IsEmpty());
    if (effect == "redact") {
      EXPECT_THAT(filed[0].reason, HasSubstr("export.csv could not be rewritten because there was not time to search all of it"));
    }
  }
}

}  // namespace
}  // namespace tessarybridge
