// Serving the local socket: one handler per connection, everything closed
// when the context ends.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tessaryagent/listener.h"

namespace tessaryagent {

namespace {

struct serveState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int running = 0;
  std::unordered_map<base::Conn*, std::shared_ptr<base::Conn>> open;
};

}  // namespace

base::Status Serve(const base::Context& ctx, Listener& l, Handler handler, ServeOptions opts) {
  auto st = std::make_shared<serveState>();
  base::Context inner = ctx.Child();

  // Accept and read do not wake on close alone: shut every descriptor down.
  auto closerDone = std::make_shared<base::Signal>();
  auto shutAll = [&l, st, inner, closerDone] {
    inner.WaitDone();
    (void)l.Close();
    {
      std::lock_guard lk(st->mu);
      st->closed = true;
      for (auto& [p, c] : st->open) c->Shutdown();
    }
    closerDone->Notify();
  };
  if (auto started = base::Go(shutAll, opts.Spawn); !started) {
    (void)l.Close();
    return base::Wrap("could not serve " + l.Addr(), started.error());
  }

  auto finish = [&](base::Status result) {
    inner.Cancel();
    closerDone->Wait(base::Context::Background());
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->running == 0; });
    return result;
  };

  for (;;) {
    auto c = l.Accept();
    if (!c) {
      if (inner.Done()) return finish(base::Ok());
      return finish(std::unexpected(c.error()));
    }
    std::shared_ptr<base::Conn> conn(std::move(*c));
    {
      std::lock_guard lk(st->mu);
      if (st->closed) {
        conn->Close();
        continue;
      }
      st->open.emplace(conn.get(), conn);
      st->running++;
    }
    auto leave = [st, conn] {
      conn->Close();
      std::lock_guard lk(st->mu);
      st->open.erase(conn.get());
      st->running--;
      st->cv.notify_all();
    };
    auto started = base::Go(
        [inner, conn, handler, leave] {
          handler(inner, conn);
          leave();
        },
        opts.Spawn);
    if (!started) {
      // Refused, not fatal: the agent lives on for the connections it has.
      leave();
      base::LogTo(opts.Log, "tessary: a connection to {} was refused: {}", l.Addr(), started.error().What());
    }
  }
}

}  // namespace tessaryagent
