#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "shell/device_settings.h"
#include "shell/dispatcher.h"
#include "shell/launch_at_login.h"
#include "shell/qr.h"
#include "shell/setup.h"
#include "shell_test_app.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "tervalon/base/random.h"
#include "tervalon/config/totp.h"

namespace tervalon::desktop::shell {
namespace {

using testing::TempDir;
using testing::TestApp;

struct Fixture {
  TempDir tmp;
  TestApp app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);
  std::filesystem::path autostart_entry = tmp.path() / "xdg-config" / "autostart" / "org.tervalon.desktop.desktop";

  explicit Fixture(std::optional<std::filesystem::path> entry = std::nullopt) {
    if (entry) autostart_entry = *entry;
    SetupHooks hooks;
    // Nothing is hosted: these tests are about the shell's own commands.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<AppState>) -> Task<void> { co_return; };
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("Zoë's box"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
    hooks.bridge.restart_rendezvous = [r = restarts] { ++*r; };
    hooks.launch_at_login =
        std::make_shared<const LaunchAtLogin>(autostart_entry, "/usr/bin/tervalon-desktop");
    std::optional<Result<std::shared_ptr<AppState>>> out;
    EXPECT_TRUE(app.run_on_main_blocking([&] { out = setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<Dispatcher>(app, state);
  }

  testing::CallResult call(std::string command, Json args = Json::object()) {
    return testing::call(*dispatcher, app, std::move(command), std::move(args));
  }
  std::string config_file() { return testing::read_file(state->config_dir / "config.toml"); }
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ShellSettings, PermanentPasswordLengthHashAndLaunchAtLogin) {
  Fixture f;
  struct Case {
    Json password;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"1234567", std::string(kPasswordTooShort)},
      {"", std::string(kPasswordTooShort)},
      {"äöüäöüà", std::string(kPasswordTooShort)},  // 7 characters in 14 bytes
      {"äöüäöüàé", ""},
      {" 234567 ", ""},  // as typed, not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.dump());
    std::filesystem::remove(f.autostart_entry);
    f.state->config->lock()->permanent_password_hash.reset();
    auto r = f.call("set_permanent_password", Json{{"password", c.password}});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.reply);
      EXPECT_EQ(r.reply.error(), c.error);
      EXPECT_FALSE(f.state->config->lock()->permanent_password_hash);
      EXPECT_FALSE(std::filesystem::exists(f.autostart_entry));
      continue;
    }
    ASSERT_TRUE(r.reply) << r.reply.error();
    EXPECT_EQ((*r.reply)["hasPermanentPassword"], true);
    const std::string file = f.config_file();
    EXPECT_NE(file.find("$argon2id$"), std::string::npos);
    EXPECT_EQ(file.find(c.password.get<std::string>()), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.autostart_entry)) << "launch at login not switched on";
  }

  // Null removes it and leaves launch at login as it was.
  std::filesystem::remove(f.autostart_entry);
  auto r = f.call("set_permanent_password", Json{{"password", nullptr}});
  ASSERT_TRUE(r.reply);
  EXPECT_EQ((*r.reply)["hasPermanentPassword"], false);
  EXPECT_EQ(f.config_file().find("argon2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry));
}

TEST(ShellSettings, ALaunchAtLoginFailureAfterAPasswordIsOnlyLogged) {
  TempDir elsewhere;
  testing::write_file(elsewhere.path() / "file", "x");
  Fixture f(elsewhere.path() / "file" / "autostart" / "x.desktop");  // its folder cannot exist
  log::get("shell");
  testing::StdoutCapture capture;
  auto r = f.call("set_permanent_password", Json{{"password", "correct horse"}});
  const std::string logged = capture.finish();
  ASSERT_TRUE(r.reply) << r.reply.error();
  EXPECT_EQ((*r.reply)["hasPermanentPassword"], true);
  EXPECT_NE(logged.find("start at sign-in: Not a directory (os error 20)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("correct horse"), std::string::npos);
}

TEST(ShellSettings, TwoFactorSetupEnableAndDisable) {
  Fixture f;
  auto r = f.call("two_factor_enable", Json{{"code", "123456"}});
  EXPECT_EQ(r.reply.error(), kStartSetupAgain);

  auto setup1 = f.call("two_factor_setup");
  ASSERT_TRUE(setup1.reply) << setup1.reply.error();
  const std::string grouped1 = (*setup1.reply)["secret"];
  EXPECT_TRUE(std::regex_match(grouped1, std::regex("([A-Z2-7]{4} ){7}[A-Z2-7]{4}"))) << grouped1;
  const std::string secret1 = **f.state->pending_two_factor.lock();
  EXPECT_EQ(group_secret(secret1), grouped1);
  // Not saved, and not on yet.
  EXPECT_EQ(f.config_file().find(secret1), std::string::npos);
  EXPECT_EQ(f.call("get_device_info").reply->at("twoFactor"), false);

  // A new set-up replaces the pending secret: the first one's code no longer matches.
  auto setup2 = f.call("two_factor_setup");
  ASSERT_TRUE(setup2.reply);
  const std::string secret2 = **f.state->pending_two_factor.lock();
  ASSERT_NE(secret1, secret2);
  const auto step = config::totp::now_secs() / config::totp::kPeriod;
  std::set<std::string> valid2;
  for (auto s : {step - 1, step, step + 1}) valid2.insert(*config::totp::code_at(secret2, s));
  const std::string code1 = *config::totp::code_at(secret1, step);
  if (!valid2.contains(code1)) {
    EXPECT_EQ(f.call("two_factor_enable", Json{{"code", code1}}).reply.error(), kCodeMismatch);
  }
  std::string wrong = "000000";
  while (valid2.contains(wrong)) wrong[5]++;
  EXPECT_EQ(f.call("two_factor_enable", Json{{"code", wrong}}).reply.error(), kCodeMismatch);
  EXPECT_EQ(**f.state->pending_two_factor.lock(), secret2) << "a wrong code keeps the set-up";

  const std::string code2 = *config::totp::code_at(secret2, config::totp::now_secs() / config::totp::kPeriod);
  auto on = f.call("two_factor_enable", Json{{"code", code2.substr(0, 3) + " " + code2.substr(3)}});
  ASSERT_TRUE(on.reply) << on.reply.error();
  EXPECT_EQ((*on.reply)["twoFactor"], true);
  EXPECT_NE(f.config_file().find(secret2), std::string::npos);
  EXPECT_FALSE(f.state->pending_two_factor.lock()->has_value());
  EXPECT_EQ(f.call("two_factor_enable", Json{{"code", code2}}).reply.error(), kStartSetupAgain);

  // Disabling asks for no code and leaves a pending set-up alone.
  ASSERT_TRUE(f.call("two_factor_setup").reply);
  const std::string pending = **f.state->pending_two_factor.lock();
  auto off = f.call("two_factor_disable");
  ASSERT_TRUE(off.reply);
  EXPECT_EQ((*off.reply)["twoFactor"], false);
  EXPECT_EQ(f.config_file().find(secret2), std::string::npos);
  EXPECT_EQ(**f.state->pending_two_factor.lock(), pending);
}

// Draws the SVG with rsvg-convert and reads it back with zbarimg.
std::string decode_qr(const std::string& svg, const std::filesystem::path& dir) {
  testing::write_file(dir / "qr.svg", svg);
  const auto cmd = "rsvg-convert -b white -o '" + (dir / "qr.png").string() + "' '" +
                   (dir / "qr.svg").string() + "' && zbarimg -q --raw '" + (dir / "qr.png").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << "rsvg-convert or zbarimg failed (librsvg2-bin, zbar-tools)";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ShellSettings, TheTwoFactorQrCodeCarriesTheUngroupedSecretAndTheLabel) {
  Fixture f;
  auto r = f.call("two_factor_setup");
  ASSERT_TRUE(r.reply);
  const std::string secret = **f.state->pending_two_factor.lock();
  const std::string svg = (*r.reply)["qrSvg"];
  const std::string label = "Zoë's box (" + f.state->config->lock()->display_id() + ")";
  EXPECT_EQ(decode_qr(svg, f.tmp.path()), config::totp::otpauth_uri(secret, label));
  EXPECT_TRUE(svg.starts_with("<?xml "));
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
}

TEST(ShellSettings, QrPicturesAreAtLeast200PixelsInWholeModules) {
  TempDir tmp;
  for (const std::string& text : {std::string("a"), std::string(100, 'x'), std::string(2000, 'y')}) {
    auto svg = qr_svg(text);
    ASSERT_TRUE(svg);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(<svg [^>]*width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    const int size = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    EXPECT_EQ(m[3], m[1]);
    EXPECT_GE(size, 200);
    // Some version's module count n gives size = (n + 8) * ceil(200 / (n + 8)).
    bool fits = false;
    for (int v = 1; v <= 40; ++v) {
      const int n = 17 + 4 * v;
      fits = fits || size == (n + 8) * ((200 + n + 7) / (n + 8));
    }
    EXPECT_TRUE(fits) << size;
    EXPECT_NE(svg->find(R"(<rect width=")" + std::string(m[1]) + R"(" height=")" + std::string(m[1]) +
                        R"(" fill="#ffffff"/>)"),
              std::string::npos);
    EXPECT_EQ(decode_qr(*svg, tmp.path()), text);
  }
  auto too_long = qr_svg(std::string(8000, 'z'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "the text is too long for a QR code");
}

TEST(ShellSettings, AskBeforeConnectIsSavedAndASaveFailureKeepsTheValueForTheRun) {
  Fixture f;
  auto r = f.call("set_ask_before_connect", Json{{"ask", true}});
  ASSERT_TRUE(r.reply);
  EXPECT_EQ((*r.reply)["askBeforeConnect"], true);
  EXPECT_NE(f.config_file().find("ask_before_connect = true"), std::string::npos);

  // The folder gives way to a file: the save fails with the configuration error's text.
  std::filesystem::remove_all(f.state->config_dir);
  testing::write_file(f.state->config_dir, "not a folder");
  r = f.call("set_ask_before_connect", Json{{"ask", false}});
  ASSERT_FALSE(r.reply);
  EXPECT_TRUE(r.reply.error().starts_with("io: ")) << r.reply.error();
  EXPECT_EQ(f.call("get_device_info").reply->at("askBeforeConnect"), false);
}

TEST(ShellSettings, ServerSettingsAreTrimmedCheckedSavedAndRestartTheLink) {
  const auto key_bytes = random::bytes(32);
  const std::string key = encoding::base64_encode(key_bytes, encoding::Base64::UrlSafeNoPad);
  const std::string other = encoding::base64_encode(random::bytes(32), encoding::Base64::UrlSafeNoPad);
  struct Case {
    std::string name;
    std::string stored_key;
    std::string address, key;
    std::string error;  // "" for success
    std::string want_address, want_key;
  };
  const std::vector<Case> cases = {
      {"both set", "", "  rv.example.net:21116 ", " " + key + "\t", "", "rv.example.net:21116", key},
      {"unicode space", "", "\u00a0rv.example.net\u2003", "\u3000" + key, "", "rv.example.net", key},
      {"both empty clears", other, "  ", "", "", "", ""},
      {"address only keeps a valid stored key", other, "rv", "", "", "rv", other},
      {"address only keeps a stored key as stored", " " + other, "rv", "", "", "rv", " " + other},
      {"address only with a bad stored key", "nope", "rv", "", std::string(kBadServerKey)},
      {"address only with no stored key", "", "rv", " ", std::string(kBadServerKey)},
      {"key without address", "", " ", key, std::string(kEnterServerAddress)},
      {"bad key", "", "rv", "abc", std::string(kBadServerKey)},
      {"padded key", "", "rv", key + "=", std::string(kBadServerKey)},
      {"standard base64 key", "", "rv",
       encoding::base64_encode(key_bytes, encoding::Base64::StandardNoPad) == key ? "!" :
       encoding::base64_encode(key_bytes, encoding::Base64::StandardNoPad), std::string(kBadServerKey)},
      {"short key", "", "rv", key.substr(0, 42), std::string(kBadServerKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      auto cfg = f.state->config->lock();
      cfg->rendezvous_server = "old:1";
      cfg->server_key = c.stored_key;
    }
    const std::string before = f.config_file();
    auto r = f.call("set_server", Json{{"address", c.address}, {"key", c.key}});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.reply);
      EXPECT_EQ(r.reply.error(), c.error);
      EXPECT_EQ(f.restarts->load(), 0);
      EXPECT_EQ(f.config_file(), before);
      EXPECT_EQ(f.state->config->lock()->rendezvous_server, "old:1");
      continue;
    }
    ASSERT_TRUE(r.reply) << r.reply.error();
    EXPECT_EQ(f.restarts->load(), 1);
    EXPECT_EQ((*r.reply)["serverAddress"], c.want_address);
    EXPECT_EQ((*r.reply)["hasServerKey"], !c.want_key.empty());
    auto saved = config::DeviceConfig::load_or_create(f.state->config_dir);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->rendezvous_server, c.want_address);
    EXPECT_EQ(saved->server_key, c.want_key);
  }
}

TEST(ShellSettings, LaunchAtLoginWritesAndRemovesAnAutostartEntry) {
  Fixture f;
  EXPECT_EQ(*f.call("get_autostart").reply, false);
  auto on = f.call("set_autostart", Json{{"enabled", true}});
  ASSERT_TRUE(on.reply) << on.reply.error();
  EXPECT_TRUE(on.reply->is_null());
  EXPECT_EQ(mode_of(f.autostart_entry), 0644u);
  const std::string text = testing::read_file(f.autostart_entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/usr/bin/tervalon-desktop --autostart\n"), std::string::npos) << text;
  EXPECT_EQ(*f.call("get_autostart").reply, true);
  ASSERT_TRUE(f.call("set_autostart", Json{{"enabled", true}}).reply);  // again: replaced
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.autostart_entry.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  ASSERT_TRUE(f.call("set_autostart", Json{{"enabled", false}}).reply);
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry));
  EXPECT_EQ(*f.call("get_autostart").reply, false);
  ASSERT_TRUE(f.call("set_autostart", Json{{"enabled", false}}).reply);  // already off

  // A state that cannot be read is null; a switch that fails gives the system's text.
  Fixture broken(f.tmp.path() / std::string(300, 'n') / "x.desktop");
  EXPECT_TRUE(broken.call("get_autostart").reply->is_null());
  EXPECT_EQ(broken.call("set_autostart", Json{{"enabled", true}}).reply.error(),
            "File name too long (os error 36)");
}

TEST(ShellSettings, TheAutostartEntryQuotesAnUnusualProgramPath) {
  struct Case {
    std::string program;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/tervalon-desktop", "Exec=/usr/bin/tervalon-desktop --autostart"},
      {"/opt/My Apps/tervalon", "Exec=\"/opt/My Apps/tervalon\" --autostart"},
      {"/opt/a\"b$c`d\\e", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\" --autostart"},
      {"/opt/100%/t", "Exec=\"/opt/100%%/t\" --autostart"},
  };
  for (const auto& c : cases) {
    auto text = LaunchAtLogin("/x.desktop", c.program).entry_text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
  EXPECT_FALSE(LaunchAtLogin("/x.desktop", "/opt/a\nb").entry_text());
}

}  // namespace
}  // namespace tervalon::desktop::shell
