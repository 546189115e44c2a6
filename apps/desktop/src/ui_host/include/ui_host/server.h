#pragma once

// The loopback server that serves the page and its bridge: HTTP for the embedded files, one
// WebSocket per window for calls, replies, events and channel messages. See PROTOCOL.md.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include "tervalon/base/error.h"
#include "ui_host/app.h"
#include "ui_host/assets.h"
#include "ui_host/json_limits.h"

namespace tervalon::desktop {

// Serves the granted plugin commands of the window layer ("plugin:window|…", "plugin:app|…") and
// the program's services (dialogs, self-update, restart).
// Runs on the network thread; answers `call` exactly once (from any thread).
using PluginHandler = std::function<void(Call& call)>;

struct UiServerOptions {
  AssetTable assets;
  // 0: a port the system picks. A fixed one only for a development server that forwards the
  // bridge to it.
  std::uint16_t port = 0;
  // What one socket may hold unsent before channel sends are refused (events and replies get
  // four times this; a reply that does not fit closes the socket, as the page has stopped
  // reading).
  std::size_t max_queued_bytes = 32u << 20;
  // Largest message the page may send, and the shape of its JSON.
  std::size_t max_message_bytes = 16u << 20;
  JsonLimits json_limits;
  // Connections that have not become a window's bridge (page files, upgrades under way, idle
  // keep-alives). The page needs few; past this the oldest of them is closed for the newcomer.
  std::size_t max_pending_connections = 16;
  // How long such a connection may take to send a whole request, from its connect or from the
  // first byte of a keep-alive's next request.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Page origins accepted besides the server's own (a development server).
  std::vector<std::string> extra_origins;
};

class UiServer {
 public:
  explicit UiServer(UiServerOptions options);
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  // Binds 127.0.0.1 (on a port the system picks unless the options fix one) and starts the
  // network thread.
  Status start();
  // Closes every socket and joins the network thread; replies that arrive later are dropped.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // A fresh token (64 hex digits) bound to `label`, replacing an older one of that label.
  std::string add_window(std::string_view label);
  // Forgets the label's token and closes its sockets.
  void remove_window(std::string_view label);
  // "http://127.0.0.1:<port>/index.html?t=<token>[#fragment]"
  std::string page_url(std::string_view token, std::string_view fragment = {}) const;

  // May be set at any time; calls that arrive without a handler are "not found".
  void set_command_handler(CommandHandler* handler);
  void set_plugin_handler(PluginHandler handler);
  // Called on the network thread when a window's socket opens or closes (logs, tests).
  void set_connection_observer(std::function<void(const std::string& label, bool open)> observer);

  // Sends the event to every socket that listens to it.
  void emit(std::string_view event, const Json& payload);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The Content-Security-Policy sent with every response for a server at `port`.
std::string content_security_policy(std::uint16_t port);

}  // namespace tervalon::desktop
