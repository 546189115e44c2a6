/*
 * Exercises the X11 clipboard against a real X server, with the xclip program as the other party.
 * Most tests start their own server, open the clipboard under test on it, and move data both ways:
 * xclip.copy() followed by snapshot(), and set() followed by xclip.paste(). Content is compared
 * after each transfer, and several tests also check that the fingerprint returned by set() matches
 * the one a later snapshot carries. The last two tests need no server and cover the URI list
 * functions and the error for a display that cannot be opened.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "private_server.h"
#include "support/image_files.h"
#include "tervalon/clipboard/clipboard.h"
#include "tervalon/clipboard/image.h"
#include "tervalon/clipboard/x11_pasteboard.h"
#include "tervalon/x11/connection.h"

namespace tervalon::clipboard {
namespace {

using namespace std::chrono_literals;

// xclip on the test's own display: the independent side of every round trip.
struct Xclip {
  std::string display;
  // The xclip processes started by copy(). They must go on running to serve their data, so copy()
  // returns without waiting for them and keeps their handles here.
  std::vector<tervalon::testing::ChildProcess> owners;

  // Puts the program name and common options in front of args and connects the two descriptors to
  // the child's stdin and stdout. The caller still has to close its own copies.
  tervalon::testing::ChildProcess spawn(std::vector<std::string> args, int in_fd, int out_fd) {
    args.insert(args.begin(), {"xclip", "-display", display, "-selection", "clipboard"});
    return tervalon::testing::ChildProcess::start(
        args, {.fds = {{0, in_fd}, {1, out_fd}}});
  }

  // xclip takes the clipboard with `data` as `target` and serves it until it loses it.
  void copy(const std::string& target, const std::vector<std::uint8_t>& data) {
    int in[2];
    // Close-on-exec matters here: a child that inherited the write end of its own input pipe would
    // never see the end of the data.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto c = tervalon::x11::Connection::open(display);
    ASSERT_TRUE(c);
    Atom clipboard = c->atom("CLIPBOARD");
    // The present owner is noted before xclip starts, so that the loop below does not take an
    // earlier copy, or the clipboard under test, for the new one.
    Window before = XGetSelectionOwner(c->get(), clipboard);
    // With -quiet xclip stays in the foreground, so the process started here is the one that
    // serves the data.
    owners.push_back(spawn({"-quiet", "-t", target, "-i"}, in[0], null));
    ::close(in[0]);
    ::close(null);
    // A write may accept only part of the data, and a pipe holds far less than the megabytes some
    // tests send, so the loop continues from where the last write stopped.
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(in[1], data.data() + done, data.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Ownership changes some time after the input ends. Returning earlier would let the caller's
    // next snapshot read the previous content.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Window now = XGetSelectionOwner(c->get(), clipboard);
      if (now != None && now != before) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "xclip did not take the clipboard";
  }

  // What a paste into xclip gives for `target`.
  std::vector<std::uint8_t> paste(const std::string& target) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The parent's copy of the write end is closed right after this; while it stayed open, the
    // read loop would never reach the end of the data.
    auto xclip = spawn({"-t", target, "-o"}, null, out[1]);
    ::close(out[1]);
    ::close(null);
    std::vector<std::uint8_t> data;
    char buf[65536];
    // The output is drained before the wait, since a child blocked on a full pipe could not exit.
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      data.insert(data.end(), buf, buf + n);
    }
    ::close(out[0]);
    // A missing exit status becomes -1, which WIFEXITED does not accept as a normal exit, so a
    // timeout fails the check below.
    const int status = xclip.wait(60s).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip -o -t " << target;
    return data;
  }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The plain pattern is regular and compresses well. The noisy one takes bits 16 to 23 of a linear
// congruential generator, which wraps at 32 bits and starts from a fixed seed, so the image is the
// same on each run.
RgbaImage test_image(std::size_t w, std::size_t h, bool noisy = false) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(w * h * 4)};
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < img.rgba.size(); ++i) {
    seed = seed * 1103515245 + 12345;
    img.rgba[i] = noisy ? static_cast<std::uint8_t>(seed >> 16)
                        : static_cast<std::uint8_t>((i * 7 + i / 4) & 0xff);
  }
  // Full opacity means that a decoder which premultiplies and then divides again loses nothing, so
  // images can be compared exactly.
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  return img;
}

struct X11ClipboardTest : ::testing::Test {
  // A failure is recorded here and returned as an empty optional, so each test has to assert the
  // result before using it.
  std::optional<Clipboard> open(const std::string& display) {
    auto p = x11_pasteboard(display);
    EXPECT_TRUE(p) << p.error().to_string();
    if (!p) return std::nullopt;
    return Clipboard(std::move(*p));
  }
};

TEST_F(X11ClipboardTest, TextRoundTripsWithXclip) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Xclip xclip{server.name()};
  auto board = open(server.name());
  ASSERT_TRUE(board);
  EXPECT_FALSE(board->snapshot()) << "a new server's clipboard is empty";

  const std::string copied = "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93\nline two";
  xclip.copy("UTF8_STRING", bytes(copied));
  auto snap = board->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(std::holds_alternative<Text>(snap->content));
  EXPECT_EQ(std::get<Text>(snap->content).text, copied);

  // The euro sign lies outside Latin-1, so this text needs the UTF-8 target to arrive whole.
  const std::string ours = "from us \xe2\x82\xac";
  auto fp = board->set(ClipContent{Text{ours}});
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_EQ(*fp, ClipContent{Text{ours}}.fingerprint());
  EXPECT_EQ(text(xclip.paste("UTF8_STRING")), ours);
  auto again = board->snapshot();
  ASSERT_TRUE(again);
  // Reading back what we own must give the fingerprint that set() returned, which lets a caller
  // recognise its own copy.
  EXPECT_EQ(again->fingerprint, *fp);

  // Latin-1 text is offered as STRING too; text beyond Latin-1 is not.
  ASSERT_TRUE(board->set(ClipContent{Text{"caf\xc3\xa9"}}));
  // The accented letter is stored as c3 a9 and has to be converted to the single Latin-1 byte e9.
  EXPECT_EQ(xclip.paste("STRING"), (std::vector<std::uint8_t>{'c', 'a', 'f', 0xe9}));
  std::string targets = text(xclip.paste("TARGETS"));
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/plain;charset=utf-8"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  }
}

TEST_F(X11ClipboardTest, LatinOneStringIsReadAsUtf8) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Xclip xclip{server.name()};
  auto board = open(server.name());
  ASSERT_TRUE(board);
  // The Latin-1 byte e4 must come back as the two UTF-8 bytes c3 a4.
  xclip.copy("STRING", {'n', 0xe4, 'h', 'e'});
  auto snap = board->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::get<Text>(snap->content).text, "n\xc3\xa4he");
}

TEST_F(X11ClipboardTest, PngRoundTripsWithXclip) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Xclip xclip{server.name()};
  auto board = open(server.name());
  ASSERT_TRUE(board);
  RgbaImage img = test_image(37, 21);
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  xclip.copy("image/png", *png);
  auto snap = board->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(std::holds_alternative<RgbaImage>(snap->content));
  // The snapshot hands out decoded pixels although xclip offered PNG bytes.
  EXPECT_EQ(std::get<RgbaImage>(snap->content), img);

  RgbaImage other = test_image(16, 9);
  auto other_png = encode_png(other);
  ASSERT_TRUE(other_png);
  auto fp = board->set(ClipContent{Image{16, 9, *other_png}});
  ASSERT_TRUE(fp) << fp.error().to_string();
  auto pasted = xclip.paste("image/png");
  auto decoded = decode_png(pasted);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // Compared as pixels, so this does not depend on the PNG bytes being passed on unchanged.
  EXPECT_EQ(*decoded, other);
  auto again = board->snapshot();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, *fp);
}

TEST_F(X11ClipboardTest, TiffIsReadWhenOffered) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Xclip xclip{server.name()};
  auto board = open(server.name());
  ASSERT_TRUE(board);
  RgbaImage img = test_image(8, 4);
  auto tiff = testing::write_tiff(8, 4, 4, 2 /* unassociated alpha */, img.rgba, 2 /* RGB */);
  xclip.copy("image/tiff", tiff);
  auto snap = board->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(std::holds_alternative<RgbaImage>(snap->content));
  // Exact equality is possible because alpha is 255 throughout; with partial alpha, the way
  // through premultiplied values can shift a colour by rounding.
  EXPECT_EQ(std::get<RgbaImage>(snap->content), img);
}

TEST_F(X11ClipboardTest, FileListsRoundTripWithXclip) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Xclip xclip{server.name()};
  auto board = open(server.name());
  ASSERT_TRUE(board);
  // Of the five lines three survive: the comment and the http address are dropped, localhost
  // counts as this machine, and percent escapes are decoded to raw bytes, so %C3%A9 becomes one
  // accented letter.
  xclip.copy("text/uri-list",
             bytes("# copied\r\nfile:///tmp/a%20b/c.txt\r\nfile://localhost/etc/hosts\r\n"
                   "http://example.invalid/x\r\nfile:///home/%C3%A9t%C3%A9\r\n"));
  auto snap = board->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(std::holds_alternative<Files>(snap->content));
  EXPECT_EQ(std::get<Files>(snap->content).paths,
            (std::vector<std::filesystem::path>{"/tmp/a b/c.txt", "/etc/hosts",
                                                "/home/\xc3\xa9t\xc3\xa9"}));

  // The names contain a space, a non-ASCII letter and a literal percent sign, which have to leave
  // as %20, %C3%A9 and %25.
  Files ours{{"/srv/my files/r\xc3\xa9sum\xc3\xa9.pdf", "/tmp/100%.txt"}};
  auto fp = board->set(ClipContent{ours});
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_EQ(text(xclip.paste("text/uri-list")),
            "file:///srv/my%20files/r%C3%A9sum%C3%A9.pdf\r\nfile:///tmp/100%25.txt\r\n");
  // This target holds the same URIs in another frame: the word copy on the first line, plain line
  // feeds as separators and none at the end, where the URI list ends each line with CR LF.
  EXPECT_EQ(text(xclip.paste("x-special/gnome-copied-files")),
            "copy\nfile:///srv/my%20files/r%C3%A9sum%C3%A9.pdf\nfile:///tmp/100%25.txt");
  auto again = board->snapshot();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Files>(again->content), ours);
  EXPECT_EQ(again->fingerprint, *fp);
}

// Selections too large for one X property are sent in pieces under the INCR protocol, with the
// reader asking for the next piece by deleting the last.
TEST_F(X11ClipboardTest, LargeTransfersUseIncrBothWays) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Xclip xclip{server.name()};
  auto board = open(server.name());
  ASSERT_TRUE(board);
  // The odd 17 bytes leave a partial piece at the end. Each 61st byte depends on its offset
  // (offset 61 holds j, since 61 % 26 is 9), so lost or exchanged pieces change the text.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 61) big[i] = static_cast<char>('a' + i % 26);
  xclip.copy("UTF8_STRING", bytes(big));
  auto snap = board->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::get<Text>(snap->content).text, big);

  // Reversing gives a different text of the same length, so content left over from the first
  // transfer cannot pass for the second.
  std::reverse(big.begin(), big.end());
  ASSERT_TRUE(board->set(ClipContent{Text{big}}));
  EXPECT_EQ(text(xclip.paste("UTF8_STRING")), big);

  // A large image (noise does not compress) as PNG, out and back in.
  RgbaImage noisy = test_image(700, 500, true);
  auto png = encode_png(noisy);
  ASSERT_TRUE(png);
  // The image has 1,050,000 noisy colour bytes, just above the 1,048,576 required here; the
  // constant alpha adds next to nothing after compression.
  ASSERT_GT(png->size(), 1u << 20);
  ASSERT_TRUE(board->set(ClipContent{Image{700, 500, *png}}));
  auto pasted = xclip.paste("image/png");
  // Here the bytes themselves must match, so the PNG given to set() is served as it is and not
  // encoded again.
  EXPECT_EQ(pasted, *png);
  xclip.copy("image/png", pasted);
  auto back = board->snapshot();
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RgbaImage>(back->content), noisy);
}

TEST_F(X11ClipboardTest, AnotherProgramsCopyReplacesOurs) {
  TERVALON_START_X_SERVER(server, 320, 240);
  Xclip xclip{server.name()};
  auto board = open(server.name());
  ASSERT_TRUE(board);
  ASSERT_TRUE(board->set(ClipContent{Text{"ours"}}));
  // Returns only once the owner has changed from our window to xclip's, so the snapshot below has
  // to come from the new owner.
  xclip.copy("UTF8_STRING", bytes("theirs"));
  auto snap = board->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::get<Text>(snap->content).text, "theirs");
  // And ours again after a new write.
  ASSERT_TRUE(board->set(ClipContent{Text{"ours again"}}));
  EXPECT_EQ(text(xclip.paste("UTF8_STRING")), "ours again");
}

TEST(X11UriList, ParsesOnlyLocalFileUris) {
  // Two of the entries survive. The form with a single slash is accepted and %2F becomes a real
  // slash. Another host, an invalid escape, an encoded NUL, a comment, an empty line and an escape
  // cut off at the end are each skipped without spoiling the rest.
  auto paths = x11::parse_uri_list(
      "file:///a\nfile:/b%2Fc\r\nfile://otherhost/x\nfile:///bad%zz\nfile:///nul%00x\n"
      "#file:///comment\n\nfile:///tail%");
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/a", "/b/c"}));
  // Characters with a meaning in a URI have to be escaped, or the parser would cut or misread the
  // path: # becomes %23, ? becomes %3F and % becomes %25.
  EXPECT_EQ(x11::to_uri_list({"/a b", "/#?%"}), "file:///a%20b\r\nfile:///%23%3F%25\r\n");
  EXPECT_EQ(x11::parse_uri_list(x11::to_uri_list({"/a b", "/#?%", "/\xe2\x82\xac"})),
            (std::vector<std::filesystem::path>{"/a b", "/#?%", "/\xe2\x82\xac"}));
}

// Expects that no server listens on this display number. The message must name the display that
// was asked for.
TEST(X11Clipboard, NoServerIsTheErrorText) {
  auto p = x11_pasteboard(":9996");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "cannot open the X display :9996");
}

}  // namespace
}  // namespace tervalon::clipboard
