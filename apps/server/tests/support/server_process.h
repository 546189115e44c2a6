#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tervalon/base/error.h"
#include "tervalon/testing/child_process.h"

namespace tervalon::server::testing {

// A tervalon-server child process on 127.0.0.1 with its ready line parsed. Stopped (SIGTERM,
// then waited for) when destroyed; it ends with the test process also when that dies first.
class ServerProcess {
 public:
  static Result<std::unique_ptr<ServerProcess>> start(std::filesystem::path program,
                                                      std::vector<std::string> args);
  ~ServerProcess();

  const boost::asio::ip::udp::endpoint& address() const { return address_; }
  const std::string& key() const { return key_; }
  int pid() const { return process_.pid(); }
  // Sends SIGTERM and waits; gives the exit status.
  int stop();

 private:
  ServerProcess() = default;
  tervalon::testing::ChildProcess process_;
  int out_ = -1;
  boost::asio::ip::udp::endpoint address_;
  std::string key_;
  std::shared_ptr<void> drain_;
};

}  // namespace tervalon::server::testing
