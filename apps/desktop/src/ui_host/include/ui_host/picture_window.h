#pragma once

// The tabs' pictures in one GTK window, each drawn straight from its tab's decoding thread: on
// X11 into an X child window of its own with shared-memory images, on Wayland into a
// desynchronised subsurface of the window's surface with shared-memory buffers. Where neither can
// start, into a drawing area laid over the web view. Each lets every input through to the page.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ui_host/picture.h"

typedef struct _GtkWidget GtkWidget;

namespace tervalon::desktop::picture {

class TabPicture;

class PictureWindow {
 public:
  // For a window whose web view sits in `overlay` (a GtkOverlay). Main thread. Null, with the
  // reason in `why`, where pictures cannot be drawn here.
  static std::unique_ptr<PictureWindow> make(GtkWidget* overlay, GtkWidget* view, std::string* why);
  ~PictureWindow();

  // A tab's picture; any thread. It draws nothing until the page places it.
  std::expected<std::shared_ptr<Sink>, std::string> open(std::uint64_t tab, Callbacks callbacks);
  // The page's report of where the tab's picture goes. Main thread.
  std::expected<void, std::string> place(std::uint64_t tab, const Json& report);

  struct Impl;

 private:
  explicit PictureWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tervalon::desktop::picture
