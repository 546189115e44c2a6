/*
 * Turns what a controller session reports into what the page receives, and sees the tab through to
 * its end. tab_event_pump takes events one by one and map_controller_event sorts each into video
 * bytes, JSON or nothing. Video goes to the picture sink or the video channel, JSON to the event
 * channel. When the loop stops, the pump sends a closing event if none was sent and calls end_tab.
 * The session table is shared with the commands, and whoever gets the session from take_tab closes
 * it.
 */
#include "session_bridge/tab_events.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace tervalon::desktop::bridge {
namespace ctl = session::controller;

namespace {

// Merges lambdas into one visitor with an overload per type. std::visit does not compile if a type
// is left uncovered; a lambda taking auto& serves as the catch-all where one is wanted.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The shortest decimal that reads back as the same 32-bit float; JSON has no infinity or NaN.
Json float_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  // Example: 0.1f widened straight to double would print as 0.10000000149011612; here it becomes
  // the text "0.1" and then the double 0.1.
  const std::string shortest = fmt::format("{}", v);
  // A double read from a decimal of at most nine digits prints back as those digits.
  return std::stod(shortest);
}

Json kind(std::string_view k) {
  Json j = Json::object();
  j["kind"] = k;
  return j;
}

}  // namespace

Json progress_event(std::uint8_t stage) {
  static constexpr const char* kStages[] = {"locating", "connecting", "authenticating", "waiting"};
  Json j = kind("progress");
  // Stages past the table fall back to its last entry: 1 gives "connecting", 7 gives "waiting".
  j["stage"] = kStages[stage < 4 ? stage : 3];
  return j;
}

Json closed_event(const std::optional<std::string>& reason) {
  Json j = kind("closed");
  j["reason"] = opt_text(reason);
  return j;
}

Json cursor_event(float x, float y, bool visible) {
  Json j = kind("cursor");
  j["x"] = float_json(x);
  j["y"] = float_json(y);
  j["visible"] = visible;
  return j;
}

// For the names a.txt and b.txt the Sending text ends in "(a.txt, b.txt)". Problem and Remote
// notes bring their own wording.
std::string clipboard_note_text(const session::ClipboardNote& note) {
  using N = session::ClipboardNote;
  return std::visit(
      overloaded{
          [](const N::Sending& n) {
            return fmt::format("Sending copied files to the other computer\u2026 ({})",
                               fmt::join(n.names, ", "));
          },
          [](const N::Ready& n) {
            return fmt::format("{} copied item(s) ready to paste on this computer", n.count);
          },
          [](const N::Problem& n) { return n.text; },
          [](const N::Remote& n) { return n.text; },
      },
      note.value);
}

namespace {

Json text_event(std::string_view k, std::string text) {
  Json j = kind(k);
  j["text"] = std::move(text);
  return j;
}
// The key varies with the event: "on" for privacy and the microphone, "allowed" for file access.
Json flag_event(std::string_view k, std::string_view key, bool v) {
  Json j = kind(k);
  j[std::string(key)] = v;
  return j;
}

// The payload is taken by mutable reference so that its texts can be moved out; it must not be
// read afterwards.
PumpAction map_payload(protocol::Payload& p) {
  return std::visit(
      overloaded{
          [](protocol::CursorPosition& c) -> PumpAction {
            return EventJson{cursor_event(c.x, c.y, c.visible)};
          },
          [](protocol::ChatMessage& c) -> PumpAction {
            return EventJson{text_event("chat", std::move(c.text))};
          },
          [](protocol::Control& c) -> PumpAction {
            // Of the controls, just the privacy state concerns the page; any value other than 0
            // counts as on.
            if (c.known_kind() != protocol::ControlKind::PrivacyState) return Skip{};
            return EventJson{flag_event("privacy", "on", c.value != 0)};
          },
          [](protocol::Notice& n) -> PumpAction {
            // A toast becomes a plain "info" event and its fatal flag is not passed on.
            if (n.toast) return EventJson{text_event("info", std::move(n.text))};
            Json j = text_event("notice", std::move(n.text));
            j["fatal"] = n.fatal;
            return EventJson{std::move(j)};
          },
          [](auto&) -> PumpAction { return Skip{}; },
      },
      p);
}

}  // namespace

// There is no catch-all here, so a new kind of controller event does not compile until it is
// mapped. Closed is the one kind marked as last, which ends the pump.
PumpAction map_controller_event(ctl::ControllerEvent event) {
  using E = ctl::ControllerEvent;
  return std::visit(
      overloaded{
          [](E::Video& v) -> PumpAction {
            return VideoBytes{v.packet.to_bytes(), v.packet.keyframe};
          },
          [](E::Received& r) -> PumpAction { return map_payload(r.payload); },
          [](E::Transfer& t) -> PumpAction {
            Json j = kind("transfer");
            j["transfer"] = transfer_dto(t.event);
            return EventJson{std::move(j)};
          },
          [](E::FileAccess& f) -> PumpAction {
            return EventJson{flag_event("fileAccess", "allowed", f.allowed)};
          },
          [](E::PeerMic& m) -> PumpAction { return EventJson{flag_event("peerMic", "on", m.on)}; },
          [](E::Recording& r) -> PumpAction {
            Json j = kind("recording");
            j["recording"] = recording_dto(r.event);
            return EventJson{std::move(j)};
          },
          [](E::Clipboard& c) -> PumpAction {
            return EventJson{text_event("info", clipboard_note_text(c.note))};
          },
          [](E::Closed& c) -> PumpAction { return EventJson{closed_event(c.reason), true}; },
      },
      event.value);
}

// The session is moved out before the erase, so its release is left to the caller, after the table
// is unlocked. A second call for the same tab gets null.
std::shared_ptr<ctl::ControllerSession> take_tab(shell::AppState& state, std::uint64_t tab) {
  auto sessions = state.sessions.lock();
  auto it = sessions->find(tab);
  if (it == sessions->end()) return nullptr;
  auto session = std::move(it->second);
  sessions->erase(it);
  return session;
}

// True means closing has been started, not finished. The session is passed to the lambda as a
// parameter because the coroutine keeps its parameters; a capture would die with the temporary
// lambda while the task still needs it.
bool end_tab(shell::AppState& state, asio::any_io_executor executor, std::uint64_t tab) {
  auto session = take_tab(state, tab);
  if (!session) return false;
  // Closing waits on the session's own tasks: it runs as a task of its own, so neither the
  // table nor the caller waits for it.
  asio::co_spawn(
      std::move(executor),
      [](std::shared_ptr<ctl::ControllerSession> s) -> Task<void> { co_await s->close(); }(
          std::move(session)),
      asio::detached);
  return true;
}

void ask_keyframe(shell::AppState& state, std::uint64_t tab) {
  std::shared_ptr<ctl::ControllerSession> session;
  {
    // The pointer is copied under the lock and used after it, so control() does not run while the
    // table is held.
    auto sessions = state.sessions.lock();
    auto it = sessions->find(tab);
    if (it != sessions->end()) session = it->second;
  }
  if (session) session->control(protocol::ControlKind::RequestKeyframe, 0);
}

namespace {

// No channel, a refused write and an exception all give false; the pump asks connected() to tell a
// lost page from an event that could not be written.
bool send_event(Channel* channel, const Json& json) {
  try {
    return channel && channel->send_json(json);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Task<void> tab_event_pump(std::shared_ptr<shell::AppState> state, asio::any_io_executor executor,
                          ctl::EventReceiver events, std::shared_ptr<Channel> video,
                          std::shared_ptr<Channel> channel, std::uint64_t tab,
                          std::shared_ptr<picture::Sink> picture) {
  // Set when the session's own "closed" was sent, or nothing can reach the page any more.
  bool told = false;
  std::string why(kSessionLost);
  // Video packets are dropped until a key frame gets through.
  bool behind = false;
  // Starts at the clock's epoch, so the first dropped packet normally asks for a key frame at
  // once.
  std::chrono::steady_clock::time_point asked{};
  for (;;) {
    auto next = co_await events.recv();
    if (!next) break;  // every sender gone without a word
    auto action = map_controller_event(std::move(*next));
    if (auto* v = std::get_if<VideoBytes>(&action)) {
      // With a picture sink the packets bypass the video channel and the dropping logic below.
      if (picture) {
        picture->packet(std::move(v->bytes));
        continue;
      }
      // Other frames build on earlier ones, so after a gap they are useless until a key frame.
      // Example: one send fails and sets behind, the following ordinary frames are dropped, and
      // the next key frame that gets through clears it.
      if (!behind || v->keyframe) {
        if (video && video->send_bytes(v->bytes)) {
          behind = false;
          continue;
        }
        if (!video || !video->connected()) {
          why = kWindowGone;
          break;
        }
        behind = true;
      }
      const auto now = std::chrono::steady_clock::now();
      // Reached for each dropped packet, so the gap limits how often the other side is asked.
      if (now - asked >= kBehindKeyframeGap) {
        asked = now;
        ask_keyframe(*state, tab);
      }
    } else if (auto* e = std::get_if<EventJson>(&action)) {
      if (send_event(channel.get(), e->json)) {
        if (e->last) {
          told = true;
          break;
        }
        continue;
      }
      if (!channel || !channel->connected()) {
        told = true;  // nobody left to tell
        break;
      }
      // Not written, though the page is there: the end is still said, without the record.
      why = e->last ? kSessionLost : kEventUnwritable;
      break;
    }
  }
  events.close();
  // The picture goes before the tab ends: its thread calls back into the session's table.
  picture.reset();
  // Still tried when only the video channel was lost, since this goes over the event channel.
  if (!told) send_event(channel.get(), closed_event(why));
  // Does nothing if a disconnect command has already taken the tab.
  end_tab(*state, executor, tab);
}

}  // namespace tervalon::desktop::bridge
