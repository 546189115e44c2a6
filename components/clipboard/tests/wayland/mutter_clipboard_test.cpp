#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "headless_session.h"
#include "tervalon/clipboard/image.h"
#include "tervalon/clipboard/mutter_pasteboard.h"
#include "tervalon/clipboard/x11_pasteboard.h"

namespace tervalon::clipboard {
namespace {

using namespace std::chrono_literals;
using tervalon::testing::ChildProcess;
using wayland::testing::shared_session;
using wayland::testing::TestWindow;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RgbaImage test_image() {
  RgbaImage image{.width = 7, .height = 5, .rgba = {}};
  for (std::size_t i = 0; i < image.width * image.height; ++i) {
    image.rgba.insert(image.rgba.end(), {std::uint8_t(i * 7), std::uint8_t(255 - i), 0x40, 0xff});
  }
  return image;
}

// What the clipboard holds of each kind, as the host and as an ordinary Wayland program (wl-copy
// and wl-paste, which set and read the clipboard the way every program does) see it.
struct Kind {
  const char* name;
  const char* mime;                   // what wl-copy offers and wl-paste asks for
  std::variant<Text, RgbaImage, Files> host;
  std::string wayland;                // the bytes a Wayland program reads or writes
};

std::vector<Kind> kinds() {
  auto png = encode_png(test_image());
  const std::vector<std::filesystem::path> paths = {"/tmp/a report.pdf", "/srv/ü/x"};
  return {
      {"text", "text/plain;charset=utf-8", Text{"Grüße from the host €"}, "Grüße from the host €"},
      {"image", "image/png", test_image(), std::string(png->begin(), png->end())},
      {"files", "text/uri-list", Files{paths}, x11::to_uri_list(paths)},
  };
}

ClipContent content_of(const std::variant<Text, RgbaImage, Files>& v) {
  return *Snapshot::of(v).into_content();
}

// Equal content: images by their pixels, whatever encoder wrote them.
bool same(const std::string& mime, const std::string& a, const std::string& b) {
  if (mime != std::string("image/png")) return a == b;
  auto da = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
  auto db = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  return da && db && *da == *db;
}

class MutterClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = shared_session().runtime_dir(); }

  // What a Wayland program pastes in `mime`.
  std::optional<std::string> wl_paste(const std::string& mime) {
    const auto out = dir_ / "pasted";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto p = ChildProcess::start({"wl-paste", "--no-newline", "--type", mime}, {.fds = {{1, fd}}});
    ::close(fd);
    auto status = p.wait(60s);
    if (!status || *status != 0) return std::nullopt;
    return slurp(out);
  }

  // A Wayland program that copies `bytes` and serves them until it is stopped.
  ChildProcess wl_copy(const std::string& bytes, const char* mime) {
    const auto in = dir_ / "copied";
    std::ofstream(in, std::ios::binary) << bytes;
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::string> argv = {"wl-copy", "--foreground"};
    if (mime != std::string("text/plain;charset=utf-8")) argv.insert(argv.end(), {"--type", mime});
    auto p = ChildProcess::start(argv, {.fds = {{0, fd}}});
    ::close(fd);
    return p;
  }

  std::filesystem::path dir_;
};

TEST_F(MutterClipboardTest, TextImagesAndFilesBothWaysWithAWaylandProgram) {
  auto clip = open_system_clipboard();
  ASSERT_TRUE(clip) << clip.error().to_string();
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    // The host copies; a Wayland program pastes. The host never has the focus.
    auto fp = clip->set(content_of(k.host));
    ASSERT_TRUE(fp) << fp.error().to_string();
    EXPECT_EQ(*fp, Snapshot::of(k.host).fingerprint);
    auto pasted = wl_paste(k.mime);
    ASSERT_TRUE(pasted) << "wl-paste found nothing";
    EXPECT_TRUE(same(k.mime, *pasted, k.wayland)) << *pasted;

    // A Wayland program copies; the host reads it.
    auto copier = wl_copy(k.wayland, k.mime);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<Snapshot> seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = clip->snapshot();
      if (seen && seen->fingerprint == Snapshot::of(k.host).fingerprint) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen) << "the host read nothing";
    EXPECT_TRUE(seen->content == k.host) << "the host read other content";
    copier.stop(5s);
  }
}

TEST_F(MutterClipboardTest, HostTextReachesAFocusedGtkWindow) {
  auto board = mutter_pasteboard();
  ASSERT_TRUE(board) << board.error().to_string();
  // The host offers while another program has the focus, which Wayland asks of ordinary programs.
  auto w = TestWindow::open(0x303030, 0x808080, {0, 0, 10, 10}, /*focused=*/true);
  ASSERT_TRUE(w) << w.error().to_string();
  auto& window = **w;

  for (const std::string text : {"from the host", "Ελληνικά €"}) {
    ASSERT_TRUE((*board)->write_text(text));
    ASSERT_TRUE(window.command("paste"));
    auto pasted = window.wait_for("\"pasted\"");
    ASSERT_TRUE(pasted);
    EXPECT_NE(pasted->find("\"text\": "), std::string::npos);
    // json.dumps escapes what is not ASCII; compare the ASCII case exactly.
    if (text == "from the host") EXPECT_NE(pasted->find("\"from the host\""), std::string::npos) << *pasted;
  }
}

}  // namespace
}  // namespace tervalon::clipboard
