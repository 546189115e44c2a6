#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tervalon/base/async.h"
#include "tervalon/base/wake.h"

// A one-shot reply: one side answers once, the other waits for the answer. Any thread may answer.
namespace tervalon {

namespace detail {
template <class T>
struct ReplyState {
  std::mutex mu;
  std::optional<T> value;
  bool done = false;
  Wake wake;
};
}  // namespace detail

// The answering end; dropping it (or replacing it) unanswered tells the waiter so.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplySender() { finish(std::nullopt); }

  void send(T value) { finish(std::move(value)); }

 private:
  void finish(std::optional<T> value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->done) {
        s_->value = std::move(value);
        s_->done = true;
      }
    }
    s_->wake.ring();
    s_.reset();
  }
  std::shared_ptr<detail::ReplyState<T>> s_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> s) : s_(std::move(s)) {}
  // The answer, or nothing when the sender was dropped unanswered. Cancellable.
  Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->done) co_return std::move(s_->value);
      }
      co_await s_->wake.wait();
    }
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto s = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace tervalon
