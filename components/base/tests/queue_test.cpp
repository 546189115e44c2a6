#include "tervalon/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <variant>
#include <vector>
#include <thread>

namespace tervalon {
namespace {

using namespace std::chrono_literals;

TEST(Queues, ACancelledWaitLosesNothing) {
  // Items pushed while a wait is pending, with the wait cancelled in the same turn (the ring
  // first or the cancellation first), all stay in the box; the cancelled wait ends as cancelled
  // and leaves the ring for the next wait instead of taking it along.
  for (const bool push_first : {true, false}) {
    SCOPED_TRACE(push_first ? "pushed, then cancelled" : "cancelled, then pushed");
    asio::io_context io;
    auto wake = std::make_shared<Wake>(io.get_executor());
    Queue<int> box(wake);
    asio::cancellation_signal cancel;
    bool woke = false;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await wake->wait();
          woke = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    io.poll();
    ASSERT_FALSE(ended.has_value()) << "the wait should be pending";
    asio::post(io, [&] {
      if (push_first) EXPECT_TRUE(box.push(1) && box.push(2));
      cancel.emit(asio::cancellation_type::terminal);
      if (!push_first) EXPECT_TRUE(box.push(1) && box.push(2));
    });
    io.run();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended) << "the wait should end as cancelled";
    EXPECT_FALSE(woke);

    bool next_woke = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer guard(io, 10s);
          auto first = co_await (wake->wait() || guard.async_wait(asio::use_awaitable));
          next_woke = first.index() == 0;
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(next_woke) << "the ring went with the cancelled wait";
    EXPECT_EQ(box.try_pop(), 1);
    EXPECT_EQ(box.try_pop(), 2);
    EXPECT_EQ(box.try_pop(), std::nullopt);
    box.close();
    EXPECT_FALSE(box.push(3));
    EXPECT_TRUE(box.drained());
  }
}

TEST(Queues, QueuesOutliveTheirIoContext) {
  // A capture thread may push and close its queue, and its last owner may drop the queue, after
  // the runtime is gone; a wait still pending then was destroyed with the io context.
  std::shared_ptr<Wake> wake;
  std::shared_ptr<Queue<int>> box;
  std::shared_ptr<Queue<int>> mail;
  {
    asio::io_context io;
    wake = std::make_shared<Wake>(io.get_executor());
    box = std::make_shared<Queue<int>>(wake, 1);
    mail = std::make_shared<Queue<int>>(wake);
    asio::co_spawn(io, wake->wait(), asio::detached);
    io.run_for(10ms);
  }
  std::thread producer([box, mail] {
    EXPECT_TRUE(box->push_blocking(1));
    EXPECT_TRUE(mail->push(2));
    box->close();
    mail->close();
  });
  producer.join();
  EXPECT_EQ(box->try_pop(), 1);
  EXPECT_TRUE(box->drained());
  EXPECT_EQ(mail->try_pop(), 2);
  wake.reset();
  box.reset();
  mail.reset();
}

TEST(Queues, ABoundedQueueHoldsOneAndReleasesAWaitingProducer) {
  asio::io_context io;
  auto box = std::make_shared<Queue<int>>(std::make_shared<Wake>(io.get_executor()), 1);
  ASSERT_TRUE(box->push_blocking(1));
  std::atomic<bool> second{false};
  std::atomic<bool> third_result{true};
  std::thread producer([&] {
    second = box->push_blocking(2);
    third_result = box->push_blocking(3);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.load());
  EXPECT_EQ(box->try_pop(), 1);
  for (const auto wait_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (!second) && std::chrono::steady_clock::now() < wait_end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(second.load());
  box->close_consumer();
  producer.join();
  EXPECT_FALSE(third_result.load());
}

TEST(Queues, EveryWaitingSenderGetsTheRoomMadeWhileItWaited) {
  // Two tasks wait for room in a full queue; the consumer takes two items in one turn, before
  // either sender runs again. Both must get through: one wake-up shared by both would strand one.
  asio::io_context io;
  auto [tx, rx] = Queue<int>::create(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  int sent = 0;
  for (int v : {3, 4})
    asio::co_spawn(
        io, [&, v, tx = tx]() -> Task<void> { sent += co_await tx.send(v) ? 1 : 0; },
        asio::detached);
  io.poll();
  ASSERT_EQ(sent, 0);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  io.run_for(10s);  // ends as soon as both are in
  EXPECT_EQ(sent, 2);
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{3, 4}));
}

TEST(Queues, TheEndsAreSeenOnlyWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = Queue<int>::create(8);
  auto copy = tx;
  ASSERT_TRUE(tx.try_send(1));
  tx.reset();
  ASSERT_TRUE(copy.try_send(2));
  copy.reset();  // the last one: what is queued is still delivered, then the end
  std::vector<std::optional<int>> got;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() -> Task<void> {
        for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));

  // And the other way: a sender learns that the receiver went, also while it waits for room.
  auto [tx2, rx2] = Queue<int>::create(1);
  ASSERT_TRUE(tx2.try_send(1));
  std::optional<bool> waited;
  asio::co_spawn(
      io, [&, tx2 = tx2]() -> Task<void> { waited = co_await tx2.send(2); }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(waited.has_value());
  rx2.close();
  io.run_for(10s);
  EXPECT_EQ(waited, false);
  EXPECT_TRUE(tx2.receiver_gone());
  EXPECT_FALSE(tx2.try_send(3));
}

TEST(Queues, AThreadConsumerSeesItemsThenTheEnd) {
  Queue<int> q(2);
  EXPECT_TRUE(std::holds_alternative<Queue<int>::TimedOut>(q.pop_wait(1ms)));
  EXPECT_TRUE(q.push(1));
  EXPECT_TRUE(q.push(2));
  EXPECT_FALSE(q.push(3)) << "full";
  EXPECT_TRUE(q.push_anyway(3)) << "a marker gets past the limit";
  std::thread producer([&] {
    EXPECT_TRUE(q.push_blocking(4));  // waits for the room the consumer makes
    q.close();
  });
  std::vector<int> got;
  for (;;) {
    auto next = q.pop_wait();
    if (std::holds_alternative<Queue<int>::Closed>(next)) break;
    got.push_back(std::get<int>(next));
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(q.drained());
  EXPECT_FALSE(q.push_anyway(5));
}

}  // namespace
}  // namespace tervalon
