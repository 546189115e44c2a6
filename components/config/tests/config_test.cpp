/*
 * Exercises how a device's settings are created, parsed, written, refused and replaced on disk,
 * along with the identity key they hold. Each fixture test gets its own temporary folder, arranges
 * a file or an awkward layout there, calls load_or_create or save, then inspects the returned
 * record or error and what is left on disk. A derived fixture follows an unsafe folder or file
 * from refusal, through the repair command printed in the message, to a successful load. Python
 * acts as an independent reader for TOML and Ed25519, so an error shared by this component's own
 * reader and writer still shows.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "python_oracle.h"
#include "tervalon/base/encoding.h"
#include "tervalon/config/config.h"

namespace tervalon::config {
namespace {

namespace fs = std::filesystem;

// Padded standard Base64: 32 bytes take 44 characters, the last one "=". Several refused keys
// further down are near copies of this text, so that a single defect decides the result.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// GoogleTest builds a new fixture object for each test, so no file, link or mode set by one test
// reaches the next.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal. The folder it makes has mode 0700, which matters because loading
    // refuses a folder that the group or others can write to.
    char tmpl[] = "/tmp/tervalon-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "config.toml"; }
  // The stream is a temporary, closed and flushed at the end of its statement. The mode is then
  // set to 0600 explicitly: under a umask such as 002 the file would be group-writable, and
  // loading would fail as Unsafe instead of reaching the case under test.
  void write(const std::string& text) {
    std::ofstream(file(), std::ios::binary) << text;
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an
  // empty string, just like an empty file, so existence has to be checked separately.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Follows symbolic links. A failed stat gives all ones, which no value masked with 07777 can
  // equal, so a missing path fails the comparison. The mask keeps the sticky bit as well as the
  // nine permission bits.
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Sets every optional value, so that a writer or reader that drops one makes the round trip
// unequal.
DeviceConfig full_record() {
  DeviceConfig c;
  c.device_id = "123456789";
  c.identity_key = kKey;
  c.permanent_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  c.rendezvous_server = "rv.example.net:21116";
  c.server_key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";
  // Needs each kind of escape at once: quote, backslash, newline, tab and another control
  // character, next to a non-ASCII character that is written as it is. The space after \x01 also
  // ends that hex escape in the C++ source.
  c.relay_server = "relay \"quoted\" \\ back\nline\ttab\x01 ✓";
  c.ask_before_connect = true;
  c.two_factor_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  return c;
}

// The first call finds nothing, so it makes both folder levels, the file and the identity. The
// second must read back an equal record, not make another identity.
TEST_F(ConfigStore, FreshFolderGetsANewIdentityInAPrivateFile) {
  const auto folder = dir_ / "nested" / "deeper";
  // Owner-only whatever the umask lets through.
  const mode_t old_mask = ::umask(0);
  auto created = DeviceConfig::load_or_create(folder);
  ::umask(old_mask);
  // The mask is restored before this line because a failed ASSERT leaves the test at once, and the
  // umask belongs to the whole process.
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->device_id.size(), 9u);
  EXPECT_TRUE(is_valid_device_id(created->device_id));
  // 32 bytes are ten groups of three and one of two: 40 characters, then three more and one "=".
  EXPECT_EQ(created->identity_key.size(), 44u);
  ASSERT_TRUE(created->identity_secret());
  EXPECT_EQ(created->rendezvous_server, build_server_defaults().server);
  EXPECT_EQ(created->server_key, build_server_defaults().server_key);
  EXPECT_FALSE(created->ask_before_connect);
  EXPECT_FALSE(created->permanent_password_hash);
  EXPECT_FALSE(created->relay_server);
  EXPECT_FALSE(created->two_factor_secret);

  EXPECT_EQ(mode_of(folder / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // A folder made on the way to the requested one must be private too, not just the last.
  EXPECT_EQ(mode_of(dir_ / "nested"), 0700u);
  // A leftover temporary would be a second copy of the secrets.
  EXPECT_FALSE(fs::exists(folder / "config.toml.tmp"));

  auto loaded = DeviceConfig::load_or_create(folder);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, *created);

  // A second fresh folder is another device.
  auto other = DeviceConfig::load_or_create(dir_ / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(other->identity_key, created->identity_key);
}

TEST_F(ConfigStore, SaveWritesTheFixedLayoutAndLoadsBackEqual) {
  auto record = full_record();
  auto text = to_toml(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "device_id = \"123456789\"\n"
            "identity_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"\n"
            "permanent_password_hash = \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"\n"
            "rendezvous_server = \"rv.example.net:21116\"\n"
            "server_key = \"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80\"\n"
            "relay_server = \"relay \\\"quoted\\\" \\\\ back\\nline\\ttab\\u0001 ✓\"\n"
            "ask_before_connect = true\n"
            "two_factor_secret = \"JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI\"\n");

  ASSERT_TRUE(record.save(dir_));
  auto loaded = DeviceConfig::load_or_create(dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, record);

  // Absent optional values are left out and stay absent.
  DeviceConfig sparse;
  sparse.device_id = "555000111";
  sparse.identity_key = kKey;
  ASSERT_TRUE(sparse.save(dir_));
  // Plain strings and the flag are written even when empty or false, whereas an unset optional has
  // no line. That keeps "not set" distinct from "set to an empty string".
  EXPECT_EQ(read(file()),
            "device_id = \"555000111\"\n"
            "identity_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"\n"
            "rendezvous_server = \"\"\n"
            "server_key = \"\"\n"
            "ask_before_connect = false\n");
  loaded = DeviceConfig::load_or_create(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sparse);
}

TEST_F(ConfigStore, MissingOptionalKeysTakeDefaultsAndUnknownKeysAreKept) {
  // Unknown keys stand before, after and below the known ones, and only the two required known
  // keys are present.
  write(std::string("future_setting = 3\ndevice_id = \"12\"\nidentity_key = \"") + kKey +
        "\"\nlist = [1, \"two\"]\n[section]\nx = 1\n[section.sub]\n'odd key' = \"v\"\n"
        "\"it's\" = \"\\nafter a line break\"\n");
  auto loaded = DeviceConfig::load_or_create(dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->device_id, "12");  // not checked on load
  EXPECT_EQ(loaded->rendezvous_server, "");
  EXPECT_EQ(loaded->server_key, "");
  EXPECT_FALSE(loaded->ask_before_connect);
  EXPECT_FALSE(loaded->permanent_password_hash);
  EXPECT_FALSE(loaded->relay_server);
  EXPECT_FALSE(loaded->two_factor_secret);

  // A setting changed by this version leaves what a newer one wrote: its own keys first, in
  // their order, then the others, top-level values before tables.
  loaded->ask_before_connect = true;
  ASSERT_TRUE(loaded->save(dir_));
  const std::string saved = read(file());
  // Unknown values survive, but their layout does not: the list gains inner spaces, single-quoted
  // keys come back in double quotes, and the two keys of section.sub change places.
  EXPECT_EQ(saved, std::string("device_id = \"12\"\nidentity_key = \"") + kKey +
                       "\"\nrendezvous_server = \"\"\nserver_key = \"\"\n"
                       "ask_before_connect = true\n"
                       "future_setting = 3\nlist = [ 1, \"two\" ]\n\n"
                       "[section]\nx = 1\n\n[section.sub]\n"
                       "\"it's\" = \"\\nafter a line break\"\n\"odd key\" = \"v\"\n");
  // Loading and saving again changes nothing.
  auto again = DeviceConfig::load_or_create(dir_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *loaded);
  ASSERT_TRUE(again->save(dir_));
  EXPECT_EQ(read(file()), saved);
}

TEST_F(ConfigStore, UnknownKeysOfEveryKindAreWrittenBackAsTheyWere) {
  // These two keys are the least that a record needs to parse, so whatever follows them is unknown
  // to this reader.
  const std::string head = std::string("device_id = \"1\"\nidentity_key = \"") + kKey + "\"\n";
  // The groups cover float extremes with negative zero, integer limits and other bases, date and
  // time forms, keys that need quotes, multi-line strings, arrays of tables, and nested or implied
  // tables.
  const std::string cases[] = {
      R"(f = [0.1, -0.0, 1e300, 5e-324, inf, -inf, 1e16, 3.0, 6.02e23])",
      R"(i = [-9223372036854775808, 9223372036854775807, 0xff, 0o17, 0b101])",
      "d = 1979-05-27T07:32:00.999999-07:00\nl = 1979-05-27T07:32:00\nt = 07:32:00.5\n"
      "day = 1979-05-27\nz = 1979-05-27T07:32:00Z",
      R"("q'x" = 1
"tab	key" = "\u0001\u007f\"\\"
"" = 'C:\path'
"é" = "ü")",
      R"(s = "\nafter a line break"
m = """
two
lines"""
q = "'''\n'''"
lit = '''
'quoted'
''')",
      R"([[a]]
x = 1
[[a.b]]
y = 2
[[a]]
z = [{ p = 1 }, { q = [] }, { r = [[1], ["x"]] }])",
      R"(top = true
[t]
inline = { a.b = 1, c = {}, "d e" = [] }
[t.u]
[v.w.x]
k = false)",
  };
  for (const auto& rest : cases) {
    SCOPED_TRACE(rest);
    const std::string original = head + rest + "\n";
    auto record = from_toml(original);
    ASSERT_TRUE(record) << record.error().to_string();
    auto written = to_toml(*record);
    ASSERT_TRUE(written) << written.error().to_string();
    // Another reader finds the same values under the same keys.
    std::ofstream(dir_ / "original.toml", std::ios::binary) << original;
    // Both streams are temporaries closed by the end of their statements, so Python opens complete
    // files.
    std::ofstream(dir_ / "written.toml", std::ios::binary) << *written;
    // The record's own keys are dropped first, since the writer adds defaults that the original
    // lacks. Comparing JSON text is stricter than comparing values: it tells -0.0 from 0.0 and 3.0
    // from 3. sort_keys makes order irrelevant, and repr covers dates and times, which JSON cannot
    // hold.
    EXPECT_EQ(testing::run_python(
                  "import json, tomllib\n"
                  "own = [\"device_id\", \"identity_key\", \"rendezvous_server\", \"server_key\", "
                  "\"ask_before_connect\"]\n"
                  "def read(p):\n"
                  "  d = tomllib.load(open(p, \"rb\"))\n"
                  "  return json.dumps({k: v for k, v in d.items() if k not in own}, sort_keys=True, "
                  "default=repr)\n"
                  "print(read(\"" + (dir_ / "original.toml").string() + "\") == read(\"" +
                  (dir_ / "written.toml").string() + "\"))"),
              "True")
        << *written;
    // And this reader reads what it wrote to the same record, which writes the same text.
    auto again = from_toml(*written);
    ASSERT_TRUE(again) << again.error().to_string() << "\n" << *written;
    // Equality here includes the unknown keys, so they have to survive in the record and not only
    // in the text.
    EXPECT_EQ(*again, *record);
    EXPECT_EQ(to_toml(*again), *written);
  }
}

TEST_F(ConfigStore, BadFilesAreRefusedAndLeftUntouched) {
  const std::string key_line = std::string("identity_key = \"") + kKey + "\"\n";
  // The stray-bits key ends in "9=" where the good one ends in "8=". The last group carries 16
  // bits in three characters of 18 bits, so the final two bits must be zero: "8" is 60, or 111100,
  // but "9" is 61, or 111101.
  struct Case {
    std::string text;
    // Parse covers broken syntax, a missing required key, a duplicate and a wrong type. Bytes that
    // are not UTF-8 count as Io, and a string that is not a proper 32-byte key counts as
    // InvalidKey.
    ConfigError::Kind kind;
  } cases[] = {
      {"device_id = \"123456789\"\n", ConfigError::Kind::Parse},
      {key_line, ConfigError::Kind::Parse},
      {"device_id = 123456789\n" + key_line, ConfigError::Kind::Parse},
      {"device_id = \"1\"\n" + key_line + "ask_before_connect = \"yes\"\n",
       ConfigError::Kind::Parse},
      {"device_id = \"1\"\n" + key_line + "server_key = false\n", ConfigError::Kind::Parse},
      {"device_id = \"1\"\n" + key_line + "two_factor_secret = 7\n", ConfigError::Kind::Parse},
      {"device_id = \"1\"\n" + key_line + "device_id = \"2\"\n", ConfigError::Kind::Parse},
      {"device_id = \"1\n" + key_line, ConfigError::Kind::Parse},
      {"device_id = \"1\"\nidentity_key = [\"a\"]\n", ConfigError::Kind::Parse},
      {"device_id = \"1\"\n" + key_line + "relay_server = \"\xff\"\n", ConfigError::Kind::Io},
      // 43 characters without padding, 31 and 33 bytes, stray bits, URL-safe alphabet.
      {"device_id = \"1\"\nidentity_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\"\n",
       ConfigError::Kind::InvalidKey},
      {"device_id = \"1\"\nidentity_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==\"\n",
       ConfigError::Kind::InvalidKey},
      {"device_id = \"1\"\nidentity_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\"\n",
       ConfigError::Kind::InvalidKey},
      {"device_id = \"1\"\nidentity_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=\"\n",
       ConfigError::Kind::InvalidKey},
      {"device_id = \"1\"\nidentity_key = \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-_8=\"\n",
       ConfigError::Kind::InvalidKey},
      {"device_id = \"1\"\nidentity_key = \"\"\n", ConfigError::Kind::InvalidKey},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto loaded = DeviceConfig::load_or_create(dir_);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.text << " -> " << loaded.error().to_string();
    switch (c.kind) {
      case ConfigError::Kind::Parse:
        EXPECT_TRUE(loaded.error().to_string().starts_with("parse: ")) << loaded.error().to_string();
        break;
      case ConfigError::Kind::Io:
        EXPECT_TRUE(loaded.error().to_string().starts_with("io: ")) << loaded.error().to_string();
        break;
      // InvalidKey carries no detail, so its whole text is fixed. The other two kinds are matched
      // by prefix because a varying detail follows.
      default:
        EXPECT_EQ(loaded.error().to_string(), "invalid identity key");
    }
    // Writing a fresh record over a damaged file would lose the device's identity, so the bytes
    // must survive each refusal.
    EXPECT_EQ(read(file()), c.text);
  }
}

TEST_F(ConfigStore, AFileThatCannotBeReachedIsNeverReplaced) {
  // A folder in place of the file, a path through a regular file, a symbolic-link loop: each
  // is an input/output error, not a reason to make a new identity.
  fs::create_directory(file());
  auto loaded = DeviceConfig::load_or_create(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(loaded.error().io_error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(file()));
  fs::remove(file());

  write("not a folder");
  // Passing the file as the folder makes the wanted path config.toml/config.toml, which runs
  // through a regular file.
  loaded = DeviceConfig::load_or_create(file());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "io: Not a directory");
  EXPECT_EQ(read(file()), "not a folder");
  fs::remove(file());

  // A relative link target is resolved from the link's own folder, so this link points to itself.
  fs::create_symlink("config.toml", file());
  loaded = DeviceConfig::load_or_create(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Io);
  // is_symlink looks at the link itself, where fs::exists would try to follow the loop.
  EXPECT_TRUE(fs::is_symlink(file()));
  fs::remove(file());

  // A link whose file is gone (a moved disk, a dotfiles folder not there yet) is not a missing
  // file: the identity it points to must not be replaced by a new one.
  fs::create_symlink(dir_ / "elsewhere" / "config.toml", file());
  loaded = DeviceConfig::load_or_create(dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Io);
  // The message has to name where the link leads, since the path of the link alone would not tell
  // the user what is gone.
  EXPECT_NE(loaded.error().to_string().find("symbolic link to " + (dir_ / "elsewhere").string()),
            std::string::npos)
      << loaded.error().to_string();
  EXPECT_TRUE(fs::is_symlink(file()));
  // Nor may the load create the link's target folder to make the path work.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(ConfigStore, FilesThatAreNotRegularAreRefusedWithoutBlocking) {
  struct Case {
    const char* name;
    // Returns void because ASSERT macros need that. A failure in it ends only the lambda, not the
    // test.
    std::function<void(const fs::path&)> make;
    const char* what;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(file());
    // Opening a FIFO for reading normally blocks until a writer arrives, so the load runs on its
    // own thread where the test can time it out.
    auto loading = std::async(std::launch::async, [&] { return DeviceConfig::load_or_create(dir_); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Free the reader stuck on the FIFO so the test ends with the failure.
      ::close(::open(file().c_str(), O_WRONLY | O_NONBLOCK));
      // FAIL returns from the test, and the destructor of a std::async future waits for its
      // thread. Without the writer opened just above, a stuck load would hang here for ever.
      // O_NONBLOCK keeps that open from blocking in turn if no reader is left.
      FAIL() << "loading blocked";
    }
    auto loaded = loading.get();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Io);
    // The second case is a link to /dev/null, so links are followed and the type of what they lead
    // to decides.
    EXPECT_NE(loaded.error().to_string().find(std::string(c.what) + ", not a regular file"),
              std::string::npos)
        << loaded.error().to_string();
    EXPECT_FALSE(fs::exists(dir_ / "config.toml.tmp"));
    // Removes the link and not the device, as fs::remove does not follow symbolic links.
    fs::remove(file());
  }
}

// The command after "with: " in an error, as the user would paste it (already root here).
std::string fix_command(const std::string& message) {
  auto at = message.find("with: ");
  // An empty result fails the caller's check of how the command starts, which then prints the
  // message.
  if (at == std::string::npos) return {};
  // Skips the six characters of "with: " and stops before the next semicolon: "with: sudo chmod
  // go-w /p; more" gives "sudo chmod go-w /p", then "chmod go-w /p". With no semicolon, find
  // returns npos, the length stays huge and substr takes the rest.
  auto command = message.substr(at + 6, message.find(';', at) - at - 6);
  if (command.starts_with("sudo ")) command.erase(0, 5);
  return command;
}

// Adds to the plain fixture one shared procedure for a wrong owner or mode. The caller must
// already have put the target in its unsafe state.
class UnsafeConfig : public ConfigStore {
 protected:
  // Loading fails as Unsafe naming `target`, and neither the file nor the folder changes; the
  // command that the message gives then makes the load succeed.
  void expect_refused_until_mended(const fs::path& target, const std::string& command_start) {
    // Recorded apart from the text, because a missing file and an empty one both read as "".
    const bool had_file = fs::exists(file());
    const std::string before = had_file ? read(file()) : "";
    auto loaded = DeviceConfig::load_or_create(dir_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Unsafe);
    const std::string message = loaded.error().to_string();
    EXPECT_TRUE(message.starts_with("unsafe: " + target.string() + " ")) << message;
    EXPECT_EQ(fs::exists(file()), had_file);
    if (had_file) EXPECT_EQ(read(file()), before);
    // Saving is tried only for an unsafe folder. For an unsafe file nothing is asserted about
    // save.
    if (target == dir_) {
      // Nor does a save put secrets there.
      auto saved = full_record().save(dir_);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind(), ConfigError::Kind::Unsafe);
      EXPECT_EQ(fs::exists(file()), had_file);
      EXPECT_FALSE(fs::exists(dir_ / "config.toml.tmp"));
      if (had_file) EXPECT_EQ(read(file()), before);
    }

    const std::string command = fix_command(message);
    ASSERT_TRUE(command.starts_with(command_start)) << message;
    // Runs the printed command through the shell just as given, so a wrong path or option in the
    // message fails the test.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Where there was no file before, this load is the one that makes the new identity.
    loaded = DeviceConfig::load_or_create(dir_);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
  }
};

TEST_F(UnsafeConfig, AFolderOrFileOthersCanWriteIsRefusedUntilMended) {
  struct Case {
    const char* name;
    bool in_folder;  // the folder's mode, else the file's
    mode_t mode;
    bool with_file;
  } cases[] = {
      {"file writable by all", false, 0666, true},
      {"file writable by the group", false, 0620, true},
      {"folder writable by all", true, 0777, true},
      {"folder writable by the group", true, 0770, true},
      {"sticky folder writable by all", true, 01777, true},
      // No identity is made in such a folder either: another user could read or swap it.
      {"folder writable by all, no file yet", true, 0777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the chmod, since a save into the unsafe folder would itself be refused.
    if (c.with_file) ASSERT_TRUE(full_record().save(dir_));
    const fs::path target = c.in_folder ? dir_ : file();
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    expect_refused_until_mended(target, "chmod go-w " + target.string());
    // Only the write bits of group and others go: 0666 becomes 0644, 0770 becomes 0750 and 01777
    // becomes 01755. The helper has loaded successfully with these modes, so being readable by
    // others is not a reason to refuse.
    EXPECT_EQ(mode_of(target), c.mode & ~mode_t{022});
    // Gives the next case a private folder without a file, including the file that the last case's
    // load creates.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    fs::remove(file());
  }
}

TEST_F(UnsafeConfig, AFolderOrFileOfAnotherUserIsRefusedUntilMended) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 65534;
  for (bool in_folder : {true, false}) {
    SCOPED_TRACE(in_folder ? "folder" : "file");
    ASSERT_TRUE(full_record().save(dir_));
    const fs::path target = in_folder ? dir_ : file();
    // Root can still read the file after this, so the refusal has to come from the owner check and
    // not from a failed open.
    ASSERT_EQ(::chown(target.c_str(), kOther, kOther), 0);
    expect_refused_until_mended(target, "chown ");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mended target belongs to the user who runs the program, which also lets the next round
    // save into the folder.
    EXPECT_EQ(st.st_uid, ::geteuid());
    fs::remove(file());
  }
}

TEST_F(ConfigStore, OldLocalServerMigratesToTheBuildDefaultInMemoryOnly) {
  const ServerDefaults defaults{"rv.example.org:21116",
                                "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde"};
  // Stops before any server_key line, so each step below can add an empty key, a set key or none.
  const std::string base = std::string("device_id = \"123456789\"\nidentity_key = \"") + kKey +
                           "\"\nrendezvous_server = \"127.0.0.1:21116\"\n";
  write(base + "server_key = \"\"\n");
  auto loaded = DeviceConfig::load_or_create(dir_, defaults);
  ASSERT_TRUE(loaded);
  // The pair changes together: the local address is replaced only when the key is empty, and the
  // key then comes from the same defaults.
  EXPECT_EQ(loaded->rendezvous_server, defaults.server);
  EXPECT_EQ(loaded->server_key, defaults.server_key);
  EXPECT_NE(read(file()).find("127.0.0.1:21116"), std::string::npos);  // until the next save
  ASSERT_TRUE(loaded->save(dir_));
  EXPECT_NE(read(file()).find(defaults.server), std::string::npos);

  // Without a key line at all the key is empty as well.
  write(base);
  loaded = DeviceConfig::load_or_create(dir_, defaults);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rendezvous_server, defaults.server);

  // The build's own defaults are what the one-argument form uses.
  loaded = DeviceConfig::load_or_create(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rendezvous_server, build_server_defaults().server);
  EXPECT_EQ(loaded->server_key, build_server_defaults().server_key);

  // A key set by the user keeps the address; so does any other address.
  write(base + "server_key = \"mykey\"\n");
  loaded = DeviceConfig::load_or_create(dir_, defaults);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rendezvous_server, "127.0.0.1:21116");
  EXPECT_EQ(loaded->server_key, "mykey");
  // Only the last digit of the port differs from the address that migrates, and the key is empty,
  // so this shows that the whole address is compared.
  write(std::string("device_id = \"1\"\nidentity_key = \"") + kKey +
        "\"\nrendezvous_server = \"127.0.0.1:21117\"\n");
  loaded = DeviceConfig::load_or_create(dir_, defaults);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rendezvous_server, "127.0.0.1:21117");
}

TEST_F(ConfigStore, FailedSavesLeaveTheOldFileIntact) {
  auto record = full_record();
  ASSERT_TRUE(record.save(dir_));
  const std::string before = read(file());

  // The temporary's name is taken by a folder that cannot be removed.
  fs::create_directories(dir_ / "config.toml.tmp" / "occupied");
  // With a changed id the new text differs from the old, so a save that reached the file despite
  // its error would show.
  record.device_id = "999999999";
  // The folder holds another one, so neither unlink nor rmdir can clear the name.
  auto saved = record.save(dir_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(read(file()), before);
  fs::remove_all(dir_ / "config.toml.tmp");

  // Text that TOML cannot hold.
  record.relay_server = std::string("bad \xc3");
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is not valid UTF-8.
  saved = record.save(dir_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ConfigError::Kind::Serialize);
  EXPECT_TRUE(saved.error().to_string().starts_with("serialize: "));
  EXPECT_EQ(read(file()), before);

  // A folder whose parent cannot be created.
  std::ofstream(dir_ / "plain") << "x";
  // Uses a new full_record because the changed one still holds the bad text and could fail for
  // that reason instead.
  saved = full_record().save(dir_ / "plain" / "sub");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(read(file()), before);
}

TEST_F(ConfigStore, SaveNeverWritesThroughAPlantedTemporaryAndIgnoresTheUmask) {
  std::ofstream(dir_ / "victim") << "keep";
  fs::create_symlink(dir_ / "victim", dir_ / "config.toml.tmp");
  // This mask takes away the owner's write bit too: a file created with 0600 would end up 0400.
  // Getting exactly 0600 therefore needs the mode set apart from creation.
  const mode_t old_mask = ::umask(0277);
  auto saved = full_record().save(dir_);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(read(dir_ / "victim"), "keep");
  // Renaming the planted link into place would leave the victim's text alone yet make the
  // configuration a link, so this is checked as well.
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  // symlink_status examines the name itself, so a leftover link would count even if it led
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "config.toml.tmp")));
}

TEST_F(ConfigStore, IdentityKeyIsTheEd25519SeedOfThePublicKey) {
  auto created = DeviceConfig::load_or_create(dir_);
  ASSERT_TRUE(created);
  auto seed = created->identity_secret();
  auto pk = created->public_key();
  ASSERT_TRUE(seed && pk);
  EXPECT_EQ(encoding::base64_encode(*seed, encoding::Base64::Standard), created->identity_key);

  // Python derives the public key from the raw 32 bytes, which shows that the stored secret is the
  // seed and not an expanded private key.
  const std::string python_pk = testing::run_python(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(\"" + encoding::hex_encode(*seed) +
      "\"))\n"
      "print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())");
  EXPECT_EQ(encoding::hex_encode(*pk), python_pk);

  // A signature of the key verifies with the other implementation too.
  auto key = created->signing_key();
  ASSERT_TRUE(key);
  const std::string message = "challenge123456789";
  auto sig = key->sign(encoding::as_bytes(message));
  EXPECT_TRUE(verify_signature(*pk, encoding::as_bytes(message), sig));
  // verify raises an exception on a bad signature, so "ok" is printed only when the signature
  // holds.
  const std::string verdict = testing::run_python(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "k = Ed25519PublicKey.from_public_bytes(bytes.fromhex(\"" + encoding::hex_encode(*pk) +
      "\"))\n"
      "k.verify(bytes.fromhex(\"" + encoding::hex_encode(sig) + "\"), b\"" + message + "\")\n"
      "print(\"ok\")");
  EXPECT_EQ(verdict, "ok");

  DeviceConfig bad;
  // The good key without its padding: each of the three accessors must refuse it instead of
  // deriving a key from it.
  bad.identity_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  EXPECT_EQ(bad.public_key().error().to_string(), "invalid identity key");
  EXPECT_EQ(bad.identity_secret().error().to_string(), "invalid identity key");
  EXPECT_FALSE(bad.signing_key());
}

TEST(ConfigErrorText, FixedMessages) {
  // The words after "io: " are the system's own text for the error code; the other kinds put a
  // fixed prefix before the given detail or have no detail.
  EXPECT_EQ(ConfigError::io(std::make_error_code(std::errc::permission_denied)).to_string(),
            "io: Permission denied");
  EXPECT_EQ(ConfigError::parse("x").to_string(), "parse: x");
  EXPECT_EQ(ConfigError::serialize("y").to_string(), "serialize: y");
  EXPECT_EQ(ConfigError::invalid_key().to_string(), "invalid identity key");
  EXPECT_EQ(ConfigError::hash("z").to_string(), "password hashing failed: z");
  EXPECT_EQ(ConfigError::no_config_dir().to_string(), "no config directory available");
  EXPECT_EQ(ConfigError::unsafe("w").to_string(), "unsafe: w");
  // Converting to the general error type must not change the text.
  EXPECT_EQ(ConfigError::hash("z").to_error().to_string(), "password hashing failed: z");
}

}  // namespace
}  // namespace tervalon::config
