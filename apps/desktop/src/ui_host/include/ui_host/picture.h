#pragma once

// A tab's remote picture, decoded and drawn by the program itself into the part of its window
// that the page keeps for it. The page draws everything else (toolbar, menus, panels, toasts) and
// keeps every input: the picture lets clicks and keys through, and leaves the page's own boxes
// over it uncovered.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tervalon::desktop {
using Json = nlohmann::ordered_json;
}

namespace tervalon::desktop::picture {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};

Rect intersect(const Rect& a, const Rect& b);
// `box` without `holes`, as rectangles that do not overlap (none when nothing is left).
std::vector<Rect> subtract(const Rect& box, const std::vector<Rect>& holes);
// A picture of width × height fitted inside `element` without distortion and centred.
Rect fit(const Rect& element, int width, int height);

// Where the page wants a tab's picture, in device pixels of the window's content.
struct Placement {
  bool shown = false;
  Rect element;                // the picture's element; the picture is fitted inside it
  Rect clip;                   // what of the window the picture may cover
  std::vector<Rect> overlays;  // the page's own boxes over the picture, left uncovered
  // The partner's pointer as fractions of the picture, when the page shows it.
  std::optional<std::pair<double, double>> cursor;
  // Device pixels per pixel of the window's own surface (its scale factor).
  int buffer_scale = 1;
  bool operator==(const Placement&) const = default;
};

// The page's report {"shown", "element", "clip", "overlays", "cursor"}, rectangles in CSS pixels
// of the page ({"x","y","width","height"}), read strictly. `scale` is device pixels per CSS pixel
// and (`left`, `top`) the page's origin in the window.
std::expected<Placement, std::string> read_placement(const Json& report, double scale, int left,
                                                     int top);

// What a tab's picture tells the rest of the program.
struct Callbacks {
  // A "picture" record for the tab's page: the picture's size and the frames drawn and video
  // bytes received since the last record. Sent at the first picture, at a new size and about once
  // a second while pictures come. Called on the picture's own thread.
  std::function<void(const Json&)> event;
  // The decoder needs a key frame (start, loss, shown again); at most one call per 500 ms.
  std::function<void()> keyframe;
};

// One tab's picture. Packets go in from any one thread; decoding and drawing run on a thread of
// the picture's own, so a picture reaches the glass as soon as it is decoded.
class Sink {
 public:
  virtual ~Sink() = default;
  // One video packet as the host sent it (13-byte header, then the Annex B access unit).
  virtual void packet(std::vector<std::uint8_t> bytes) = 0;
};

}  // namespace tervalon::desktop::picture
