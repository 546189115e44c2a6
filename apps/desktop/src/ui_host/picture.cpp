/*
 * Does the rectangle arithmetic for placing a picture and turns the page's JSON report into a
 * Placement. A report is read through rect, which reads its fields through number; an error at
 * either level ends the reading, so no half-filled placement gets out. Boxes leave here as whole
 * device pixels shifted by the page's origin, while the cursor keeps the page's fractions. The
 * functions share no state and work on their arguments alone.
 */
#include "ui_host/picture.h"

#include <algorithm>
#include <cmath>

namespace tervalon::desktop::picture {

Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  // Boxes that only share an edge count as apart: widths 0 to 10 and 10 to 15 give x0 = x1 = 10
  // and an empty result.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// Each hole is cut from the pieces the earlier ones left, so holes may overlap. Box {0,0,10,10}
// with hole {2,3,4,5} leaves {0,0,10,3}, {0,8,10,2}, {0,3,2,5} and {6,3,4,5}.
std::vector<Rect> subtract(const Rect& box, const std::vector<Rect>& holes) {
  std::vector<Rect> left;
  if (!box.empty()) left.push_back(box);
  for (const Rect& hole : holes) {
    std::vector<Rect> next;
    for (const Rect& r : left) {
      const Rect h = intersect(r, hole);
      if (h.empty()) {
        next.push_back(r);
        continue;
      }
      // Above and below the hole across the whole width, then its two sides.
      if (h.y > r.y) next.push_back({r.x, r.y, r.width, h.y - r.y});
      if (h.y + h.height < r.y + r.height)
        next.push_back({r.x, h.y + h.height, r.width, r.y + r.height - h.y - h.height});
      if (h.x > r.x) next.push_back({r.x, h.y, h.x - r.x, h.height});
      if (h.x + h.width < r.x + r.width)
        next.push_back({h.x + h.width, h.y, r.x + r.width - h.x - h.width, h.height});
    }
    left = std::move(next);
  }
  return left;
}

Rect fit(const Rect& element, int width, int height) {
  if (element.empty() || width <= 0 || height <= 0) return {};
  // The smaller ratio keeps both sides inside: 1600 × 900 in an 800 × 800 element gives 0.5, so
  // 800 × 450 placed 175 down.
  const double s = std::min(double(element.width) / width, double(element.height) / height);
  // A very thin picture could round to 0 and vanish; it keeps at least one pixel.
  const int w = std::max(1, int(std::lround(width * s)));
  const int h = std::max(1, int(std::lround(height * s)));
  return {element.x + (element.width - w) / 2, element.y + (element.height - h) / 2, w, h};
}

namespace {

std::expected<double, std::string> number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::unexpected(std::string("no number ") + key);
  const double v = it->get<double>();
  // Beyond any screen: a page that reports such a box is not to be followed.
  if (!std::isfinite(v) || std::abs(v) > 1e6) return std::unexpected(std::string("bad ") + key);
  return v;
}

// Edges are rounded each on its own, so boxes that touch in the page touch in the window.
std::expected<Rect, std::string> rect(const Json& j, double scale, int left, int top) {
  if (!j.is_object()) return std::unexpected(std::string("a box is not an object"));
  auto x = number(j, "x"), y = number(j, "y"), w = number(j, "width"), h = number(j, "height");
  for (auto* v : {&x, &y, &w, &h})
    if (!*v) return std::unexpected(v->error());
  if (*w < 0 || *h < 0) return std::unexpected(std::string("a box of negative size"));
  const long x0 = std::lround(*x * scale), y0 = std::lround(*y * scale);
  // At scale 1.5 a box at 1 of width 1 spans 2 to 3, and its neighbour at 2 starts at 3. Rounding
  // the width 1.5 by itself would give 2 and overlap it.
  const long x1 = std::lround((*x + *w) * scale), y1 = std::lround((*y + *h) * scale);
  return Rect{int(x0) + left, int(y0) + top, int(x1 - x0), int(y1 - y0)};
}

}  // namespace

std::expected<Placement, std::string> read_placement(const Json& report, double scale, int left,
                                                     int top) {
  if (!report.is_object()) return std::unexpected(std::string("the report is not an object"));
  Placement p;
  auto shown = report.find("shown");
  if (shown == report.end() || !shown->is_boolean())
    return std::unexpected(std::string("no flag shown"));
  p.shown = shown->get<bool>();
  // A hidden picture needs the flag alone; its boxes are neither required nor checked.
  if (!p.shown) return p;
  for (auto [key, out] : {std::pair{"element", &p.element}, std::pair{"clip", &p.clip}}) {
    auto it = report.find(key);
    if (it == report.end()) return std::unexpected(std::string("no box ") + key);
    auto r = rect(*it, scale, left, top);
    if (!r) return std::unexpected(r.error());
    *out = *r;
  }
  if (auto it = report.find("overlays"); it != report.end()) {
    if (!it->is_array() || it->size() > 64)
      return std::unexpected(std::string("overlays are not a list of at most 64 boxes"));
    for (const Json& o : *it) {
      auto r = rect(o, scale, left, top);
      if (!r) return std::unexpected(r.error());
      // Boxes that round to no area are dropped, though they still count towards the 64.
      if (!r->empty()) p.overlays.push_back(*r);
    }
  }
  // The cursor may be missing or null, but one that is present needs both numbers or the whole
  // report is refused.
  if (auto it = report.find("cursor"); it != report.end() && !it->is_null()) {
    auto x = number(*it, "x"), y = number(*it, "y");
    if (!x || !y) return std::unexpected(std::string("a cursor without its place"));
    p.cursor = std::pair{*x, *y};
  }
  return p;
}

}  // namespace tervalon::desktop::picture
