/*
 * Chooses the site rule that applies to a host and answers policy-wide questions about pasted
 * screenshots. Each Site scores a normalised host by the label count of its most specific matching
 * domain, then checks kind, channel and person coverage and, when deciding, whether it fires on
 * the findings; bestSite keeps the highest score, the earlier rule on a tie. The screenshot
 * questions walk the policy's distinct domains through a domain-keyed index that must give the
 * same rule coveringSite would for kind paste, channel screenshot and no person.
 */
#include "tessarypolicy/host.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "tessarypolicy/policy.h"

namespace tessarypolicy {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Shared by matchSite and coveringSite: the best-scoring candidate, earlier on a tie.
const Site* bestSite(const Policy& policy, std::string_view host, std::string_view kind,
                     std::string_view channel, std::string_view user,
                     const std::vector<std::string>& groups, const std::vector<qvdetect::Hit>* hits) {
  const Site* best = nullptr;
  int bestScore = 0;
  for (const auto& s : policy.Sites) {
    auto [score, matched] = s.matchHost(host);
    if (!matched) continue;
    if (!s.coversKind(kind) || !s.coversChannel(channel) || !s.coversPerson(user, groups)) continue;
    // coveringSite passes null hits, which skips the firing test.
    if (hits && !s.firesOn(kind, channel, *hits)) continue;
    if (!best || score > bestScore) {
      best = &s;
      bestScore = score;
    }
  }
  return best;
}

// The site rules by each of their domains, so that the rules matching a host
// are found by looking up the host and its parent domains rather than by
// reading every domain of every rule: asking this for each of a policy's own
// hosts stays linear in the number of hosts.
class siteIndex {
 public:
  explicit siteIndex(const Policy& p) : p_(p) {
    for (size_t i = 0; i < p.Sites.size(); i++)
      for (const auto& d : p.Sites[i].Domains)
        if (!d.empty()) byDomain_[d].push_back(i);
  }

  // The covering rule for a pasted picture on host, by nobody in particular:
  // the same rule coveringSite gives.
  const Site* screenshotRule(std::string_view host) const {
    if (host.empty()) return nullptr;
    // The candidates are the rules naming the host or one of its parents (a
    // parent preceded by at least one character and a dot); each scores by
    // its most specific matching domain.
    std::map<size_t, int> score;
    auto look = [&](std::string_view d) {
      auto it = byDomain_.find(std::string(d));
      if (it == byDomain_.end()) return;
      // Label count as in matchHost: for host a.chat.example.com, chat.example.com scores 3 and
      // example.com scores 2.
      int sc = static_cast<int>(std::count(d.begin(), d.end(), '.')) + 1;
      for (size_t i : it->second) {
        auto [at, fresh] = score.emplace(i, sc);
        if (!fresh && sc > at->second) at->second = sc;
      }
    };
    look(host);
    // Starting at 1 skips a leading dot, so ".example.com" never reaches "example.com", as
    // matchHost also requires.
    for (size_t i = 1; i < host.size(); i++)
      if (host[i] == '.') look(host.substr(i + 1));
    // In rule order, the best score wins and an earlier rule wins a tie.
    const Site* best = nullptr;
    int bestScore = 0;
    // std::map walks rule indexes in order, so a tie goes to the earlier rule.
    for (const auto& [i, sc] : score) {
      const Site& s = p_.Sites[i];
      // With no user and no groups, only rules naming neither users nor groups cover.
      if (!s.coversKind("paste") || !s.coversChannel("screenshot") || !s.coversPerson("", {})) continue;
      if (!best || sc > bestScore) {
        best = &s;
        bestScore = sc;
      }
    }
    return best;
  }

 private:
  const Policy& p_;
  std::unordered_map<std::string, std::vector<size_t>> byDomain_;
};

// Each site rule's domains in order, normalised, blanks and repeats skipped.
std::vector<std::string> distinctDomains(const Policy& p) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : p.Sites)
    for (const auto& d : s.Domains) {
      std::string h = NormalizeHost(d);
      if (h.empty() || !seen.insert(h).second) continue;
      out.push_back(std::move(h));
    }
  return out;
}

}  // namespace

std::string NormalizeHost(std::string_view in) {
  std::string_view s = base::TrimSpace(in);
  if (s.empty()) return "";
  if (auto i = s.find("://"); i != std::string_view::npos) s = s.substr(i + 3);
  if (auto i = s.find_first_of("/?#"); i != std::string_view::npos) s = s.substr(0, i);
  if (auto i = s.rfind('@'); i != std::string_view::npos) s = s.substr(i + 1);
  if (s.size() >= 2 && s.starts_with("*.")) s = s.substr(2);
  if (s.starts_with("[")) {
    if (auto close = s.find(']'); close != std::string_view::npos) s = s.substr(1, close - 1);
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    s = s.substr(0, s.find(':'));
  }
  if (s.ends_with(".")) s.remove_suffix(1);
  std::string out = base::ToLower(s);
  if (out.empty() || out.find_first_of(" \t\r\n") != std::string::npos) return "";
  return out;
}

bool Site::Always() const { return fold(When) == "always"; }

std::string Site::label() const {
  if (!Name.empty()) return Name;
  if (!Domains.empty()) return Domains.front();
  return "";
}

bool Site::namesChannel(std::string_view channel) const { return contains(Channels, fold(channel)); }
bool Site::namesKind(std::string_view kind) const { return contains(Kinds, fold(kind)); }

std::pair<int, bool> Site::matchHost(std::string_view host) const {
  int best = 0;
  bool matched = false;
  for (const auto& d : Domains) {
    if (host.empty() || d.empty()) continue;
    bool ok = host == d || (host.size() >= d.size() + 2 && host.ends_with(d) &&
                            host[host.size() - d.size() - 1] == '.');
    if (!ok) continue;
    int score = static_cast<int>(std::count(d.begin(), d.end(), '.')) + 1;
    if (!matched || score > best) best = score;
    matched = true;
  }
  return {best, matched};
}

bool Site::coversKind(std::string_view kind) const { return Kinds.empty() || namesKind(kind); }
bool Site::coversChannel(std::string_view channel) const { return Channels.empty() || namesChannel(channel); }

// A rule naming no people covers everyone; otherwise the user or a trimmed caller group must equal
// an entry exactly, case included.
bool Site::coversPerson(std::string_view user, const std::vector<std::string>& groups) const {
  if (Users.empty() && Groups.empty()) return true;
  if (!user.empty() && contains(Users, user)) return true;
  for (const auto& g : groups) {
    std::string_view t = base::TrimSpace(g);
    if (!t.empty() && contains(Groups, t)) return true;
  }
  return false;
}

// The first applicable check decides: always naming a kind or channel fires without findings;
// ignore fires only when it names the channel or kind, even with findings; no detectors fires on
// any finding; voice and library fire only when named; else a folded finding name must equal a
// detector.
bool Site::firesOn(std::string_view kind, std::string_view channel,
                   const std::vector<qvdetect::Hit>& hits) const {
  if (Always() && (!Channels.empty() || !Kinds.empty())) return true;
  if (fold(Effect) == "ignore") return namesChannel(channel) || namesKind(kind);
  if (!hits.empty() && Detectors.empty()) return true;
  if (fold(kind) == "voice") return namesKind(kind) || namesChannel(channel);
  if (fold(channel) == "library") return namesChannel(channel);
  if (Detectors.empty()) return false;
  for (const auto& d : Detectors)
    for (const auto& h : hits)
      if (fold(h.Name) == d) return true;
  return false;
}

const Site* matchSite(const Policy& policy, std::string_view host, std::string_view kind,
                      std::string_view channel, std::string_view user,
                      const std::vector<std::string>& groups, const std::vector<qvdetect::Hit>& hits) {
  return bestSite(policy, host, kind, channel, user, groups, &hits);
}

const Site* coveringSite(const Policy& policy, std::string_view host, std::string_view kind,
                         std::string_view channel, std::string_view user,
                         const std::vector<std::string>& groups) {
  return bestSite(policy, host, kind, channel, user, groups, nullptr);
}

bool hostHasRule(const Policy& policy, std::string_view host) {
  for (const auto& s : policy.Sites)
    if (s.matchHost(host).second) return true;
  return false;
}

bool Policy::Watches(std::string_view host) const {
  if (Mode == "off") return false;
  std::string h = NormalizeHost(host);
  if (h.empty()) return false;
  return hostHasRule(*this, h);
}

// True only when enforcing and every host's covering screenshot rule is ignore or always-block,
// with at least one always-block; hosts with no covering rule are passed over, so no sites gives
// false.
bool Policy::RefusesEveryScreenshot() const {
  if (!Enforcing()) return false;
  bool counted = false;
  const siteIndex index(*this);
  for (const auto& h : distinctDomains(*this)) {
    const Site* s = index.screenshotRule(h);
    if (!s) continue;
    std::string e = fold(s->Effect);
    if (e == "ignore") continue;
    if (e == "block" && s->Always()) {
      counted = true;
      continue;
    }
    // Any other effect, including block without when always, lets a picture through on this host.
    return false;
  }
  return counted;
}

std::vector<std::string> Policy::ScreenshotHoldHosts() const {
  std::vector<std::string> out;
  if (!Enforcing()) return out;
  const siteIndex index(*this);
  for (auto& h : distinctDomains(*this)) {
    const Site* s = index.screenshotRule(h);
    if (!s) continue;
    std::string e = fold(s->Effect);
    if (e == "warn" || e == "block" || e == "redact") out.push_back(std::move(h));
  }
  return out;
}

}  // namespace tessarypolicy
