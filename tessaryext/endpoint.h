#pragma once
// The agent's side of the extension path: frames of protocol version 1 and the
// endpoint that answers them over the extension socket.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "tessaryagent/listener.h"
#include "tessarydom/protocol.h"

namespace tessaryext {

struct Frame {
  int64_t V = 0;
  std::string Type;
  int64_t Seq = 0;
  std::string Browser;
  std::string Version;
  std::string Agent;
  bool OK = false;
  std::string Script;
  std::vector<std::string> Watch;
  bool BlockImages = false;
  std::vector<std::string> HoldImages;
  std::optional<tessarydom::Ask> Ask;
  std::optional<tessarydom::Verdict> Verdict;
  std::string Message;

  // The JSON with v set to 1.
  base::Result<std::string> encode() const;
};

base::Result<Frame> DecodeFrame(std::string_view body);

// What the native host reads of a frame without decoding the rest.
struct peek {
  int64_t V = 0;
  std::string Type;
  int64_t Seq = 0;
  std::optional<int64_t> AskID;  // absent when "ask" is missing or null
};
base::Result<peek> Peek(std::string_view body);

Frame errorFrame(int64_t seq, std::string sentence);

// The script handed to the extension, with what it was built with.
struct Script {
  std::string Source;
  std::vector<std::string> Watch;
  bool BlockImages = false;
  std::vector<std::string> HoldImages;
};

class ScriptSource {
 public:
  virtual ~ScriptSource() = default;
  virtual ::tessaryext::Script Script() = 0;
};

// A plain function serving as a script source.
class ScriptFunc : public ScriptSource {
 public:
  explicit ScriptFunc(std::function<::tessaryext::Script()> f) : f_(std::move(f)) {}
  ::tessaryext::Script Script() override { return f_(); }

 private:
  std::function<::tessaryext::Script()> f_;
};

inline constexpr int kMaxDecisions = 64;
// Transfers whose seals the endpoint waits on at once, apart from the
// decisions, each wait a thread; repeated seals of one transfer, from any
// connection, wait on one place. A page (the site its asks name) has a share
// of the places, and one transfer at most a few seals waiting on it: past
// either, the seal pushing past is turned away.
inline constexpr int kMaxSeals = 64;
inline constexpr int kMaxSealsPage = 16;
inline constexpr int kSealRepeats = 4;
// Connections the endpoint reads at once: a browser's native hosts need a
// handful. A new one is always served: the connection idle longest gives way
// (one owed nothing first), is read no further than what it had sent, and
// closes once the answers it is owed are out.
inline constexpr int kMaxConnections = 8;
// Decisions running on all connections together, those giving way included:
// a crowd of connections each asking its most costs no more than this many
// threads.
inline constexpr int kMaxDecidingAll = 2 * kMaxConnections * kMaxDecisions;
// Past that bound a connection still being served (not one giving way) may
// have this many decisions of its own running, so a crowd of connections that
// gave way cannot turn away the asks of the browser's host: the one over the
// bound is the crowd, not the newcomer. At most kMaxConnections times this
// more threads.
inline constexpr int kKeptPerConnection = 8;
// Connections that gave way and are still finishing. Past this, one whose
// peer has not taken an answer for kStuckWrite is cut off; those owed
// decisions or seals are bounded by those places.
inline constexpr int kMaxLeaving = 8;
inline constexpr auto kStuckWrite = std::chrono::milliseconds(250);
// The same for a peer that has taken all it was sent at least once, as the
// browser's host does: it may pause this long without being cut off.
inline constexpr auto kStuckReader = std::chrono::seconds(2);
// How long one answer may wait for the peer to take it; past it the
// connection is cut off, since a peer that does not read would otherwise hold
// its place for ever.
inline constexpr auto kWriteLimit = std::chrono::seconds(5);

// The same budgets as the DevTools path.
std::chrono::milliseconds budgetFor(std::string_view kind);

struct Endpoint {
  std::shared_ptr<tessarydom::Decider> Decider;
  std::shared_ptr<ScriptSource> Scripts;
  std::string Version;
  base::LogFunc Log;
  // How long one answer may wait for the peer to take it; zero: kWriteLimit.
  base::Duration WriteLimit{};
  // How decisions get their threads; empty: plain threads. Tests pass one that fails.
  base::Spawner Spawn{};

  // Serves the listener's connections, reading at most kMaxConnections at
  // once, with kMaxSeals seal waits among all of them.
  base::Status Serve(const base::Context& ctx, tessaryagent::Listener& l) const;
  // Serves one connection until it ends; returns only after every decision it
  // started has answered. At most kMaxDecisions asks are decided at once; a
  // further one is refused with an error frame, a question among them decided
  // for the record first (as let through) and a note filed. Seals wait apart
  // from these places, one wait per transfer however often it is sealed. Each
  // answer is written within WriteLimit, or the connection is cut off.
  void Handle(const base::Context& ctx, std::shared_ptr<base::Conn> conn) const;
};

// The endpoint's listen configuration: name and socket path with "-ext".
tessaryagent::ListenConfig EndpointConfig(tessaryagent::ListenConfig cfg);
base::Result<std::unique_ptr<tessaryagent::Listener>> Listen(const tessaryagent::ListenConfig& cfg);
// A connection to the endpoint's socket; ends when ctx is cancelled while dialling.
base::Result<std::unique_ptr<base::Conn>> DialEndpoint(const base::Context& ctx, const tessaryagent::ListenConfig& cfg);

// The endpoint record, ~/.quorvel/tessary-endpoint.json.
std::string RecordPath();
base::Status Publish(const tessaryagent::ListenConfig& cfg);
tessaryagent::ListenConfig Published();

}  // namespace tessaryext
