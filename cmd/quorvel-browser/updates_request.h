#pragma once
// The update server's reader of requests and of the Range header: what a local
// process sends is taken within fixed byte limits, one byte at a time if it
// likes, and never sizes anything.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvmain {

struct requestLimits {
  size_t headBytes = 16384;   // the request line and the header lines together
  size_t targetBytes = 8192;  // the request target (the URL)
  size_t bodyBytes = 4096;    // a body longer than this is refused, not read
};

// What the server needs of one request.
struct httpRequest {
  std::string method{};
  std::string path{};  // percent-decoded, without the query
  int minor = 1;       // HTTP/1.minor
  bool keepAlive = true;
  bool hasRange = false;
  std::string range{};  // the first Range header
  bool hasIfRange = false;
  // A body the client holds back until told to go on (Expect: 100-continue):
  // it is not waited for, and the connection ends after the answer.
  bool bodyHeld = false;
};

// Reads one request from bytes as they arrive: the head up to its blank line,
// then a body of at most bodyBytes, which is read and dropped (unless the
// client waits to be asked for it: then the request is whole at its head).
class requestReader {
 public:
  enum class State { More, Done, Refused };

  explicit requestReader(requestLimits lim = {}) : lim_(lim) {}

  // Takes bytes; returns how many of them belong to this request (the rest
  // start the next one). Takes nothing once Done or Refused.
  size_t Feed(std::string_view data);
  State state() const { return state_; }
  // When Refused: 400, 413, 414, 431 or 505.
  int status() const { return status_; }
  const httpRequest& request() const { return req_; }
  // Ready for the next request on the same connection.
  void Reset();

 private:
  void refuse(int status);
  void headDone();
  void checkTarget();

  requestLimits lim_;
  State state_ = State::More;
  int status_ = 0;
  bool inBody_ = false;
  uint64_t bodyLeft_ = 0;
  std::string head_;
  httpRequest req_;
};

// How a Range header is answered for a file of size bytes.
struct rangeChoice {
  enum Kind { Whole, Part, Invalid, NoOverlap } kind = Whole;
  int64_t start = 0;
  int64_t length = 0;
};

// One satisfiable range is served as asked; several are answered with the
// whole file (which HTTP allows), so a request never multiplies the package.
rangeChoice chooseRange(std::string_view header, int64_t size);

}  // namespace qvmain
