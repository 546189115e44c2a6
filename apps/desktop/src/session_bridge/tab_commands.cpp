/*
 * Serves the page's commands on one open tab: files, chat, remote actions, controls, microphone,
 * recording and disconnecting. Handlers look the session up by tab number and then work on a
 * shared pointer with the table unlocked, so a slow session does not block other tabs. Failures
 * return as text that rejects the page's call. Cancelling a transfer, answering or stopping a
 * recording and disconnecting accept an unknown tab and answer null, as nothing is left to act on.
 */
#include "session_bridge/tab_commands.h"

#include <filesystem>
#include <vector>

#include "session_bridge/tab_events.h"

namespace tervalon::desktop::bridge {
namespace ctl = session::controller;
using shell::Reply;

namespace {

Reply error(std::string text) { return std::unexpected(std::move(text)); }
Reply error(const Error& e) { return std::unexpected(e.to_string()); }
Reply null() { return Json(nullptr); }

}  // namespace

// The lock ends on return, while the returned pointer keeps the session alive even if another
// command takes the tab out of the table.
std::expected<std::shared_ptr<ctl::ControllerSession>, std::string> tab_session(
    shell::AppState& state, std::uint64_t tab) {
  auto sessions = state.sessions.lock();
  auto it = sessions->find(tab);
  if (it == sessions->end()) return std::unexpected(std::string(kNotConnected));
  return it->second;
}

// Names match exactly, case included; nullopt becomes the "unknown control" error in
// cmd_send_control.
std::optional<protocol::ControlKind> control_kind(std::string_view name) {
  if (name == "display") return protocol::ControlKind::SwitchDisplay;
  if (name == "quality") return protocol::ControlKind::SetQuality;
  if (name == "keyframe") return protocol::ControlKind::RequestKeyframe;
  return std::nullopt;
}

// The page's words differ from the protocol's in places: "taskManager" asks for SecureAttention.
std::optional<protocol::HostActionKind> action_kind(std::string_view name) {
  if (name == "taskManager") return protocol::HostActionKind::SecureAttention;
  if (name == "lock") return protocol::HostActionKind::LockScreen;
  if (name == "restart") return protocol::HostActionKind::Restart;
  if (name == "privacyOn") return protocol::HostActionKind::PrivacyOn;
  if (name == "privacyOff") return protocol::HostActionKind::PrivacyOff;
  return std::nullopt;
}

Json remote_listing_json(const protocol::DirListing& listing) {
  // Starts as an array so that an empty folder is sent as an empty list and not as null.
  Json entries = Json::array();
  for (const auto& e : listing.entries) {
    Json j = Json::object();
    j["name"] = e.name;
    j["path"] = e.path;
    j["isDir"] = e.is_dir;
    j["size"] = e.size;
    j["modifiedMs"] = e.modified_ms;
    entries.push_back(std::move(j));
  }
  Json j = Json::object();
  j["path"] = listing.path;
  j["parent"] = listing.parent;
  j["entries"] = std::move(entries);
  return j;
}

Task<Reply> cmd_list_remote_dir(shell::Context ctx, shell::Args args) {
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  // The session stays alive for the wait; its end, the limit or our cancellation each take the
  // waiter away.
  auto listing = co_await (*s)->list_dir(args.text("path"));
  if (!listing) co_return error(listing.error());
  // The request can succeed and still bring an error text inside the listing; that rejects the
  // call too.
  if (!listing->error.empty()) co_return error(listing->error);
  co_return remote_listing_json(*listing);
}

Task<Reply> cmd_download_remote(shell::Context ctx, shell::Args args) {
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  Json ids = Json::array();
  // One id per path, in the order given: the second id belongs to the second path.
  for (const auto& path : args.texts("paths")) ids.push_back((*s)->download(path));
  co_return ids;
}

Task<Reply> cmd_upload_files(shell::Context ctx, shell::Args args) {
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  std::vector<std::filesystem::path> paths(args.texts("paths").begin(), args.texts("paths").end());
  // The session walks the folders on its blocking pool.
  auto upload = (*s)->upload_paths(std::move(paths));
  auto started = co_await std::move(upload);
  if (!started) co_return error(started.error());
  Json out = Json::array();
  // Taken by reference so that the name can be moved out; the result is not read again.
  for (auto& [id, name] : *started) {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = std::move(name);
    out.push_back(std::move(j));
  }
  co_return out;
}

Task<Reply> cmd_cancel_transfer(shell::Context ctx, shell::Args args) {
  if (auto s = tab_session(*ctx.state, args.u64("tab"))) (*s)->cancel_transfer(args.u64("id"));
  co_return null();
}

Task<Reply> cmd_send_chat(shell::Context ctx, shell::Args args) {
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  // Null tells the page that send_chat reported no error, nothing more.
  if (auto r = (*s)->send_chat(args.text("text")); !r) co_return error(r.error());
  co_return null();
}

Task<Reply> cmd_remote_action(shell::Context ctx, shell::Args args) {
  const auto& name = args.text("kind");
  auto kind = action_kind(name);
  // Checked before the tab, so an unknown name is reported as such even when the tab is gone.
  if (!kind) co_return error("unknown action " + name);
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  if (auto r = (*s)->action(*kind); !r) co_return error(r.error());
  co_return null();
}

// The session's control call gives no result that is looked at here, so null means it was handed
// over. The value is read for every kind, "keyframe" included.
Task<Reply> cmd_send_control(shell::Context ctx, shell::Args args) {
  const auto& name = args.text("kind");
  auto kind = control_kind(name);
  if (!kind) co_return error("unknown control " + name);
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  (*s)->control(*kind, args.u32("value"));
  co_return null();
}

Task<Reply> cmd_set_mic(shell::Context ctx, shell::Args args) {
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  // Opening or closing the audio device may block.
  auto work = [session = *s, on = args.boolean("on")] { return session->set_mic(on); };
  auto r = co_await async::run_blocking(ctx.app.blocking(), std::move(work));
  if (!r) co_return error(r.error());
  co_return null();
}

Task<Reply> cmd_record_request(shell::Context ctx, shell::Args args) {
  auto s = tab_session(*ctx.state, args.u64("tab"));
  if (!s) co_return error(s.error());
  auto id = (*s)->record_request(args.boolean("saveHere"));
  if (!id) co_return error(id.error());
  // The answer is the request's id, returned without waiting for a decision on it.
  co_return Json(*id);
}

Task<Reply> cmd_record_respond(shell::Context ctx, shell::Args args) {
  if (auto s = tab_session(*ctx.state, args.u64("tab")))
    (*s)->record_respond(args.u64("id"), args.boolean("accept"));
  co_return null();
}

Task<Reply> cmd_record_stop(shell::Context ctx, shell::Args args) {
  // The pointer lives as long as the if statement, so the session stays alive until record_stop
  // has finished.
  if (auto s = tab_session(*ctx.state, args.u64("tab"))) co_await (*s)->record_stop();
  co_return null();
}

// Answers after close has finished, unlike end_tab, which leaves closing to a separate task.
Task<Reply> cmd_disconnect(shell::Context ctx, shell::Args args) {
  // Out of the table first, so a second disconnect finds nothing to close.
  if (auto s = take_tab(*ctx.state, args.u64("tab"))) co_await s->close();
  co_return null();
}

}  // namespace tervalon::desktop::bridge
