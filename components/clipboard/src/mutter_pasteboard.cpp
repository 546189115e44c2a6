// The clipboard of a GNOME Wayland session: the shared remote-desktop session's selection
// calls, which work while the host has no focus.

#include <algorithm>
#include <array>
#include <mutex>

#include "tervalon/clipboard/image.h"
#include "tervalon/clipboard/mutter_pasteboard.h"
#include "tervalon/clipboard/x11_pasteboard.h"
#include "tervalon/wayland/mutter.h"

namespace tervalon::clipboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<const char*, 4> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING",
                                                   "text/plain", "STRING"};
constexpr const char* kPng = "image/png";
constexpr const char* kUriList = "text/uri-list";
constexpr std::size_t kMaxRead = MAX_DECODED_BYTES + (1u << 20);

class MutterPasteboard final : public Pasteboard {
 public:
  explicit MutterPasteboard(std::shared_ptr<wayland::MutterSession> session)
      : session_(std::move(session)), offered_(std::make_shared<Offer>()) {}

  Result<std::vector<std::filesystem::path>> read_files() override {
    auto bytes = read_first({kUriList});
    if (!bytes) return fail(bytes.error());
    return x11::parse_uri_list(std::string(bytes->begin(), bytes->end()));
  }

  Result<RgbaImage> read_image() override {
    auto bytes = read_first({kPng});
    if (!bytes) return fail(bytes.error());
    if (bytes->empty()) return RgbaImage{};
    return decode_png(*bytes);
  }

  Result<std::string> read_text() override {
    auto bytes = read_first({kTextTypes.begin(), kTextTypes.end()});
    if (!bytes) return fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  }

  Status write_text(const std::string& text) override {
    std::vector<std::string> types(kTextTypes.begin(), kTextTypes.end());
    return offer(types, Bytes(text.begin(), text.end()));
  }

  Status write_image(const RgbaImage& image) override {
    auto png = encode_png(image);
    if (!png) return fail(png.error());
    return offer({kPng}, std::move(*png));
  }

  Status write_files(const std::vector<std::filesystem::path>& paths) override {
    const std::string list = x11::to_uri_list(paths);
    return offer({kUriList}, Bytes(list.begin(), list.end()));
  }

 private:
  struct Offer {
    std::mutex mu;
    std::vector<std::string> types;
    Bytes data;
  };

  // The clipboard in the first of `wanted` it holds; empty when it holds none of them.
  Result<Bytes> read_first(const std::vector<std::string>& wanted) {
    const auto selection = session_->selection();
    if (selection.ours) {
      std::lock_guard lock(offered_->mu);
      for (const auto& t : wanted) {
        if (std::ranges::find(offered_->types, t) != offered_->types.end()) return offered_->data;
      }
      return Bytes{};
    }
    for (const auto& t : wanted) {
      if (std::ranges::find(selection.mime_types, t) != selection.mime_types.end()) {
        return session_->read_selection(t, kMaxRead);
      }
    }
    return Bytes{};
  }

  Status offer(const std::vector<std::string>& types, Bytes data) {
    {
      std::lock_guard lock(offered_->mu);
      offered_->types = types;
      offered_->data = std::move(data);
    }
    std::weak_ptr<Offer> weak = offered_;
    return session_->offer(types, [weak](const std::string& mime) -> std::optional<Bytes> {
      auto o = weak.lock();
      if (!o) return std::nullopt;
      std::lock_guard lock(o->mu);
      if (std::ranges::find(o->types, mime) == o->types.end()) return std::nullopt;
      return o->data;
    });
  }

  std::shared_ptr<wayland::MutterSession> session_;
  std::shared_ptr<Offer> offered_;
};

}  // namespace

Result<std::unique_ptr<Pasteboard>> mutter_pasteboard() {
  auto session = wayland::MutterSession::shared();
  if (!session) return fail(session.error());
  return std::unique_ptr<Pasteboard>(new MutterPasteboard(std::move(*session)));
}

}  // namespace tervalon::clipboard
