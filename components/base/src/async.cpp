#include "tervalon/base/async.h"

#include <string>

#include "tervalon/base/log.h"

namespace tervalon {
namespace {

auto ended(std::string_view name) {
  return [name = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::get("session")->debug("{} task ended: {}", name, ex.what());
    } catch (...) {
      log::get("session")->debug("{} task ended", name);
    }
  };
}

}  // namespace

void spawn(asio::any_io_executor executor, Task<void> task, std::string_view name) {
  asio::co_spawn(asio::make_strand(std::move(executor)), std::move(task), ended(name));
}

void spawn(const AbortHandle& handle, Task<void> task, std::string_view name) {
  auto control = handle.control_;
  // The completion keeps the control alive and empties the slot on the strand, so an abort()
  // that comes after the task ended emits into nothing instead of a finished coroutine.
  auto done = [c = control, report = ended(name)](std::exception_ptr e) {
    c->signal.slot().clear();
    report(e);
  };
  asio::co_spawn(control->strand, std::move(task),
                 asio::bind_cancellation_slot(control->signal.slot(), std::move(done)));
}

}  // namespace tervalon
