#pragma once
// Starting threads of control where the system may have none left to give: a
// failure to start one is an error value the caller handles, never an
// exception that ends the process.

#include <functional>

#include "base/error.h"

namespace base {

// Starts a function on a thread of its own; throws std::system_error when no
// thread can be started. Tests pass one that fails.
using Spawner = std::function<void(std::function<void()>)>;

// Starts fn on a detached thread through spawn (a plain detached std::thread
// when spawn is empty). Fails with "no thread could be started: <why>", and fn
// is not run, when the system refuses one.
Status Go(std::function<void()> fn, const Spawner& spawn = {});

}  // namespace base
