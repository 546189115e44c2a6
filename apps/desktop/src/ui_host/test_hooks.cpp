/*
 * Lets a test drive the program without a person, and compiles to nothing unless
 * TERVALON_TEST_HOOKS is defined. Commands pass through a handler that answers the two test
 * commands itself and hands every other one to the wrapped handler. Dialogs take their answers in
 * turn from a script file and log what was asked beside it. Two environment variables name the
 * files for the main URL and for the dialog script; an unset or empty one turns its hook off.
 */
#include "ui_host/test_hooks.h"

#ifdef TERVALON_TEST_HOOKS

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "tervalon/base/bytes.h"
#include "tervalon/base/private_files.h"

namespace tervalon::desktop::test_hooks {

namespace {

const char* url_file() {
  const char* p = std::getenv("TERVALON_TEST_URL_FILE");
  return p && *p ? p : nullptr;
}

// test_echo {value}: answers the value. test_stream {channel, count, size, event}: emits the
// event with {"count"}, then sends `count` binary messages of `size` bytes on the channel
// (message i starts with i big-endian, then bytes (i + k) & 255) and answers how many went out.
class TestCommands final : public CommandHandler {
  // 16u << 20 is 16,777,216 bytes, or 16 MiB. A count of at most 100000 also keeps each message
  // index within the 32 bits written at the front of a message.
  static constexpr std::uint64_t max_count = 100000, max_size = 16u << 20;

 public:
  // Both references are kept, not copied, so the app and the wrapped handler must outlive this
  // object.
  TestCommands(AppHandle& app, CommandHandler& next) : app_(app), next_(next) {}

  bool handle(Call& call) override {
    if (call.command == "test_echo") {
      call.reply(call.args.contains("value") ? call.args["value"] : Json());
      return true;
    }
    if (call.command != "test_stream") return next_.handle(call);
    auto channel = call.channel(call.args.contains("channel") ? call.args["channel"] : Json());
    if (!channel) {
      call.reply(std::unexpected("test_stream needs a channel"));
      return true;
    }
    const Json& count_arg = call.args.contains("count") ? call.args["count"] : Json(0);
    const Json& size_arg = call.args.contains("size") ? call.args["size"] : Json(4);
    const Json& event_arg = call.args.contains("event") ? call.args["event"] : Json("");
    // Within what a test needs: one message is allocated whole.
    if (!count_arg.is_number_unsigned() || count_arg.get<std::uint64_t>() > max_count ||
        !size_arg.is_number_unsigned() || size_arg.get<std::uint64_t>() > max_size ||
        !event_arg.is_string()) {
      call.reply(std::unexpected(fmt::format(
          "test_stream takes a count up to {}, a size up to {} and an event name", max_count,
          max_size)));
      return true;
    }
    auto count = count_arg.get<std::uint64_t>();
    // The index fills the first four bytes, so sizes 0 to 3 are raised to 4; a smaller buffer
    // would be overrun by store_be.
    auto size = std::max<std::uint64_t>(4, size_arg.get<std::uint64_t>());
    auto event = event_arg.get<std::string>();
    // The sending runs later on the app's executor, and handle returns true before the reply is
    // given. The task therefore holds its own copies of the arguments and the reply, but it uses
    // app_ through this, so the handler must still exist when it runs.
    boost::asio::post(app_.executor(), [this, channel, count, size, event,
                                        reply = call.reply] {
      if (!event.empty()) app_.emit(event, Json{{"count", count}});
      std::vector<std::uint8_t> m(size);
      std::uint64_t sent = 0;
      for (std::uint64_t i = 0; i < count; ++i) {
        // With i = 254 and size = 6 the message is 0, 0, 0, 254, 2, 3, since (254 + 4) & 255 is 2.
        // One buffer serves all messages and is refilled in each round.
        for (std::uint64_t k = 4; k < size; ++k) m[k] = static_cast<std::uint8_t>((i + k) & 255);
        bytes::store_be(m.data(), static_cast<std::uint32_t>(i));
        // A refused send is not counted and does not stop the loop, so the reply can be lower than
        // count.
        if (channel->send_bytes(m)) ++sent;
      }
      reply(Json{{"sent", sent}});
    });
    return true;
  }

 private:
  AppHandle& app_;
  CommandHandler& next_;
};

class FileScriptedDialogs final : public dialogs::Dialogs {
 public:
  explicit FileScriptedDialogs(std::string file) : file_(std::move(file)) {}

  // A string answers with one path and an array with its string elements, skipping others. Null,
  // an empty array or any other type counts as cancelled. The callback runs before open returns.
  void open(const dialogs::OpenRequest& r,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    Json a = take({{"dialog", "open"}, {"title", r.title}, {"multiple", r.multiple},
                   {"directory", r.directory}, {"defaultPath", r.default_path}});
    if (a.is_string()) return done(std::vector<std::string>{a.get<std::string>()});
    if (a.is_array() && !a.empty()) {
      std::vector<std::string> paths;
      for (const auto& p : a)
        if (p.is_string()) paths.push_back(p.get<std::string>());
      return done(std::move(paths));
    }
    done(std::nullopt);
  }
  void save(const dialogs::SaveRequest& r,
            std::function<void(std::optional<std::string>)> done) override {
    Json a = take({{"dialog", "save"}, {"title", r.title}, {"defaultPath", r.default_path}});
    done(a.is_string() ? std::optional(a.get<std::string>()) : std::nullopt);
  }
  void message(const dialogs::MessageRequest& r, std::function<void(bool)> done) override {
    const char* kind = r.kind == dialogs::Kind::warning ? "warning"
                       : r.kind == dialogs::Kind::error ? "error"
                                                        : "info";
    const char* op = r.buttons == dialogs::Buttons::yes_no      ? "ask"
                     : r.buttons == dialogs::Buttons::ok_cancel ? "confirm"
                                                                : "message";
    Json a = take({{"dialog", op}, {"title", r.title}, {"message", r.message}, {"kind", kind},
                   {"okLabel", r.ok_label}, {"cancelLabel", r.cancel_label}});
    // Only a JSON true accepts; a missing answer, null or a string such as "yes" gives false.
    done(a.is_boolean() && a.get<bool>());
  }

 private:
  // Logs the request as one line, then picks the answer by the dialog's position. With ["/a",
  // null, true] the first dialog gets "/a", the second null and the third true. The script is read
  // afresh each time, so a test may change it between dialogs, but the position keeps counting. A
  // missing or malformed file, or a script that has run out, gives null.
  Json take(const Json& request) {
    std::ofstream(file_ + ".asked", std::ios::app) << request.dump() << "\n";
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    Json answers = Json::parse(text.str(), nullptr, false);
    // The position moves on even when there is no answer, so later answers stay tied to the order
    // of the dialogs.
    std::size_t n = next_++;
    return answers.is_array() && n < answers.size() ? answers[n] : Json();
  }

  std::string file_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<dialogs::Dialogs> scripted_dialogs() {
  const char* p = std::getenv("TERVALON_TEST_DIALOGS");
  if (!p || !*p) return nullptr;
  return std::make_unique<FileScriptedDialogs>(p);
}

bool active() { return url_file() != nullptr; }

Status publish_main_url(const std::string& url) {
  const char* path = url_file();
  // Without a file to write to, publishing succeeds and does nothing.
  if (!path) return {};
  // The URL holds the window's token: written as the other private files are, so a file or link
  // that another user planted at the temporary name never receives it.
  if (auto done = private_files::replace_file(path, url + "\n"); !done) return fail(done.error().text);
  return {};
}

std::unique_ptr<CommandHandler> wrap_commands(AppHandle& app, CommandHandler& next) {
  return std::make_unique<TestCommands>(app, next);
}

}  // namespace tervalon::desktop::test_hooks

#endif
