#pragma once

#include <exception>
#include <string>

#include "tervalon/base/async.h"
#include "tervalon/base/log.h"

namespace tervalon::session {

// Starts a task of its own on a new strand. Such tasks are never cancelled from outside: each
// waits on something its owner can end (a queue it closes, the connection it closes), which
// keeps asio's cancellation chains out of task lifetimes.
inline void spawn_task(asio::any_io_executor executor, Task<void> task, std::string name) {
  asio::co_spawn(asio::make_strand(std::move(executor)), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::get("session")->debug("{} task ended: {}", name, ex.what());
                   } catch (...) {
                   }
                 });
}

}  // namespace tervalon::session
