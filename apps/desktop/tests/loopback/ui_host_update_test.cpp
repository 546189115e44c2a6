// Self-update against an HTTPS server on 127.0.0.1 that the test starts, with signatures made by
// minisign: what is found, what is installed, and what is refused with the installed copy left
// as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tervalon/testing/child_process.h"
#include "tervalon/base/encoding.h"
#include "ui_host/update_verify.h"
#include "ui_host/updater.h"

namespace tervalon::desktop::updates {
namespace {

namespace fs = std::filesystem;

// The file is sized first and then read in one go, so its whole content sits in memory. That suits
// the artifact, the key and the signatures; digest() reads in pieces instead.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  std::string out(fs::file_size(p, ec), '\0');
  if (ec) return {};
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// A BLAKE2b digest of a file, read in pieces (the program is large).
std::string digest(const fs::path& p) {
  // No key and a 32-byte result, so two digests are equal when the files are byte for byte the
  // same.
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  // The last read comes up short and puts the stream in a failed state, which ends the loop.
  // gcount() keeps the stale rest of the buffer out of the hash: a file of 2.5 MiB is hashed as 1
  // MiB, 1 MiB and 0.5 MiB. When the size is an exact multiple of the buffer, a last round adds 0
  // bytes and changes nothing.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  unsigned char out[32];
  crypto_generichash_final(&st, out, sizeof out);
  return encoding::hex_encode(out);
}

// Replaces whatever the file held. The stream closes on return, so the bytes are written out
// before minisign or the server opens the file.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 0 means that the shell ran and the command succeeded. The command goes through the shell, which
// is why the callers put their paths in single quotes.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The updater takes the public key and the signature as the whole minisign text file in base64.
// The text itself has base64 lines, so the signature bytes end up encoded twice.
std::string b64(std::string_view s) {
  return encoding::base64_encode(encoding::as_bytes(s), encoding::Base64::Standard);
}

// Line `n` (from 0) of a text file replaced.
std::string with_line(const std::string& text, int n, const std::string& line) {
  // Each line is stored without its line break and gets one back at the end, so a text that lacked
  // the final line break gains it. at() throws if `n` is past the last line.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  lines.at(static_cast<std::size_t>(n)) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& text, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// Keys, server, artifact and signatures are made once for the whole suite, as they are slow to set
// up. The tests keep apart by giving their manifests and install folders names of their own.
class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process number keeps runs at the same time apart. Removing the folder first clears what
    // an earlier process with the same number may have left.
    dir_ = fs::temp_directory_path() / ("tervalon-update-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "srv");
    fs::create_directories(dir_ / "state");
    // -W makes keys without a password, so that signing later does not stop to ask for one. Only
    // key.pub is given to the updater; "other" exists to make signatures it must refuse.
    for (const char* k : {"key", "other"}) {
      std::string cmd = "minisign -G -W -p '" + (dir_ / k).string() + ".pub' -s '" +
                        (dir_ / k).string() + ".sec' > /dev/null";
      ASSERT_EQ(sh(cmd), 0) << cmd;
    }
    // The server prints its port once its certificates are written.
    int out[2];
    // Close-on-exec keeps both ends out of the child except where one is passed on as its standard
    // output. The test closes its own writing end after the start, or the read below would not see
    // the end of the pipe if the server died.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    server_ = tervalon::testing::ChildProcess::start(
        {"/usr/bin/python3", TERVALON_DESKTOP_SOURCE_DIR "/tests/fixtures/update/https_server.py",
         (dir_ / "srv").string(), (dir_ / "state").string()},
        {.fds = {{1, out[1]}}});
    ::close(out[1]);
    std::string port;
    // Blocks until the server has printed a full line. If it exits first, read() returns 0 and the
    // port stays empty, which the check below reports.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port.push_back(c);
    ::close(out[0]);
    ASSERT_FALSE(port.empty()) << "the test server did not start";
    origin_ = "https://127.0.0.1:" + port;

    // The artifact: some hundred kilobytes that are not the program.
    std::string artifact(300'000, '\0');
    // A fixed pattern gives the same bytes in every run, with neighbours that differ: byte 1 is
    // 7919 >> 5 = 247, and byte 2 is 494, which keeps its low eight bits, 238.
    for (std::size_t i = 0; i < artifact.size(); ++i)
      artifact[i] = static_cast<char>((i * 7919) >> 5);
    // The artifact has to be on disk before the calls to sign(), since minisign reads it from
    // there.
    spit(dir_ / "srv/tervalon-desktop-0.7.0", artifact);
    artifact_ = artifact;
    // All five signatures are for this one file and differ only in the suffix. The one without a
    // suffix is the good one; -l makes minisign sign the file itself instead of its hash.
    sign("tervalon-desktop-0.7.0", "key", "");
    sign("tervalon-desktop-0.7.0", "key", "-l", ".legacy");
    sign("tervalon-desktop-0.7.0", "other", "", ".other");
    // Properly signed, but as another version.
    sign("tervalon-desktop-0.7.0", "key", "", ".as-0.6.5", "tervalon 0.6.5");
    // The signature is valid, but its trusted comment names no version, so the updater cannot tell
    // which release was signed.
    sign("tervalon-desktop-0.7.0", "key", "", ".unnamed", "timestamp:1765000000");
  }

  static void TearDownTestSuite() {
    // The server goes first, as it works in the folder that is removed next.
    server_.stop();
    fs::remove_all(dir_);
  }

  // Writes the signature beside the file as file + suffix + ".minisig", so the suffix ".other"
  // gives tervalon-desktop-0.7.0.other.minisig. The comment given with -t is covered by a
  // signature too, which is what lets the updater rely on the version in it.
  static void sign(const std::string& file, const std::string& key, const std::string& flags,
                   const std::string& suffix = "", const std::string& comment = "tervalon 0.7.0") {
    std::string cmd = "minisign -S " + flags + " -s '" + (dir_ / key).string() + ".sec' -m '" +
                      (dir_ / "srv" / file).string() + "' -x '" +
                      (dir_ / "srv" / file).string() + suffix + ".minisig' -t '" + comment + "' > /dev/null";
    ASSERT_EQ(sh(cmd), 0) << cmd;
  }

  // A manifest under /<name>/latest.json.
  std::string manifest(const std::string& name, const std::string& version,
                       const std::string& url, const std::string& signature) {
    // A second call with the same name overwrites the first manifest. The only platform listed is
    // the one settings() asks for, and an empty signature is written as an empty string.
    fs::create_directories(dir_ / "srv" / name);
    nlohmann::json m = {{"version", version},
                        {"notes", "Faster and safer"},
                        {"pub_date", "2026-12-01T12:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", url}, {"signature", b64(signature)}}}}}};
    spit(dir_ / "srv" / name / "latest.json", m.dump(2));
    return origin_ + "/" + name + "/latest.json";
  }

  // A copy of the program to update, in a folder of its own.
  fs::path installed_copy(const std::string& name) {
    // With nothing else in the folder, a test can count its entries afterwards to find temporary
    // files left behind.
    fs::path folder = dir_ / ("install-" + name);
    fs::create_directories(folder);
    fs::path copy = folder / "tervalon-desktop";
    fs::copy_file(fs::path(TERVALON_BINARY_DIR) / "apps/desktop/tervalon-desktop", copy,
                  fs::copy_options::overwrite_existing);
    return copy;
  }

  Settings settings(const std::string& endpoint, const fs::path& copy) {
    Settings s;
    s.endpoint = endpoint;
    s.public_key = b64(slurp(dir_ / "key.pub"));
    s.current_version = "0.6.0";
    s.executable = copy;
    s.platform = "linux-x86_64";
    s.ca_file = (dir_ / "state/ca.pem").string();
    return s;
  }

  // One entry for each line the server has logged. The log covers the whole suite, so tests
  // compare the count before and after instead of expecting a fixed number. If there is no log
  // yet, the list is empty.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "state/requests.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static std::string signature(const std::string& suffix = "") {
    return slurp(dir_ / "srv" / ("tervalon-desktop-0.7.0" + suffix + ".minisig"));
  }
  std::string artifact_url() const { return origin_ + "/tervalon-desktop-0.7.0"; }

  // The set-up is static and googletest makes a new fixture object for each test, so what they
  // share has to be static as well.
  static inline fs::path dir_;
  static inline tervalon::testing::ChildProcess server_;
  static inline std::string origin_;
  static inline std::string artifact_;
};

// Goes the whole way from check to installed file, once for each of the two minisign formats. The
// suffix also names the folder and the manifest, so the second round starts from a fresh copy of
// the program.
TEST_F(UpdateTest, ANewerSignedVersionIsInstalledOverTheProgram) {
  for (std::string suffix : {"", ".legacy"}) {
    SCOPED_TRACE(suffix.empty() ? "prehashed signature" : "legacy signature");
    fs::path copy = installed_copy("ok" + suffix);
    Updater updater(settings(manifest("ok" + suffix, "0.7.0", artifact_url(), signature(suffix)), copy));
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is a newer version.
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->to_json(), (Json{{"version", "0.7.0"},
                                         {"currentVersion", "0.6.0"},
                                         {"date", "2026-12-01T12:00:00Z"},
                                         {"body", "Faster and safer"}}));

    std::vector<Json> events;
    auto done = updater.download_and_install([&](const Json& e) { events.push_back(e); });
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(slurp(copy), artifact_);
    // HTTP carries no file mode, so the updater itself has to make the new file executable.
    EXPECT_TRUE((fs::status(copy).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file stays behind";

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", artifact_.size()}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::size_t received = 0;
    // Leaves out the first and the last event. The number of chunks depends on how the data
    // arrives, so only the kinds and the sum, 300,000 bytes, are checked.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, artifact_.size());
  }
}

TEST_F(UpdateTest, NoUpdateAndNoRequestWithoutAnEndpointOrKey) {
  // No file is made here, because none of the cases gets as far as an install.
  fs::path copy = dir_ / "not-replaced";
  std::string endpoint = manifest("none", "0.7.0", artifact_url(), signature());
  // manifest() writes straight to disk and causes no request, so the count taken here is a true
  // baseline.
  auto before = requests().size();
  struct Case {
    const char* name;
    Settings s;
  } cases[] = {
      {"no endpoint", settings("", copy)},
      {"no key", [&] { auto s = settings(endpoint, copy); s.public_key.clear(); return s; }()},
      {"a debug build", [&] { auto s = settings(endpoint, copy); s.enabled = false; return s; }()},
  };
  // A missing setting counts as "no update" and not as an error, while an install with no update
  // found does fail. The manifest offers a good 0.7.0, so only the setting stands in the way.
  for (auto& c : cases) {
    Updater updater(c.s);
    auto found = updater.check();
    ASSERT_TRUE(found) << c.name << ": " << found.error().to_string();
    EXPECT_FALSE(*found) << c.name;
    EXPECT_FALSE(updater.download_and_install({})) << c.name;
  }
  EXPECT_EQ(requests().size(), before) << "nothing was fetched";
}

TEST_F(UpdateTest, OlderOrEqualVersionsAreNoUpdate) {
  fs::path copy = dir_ / "not-replaced";
  // 0.6.0-rc.1 comes before 0.6.0, and build metadata does not count, so 0.6.0+build.7 equals the
  // installed version. In 0.1.12 the second number decides, 1 against 6, whatever follows.
  for (std::string v : {"0.6.0", "0.5.9", "0.6.0-rc.1", "0.6.0+build.7", "0.1.12"}) {
    Updater updater(settings(manifest("old", v, artifact_url(), signature()), copy));
    auto found = updater.check();
    ASSERT_TRUE(found) << v << ": " << found.error().to_string();
    EXPECT_FALSE(*found) << v;
    EXPECT_FALSE(updater.download_and_install({})) << v;
  }
}

// Each case spoils one thing in an update that would otherwise install, and names a part of the
// message it expects. This way a refusal for some other reason fails the test.
TEST_F(UpdateTest, RefusedUpdatesLeaveTheProgramAsItWas) {
  // A copy of the artifact with one byte flipped, signed as the original was.
  std::string flipped = artifact_;
  // One bit is enough: the size stays the same, so only the signature check can tell the two files
  // apart.
  flipped[flipped.size() / 2] ^= 0x01;
  spit(dir_ / "srv/flipped", flipped);
  // The other key's signature presented under this key's number.
  std::string ours = signature(), theirs = signature(".other");
  auto raw_ours = *encoding::base64_decode(line_of(ours, 1), encoding::Base64::Standard);
  auto raw_theirs = *encoding::base64_decode(line_of(theirs, 1), encoding::Base64::Standard);
  // The decoded line is 2 bytes of algorithm, 8 bytes of key number and 64 bytes of signature.
  // Copying bytes 2 to 9 gets past the comparison of key numbers, so the signature itself has to
  // be what fails.
  std::copy(raw_ours.begin() + 2, raw_ours.begin() + 10, raw_theirs.begin() + 2);
  std::string posing = with_line(theirs, 1, encoding::base64_encode(raw_theirs, encoding::Base64::Standard));
  std::string http_origin = "http" + origin_.substr(5);

  struct Case {
    std::string name;
    std::string url;
    std::string signature;
    // The two flags spoil the way to the manifest, so these cases fail in check() and not in the
    // install.
    bool endpoint_over_http = false;
    bool other_authority = false;
    std::string error;  // a part of the refusal
  } cases[] = {
      {"one flipped byte", origin_ + "/flipped", ours, false, false, "does not match its contents"},
      {"another key", artifact_url(), theirs, false, false, "signed with another key"},
      {"another key under our key's number", artifact_url(), posing, false, false, "does not match its contents"},
      {"tampered trusted comment", artifact_url(), with_line(ours, 2, "trusted comment: tervalon 9.9.9"), false, false, "trusted comment"},
      {"no signature", artifact_url(), "", false, false, "not a minisign signature"},
      {"signed as an older version", artifact_url(), signature(".as-0.6.5"), false, false, "does not name version 0.7.0"},
      {"signed without a version", artifact_url(), signature(".unnamed"), false, false, "does not name version 0.7.0"},
      {"artifact over plain http", http_origin + "/tervalon-desktop-0.7.0", ours, false, false, "HTTPS only"},
      {"manifest over plain http", artifact_url(), ours, true, false, "HTTPS only"},
      {"certificate that does not verify", artifact_url(), ours, false, true, "cannot download"},
  };
  // One installed copy serves every case: each must leave it exactly as it was.
  fs::path copy = installed_copy("refused");
  const std::string before = digest(copy);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "refused-" + std::to_string(n++);
    // The manifest says 0.7.0 in every case, so the comparison with the installed 0.6.0 does not
    // end the test early.
    std::string endpoint = manifest(name, "0.7.0", c.url, c.signature);
    if (c.endpoint_over_http) endpoint = http_origin + endpoint.substr(origin_.size());
    Settings s = settings(endpoint, copy);
    if (c.other_authority) s.ca_file = (dir_ / "state/other-ca.pem").string();
    Updater updater(s);
    auto requests_before = requests().size();

    // A refusal may come from the check or from the install. Either will do, as long as the
    // message fits and the installed copy is unchanged.
    std::string error;
    auto found = updater.check();
    if (!found) {
      error = found.error().to_string();
    } else {
      ASSERT_TRUE(*found);
      std::vector<Json> events;
      auto done = updater.download_and_install([&](const Json& e) { events.push_back(e); });
      ASSERT_FALSE(done);
      error = done.error().to_string();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(digest(copy), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);
    // Plain HTTP is turned down before anything is sent, and with an unknown authority the TLS
    // handshake fails before a request can follow. The other cases do fetch the manifest, so their
    // count may grow.
    if (c.endpoint_over_http || c.other_authority) {
      EXPECT_EQ(requests().size(), requests_before) << "no request reached the server";
    }
  }
}

TEST_F(UpdateTest, AnInstallThatCannotWriteSaysWhy) {
  fs::path copy = dir_ / "gone/tervalon-desktop";
  fs::create_directories(copy.parent_path());
  Updater updater(settings(manifest("gone", "0.7.0", artifact_url(), signature()), copy));
  ASSERT_TRUE(updater.check());
  // The folder is there during the check and gone before the install, so the failure comes from
  // writing and not from finding the update.
  fs::remove_all(copy.parent_path());
  auto done = updater.download_and_install({});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().to_string().find("cannot install the update: the folder " +
                                          copy.parent_path().string() + " cannot be written"),
            std::string::npos)
      << done.error().to_string();
}

TEST(Version, SemanticVersionPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"0.5.9", "0.6.0-alpha", "0.6.0-alpha.1", "0.6.0-alpha.beta",
                           "0.6.0-beta", "0.6.0-beta.2", "0.6.0-beta.11", "0.6.0-rc.1",
                           "0.6.0", "0.6.1", "0.10.0", "1.0.0", "10.0.0"};
  // Comparing neighbours covers the rules in turn: numbers compare as numbers (beta.2 before
  // beta.11, 0.6.1 before 0.10.0), a number comes before a word (alpha.1 before alpha.beta), and a
  // pre-release comes before its release.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = Version::parse(ordered[i]), b = Version::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(*Version::parse("0.6.0+build.5"), *Version::parse("0.6.0"));
  // Among these are leading zeros, empty parts and a missing third number. The last one is 2^64,
  // one more than a 64-bit unsigned number can hold, and must be refused instead of wrapping to 0.
  for (const char* bad : {"", "0.6", "0.6.0.1", "v0.6.0", "01.6.0", "0.6.0-", "0.6.0-01",
                          "0.6.0+", "0.6.x", "-1.0.0", "0.6.0-a..b", "18446744073709551616.0.0"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

}  // namespace
}  // namespace tervalon::desktop::updates
