/*
 * Supplies scripted pictures as captured frames, and decodes the resulting video to tell when a
 * given colour became visible. ScriptedScreen::show swaps a new picture in and wakes next_frame,
 * which hands out a copy at a limited pace. On the other side, arrived queues packets for Glass's
 * decoder thread, which records each decoded picture's colour and time for wait_for and keeps the
 * last picture for psnr_against. Each class guards what its threads share with its own mutex.
 */
#include "scenes.h"

#include <cmath>
#include <cstring>

#include "tervalon/base/thread.h"
#include "tervalon/codec/h264_encoder.h"

namespace tervalon::bench {

// Draws into drawing_ before taking the lock, so a slow render doesn't hold up next_frame; calls
// must therefore not overlap. Two shows between reads raise version_ twice, but the reader gets
// only the later picture.
SceneClock::time_point ScriptedScreen::show(Scene scene, std::uint32_t index, std::uint32_t colour) {
  drawing_.resize(picture_.size());
  if (scene == Scene::Text) {
    pages_.render(index, colour, drawing_.data(), w_, h_, std::size_t{w_} * 4);
  } else {
    const std::uint32_t px = 0xff000000u | colour;
    auto* p = reinterpret_cast<std::uint32_t*>(drawing_.data());
    std::fill(p, p + std::size_t{w_} * h_, px);
  }
  std::lock_guard lock(mu_);
  picture_.swap(drawing_);
  shown_at_ = SceneClock::now();
  ++version_;
  changed_.notify_all();
  return shown_at_;
}

std::vector<std::uint8_t> ScriptedScreen::current_i420() {
  std::vector<std::uint8_t> out(std::size_t{w_} * h_ * 3 / 2);
  std::lock_guard lock(mu_);
  codec::bgra_to_i420(picture_.data(), w_, h_, out.data());
  return out;
}

capture::CaptureResult<std::optional<capture::Frame>> ScriptedScreen::next_frame(
    std::chrono::milliseconds timeout) {
  const auto deadline = SceneClock::now() + timeout;
  // Keeps frames at least interval_ apart. With 16 ms, a call 10 ms after the last frame with a 4
  // ms timeout sleeps those 4 ms and returns empty. Sleeping before locking lets show replace the
  // picture meanwhile.
  if (last_ && !reader_paces_) {
    const auto due = *last_ + interval_;
    if (due > deadline) {
      std::this_thread::sleep_until(deadline);
      return std::optional<capture::Frame>();
    }
    std::this_thread::sleep_until(due);
  }
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, deadline, [&] { return version_ != delivered_; }))
    return std::optional<capture::Frame>();
  delivered_ = version_;
  last_ = SceneClock::now();
  capture::Frame f;
  // Reuses the buffer given back through recycle, which holds just one, to save an allocation per
  // frame.
  f.data = std::move(spare_);
  f.data.assign(picture_.begin(), picture_.end());
  f.width = w_;
  f.height = h_;
  f.stride = std::size_t{w_} * 4;
  // The time of show, not of delivery, so a latency counted from it includes the wait for pacing.
  f.captured_at = shown_at_;
  return std::optional<capture::Frame>(std::move(f));
}

void ScriptedScreen::recycle(capture::Frame frame) {
  std::lock_guard lock(mu_);
  spare_ = std::move(frame.data);
}

Glass::Glass(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {
  for (std::uint32_t c : kChangeColours) {
    // A 2x2 block is the smallest 4:2:0 picture: four Y bytes, then one U and one V, hence indices
    // 0, 4 and 5 below.
    const std::uint8_t px[16] = {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 255,
                                 std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 255,
                                 std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 255,
                                 std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 255};
    std::uint8_t yuv[6];
    codec::bgra_to_i420(px, 2, 2, yuv);
    yuv_.push_back({yuv[0], yuv[4], yuv[5]});
  }
  // Started last, because classify reads yuv_ without the lock.
  thread_ = std::thread([this] {
    thread::set_name("bench-decoder");
    run();
  });
}

Glass::~Glass() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Glass::arrived(transport::VideoPacket packet) {
  std::lock_guard lock(mu_);
  packets_.push_back(std::move(packet));
  cv_.notify_all();
}

std::vector<Shown> Glass::shown() {
  std::lock_guard lock(mu_);
  return shown_;
}

int Glass::errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

std::optional<SceneClock::time_point> Glass::wait_for(int colour, SceneClock::time_point since,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<SceneClock::time_point> hit;
  cv_.wait_until(lock, SceneClock::now() + limit, [&] {
    // Walks from newest to oldest and overwrites hit, so the earliest match wins: matches at 20
    // and 30 ms with since at 15 give 20.
    for (auto it = shown_.rbegin(); it != shown_.rend() && it->at >= since; ++it)
      if (it->colour == colour) hit = it->at;
    return hit.has_value();
  });
  return hit;
}

double Glass::psnr_against(const std::vector<std::uint8_t>& i420) {
  std::lock_guard lock(mu_);
  const std::size_t luma = std::size_t{w_} * h_;
  if (last_.data.size() < luma || i420.size() < luma) return 0;
  double sq = 0;
  for (std::size_t i = 0; i < luma; ++i) {
    const double d = double(last_.data[i]) - double(i420[i]);
    sq += d * d;
  }
  // The floor avoids dividing by zero: identical pictures give about 138 dB, an error of 5 in
  // every pixel about 34 dB.
  return 10.0 * std::log10(255.0 * 255.0 / std::max(sq / double(luma), 1e-9));
}

// The box's mean colour (its middle quarter), matched with the nearest change colour.
int Glass::classify(const codec::I420Picture& p) const {
  if (p.width != w_ || p.height != h_) return -1;
  const auto box = TextPages::box(w_, h_);
  // An 80 pixel wide box is sampled from 30 to 50, away from edges that compression blurs.
  const std::uint32_t x0 = box.x + box.w * 3 / 8, y0 = box.y + box.h * 3 / 8;
  const std::uint32_t bw = box.w / 4, bh = box.h / 4;
  double y = 0, u = 0, v = 0;
  const std::uint8_t* up = p.data.data() + std::size_t{w_} * h_;
  const std::uint8_t* vp = up + std::size_t{w_ / 2} * (h_ / 2);
  for (std::uint32_t r = y0; r < y0 + bh; ++r)
    for (std::uint32_t c = x0; c < x0 + bw; ++c) {
      y += p.data[std::size_t{r} * w_ + c];
      u += up[std::size_t{r / 2} * (w_ / 2) + c / 2];
      v += vp[std::size_t{r / 2} * (w_ / 2) + c / 2];
    }
  const double n = double(bw) * bh;
  y /= n, u /= n, v /= n;
  int best = -1;
  double best_d = 1e9;
  for (int i = 0; i < kColourCount; ++i) {
    // The worst channel decides: differences of 3, 10 and 4 count as 10 and pass, a single 13 is
    // rejected.
    const double d = std::max({std::abs(y - yuv_[i][0]), std::abs(u - yuv_[i][1]), std::abs(v - yuv_[i][2])});
    if (d < best_d) best = i, best_d = d;
  }
  // Compression moves a colour by a few steps, never half way to another one.
  return best_d <= 12 ? best : -1;
}

void Glass::run() {
  auto decoder = codec::H264Decoder::create();
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !packets_.empty(); });
    if (stop_) return;
    transport::VideoPacket packet = std::move(packets_.front());
    packets_.pop_front();
    lock.unlock();
    std::optional<codec::I420Picture> picture;
    bool failed = !decoder;
    if (decoder) {
      auto out = decoder->decode(packet.data);
      if (out) picture = std::move(*out);
      else failed = true;
    }
    // Taken before classify, so the time spent matching colours doesn't count as latency.
    const auto at = SceneClock::now();
    const int colour = picture ? classify(*picture) : -1;
    lock.lock();
    if (failed) ++errors_;
    if (picture) {
      shown_.push_back({at, colour, packet.timestamp_us});
      last_ = std::move(*picture);
    }
    cv_.notify_all();
  }
}

}  // namespace tervalon::bench
