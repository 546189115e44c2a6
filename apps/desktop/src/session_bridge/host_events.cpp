/*
 * Translates host events into the JSON objects sent out as "host-event", and renews the one-time
 * password after too many wrong ones. The callback from host_event_handler passes an event through
 * host_ui_event, which nests transfer_dto or recording_dto where needed, and emits the result.
 * Sign-in failures take a longer path: under the lock of the shared FailedSignIns,
 * count_wrong_password decides whether to replace the password, and that change is announced
 * before the failure itself. The password lock is taken inside the list's lock, so code needing
 * both must keep that order.
 */
#include "session_bridge/host_events.h"

#include <fmt/format.h>

#include <type_traits>

#include "tervalon/base/log.h"
#include "tervalon/base/text.h"
#include "tervalon/config/config.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/rendezvous.h"

namespace tervalon::desktop::bridge {
namespace {

namespace ev = session::host::event;

// A missing text becomes JSON null, which stays distinct from an empty string.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(lossy_utf8(*text)) : Json(nullptr);
}

std::string addr_text(const session::host::Endpoint& addr) {
  return session::rendezvous::socket_address_text(addr);
}

// The age is cut to whole seconds first, so a time is dropped once its age reaches the full
// window: with a window of 600 s, 599.9 s counts as 599 and stays, 600 s goes.
bool too_old(HostClock::TimePoint now, HostClock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - t) >= kFailedSignInWindow;
}

// Counts one wrong password; why the one-time password is to be renewed now, if it is.
std::optional<std::string> count_wrong_password(FailedSignIns& list, const ev::AuthFailed& failure,
                                                HostClock::TimePoint now) {
  // A failure without a source is keyed by its address without the port, so reconnecting from
  // another port adds to the same count.
  const std::string source = failure.source.empty()
                                 ? session::host::source_key(failure.addr.address())
                                 : failure.source;
  std::erase_if(list.times, [&](HostClock::TimePoint t) { return too_old(now, t); });
  list.times.push_back(now);
  std::size_t from_source = 0;
  auto it = list.per_source.find(source);
  if (it == list.per_source.end() && list.per_source.size() >= FailedSignIns::kMaxSources) {
    // Only a full map facing a new source is swept: old times go, then sources left with none. If
    // that frees a slot, the new source gets it in the next check. Otherwise from_source stays 0
    // and the failure counts in the overall list alone, which keeps the map from growing past
    // kMaxSources.
    for (auto s = list.per_source.begin(); s != list.per_source.end();) {
      std::erase_if(s->second, [&](HostClock::TimePoint t) { return too_old(now, t); });
      s = s->second.empty() ? list.per_source.erase(s) : std::next(s);
    }
  }
  if (it != list.per_source.end() || list.per_source.size() < FailedSignIns::kMaxSources) {
    auto& times = list.per_source[source];
    std::erase_if(times, [&](HostClock::TimePoint t) { return too_old(now, t); });
    times.push_back(now);
    from_source = times.size();
  }
  std::optional<std::string> reason;
  // The failure that brings a count up to its limit already triggers. The per-source limit is
  // tested first, so its text wins when both are reached. Both texts spell out 10 minutes and must
  // be changed along with kFailedSignInWindow.
  if (from_source >= kFailedSignInLimit)
    reason = fmt::format("{} wrong passwords from {} within 10 minutes", from_source,
                         source.starts_with("relayed") ? source : failure.addr.address().to_string());
  else if (list.times.size() >= kFailedSignInsInAll)
    reason = fmt::format("{} wrong passwords within 10 minutes", list.times.size());
  if (!reason) return std::nullopt;
  // Within the gap the counts are kept, so a later failure can still renew if enough recent ones
  // remain. After a renewal at time t, a failure just before t + kRenewalGap returns nothing,
  // while one exactly at it may renew.
  if (list.renewed && now - *list.renewed < kRenewalGap) return std::nullopt;
  list.renewed = now;
  // The new password starts from zero failures; those against the old one would otherwise count
  // towards the next renewal.
  list.times.clear();
  list.per_source.clear();
  return reason;
}

}  // namespace

std::string lossy_utf8(std::string_view s) { return text::lossy_utf8_per_byte(s); }

Json transfer_dto(const session::TransferEvent& event) {
  Json j = Json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, session::TransferEvent::Started>) {
          j["kind"] = "started";
          j["id"] = v.id;
          j["name"] = lossy_utf8(v.name);
          j["size"] = v.size;
          j["incoming"] = v.incoming;
          j["clipboard"] = v.clipboard;
        } else if constexpr (std::is_same_v<T, session::TransferEvent::Progress>) {
          j["kind"] = "progress";
          j["id"] = v.id;
          j["bytes"] = v.bytes;
        } else if constexpr (std::is_same_v<T, session::TransferEvent::Finished>) {
          j["kind"] = "finished";
          j["id"] = v.id;
          j["savedAs"] = lossy_utf8(v.saved_as);
        } else {
          // Taken by whichever alternative is not named above, so a new one that has an id and an
          // error would be sent as "failed" without a compile error.
          j["kind"] = "failed";
          j["id"] = v.id;
          j["error"] = lossy_utf8(v.error);
        }
      },
      event.value);
  return j;
}

Json recording_dto(const session::RecordingEvent& event) {
  Json j = Json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, session::RecordingEvent::Requested>) {
          j["kind"] = "requested";
          j["id"] = v.id;
          j["saveHere"] = v.save_here;
        } else if constexpr (std::is_same_v<T, session::RecordingEvent::Declined>) {
          j["kind"] = "declined";
          j["id"] = v.id;
        } else if constexpr (std::is_same_v<T, session::RecordingEvent::Started>) {
          j["kind"] = "started";
          j["id"] = v.id;
          j["savingHere"] = v.saving_here;
        } else {
          j["kind"] = "stopped";
          j["id"] = v.id;
          j["savedHere"] =
              v.saved_here ? Json(lossy_utf8(v.saved_here->string())) : Json(nullptr);
          j["savedOnPeer"] = optional_text(v.saved_on_peer);
          j["error"] = optional_text(v.error);
        }
      },
      event.value);
  return j;
}

Json host_ui_event(const session::host::HostEvent& event) {
  Json j = Json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::Connected>) {
          j["kind"] = "connected";
          j["session"] = v.session;
          j["name"] = lossy_utf8(v.hello.device_name);
          j["deviceId"] = lossy_utf8(v.hello.device_id);
          j["addr"] = addr_text(v.addr);
          j["control"] = v.control;
          j["chat"] = v.hello.protocol_version >= session::controller::kChatVersion;
        } else if constexpr (std::is_same_v<T, ev::Disconnected>) {
          j["kind"] = "disconnected";
          j["session"] = v.session;
          j["name"] = lossy_utf8(v.hello.device_name);
        } else if constexpr (std::is_same_v<T, ev::AuthFailed>) {
          j["kind"] = "authFailed";
          j["addr"] = addr_text(v.addr);
        } else if constexpr (std::is_same_v<T, ev::Transfer>) {
          j["kind"] = "transfer";
          j["session"] = v.session;
          j["transfer"] = transfer_dto(v.event);
        } else if constexpr (std::is_same_v<T, ev::Activity>) {
          j["kind"] = "activity";
          j["session"] = v.session;
          j["text"] = lossy_utf8(v.text);
        } else if constexpr (std::is_same_v<T, ev::PeerMic>) {
          j["kind"] = "peerMic";
          j["session"] = v.session;
          j["on"] = v.on;
        } else if constexpr (std::is_same_v<T, ev::Recording>) {
          j["kind"] = "recording";
          j["session"] = v.session;
          j["recording"] = recording_dto(v.event);
        } else if constexpr (std::is_same_v<T, ev::DesktopAsking>) {
          j["kind"] = "desktopAsking";
          j["name"] = lossy_utf8(v.hello.device_name);
          j["addr"] = addr_text(v.addr);
        } else if constexpr (std::is_same_v<T, ev::DesktopRefused>) {
          j["kind"] = "desktopRefused";
          j["name"] = lossy_utf8(v.hello.device_name);
          j["addr"] = addr_text(v.addr);
          j["reason"] = lossy_utf8(v.reason);
        } else {
          // The remaining alternative. A new event type with a session and a text would compile
          // and appear as chat, so give it a branch of its own.
          j["kind"] = "chat";
          j["session"] = v.session;
          j["text"] = lossy_utf8(v.text);
        }
      },
      event);
  return j;
}

session::host::EventFn host_event_handler(
    std::shared_ptr<const HostEnv> env, std::shared_ptr<shell::Locked<FailedSignIns>> failed,
    std::shared_ptr<shell::Locked<std::string>> temp_password) {
  return [env = std::move(env), failed = std::move(failed),
          temp = std::move(temp_password)](session::host::HostEvent event) {
    auto emit = [&](const Json& payload) {
      // A failed emit is logged and dropped. Let through, an exception from "passwordChanged"
      // would also skip the "authFailed" that follows it.
      try {
        env->emitter->emit("host-event", payload);
      } catch (const std::exception& e) {
        log::get("bridge")->warn("could not send a host event: {}", e.what());
      }
    };
    if (auto* failure = std::get_if<ev::AuthFailed>(&event)) {
      auto list = failed->lock();
      // Failures with code set are still reported below, but do not count towards a renewal.
      if (!failure->code) {
        if (auto reason = count_wrong_password(*list, *failure, env->clock->now())) {
          // Generated before the password lock is taken, which keeps that lock down to one
          // assignment. passwords_callback reads the same string, so its next call returns the new
          // password.
          auto fresh = config::generate_temp_password();
          {
            auto t = temp->lock();
            *t = std::move(fresh);
          }
          Json changed = Json::object();
          changed["kind"] = "passwordChanged";
          changed["reason"] = *reason;
          emit(changed);
        }
      }
      // Emitted under the list's lock, so that concurrent failures reach the page in the
      // order they were counted.
      emit(host_ui_event(event));
      return;
    }
    emit(host_ui_event(event));
  };
}

}  // namespace tervalon::desktop::bridge
