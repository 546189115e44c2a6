/*
 * Implements a clipboard as one mutex-guarded State that the test's handle and the backends from
 * its factory share through a shared_ptr. A test puts content in with copy, a session reads it
 * through poll, and what the session writes through set becomes current and joins a history. The
 * backends hold the State themselves, so they may outlive the MemoryClipboard.
 */
#include "tervalon/services/testing/memory_clipboard.h"

namespace tervalon::session::testing {
namespace {

class Backend final : public ClipboardBackend {
 public:
  explicit Backend(std::shared_ptr<MemoryClipboard::State> s) : s_(std::move(s)) {}
  std::optional<std::pair<std::uint64_t, Conversion>> poll() override {
    std::lock_guard lock(s_->mu);
    ++s_->polls;
    if (!s_->current) return std::nullopt;
    auto content = *s_->current;
    // The conversion owns a copy, so it runs without the lock and yields what was polled even if
    // the clipboard has changed since.
    return std::pair{content.fingerprint(),
                     Conversion([content] { return std::optional<ClipContent>(content); })};
  }
  Result<std::uint64_t> set(const ClipContent& content) override {
    std::lock_guard lock(s_->mu);
    s_->written.push_back(content);
    s_->current = content;
    return content.fingerprint();
  }

 private:
  std::shared_ptr<MemoryClipboard::State> s_;
};

}  // namespace

void MemoryClipboard::copy(ClipContent content) {
  std::lock_guard lock(s_->mu);
  s_->current = std::move(content);
}

std::optional<ClipContent> MemoryClipboard::current() const {
  std::lock_guard lock(s_->mu);
  return s_->current;
}

std::vector<ClipContent> MemoryClipboard::written() const {
  std::lock_guard lock(s_->mu);
  return s_->written;
}

std::size_t MemoryClipboard::polls() const {
  std::lock_guard lock(s_->mu);
  return s_->polls;
}

ClipboardFactory MemoryClipboard::factory() {
  return [s = s_]() -> Result<std::unique_ptr<ClipboardBackend>> {
    return std::make_unique<Backend>(s);
  };
}

}  // namespace tervalon::session::testing
