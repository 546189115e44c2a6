/*
 * Starts the shell and closes it down. Shell::start builds a Shell only once setup has succeeded.
 * shut_down takes the tabs and the host out of the state, lets the tabs close on the executor
 * while the calling thread waits for them, drops the rendezvous client, and saves the
 * configuration at the end.
 */
#include "application/shell.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tervalon/base/async.h"
#include "tervalon/base/log.h"

namespace tervalon::desktop::shell {

Result<std::unique_ptr<Shell>> Shell::start(AppHandle& app, std::span<const std::string> argv,
                                            SetupHooks hooks) {
  auto state = setup(app, argv, std::move(hooks));
  if (!state) return fail(std::move(state.error()));
  return std::unique_ptr<Shell>(new Shell(app, std::move(*state)));
}

void Shell::shutdown() { shut_down(app_, *state_); }

void shut_down(AppHandle& app, AppState& state) {
  auto logger = log::get("shell");
  std::vector<std::shared_ptr<session::controller::ControllerSession>> tabs;
  {
    // The sessions are copied out and the table emptied under the lock; closing them happens after
    // it is released.
    auto map = state.sessions.lock();
    for (auto& [tab, s] : *map) tabs.push_back(s);
    map->clear();
  }
  std::vector<std::future<void>> closing;
  for (auto& s : tabs) {
    std::promise<void> done;
    closing.push_back(done.get_future());
    // The session and promise are parameters, not captures: the lambda object is gone after this
    // statement, while the coroutine's frame keeps its parameters.
    boost::asio::co_spawn(
        app.executor(),
        [](std::shared_ptr<session::controller::ControllerSession> s,
           std::promise<void> done) -> Task<void> {
          co_await s->close();
          done.set_value();
        }(s, std::move(done)),
        boost::asio::detached);
  }

  std::shared_ptr<session::host::HostHandle> host;
  host = std::move(*state.host.lock());
  std::vector<std::uint64_t> numbers;
  if (host) {
    {
      std::lock_guard lock(host->sessions()->mu);
      for (const auto& [n, q] : host->sessions()->sessions) numbers.push_back(n);
    }
    for (auto n : numbers) (void)host->disconnect(n);
  }
  state.rendezvous.lock()->reset();

  // One deadline for all tabs together: three tabs share the 3 seconds, and the first one not done
  // by then ends the waiting.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto& f : closing)
    if (f.wait_until(until) != std::future_status::ready) break;
  // The host's sessions need a moment to send their goodbye before the runtime stops.
  if (!numbers.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host.reset();

  {
    auto cfg = state.config->lock();
    if (auto saved = cfg->save(state.config_dir); !saved)
      logger->warn("cannot save the configuration: {}", saved.error().to_string());
  }
  logger->info("closed {} tab(s) and stopped hosting", tabs.size());
}

}  // namespace tervalon::desktop::shell
