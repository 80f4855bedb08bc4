#pragma once
// The page configuration and the page-script builder: the page script is carried
// inside the agent as text (joined from tessarydom/page at build time) and gets
// its configuration in place of its one placeholder before it goes to a page.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarydom {

// The page configuration. Every key is written, in this order. A record built
// from scratch is not the default: take DefaultConfig() and change what is
// needed (a record whose MaxAsk is not positive is replaced whole by it).
struct Config {
  std::vector<std::string> Watch;  // hosts whose pages are watched
  int64_t MinBytes = 0;            // UTF-16 units: shortest dictated or dropped text worth an ask
  int64_t MaxAsk = 0;              // UTF-16 units: longest text carried in one ask
  int64_t AskTimeout = 0;          // ms: the page's wait for an ordinary answer
  int64_t ProbeIdle = 0;           // ms: typing pause before the composer is probed
  int64_t ClearWait = 0;           // ms: how long a send press has for the box to empty
  int64_t AliveEvery = 0;          // ms: heartbeat period; zero or less turns it off
  bool BlockImages = false;        // refuse every picture at once
  // Hosts on which a pasted picture is held; absent (null) means every watched
  // host, an empty list none. Written as given.
  std::optional<std::vector<std::string>> HoldImages;
};

// A fresh copy of the default record: watch none, minBytes 8, maxAsk 65536,
// askTimeout 1500, probeIdle 400, clearWait 2500, aliveEvery 20000,
// blockImages false, holdImages none.
Config DefaultConfig();

// The ready page script for a configuration (the "mac/chromium" body). Safe from
// any thread; builds a new text each call.
std::string BuildScript(const Config& config);

// The script built from DefaultConfig(): it watches no host. Made at start-up.
const std::string& defaultScript();

// ---- Internal, declared for the tests ----

// Most hosts the page script watches.
constexpr size_t kMaxWatched = 200;

// The watch list cleaned: trimmed, lower-cased, one leading dot removed, bad
// entries and repeats dropped, at most 200 kept.
std::vector<std::string> normaliseWatch(const std::vector<std::string>& list);
// The hosts of the list, cleaned the same way, that come after the 200 kept
// and so are not watched, in order.
std::vector<std::string> unwatchedPastBound(const std::vector<std::string>& list);

// The body for a system and browser, falling back to "mac" and "chromium".
const std::string& bodyFor(std::string_view system, std::string_view browser);

// The 21 bodies keyed "<system>/<browser>".
const std::map<std::string, std::string>& scriptBodies();

// The joined page script as written in tessarydom/page (generated at build time).
std::string_view pageSource();

// The configuration's JSON text as placed into the script.
std::string configJSON(const Config& config);

}  // namespace tessarydom
