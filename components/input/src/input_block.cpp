/*
 * Blocks local input on a separate thread until the returned handle ends it. The thread opens the
 * tap, reports the outcome through StartReport, then runs slices that pass events to BlockFilter
 * until the shared stop flag is set. LocalInputBlock owns the thread and a share of that flag.
 */
#include <condition_variable>
#include <system_error>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "tervalon/input/actions.h"

namespace tervalon::input::actions {
namespace {

constexpr auto kEscapeWindow = std::chrono::seconds(2);
constexpr const char* kNotBlocked = "the keyboard and mouse could not be blocked";

// The one report of the block thread to its starter.
struct StartReport {
  // Guards result and abandoned together: either the starter receives the result or the thread
  // sees that nobody is waiting.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> result;
  bool abandoned = false;  // the starter gave up waiting
};

void run_block(InputTap& tap, const std::atomic<bool>& stop, StartReport& report,
               const std::function<Verdict(const TapEvent&)>& filter,
               std::chrono::milliseconds slice) {
  Status opened;
  try {
    opened = tap.open();
  } catch (const std::exception& e) {
    opened = fail(kNotBlocked);
  }
  {
    std::lock_guard lock(report.mutex);
    if (report.abandoned) {
      // Nobody holds a handle to end this block: never leave input blocked.
      if (opened) tap.close();
      return;
    }
    report.result = opened;
  }
  report.changed.notify_one();
  if (!opened) return;
  while (!stop.load()) tap.run_slice(slice, filter);
  tap.close();
}

}  // namespace

bool EscapeCounter::press() {
  auto now = clock_();
  // Presses at 0, 0.9 and 1.8 s make the third one count; at 0, 1 and 2 s the first has just
  // expired.
  std::erase_if(presses_, [&](auto at) { return now - at >= kEscapeWindow; });
  bool third = presses_.size() == 2;
  if (third) {
    presses_.clear();
  } else {
    presses_.push_back(now);
  }
  return third;
}

BlockFilter::BlockFilter(std::function<void()> on_escape, Clock clock)
    : escapes_(std::move(clock)), on_escape_(std::move(on_escape)) {}

Verdict BlockFilter::operator()(const TapEvent& event) {
  if (event.kind == TapEvent::Kind::TapDisabled) return Verdict::Pass;
  // Comes before the Escape check, so injected Escapes are neither swallowed nor counted.
  if (event.tag == INJECTED_EVENT_TAG) return Verdict::Pass;
  if (event.kind == TapEvent::Kind::KeyDown && event.code == "Escape") {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      // The exchange empties on_escape_, so the action runs at most once per filter.
      if (escapes_.press() && on_escape_) callback = std::exchange(on_escape_, nullptr);
    }
    if (callback) {
      // Its own thread: the callback may end this block, which joins the block thread.
      try {
        std::thread(std::move(callback)).detach();
      } catch (const std::system_error& e) {
        log::get("input")->error("cannot run the escape action: {}", e.what());
      }
    }
  }
  return Verdict::Swallow;
}

LocalInputBlock& LocalInputBlock::operator=(LocalInputBlock&& other) noexcept {
  if (this != &other) {
    // Our own thread must be joined first: assigning to a std::thread that is still joinable
    // terminates the process.
    end();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

LocalInputBlock::~LocalInputBlock() { end(); }

// Can be called repeatedly and on a moved-from object, but not from the block thread, which cannot
// join itself. The join waits for the current slice to finish.
void LocalInputBlock::end() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

Result<LocalInputBlock> block_local_input(std::function<void()> on_escape,
                                          std::unique_ptr<InputTap> tap, BlockOptions options) {
  // Shared with the thread, which may outlive this call when the start times out.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<StartReport>();
  auto filter = std::make_shared<BlockFilter>(std::move(on_escape), options.clock);
  std::thread thread;
  try {
    thread = std::thread([tap = std::move(tap), stop, report, filter, slice = options.slice] {
      thread::set_name("tervalon-input-block");
      std::function<Verdict(const TapEvent&)> decide = [&](const TapEvent& e) {
        return (*filter)(e);
      };
      run_block(*tap, *stop, *report, decide, slice);
    });
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }

  std::unique_lock lock(report->mutex);
  // The predicate covers a report made before the wait began as well as spurious wake-ups. On a
  // timeout the thread may still be inside open, so it is detached, and abandoned tells it to
  // close a tap that opens late.
  if (!report->changed.wait_for(lock, options.start_limit, [&] { return report->result.has_value(); })) {
    report->abandoned = true;
    stop->store(true);
    lock.unlock();
    thread.detach();
    return fail(kNotBlocked);
  }
  Status result = *report->result;
  lock.unlock();
  if (!result) {
    // The thread returns by itself after a failed open, but must still be joined before its object
    // is destroyed.
    thread.join();
    return std::unexpected(result.error());
  }
  return LocalInputBlock(std::move(stop), std::move(thread));
}

}  // namespace tervalon::input::actions
