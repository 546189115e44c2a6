#pragma once

// This device's identity and security settings as the page sees and changes them.

#include "state/args.h"
#include "state/commands.h"
#include "state/state.h"

namespace tervalon::desktop::shell {

inline constexpr std::string_view kPasswordTooShort =
    "Permanent password must be at least 8 characters";
inline constexpr std::string_view kStartSetupAgain = "Start the setup again";
inline constexpr std::string_view kCodeMismatch =
    "That code doesn't match — check the time on your phone and try the newest code";
inline constexpr std::string_view kEnterServerAddress = "Enter the server address";
inline constexpr std::string_view kBadServerKey =
    "That server key doesn't look right — copy it exactly as tervalon-server printed it";
inline constexpr std::string_view kNoLaunchAtLogin = "Starting at sign-in is not available here";

// The DeviceInfo record, read under the configuration lock with the host, the one-time
// password, the server status and the host error nested inside it, in that order.
Json device_info(AppState& state);

// A base32 secret in groups of four characters separated by single spaces.
std::string group_secret(std::string_view secret);

Reply cmd_get_device_info(Context& ctx, const Args& args);
Reply cmd_regenerate_password(Context& ctx, const Args& args);
Reply cmd_set_permanent_password(Context& ctx, const Args& args);
Reply cmd_two_factor_setup(Context& ctx, const Args& args);
Reply cmd_two_factor_enable(Context& ctx, const Args& args);
Reply cmd_two_factor_disable(Context& ctx, const Args& args);
Reply cmd_set_ask_before_connect(Context& ctx, const Args& args);
Reply cmd_set_server(Context& ctx, const Args& args);
Reply cmd_get_autostart(Context& ctx, const Args& args);
Reply cmd_set_autostart(Context& ctx, const Args& args);

}  // namespace tervalon::desktop::shell
