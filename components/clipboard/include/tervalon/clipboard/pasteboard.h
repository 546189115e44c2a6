#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tervalon/base/error.h"
#include "tervalon/clipboard/content.h"

namespace tervalon::clipboard {

// What the clipboard needs of the platform (X11 selections on Linux). An empty result (no
// files, an image of no pixels, an empty text) means the clipboard holds nothing of that kind.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual Result<std::vector<std::filesystem::path>> read_files() = 0;
  virtual Result<RgbaImage> read_image() = 0;
  virtual Result<std::string> read_text() = 0;
  // Each write replaces the whole content of the clipboard.
  virtual Status write_text(const std::string& text) = 0;
  virtual Status write_image(const RgbaImage& image) = 0;
  virtual Status write_files(const std::vector<std::filesystem::path>& paths) = 0;
};

// A clipboard that lives in this process. Copies share one content, so two sides of a session
// in one process can share it.
class MemoryPasteboard final : public Pasteboard {
 public:
  // Several kinds at once, as when a program offers an image together with its text.
  struct Contents {
    std::optional<std::vector<std::filesystem::path>> files;
    std::optional<RgbaImage> image;
    std::optional<std::string> text;
  };

  MemoryPasteboard() : state_(std::make_shared<State>()) {}

  void set_contents(Contents contents);
  Contents contents() const;

  Result<std::vector<std::filesystem::path>> read_files() override;
  Result<RgbaImage> read_image() override;
  Result<std::string> read_text() override;
  Status write_text(const std::string& text) override;
  Status write_image(const RgbaImage& image) override;
  Status write_files(const std::vector<std::filesystem::path>& paths) override;

 private:
  struct State {
    std::mutex mutex;
    Contents contents;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tervalon::clipboard
