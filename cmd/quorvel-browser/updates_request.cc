/*
 * Parses HTTP request heads as they arrive and chooses byte ranges for the update server.
 * `requestReader::Feed` collects the head in `head_` until a blank line, checks the request line's
 * target length before the rest arrives, and refuses with a status any head that breaks its
 * limits. `headDone` then parses the method, target, version and the few headers that matter, and
 * counts off any declared body without keeping it. The caller checks `state()` after each `Feed`
 * and must call `Reset` before the next request. `chooseRange` turns a Range header into one part,
 * the whole file, or a refusal.
 */
#include "cmd/quorvel-browser/updates_request.h"

#include <algorithm>
#include <optional>

namespace qvmain {

namespace {

// Longer methods are refused with 400, both by the early check and by `headDone`.
constexpr size_t kMaxMethod = 32;

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // `c | 0x20` maps 'A'–'Z' onto 'a'–'z', and no other byte lands in that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

// ASCII-only lowercasing; bytes other than 'A'–'Z' pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Only spaces and tabs are trimmed.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding. A '%' without two hex digits after it fails; for example "/a%2" gives nullopt.
// '+' is not turned into a space.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Digits only, at most 18 of them (no sign, no overflow).
std::optional<int64_t> number(std::string_view s) {
  // Eighteen digits stay below 2^63, so `n` cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The path of a request target: origin form, absolute form or "*".
std::optional<std::string> pathOf(std::string_view target) {
  std::string_view p;
  if (target.starts_with("/")) {
    p = target;
  } else if (target == "*") {
    return std::string("*");
  } else {
    size_t colon = target.find("://");
    if (colon == std::string_view::npos || !token(target.substr(0, colon))) return std::nullopt;
    std::string_view rest = target.substr(colon + 3);
    size_t slash = rest.find_first_of("/?#");
    // An authority with no path, or with a query right after it, has the path "/".
    p = slash == std::string_view::npos || rest[slash] != '/' ? std::string_view("/") : rest.substr(slash);
  }
  p = p.substr(0, p.find_first_of("?#"));
  return unescape(p);
}

}  // namespace

// Must be called between requests. `shrink_to_fit` releases memory that a large head may have
// held.
void requestReader::Reset() {
  state_ = State::More;
  status_ = 0;
  inBody_ = false;
  bodyLeft_ = 0;
  head_.clear();
  head_.shrink_to_fit();
  req_ = httpRequest{};
}

void requestReader::refuse(int status) {
  state_ = State::Refused;
  status_ = status;
  head_.clear();
  head_.shrink_to_fit();
}

// Returns how many bytes were consumed. It stops at Done or Refused, so the unused tail belongs to
// the next request. Body bytes are counted off, not kept.
size_t requestReader::Feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && state_ == State::More) {
    if (inBody_) {
      uint64_t take = std::min<uint64_t>(bodyLeft_, data.size() - used);
      used += static_cast<size_t>(take);
      bodyLeft_ -= take;
      if (bodyLeft_ == 0) state_ = State::Done;
      continue;
    }
    char c = data[used++];
    // Leading CR and LF are skipped only while no head byte has been kept.
    if (head_.empty() && (c == '\r' || c == '\n')) continue;  // blank lines before a request
    head_ += c;
    // The head ends at "\n\n" or "\n\r\n", so lines ending in a bare LF are accepted too.
    if (c == '\n' && (head_.ends_with("\n\n") || head_.ends_with("\n\r\n"))) {
      headDone();
      continue;
    }
    if (c == '\n' && head_.find('\n') == head_.size() - 1) checkTarget();  // the request line is whole
    // The target is checked first, so an overlong target gets 414 rather than 431.
    if (state_ == State::More && head_.size() >= lim_.headBytes) {
      checkTarget();
      if (state_ == State::More) refuse(431);
    }
  }
  // A request line still coming in whose address is already too long is
  // answered now, not when (or if) the rest arrives.
  if (state_ == State::More && !inBody_ && head_.find('\n') == std::string::npos) checkTarget();
  return used;
}

// With no space yet, only the method's length is checked. Otherwise the target is measured up to
// the next space or to what has arrived so far. For example, with `targetBytes` 8, a partial "GET
// /abcdefghi" gives n = 14 − 3 − 1 = 10, which is refused with 414.
void requestReader::checkTarget() {
  std::string_view line(head_);
  line = line.substr(0, line.find('\n'));
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) {
    if (line.size() > kMaxMethod) refuse(400);
    return;
  }
  size_t end = line.find(' ', sp + 1);
  size_t n = (end == std::string_view::npos ? line.size() : end) - sp - 1;
  if (n > lim_.targetBytes) refuse(414);
}

void requestReader::headDone() {
  std::string_view rest(head_);
  // Returns each line with its LF removed and a trailing CR dropped.
  auto nextLine = [&]() -> std::optional<std::string_view> {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.ends_with("\r")) line.remove_suffix(1);
    return line;
  };

  auto first = nextLine();
  if (!first) return refuse(400);
  std::string_view line = *first;
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must hold exactly two spaces.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!token(method) || method.size() > kMaxMethod || target.empty()) return refuse(400);
  if (target.size() > lim_.targetBytes) return refuse(414);
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse(400);
  if (version == "HTTP/1.1") {
    req_.minor = 1;
  } else if (version == "HTTP/1.0") {
    req_.minor = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
             version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    return refuse(505);
  } else {
    return refuse(400);
  }
  auto path = pathOf(target);
  if (!path) return refuse(400);
  req_.method = std::string(method);
  req_.path = std::move(*path);

  std::optional<int64_t> length;
  bool close = false, keepAlive = false, chunked = false, expectContinue = false;
  // Headers are read until the empty line that ended the head.
  for (auto l = nextLine(); l && !l->empty(); l = nextLine()) {
    std::string_view h = *l;
    if (h.front() == ' ' || h.front() == '\t') return refuse(400);  // folded lines are not taken
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !token(h.substr(0, colon))) return refuse(400);
    std::string_view name = h.substr(0, colon), value = trimOWS(h.substr(colon + 1));
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return refuse(400);
    if (equalFold(name, "Content-Length")) {
      auto n = number(value);
      // Repeated Content-Length headers must all agree.
      if (!n || (length && *length != *n)) return refuse(400);
      length = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding value at all counts as a body of unknown length and is refused with
      // 413 below.
      chunked = true;
    } else if (equalFold(name, "Connection")) {
      while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view opt = trimOWS(value.substr(0, comma));
        if (equalFold(opt, "close")) close = true;
        if (equalFold(opt, "keep-alive")) keepAlive = true;
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    } else if (equalFold(name, "Range")) {
      // Only the first Range header is kept.
      if (!req_.hasRange) {
        req_.hasRange = true;
        req_.range = std::string(value);
      }
    } else if (equalFold(name, "If-Range")) {
      if (!value.empty()) req_.hasIfRange = true;
    } else if (equalFold(name, "Expect")) {
      if (equalFold(value, "100-continue")) expectContinue = true;
    }
  }
  // HTTP/1.1 stays open unless "close" is given; HTTP/1.0 stays open only with "keep-alive" and no
  // "close".
  req_.keepAlive = req_.minor == 1 ? !close : keepAlive && !close;
  head_.clear();
  head_.shrink_to_fit();
  // Nothing here takes a body: one of unknown or too great a length is refused.
  if (chunked || (length && static_cast<uint64_t>(*length) > lim_.bodyBytes)) return refuse(413);
  bodyLeft_ = length.value_or(0);
  // Nothing here reads a body, so the client is answered at once rather than
  // asked for a body nobody needs; it would otherwise wait for "100 Continue"
  // while this waits for its body.
  if (bodyLeft_ > 0 && expectContinue) {
    req_.bodyHeld = true;
    bodyLeft_ = 0;
  }
  if (bodyLeft_ == 0) {
    state_ = State::Done;
    return;
  }
  inBody_ = true;
}

// With size 1000: "bytes=-200" gives start 800, length 200; "bytes=900-" gives 900, 100;
// "bytes=0-1999" gives 0, 1000; "bytes=1000-" gives NoOverlap. Two satisfiable specs give Whole,
// and bad syntax anywhere gives Invalid. Empty specs, as in ",,", are skipped.
rangeChoice chooseRange(std::string_view header, int64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return {rangeChoice::Invalid};
  header.remove_prefix(unit.size());
  rangeChoice first{rangeChoice::Whole};
  int found = 0;
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = trimOWS(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {rangeChoice::Invalid};
      std::string_view a = trimOWS(spec.substr(0, dash)), b = trimOWS(spec.substr(dash + 1));
      int64_t start = 0, length = 0;
      bool fits = true;
      if (a.empty()) {
        // The last b bytes.
        auto n = number(b);
        if (!n) return {rangeChoice::Invalid};
        if (*n == 0 || size == 0) {
          fits = false;
        } else {
          // A suffix longer than the file yields the whole file as a single part.
          start = size - std::min(*n, size);
          length = size - start;
        }
      } else {
        auto s = number(a);
        if (!s) return {rangeChoice::Invalid};
        if (*s >= size) {
          fits = false;
        } else if (b.empty()) {
          start = *s;
          length = size - *s;
        } else {
          auto e = number(b);
          if (!e || *s > *e) return {rangeChoice::Invalid};
          start = *s;
          length = std::min(*e, size - 1) - *s + 1;
        }
      }
      if (!fits) {
        noOverlap = true;
      } else if (found++ == 0) {
        first = {rangeChoice::Part, start, length};
      }
    }
    if (comma == std::string_view::npos) break;
  }
  // With no satisfiable spec, the result is NoOverlap if any spec failed to fit; otherwise, as
  // with "bytes=" alone, it is Whole.
  if (found == 0) return {noOverlap ? rangeChoice::NoOverlap : rangeChoice::Whole};
  if (found > 1) return {rangeChoice::Whole};
  return first;
}

}  // namespace qvmain
