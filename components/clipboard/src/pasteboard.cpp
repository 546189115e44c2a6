/*
 * Keeps clipboard content in memory behind a mutex, in a state that copies of the pasteboard
 * share. Reads return copies made under the lock, and a kind that is absent comes back as an empty
 * value, not as an error. The writes all go through set_contents, which swaps the whole content in
 * one step.
 */
#include "tervalon/clipboard/pasteboard.h"

namespace tervalon::clipboard {

void MemoryPasteboard::set_contents(Contents contents) {
  std::lock_guard lock(state_->mutex);
  state_->contents = std::move(contents);
}

MemoryPasteboard::Contents MemoryPasteboard::contents() const {
  std::lock_guard lock(state_->mutex);
  return state_->contents;
}

Result<std::vector<std::filesystem::path>> MemoryPasteboard::read_files() {
  std::lock_guard lock(state_->mutex);
  return state_->contents.files.value_or(std::vector<std::filesystem::path>{});
}

Result<RgbaImage> MemoryPasteboard::read_image() {
  std::lock_guard lock(state_->mutex);
  return state_->contents.image.value_or(RgbaImage{});
}

Result<std::string> MemoryPasteboard::read_text() {
  std::lock_guard lock(state_->mutex);
  return state_->contents.text.value_or(std::string{});
}

Status MemoryPasteboard::write_text(const std::string& text) {
  // Members not named here stay empty, so writing text also removes any earlier files and image.
  set_contents({.text = text});
  return {};
}

Status MemoryPasteboard::write_image(const RgbaImage& image) {
  set_contents({.image = image});
  return {};
}

Status MemoryPasteboard::write_files(const std::vector<std::filesystem::path>& paths) {
  set_contents({.files = paths});
  return {};
}

}  // namespace tervalon::clipboard
