#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "tervalon/services/file_service.h"
#include "tervalon/services/payload_queue.h"
#include "tervalon/services/testing/quic_pair.h"

// One side of a session that runs only the file service: its outgoing queue written to the
// control stream, the peer's messages offered to the service, the peer's file streams received
// (or refused while file access is off, as the host does).
namespace tervalon::session::testing {

// Every TransferEvent of one side, with waits.
class EventLog {
 public:
  void push(TransferEvent e);
  std::vector<TransferEvent> all() const;
  // Waits until `pred` holds over the events so far; false after `limit`.
  bool wait(const std::function<bool(const std::vector<TransferEvent>&)>& pred,
            std::chrono::steady_clock::duration limit = 30s) const;
  // The first Finished or Failed of `id` (fails the test after `limit`).
  std::optional<TransferEvent> end_of(std::uint64_t id,
                                      std::chrono::steady_clock::duration limit = 30s) const;
  // Events of one transfer, in order.
  std::vector<TransferEvent> of(std::uint64_t id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TransferEvent> events_;
};

class FilesSide {
 public:
  FilesSide(TestRuntime& rt, std::shared_ptr<transport::Connection> connection,
            transport::ControlStream control, std::filesystem::path download_dir,
            FileServiceTiming timing = {}, std::string refusal = "Your partner allowed viewing only");
  // Stops the pumps and the transfers.
  ~FilesSide();

  FileService& files() { return *files_; }
  EventLog& events() { return *events_; }
  const std::filesystem::path& download_dir() const { return download_dir_; }
  // Payloads from the peer that the service did not take.
  std::vector<protocol::Payload> others() const;

 private:
  TestRuntime& rt_;
  std::shared_ptr<transport::Connection> connection_;
  std::shared_ptr<PayloadQueue> queue_;
  std::shared_ptr<EventLog> events_;
  std::filesystem::path download_dir_;
  std::optional<FileService> files_;
  std::shared_ptr<std::mutex> others_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<protocol::Payload>> others_ =
      std::make_shared<std::vector<protocol::Payload>>();
  std::vector<std::future<void>> pumps_;
};

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tervalon::session::testing
