#pragma once

// What a controller tab tells the page: its session events as JSON records on the tab's events
// channel and its video packets as byte messages on the video channel, carried by one pump per
// tab until the session ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session_bridge/host_events.h"
#include "state/state.h"
#include "tervalon/base/async.h"
#include "tervalon/session/controller.h"
#include "ui_host/app.h"

namespace tervalon::desktop::bridge {

// SessionEvent records; every key present, in the page's order.
Json progress_event(std::uint8_t stage);  // stages 0..3
Json closed_event(const std::optional<std::string>& reason);
Json cursor_event(float x, float y, bool visible);
// The text of a clipboard note as the page shows it.
std::string clipboard_note_text(const session::ClipboardNote& note);

// Why a tab ended when the session itself gave no word: every tab's end reaches the page.
inline constexpr std::string_view kSessionLost = "The session ended unexpectedly";
inline constexpr std::string_view kWindowGone = "This window stopped receiving the session";
inline constexpr std::string_view kEventUnwritable =
    "Tervalon could not pass on an event of this session";

// While the page is this far behind on a tab's video, the tab asks the host for a key frame at
// most this often; the packets in between are dropped.
inline constexpr std::chrono::milliseconds kBehindKeyframeGap{1000};

// What the pump does with one session event.
struct Skip {};
struct VideoBytes {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};
struct EventJson {
  Json json;
  bool last = false;  // the "closed" record: the pump ends after it
};
using PumpAction = std::variant<Skip, VideoBytes, EventJson>;
PumpAction map_controller_event(session::controller::ControllerEvent event);

// Asks the tab's host for a key frame; nothing when the tab is gone.
void ask_keyframe(shell::AppState& state, std::uint64_t tab);

// Carries the tab's events until the session ends, then takes the tab out of the table and
// closes its session (outside the table's lock, on a task of its own). Whatever ends the tab,
// the page is sent "closed" with the reason. While the page is too far behind to take video,
// video packets are dropped up to the next key frame, which the pump asks the host for. With a
// `picture`, the window decodes and draws the video and the page's video channel stays silent.
Task<void> tab_event_pump(std::shared_ptr<shell::AppState> state, asio::any_io_executor executor,
                          session::controller::EventReceiver events,
                          std::shared_ptr<Channel> video, std::shared_ptr<Channel> channel,
                          std::uint64_t tab, std::shared_ptr<picture::Sink> picture = nullptr);

// Takes a tab out of the table; null when it was not there.
std::shared_ptr<session::controller::ControllerSession> take_tab(shell::AppState& state,
                                                                 std::uint64_t tab);
// Removes a tab and closes its session once, off the caller's path; false when there was none.
bool end_tab(shell::AppState& state, asio::any_io_executor executor, std::uint64_t tab);

}  // namespace tervalon::desktop::bridge
