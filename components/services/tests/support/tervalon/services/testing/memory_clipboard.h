#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tervalon/services/clipboard_sync.h"

// A clipboard that lives in memory, for sessions under test: what a test copies is polled like
// the system's clipboard, and what the session writes is kept in order.
namespace tervalon::session::testing {

class MemoryClipboard {
 public:
  // Puts content on the clipboard as the local user would.
  void copy(ClipContent content);
  std::optional<ClipContent> current() const;
  std::vector<ClipContent> written() const;
  // How often a session has looked at the clipboard.
  std::size_t polls() const;
  // A factory for ClipboardSync; every backend it opens shares this clipboard.
  ClipboardFactory factory();

  struct State {
    mutable std::mutex mu;
    std::optional<ClipContent> current;
    std::vector<ClipContent> written;
    std::size_t polls = 0;
  };

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tervalon::session::testing
