/*
 * Carries remote mouse, key and text commands from an InputHandle to one detached thread that
 * injects them into the host. spawn() creates the queue both sides share, and Relay::run() takes
 * commands from it one at a time, so the injector and the held state are touched on that thread
 * alone and need no lock. HeldWatch records which keys and buttons are down, corrects that record
 * from the controller's held reports, and supplies the deadline after which a silent controller's
 * input is let go. Closing the handle closes the queue, which ends the loop and releases what is
 * still held.
 */
#include "tervalon/session/input_relay.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "tervalon/input/injector.h"

namespace tervalon::session::input {

// Commands for the input thread; closed by the handle, given up by the thread when it ends.
struct Channel : Queue<Cmd> {};

// The handle's own channel is closed before the other's is taken over; otherwise its thread would
// wait on a queue that nobody closes.
InputHandle& InputHandle::operator=(InputHandle&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

InputHandle::~InputHandle() { close(); }

// Can be called repeatedly: the channel is dropped after the first call, and commands sent later
// are silently ignored.
void InputHandle::close() {
  if (!channel_) return;
  channel_->close();
  channel_.reset();
}

void InputHandle::mouse(const capture::Bounds& bounds, const protocol::MouseEvent& event) {
  if (channel_) channel_->push(MouseCmd{event, bounds});
}
void InputHandle::key(const protocol::KeyEvent& event) {
  if (channel_) channel_->push(KeyCmd{event});
}
void InputHandle::text(std::string text) {
  if (channel_) channel_->push(TextCmd{std::move(text)});
}
void InputHandle::held(const protocol::HeldInput& held) {
  if (channel_) channel_->push(HeldCmd{held});
}

// Erasing first keeps a code in the list at most once, so a repeated down adds no duplicate and an
// up for an unknown key changes nothing.
void HeldWatch::key(const std::string& code, bool down) {
  std::erase(keys_, code);
  if (down) keys_.push_back(code);
}

void HeldWatch::button(std::uint32_t button, bool down) {
  std::erase(buttons_, button);
  if (down) buttons_.push_back(button);
}

// Returns the ups and downs that bring the recorded state in line with the report, ups first. With
// keys B and C recorded and A and B reported, the result is C up, then A down. The first call also
// arms the silence deadline.
std::vector<HeldWatch::Change> HeldWatch::repeat(const protocol::HeldInput& held, Time now) {
  heard(now);
  repeats_ = true;
  auto listed = [](const auto& list, const auto& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  std::vector<Change> out;
  for (auto b : std::vector(buttons_))
    if (!listed(held.buttons, b)) out.push_back({b, {}, false});
  for (const auto& k : std::vector(keys_))
    if (!listed(held.keys, k)) out.push_back({std::nullopt, k, false});
  for (const auto& k : held.keys)
    if (!listed(keys_, k)) out.push_back({std::nullopt, k, true});
  for (auto b : held.buttons)
    if (!listed(buttons_, b)) out.push_back({b, {}, true});
  // The changes are recorded here already, so the caller only has to inject them.
  for (const auto& c : out) {
    if (c.button) button(*c.button, c.down);
    else key(c.code, c.down);
  }
  return out;
}

// There is a deadline only once the controller has sent a held report and while something is down;
// a controller that never repeats its state is never timed out.
std::optional<HeldWatch::Time> HeldWatch::deadline() const {
  if (!repeats_ || !holding() || !last_heard_) return std::nullopt;
  return *last_heard_ + kHeldSilence;
}

namespace {

class Relay {
 public:
  Relay(InjectorFactory factory, std::shared_ptr<Problems> problems, Seams seams)
      : factory_(std::move(factory)),
        problems_(std::move(problems)),
        seams_(std::move(seams)),
        log_(log::get("input")) {}

  void run(Channel& channel) {
    for (;;) {
      std::optional<std::chrono::nanoseconds> limit;
      // A deadline already 5 ms past gives a wait of zero instead of a negative one. Without a
      // deadline the limit stays empty.
      if (auto d = watch_.deadline()) limit = std::max(*d - seams_.clock(), std::chrono::steady_clock::duration{0});
      auto next = channel.pop_wait(limit);
      if (std::holds_alternative<Channel::Closed>(next)) break;
      if (std::holds_alternative<Channel::TimedOut>(next)) {
        if (watch_.due(seams_.clock())) let_go();
        continue;
      }
      // The clock is read only for a controller that repeats what it holds.
      if (watch_.armed()) watch_.heard(seams_.clock());
      handle(std::get<Cmd>(next));
    }
    if (injector_) injector_->release_all();
    injector_.reset();
  }

 private:
  using Error = ::tervalon::input::InputError;

  // The controller fell silent while holding something: its program or its network is gone, and
  // the connection would end only at its idle time-out, with the host's key repeat typing on.
  void let_go() {
    log_->info("the controller fell silent while holding input: letting go of it");
    // There may be no injector yet, since held reports that come before the first injection are
    // recorded without one.
    if (injector_) injector_->release_all();
    watch_.released();
  }

  void handle(const Cmd& cmd) {
    // What the controller holds needs no injector before anything was injected.
    if (!injector_ && std::holds_alternative<HeldCmd>(cmd)) {
      (void)watch_.repeat(std::get<HeldCmd>(cmd).held, seams_.clock());
      return;
    }
    if (!injector_) {
      const auto now = seams_.clock();
      // While opening keeps failing, commands that arrive within kRetryAfter of the last attempt
      // are dropped, not kept for later. This also limits how often a problem is reported.
      if (last_attempt_ && now - *last_attempt_ < kRetryAfter) return;
      last_attempt_ = now;
      auto made = factory_();
      if (!made) {
        problems_->push(
            made.error().kind() == Error::Kind::PermissionDenied
                ? std::string(kBlockedText)
                : fmt::format("Remote control unavailable: {}", made.error().to_string()));
        return;
      }
      injector_ = std::move(*made);
    }
    // The command that caused the injector to open is itself injected here.
    std::visit([this](const auto& c) { inject(c); }, cmd);
  }

  void check(const std::expected<void, Error>& r) {
    if (!r) log_->warn("input injection failed: {}", r.error().to_string());
  }

  void inject(const KeyCmd& c) {
    watch_.key(c.event.code, c.event.down);
    check(injector_->key(c.event.code, c.event.down));
  }
  void inject(const HeldCmd& c) {
    for (const auto& change : watch_.repeat(c.held, seams_.clock())) {
      // A change without a button is a key change.
      if (!change.button)
        check(injector_->key(change.code, change.down));
      else if (*change.button <= ::tervalon::input::MAX_MOUSE_BUTTON)
        check(injector_->button(static_cast<std::uint8_t>(*change.button), change.down));
    }
  }
  void inject(const TextCmd& c) { check(injector_->type_text(c.text)); }
  void inject(const MouseCmd& c) {
    const auto& ev = c.event;
    // A position that is no number cannot be mapped onto the display; nothing of it is injected.
    if (!std::isfinite(ev.x) || !std::isfinite(ev.y)) {
      log_->debug("mouse event without a finite position dropped");
      return;
    }
    const auto point = c.bounds.point(ev.x, ev.y);
    // The pointer moves only when the mapped point differs from the last one reached. That point
    // is stored only after a successful move, so a failed move is tried again by the next event,
    // and its click or scroll is dropped rather than landing at the old position.
    if (!last_point_ || *last_point_ != point) {
      auto moved = injector_->move_to(point.first, point.second);
      if (!moved) {
        check(moved);
        return;
      }
      last_point_ = point;
    }
    using Kind = protocol::MouseEventKind;
    // An unknown kind becomes -1 and ends in the default branch, so it moves the pointer and does
    // nothing more.
    switch (ev.known_kind().value_or(static_cast<Kind>(-1))) {
      case Kind::Down:
      case Kind::Up:
        // Checked before narrowing to eight bits, where button 257 would turn into button 1.
        if (ev.button <= ::tervalon::input::MAX_MOUSE_BUTTON) {
          watch_.button(ev.button, *ev.known_kind() == Kind::Down);
          check(injector_->button(static_cast<std::uint8_t>(ev.button),
                                  *ev.known_kind() == Kind::Down));
        }
        break;
      case Kind::Wheel: {
        // A wheel delta that is not finite counts as zero, so the other axis still scrolls: (NaN,
        // 3) becomes (0, 3).
        auto finite = [](float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; };
        check(injector_->scroll(finite(ev.wheel_dx), finite(ev.wheel_dy)));
        break;
      }
      default:
        break;
    }
  }

  InjectorFactory factory_;
  std::shared_ptr<Problems> problems_;
  Seams seams_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<Injector> injector_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
  std::optional<std::pair<double, double>> last_point_;
  HeldWatch watch_;
};

}  // namespace

Result<InputHandle> spawn(InjectorFactory factory, std::shared_ptr<Problems> problems,
                          Seams seams) {
  auto channel = std::make_shared<Channel>();
  // Taken out before seams moves into the relay, so that it can outlive the relay on the thread.
  auto keepalive = std::move(seams.keepalive);
  try {
    std::thread t([channel, keepalive = std::move(keepalive),
                   relay = std::make_unique<Relay>(std::move(factory), std::move(problems),
                                                   std::move(seams))]() mutable {
      thread::set_name("tervalon-input");
      try {
        relay->run(*channel);
      } catch (const std::exception& e) {
        log::get("input")->error("input thread failed: {}", e.what());
      }
      // The relay goes first, and its injector with it, even after an exception skipped the end of
      // run(). Only then is the consumer side closed, and keepalive is let go last, once the
      // thread has finished its work.
      relay.reset();
      channel->close_consumer();
      channel.reset();
      keepalive.reset();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return fail("cannot start the input thread: {}", e.what());
  }
  return InputHandle(std::move(channel));
}

}  // namespace tervalon::session::input
