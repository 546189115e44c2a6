/*
 * Answers the page's commands about this device: its record, passwords, two-factor login, server
 * and start at sign-in. Commands that change the configuration do so under its lock, save it,
 * release the lock and reply with a fresh device_info, which takes that lock again. Two-factor
 * login is enabled in two steps: setup leaves a secret in pending_two_factor, and enable stores it
 * in the configuration once a code matches.
 */
#include "shell/device_settings.h"

#include <optional>

#include "shell/qr.h"
#include "tervalon/base/text.h"
#include "tervalon/base/log.h"
#include "tervalon/config/totp.h"
#include "tervalon/session/controller.h"
#include "tervalon/session/rendezvous.h"
#include "tervalon/transport/pinned.h"
#include "tervalon/wayland/mutter.h"

namespace tervalon::desktop::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. Example: "é"
// is 0xC3 0xA9; the first byte counts, the second masks to 0x80 and does not, giving 1.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Json device_info(AppState& s) {
  // The name may run a program on first use: never under the configuration's lock.
  const std::string name = s.bridge.computer_name();
  // Held until the record is complete, so its configuration fields belong to the same moment.
  auto cfg = s.config->lock();

  // Stays empty while no host is running, which leaves the LAN address list empty as well.
  std::optional<std::uint16_t> port;
  {
    auto host = s.host.lock();
    if (*host) port = (*host)->local_addr().port();
  }

  Json info = Json::object();
  info["deviceId"] = cfg->display_id();
  info["deviceName"] = name;

  auto temp = s.temp_password->lock();
  info["tempPassword"] = *temp;

  // For the permanent password, the two-factor secret and the server key the page learns only
  // whether they are set.
  info["hasPermanentPassword"] = cfg->permanent_password_hash.has_value();
  info["twoFactor"] = cfg->two_factor_secret.has_value();
  info["askBeforeConnect"] = cfg->ask_before_connect;
  info["serverAddress"] = cfg->rendezvous_server;
  info["hasServerKey"] = !cfg->server_key.empty();

  auto status = s.server_status.lock();
  info["serverStatus"] = status->to_json();
  info["os"] = session::kOsName;
  // What the host sees the screen and injects input through.
  info["deviceLayer"] = std::string(wayland::layer_name(wayland::system_layer()));

  Json lan = Json::array();
  if (port) {
    for (const auto& ep : s.bridge.lan_addrs(*port)) {
      lan.push_back(session::rendezvous::socket_address_text(ep));
    }
  }
  info["lanAddresses"] = std::move(lan);

  auto error = s.host_error.lock();
  info["hostError"] = *error ? Json(**error) : Json(nullptr);

  cfg.unlock();
  error.unlock();
  status.unlock();
  temp.unlock();
  return info;
}

// Example: "ABCDEFGHIJ" becomes "ABCD EFGH IJ". substr cuts the last group short, and an empty
// secret gives an empty text.
std::string group_secret(std::string_view secret) {
  std::string out;
  for (std::size_t i = 0; i < secret.size(); i += 4) {
    if (i > 0) out.push_back(' ');
    out.append(secret.substr(i, 4));
  }
  return out;
}

Reply cmd_get_device_info(Context& ctx, const Args&) { return device_info(*ctx.state); }

Reply cmd_regenerate_password(Context& ctx, const Args&) {
  auto fresh = config::generate_temp_password();
  {
    auto temp = ctx.state->temp_password->lock();
    *temp = std::move(fresh);
  }
  return device_info(*ctx.state);
}

Reply cmd_set_permanent_password(Context& ctx, const Args& args) {
  const auto& password = args.optional_text("password");
  // The limit is in characters, not bytes: four two-byte letters are 8 bytes but count as 4 and
  // are refused. A call without a password skips the check.
  if (password && count_chars(*password) < 8) return refuse(kPasswordTooShort);
  {
    auto cfg = ctx.state->config->lock();
    std::optional<std::string_view> pw;
    if (password) pw = *password;
    if (auto set = cfg->set_permanent_password(pw); !set) return refuse(set.error().to_string());
    if (auto saved = cfg->save(ctx.state->config_dir); !saved) return refuse(saved.error().to_string());
  }
  // Setting a password also turns on start at sign-in. The password is already saved by now, so a
  // failure here is logged and the command still succeeds.
  if (password) {
    const auto& login = ctx.state->launch_at_login;
    Status on = login ? login->set(true) : fail(std::string(kNoLaunchAtLogin));
    if (!on) logger()->warn("start at sign-in: {}", on.error().to_string());
  }
  return device_info(*ctx.state);
}

Reply cmd_two_factor_setup(Context& ctx, const Args&) {
  auto secret = config::totp::generate_secret();
  std::string label = ctx.state->bridge.computer_name();
  {
    auto cfg = ctx.state->config->lock();
    label += " (" + cfg->display_id() + ")";
  }
  auto svg = qr_svg(config::totp::otpauth_uri(secret, label));
  if (!svg) return refuse(svg.error().to_string());
  // Grouped before the secret is moved away below. The groups are for reading; the pending copy
  // stays unspaced for verify.
  auto grouped = group_secret(secret);
  {
    // Reached after the QR code was drawn, so a failed drawing leaves an earlier pending secret in
    // place. A repeated setup replaces it, and codes from the earlier QR code are then checked
    // against the new secret.
    auto pending = ctx.state->pending_two_factor.lock();
    *pending = std::move(secret);
  }
  Json out = Json::object();
  out["secret"] = std::move(grouped);
  out["qrSvg"] = std::move(*svg);
  return out;
}

Reply cmd_two_factor_enable(Context& ctx, const Args& args) {
  std::string secret;
  {
    auto pending = ctx.state->pending_two_factor.lock();
    if (!*pending) return refuse(kStartSetupAgain);
    // Copied, not taken out, so a mistyped code can be followed by another try with the same
    // secret.
    secret = **pending;
  }
  if (!config::totp::verify(secret, args.text("code"), ctx.state->clock.unix_seconds())) {
    return refuse(kCodeMismatch);
  }
  {
    auto cfg = ctx.state->config->lock();
    cfg->set_two_factor_secret(secret);
    if (auto saved = cfg->save(ctx.state->config_dir); !saved) return refuse(saved.error().to_string());
  }
  {
    auto pending = ctx.state->pending_two_factor.lock();
    // Cleared after the save succeeded; if the save fails, the same setup can still be completed.
    pending->reset();
  }
  return device_info(*ctx.state);
}

Reply cmd_two_factor_disable(Context& ctx, const Args&) {
  {
    auto cfg = ctx.state->config->lock();
    // device_info reports two-factor login by the presence of this secret, so clearing it turns
    // the flag off.
    cfg->set_two_factor_secret(std::nullopt);
    if (auto saved = cfg->save(ctx.state->config_dir); !saved) return refuse(saved.error().to_string());
  }
  return device_info(*ctx.state);
}

Reply cmd_set_ask_before_connect(Context& ctx, const Args& args) {
  {
    auto cfg = ctx.state->config->lock();
    cfg->ask_before_connect = args.boolean("ask");
    if (auto saved = cfg->save(ctx.state->config_dir); !saved) return refuse(saved.error().to_string());
  }
  return device_info(*ctx.state);
}

Reply cmd_set_server(Context& ctx, const Args& args) {
  const std::string address(text::trim_white_space(args.text("address")));
  std::string key(text::trim_white_space(args.text("key")));
  // Both fields empty is a valid request: it clears the server and skips the checks.
  if (!(address.empty() && key.empty())) {
    if (address.empty()) return refuse(kEnterServerAddress);
    if (key.empty()) {
      auto cfg = ctx.state->config->lock();
      // An address without a key keeps the stored key, which the page cannot send back because
      // device_info does not give it out.
      key = cfg->server_key;
    }
    // A stored key is re-used as stored, so it is trimmed for the check only.
    if (!transport::pinned::parse_fingerprint(text::trim_white_space(key))) {
      return refuse(kBadServerKey);
    }
  }
  {
    auto cfg = ctx.state->config->lock();
    cfg->rendezvous_server = address;
    cfg->server_key = key;
    if (auto saved = cfg->save(ctx.state->config_dir); !saved) return refuse(saved.error().to_string());
  }
  // Called with the lock released, since a restart reads these settings under the same lock.
  ctx.state->bridge.restart_rendezvous();
  return device_info(*ctx.state);
}

Reply cmd_get_autostart(Context& ctx, const Args&) {
  const auto& login = ctx.state->launch_at_login;
  // Null stands for "not known", either because the feature is unavailable or because asking
  // failed; it is distinct from false.
  if (!login) return Json(nullptr);
  auto on = login->enabled();
  if (!on) return Json(nullptr);
  return Json(*on);
}

Reply cmd_set_autostart(Context& ctx, const Args& args) {
  const auto& login = ctx.state->launch_at_login;
  // Unlike the getter, this reports an unavailable feature as an error, because null means success
  // here.
  if (!login) return refuse(kNoLaunchAtLogin);
  if (auto set = login->set(args.boolean("enabled")); !set) return refuse(set.error().to_string());
  return Json(nullptr);
}

}  // namespace tervalon::desktop::shell
