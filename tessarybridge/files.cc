#include "tessarybridge/files.h"

#include <algorithm>
#include <exception>
#include <set>

#include "base/text.h"
#include "qvdetect/detect.h"
#include "tessarybridge/dom.h"
#include "tessarydoc/doc.h"
#include "tessarypolicy/channel.h"

namespace tessarybridge {

using tessaryagent::Request;
using tessarydom::Ask;
using tessarydom::Verdict;
using tessarydom::VerdictFile;
using tessarypolicy::Decision;

// --- sentence helpers ---

std::string shortName(std::string_view name) {
  if (name.size() <= 48) return std::string(name);
  return std::string(base::CutUTF8(name, 45)) + "...";
}

// Ids come back from the page, so they go into log lines escaped.
std::string shortID(std::string_view id) { return base::LogSafe(id.substr(0, 8)); }

std::string kb(int64_t n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  return std::to_string((n + 512) / 1024) + " KB";
}

std::string clipRecorded(std::string_view text) {
  if (text.size() <= kRecordedText) return std::string(text);
  return std::string(base::CutUTF8(text, kRecordedText)) + "\n--- the rest was not read: this is the first " +
         std::to_string(kRecordedText) + " bytes ---";
}

// --- one transfer ---

void transfer::settle(const Decision& d) {
  {
    std::lock_guard lk(mu_);
    if (scanned_) return;
    decision_ = d;
    scanned_ = true;
    published_.store(true);
  }
  cv_.notify_all();
}

transfer::Claim transfer::claim() {
  std::lock_guard lk(mu_);
  claimed_ = true;
  if (sealRefused_) return Claim::Refused;
  return early.load() ? Claim::Early : Claim::Own;
}

bool transfer::giveUp() {
  std::lock_guard lk(mu_);
  if (claimed_ || scanned_) return false;
  early.store(true);
  return true;
}

bool transfer::refuseAtSeal(const Decision& d) {
  {
    std::lock_guard lk(mu_);
    if (claimed_ || scanned_) return false;
    sealRefused_ = true;
    decision_ = d;
    scanned_ = true;
    published_.store(true);
  }
  cv_.notify_all();
  return true;
}

bool transfer::refusedAtSeal() {
  std::lock_guard lk(mu_);
  return sealRefused_;
}

std::optional<Decision> transfer::wait(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  ctx.WaitUntil(cv_, lk, base::Clock::now() + timeout, [this] { return scanned_; });
  if (!scanned_) return std::nullopt;
  return decision_;
}

std::optional<Decision> transfer::decided() {
  std::lock_guard lk(mu_);
  if (!scanned_) return std::nullopt;
  return decision_;
}

// --- the table ---

void transfers::forgetLocked(Time now, std::vector<std::shared_ptr<transfer>>* out) {
  for (auto it = m_.begin(); it != m_.end();) {
    if (now - it->second->started > kReceivingLife) {
      if (out) out->push_back(it->second);
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto* table : {&sealing_, &gone_})
    for (auto it = table->begin(); it != table->end();) {
      if (now - it->second->started > kSealingLife)
        it = table->erase(it);
      else
        ++it;
    }
}

std::string pageOf(const Ask& ask) { return tessarydom::HostOf(ask.URL); }

size_t askWeight(const Ask& a) {
  size_t n = sizeof(Ask) + a.URL.size() + a.Title.size() + a.Text.size() + a.Via.size() + a.Conversation.size() +
             a.Role.size() + a.Mid.size() + a.From.size() + a.Target.size() + a.Account.size() + a.Browser.size() +
             a.OS.size() + a.Opaque.size() + a.Xfer.size() + a.Data.size() + a.Hold.size() + a.SessionID.size();
  for (const auto& f : a.Files) n += sizeof(f) + f.Name.size() + f.Type.size() + f.Role.size();
  for (const auto& l : a.Lines) n += sizeof(l) + l.Role.size() + l.Mid.size() + l.Text.size();
  return n;
}

std::string announcerOf(const Ask& ask) {
  return ask.SessionID.empty() ? "site:" + pageOf(ask) : "session:" + ask.SessionID;
}

std::shared_ptr<transfer> transfers::yieldingLocked(const std::string& page, bool pageOnly) {
  // Answered transfers are kept only for a repeated seal or a piece request:
  // the oldest answer goes first, one whose pieces are all collected before
  // one still being collected.
  std::shared_ptr<transfer> best;
  auto before = [](const transfer& a, const transfer& b) {
    bool ac = a.uncollected.empty(), bc = b.uncollected.empty();
    if (ac != bc) return ac;
    return a.answeredAt < b.answeredAt;
  };
  for (const auto& [id, t] : sealing_) {
    if (!t->answered || (pageOnly && t->page != page)) continue;
    if (!best || before(*t, *best)) best = t;
  }
  // A transfer whose seal has not been answered keeps its place, decided or
  // not: its seal is owed the decision. The newcomer is the one turned away.
  return best;
}

std::shared_ptr<transfer> transfers::idleLocked(const std::string& from, Time now) {
  // Only an idle transfer gives its place, and only one of whoever holds more
  // places than the newcomer, so naming many sites gains nothing; a page whose
  // pieces are coming never gives way.
  std::map<std::string, size_t> held;
  for (const auto& [id, t] : m_) held[t->from]++;
  const size_t mine = held[from];
  std::shared_ptr<transfer> best;
  size_t bestHeld = 0;
  for (const auto& [id, t] : m_) {
    const size_t n = held[t->from];
    if (t->from == from || n <= mine || now - t->moved < kIdleGiveWay) continue;
    if (!best || n > bestHeld || (n == bestHeld && t->moved < best->moved)) {
      best = t;
      bestHeld = n;
    }
  }
  return best;
}

std::shared_ptr<transfer> transfers::overShareLocked(const std::shared_ptr<transfer>& t, int64_t size) {
  std::map<std::string, int64_t> held;
  for (const auto& [id, o] : m_) held[o->from] += sizeLocked(*o);
  const int64_t share = static_cast<int64_t>(kReceivingBytes / std::max<size_t>(held.size(), 1));
  // The one pushing past its share is turned away, not the one within it.
  if (held[t->from] + size > share) return t;
  std::string most;
  for (const auto& [who, n] : held)
    if (who != t->from && (most.empty() || n > held[most])) most = who;
  if (most.empty() || held[most] <= share) return nullptr;
  std::shared_ptr<transfer> best;
  for (const auto& [id, o] : m_)
    if (o->from == most && (!best || o->moved < best->moved)) best = o;
  return best;
}

bool transfers::roomToTurnAwayLocked() {
  if (gone_.size() < kMaxTurnedAway) return true;
  // One whose seal has been answered owes nothing more.
  for (auto it = gone_.begin(); it != gone_.end(); ++it)
    if (it->second->answered) {
      gone_.erase(it);
      return true;
    }
  return false;
}

void transfers::turnAwayLocked(const std::shared_ptr<transfer>& t, std::string why) {
  t->turnedAway = std::move(why);
  t->had = sizeLocked(*t);
  for (auto& [i, in] : t->files) {
    std::string().swap(in.buf);
    in.early.clear();
    in.done = true;
  }
  m_.erase(t->id);
  // Kept where its seal finds its refusal: with the others turned away while
  // they have room, else among the finished transfers, whose places bound it
  // (it held a receiving place a moment ago). Forgetting it would leave its
  // seal nothing to refuse.
  if (roomToTurnAwayLocked())
    gone_[t->id] = t;
  else
    sealing_[t->id] = t;
}

std::shared_ptr<transfer> transfers::turnAway(const Ask& note, std::string why) {
  std::lock_guard lk(mu_);
  auto it = m_.find(note.Xfer);
  if (it == m_.end()) return nullptr;
  std::shared_ptr<transfer> t = it->second;
  if (t->sessionID != note.SessionID || t->contextID != note.ContextID) return nullptr;
  // A piece the transfer would not have taken leaves no hole in it.
  auto fit = t->files.find(note.Index);
  if (fit == t->files.end() || fit->second.done) return nullptr;
  turnAwayLocked(t, std::move(why));
  return t;
}

std::string transfers::open(const Ask& ask, const std::vector<int>& want, Time now, std::map<int, std::string> skipped,
                            std::optional<Decision> refused, const RandomFunc& random,
                            std::vector<std::shared_ptr<transfer>>* dropped) {
  std::lock_guard lk(mu_);
  // What stopped receiving goes back to the caller to be filed, as the reaper
  // would have: an announce is never dropped without a record.
  std::vector<std::shared_ptr<transfer>> out;
  forgetLocked(now, &out);
  struct Hand {
    std::vector<std::shared_ptr<transfer>>& out;
    std::vector<std::shared_ptr<transfer>>* dropped;
    ~Hand() {
      if (dropped) dropped->insert(dropped->end(), out.begin(), out.end());
    }
  } hand{out, dropped};
  // Each page has its own share, so one page cannot take every place.
  const std::string page = pageOf(ask);
  const std::string from = announcerOf(ask);
  const size_t weight = askWeight(ask);
  auto count = [&](size_t& pageReceiving, size_t& pageSealing, size_t& pageKept, size_t& kept) {
    pageReceiving = pageSealing = pageKept = kept = 0;
    for (const auto* table : {&m_, &sealing_}) {
      for (const auto& [id, t] : *table) {
        kept += t->kept;
        if (t->page != page) continue;
        pageKept += t->kept;
        (table == &m_ ? pageReceiving : pageSealing)++;
      }
    }
  };
  size_t pageReceiving, pageSealing, pageKept, kept;
  count(pageReceiving, pageSealing, pageKept, kept);
  if (pageReceiving >= kMaxReceiving) return "";
  // Kept transfers make room rather than turn the new one away.
  for (;;) {
    const bool pageFull = pageSealing >= kMaxSealingPage || pageKept + weight > kKeptBytesPage;
    const bool allFull = sealing_.size() >= kMaxSealing || kept + weight > kKeptBytes;
    if (!pageFull && !allFull) break;
    auto t = yieldingLocked(page, pageFull);
    if (!t) return "";
    sealing_.erase(t->id);
    count(pageReceiving, pageSealing, pageKept, kept);
  }
  // Every receiving place taken: an idle transfer of whoever holds the most
  // gives its place, filed as turned away; with none idle the newcomer is
  // turned away. Last, so nothing gives way for an announce that is then
  // turned away.
  if (m_.size() >= kMaxReceivingAll) {
    auto t = idleLocked(from, now);
    if (!t) return "";
    turnAwayLocked(t, "no piece of it had come for " + std::to_string(kIdleGiveWay.count()) +
                          " seconds while every place for receiving attachments was taken, so it gave way to another "
                          "page's file");
    out.push_back(t);
  }
  auto bytes = random ? random(12) : base::RandomBytes(12);
  if (!bytes || bytes->size() != 12) return "";
  std::string id = base::HexLower(*bytes);
  if (m_.contains(id) || sealing_.contains(id) || gone_.contains(id)) return "";
  auto t = std::make_shared<transfer>();
  t->id = id;
  t->page = page;
  t->from = from;
  t->kept = weight;
  t->ask = ask;
  t->sessionID = ask.SessionID;
  t->contextID = ask.ContextID;
  t->holdable = ask.Holdable;
  t->started = now;
  t->moved = now;
  t->skipped = std::move(skipped);
  t->refused = std::move(refused);
  for (int i : want)
    if (i >= 0 && static_cast<size_t>(i) < ask.Files.size()) t->files[i].file = ask.Files[i];
  if (t->files.empty()) return "";
  m_.emplace(id, std::move(t));
  return id;
}

int64_t transfers::sizeLocked(const transfer& t) const {
  int64_t n = 0;
  for (const auto& [i, in] : t.files) n += static_cast<int64_t>(in.heldLocked());
  return n;
}

namespace {

// Closes a file whose bytes can no longer be trusted to be in order.
void broken(incoming& in) {
  in.done = true;
  in.buf.clear();
  in.early.clear();
}

// Closes a file at a cap with what had arrived in order.
void capped(incoming& in) {
  in.done = true;
  in.cut = true;
  in.early.clear();
}

bool completed(const transfer& t) {
  for (const auto& [i, in] : t.files)
    if (!in.done) return false;
  return true;
}

}  // namespace

std::shared_ptr<transfer> transfers::append(const Ask& note, Time now,
                                            std::vector<std::shared_ptr<transfer>>* dropped) {
  std::lock_guard lk(mu_);
  auto it = m_.find(note.Xfer);
  if (it == m_.end()) return nullptr;
  std::shared_ptr<transfer> t = it->second;
  if (t->sessionID != note.SessionID || t->contextID != note.ContextID) return nullptr;
  auto fit = t->files.find(note.Index);
  if (fit == t->files.end() || fit->second.done) return nullptr;
  incoming& in = fit->second;
  t->moved = now;

  if (note.Failed) {
    in.done = true;
    in.failed = true;
    in.early.clear();
  } else if (note.Data.size() > kMaxPieceText) {
    capped(in);
  } else if (note.Seq < in.seq || note.Seq - in.seq > kReorderWindow || in.early.contains(note.Seq)) {
    // A piece already taken, one too far ahead to wait for, or a repeat.
    broken(in);
  } else if (auto piece = base::Base64Decode(note.Data); !piece) {
    broken(in);
  } else {
    // What all pages' transfers wait with is bounded too: the announcer
    // holding more than its share of it is turned away, this one's transfer
    // when that is who pushes past, and filed for what happened.
    const int64_t size = static_cast<int64_t>(piece->size());
    const bool overOwn = static_cast<int64_t>(in.heldLocked()) + size > kFileLimit ||
                         sizeLocked(*t) + size > kTransferLimit;
    int64_t all = 0;
    for (const auto& [id, o] : m_) all += sizeLocked(*o);
    // A piece past the file's or the transfer's own limit is dropped anyway,
    // so it turns nobody away.
    while (!overOwn && all + size > static_cast<int64_t>(kReceivingBytes)) {
      // With nobody else over their share, the one pushing past is turned away.
      auto o = overShareLocked(t, size);
      if (!o) o = t;
      const int64_t had = sizeLocked(*o);
      turnAwayLocked(o, "the attachments being received held as many bytes as this machine holds at once, and "
                        "those of this page held more than their share, so it was turned away");
      all -= had;
      if (dropped) dropped->push_back(o);
      if (o == t) return nullptr;
    }
    if (overOwn) {
      capped(in);
    } else if (note.Seq > in.seq) {
      in.early.emplace(note.Seq, std::make_pair(std::move(*piece), note.Last));
    } else {
      in.buf += *piece;
      in.seq++;
      bool last = note.Last;
      while (!last) {
        auto e = in.early.find(in.seq);
        if (e == in.early.end()) break;
        in.buf += e->second.first;
        last = e->second.second;
        in.early.erase(e);
        in.seq++;
      }
      if (last) {
        in.done = true;
        in.early.clear();
      }
    }
  }

  if (!completed(*t)) return nullptr;
  m_.erase(t->id);
  t->completedAt = now;
  sealing_[t->id] = t;
  return t;
}

std::shared_ptr<transfer> transfers::waiting(const Ask& ask) {
  std::lock_guard lk(mu_);
  std::shared_ptr<transfer> t;
  for (const auto* table : {&sealing_, &m_, &gone_})
    if (auto it = table->find(ask.Xfer); it != table->end()) {
      t = it->second;
      break;
    }
  if (!t || t->sessionID != ask.SessionID || t->contextID != ask.ContextID) return nullptr;
  return t;
}

bool transfers::file(const std::shared_ptr<transfer>& t) {
  std::lock_guard lk(mu_);
  if (t->filed) return false;
  t->filed = true;
  return true;
}

std::vector<std::shared_ptr<transfer>> transfers::expired(Time now) {
  std::vector<std::shared_ptr<transfer>> out;
  std::lock_guard lk(mu_);
  forgetLocked(now, &out);
  return out;
}

void transfers::weigh(const std::shared_ptr<transfer>& t) {
  size_t n = t->maskWhy.size() + t->maskDid.size() + t->maskShot.size();
  for (const auto& m : t->masked) n += sizeof(m) + m.Data.size();
  std::lock_guard lk(mu_);
  t->kept += n;
  // The copies are counted once they exist: answered transfers make room for
  // them as they would for a new announce.
  for (;;) {
    size_t pageKept = 0, kept = 0;
    for (const auto* table : {&m_, &sealing_})
      for (const auto& [id, o] : *table) {
        kept += o->kept;
        if (o->page == t->page) pageKept += o->kept;
      }
    const bool pageFull = pageKept > kKeptBytesPage;
    if (!pageFull && kept <= kKeptBytes) return;
    auto o = yieldingLocked(t->page, pageFull);
    if (!o || o == t) return;
    sealing_.erase(o->id);
  }
}

void transfers::dropBuffers(const std::shared_ptr<transfer>& t) {
  std::lock_guard lk(mu_);
  for (auto& [i, in] : t->files) {
    std::string().swap(in.buf);
    in.early.clear();
  }
}

Ask transfers::askOf(const std::shared_ptr<transfer>& t) {
  std::lock_guard lk(mu_);
  return t->ask;
}

void transfers::shed(const std::shared_ptr<transfer>& t) {
  std::lock_guard lk(mu_);
  t->ask = Ask{};
  t->files.clear();
  t->skipped.clear();
  t->kept = 0;
}

size_t transfers::turnedAway() {
  std::lock_guard lk(mu_);
  return gone_.size();
}

size_t transfers::receiving() {
  std::lock_guard lk(mu_);
  return m_.size();
}

size_t transfers::sealing() {
  std::lock_guard lk(mu_);
  return sealing_.size();
}

void transfers::answered(const std::shared_ptr<transfer>& t, Time now, std::map<int, int> pieces) {
  std::lock_guard lk(mu_);
  if (t->answered) return;
  t->answered = true;
  t->answeredAt = now;
  t->uncollected = std::move(pieces);
}

void transfers::served(const std::shared_ptr<transfer>& t, int index, int seq) {
  std::lock_guard lk(mu_);
  // Pieces of a file are collected in order: its last one ends it.
  if (auto it = t->uncollected.find(index); it != t->uncollected.end() && seq + 1 >= it->second)
    t->uncollected.erase(it);
}

size_t transfers::receivingBytes() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, t] : m_) n += static_cast<size_t>(sizeLocked(*t));
  return n;
}

size_t transfers::keptBytes() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto* table : {&m_, &sealing_})
    for (const auto& [id, t] : *table) n += t->kept;
  return n;
}

// --- the decider's side ---

namespace {

Verdict only(const std::string& effect) {
  Verdict v;
  v.Effect = effect;
  return v;
}

Decision effectOnly(const std::string& effect) {
  Decision d;
  d.Effect = effect;
  return d;
}

// The refusal of an attachment turned away unread while the page still holds
// its files: the page keeps them and the person is asked to try again.
const char* kTryAgain =
    "This attachment could not be checked because more were arriving than this machine takes at once, so it was "
    "not sent. Try it again in a moment.";

Decision turnedAwayRefusal(const std::string& unread) {
  Decision d = effectOnly("block");
  d.Message = kTryAgain;
  d.Reason = "This attachment was not examined: " + unread +
             ". So it was refused, and nothing in it leaves this machine through the page.";
  return d;
}

bool actsOnContent(const std::string& effect) { return effect == "halt" || effect == "block" || effect == "redact"; }

// Findings of the same detector counted once, in first-seen order.
std::vector<qvdetect::Hit> mergeHits(const std::vector<qvdetect::Hit>& hits) {
  std::vector<qvdetect::Hit> out;
  for (const auto& h : hits) {
    auto it = std::find_if(out.begin(), out.end(), [&](const qvdetect::Hit& o) { return o.Name == h.Name; });
    if (it == out.end())
      out.push_back(h);
    else
      it->Count += h.Count;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Two sentences for a row, either of which may be empty.
std::string sentences(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() ? b : a;
  return a + " " + b;
}

const char* kBusy = "the machine was already reading as many attachments as it reads at once";

// Why a picture had no turn at the reader.
std::string busyWhy(readerTurns::Got g) {
  if (g == readerTurns::Got::Pushed)
    return "the pictures waiting to be read held as many bytes as this machine holds at once, and those of this "
           "page held more than their share";
  return "this machine was reading other pictures until it was too late to answer in time";
}

// The refusal of a held attachment with a picture that had no turn at the
// reader in time: the page keeps the files and the person tries again.
Decision picturesBusyRefusal(const std::string& unread, bool notReady) {
  Decision d = effectOnly("block");
  d.Message = notReady ? "This picture could not be checked because text recognition on this machine has not "
                         "answered yet (the machine is busy), so it was not sent. Try it again in a moment."
                       : "This picture could not be checked in time because this machine was already reading other "
                         "pictures, so it was not sent. Try it again in a moment.";
  d.Reason = "This attachment was not examined: " + unread +
             ". So it was refused, and nothing in it leaves this machine through the page.";
  return d;
}
const char* kNeverArrived = "the bytes of this attachment never arrived, so it was recorded but not examined";

}  // namespace

std::pair<std::vector<int>, std::map<int, std::string>> DOMDecider::wanted(const Ask& ask) const {
  std::vector<int> want;
  std::map<int, std::string> why;
  for (size_t i = 0; i < ask.Files.size(); i++) {
    const auto& f = ask.Files[i];
    std::string n = shortName(f.Name);
    int idx = static_cast<int>(i);
    if (f.Size > kFileLimit) {
      why[idx] = n + " is " + std::to_string(f.Size / 1048576) + " MB, which is more than the 8 MB this reads";
    } else if (f.Size <= 0) {
      why[idx] = "the browser did not say how large " + n + " is";
    } else if (f.Role == "image" && !Images) {
      why[idx] = "there is no text recognition on this machine, so " + n + " was not read";
    } else if (f.Role == "image" && !Images->Accept(f.Type, f.Size)) {
      why[idx] = n + " is a kind of picture that cannot be read on this machine";
    } else {
      want.push_back(idx);
    }
  }
  return {want, why};
}

std::string DOMDecider::whyNotRead(const Ask& ask) const {
  for (const auto& f : ask.Files)
    if (f.Size > kFileLimit) return "the file is larger than 8 MB, which is more than is read";
  for (const auto& f : ask.Files)
    if (f.Role == "image")
      return Images ? "this kind of picture cannot be read on this machine"
                    : "there is no text recognition on this machine, so the picture was recorded but not read";
  return "the file could not be read";
}

void DOMDecider::fileAttachment(const Ask& ask, const std::string& unread) {
  Request req = request(ask);
  req.Unstoppable = !ask.Holdable;
  req.Unread = unread;
  handle(std::move(req));
}

Verdict DOMDecider::announced(const Ask& ask) {
  Request req = request(ask);
  Decision p = probe(req);
  Verdict v = only(p.Effect);
  v.Message = p.Message;
  bool refused = p.Effect == "block";

  auto [want, why] = wanted(ask);
  if (want.empty()) {
    fileAttachment(ask, refused ? "" : whyNotRead(ask));
    return v;
  }
  if (refused && !ask.Holdable) {
    fileAttachment(ask, "");
    return v;
  }
  std::optional<Decision> kept;
  if (refused) kept = p;
  std::vector<std::shared_ptr<transfer>> dropped;
  std::string id = files_.open(ask, want, now(), std::move(why), std::move(kept), Random, &dropped);
  for (const auto& t : dropped) fileExpired(t);
  if (id.empty()) {
    if (refused || !ask.Holdable) {
      fileAttachment(ask, refused ? "" : kBusy);
      return v;
    }
    // Turned away unread while the page still holds the files: answering its
    // probe here would let a crowd of other announcers wave a file through
    // unexamined, so the page keeps it and is asked to try again.
    return announceTurnedAway(ask, kBusy);
  }
  v.Xfer = id;
  v.Want = want;
  v.Limit = kFileLimit;
  logf("attachment {}: {}, {} file(s) announced, {} wanted, holdable={}", shortID(id),
       tessarypolicy::DescribeChannel(tessarypolicy::ChannelOf(req.Kind, req.Signals)), ask.Files.size(),
       want.size(), ask.Holdable ? "true" : "false");
  return v;
}

Verdict DOMDecider::announceTurnedAway(const Ask& ask, const std::string& unread) {
  if (!mayStop(request(ask))) {
    // Nothing the policy says of it could stop it: it goes unread, as it
    // would with no place to be received, and its record says so.
    Decision p = probe(request(ask));
    fileAttachment(ask, unread);
    Verdict v = only(p.Effect);
    v.Message = p.Message;
    return v;
  }
  const Decision d = turnedAwayRefusal(unread);
  Request busy = request(ask);
  busy.Unread = unread;
  busy.Signals.push_back("unread");
  record(d.Effect, d.Reason, std::move(busy));
  Verdict b = only(d.Effect);
  b.Message = d.Message;
  return b;
}

void DOMDecider::chunked(const Ask& note) {
  std::vector<std::shared_ptr<transfer>> dropped;
  auto t = files_.append(note, now(), &dropped);
  for (const auto& o : dropped) fileExpired(o);
  if (!t) return;
  logf("attachment {}: every byte is in", shortID(note.Xfer));
  finish(t);
}

Reading DOMDecider::readOne(const incoming& in, bool* cut) const {
  const auto& f = in.file;
  if (f.Role == "image") {
    if (!Images) return {.Text = "", .Note = "there is no text recognition on this machine"};
    auto r = Images->Read(f.Name, f.Type, in.buf);
    if (!r) return {.Text = "", .Note = "the picture could not be read: " + r.error().What()};
    return *r;
  }
  auto r = tessarydoc::Read(f.Name, in.buf);
  if (!r.Err || r.Doc.Text.empty()) return {.Text = "", .Note = r.Doc.Note};
  // Beside a text, a note goes on only when it says part of the file was not
  // examined (a plain-text file's note says bytes were replaced, and all of
  // it was examined).
  std::vector<std::string> notes;
  if (r.Doc.Kind != "text" && !r.Doc.Note.empty()) notes.push_back(r.Doc.Note);
  if (r.Doc.Truncated) {
    notes.push_back("the text of " + shortName(f.Name) + " is longer than the 2 MB this reads, so only its first 2 MB were examined");
    if (cut) *cut = true;
  }
  return {.Text = std::move(r.Doc.Text), .Note = joined(notes, "; ")};
}

std::string DOMDecider::thumb(const std::string& bytes) const {
  auto* k = dynamic_cast<Keeper*>(Images.get());
  if (!k || bytes.empty()) return "";
  auto r = k->Thumb(bytes);
  if (!r || r->empty()) return "";
  return "data:image/jpeg;base64," + base::Base64Encode(*r);
}

std::string DOMDecider::keepShot(const transfer& t) const {
  for (const auto& [i, in] : t.files)
    if (in.file.Role == "image" && !in.buf.empty()) return thumb(in.buf);
  return "";
}

void DOMDecider::maskFiles(transfer& t, const qvdetect::Config& cfg, base::Clock::time_point by,
                           base::Clock::time_point pictureBy) {
  // The whole of every text is searched; one that cannot be searched whole
  // by the time the seal needs its answer leaves the file unmasked.
  bool outOfTime = false;
  tessarydoc::Redaction redaction = [&](std::string_view text) {
    auto r = qvdetect::RedactWhole(text, cfg, [by] { return base::Clock::now() >= by; });
    if (!r.Whole) {
      outOfTime = true;
      return std::make_pair(std::string(text), true);
    }
    return std::make_pair(std::move(r.R.Text), r.R.Changed);
  };
  std::vector<VerdictFile> out;
  std::vector<std::string> did;
  auto fail = [&](std::string why) {
    t.maskWhy = std::move(why);
    t.masked.clear();
  };
  for (size_t i = 0; i < t.ask.Files.size(); i++) {
    const auto& f = t.ask.Files[i];
    std::string n = shortName(f.Name);
    auto it = t.files.find(static_cast<int>(i));
    // A cut or failed file is not the person's file: a copy made from it would
    // hand back something other than what they chose.
    if (it == t.files.end() || !it->second.whole()) return fail("the bytes of " + n + " did not arrive whole");
    const std::string& bytes = it->second.buf;
    if (f.Role == "image") {
      auto* mk = dynamic_cast<Masker*>(Images.get());
      if (!mk) return fail("this machine cannot cover what is in a picture");
      const auto got = turns_.take(t.from, bytes.size(), pictureBy);
      readerTurns::held turn(turns_, got);
      if (!turn)
        return fail(n + " could not be masked because " + busyWhy(got));
      Covered c = mk->Cover(f.Name, f.Type, bytes, cfg);
      if (!c.Why.empty()) return fail(n + " could not be masked because " + c.Why);
      if (c.Picture.empty()) {
        // A picture with no findings of its own goes back as it is, beside the
        // other files' copies; one whose text had findings never does.
        if (c.Findings.empty() && !t.found.contains(static_cast<int>(i))) {
          did.push_back("found nothing to take out of " + n);
          continue;
        }
        return fail("nothing in " + n + " could be covered, though a rule found something in it");
      }
      if (c.Picture.size() > kMaxMasked)
        return fail(n + " is larger than a rewritten file can be handed back through");
      did.push_back("painted over " + std::to_string(c.Places) + " place" + plural(c.Places) + " in " + n +
                    " and handed back " + kb(static_cast<int64_t>(c.Picture.size())) + " in place of " +
                    kb(static_cast<int64_t>(bytes.size())));
      if (t.maskShot.empty()) t.maskShot = thumb(c.Picture);
      out.push_back(VerdictFile{.Index = static_cast<int>(i), .Data = base::Base64Encode(c.Picture), .Parts = 0});
      continue;
    }
    outOfTime = false;
    tessarydoc::Masked m = tessarydoc::Mask(f.Name, bytes, redaction);
    if (outOfTime) return fail(n + " could not be rewritten because there was not time to search all of it");
    if (!m.Note.empty()) return fail(n + " could not be rewritten because " + m.Note);
    if (!m.Changed) {
      did.push_back("found nothing to take out of " + n);
      continue;
    }
    if (m.Data.size() > kMaxMasked) return fail(n + " is larger than a rewritten file can be handed back through");
    did.push_back("rewrote " + n + " and handed back " + kb(static_cast<int64_t>(m.Data.size())) + " in place of " +
                  kb(static_cast<int64_t>(bytes.size())));
    out.push_back(VerdictFile{.Index = static_cast<int>(i), .Data = base::Base64Encode(m.Data), .Parts = 0});
  }
  t.masked = std::move(out);
  if (!did.empty()) t.maskDid = "This machine " + joined(did, ", and ") + ".";
}

void DOMDecider::finish(const std::shared_ptr<transfer>& tp) {
  transfer& t = *tp;
  if (!files_.file(tp)) {
    t.settle(effectOnly("allow"));
    return;
  }
  // Whatever goes wrong below, the seal must not wait out its whole time.
  struct Publish {
    transfer& t;
    ~Publish() { t.settle(effectOnly("allow")); }
  } fallback{t};

  qvdetect::Config cfg = detect();
  // The seal waits a limited time for the answer: the texts are searched
  // within half of it and masked within three quarters, and a text that
  // could not be searched whole is recorded as partly examined.
  const auto begun = base::Clock::now();
  const auto sealLimit = SealTimeout.count() > 0 ? SealTimeout : std::chrono::nanoseconds(SealWait);
  const auto scanBy = begun + sealLimit / 2, maskBy = begun + sealLimit * 3 / 4;
  // Picture work that cannot start by then cannot be answered in time (a
  // screenshot is read in a few seconds; a seal waits no longer).
  const auto pictureBy = begun + sealLimit * 7 / 8;
  bool lateRead = false;
  // A picture the recogniser could not read yet (it has not answered its test).
  bool notReady = false;
  // The row's sentence on reading having come back with one of these pictures.
  std::string back;
  bool truncated = false;
  std::vector<std::string> unread;
  // The record's thumbnail, made while its picture holds the reader: decoding
  // a huge picture is no lighter than preparing it.
  std::string shot;
  bool shotTried = false;
  std::vector<qvdetect::Hit> hits;
  // The findings in the files' own text, which no recogniser read.
  std::vector<qvdetect::Hit> fileHits;
  std::string combined;
  bool picture = false;
  bool several = t.ask.Files.size() > 1;
  for (size_t i = 0; i < t.ask.Files.size(); i++) {
    const auto& f = t.ask.Files[i];
    std::string n = shortName(f.Name);
    if (f.Role == "image") picture = true;
    auto it = t.files.find(static_cast<int>(i));
    if (it == t.files.end()) {
      auto s = t.skipped.find(static_cast<int>(i));
      unread.push_back(s != t.skipped.end() ? s->second : n + " was not read");
      continue;
    }
    const incoming& in = it->second;
    if (in.failed) {
      unread.push_back("the page could not read " + n);
      continue;
    }
    if (in.buf.empty()) {
      unread.push_back("the bytes of " + n + " did not arrive whole");
      continue;
    }
    bool cut = false;
    Reading r;
    if (f.Role == "image" && Images) {
      // The reader is shared with every other page: this picture waits its
      // turn, and one that cannot have it while its answer can still be
      // given is not read at all.
      const auto got = turns_.take(t.from, in.buf.size(), pictureBy);
      readerTurns::held turn(turns_, got);
      if (!turn) {
        unread.push_back(n + " was not read because " + busyWhy(got));
        lateRead = true;
        continue;
      }
      r = readOne(in, &cut);
      if (!shotTried) shot = thumb(in.buf);
      shotTried = true;
    } else {
      r = readOne(in, &cut);
    }
    if (back.empty()) back = r.Did;
    if (r.Text.empty()) {
      if (!r.Note.empty()) unread.push_back(r.Note);
      if (r.Later) lateRead = notReady = true;
      continue;
    }
    // A document's note beside its text says what part of it was not examined.
    if (f.Role != "image" && !r.Note.empty()) unread.push_back(r.Note);
    truncated = truncated || cut;
    if (combined.size() < kRecordedText) {
      if (several) {
        if (!combined.empty()) combined += "\n";
        combined += "--- " + n + " ---\n";
      }
      combined += r.Text;
    }
    auto found = qvdetect::ScanWhole(r.Text, cfg, [scanBy] { return base::Clock::now() >= scanBy; });
    if (!found.Hits.empty()) t.found.insert(static_cast<int>(i));
    hits.insert(hits.end(), found.Hits.begin(), found.Hits.end());
    if (f.Role != "image") fileHits.insert(fileHits.end(), found.Hits.begin(), found.Hits.end());
    if (!found.Whole) {
      unread.push_back("there was not time to examine all of " + n + ", so only the first " +
                       kb(static_cast<int64_t>(found.Searched)) + " of its text were examined");
      truncated = true;
    }
  }

  Request req = request(t.ask);
  if (hits.size() > 1) hits = mergeHits(hits);
  req.Hits = hits;
  req.HitsSet = true;
  if (fileHits.size() > 1) fileHits = mergeHits(fileHits);
  req.FileHits = std::move(fileHits);
  req.FileNames.clear();
  for (const auto& f : t.ask.Files)
    if (!f.Name.empty()) req.FileNames.push_back(f.Name);
  req.Text = clipRecorded(combined);
  req.Unstoppable = !t.ask.Holdable;
  req.Unread = joined(unread, "; ");
  // Whichever row this becomes carries it: it is said once.
  req.Did = back;
  if (truncated) req.Signals.push_back("truncated");
  if (picture) {
    req.Image = true;
    req.Signals.push_back("image");
    req.Signals.push_back("ocr");
    // Pictures that had no turn are not decoded for it either.
    req.Shot = shotTried || lateRead ? shot : keepShot(t);
  }

  if (t.refused) {
    // Refused either way: a seal turned away meanwhile refused it too.
    t.claim();
    Decision d = *t.refused;
    d.Detectors = tessarypolicy::DetectorNames(req.Hits);
    d.Severity = qvdetect::Worst(req.Hits);
    files_.dropBuffers(tp);
    record(d.Effect, d.Reason, req);
    t.settle(d);
    return;
  }

  if (lateRead) req.Signals.push_back("unread");
  // Only the pictures went unread: the files' own text was read, and the
  // decision below judges it.
  auto picturesOnly = [&req] {
    Request r = req;
    r.FileText = false;
    r.FileHits.clear();
    return r;
  };
  if (lateRead && t.ask.Holdable && mayStop(picturesOnly())) {
    // A picture went unread for want of the reader (or of a recogniser that
    // has answered its test) while the page holds the files, under a policy
    // that could stop it: what the rule says of the
    // rest is no answer for it, so the page keeps them and is asked to try
    // again. A seal refused meanwhile has already told it so. Where nothing
    // could stop it, the rest decides and the record says what was not read.
    const transfer::Claim claim = t.claim();
    if (claim != transfer::Claim::Early) {
      const Decision d =
          claim == transfer::Claim::Refused ? *t.decided() : picturesBusyRefusal(joined(unread, "; "), notReady);
      logf("attachment {}: a picture {}, so it was refused", shortID(t.id),
           notReady ? "could not be read before text recognition answered its test" : "had no turn at the reader in time");
      files_.dropBuffers(tp);
      record(d.Effect, d.Reason, req);
      t.settle(d);
      return;
    }
  }

  Decision p = probe(req);
  logf("attachment: the rule says {}", base::Quote(p.Effect));
  if (p.Effect == "redact") {
    maskFiles(t, cfg, maskBy, pictureBy);
    files_.weigh(tp);
    logf("attachment: mask produced {} file(s), why={}", t.masked.size(), base::Quote(t.maskWhy));
  }
  // From here the seal is answered with what this files, unless it already
  // gave up or was turned away: then the record says what the page was told.
  const transfer::Claim claim = t.claim();
  if (claim == transfer::Claim::Refused) {
    // The seal had no place to wait and was refused: the page kept the files.
    Decision d = *t.decided();
    files_.dropBuffers(tp);
    req.Sent.clear();
    req.Did = back;
    record(d.Effect, d.Reason, req);
    return;
  }
  const bool early = claim == transfer::Claim::Early;
  if (p.Effect == "redact") {
    if (!t.maskWhy.empty() && !early) {
      files_.dropBuffers(tp);
      std::string reason = "The rule for this channel takes the values out before sending, and that could not be "
                           "done here: " +
                           t.maskWhy + ". So it was stopped instead, and nothing in it left this machine.";
      record("block", reason, req);
      Decision d = effectOnly("block");
      d.Reason = reason;
      d.Message = p.Message;
      d.Site = p.Site;
      d.Detectors = p.Detectors;
      d.Severity = p.Severity;
      t.settle(d);
      return;
    }
    if (t.maskWhy.empty()) {
      req.Did = sentences(t.maskDid, back);
      req.Sent = t.maskShot;
    }
  }

  // A warning too: the page that was answered already asks nobody, so no
  // hold waits for an answer that cannot come.
  if (early && (actsOnContent(p.Effect) || p.Effect == "warn")) {
    files_.dropBuffers(tp);
    req.Sent.clear();
    req.Did = back;
    std::string reason =
        p.Effect == "redact"
            ? "The rule for this channel takes the values out before sending, and the copy without them was ready "
              "too late: the page had already been answered and it sent the original. Nothing was taken out of what "
              "reached the assistant."
        : p.Effect == "warn"
            ? "The rule for this channel asks the person before content like this goes, and the answer was ready too "
              "late: the page had already been answered and it sent what it was holding. Nobody was asked."
            : "The rule for this channel refuses content like this, and the answer was ready too late: the page had "
              "already been answered and it sent what it was holding. Nothing was stopped.";
    record("report", reason, req);
    Decision d = effectOnly("report");
    d.Reason = reason;
    d.Site = p.Site;
    d.Detectors = p.Detectors;
    d.Severity = p.Severity;
    t.settle(d);
    return;
  }

  if (t.ask.Holdable && p.Effect == "redact" && !t.masked.empty()) {
    auto [id, opened] = holds_.openDelivery(now(), t.ask, req, Random, back);
    if (opened) {
      t.hold = id;
      logf("attachment: the row waits for the page to say it took the copy");
      files_.dropBuffers(tp);
      t.settle(p);
      return;
    }
    logf("attachment: no room to hold the row, so it is filed now");
  }
  if (t.ask.Holdable && p.Effect == "warn") {
    auto [id, opened] = holds_.open(now(), t.ask, req, Random);
    if (opened) {
      t.hold = id;
      files_.dropBuffers(tp);
      t.settle(p);
      return;
    }
  }
  files_.dropBuffers(tp);
  Decision d = handle(req);
  recordTranscriptShot(t.ask, "user", "upload", req.Text, req.Shot, d);
  t.settle(d);
}

Verdict DOMDecider::sealed(const base::Context& ctx, const Ask& ask) {
  auto t = files_.waiting(ask);
  if (!t) {
    logf("attachment {}: sealed, but no transfer by that id is here", shortID(ask.Xfer));
    return only("allow");
  }
  // A seal sent as a note waits for nobody, and must not mark the transfer
  // as answered early.
  if (ask.ID == 0) return only("allow");
  auto limit = SealTimeout.count() > 0 ? SealTimeout : std::chrono::nanoseconds(SealWait);
  auto got = t->wait(ctx, limit);
  // Not decided in the time a seal waits while the page still holds the
  // files, under a policy that could stop them: letting them go would send
  // what nobody examined, so the page keeps them and is asked to try again.
  // Where nothing could stop them they go, as any seal that gives up lets
  // them, and the record says the answer came too late. (A page path that
  // gave up waits for no answer at all.)
  if (!got && !ctx.Done() && t->holdable && mayStopFiles(t))
    return refuseSeal(t, "it was not decided in the time a seal waits for its answer", true);
  // Once the outcome is being filed its decision is a moment away.
  if (!got && !t->giveUp()) got = t->wait(base::Context::Background(), kClaimedWait);
  if (!got) {
    files_.answered(t, now(), {});
    if (ctx.Done())
      logf("attachment {}: the transport gave up before the scan finished", shortID(t->id));
    else
      logf("attachment {}: the agent gave up waiting for its own scan", shortID(t->id));
    return only("allow");
  }
  return sealVerdict(t, *got);
}

Verdict DOMDecider::sealVerdict(const std::shared_ptr<transfer>& t, const Decision& d) {
  Verdict v = only(d.Effect.empty() ? "allow" : d.Effect);
  if (v.Effect == "halt") v.Effect = "block";
  v.Message = d.Message;
  v.Found = d.Detectors;
  v.Rule = d.Site;
  if (v.Effect == "block" && v.Message.empty()) v.Message = blockMessage(d);
  size_t inlined = 0;
  int pieces = 0;
  if (v.Effect == "redact") {
    for (const auto& m : t->masked) {
      VerdictFile f{.Index = m.Index, .Data = "", .Parts = 0};
      if (m.Data.size() <= kInlineCopy && inlined + m.Data.size() <= kInlineTotal) {
        f.Data = m.Data;
        inlined += m.Data.size();
      } else {
        f.Parts = static_cast<int>((m.Data.size() + kPartText - 1) / kPartText);
        pieces += f.Parts;
      }
      v.Files.push_back(std::move(f));
    }
    if (!v.Files.empty()) v.Xfer = t->id;
  }
  if (!t->hold.empty()) {
    v.Hold = t->hold;
    if (v.Effect == "warn") v.Confirm = true;
  }
  std::map<int, int> toCollect;
  for (const auto& f : v.Files)
    if (f.Parts > 0) toCollect[f.Index] = f.Parts;
  files_.answered(t, now(), std::move(toCollect));
  logf("attachment {}: answered {} with {} file(s), {} byte(s) inline, {} piece(s) to collect, hold={}",
       shortID(t->id), base::Quote(v.Effect), v.Files.size(), inlined, pieces, v.Hold.empty() ? "false" : "true");
  return v;
}

Verdict DOMDecider::parted(const Ask& ask) {
  auto t = files_.waiting(ask);
  if (!t) {
    logf("attachment {}: piece {} asked for, but no transfer by that id is here", shortID(ask.Xfer), ask.Seq);
    return only("allow");
  }
  // The copies are only there once the decision is out; a page asking before
  // its seal was answered finds none.
  const VerdictFile* copy = nullptr;
  if (t->decided())
    for (const auto& m : t->masked)
      if (m.Index == ask.Index) copy = &m;
  if (!copy) {
    logf("attachment {}: piece {} asked for on file {}, which was not rewritten", shortID(t->id), ask.Seq, ask.Index);
    return only("allow");
  }
  const std::string& data = copy->Data;
  // The piece number is the page's: bounded by the count of pieces before it
  // is turned into an offset.
  size_t count = (data.size() + kPartText - 1) / kPartText;
  if (ask.Seq < 0 || static_cast<size_t>(ask.Seq) >= count) {
    logf("attachment {}: piece {} is past the end of a {} byte file", shortID(t->id), ask.Seq, data.size());
    return only("allow");
  }
  Verdict v = only("allow");
  v.Data = data.substr(static_cast<size_t>(ask.Seq) * kPartText, kPartText);
  files_.served(t, ask.Index, ask.Seq);
  logf("attachment {}: piece {} served, {} byte(s)", shortID(t->id), ask.Seq, v.Data.size());
  return v;
}

std::optional<Verdict> DOMDecider::TurnedAway(const Ask& ask, const std::string& why) {
  try {
    if (ask.Kind == "xfer-seal") {
      if (ask.ID == 0) return std::nullopt;
      return sealTurnedAway(ask, why);
    }
    // A piece of a masked copy is served without waiting.
    if (ask.Kind == "xfer-part") {
      if (ask.ID == 0) return std::nullopt;
      return parted(ask);
    }
    if (ask.ID == 0) {
      if (!ask.Xfer.empty()) pieceTurnedAway(ask, why);
      return std::nullopt;
    }
    // What the page no longer holds cannot be refused: its path records it as
    // let through, which is what happened.
    if (!ask.Holdable || ask.Via == "library") return std::nullopt;
    if (!ask.Files.empty() && ask.Xfer.empty()) return announceTurnedAway(ask, "it was turned away because " + why);
    static const std::set<std::string> plain = {"alive", "footprint", "type", "session", "transcript", "trace"};
    if (plain.contains(ask.Kind)) return std::nullopt;
    // Content the page holds: what the rule does not stop is decided as
    // usual (a warning asks the person); what it would block or mask is
    // refused, since the page cannot be given the answer it would have had.
    Request req = request(ask);
    Decision p = probe(req);
    if (p.Effect != "block" && p.Effect != "redact")
      return Decide(base::Context::Background().WithTimeout(tessarydom::budgetFor(ask.Kind)), ask);
    logf("a {} question was turned away, so it was refused: {}", base::LogSafe(ask.Kind), why);
    Verdict v = only("block");
    v.Message = "This could not be checked because this machine was already checking as many things as it does at "
                "once, so it was not sent. Try it again in a moment.";
    v.Found = p.Detectors;
    v.Rule = p.Site;
    // A page that reports its own outcome files this refusal with a later note.
    if (!ask.Reports)
      record("block", "This was not answered as usual: " + why +
                          ". So it was refused, and nothing in it left this machine through the page.",
             std::move(req));
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

Verdict DOMDecider::sealTurnedAway(const Ask& ask, const std::string& why) {
  auto t = files_.waiting(ask);
  if (!t) {
    logf("attachment {}: sealed, but no transfer by that id is here", shortID(ask.Xfer));
    return only("allow");
  }
  if (auto d = t->decided()) return sealVerdict(t, *d);
  // No place to wait for the decision: the page is answered now, so it keeps
  // the files and is asked to try again; the record says so. Where nothing
  // could stop them it lets them go, as a seal that gave up does.
  if (t->holdable && !mayStopFiles(t)) {
    if (!t->giveUp()) {
      // The outcome is being filed: its decision is a moment away.
      if (auto d = t->wait(base::Context::Background(), kClaimedWait)) return sealVerdict(t, *d);
    }
    files_.answered(t, now(), {});
    logf("attachment {}: its seal was turned away and nothing here would stop it, so it was let go: {}",
         shortID(t->id), why);
    return only("allow");
  }
  return refuseSeal(t, why);
}

bool DOMDecider::mayStopFiles(const std::shared_ptr<transfer>& t) {
  // Read under the table's lock: a transfer turned away meanwhile sheds its ask.
  Request req = request(files_.askOf(t));
  req.Unstoppable = !t->holdable;
  return mayStop(std::move(req));
}

Verdict DOMDecider::refuseSeal(const std::shared_ptr<transfer>& t, const std::string& why, bool late) {
  Decision r;
  if (t->holdable) {
    r = effectOnly("block");
    r.Message = late ? "This attachment could not be checked in the time the page waits for it, because this machine "
                       "was busy, so it was not sent. Try it again in a moment."
                     : kTryAgain;
    r.Reason = "This attachment's answer could not be waited for: " + why +
               ". So it was refused, and nothing in it left this machine through the page.";
  } else {
    r = effectOnly("report");
    r.Reason = "This attachment's answer could not be waited for: " + why +
               ". It was already in the composer, so it could not be stopped from here.";
  }
  if (!t->refuseAtSeal(r)) {
    // The outcome is being filed: its decision is a moment away.
    if (auto d = t->wait(base::Context::Background(), kClaimedWait)) return sealVerdict(t, *d);
  } else if (late) {
    logf("attachment {}: it was not decided in time, so its seal was refused", shortID(t->id));
  } else {
    logf("attachment {}: its seal was turned away, so it was refused: {}", shortID(t->id), why);
  }
  return sealVerdict(t, r);
}

void DOMDecider::pieceTurnedAway(const Ask& note, const std::string& why) {
  // A file with a hole is not the page's file: the whole transfer is turned
  // away, and its seal finds the refusal.
  if (auto t = files_.turnAway(note, "a piece of it was turned away because " + why)) fileExpired(t);
}

bool DOMDecider::fileExpired(const std::shared_ptr<transfer>& t) {
  files_.dropBuffers(t);
  if (!t->turnedAway.empty()) {
    // Turned away while its bytes were coming, so not examined: its seal is
    // refused where the page holds the files, and the record says why.
    struct Shed {
      transfers& table;
      const std::shared_ptr<transfer>& t;
      ~Shed() { table.shed(t); }
    } shed{files_, t};
    logf("attachment {}: turned away after {}: {}", shortID(t->id), kb(t->had), t->turnedAway);
    const std::string unread =
        t->turnedAway + (t->had > 0 ? ", after " + kb(t->had) + " of it had arrived" : ", before any of it arrived");
    Decision d;
    if (t->refused) {
      d = *t->refused;
    } else if (t->ask.Holdable && mayStopFiles(t)) {
      d = turnedAwayRefusal(unread);
    } else if (t->ask.Holdable) {
      // Nothing the policy says of it could stop it: its seal lets it go and
      // the record is the rule's own for content that was not examined.
      t->settle(effectOnly("allow"));
      if (!files_.file(t)) return false;
      fileAttachment(t->ask, unread);
      return true;
    } else {
      d = effectOnly("report");
      d.Reason = "This attachment was not examined: " + unread +
                 ". It was already in the composer, so it could not be stopped from here.";
    }
    t->settle(d);
    if (!files_.file(t)) return false;
    Request req = request(t->ask);
    req.Unstoppable = !t->ask.Holdable;
    req.Unread = unread;
    req.Signals.push_back("unread");
    record(d.Effect, t->refused ? t->refused->Reason + " Part of this was not examined: " + unread + "." : d.Reason,
           std::move(req));
    return true;
  }
  if (t->refused) {
    t->settle(*t->refused);
    if (!files_.file(t)) return false;
    fileAttachment(t->ask, "");
    return true;
  }
  if (t->refusedAtSeal()) {
    // Its seal was refused before its bytes were all in.
    if (!files_.file(t)) return false;
    const Decision d = *t->decided();
    Request req = request(t->ask);
    req.Unstoppable = !t->ask.Holdable;
    req.Unread = kNeverArrived;
    req.Signals.push_back("unread");
    record(d.Effect, d.Reason, std::move(req));
    return true;
  }
  t->settle(effectOnly("allow"));
  if (!files_.file(t)) return false;
  fileAttachment(t->ask, kNeverArrived);
  return true;
}

int DOMDecider::reapTransfers(Time at) {
  int n = 0;
  for (auto& t : files_.expired(at))
    if (fileExpired(t)) n++;
  return n;
}

}  // namespace tessarybridge
