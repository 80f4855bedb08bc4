// Transcript lines, conversation snapshots and assistant answers.

#include <exception>
#include <optional>

#include "base/text.h"
#include "tessarybridge/dom.h"

namespace tessarybridge {

namespace {

using tessarydom::Ask;
using tessaryagent::Message;
using tessaryagent::Request;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding that refuses a broken escape, as a URL parser does.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return false;
  }
  for (size_t i = 0; i < host.size(); i++) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c >= 0x80 || alnum(static_cast<char>(c))) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == '%') continue;
    return false;
  }
  return unescape(host).has_value();
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || alnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The decoded path of a page address, or nothing when the address does not
// parse. Follows what a standard URL parser accepts, so that pages whose
// address it refuses fall back to the host.
std::optional<std::string> pathOf(std::string_view raw) {
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (rest == "*") return std::string("*");
  bool scheme = false;
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("/")) {
    if (scheme) return std::string();  // opaque, as in "about:blank"
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
      host = authority.substr(at + 1);
    }
    if (!validHost(host)) return std::nullopt;
  }
  return unescape(rest);
}

std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The line kind an ask files when its caller names none; empty files nothing.
std::string lineKindOf(const Ask& ask) {
  if (ask.Kind == "copy") return "copy";
  if (ask.Kind == "drop") return "upload";
  if (ask.Kind == "send") return ask.Via == "dictation" ? "dictation" : "send";
  if (ask.Kind == "paste") return "paste";
  if (ask.Kind == "upload") return "upload";
  if (ask.Kind == "stopped") return "stopped";
  return "";
}

}  // namespace

// --- transcript lines ---

void DOMDecider::recordTranscriptShot(const Ask& ask, const std::string& role, const std::string& kind,
                                      const std::string& text, const std::string& shot,
                                      const tessarypolicy::Decision& d) {
  if (d.Quiet || (blank(text) && blank(shot))) return;
  std::string site = tessarydom::HostOf(ask.URL);
  if (ask.Kind == "paste" && !watches(site)) return;
  std::string lineKind = kind.empty() ? lineKindOf(ask) : kind;
  if (lineKind.empty()) return;
  std::string lineRole = role.empty() ? (ask.From == "assistant" ? "assistant" : "user") : role;
  std::string conversation = ask.Conversation.empty() ? conversationKey(ask) : ask.Conversation;

  Message line{.ConversationID = conversation,
               .Key = ask.Mid.empty() ? "" : "m|" + conversation + "|" + ask.Mid,
               .Pos = ask.Pos,
               .Site = site,
               .Role = lineRole,
               .Kind = lineKind,
               .Text = text,
               .Detectors = d.Detectors,
               .Verdict = d.Effect,
               .Shot = shot,
               .CreatedAt = pageMillis(ask.At)};
  if (provisionalConversation(conversation, site)) {
    holdForConversation(site, std::move(line));
    return;
  }
  std::vector<Message> lines = claimPending(site, conversation);
  lines.push_back(std::move(line));
  for (auto& m : lines) {
    // A settled turn is filed every time; anything else once in the window.
    if (m.Kind != "message" && saidAlready(m.ConversationID, m.Role, m.Kind, m.Text)) continue;
    recordMessage(std::move(m));
  }
}

void DOMDecider::holdForConversation(const std::string& site, Message line) {
  Time t = now();
  std::lock_guard lk(pendingMu_);
  auto& list = pending_[site];
  list.push_back(pendingLine{.msg = std::move(line), .at = t});
  if (list.size() > kMaxParked) list.erase(list.begin(), list.end() - kMaxParked);
}

std::vector<Message> DOMDecider::claimPending(const std::string& site, const std::string& conversation) {
  Time t = now();
  std::vector<pendingLine> taken;
  {
    std::lock_guard lk(pendingMu_);
    auto it = pending_.find(site);
    if (it == pending_.end()) return {};
    taken = std::move(it->second);
    pending_.erase(it);
  }
  std::vector<Message> out;
  for (auto& p : taken) {
    if (t - p.at > kParkedLife) continue;
    p.msg.ConversationID = conversation;
    out.push_back(std::move(p.msg));
  }
  return out;
}

bool DOMDecider::saidAlready(const std::string& conversation, const std::string& role, const std::string& kind,
                             const std::string& text) {
  if (blank(text)) return false;
  std::string key = conversation + "|" + role + "|" + kind + "|" + text;
  Time t = now();
  std::lock_guard lk(saidMu_);
  if (auto it = said_.find(key); it != said_.end() && t - it->second < kRepeatWindow) return true;
  if (said_.size() > kMaxSaid) std::erase_if(said_, [&](const auto& e) { return t - e.second >= kRepeatWindow; });
  said_[key] = t;
  return false;
}

// --- conversations ---

std::string DOMDecider::conversationKey(const Ask& ask) {
  std::string host = tessarydom::HostOf(ask.URL);
  auto parsed = pathOf(ask.URL);
  if (!parsed) return host;
  std::string path = trimRight(*parsed, '/');
  std::string id = conversationInPath(path);
  if (!id.empty()) return placeholderConversation(id) ? host : id;
  return path.empty() ? host : host + path;
}

std::string DOMDecider::conversationInPath(std::string_view path) {
  while (path.starts_with("/")) path.remove_prefix(1);
  while (path.ends_with("/")) path.remove_suffix(1);
  std::vector<std::string> segs = base::Split(path, "/");
  static const char* const markers[] = {"c", "uc", "app", "chat", "cowork", "conversation"};
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    std::string lower = base::ToLower(segs[i]);
    bool marker = false;
    for (const char* m : markers)
      if (lower == m) marker = true;
    if (marker && segs[i + 1].size() >= 12) return segs[i + 1];
  }
  return "";
}

bool DOMDecider::placeholderConversation(std::string_view conversation) {
  std::string_view t = base::TrimSpace(conversation);
  return t.size() >= 4 && base::EqualFoldASCII(t.substr(0, 4), "web:");
}

bool DOMDecider::provisionalConversation(std::string_view conversation, std::string_view host) {
  return conversation == host || conversation.starts_with("new:") || placeholderConversation(conversation);
}

int64_t DOMDecider::pageMillis(int64_t ms) const {
  if (ms <= 0) return 0;
  int64_t nowMs = tessaryagent::UnixMillis(now());
  if (ms > nowMs) return 0;
  if (nowMs - ms > std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24)).count()) return 0;
  return ms;
}

// --- snapshots ---

void DOMDecider::session(const Ask& ask) {
  if (ask.Lines.empty()) return;
  std::string conversation = ask.Conversation.empty() ? conversationKey(ask) : ask.Conversation;
  std::string site = tessarydom::HostOf(ask.URL);
  if (provisionalConversation(conversation, site)) return;
  tessaryagent::Session s{.ConversationID = conversation, .Site = site, .Complete = ask.Complete,
                          .At = pageMillis(ask.At)};
  for (const auto& l : ask.Lines) {
    if (blank(l.Mid)) continue;
    s.Lines.push_back(tessaryagent::SessionLine{
        .Key = "m|" + conversation + "|" + l.Mid,
        .Role = base::EqualFoldASCII(base::TrimSpace(l.Role), "assistant") ? "assistant" : "user",
        .Pos = l.Pos,
        .Text = l.Text,
        .Empty = blank(l.Text),
        .Attach = l.Attach});
  }
  if (s.Lines.empty()) return;
  recordSession(std::move(s));
}

// --- assistant answers ---

void DOMDecider::settleAnswer(const Ask& ask, const Request& req) {
  if (blank(ask.Mid) || blank(ask.Conversation)) {
    observe(req);
    return;
  }
  std::string key = ask.Conversation + "|" + ask.Mid;
  Time t = now();
  std::lock_guard lk(answerMu_);
  if (auto it = answers_.find(key); it != answers_.end()) {
    if (req.Text.size() > it->second.req.Text.size()) it->second.req = req;
    it->second.due = t + kAnswerSettle;
    return;
  }
  if (answeredAlreadyLocked(key)) return;
  answers_.emplace(key, settling{.req = req, .conversation = ask.Conversation, .due = t + kAnswerSettle});
  if (!answerTimer_.joinable()) answerTimer_ = std::jthread([this](std::stop_token st) { answerLoop(st); });
  answerKick_ = true;
  answerCv_.notify_all();
}

bool DOMDecider::answeredAlreadyLocked(const std::string& key) {
  std::string_view k = base::TrimSpace(key);
  if (k.empty() || k == "|") return false;
  Time t = now();
  if (auto it = filedAnswers_.find(key); it != filedAnswers_.end() && t - it->second < kAnswerSeenFor) return true;
  if (filedAnswers_.size() > kMaxFiledAnswers)
    std::erase_if(filedAnswers_, [&](const auto& e) { return t - e.second >= kAnswerSeenFor; });
  filedAnswers_[key] = t;
  return false;
}

bool DOMDecider::answerContentSeenLocked(const std::string& conversation, const std::string& text) {
  if (blank(conversation) || blank(text)) return false;
  std::string key = conversation + "|" + fmt::format("{:x}", fnv1a64(base::TrimSpace(text)));
  Time t = now();
  if (auto it = filedAnswerText_.find(key); it != filedAnswerText_.end() && t - it->second < kAnswerTextSeenFor)
    return true;
  if (filedAnswerText_.size() > kMaxFiledAnswers)
    std::erase_if(filedAnswerText_, [&](const auto& e) { return t - e.second >= kAnswerTextSeenFor; });
  filedAnswerText_[key] = t;
  return false;
}

// One thread settles every answer: it sleeps until the earliest answer is due,
// takes the due ones out under the lock and observes them after releasing it.
void DOMDecider::answerLoop(std::stop_token st) {
  std::unique_lock lk(answerMu_);
  while (!st.stop_requested()) {
    Time t = now();
    std::vector<Request> due;
    std::optional<Time> next;
    for (auto it = answers_.begin(); it != answers_.end();) {
      if (it->second.due <= t) {
        if (!answerContentSeenLocked(it->second.conversation, it->second.req.Text))
          due.push_back(std::move(it->second.req));
        it = answers_.erase(it);
        continue;
      }
      if (!next || it->second.due < *next) next = it->second.due;
      ++it;
    }
    if (!due.empty()) {
      lk.unlock();
      for (auto& r : due) {
        try {
          observe(std::move(r));
        } catch (const std::exception& e) {
          logf("an assistant answer could not be recorded: {}", e.what());
        } catch (...) {
          logf("an assistant answer could not be recorded");
        }
      }
      lk.lock();
      continue;
    }
    answerKick_ = false;
    if (next)
      answerCv_.wait_for(lk, st, *next - t, [&] { return answerKick_; });
    else
      answerCv_.wait(lk, st, [&] { return answerKick_; });
  }
}

void DOMDecider::wakeAnswers() {
  std::lock_guard lk(answerMu_);
  answerKick_ = true;
  answerCv_.notify_all();
}

size_t DOMDecider::settlingAnswers() {
  std::lock_guard lk(answerMu_);
  return answers_.size();
}

}  // namespace tessarybridge
