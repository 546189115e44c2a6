// The clipboard of a GNOME Wayland session: the shared remote-desktop session's selection
// calls, which work while the host has no focus.

#include "tervalon/clipboard/mutter_pasteboard.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "tervalon/clipboard/image.h"
#include "tervalon/clipboard/x11_pasteboard.h"
#include "tervalon/wayland/mutter.h"

namespace tervalon::clipboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUtf8Text = "text/plain;charset=utf-8";
constexpr const char* kUtf8String = "UTF8_STRING";
constexpr const char* kPlainText = "text/plain";
constexpr const char* kPng = "image/png";
constexpr const char* kTiff = "image/tiff";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";
// 65 MiB: the 64 MiB pixel limit plus 1 MiB, so an encoded file may be slightly larger than the
// pixels it may decode to.
constexpr std::size_t kMaxRead = MAX_DECODED_BYTES + (1u << 20);

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Borrows the bytes without copying; the view must not outlive b.
std::string_view text_of(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Two locks with separate jobs: mu_ guards the serials and what was read from other programs,
// while offered_->mu guards what this process offers and is also taken by the session's callback.
// They are never held together. mu_ is not recursive and read() takes it, so a caller must finish
// read() before locking mu_ itself.
class MutterPasteboard final : public Pasteboard {
 public:
  explicit MutterPasteboard(std::shared_ptr<wayland::MutterSession> session)
      : session_(std::move(session)), offered_(std::make_shared<Offer>()) {}

  Result<std::vector<std::filesystem::path>> read_files() override {
    for (const char* type : {kUriList, kGnomeFiles}) {
      auto bytes = read(type);
      if (!bytes) return fail(bytes.error());
      // None means the type is not on offer, so the next one is tried; an error ends the search
      // instead.
      if (!*bytes) continue;
      // Comparing pointers is enough here because type is a copy of one of the constants in the
      // loop's list; a string from elsewhere would need a comparison by content.
      if (type == kGnomeFiles) return x11::parse_gnome_copied_files(text_of(**bytes));
      return x11::parse_uri_list(text_of(**bytes));
    }
    return std::vector<std::filesystem::path>{};
  }

  Result<RgbaImage> read_image() override {
    for (const char* type : {kPng, kTiff}) {
      auto bytes = read(type);
      if (!bytes) return fail(bytes.error());
      if (!*bytes) continue;
      std::lock_guard lock(mu_);
      // Decoded once per clipboard change: the clipboard is polled.
      if (image_serial_ != serial_ || !image_) {
        auto image = type == kPng ? decode_png(**bytes) : decode_tiff(**bytes);
        if (!image) return fail(image.error());
        image_ = std::move(*image);
        image_serial_ = serial_;
      }
      return *image_;
    }
    return RgbaImage{};
  }

  Result<std::string> read_text() override {
    // The order is the preference: the first type on offer wins, even when its text is empty.
    for (const char* type : {kUtf8Text, kUtf8String, kPlainText}) {
      auto bytes = read(type);
      if (!bytes) return fail(bytes.error());
      if (*bytes) return std::string(text_of(**bytes));
    }
    return std::string{};
  }

  Status write_text(const std::string& text) override {
    auto utf8 = bytes_of(text);
    return offer({{kUtf8Text, utf8}, {kUtf8String, utf8}, {kPlainText, utf8}});
  }

  Status write_image(const RgbaImage& image) override {
    auto png = encode_png(image);
    // Encoding comes before offer(), so a failure leaves the previous offer in place.
    if (!png) return fail(png.error());
    return offer({{kPng, std::move(*png)}});
  }

  Status write_files(const std::vector<std::filesystem::path>& paths) override {
    // The list is offered in both file formats and as plain text, so read_text also finds the
    // paths while this offer stands. A caller that wants files must therefore ask for files first.
    return offer({{kUriList, bytes_of(x11::to_uri_list(paths))},
                  {kGnomeFiles, bytes_of(x11::to_gnome_copied_files(paths))},
                  {kUtf8Text, bytes_of(x11::to_path_lines(paths))}});
  }

 private:
  using Content = std::map<std::string, Bytes>;
  struct Offer {
    std::mutex mu;
    Content content;
  };

  // The clipboard in one type, none when it does not hold that type. What another program
  // offers is read once per change of the clipboard; what we offer is answered from memory.
  Result<std::optional<Bytes>> read(const std::string& type) {
    // The serial is taken before the selection. If the clipboard changes between the two calls,
    // the newer data is cached under the older serial, and the next read sees a different serial
    // and drops it. The other order could keep old data under a new serial.
    const std::uint64_t serial = session_->selection_serial();
    const auto selection = session_->selection();
    if (selection.ours) {
      std::lock_guard lock(offered_->mu);
      auto it = offered_->content.find(type);
      if (it == offered_->content.end()) return std::optional<Bytes>{};
      return std::optional<Bytes>(it->second);
    }
    // Held through the transfer below, so concurrent readers wait and then find the cached bytes
    // instead of asking the other program again.
    std::lock_guard lock(mu_);
    if (serial != serial_) {
      cache_.clear();
      serial_ = serial;
    }
    if (auto it = cache_.find(type); it != cache_.end()) return std::optional<Bytes>(it->second);
    // A type the owner does not list is answered with none, without a transfer.
    if (std::ranges::find(selection.mime_types, type) == selection.mime_types.end()) {
      return std::optional<Bytes>{};
    }
    auto bytes = session_->read_selection(type, kMaxRead);
    // Failures are not cached, so the next call tries the transfer again.
    if (!bytes) return fail(bytes.error());
    cache_[type] = *bytes;
    return std::optional<Bytes>(std::move(*bytes));
  }

  Status offer(Content content) {
    std::vector<std::string> types;
    // The type names must be collected before content is moved away below.
    for (const auto& [type, bytes] : content) types.push_back(type);
    {
      // The new content is in place before the session announces it, so a request that arrives at
      // once finds it. The lock ends with this block and is not held during the session call.
      std::lock_guard lock(offered_->mu);
      offered_->content = std::move(content);
    }
    // Mutter asks on its own thread; the offer may outlive this pasteboard.
    std::weak_ptr<Offer> weak = offered_;
    // Every callback looks into the same shared Offer, so one from an earlier offer answers with
    // the latest content. It returns a copy made under the lock, or none when the pasteboard is
    // gone or the type is not held.
    return session_->offer(types, [weak](const std::string& mime) -> std::optional<Bytes> {
      auto o = weak.lock();
      if (!o) return std::nullopt;
      std::lock_guard lock(o->mu);
      auto it = o->content.find(mime);
      if (it == o->content.end()) return std::nullopt;
      return it->second;
    });
  }

  std::shared_ptr<wayland::MutterSession> session_;
  std::shared_ptr<Offer> offered_;
  std::mutex mu_;
  // All ones stands for "nothing read yet"; the first read of another program's selection replaces
  // it with the session's serial.
  std::uint64_t serial_ = ~std::uint64_t{0};
  std::map<std::string, Bytes> cache_;
  std::uint64_t image_serial_ = ~std::uint64_t{0};
  std::optional<RgbaImage> image_;
};

}  // namespace

Result<std::unique_ptr<Pasteboard>> mutter_pasteboard() {
  auto session = wayland::MutterSession::shared();
  if (!session) return fail(session.error());
  return std::unique_ptr<Pasteboard>(new MutterPasteboard(std::move(*session)));
}

}  // namespace tervalon::clipboard
