/*
 * Exercises the partner address book on three levels: `History` reading and saving
 * `partners.json`, the credential store that can hold passwords in place of that file, and the
 * partner commands sent through a `Dispatcher`. The book tests write or build a book, load it,
 * change it, then compare both the answers and what lies on disk. The command tests go through a
 * `Fixture`, which has to write the book before `setup` runs and then calls commands by name. The
 * presence test swaps the shell's clock for `VirtualTime`, so a timeout is reached by moving a
 * number, not by waiting. Environment changes made by `without_secret_service` last for the whole
 * process, so it runs before a test's first load.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "application/dispatcher.h"
#include "state/history.h"
#include "shell/partners.h"
#include "application/setup.h"
#include "shell_test_app.h"

namespace tervalon::desktop::shell {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// Outside the keyring test, the store talks to a session bus that is not there (or to the test's
// own bus on which nothing provides a Secret Service): the real libsecret path of a desktop
// without one, and no bus is ever started by a test.
void without_secret_service() {
  // Either variable means the runner has already arranged a bus, so its address must stay.
  // Otherwise the address is overwritten even if the desktop session had set one, which keeps the
  // tests away from the real keyring of whoever runs them.
  if (!std::getenv("TERVALON_TEST_KEYRING") && !std::getenv("TERVALON_TEST_BUS_WITHOUT_SECRETS")) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tervalon-test-bus", 1);
  }
}

// Uses `lstat`, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type bits and keeps the permission, set-id and sticky bits, which lets callers compare with
// plain values such as 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The defaults describe a plain recent: no star, no group, time 0. The cap test relies on this,
// since a star or a group is what exempts a partner from being dropped there.
Partner partner(std::string id, std::uint64_t t = 0, bool fav = false, std::string group = "") {
  Partner p;
  p.id = std::move(id);
  p.last_connected_ms = t;
  p.favorite = fav;
  p.group = std::move(group);
  return p;
}

// A set makes the comparison independent of the book's order. It would also hide a repeated id, so
// tests that care about order or repeats compare `ids()` itself.
std::set<std::string> ids_of(History& h) {
  auto v = h.ids();
  return {v.begin(), v.end()};
}

// Each case writes a file, loads it, checks the list, then records two partners. The two records
// matter: the first save is what moves an unreadable file aside, the second shows that this
// happens once.
TEST(ShellPartnerBook, LoadTableAndTheUnreadableFileKeptAside) {
  without_secret_service();
  // Left without its closing brace so that a case can append more fields before closing the
  // object. It holds just the fields whose absence makes a book unreadable, plus nothing optional.
  const std::string min = R"({"id":"123456789","name":"n","os":"linux","lastConnectedMs":5)";
  struct Case {
    std::string file;
    int partners;  // -1: unreadable
  };
  // One bad entry makes the whole book unreadable; the good partner next to it is not salvaged, as
  // in the case with `}, 5]`. Unknown keys and a null password are accepted, while a null alias is
  // not. Times must be written as unsigned integers: 1.0 is refused although its value is whole,
  // and 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"[]", 0},
      {"[" + min + "}]", 1},
      {"[" + min + R"(,"extra":[1,{"x":null}],"password":null}])", 1},
      {" [ ] \n", 0},
      {"{}", -1},
      {"[" + min + R"(,"id":"987654321"}])", -1},  // a key given twice
      {R"([{"id":"1","name":"n","os":"o"}])", -1},  // no lastConnectedMs
      {R"([{"id":"1","name":"n","lastConnectedMs":1}])", -1},  // no os
      {R"([{"id":"1","name":"n","os":"o","lastConnectedMs":-1}])", -1},
      {R"([{"id":"1","name":"n","os":"o","lastConnectedMs":1.5}])", -1},
      {R"([{"id":"1","name":"n","os":"o","lastConnectedMs":1.0}])", -1},
      {R"([{"id":"1","name":"n","os":"o","lastConnectedMs":"1"}])", -1},
      {R"([{"id":"1","name":"n","os":"o","lastConnectedMs":18446744073709551616}])", -1},
      {"[" + min + R"(,"alias":null}])", -1},
      {"[" + min + R"(,"favorite":"true"}])", -1},
      {"[" + min + R"(,"macAddresses":["aa",1]}])", -1},
      {"[" + min + R"(,"password":5}])", -1},
      {"[" + min + "}, 5]", -1},
      {"[" + min + "}", -1},
      {"[" + min + "}] x", -1},
      {"[\"\xff\"]", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    write_file(tmp.path() / "partners.json", c.file);
    ::chmod((tmp.path() / "partners.json").c_str(), 0644);
    // The file has mode 0644 here. Being readable by others does not stop the book from being
    // used; being writable by them does, which the next test covers.
    auto h = History::load(tmp.path());
    auto list = h.list();
    // An unreadable book gives an empty list and no error, so the application can still start.
    ASSERT_EQ(list.size(), c.partners < 0 ? 0u : static_cast<std::size_t>(c.partners));
    if (c.partners == 1) {
      // Shows the defaults filled in for the fields that `min` leaves out, and that the extra keys
      // and the password of the third case do not reach the page.
      const Json want = Json::parse(
          R"({"id":"123456789","name":"n","os":"linux","alias":"","favorite":false,"group":"",)"
          R"("note":"","lastConnectedMs":5,"hasPassword":false,"canWake":false})");
      EXPECT_EQ(list[0].to_json(), want);
      EXPECT_EQ(list[0].to_json().dump(), want.dump());  // key order too
    }
    EXPECT_EQ(read_file(tmp.path() / "partners.json"), c.file) << "loading never writes";

    // The first change causes a save. For an unreadable book the old file has to be moved before
    // the new one takes its name, or the user's data would be overwritten.
    h.record("555666777", "box", "linux", {});
    const auto aside = tmp.path() / "partners.json.unreadable";
    if (c.partners < 0) {
      EXPECT_EQ(read_file(aside), c.file);
      // The original was 0644, so the copy set aside is tightened too: it may contain passwords.
      EXPECT_EQ(mode_of(aside), 0600u);
      EXPECT_EQ(ids_of(h), (std::set<std::string>{"555666777"}));
    } else {
      EXPECT_FALSE(std::filesystem::exists(aside));
    }
    // Only the first save sets the old file aside.
    h.record("555666778", "box", "linux", {});
    // A second move would replace the user's original with the book just saved, which holds only
    // 555666777.
    if (c.partners < 0) {
      EXPECT_EQ(read_file(aside), c.file);
    }
  }
}

// The content is valid in each case, so an empty list can only come from the file's type, mode or
// owner. The test then checks that the next save leaves a private regular file of the current user
// in its place.
TEST(ShellPartnerBook, ABookOtherUsersCouldHaveWrittenIsNotUsedAndSetAside) {
  without_secret_service();
  const std::string book = R"([{"id":"123456789","name":"n","os":"linux","lastConnectedMs":5}])";
  using Path = const std::filesystem::path&;
  struct Case {
    const char* name;
    std::function<void(Path)> spoil;
    // False for the FIFO, which has no stored bytes that could be compared after it was set aside.
    bool regular;
    bool needs_root;
  };
  const Case cases[] = {
      {"writable by all", [](Path p) { ::chmod(p.c_str(), 0666); }, true, false},
      {"writable by the group", [](Path p) { ::chmod(p.c_str(), 0620); }, true, false},
      // Would block the start for ever if it were opened as a file.
      {"a FIFO",
       [](Path p) {
         // `mkfifo` fails when the name exists, so the written book has to go first.
         std::filesystem::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       false, false},
      {"another user's", [](Path p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A skip ends the whole test and not just this turn of the loop. The case that needs root is
    // therefore last in the table; one placed after it would not run for an ordinary user.
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    TempDir tmp;
    const auto file = tmp.path() / "partners.json";
    write_file(file, book);
    ::chmod(file.c_str(), 0600);
    c.spoil(file);

    // Loading runs on its own thread so that a blocking open fails the test and does not hang it.
    // The returned `History` is built directly on the heap, and the future carries only the
    // pointer to it.
    auto loading = std::async(std::launch::async, [&] {
      return std::unique_ptr<History>(new History(History::load(tmp.path())));
    });
    // The future's destructor waits for the thread, so a plain failure would still hang when
    // leaving the scope. Opening the FIFO for writing releases a reader blocked in `open`, and
    // closing it at once gives that reader end of file.
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));  // lets the stuck reader end
      FAIL() << "loading blocked";
    }
    auto h = loading.get();
    EXPECT_TRUE(h->list().empty());

    // The save must end with a fresh file. Writing into the existing one would keep the wrong mode
    // or owner, or send the book into the FIFO.
    h->record("555666777", "box", "linux", {});
    EXPECT_EQ(ids_of(*h), (std::set<std::string>{"555666777"}));
    EXPECT_EQ(mode_of(file), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The refused book is kept for the user byte for byte, not thrown away.
    if (c.regular) EXPECT_EQ(read_file(tmp.path() / "partners.json.unreadable"), book);
  }
}

TEST(ShellPartnerBook, SavedBytesAreThePrettyBookWithMode0600AndNoTemporaryLeft) {
  without_secret_service();
  TempDir tmp;
  const auto file = tmp.path() / "partners.json";
  {
    auto h = History::load(tmp.path());
    // A change that alters nothing still saves, which is how an empty book comes to be written as
    // `[]` without a final newline.
    h.change([](std::vector<Partner>&) {});
    EXPECT_EQ(read_file(file), "[]");
    EXPECT_EQ(mode_of(file), 0600u);
  }
  ::umask(022);
  // The umask set above would leave a file created with the usual 0666 readable by all (0644). The
  // 0600 expected below must therefore come from the save itself.
  auto h = History::load(tmp.path());
  // The two partners cover opposite shapes: one with addresses and no password, one with a
  // password and no addresses. The texts contain quotes, a newline, a tab and non-ASCII letters to
  // pin down the escaping.
  h.change([](std::vector<Partner>& book) {
    Partner a = partner("office-mac.local", 1700000000123, true, "Büro ✓");
    a.name = "Zoë \"Mac\"\n";
    a.os = "macos";
    a.alias = "日本";
    a.note = "tab\there";
    a.mac_addresses = {"aa:bb:cc:dd:ee:ff", "00-11-22-33-44-55"};
    book.push_back(a);
    Partner kept = partner("123456789");
    kept.has_password = true;
    kept.password = "kept \"here\"";
    book.push_back(kept);
  });
  // Compared byte for byte: two spaces of indent, fixed key order, UTF-8 written as it is, control
  // characters escaped. `macAddresses` is present even when empty, whereas `password` appears, as
  // the last key, only for a partner that has one.
  const std::string want =
      "[\n"
      "  {\n"
      "    \"id\": \"office-mac.local\",\n"
      "    \"name\": \"Zoë \\\"Mac\\\"\\n\",\n"
      "    \"os\": \"macos\",\n"
      "    \"alias\": \"日本\",\n"
      "    \"favorite\": true,\n"
      "    \"group\": \"Büro ✓\",\n"
      "    \"note\": \"tab\\there\",\n"
      "    \"lastConnectedMs\": 1700000000123,\n"
      "    \"hasPassword\": false,\n"
      "    \"macAddresses\": [\n"
      "      \"aa:bb:cc:dd:ee:ff\",\n"
      "      \"00-11-22-33-44-55\"\n"
      "    ]\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"123456789\",\n"
      "    \"name\": \"\",\n"
      "    \"os\": \"\",\n"
      "    \"alias\": \"\",\n"
      "    \"favorite\": false,\n"
      "    \"group\": \"\",\n"
      "    \"note\": \"\",\n"
      "    \"lastConnectedMs\": 0,\n"
      "    \"hasPassword\": true,\n"
      "    \"macAddresses\": [],\n"
      "    \"password\": \"kept \\\"here\\\"\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(read_file(file), want);
  EXPECT_EQ(mode_of(file), 0600u);
  // The book is written under this name first and then takes its final name, so a leftover would
  // mean that the last step was not done.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "partners.json.tmp"));
  // What was written reads back the same.
  auto again = History::load(tmp.path());
  EXPECT_EQ(to_json(again.list()), to_json(h.list()));

  // A link planted where the temporary file goes is replaced, never followed.
  const auto victim = tmp.path() / "victim";
  // If the save opened the link and wrote through it, the book would land in `victim` and its text
  // would be lost. The checks after the record show that the link is gone and that the book itself
  // was still saved.
  write_file(victim, "keep me");
  std::filesystem::create_symlink(victim, tmp.path() / "partners.json.tmp");
  h.record("987654321", "n", "o", {});
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_NE(read_file(file).find("987654321"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "partners.json.tmp"));
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(ShellPartnerBook, SaveFailureKeepsTheChangeInMemoryAndTheOldFile) {
  without_secret_service();
  TempDir tmp;
  auto h = History::load(tmp.path());
  h.record("111222333", "a", "o", {});
  const std::string before = read_file(tmp.path() / "partners.json");
  // A folder where the temporary file goes cannot be replaced, whoever runs the test.
  std::filesystem::create_directories(tmp.path() / "partners.json.tmp" / "x");
  // The folder has a child, so neither unlinking nor removing an empty directory clears the name.
  // The record still returns normally: a failed save does not undo the change or reach the caller.
  h.record("444555666", "b", "o", {});
  EXPECT_EQ(read_file(tmp.path() / "partners.json"), before);
  // Memory is now ahead of the disk. The file has only 111222333, while the running book has both
  // partners.
  EXPECT_EQ(ids_of(h), (std::set<std::string>{"111222333", "444555666"}));
}

TEST(ShellPartnerBook, RecentsCapDropsTheOldestPlainRecentsOnly) {
  without_secret_service();
  TempDir tmp;
  auto h = History::load(tmp.path());
  // Makes 50 plain recents: 48 named p00 to p47 with times 100 to 147, then `zz` and `aa` at time
  // 5. The starred and the grouped partner have time 0, older than all of them, so they would go
  // first if the cap did not exempt them.
  h.change([](std::vector<Partner>& book) {
    book.push_back(partner("starred", 0, true));
    book.push_back(partner("grouped", 0, false, "Work"));
    for (int i = 0; i < 48; ++i) book.push_back(partner(fmt::format("p{:02}", i), 100 + i));
    book.push_back(partner("zz", 5));
    book.push_back(partner("aa", 5));
  });
  h.record("new", "n", "o", {"aa:bb:cc:dd:ee:ff"});  // the 51st plain recent
  auto ids = ids_of(h);
  // 52 entries before the record and 53 with it, less the one dropped. The two exempt partners do
  // not count towards the 50.
  EXPECT_EQ(ids.size(), 52u);
  EXPECT_FALSE(ids.contains("aa")) << "equal times: the smaller id goes first";
  for (const char* kept : {"zz", "starred", "grouped", "new", "p00"}) EXPECT_TRUE(ids.contains(kept)) << kept;
  // Compares the order as well as the ids, and shows that the dropped partner is gone from the
  // file too.
  EXPECT_EQ(History::load(tmp.path()).ids(), h.ids());

  // A record with no addresses keeps the ones known; new ones replace them.
  h.record("new", "n2", "o2", {});
  auto list = h.list();
  // `list()` puts the latest connection first, whereas the stored book seen through `read` below
  // still has this partner at its end.
  EXPECT_EQ(list[0].id, "new");
  // The page is told only that waking is possible. The addresses themselves are seen by reading
  // the book directly.
  EXPECT_TRUE(list[0].can_wake);
  EXPECT_EQ(list[0].name, "n2");
  h.read([](const std::vector<Partner>& book) {
    EXPECT_EQ(book.back().mac_addresses, std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
  });
}

// These run twice: without a Secret Service (no session bus, or one where nothing provides it)
// and, in the keyring test, with one. A saved password is never lost, and a partner shows one
// exactly when it can be read back.
bool keyring() { return std::getenv("TERVALON_TEST_KEYRING") != nullptr; }

// A plain search in the raw bytes, so the text has to match the saved form, including the one
// space after a key's colon.
bool file_holds(const std::filesystem::path& file, std::string_view text) {
  return read_file(file).find(text) != std::string::npos;
}

// A folder's "partners.json" holding `text`, read with whatever store the run has.
std::filesystem::path book_in(const TempDir& tmp, std::string_view text) {
  // Called here so that a test starting from a written book needs no call of its own before it
  // loads.
  without_secret_service();
  const auto file = tmp.path() / "partners.json";
  write_file(file, text);
  return file;
}

// What the page is told.
bool shows_password(History& h, std::string_view id) {
  for (const auto& p : h.list()) {
    if (p.id == id) return p.has_password;
  }
  // A missing partner is a failure of its own. Returning just false would let an `EXPECT_FALSE`
  // pass for a partner that had been lost.
  ADD_FAILURE() << "no partner " << id;
  return false;
}

TEST(ShellPartnerBook, ASavedPasswordSurvivesAReloadWithOrWithoutASecretService) {
  without_secret_service();
  TempDir tmp;
  const auto file = tmp.path() / "partners.json";
  {
    auto h = History::load(tmp.path());
    h.record("123456789", "n", "o", {});
    h.record("222333444", "m", "o", {});
    h.set_password("123456789", "hunter2-Sekret");
    EXPECT_TRUE(shows_password(h, "123456789"));
    // Read back in the same session first; the next block loads the book anew, so the password
    // then has to come from the file or the store and not from memory.
    EXPECT_EQ(h.password("123456789"), "hunter2-Sekret");
    // Only the store, or else the book (private to the user), holds it.
    EXPECT_EQ(file_holds(file, "\"password\": \"hunter2-Sekret\""), !keyring());
    EXPECT_EQ(mode_of(file), 0600u);
    // Counts the files in the whole folder that contain the secret, which also catches a temporary
    // or set-aside file that still has it. One copy is right without a store, none with one.
    int copies = 0;
    for (const auto& content : testing::all_file_contents(tmp.path())) {
      copies += content.find("hunter2") != std::string::npos;
    }
    EXPECT_EQ(copies, keyring() ? 0 : 1);
  }
  {
    auto h = History::load(tmp.path());
    for (const auto& p : h.list()) EXPECT_EQ(p.has_password, p.id == "123456789") << p.id;
    EXPECT_EQ(h.password("123456789"), "hunter2-Sekret");
    EXPECT_EQ(h.password("222333444"), std::nullopt);
    // Another change keeps it where it is.
    h.record("222333444", "m", "o", {});
    // Recording a different partner rewrites the whole file. Without a store the password must be
    // carried along in that save, and with one it must not slip back into the file.
    EXPECT_EQ(file_holds(file, "hunter2-Sekret"), !keyring());
    // An empty optional means forget: the password leaves the file or the store, and the partner
    // stays in the book.
    h.set_password("123456789", std::nullopt);
    EXPECT_FALSE(file_holds(file, "hunter2"));
    // The opening quote is part of the search, so the `hasPassword` key, which remains, does not
    // match.
    EXPECT_FALSE(file_holds(file, "\"password\""));
  }
  auto h = History::load(tmp.path());
  for (const auto& p : h.list()) EXPECT_FALSE(p.has_password) << p.id;
  EXPECT_EQ(h.password("123456789"), std::nullopt);
}

TEST(ShellPartnerBook, APasswordFoundInTheFileStaysThereUntilAStoreTakesIt) {
  TempDir tmp;
  // One with the flag, one a hand-written book gave without it: both are saved passwords.
  const auto file =
      book_in(tmp, R"([{"id":"123456789","name":"n","os":"o","lastConnectedMs":7,)"
                   R"("hasPassword":true,"password":"old-plain-pw"},)"
                   R"({"id":"555666777","name":"k","os":"o","lastConnectedMs":5,"password":"pw-3"},)"
                   R"({"id":"222333444","name":"m","os":"o","lastConnectedMs":3}])");
  // The second turn starts from what the first one left behind. Without a store that is a file
  // still holding the passwords; with one, a file without them, so the same answers must then come
  // from the store.
  for (int run = 0; run < 2; ++run) {
    auto h = History::load(tmp.path());
    EXPECT_TRUE(shows_password(h, "123456789")) << run;
    EXPECT_TRUE(shows_password(h, "555666777")) << run;
    EXPECT_FALSE(shows_password(h, "222333444")) << run;
    EXPECT_EQ(h.password("123456789"), "old-plain-pw") << run;
    EXPECT_EQ(h.password("555666777"), "pw-3") << run;
    EXPECT_EQ(h.password("222333444"), std::nullopt);
    // Moved to the store when there is one, and the book rewritten without it.
    EXPECT_EQ(file_holds(file, "old-plain-pw"), !keyring()) << run;
    if (keyring()) {
      EXPECT_EQ(h.credentials().get("123456789"), "old-plain-pw");
    }
    h.record("222333444", "m", "o", {});
    // The starting text has no space after the colon, so this form can match only once the save
    // has rewritten the book with the password still in it.
    EXPECT_EQ(file_holds(file, "\"password\": \"pw-3\""), !keyring()) << run;
  }
  auto h = History::load(tmp.path());
  // Forgetting works for both kinds, the one with the flag and the one without it, and the reload
  // below shows that neither comes back.
  h.set_password("123456789", std::nullopt);
  h.set_password("555666777", std::nullopt);
  EXPECT_FALSE(file_holds(file, "\"password\""));
  auto again = History::load(tmp.path());
  for (const auto& p : again.list()) EXPECT_FALSE(p.has_password) << p.id;
  EXPECT_EQ(again.password("123456789"), std::nullopt);
  EXPECT_EQ(again.password("555666777"), std::nullopt);
}

TEST(ShellPartnerBook, AStorePasswordThatIsNotThereDoesNotCountButTheFileKeepsItsWord) {
  TempDir tmp;
  // Saved in the store of an earlier run, which this run's store does not have.
  const auto file = book_in(tmp, R"([{"id":"987654321","name":"n","os":"o","lastConnectedMs":7,)"
                                 R"("hasPassword":true}])");
  auto h = History::load(tmp.path());
  // The flag in the file is a claim about a store, and the page is shown a password only if one
  // can be read. Offering it otherwise would promise a login without typing that then fails.
  EXPECT_FALSE(shows_password(h, "987654321"));
  EXPECT_EQ(h.password("987654321"), std::nullopt);
  // Forces a save while the password cannot be found. Writing the page's answer, false, into the
  // file here would lose the flag for good.
  h.record("111222333", "m", "o", {});
  EXPECT_FALSE(shows_password(h, "987654321"));
  EXPECT_TRUE(file_holds(file, "\"hasPassword\": true")) << "for a run whose store has it";
  // Saving one anew makes it count again.
  h.set_password("987654321", "fresh-pw");
  EXPECT_TRUE(shows_password(h, "987654321"));
  EXPECT_EQ(History::load(tmp.path()).password("987654321"), "fresh-pw");
}

// Run by the keyring test, under a session bus of its own with an unlocked keyring.
TEST(ShellPartnerKeyring, PasswordsGoToTheSecretServiceAndBack) {
  if (!std::getenv("TERVALON_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring test's session";
  TempDir tmp;
  const auto file = tmp.path() / "partners.json";
  write_file(file, R"([{"id":"123456789","name":"n","os":"o","lastConnectedMs":7,)"
                   R"("hasPassword":true,"password":"moved-pw"}])");
  // The same store object is given to both loads, so the test can look into it and change it
  // without going through the book.
  auto store = system_credential_store();
  {
    // Nothing is recorded in this block: loading moves the password into the store and removes it
    // from the file.
    auto h = History::load(tmp.path(), store);
    EXPECT_EQ(read_file(file).find("moved-pw"), std::string::npos);
    EXPECT_EQ(store->get("123456789"), "moved-pw");
    EXPECT_TRUE(store->has("123456789"));
  }
  auto h = History::load(tmp.path(), store);
  EXPECT_TRUE(h.list()[0].has_password);
  EXPECT_EQ(h.password("123456789"), "moved-pw");
  // Saving again replaces the stored password, and the accented letters have to survive the trip
  // as UTF-8.
  h.set_password("123456789", "ünïcode pw");
  EXPECT_EQ(h.password("123456789"), "ünïcode pw");
  // A short search text is enough: `hasPassword` does not contain it, and the test's passwords do.
  EXPECT_EQ(read_file(file).find("pw"), std::string::npos);
  // Gone from the store behind the book's back: no longer offered, once it was looked for.
  store->remove("123456789");
  EXPECT_FALSE(store->has("123456789"));
  EXPECT_EQ(h.password("123456789"), std::nullopt);
  EXPECT_FALSE(h.list()[0].has_password);
  // Saving after the loss must bring the flag back, so the earlier miss is not remembered for
  // good.
  h.set_password("123456789", "again-pw");
  EXPECT_TRUE(h.list()[0].has_password);
  h.set_password("123456789", std::nullopt);
  EXPECT_EQ(store->get("123456789"), std::nullopt);
  EXPECT_FALSE(h.list()[0].has_password);
}

// The partner commands through the dispatcher, on an application set up from a temporary folder.
struct Fixture {
  // Members are destroyed in reverse order: the dispatcher first, then this reference to the
  // state, the application, and the folder last. The files therefore stay in place while the
  // others shut down.
  TempDir tmp;
  TestApp app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;

  // With no text given, no book is written and the application starts with an empty one. A given
  // text must be on disk before `setup`, which is where the history is loaded.
  explicit Fixture(std::optional<std::string> book = std::nullopt) {
    without_secret_service();
    if (book) {
      std::filesystem::create_directories(tmp.path() / "cfg");
      write_file(tmp.path() / "cfg" / "partners.json", *book);
    }
    SetupHooks hooks;
    // Answers for one variable and reports the rest as unset, so settings in the environment of
    // whoever runs the tests do not leak into the application.
    hooks.env = [dir = tmp.path() / "cfg"](std::string_view name) -> std::optional<std::string> {
      if (name == "TERVALON_CONFIG_DIR") return dir.string();
      return std::nullopt;
    };
    hooks.bridge.computer_name = [] { return std::string("box"); };
    hooks.bridge.lan_addrs = [](std::uint16_t) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
    hooks.bridge.restart_rendezvous = [] {};
    // Never the real host: it would bind 0.0.0.0:21118 and open this machine's display.
    hooks.start_hosting = [](AppHandle&, std::shared_ptr<AppState>) -> Task<void> { co_return; };
    // `setup` runs on the application's main thread while this one waits. The optional gives the
    // lambda somewhere to put a result that does not exist yet.
    std::optional<Result<std::shared_ptr<AppState>>> out;
    EXPECT_TRUE(app.run_on_main_blocking([&] { out = setup(app, std::vector<std::string>{}, hooks); }));
    state = out->value();
    dispatcher = std::make_unique<Dispatcher>(app, state);
  }
  testing::CallResult call(std::string command, Json args = Json::object()) {
    return testing::call(*dispatcher, app, std::move(command), std::move(args));
  }
  std::filesystem::path book() const { return state->config_dir / "partners.json"; }
  // Asks through the command, so a test sees what the page would see. An unknown id gives JSON
  // null, which the tables use to say that a partner must not exist. Inside the fixture this name
  // hides the free function `partner`.
  Json partner(const std::string& id) {
    const Json list = *call("partners_list").reply;
    for (const auto& p : list) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }
};

TEST(ShellPartnerCommands, PartnerKeyTable) {
  struct Case {
    std::string typed;
    std::optional<std::string> key;
  };
  // Input made up of digits, spaces and hyphens is taken as a device number and must come to nine
  // digits that do not start with 0. Other text passes as a host name, so 123-456-78x is kept with
  // its hyphens. The limit of 255 applies after trimming: the last case types 257 characters and
  // is accepted.
  const Case cases[] = {
      {"  123-456-789 ", "123456789"},
      {"123 456 789", "123456789"},
      {"\u3000123456789\u00a0", "123456789"},
      {"12345", std::nullopt},
      {"012345678", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1234567890", std::nullopt},
      {"12 34\u3000", std::nullopt},
      {"office-Mac.local", "office-Mac.local"},
      {" 10.0.0.5:7000 ", "10.0.0.5:7000"},
      {"123-456-78x", "123-456-78x"},
      {std::string(255, 'h'), std::string(255, 'h')},
      {std::string(256, 'h'), std::nullopt},
      {" " + std::string(255, 'h') + " ", std::string(255, 'h')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(partner_key(c.typed), c.key);
  }
  // The limit counts characters, not bytes: three of these accented letters take six bytes in
  // UTF-8, and the emoji counts as one although it takes four. Trimming comes first and knows
  // Unicode spaces such as U+2003.
  EXPECT_EQ(trim_and_cut("  éèêë  ", 3), "éèê");
  EXPECT_EQ(trim_and_cut("\u2003a😀b\u2003", 2), "a😀");
  EXPECT_EQ(trim_and_cut(" ab ", 60), "ab");
}

// The rows share one application and run in order, so many expectations rest on the rows before
// them. Inserting or moving a row can change what later ones should see.
TEST(ShellPartnerCommands, AddUpdateRemoveTable) {
  Fixture f;
  // Read from the running configuration, because the row that adds this machine itself needs the
  // id that `setup` ended up with.
  const std::string own = f.state->config->lock()->device_id;
  struct Case {
    std::string command;
    Json args;
    std::string error;       // "" for success
    std::string id;          // the partner looked at afterwards
    Json want;               // its fields of interest, or null for absent
  };
  // One character over the limit for an alias. The row that uses it expects 60 to remain, and its
  // group of 41 to be cut to 40: text that is too long is shortened, not refused.
  const std::string a61(61, 'a');
  // Blank fields mean different things. Adding a known partner again with a blank alias keeps
  // `Büro`, but a blank group clears `Work`. In an update, null or a missing key leaves a field
  // alone, an empty text clears it, and an unknown key is ignored. Updating or removing an unknown
  // id succeeds and changes nothing.
  const Case cases[] = {
      {"partner_add", {{"target", " 123-456-789 "}, {"alias", " Büro "}, {"group", " Work "}}, "",
       "123456789", {{"alias", "Büro"}, {"group", "Work"}, {"lastConnectedMs", 0}}},
      {"partner_add", {{"target", "123456789"}, {"alias", "  "}, {"group", ""}}, "", "123456789",
       {{"alias", "Büro"}, {"group", ""}}},
      {"partner_add", {{"target", "12345"}, {"alias", ""}, {"group", ""}}, std::string(kEnterDeviceId),
       "12345", nullptr},
      {"partner_add", {{"target", "012345678"}, {"alias", ""}, {"group", ""}},
       std::string(kEnterDeviceId), "012345678", nullptr},
      {"partner_add", {{"target", config::format_device_id(own)}, {"alias", ""}, {"group", ""}},
       std::string(kOwnDeviceId), own, nullptr},
      {"partner_add", {{"target", "office-mac.local"}, {"alias", a61}, {"group", std::string(41, 'g')}},
       "", "office-mac.local", {{"alias", std::string(60, 'a')}, {"group", std::string(40, 'g')}}},
      {"partner_update", {{"id", "123456789"}, {"change", {{"favorite", true}}}}, "", "123456789",
       {{"alias", "Büro"}, {"favorite", true}, {"group", ""}}},
      {"partner_update", {{"id", "123456789"}, {"change", {{"note", "  n  "}, {"alias", nullptr}}}}, "",
       "123456789", {{"note", "n"}, {"alias", "Büro"}}},
      {"partner_update", {{"id", "123456789"}, {"change", {{"note", "  "}, {"alias", ""}, {"x", 1}}}},
       "", "123456789", {{"note", ""}, {"alias", ""}, {"favorite", true}}},
      {"partner_update", {{"id", "123456789"}, {"change", {{"favorite", "yes"}}}},
       "invalid args `change` for command `partner_update`: invalid type: string, expected a boolean",
       "123456789", {{"favorite", true}}},
      {"partner_update", {{"id", "nobody"}, {"change", {{"favorite", true}}}}, "", "nobody", nullptr},
      {"partner_remove", {{"id", "office-mac.local"}}, "", "office-mac.local", nullptr},
      {"partner_remove", {{"id", "nobody"}}, "", "123456789", {{"favorite", true}}},
      {"partner_forget_password", {{"id", "123456789"}}, "", "123456789", {{"hasPassword", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Taken before the call so that a refused command can be shown to leave the file untouched. It
    // is empty while no book has been saved yet, and the comparison is then left out.
    const std::string before = std::filesystem::exists(f.book()) ? read_file(f.book()) : "";
    auto r = f.call(c.command, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.reply) << r.reply.error();
      // A successful change answers with the whole list, so the page does not have to ask again.
      EXPECT_EQ(*r.reply, *f.call("partners_list").reply);
      EXPECT_EQ(History::load(f.state->config_dir).list().size(), r.reply->size()) << "saved";
    } else {
      EXPECT_EQ(r.reply.error(), c.error);
      if (!before.empty()) EXPECT_EQ(read_file(f.book()), before);
    }
    Json p = f.partner(c.id);
    if (c.want.is_null()) {
      EXPECT_TRUE(p.is_null()) << p.dump();
    } else {
      // Only the fields named in the row are compared; the others may have been set by earlier
      // rows.
      for (const auto& [k, v] : c.want.items()) EXPECT_EQ(p[k], v) << k;
    }
  }
}

TEST(ShellPartnerCommands, ImportTableExportRoundTripAndWake) {
  // The spaces around the name are deliberate: loading keeps them and importing trims, which is
  // how a later check can tell that the import touched this partner.
  Fixture f(R"([{"id":"123456789","name":" Mac ","os":"macos","lastConnectedMs":9,"favorite":true,)"
            R"("alias":"A","group":"G","note":"N","macAddresses":["aa:bb:cc:dd:ee:ff"]}])");
  const auto dir = f.tmp.path();
  const std::string book = read_file(f.book());

  const std::string refused(kNotAnAddressBook);
  struct Bad {
    std::string content;
    std::string error;
  };
  // Import is all or nothing, so a single bad entry refuses the file. Malformed UTF-8 has its own
  // error: the byte c3 opens a two-byte character, and 28 cannot continue it. The last case is a
  // valid empty array padded to two bytes over the limit, so only its size can be the reason.
  const Bad bad[] = {
      {R"({"id":"1"})", refused},
      {R"([{"name":"x"}])", refused},
      {R"([{"id":"123456789","favorite":"true"}])", refused},
      {R"([{"id":"123456789","name":null}])", refused},
      {R"([{"id":"123456789","id":"223456789"}])", refused},
      {R"([{"id":"123456789","macAddresses":"aa"}])", refused},
      {R"([{"id":5}])", refused},
      {R"([{"id":"123456789"}] [])", refused},
      {R"([{"id":"123456789"})", refused},
      {"", refused},
      {std::string("[{\"id\":\"\xc3\x28\"}]"), std::string(kNotUtf8)},
      {"[" + std::string(kMaxAddressBookBytes, ' ') + "]", refused},
  };
  for (const auto& b : bad) {
    // Shortened because one of the contents is as large as the size limit.
    SCOPED_TRACE(b.content.substr(0, 60));
    write_file(dir / "in.json", b.content);
    auto r = f.call("partners_import", {{"path", (dir / "in.json").string()}});
    EXPECT_EQ(r.reply.error(), b.error);
    EXPECT_EQ(read_file(f.book()), book);
  }
  // A path that does not exist gives the system's text, while a folder, which does exist, is
  // refused as not being an address book.
  for (const auto& [path, want] : {std::pair{dir / "missing.json", std::string("No such file or directory (os error 2)")},
                                   std::pair{dir, refused}}) {
    auto r = f.call("partners_import", {{"path", path.string()}});
    EXPECT_EQ(r.reply.error(), want);
  }
  EXPECT_EQ(read_file(f.book()), book);

  // Export then import into the same book: nothing added (the stored name is re-trimmed only).
  ASSERT_TRUE(f.call("partners_export", {{"path", (dir / "out.json").string()}}).reply);
  const std::string exported = read_file(dir / "out.json");
  // Connection times and password flags belong to this machine and stay out of a file meant to be
  // passed on.
  EXPECT_EQ(exported.find("lastConnectedMs"), std::string::npos);
  EXPECT_EQ(exported.find("hasPassword"), std::string::npos);
  EXPECT_EQ(exported.back(), ']');
  auto round = f.call("partners_import", {{"path", (dir / "out.json").string()}});
  ASSERT_TRUE(round.reply) << round.reply.error();
  // The reply is a pair: the new list, then the number of partners added. Updating a known partner
  // does not count.
  EXPECT_EQ((*round.reply)[1], 0);
  EXPECT_EQ(f.partner("123456789")["name"], "Mac");
  EXPECT_EQ(f.partner("123456789")["lastConnectedMs"], 9);

  // An existing partner without "name": name, os and star kept, alias/group/note cleared;
  // a new one with its id typed with spaces; a repeated entry added once; a key-less one skipped.
  write_file(dir / "in.json", R"([{"id":"123456789","favorite":false,"macAddresses":["11:11:11:11:11:11"]},)"
                              R"({"id":"222 333 444","password":"x","lastConnectedMs":5,"hasPassword":true},)"
                              R"({"id":"222333444","alias":" second ","name":"  "},)"
                              R"({"id":"12345"},)"
                              R"({"id":"host.example","macAddresses":["1","2","3","4","5","6","7","8","9"]}])");
  auto r = f.call("partners_import", {{"path", (dir / "in.json").string()}});
  ASSERT_TRUE(r.reply) << r.reply.error();
  // Five entries add two partners: 222333444 and host.example. The first entry updates a known
  // one, the third repeats the second, and 12345 yields no key.
  EXPECT_EQ((*r.reply)[1], 2);
  EXPECT_EQ((*r.reply)[0], *f.call("partners_list").reply);
  const Json old = f.partner("123456789");
  EXPECT_EQ(old["name"], "Mac");
  EXPECT_EQ(old["os"], "macos");
  EXPECT_EQ(old["alias"], "");
  EXPECT_EQ(old["group"], "");
  EXPECT_EQ(old["note"], "");
  // The entry says false, yet the star stays: an import does not take a star away.
  EXPECT_EQ(old["favorite"], true);
  const Json added = f.partner("222333444");
  // The repeated entry is applied on top of the first, so its trimmed alias wins while the partner
  // is counted once.
  EXPECT_EQ(added["alias"], "second");
  EXPECT_EQ(added["name"], "");
  // The entry brought a time, a password and a flag. None of them is taken from an imported file.
  EXPECT_EQ(added["lastConnectedMs"], 0);
  EXPECT_EQ(added["hasPassword"], false);
  EXPECT_TRUE(f.partner("12345").is_null());
  // Passwords and addresses are not part of the page's list, so the stored book is read directly.
  f.state->history.read([](const std::vector<Partner>& b) {
    for (const auto& p : b) {
      EXPECT_FALSE(p.password.has_value());
      // Known addresses win over imported ones; the entry's 11:11:11:11:11:11 is dropped.
      if (p.id == "123456789") EXPECT_EQ(p.mac_addresses, std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
      // Nine addresses were given and eight are kept.
      if (p.id == "host.example") EXPECT_EQ(p.mac_addresses.size(), 8u);
    }
  });
  EXPECT_EQ(read_file(f.book()).find("\"x\""), std::string::npos);

  // Wake-on-LAN through a sender that keeps what it is given.
  struct Keep final : transport::wol::DatagramSender {
    // Shared because the sender object belongs to the code that opened it; the test holds its own
    // reference and can still read the datagrams after the sender is gone.
    std::shared_ptr<std::vector<std::pair<std::vector<std::uint8_t>, std::uint16_t>>> sent;
    bool send_to(std::span<const std::uint8_t> d, const boost::asio::ip::udp::endpoint& to) override {
      sent->emplace_back(std::vector<std::uint8_t>(d.begin(), d.end()), to.port());
      return true;
    }
  };
  auto sent = std::make_shared<std::vector<std::pair<std::vector<std::uint8_t>, std::uint16_t>>>();
  transport::wol::WakeEnvironment env;
  env.open_sender = [sent]() -> Result<std::unique_ptr<transport::wol::DatagramSender>> {
    auto k = std::make_unique<Keep>();
    k->sent = sent;
    return k;
  };
  // With no local addresses, the number of datagrams does not depend on the network of the machine
  // running the test.
  env.lan_addresses = [] { return std::vector<boost::asio::ip::address_v4>{}; };
  EXPECT_EQ(wake_partner(*f.state, "123456789", env), Json(nullptr));
  ASSERT_EQ(sent->size(), 6u);
  // A wake packet is six bytes of 0xff followed by the hardware address 16 times: 6 + 16 * 6 =
  // 102. Index 6 is therefore the first byte of the address, aa.
  EXPECT_EQ(sent->front().first.size(), 102u);
  EXPECT_EQ(sent->front().first[6], 0xaa);
  // A known partner without addresses and an unknown id give the same error.
  EXPECT_EQ(wake_partner(*f.state, "222333444", env).error(), transport::wol::kNoAddressError);
  EXPECT_EQ(wake_partner(*f.state, "nobody", env).error(), transport::wol::kNoAddressError);

  // No rendezvous client: presence is null.
  auto presence = f.call("partners_presence");
  ASSERT_TRUE(presence.reply);
  // Null means that presence is unknown, which differs from an empty list, where nobody is online.
  EXPECT_TRUE(presence.reply->is_null());
}

// The parent folders do not exist and are not created by the export. The caller gets the system's
// message with its number.
TEST(ShellPartnerCommands, ExportToAnUnwritablePathGivesTheSystemText) {
  Fixture f;
  auto r = f.call("partners_export", {{"path", (f.tmp.path() / "no" / "such" / "x.json").string()}});
  EXPECT_EQ(r.reply.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tervalon::desktop::shell

namespace tervalon::desktop::shell {
namespace {

// Time that moves only when the test moves it: a sleeper wakes once its deadline has passed.
class VirtualTime {
 public:
  // The timer never expires by itself; only `advance` ends the wait, by cancelling it. `as_tuple`
  // turns that cancellation into a returned error code, so waking up is not an exception. Even a
  // sleep of zero waits for the next `advance`.
  Task<void> sleep(std::chrono::milliseconds d) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      // The deadline is fixed from the virtual time at this moment, so a test must know that the
      // sleep has begun before it moves the time. The counter and the notification serve that
      // purpose.
      sleepers_.push_back({now_ + d, timer});
      ++started_;
      cv_.notify_all();
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      // A deadline equal to the new time counts as reached. With a sleep of 5000 ms begun at 0,
      // moving by 4999 leaves it waiting and 1 more wakes it.
      if (s.deadline > now_) return false;
      // The cancel is posted to the timer's executor, not made from the test's thread. Where that
      // executor runs one handler at a time, it cannot fall between registering the sleeper and
      // starting its wait; a cancel that finds no wait pending has no effect and the sleeper would
      // stay asleep. The copied pointer keeps the timer alive after its entry is erased.
      asio::post(s.timer->get_executor(), [t = s.timer] { t->cancel(); });
      return true;
    });
  }
  // Waits up to 5 s of real time for `n` sleeps to have begun since construction, and returns
  // false if they have not. Sleeps that already ended still count.
  bool wait_started(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= n; });
  }

 private:
  struct Sleeper {
    std::chrono::milliseconds deadline;
    std::shared_ptr<asio::steady_timer> timer;
  };
  // Guards the time, the sleepers and the counter, which the test's thread and the application's
  // thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds now_{0};
  std::vector<Sleeper> sleepers_;
  int started_ = 0;
};

TEST(ShellPartnerCommands, PresenceThroughTheRendezvousClientOnTheShellsClock) {
  // `None` has no query to offer, `Drops` ends the query without an answer, and `Silent` leaves it
  // pending so that only the timeout can end the call.
  enum class Client { None, Answers, Drops, Silent };
  struct Case {
    std::string name;
    std::string book;
    Client client;
    std::vector<std::string> answer;  // what the server says
    Json reply;
    std::vector<std::string> asked;   // empty: no query at all
  };
  auto entry = [](const std::string& id) {
    return R"({"id":")" + id + R"(","name":"","os":"","lastConnectedMs":1})";
  };
  // Only two of the five ids are device numbers: the others are a host name, a number that is too
  // short and one that starts with 0. The query must contain just those two, in the book's order,
  // as `valid` states.
  const std::string mixed = "[" + entry("987654321") + "," + entry("host.example") + "," +
                            entry("123456789") + "," + entry("12345") + "," +
                            entry("012345678") + "]";
  const std::string hosts = "[" + entry("host.example") + "," + entry("10.0.0.7") + "]";
  const std::vector<std::string> valid = {"987654321", "123456789"};
  // Null and an empty list are kept apart: no client, a dropped query and a timeout give null, and
  // an answer naming nobody gives an empty list. With only host names there is nothing to ask, so
  // no query is sent, but whether a client exists still decides between the two.
  const std::vector<Case> cases = {
      {"no client", mixed, Client::None, {}, nullptr, {}},
      {"one online", mixed, Client::Answers, {"123456789"}, Json::array({"123456789"}), valid},
      {"none online", mixed, Client::Answers, {}, Json::array(), valid},
      {"the server's list as given", mixed, Client::Answers, {"123456789", "987654321"},
       Json::array({"123456789", "987654321"}), valid},
      {"dropped", mixed, Client::Drops, {}, nullptr, valid},
      {"silent", mixed, Client::Silent, {}, nullptr, valid},
      {"only host names", hosts, Client::Answers, {"x"}, Json::array(), {}},
      {"only host names, no client", hosts, Client::None, {}, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.book);
    const std::string before = read_file(f.book());
    auto time = std::make_shared<VirtualTime>();
    // Replaced after `setup` and before the command, so the timeout of the presence call is
    // measured on the test's clock.
    f.state->clock.sleep = [time](std::chrono::milliseconds d) { return time->sleep(d); };
    // The query is recorded on the application's side and read by the test's thread, hence the
    // lock.
    auto asked = std::make_shared<Locked<std::vector<std::vector<std::string>>>>();
    f.state->bridge.presence = [&c, asked]() -> std::optional<PresenceQuery> {
      if (c.client == Client::None) return std::nullopt;
      return [&c, asked](std::vector<std::string> ids)
                 -> Task<std::optional<std::vector<std::string>>> {
        // Recorded before the behaviours part, so that dropped and silent queries are counted as
        // well.
        asked->lock()->push_back(ids);
        if (c.client == Client::Answers) co_return c.answer;
        if (c.client == Client::Silent) {
          asio::steady_timer never(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return std::nullopt;
      };
    };
    // The call blocks until there is a reply. In the silent case this thread has to stay free to
    // move the time.
    auto answer = std::async(std::launch::async, [&] { return f.call("partners_presence"); });
    if (c.client == Client::Silent) {
      // Moving the time before the sleep is registered would shift the deadline: begun at 4999, a
      // sleep of 5000 would end at 9999, and the last step of 1 ms would never wake it.
      ASSERT_TRUE(time->wait_started(1));
      time->advance(std::chrono::milliseconds(4999));
      f.app.drain();
      // This is real time: a short grace in which an answer given too early would show up.
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
          << "answered before 5 s had passed";
      time->advance(std::chrono::milliseconds(1));
    }
    auto r = answer.get();
    ASSERT_TRUE(r.reply) << r.reply.error();
    EXPECT_EQ(*r.reply, c.reply);
    EXPECT_EQ(r.replies, 1);
    auto queries = *asked->lock();
    if (c.asked.empty()) {
      EXPECT_TRUE(queries.empty());
    } else {
      // Exactly one query, with exactly these ids; a retry would show as a second entry.
      EXPECT_EQ(queries, std::vector<std::vector<std::string>>{c.asked});
    }
    // Asking for presence leaves the saved book as it was.
    EXPECT_EQ(read_file(f.book()), before);
  }
}

}  // namespace
}  // namespace tervalon::desktop::shell
