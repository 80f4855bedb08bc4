#pragma once
// Serves one content-analysis connection of the agent socket: each request is
// decided through the agent core (which records it) and answered in the
// connection's framing; acknowledgements and cancellations are read and left
// unanswered.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/thread.h"
#include "casproto/unmarshal.h"
#include "tessaryagent/server.h"
#include "tessarypolicy/decide.h"

namespace tessarybridge {

// How messages are delimited: FramingLength puts a 4-byte little-endian length
// before every message in both directions; any other value takes one read as one
// message and writes answers bare.
using Framing = int;
inline constexpr Framing FramingLength = 1;

inline constexpr size_t kMaxMessageBytes = 8388608;
// How long each message may take to arrive before the connection is closed.
inline constexpr base::Duration kMessageWait = std::chrono::seconds(30);

extern const base::Error ErrSentNothing;  // "the browser opened a connection and sent nothing"
extern const base::Error ErrZeroLength;   // "the browser sent a zero length message"
extern const base::Error ErrTooLarge;     // "the browser sent a message larger than this agent accepts"

// What the agent core is told about content it never read itself.
inline constexpr std::string_view kFileUnread = "the file was given by its path and Quorvel did not open it";
inline constexpr std::string_view kPrintUnread = "the print job was handed over by reference and Quorvel did not read it";

struct Bridge {
  std::shared_ptr<tessaryagent::Server> Server;  // shared, not owned; must be set
  tessarybridge::Framing Framing = 0;
  base::LogFunc Log;  // empty: silent
  // The wait for each message; zero means kMessageWait. Only tests change it.
  base::Duration Wait{};
  // Starts each message's reader thread; empty means plain threads. Only tests
  // change it.
  base::Spawner Spawn{};

  // Serves the connection until it ends; the connection is closed on return.
  void Handle(const base::Context& ctx, std::shared_ptr<base::Conn> conn) const;

  // One wait for one message, bounded by the context and the message wait.
  base::Result<std::string> read(const base::Context& ctx, const std::shared_ptr<base::Conn>& conn) const;
  base::Result<std::string> readBlocking(base::Conn& conn) const;
  // The encoded answer to a message, or none (not a request, or not answerable).
  std::optional<std::string> answer(std::string_view message) const;
  tessarypolicy::Decision decide(const casproto::ContentAnalysisRequest& request) const;
  base::Status write(base::Conn& conn, std::string_view bytes) const;
};

// The agent core's kind for a request: by its reason, else by its connector.
std::string KindFor(const casproto::ContentAnalysisRequest& request);
// The agent core's request for a content-analysis request.
tessaryagent::Request requestFor(const casproto::ContentAnalysisRequest& request);

}  // namespace tessarybridge
