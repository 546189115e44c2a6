#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "tervalon/audio/error.h"
#include "tervalon/audio/host.h"
#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"

namespace tervalon::audio::detail {

inline constexpr std::chrono::milliseconds STOP_POLL{50};

using Report = std::promise<std::optional<AudioError>>;

// Runs `open` on a new named thread, which reports to the starter whether its stream plays;
// after success the thread keeps the stream until `stop` is set. The starter waits for the
// report without a time limit; the thread is not joined.
inline std::optional<AudioError> run_device_thread(
    std::string name, std::shared_ptr<std::atomic<bool>> stop,
    std::function<AudioResult<std::unique_ptr<Stream>>()> open) {
  auto report = std::make_shared<Report>();
  auto reported = report->get_future();
  try {
    std::thread([name, stop, open = std::move(open), report]() mutable {
      thread::set_name(name);
      auto log = log::get("audio");
      log->info("thread {} started", name);
      auto stream = open();
      if (!stream) {
        report->set_value(stream.error());
        log->info("thread {} ended: {}", name, stream.error().to_string());
        return;
      }
      report->set_value(std::nullopt);
      report.reset();
      while (!stop->load()) std::this_thread::sleep_for(STOP_POLL);
      stream->reset();
      log->info("thread {} stopped", name);
    }).detach();
  } catch (const std::system_error& e) {
    return AudioError::device(e.what());
  }
  try {
    return reported.get();
  } catch (const std::future_error& e) {
    return AudioError::device(e.what());
  }
}

}  // namespace tervalon::audio::detail
