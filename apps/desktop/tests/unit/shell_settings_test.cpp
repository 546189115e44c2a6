/*
 * Sends the shell's settings commands through a dispatcher and checks that the reply, the files on
 * disk and the in-memory state agree. A Fixture builds that dispatcher over a temporary
 * configuration folder, with hooks that count link restarts and point launch at login at a path
 * the test chooses. Where the code's own helpers would only confirm themselves, outside programs
 * judge the result: Python's argon2 and pyotp, rsvg-convert with zbarimg, and GLib's launcher.
 * Save failures are provoked by breaking the configuration folder after setup has run, because
 * setup needs a working one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "shell/device_settings.h"
#include "application/dispatcher.h"
#include "state/launch_at_login.h"
#include "shell/page_prefs.h"
#include "shell/qr.h"
#include "application/setup.h"
#include "shell_test_app.h"
#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "tervalon/base/random.h"
#include "tervalon/config/totp.h"

namespace tervalon::desktop::shell {
namespace {

using testing::TempDir;
using testing::TestApp;

// Member order matters here: tmp comes first, so that autostart_entry can be derived from it and
// so that the folder outlives the app, the state and the dispatcher, which are destroyed before
// it.
struct Fixture {
  TempDir tmp;
  TestApp app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  // Shared with the restart hook, which holds its own copy of the pointer, so the counter stays
  // valid however long the hook lives.
  std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);
  std::filesystem::path autostart_entry = tmp.path() / "xdg-config" / "autostart" / "org.tervalon.desktop.desktop";

  // A test passes its own entry path when it needs launch at login to fail; the default lies below
  // tmp, so the real autostart folder is not touched.
  explicit Fixture(std::optional<std::filesystem::path> entry = std::nullopt) {
    if (entry) autostart_entry = *entry;
    SetupHooks hooks;
    // Nothing is hosted: these tests are about the shell's own commands.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<AppState>) -> Task<void> { co_return; };
    // The configuration folder is the one variable answered here. Every other name reads as unset,
    // so a value in the tester's own environment cannot come in through this hook.
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    // The name has an accent, an apostrophe and a space on purpose: the QR code test expects it
    // unchanged in the label.
    hooks.bridge.computer_name = [] { return std::string("Zoë's box"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
    hooks.bridge.restart_rendezvous = [r = restarts] { ++*r; };
    hooks.launch_at_login =
        std::make_shared<const LaunchAtLogin>(autostart_entry, "/usr/bin/tervalon-desktop");
    // Setup has to run as main-thread work, so its result is carried out of the lambda through
    // this optional, which stays empty until the lambda has run.
    std::optional<Result<std::shared_ptr<AppState>>> out;
    EXPECT_TRUE(app.run_on_main_blocking([&] { out = setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<Dispatcher>(app, state);
  }

  // The default is an empty object rather than null, for commands that take no arguments.
  testing::CallResult call(std::string command, Json args = Json::object()) {
    return testing::call(*dispatcher, app, std::move(command), std::move(args));
  }
  // Reads the file afresh on each call, so it shows what was saved and not what the state holds in
  // memory. Several tests depend on that difference.
  std::string config_file() { return testing::read_file(state->config_dir / "config.toml"); }
};

// Runs `program` under Debian's /usr/bin/python3 (where the oracle modules live) with `input` on
// its standard input; what it printed, trailing newlines removed.
std::string python(const std::string& program, const std::string& input = {}) {
  // Program and input travel through files, so quotes, backslashes and accents in them need no
  // shell escaping. The folder's path is the one thing put into the command line, between single
  // quotes.
  TempDir dir;
  testing::write_file(dir.path() / "prog.py", program);
  testing::write_file(dir.path() / "in.txt", input);
  const std::string base = dir.path().string();
  const std::string cmd = "/usr/bin/python3 '" + base + "/prog.py' < '" + base + "/in.txt' > '" +
                          base + "/out.txt'";
  // A failing program is recorded but does not stop the function: the caller still gets whatever
  // was printed, and its own comparison then fails as well.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "python failed:\n" << program;
  std::string out = testing::read_file(dir.path() / "out.txt");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The stored PHC string, as the configuration file has it.
std::string stored_hash(const std::string& config_file) {
  // Empty when the file has no such line. The match refers into config_file, so the result is
  // copied out as a string before returning.
  std::smatch m;
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  if (!std::regex_search(config_file, m, std::regex(R"re(permanent_password_hash = "([^"]+)")re")))
    return {};
  return m[1];
}

// Makes a folder unwritable for the test's lifetime: its mode, and for root (whom modes do not
// stop) the immutable attribute.
class ReadOnlyFolder {
 public:
  // Mode 0500 still lets the owner list and read the folder but not create, rename or delete
  // entries in it. The outcome of chattr is ignored, so a test has to ask writable() before
  // relying on the folder being closed.
  explicit ReadOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    ::chmod(dir_.c_str(), 0500);
    if (::geteuid() == 0) std::system(("chattr +i '" + dir_.string() + "' 2>/dev/null").c_str());
  }
  ~ReadOnlyFolder() {
    // The attribute has to go first, since an immutable folder refuses the chmod that follows.
    // Without both steps the temporary folder around it could not be removed.
    if (::geteuid() == 0) std::system(("chattr -i '" + dir_.string() + "' 2>/dev/null").c_str());
    ::chmod(dir_.c_str(), 0700);
  }
  // Whether a file can still be made there (a file system without the attribute).
  bool writable() const {
    const auto probe = dir_ / "probe";
    // O_EXCL makes success mean that a new entry was created, not that an old one was opened. The
    // probe is deleted again, so a later listing of the folder does not show it.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  }

 private:
  std::filesystem::path dir_;
};

// Masks off the file type and keeps the permission, set-id and sticky bits. If stat fails, the
// zeroed structure gives 0, which does not match the modes the tests expect.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The minimum is eight characters, counted as characters and not bytes: seven umlauts take 14
// bytes and are refused, eight letters in 16 bytes pass. An accepted password also switches launch
// at login on, a refused one changes nothing.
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
    // Both traces of an earlier success are cleared, so each case shows its own effect. The lock
    // on the configuration ends with its statement and is not held while the command runs.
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
    // Looks through the whole file, so the password in clear would be noticed under whatever key
    // it had been written.
    EXPECT_EQ(file.find(c.password.get<std::string>()), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.autostart_entry)) << "launch at login not switched on";
  }

  // Null removes it and leaves launch at login as it was.
  std::filesystem::remove(f.autostart_entry);
  // The last case above left a hash in place, so null has something to remove. The entry was
  // deleted just before, so finding it again would mean that the command had switched launch at
  // login on.
  auto r = f.call("set_permanent_password", Json{{"password", nullptr}});
  ASSERT_TRUE(r.reply);
  EXPECT_EQ((*r.reply)["hasPermanentPassword"], false);
  EXPECT_EQ(f.config_file().find("argon2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry));
}

// The stored hash checked with an independent Argon2 implementation (python3-argon2): the
// password as typed verifies, a neighbour does not, and the variant is Argon2id.
TEST(ShellSettings, ThePermanentPasswordHashVerifiesWithAnIndependentArgon2) {
  struct Case {
    std::string password;
    // Differs from the password by as little as possible: one character fewer, one accent fewer,
    // or the outer spaces missing. A hash made from trimmed, shortened or accent-stripped text
    // would let its neighbour verify.
    std::string neighbour;
  };
  const Case cases[] = {
      {"12345678", "1234567"},
      {"äöüäöüàé", "äöüäöüàe"},    // 8 characters in 16 bytes
      {" quote\"'\\ ", "quote\"'\\"},  // as typed: the spaces count
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto r = f.call("set_permanent_password", Json{{"password", c.password}});
    ASSERT_TRUE(r.reply) << r.reply.error();
    const std::string hash = stored_hash(f.config_file());
    ASSERT_TRUE(hash.starts_with("$argon2id$")) << hash;
    // JSON carries the quotes, the backslash and the accented letters to Python unchanged.
    const Json input = {{"hash", hash}, {"password", c.password}, {"neighbour", c.neighbour}};
    // PasswordHasher.verify raises an exception on a mismatch instead of returning false, so the
    // refusal is caught and printed. The three printed lines are compared as one string, which
    // python() has already stripped of its last newline.
    EXPECT_EQ(python(R"py(
import json, sys
import argon2
from argon2.exceptions import VerifyMismatchError
a = json.load(sys.stdin)
ph = argon2.PasswordHasher()
print(argon2.extract_parameters(a["hash"]).type == argon2.Type.ID)
print(ph.verify(a["hash"], a["password"]))
try:
    ph.verify(a["hash"], a["neighbour"])
    print("neighbour verified")
except VerifyMismatchError:
    print("neighbour refused")
)py", input.dump()),
              "True\nTrue\nneighbour refused");
  }
}

// A configuration folder that cannot be written: the save's text, the old file untouched and no
// temporary left, the new hash in effect for this run, and no switch of launch at login.
TEST(ShellSettings, APermanentPasswordIntoAReadOnlyFolder) {
  Fixture f;
  const std::string before = f.config_file();
  // Declared after the Fixture and so destroyed before it: the folder is writable again by the
  // time the temporary folder is cleaned up.
  ReadOnlyFolder ro(f.state->config_dir);
  if (ro.writable()) GTEST_SKIP() << "cannot make a folder read-only here (root without chattr)";
  auto r = f.call("set_permanent_password", Json{{"password", "correct horse"}});
  ASSERT_FALSE(r.reply);
  EXPECT_TRUE(r.reply.error().starts_with("io: ")) << r.reply.error();
  EXPECT_EQ(f.config_file(), before);
  // Comparing the full listing, rather than looking for one known name, catches a leftover
  // temporary file whatever it is called.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.state->config_dir))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry));
  // The reply comes from the state in memory, which already holds the new hash although the file
  // on disk does not.
  EXPECT_EQ(f.call("get_device_info").reply->at("hasPermanentPassword"), true);
}

TEST(ShellSettings, ALaunchAtLoginFailureAfterAPasswordIsOnlyLogged) {
  TempDir elsewhere;
  // A regular file stands where the path needs a folder, so creating the entry fails with "Not a
  // directory" for root too, whom permissions would not stop.
  testing::write_file(elsewhere.path() / "file", "x");
  Fixture f(elsewhere.path() / "file" / "autostart" / "x.desktop");  // its folder cannot exist
  log::get("shell");
  testing::StdoutCapture capture;
  auto r = f.call("set_permanent_password", Json{{"password", "correct horse"}});
  const std::string logged = capture.finish();
  ASSERT_TRUE(r.reply) << r.reply.error();
  EXPECT_EQ((*r.reply)["hasPermanentPassword"], true);
  EXPECT_NE(logged.find("start at sign-in: Not a directory (os error 20)"), std::string::npos) << logged;
  // The failure is logged while a password is being set, so the log is also checked for the
  // password itself.
  EXPECT_EQ(logged.find("correct horse"), std::string::npos);
}

TEST(ShellSettings, TwoFactorSetupEnableAndDisable) {
  Fixture f;
  // With no set-up pending, a code is answered with the request to start again and not with a
  // mismatch.
  auto r = f.call("two_factor_enable", Json{{"code", "123456"}});
  EXPECT_EQ(r.reply.error(), kStartSetupAgain);

  auto setup1 = f.call("two_factor_setup");
  ASSERT_TRUE(setup1.reply) << setup1.reply.error();
  const std::string grouped1 = (*setup1.reply)["secret"];
  // Seven groups with a space after them and one without make 32 Base32 characters, which is 160
  // bits of secret.
  EXPECT_TRUE(std::regex_match(grouped1, std::regex("([A-Z2-7]{4} ){7}[A-Z2-7]{4}"))) << grouped1;
  // The first star goes through the lock and the second through the optional. The string is
  // copied, because the next set-up replaces the pending one.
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
  // Enabling accepts the current step and its two neighbours, so all three codes of the second
  // secret count as valid. By chance the first secret's code can equal one of them, and then the
  // mismatch check is skipped.
  const auto step = config::totp::now_secs() / config::totp::kPeriod;
  std::set<std::string> valid2;
  for (auto s : {step - 1, step, step + 1}) valid2.insert(*config::totp::code_at(secret2, s));
  const std::string code1 = *config::totp::code_at(secret1, step);
  if (!valid2.contains(code1)) {
    EXPECT_EQ(f.call("two_factor_enable", Json{{"code", code1}}).reply.error(), kCodeMismatch);
  }
  // At most three codes are valid, so counting up the last digit ends at "000003" at the latest
  // and stays a digit.
  std::string wrong = "000000";
  while (valid2.contains(wrong)) wrong[5]++;
  EXPECT_EQ(f.call("two_factor_enable", Json{{"code", wrong}}).reply.error(), kCodeMismatch);
  EXPECT_EQ(**f.state->pending_two_factor.lock(), secret2) << "a wrong code keeps the set-up";

  // Computed anew instead of taken from valid2, since time has passed and the step may have moved
  // on. It is sent in two halves, such as "123 456", to show that the space is accepted.
  const std::string code2 = *config::totp::code_at(secret2, config::totp::now_secs() / config::totp::kPeriod);
  auto on = f.call("two_factor_enable", Json{{"code", code2.substr(0, 3) + " " + code2.substr(3)}});
  ASSERT_TRUE(on.reply) << on.reply.error();
  EXPECT_EQ((*on.reply)["twoFactor"], true);
  EXPECT_NE(f.config_file().find(secret2), std::string::npos);
  EXPECT_FALSE(f.state->pending_two_factor.lock()->has_value());
  // The same code is refused now because enabling used up the pending secret, not because the code
  // has expired.
  EXPECT_EQ(f.call("two_factor_enable", Json{{"code", code2}}).reply.error(), kStartSetupAgain);

  // Disabling asks for no code and leaves a pending set-up alone.
  ASSERT_TRUE(f.call("two_factor_setup").reply);
  // This set-up was started while two-factor was on. Disabling removes the saved secret2 from the
  // file but must not touch this one.
  const std::string pending = **f.state->pending_two_factor.lock();
  auto off = f.call("two_factor_disable");
  ASSERT_TRUE(off.reply);
  EXPECT_EQ((*off.reply)["twoFactor"], false);
  EXPECT_EQ(f.config_file().find(secret2), std::string::npos);
  EXPECT_EQ(**f.state->pending_two_factor.lock(), pending);
}

// Enabling two-factor sign-in on a clock of the test's own, with codes from an independent
// implementation (python3-pyotp) for times around it: the steps before, at and after the clock's
// are accepted, two steps away is not.
TEST(ShellSettings, TwoFactorCodesAroundTheClockAgainstAnIndependentReference) {
  Fixture f;
  // Atomic, so that the test can move the clock between commands whichever thread reads it.
  std::atomic<std::uint64_t> now{0};
  f.state->clock.unix_seconds = [&] { return now.load(); };
  struct Case {
    std::uint64_t clock;
    std::int64_t code_offset;  // the code is the reference's for clock + offset
    bool accepted;
  };
  // Steps are 30 seconds long, and 1700000010 begins one. From 1700000025, an offset of -30 gives
  // 1699999995 in the step before and is accepted; -60 gives 1699999965, two steps before, and is
  // refused. At the edges a single second decides: from 1700000010, -1 is still the neighbouring
  // step while -31 is already two away.
  const std::vector<Case> cases = {
      {1700000025, -60, false}, {1700000025, -30, true},  {1700000025, 0, true},
      {1700000025, 30, true},   {1700000025, 60, false},  {1700000025, 90, false},
      // The first (…010) and the last (…039) second of a step.
      {1700000010, -1, true},   {1700000010, -31, false}, {1700000039, 1, true},
      {1700000039, 31, false},  {1700000039, -29, true},
      // Near the epoch there is no step before the first.
      {10, 0, true},            {10, 30, true},           {10, 60, false},
  };
  // Asks for all the times in one Python run, since each run starts a new process. The codes come
  // back separated by spaces and stay strings, which keeps leading zeros.
  auto codes = [](const std::string& secret, const std::vector<std::uint64_t>& times) {
    Json in = {{"secret", secret}, {"times", times}};
    std::string out = python(R"py(
import json, sys, pyotp
a = json.load(sys.stdin)
t = pyotp.TOTP(a["secret"])
print(" ".join(t.at(x) for x in a["times"]))
)py", in.dump());
    std::vector<std::string> list;
    std::istringstream words(out);
    for (std::string w; words >> w;) list.push_back(w);
    return list;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.clock) + (c.code_offset < 0 ? " " : " +") +
                 std::to_string(c.code_offset));
    now = c.clock;
    auto setup = f.call("two_factor_setup");
    ASSERT_TRUE(setup.reply);
    // Takes the secret from the reply, as a user typing it into a phone would, and only removes
    // the grouping spaces.
    const std::string grouped = (*setup.reply)["secret"];
    std::string secret;
    for (char ch : grouped) if (ch != ' ') secret.push_back(ch);
    // The signed offset is converted to unsigned and the sum wraps round, so a negative offset
    // subtracts as intended. The list below avoids going under zero: at clock 10 it asks for 10
    // again instead of 10 - 30.
    const std::uint64_t at = c.clock + c.code_offset;
    // The accepted steps' own codes, to tell a refused code that happens to equal one.
    auto list = codes(secret, {at, c.clock >= 30 ? c.clock - 30 : c.clock, c.clock, c.clock + 30});
    ASSERT_EQ(list.size(), 4u);
    // Six digits leave a small chance that a code from a distant step equals an accepted one. Such
    // a code would rightly be accepted, so the case is passed over instead of failing now and
    // then.
    const bool collides = !c.accepted && (list[0] == list[1] || list[0] == list[2] || list[0] == list[3]);
    if (collides) continue;
    auto r = f.call("two_factor_enable", Json{{"code", list[0]}});
    if (c.accepted) {
      ASSERT_TRUE(r.reply) << r.reply.error();
      EXPECT_EQ((*r.reply)["twoFactor"], true);
      EXPECT_NE(f.config_file().find(secret), std::string::npos);
      // Switched off again, so that a later refused case finding twoFactor false says something
      // about that case.
      ASSERT_TRUE(f.call("two_factor_disable").reply);
    } else {
      EXPECT_EQ(r.reply.error(), kCodeMismatch);
      EXPECT_EQ(f.call("get_device_info").reply->at("twoFactor"), false);
    }
  }

  // A second set-up makes the first secret's codes useless; the second's code, read the way a
  // phone reads it (the QR code's URI), works.
  now = 1700000010;
  auto first = f.call("two_factor_setup");
  auto second = f.call("two_factor_setup");
  ASSERT_TRUE(first.reply && second.reply);
  std::string s1, s2;
  for (char ch : (*first.reply)["secret"].get<std::string>()) if (ch != ' ') s1.push_back(ch);
  for (char ch : (*second.reply)["secret"].get<std::string>()) if (ch != ' ') s2.push_back(ch);
  // The first secret's code for the current step, so the replaced secret is the one reason left to
  // refuse it, unless it happens to equal a code of the second.
  auto old_code = codes(s1, {now.load()}).at(0);
  auto valid = codes(s2, {now.load() - 30, now.load(), now.load() + 30});
  if (std::find(valid.begin(), valid.end(), old_code) == valid.end()) {
    EXPECT_EQ(f.call("two_factor_enable", Json{{"code", old_code}}).reply.error(), kCodeMismatch);
  }
  testing::write_file(f.tmp.path() / "qr.svg", (*second.reply)["qrSvg"].get<std::string>());
  const std::string svg = (f.tmp.path() / "qr.svg").string();
  const std::string png = (f.tmp.path() / "qr.png").string();
  ASSERT_EQ(std::system(("rsvg-convert -b white -o '" + png + "' '" + svg + "'").c_str()), 0);
  // python() passes no arguments, so the script takes the picture's path from standard input. The
  // time in it is the same 1700000010 the test clock was set to, which makes the phone's code the
  // current one.
  const std::string phone = python(R"py(
import subprocess, sys, pyotp
uri = subprocess.run(["zbarimg", "-q", "--raw", sys.argv[1] if len(sys.argv) > 1 else sys.stdin.read().strip()],
                     check=True, capture_output=True, text=True).stdout.strip()
print(pyotp.parse_uri(uri).at(1700000010))
)py", png);
  ASSERT_EQ(phone.size(), 6u) << phone;
  auto on = f.call("two_factor_enable", Json{{"code", phone}});
  ASSERT_TRUE(on.reply) << on.reply.error();
  EXPECT_NE(f.config_file().find(s2), std::string::npos);
}

// Draws the SVG with rsvg-convert and reads it back with zbarimg.
std::string decode_qr(const std::string& svg, const std::filesystem::path& dir) {
  testing::write_file(dir / "qr.svg", svg);
  // Joined with &&, so a failed drawing skips the reading and its exit status is the one that
  // pclose reports.
  const auto cmd = "rsvg-convert -b white -o '" + (dir / "qr.png").string() + "' '" +
                   (dir / "qr.svg").string() + "' && zbarimg -q --raw '" + (dir / "qr.png").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  // Output is read to its end before pclose collects the exit status. zbarimg ends its output with
  // a newline, so newlines at the end are dropped, and a text that itself ended in one would not
  // compare equal.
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
  // The expected URI comes from the same otpauth_uri helper, so what is tested is that the picture
  // carries it, with the secret lacking the grouping spaces and the label keeping its accent.
  const std::string label = "Zoë's box (" + f.state->config->lock()->display_id() + ")";
  EXPECT_EQ(decode_qr(svg, f.tmp.path()), config::totp::otpauth_uri(secret, label));
  EXPECT_TRUE(svg.starts_with("<?xml "));
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
}

TEST(ShellSettings, QrPicturesAreAtLeast200PixelsInWholeModules) {
  TempDir tmp;
  // Short, middling and long texts need QR codes of different sizes, and so different scale
  // factors.
  for (const std::string& text : {std::string("a"), std::string(100, 'x'), std::string(2000, 'y')}) {
    auto svg = qr_svg(text);
    ASSERT_TRUE(svg);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*svg, m, std::regex(R"re(<svg [^>]*width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    const int size = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    // With the viewBox as large as the picture, one drawing unit is one pixel, and whole units per
    // module give sharp edges.
    EXPECT_EQ(m[3], m[1]);
    EXPECT_GE(size, 200);
    // Some version's module count n gives size = (n + 8) * ceil(200 / (n + 8)).
    bool fits = false;
    // A QR code of version v has 17 + 4v modules a side, and the 8 added are a margin of four on
    // each side. Version 1 gives 21 + 8 = 29, which needs 7 pixels a module and makes 203; version
    // 40 gives 177 + 8 = 185, which needs 2 and makes 370.
    for (int v = 1; v <= 40; ++v) {
      const int n = 17 + 4 * v;
      fits = fits || size == (n + 8) * ((200 + n + 7) / (n + 8));
    }
    EXPECT_TRUE(fits) << size;
    // The white background has to span the full width and height, margin included, for the code to
    // be readable on a dark page.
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
  // The file had true before the folder was replaced, so false can only come from the value kept
  // in memory.
  EXPECT_EQ(f.call("get_device_info").reply->at("askBeforeConnect"), false);
}

TEST(ShellSettings, ServerSettingsAreTrimmedCheckedSavedAndRestartTheLink) {
  const auto key_bytes = random::bytes(32);
  // 32 bytes make 43 characters in Base64 without padding. The short key of 42 characters holds
  // 252 bits, too few for 32 bytes.
  const std::string key = encoding::base64_encode(key_bytes, encoding::Base64::UrlSafeNoPad);
  // A second key, so that the result tells whether the stored key was kept or the entered one was
  // taken.
  const std::string other = encoding::base64_encode(random::bytes(32), encoding::Base64::UrlSafeNoPad);
  struct Case {
    std::string name;
    std::string stored_key;
    std::string address, key;
    std::string error;  // "" for success
    std::string want_address, want_key;
  };
  // Standard and URL-safe Base64 differ in two characters only, so a random key may look the same
  // in both; "!" then stands in as a key that is certainly bad. An empty key field keeps a stored
  // key if that is valid, even with a space in front, and the stored text is not rewritten.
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
    // A new Fixture for each case starts the restart count at zero.
    Fixture f;
    {
      // The inner block releases the lock before the command runs. These values are set in memory
      // only, so the file still holds what setup wrote, and an unchanged file shows that a refused
      // command saved nothing.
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
    // Loads the folder as a new run would, so the values are checked after a full round through
    // the file.
    auto saved = config::DeviceConfig::load_or_create(f.state->config_dir);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->rendezvous_server, c.want_address);
    EXPECT_EQ(saved->server_key, c.want_key);
  }

  // A save that fails: the configuration error's text, the new values in effect for this run,
  // and the link left alone.
  Fixture f;
  std::filesystem::remove_all(f.state->config_dir);
  testing::write_file(f.state->config_dir, "not a folder");
  auto r = f.call("set_server", Json{{"address", " rv:1 "}, {"key", key}});
  ASSERT_FALSE(r.reply);
  EXPECT_TRUE(r.reply.error().starts_with("io: ")) << r.reply.error();
  // The link is restarted after a successful save only, although the new address is already in
  // effect in memory.
  EXPECT_EQ(f.restarts->load(), 0);
  EXPECT_EQ(f.call("get_device_info").reply->at("serverAddress"), "rv:1");
}

// What the page keeps across runs: only the values it may keep, in a private file beside the
// settings that the next run reads back, whatever else that file was made to hold.
TEST(ShellSettings, ThePageKeepsItsFewValuesInAPrivateFile) {
  Fixture f;
  const auto file = f.state->config_dir / "page.json";
  EXPECT_EQ(f.call("get_page_prefs").reply, Json::object());
  EXPECT_FALSE(std::filesystem::exists(file));

  // The reply to a change is the whole set of kept values, not just the one that was set.
  auto set = [&](std::string key, std::string value) {
    return f.call("set_page_pref", {{"key", key}, {"value", value}}).reply;
  };
  const Json both = {{"tervalon.touchMode", "direct"}, {"tervalon.touchTipSeen", "1"}};
  EXPECT_EQ(set("tervalon.touchMode", "direct"), (Json{{"tervalon.touchMode", "direct"}}));
  EXPECT_EQ(set("tervalon.touchTipSeen", "1"), both);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  EXPECT_EQ(f.call("get_page_prefs").reply, both);

  struct Refused {
    const char* key;
    std::string value;
  } refused[] = {
      {"tervalon.touchMode", "sideways"},
      {"tervalon.touchMode", ""},
      {"tervalon.touchTipSeen", "0"},
      {"t", "0123456789abcdef"},  // nothing else, a token least of all
      {"tervalon.touchMode", std::string(5000, 'x')},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(set(r.key, r.value), std::unexpected(std::string("not a setting the page keeps")))
        << r.key;
  }
  // Read from disk after all the refusals, to show that none of them altered the file.
  EXPECT_EQ(load_page_prefs(f.state->config_dir), both);

  // The next run reads what is valid and leaves out the rest.
  struct Saved {
    const char* name;
    std::string text;
    Json kept;
  } saved[] = {
      {"strangers", R"({"tervalon.touchMode":"touchpad","x":"1","tervalon.touchTipSeen":1})",
       {{"tervalon.touchMode", "touchpad"}}},
      {"not an object", R"(["tervalon.touchMode","direct"])", Json::object()},
      {"not JSON", "tervalon.touchMode=direct", Json::object()},
      {"too long", R"({"tervalon.touchMode":"direct","pad":")" + std::string(5000, ' ') + "\"}",
       Json::object()},
  };
  for (const auto& c : saved) {
    testing::write_file(file, c.text);
    EXPECT_EQ(load_page_prefs(f.state->config_dir), c.kept) << c.name;
  }

  // What another user could have put there or changed is not taken, and a FIFO does not hold
  // up the window's thread; the next change replaces it with a file of our own.
  const uid_t me = ::geteuid();
  struct Planted {
    const char* name;
    mode_t mode;  // S_IFIFO for a FIFO
    uid_t owner;
  } planted[] = {
      {"others may write", 0666, me},
      {"the group may write", 0620, me},
      {"another user's", 0644, 65534},
      {"a FIFO", S_IFIFO | 0600, me},
  };
  for (const auto& c : planted) {
    SCOPED_TRACE(c.name);
    // Changing a file's owner takes root, so for other users this case is left out rather than
    // failed.
    if (c.owner != me && me != 0) continue;  // only root can give a file away
    std::filesystem::remove(file);
    if (S_ISFIFO(c.mode)) {
      ASSERT_EQ(::mkfifo(file.c_str(), c.mode & 07777), 0);
    } else {
      testing::write_file(file, R"({"tervalon.touchMode":"direct"})");
      // The mode is set after writing because the umask would have narrowed it at creation, for
      // example 0666 to 0644, and the case would then test nothing.
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    }
    // The reading thread is detached and owns the promise and a copy of the path. If the read
    // blocks on the FIFO, the test can fail and return without waiting for the thread or leaving
    // it with references to dead locals.
    auto loaded = std::make_shared<std::promise<Json>>();
    auto answer = loaded->get_future();
    std::thread([loaded, dir = f.state->config_dir] { loaded->set_value(load_page_prefs(dir)); })
        .detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read blocked";
    EXPECT_EQ(answer.get(), Json::object());
    // Only the new value is in the reply: the planted touchMode must not be carried over into the
    // replacement file.
    EXPECT_EQ(set("tervalon.touchTipSeen", "1"), (Json{{"tervalon.touchTipSeen", "1"}}));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link left in the file's place would not pass as
    // a regular file.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, me);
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
  // Counts the entries of the autostart folder: switching on twice leaves one file, with no
  // duplicate and no temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.autostart_entry.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  ASSERT_TRUE(f.call("set_autostart", Json{{"enabled", false}}).reply);
  EXPECT_FALSE(std::filesystem::exists(f.autostart_entry));
  EXPECT_EQ(*f.call("get_autostart").reply, false);
  ASSERT_TRUE(f.call("set_autostart", Json{{"enabled", false}}).reply);  // already off

  // A state that cannot be read is null; a switch that fails gives the system's text.
  Fixture broken(f.tmp.path() / std::string(300, 'n') / "x.desktop");
  // The folder name of 300 characters is over Linux's limit of 255 bytes for one name, so even
  // looking the entry up fails. That has to be told apart from false, which means the entry is
  // known to be absent.
  EXPECT_TRUE(broken.call("get_autostart").reply->is_null());
  EXPECT_EQ(broken.call("set_autostart", Json{{"enabled", true}}).reply.error(),
            "File name too long (os error 36)");
}

TEST(ShellSettings, TheAutostartEntryQuotesAnUnusualProgramPath) {
  struct Case {
    std::string program;
    std::string exec;
  };
  // Two layers of escaping meet here. The Exec quoting puts a backslash before a quote, dollar
  // sign, backtick or backslash, and the key file format then doubles each backslash, so a dollar
  // sign ends up behind two and a single backslash becomes four. A percent sign is doubled, since
  // it would otherwise begin a field code, and such a path is handed to sh as $0 instead of being
  // named as the program.
  const Case cases[] = {
      {"/usr/bin/tervalon-desktop", "Exec=/usr/bin/tervalon-desktop --autostart"},
      {"/opt/My Apps/tervalon", "Exec=\"/opt/My Apps/tervalon\" --autostart"},
      {"/opt/a\"b$c`d\\e", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\" --autostart"},
      {"/opt/100%/t", "Exec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\" --autostart\" \"/opt/100%%/t\""},
  };
  for (const auto& c : cases) {
    auto text = LaunchAtLogin("/x.desktop", c.program).entry_text();
    ASSERT_TRUE(text);
    // The newlines on both sides make this a match of the whole line, so nothing may follow the
    // flag.
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
  // A path with a line break gives an error instead of an entry whose Exec value would run into
  // the next line.
  EXPECT_FALSE(LaunchAtLogin("/x.desktop", "/opt/a\nb").entry_text());
}

}  // namespace
}  // namespace tervalon::desktop::shell

namespace tervalon::desktop::shell {
namespace {

// The entry as a desktop starts it: GLib reads it (GKeyFile, the Exec quoting and field codes) and
// launches it. A stub at an awkward path writes the arguments it was given.
TEST(ShellSettings, TheAutostartEntryStartsAnAwkwardlyNamedProgramWithOnlyTheFlag) {
  // Between them the names hold a space, a percent sign and the four characters that need a
  // backslash inside Exec quotes. $HOME and `x` would also show a shell expanding the name.
  const char* names[] = {"tervalon desktop", "100% tervalon", "a \"quoted\" $HOME `x` \\ name"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const auto dir = tmp.path() / "My Apps";
    std::filesystem::create_directories(dir);
    const auto program = dir / name;
    const auto out = tmp.path() / "argv.txt";
    // The stub writes to a temporary name and then renames it. The wait below looks only for the
    // final name, so it cannot see a half-written list.
    testing::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + ".tmp'\nmv '" +
                                     out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod(program.c_str(), 0755);
    const auto entry = tmp.path() / "autostart" / "org.tervalon.desktop.desktop";
    ASSERT_TRUE(LaunchAtLogin(entry, program).set(true));

    // GLib expects an error pointer to be null when it is passed in, and fills it on failure only.
    GError* error = nullptr;
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error))
        << error->message;
    gchar* type = g_key_file_get_string(file, "Desktop Entry", "Type", nullptr);
    EXPECT_STREQ(type, "Application");
    g_free(type);
    g_key_file_free(file);

    // Returns null when GLib cannot use the entry, which includes an Exec line whose program it
    // does not find, so a quoting mistake can already show here.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GLib refused the entry";
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
    g_object_unref(info);
    // Launching does not wait for the program, so its output is polled for every 50 ms. After a
    // minute the loop gives up and the comparison below fails.
    for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         (!std::filesystem::exists(out)) && std::chrono::steady_clock::now() < wait_end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first line is $0, the full path unchanged, and the second is the single argument. A name
    // split at its space would show up as extra lines.
    EXPECT_EQ(testing::read_file(out), program.string() + "\n--autostart\n");
  }
}

}  // namespace
}  // namespace tervalon::desktop::shell
