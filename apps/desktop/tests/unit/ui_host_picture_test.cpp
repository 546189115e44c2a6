// Where the window draws a tab's picture: the page's report read into window pixels, the picture
// fitted into its element, and the page's own boxes cut out of it.
#include <gtest/gtest.h>

#include <vector>

#include "ui_host/picture.h"

namespace tervalon::desktop::picture {
namespace {

// Each pixel of `box` painted by the rectangles: how many times, so gaps and overlaps both show.
std::vector<int> coverage(const Rect& box, const std::vector<Rect>& rects) {
  // Widened before multiplying, so that the product is not computed in int.
  std::vector<int> n(std::size_t(box.width) * box.height, 0);
  for (const Rect& r : rects)
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) {
        // An empty result means that a piece reached outside the box. It cannot be confused with a
        // real count, which has one entry for each pixel of a box that is not empty.
        if (x < box.x || y < box.y || x >= box.x + box.width || y >= box.y + box.height) return {};
        // Row by row: in the box {10, 20, 40, 30} the pixel at 12,21 has the index 1 × 40 + 2 =
        // 42.
        ++n[std::size_t(y - box.y) * box.width + (x - box.x)];
      }
  return n;
}

TEST(UiHostPicture, CutsThePagesBoxesOutOfThePictureExactlyOnce) {
  // Covers x from 10 to 49 and y from 20 to 49. An origin away from zero shows up code that mixes
  // window and box coordinates.
  const Rect box{10, 20, 40, 30};
  struct Case {
    const char* name;
    std::vector<Rect> holes;
  };
  const std::vector<Case> cases = {
      {"nothing over it", {}},
      {"a box inside", {{20, 30, 5, 5}}},
      {"a panel over the right side and beyond", {{40, 0, 100, 100}}},
      {"a menu over the top edge", {{15, 10, 10, 15}}},
      {"two boxes that overlap", {{12, 22, 10, 10}, {18, 28, 10, 10}}},
      {"a box beside it", {{60, 20, 5, 5}}},
      {"a box over all of it", {{0, 0, 100, 100}}},
  };
  for (const auto& c : cases) {
    const auto cut = subtract(box, c.holes);
    const auto n = coverage(box, cut);
    ASSERT_FALSE(n.empty()) << c.name << ": a piece outside the picture";
    for (int y = 0; y < box.height; ++y)
      for (int x = 0; x < box.width; ++x) {
        // Worked out pixel by pixel with a 1 × 1 rectangle, independently of how subtract chose
        // its pieces.
        bool covered = false;
        for (const Rect& h : c.holes)
          covered |= !intersect(h, {box.x + x, box.y + y, 1, 1}).empty();
        // Exactly 1 outside the holes: 0 would be a gap, 2 would be two pieces overlapping.
        ASSERT_EQ(n[std::size_t(y) * box.width + x], covered ? 0 : 1)
            << c.name << " at " << x << "," << y;
      }
  }
}

// The expected 118 fits a height already rounded up to 563: 800 - 563 = 237, and half of that in
// whole pixels is 118. Rounding 118.75 would give 119 instead.
TEST(UiHostPicture, FitsThePictureInsideItsElementCentred) {
  // 1920 × 1080 on a 1000 × 800 stage: 1000 × 562.5, 118.75 from the top.
  EXPECT_EQ(fit({0, 0, 1000, 800}, 1920, 1080), (Rect{0, 118, 1000, 563}));
  // A tall element: bars left and right.
  EXPECT_EQ(fit({100, 50, 800, 800}, 1280, 800).height, 500);
  // The width is the limit here: 400 × 400 leaves 800 - 400 = 400 px of height, so 200 px go above
  // and the top is 50 + 200 = 250.
  EXPECT_EQ(fit({100, 50, 400, 800}, 800, 800), (Rect{100, 250, 400, 400}));
  // An element without area, or a picture without a size, yields an empty rectangle.
  EXPECT_TRUE(fit({0, 0, 0, 800}, 1920, 1080).empty());
  EXPECT_TRUE(fit({0, 0, 100, 100}, 0, 0).empty());
}

TEST(UiHostPicture, ReadsThePagesReportInWindowPixels) {
  const Json report = Json::parse(R"({
    "tab": 3, "shown": true,
    "element": {"x": 0, "y": 50.5, "width": 1000, "height": 700},
    "clip": {"x": 0, "y": 50.5, "width": 1000, "height": 700},
    "overlays": [{"x": 660, "y": 50.5, "width": 340, "height": 700}, {"x": 1, "y": 1, "width": 0, "height": 5}],
    "cursor": {"x": 0.25, "y": 0.5}})");
  // Device pixels twice the page's, the page 4 px right and 30 px down in the window.
  auto p = read_placement(report, 2.0, 4, 30);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->shown);
  // Scaled first, then shifted: y is 50.5 × 2 + 30 = 131, the width 1000 × 2 = 2000.
  EXPECT_EQ(p->element, (Rect{4, 131, 2000, 1400}));
  EXPECT_EQ(p->clip, p->element);
  // The empty box goes.
  ASSERT_EQ(p->overlays.size(), 1u);
  // 660 × 2 + 4 = 1324 across and 340 × 2 = 680 wide.
  EXPECT_EQ(p->overlays[0], (Rect{1324, 131, 680, 1400}));
  ASSERT_TRUE(p->cursor);
  // Neither scaled nor shifted, unlike the boxes: with a scale of 2 the numbers arrive as they
  // were sent.
  EXPECT_EQ(*p->cursor, (std::pair{0.25, 0.5}));

  // A hidden tab may leave out its boxes.
  auto hidden = read_placement(Json::parse(R"({"tab": 3, "shown": false})"), 1.0, 0, 0);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->shown);

  // Copied from the accepted report, so that the number of overlays is what gets this one refused.
  Json many = report;
  many["overlays"] = Json::array();
  for (int i = 0; i < 65; ++i) many["overlays"].push_back({{"x", i}, {"y", 0}, {"width", 1}, {"height", 1}});
  const std::vector<std::pair<const char*, Json>> refused = {
      {"not an object", Json::array()},
      {"no flag", Json::parse(R"({"element": {"x":0,"y":0,"width":1,"height":1}})")},
      {"no element", Json::parse(R"({"shown": true, "clip": {"x":0,"y":0,"width":1,"height":1}})")},
      {"a negative size", Json::parse(R"({"shown": true, "element": {"x":0,"y":0,"width":-1,"height":1}, "clip": {"x":0,"y":0,"width":1,"height":1}})")},
      {"beyond any screen", Json::parse(R"({"shown": true, "element": {"x":0,"y":0,"width":1e300,"height":1}, "clip": {"x":0,"y":0,"width":1,"height":1}})")},
      {"a size as text", Json::parse(R"({"shown": true, "element": {"x":0,"y":0,"width":"1","height":1}, "clip": {"x":0,"y":0,"width":1,"height":1}})")},
      {"too many overlays", many},
      {"a cursor without its place", Json::parse(R"({"shown": true, "element": {"x":0,"y":0,"width":1,"height":1}, "clip": {"x":0,"y":0,"width":1,"height":1}, "cursor": {"x": 1}})")},
  };
  // Scale 1 and no offset, so the refusal comes from the report itself.
  for (const auto& [name, j] : refused) EXPECT_FALSE(read_placement(j, 1.0, 0, 0)) << name;
}

}  // namespace
}  // namespace tervalon::desktop::picture
