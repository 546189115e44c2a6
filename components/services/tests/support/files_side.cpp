/*
 * Runs one end of a file transfer for tests on top of an already open connection and control
 * stream. Outgoing payloads pass from a queue to the control stream, while incoming ones are
 * offered to the file service and set aside if it does not take them. A third task hands incoming
 * file streams to the service, or rejects them when files are not allowed. Transfer events land in
 * a shared, locked log on which the test thread can wait. Teardown closes the sources of all three
 * tasks before waiting for them.
 */
#include "tervalon/services/testing/files_side.h"

#include <stdlib.h>

#include "tervalon/transport/stream_types.h"

namespace tervalon::session::testing {

namespace fs = std::filesystem;

// The lock is released before notifying, so a woken waiter does not run straight into a held
// mutex.
void EventLog::push(TransferEvent e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

std::vector<TransferEvent> EventLog::all() const {
  std::lock_guard lock(mu_);
  return events_;
}

// The predicate runs with the log's mutex held, so it must work on the vector it is given and not
// call back into the log. On timeout the result is whatever the predicate says at that moment.
bool EventLog::wait(const std::function<bool(const std::vector<TransferEvent>&)>& pred,
                    std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

// Searches the whole log on each wake-up, so an end logged before the call is found at once. A
// timeout records a test failure without stopping the test and returns nullopt, which callers must
// check.
std::optional<TransferEvent> EventLog::end_of(std::uint64_t id,
                                              std::chrono::steady_clock::duration limit) const {
  std::optional<TransferEvent> found;
  const bool ok = wait(
      [&](const std::vector<TransferEvent>& events) {
        for (const auto& e : events) {
          if (e.id() != id) continue;
          if (std::holds_alternative<TransferEvent::Finished>(e.value) ||
              std::holds_alternative<TransferEvent::Failed>(e.value)) {
            found = e;
            return true;
          }
        }
        return false;
      },
      limit);
  if (!ok) ADD_FAILURE() << "transfer " << id << " did not end";
  return found;
}

std::vector<TransferEvent> EventLog::of(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  std::vector<TransferEvent> out;
  for (const auto& e : events_)
    if (e.id() == id) out.push_back(e);
  return out;
}

namespace {

Task<void> out_pump(std::shared_ptr<PayloadQueue> queue,
                    std::shared_ptr<transport::MsgSender> sender) {
  for (;;) {
    auto p = co_await queue->recv();
    if (!p) break;
    if (!co_await sender->send_payload(std::move(*p))) break;
  }
  sender->finish();
}

// A message without a payload is skipped and does not end the loop. The lock covers only the
// append, which can run while the test thread copies the list.
Task<void> in_pump(std::shared_ptr<transport::MsgReceiver> receiver, FileService files,
                   std::shared_ptr<std::mutex> mu,
                   std::shared_ptr<std::vector<protocol::Payload>> others) {
  for (;;) {
    auto m = co_await receiver->recv();
    if (!m || !*m) break;
    if (!(*m)->payload) continue;
    if (!files.on_message(*(*m)->payload)) {
      std::lock_guard lock(*mu);
      others->push_back(*(*m)->payload);
    }
  }
}

// A failed accept is skipped; only an empty result ends the loop. Permission is read anew for each
// file stream, so a change applies from the next stream on.
Task<void> accept_pump(std::shared_ptr<transport::Connection> connection, FileService files,
                       std::string refusal) {
  transport::StreamAcceptor acceptor(*connection);
  for (;;) {
    auto s = co_await acceptor.accept_stream();
    if (!s) continue;
    if (!*s) break;
    if ((*s)->kind != transport::UniStream::Kind::File) continue;
    if (files.allowed()) files.receive(std::move((*s)->stream));
    else files.reject(std::move((*s)->stream), refusal);
  }
}

}  // namespace

// The body uses the members because the connection and directory parameters have been moved from.
// The event callback holds the log itself rather than this, so late events still have somewhere to
// go.
FilesSide::FilesSide(TestRuntime& rt, std::shared_ptr<transport::Connection> connection,
                     transport::ControlStream control, fs::path download_dir,
                     FileServiceTiming timing, std::string refusal)
    : rt_(rt),
      connection_(std::move(connection)),
      queue_(PayloadQueue::create(rt.io().get_executor())),
      events_(std::make_shared<EventLog>()),
      download_dir_(std::move(download_dir)) {
  files_.emplace(connection_, queue_, [log = events_](TransferEvent e) { log->push(std::move(e)); },
                 download_dir_, rt.runtime(), timing);
  auto sender = std::make_shared<transport::MsgSender>(std::move(control.sender));
  auto receiver = std::make_shared<transport::MsgReceiver>(std::move(control.receiver));
  pumps_.push_back(asio::co_spawn(asio::make_strand(rt.io()), out_pump(queue_, sender), asio::use_future));
  pumps_.push_back(asio::co_spawn(asio::make_strand(rt.io()),
                                  in_pump(receiver, files_->clone(), others_mu_, others_),
                                  asio::use_future));
  pumps_.push_back(asio::co_spawn(asio::make_strand(rt.io()),
                                  accept_pump(connection_, files_->clone(), std::move(refusal)),
                                  asio::use_future));
}

// The order matters: closing the queue ends out_pump, and closing the connection ends the two
// receiving pumps. Waiting first would run into the 10 s limit for each pump.
FilesSide::~FilesSide() {
  files_->shutdown();
  queue_->close();
  connection_->close(0, "bye");
  for (auto& p : pumps_) {
    if (p.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "a pump did not stop";
  }
}

std::vector<protocol::Payload> FilesSide::others() const {
  std::lock_guard lock(*others_mu_);
  return *others_;
}

// mkdtemp replaces the X characters in place, so pattern then holds the real name. The canonical
// form has symbolic links resolved, which keeps comparisons with other resolved paths valid.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tervalon-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace tervalon::session::testing
