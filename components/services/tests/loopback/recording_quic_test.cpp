// Recording control between two sides whose messages travel on a real control stream over QUIC on
// 127.0.0.1: consent, a file on the host, a stop asked by the controller.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "tervalon/codec/h264_encoder.h"
#include "tervalon/services/recording.h"
#include "tervalon/services/testing/files_side.h"
#include "tervalon/services/testing/quic_pair.h"
#include "tervalon/transport/control.h"

namespace tervalon::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ControlPair;
using testing::QuicPair;
using testing::TempDir;
using testing::TestRuntime;

// Forwards queued payloads to the control stream one at a time, in queue order. It ends when the
// queue yields nothing more or a send fails, and both exits reach finish(). The shared pointers
// are taken by value so that the coroutine frame keeps both objects alive while it is suspended.
Task<void> out_pump(std::shared_ptr<PayloadQueue> q, std::shared_ptr<transport::MsgSender> s) {
  for (;;) {
    auto p = co_await q->recv();
    if (!p) break;
    if (!co_await s->send_payload(std::move(*p))) break;
  }
  s->finish();
}

// Ends on a receive error as well as on an empty result. Payloads other than Recording are dropped
// without a trace, so a test that needs another message kind must handle it here.
Task<void> in_pump(std::shared_ptr<transport::MsgReceiver> r, std::shared_ptr<Recordings> rec) {
  for (;;) {
    auto m = co_await r->recv();
    if (!m || !*m) break;
    if ((*m)->payload)
      if (auto* rm = std::get_if<protocol::Recording>(&*(*m)->payload)) rec->on_message(*rm);
  }
}

// One end of the recording exchange. The event callback captures this, so a Side must stay in
// place and outlive its callbacks; the mutex member already rules out copying and moving.
struct Side {
  std::shared_ptr<PayloadQueue> tx;
  std::shared_ptr<Recordings> rec;
  std::mutex mu;
  std::vector<RecordingEvent> events;

  Side(TestRuntime& rt, bool is_host, const fs::path& folder) {
    tx = PayloadQueue::create(rt.io().get_executor());
    rec = Recordings::create(Recordings::Options{
        .is_host = is_host,
        .tx = tx,
        .on_event = [this](RecordingEvent e) {
          std::lock_guard lock(mu);
          events.push_back(std::move(e));
        },
        .tap = AudioTap{},
        .peer_name = is_host ? "ctl" : "host",
        .folder = folder,
        .request_keyframe = [] {},
        .runtime = rt.runtime()});
  }
  // Returns a copy of the oldest event of type T. Events are never removed, so once a type has
  // been seen, waiting for it again succeeds at once.
  template <class T>
  std::optional<T> first() {
    std::lock_guard lock(mu);
    for (auto& e : events)
      if (auto* v = std::get_if<T>(&e.value)) return *v;
    return std::nullopt;
  }
};

// Polls on the calling thread every 5 ms for up to 15 s. The predicate is tried before the
// deadline is looked at, so a condition that already holds returns without sleeping.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RecordingOverQuic, HostKeepsTheFileAndTheControllerStopsIt) {
  TempDir host_dir, ctl_dir;
  TestRuntime rt;
  auto pair = QuicPair::connect(rt);
  auto control = ControlPair::open(rt, pair, protocol::Payload{protocol::Hello{}});
  Side host(rt, true, host_dir.path()), ctl(rt, false, ctl_dir.path());
  std::vector<std::future<void>> pumps;
  // Starts both pumps for one side. It moves the sender and receiver out of the control stream, so
  // it can be used only once per stream.
  const auto wire = [&](Side& from, transport::ControlStream& mine, Side& me) {
    pumps.push_back(asio::co_spawn(asio::make_strand(rt.io()),
                                   out_pump(from.tx, std::make_shared<transport::MsgSender>(std::move(mine.sender))),
                                   asio::use_future));
    pumps.push_back(asio::co_spawn(asio::make_strand(rt.io()),
                                   in_pump(std::make_shared<transport::MsgReceiver>(std::move(mine.receiver)), me.rec),
                                   asio::use_future));
  };
  wire(host, *control.host, host);
  wire(ctl, *control.controller, ctl);

  // Declined first, then accepted.
  auto first = host.rec->request(true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return ctl.first<RecordingEvent::Requested>().has_value(); }));
  ctl.rec->respond(*first, false);
  ASSERT_TRUE(eventually([&] { return host.first<RecordingEvent::Declined>().has_value(); }));
  // Seeing Declined is not taken to mean that the host is free again, so busy() is awaited
  // separately before the second request.
  ASSERT_TRUE(eventually([&] { return !host.rec->busy(); }));

  auto id = host.rec->request(true);
  ASSERT_TRUE(id);
  // The Requested event of the first round is still in the log and would satisfy first()
  // immediately, so busy() is what shows that the second request has arrived.
  ASSERT_TRUE(eventually([&] { return ctl.rec->busy(); }));
  ctl.rec->respond(*id, true);
  ASSERT_TRUE(eventually([&] { return ctl.first<RecordingEvent::Started>().has_value(); }));
  EXPECT_FALSE(ctl.first<RecordingEvent::Started>()->saving_here);

  auto enc = *codec::H264Encoder::create(64, 48, 300'000, 30.0f);
  std::vector<std::uint8_t> bgra(64 * 48 * 4);
  int fed = 0;
  // Only encoded frames count towards the 10, because encode() may succeed without giving one; i
  // still advances, so each attempt gets a different picture. The byte cast wraps: j = 100 with i
  // = 0 gives 300, stored as 44.
  for (int i = 0; fed < 10; ++i) {
    for (std::size_t j = 0; j < bgra.size(); ++j) bgra[j] = static_cast<std::uint8_t>(j * 3 + i * 11);
    auto f = enc.encode(bgra, 64 * 4);
    ASSERT_TRUE(f);
    if (!*f) continue;
    host.rec->video((*f)->data, 64, 48, (*f)->keyframe);
    ++fed;
    std::this_thread::sleep_for(20ms);
  }
  rt.run(ctl.rec->stop());
  // The stop is asked by the controller, but both ends must report it, since the checks below read
  // one Stopped event from each.
  ASSERT_TRUE(eventually([&] {
    return ctl.first<RecordingEvent::Stopped>().has_value() &&
           host.first<RecordingEvent::Stopped>().has_value();
  }));
  auto there = *ctl.first<RecordingEvent::Stopped>();
  auto here = *host.first<RecordingEvent::Stopped>();
  ASSERT_TRUE(here.saved_here) << here.error.value_or("");
  EXPECT_EQ(there.saved_on_peer, here.saved_here->string());
  // Prints just the codec name of each stream. Error output is merged into the same pipe, so it
  // shows up in the failure messages. If popen fails, out stays empty and the codec checks below
  // fail.
  const std::string cmd = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                          here.saved_here->string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  EXPECT_NE(out.find("h264"), std::string::npos) << out;
  EXPECT_NE(out.find("opus"), std::string::npos) << out;

  // Closing the queues lets each out_pump finish its stream; closing the connection then ends the
  // receiving side.
  host.tx->close();
  ctl.tx->close();
  pair.controller->close(0, "bye");
  for (auto& p : pumps) p.wait_for(10s);
}

}  // namespace
}  // namespace tervalon::session
