// The page's dialog commands over a scripted stand-in for the window's dialogs: what the page
// asks for reaches the dialog, and what the user chose comes back in the page's shape.
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ui_host/dialogs.h"

namespace tervalon::desktop::dialogs {
namespace {

using Paths = std::optional<std::vector<std::string>>;

// Answers each dialog with the next scripted answer and keeps what it was asked.
class ScriptedDialogs final : public Dialogs {
 public:
  // One queue feeds all three kinds of dialog, so answers must be pushed in the order the dialogs
  // will open. Open and save take a Paths, message takes a bool; a mismatch makes std::get throw
  // std::bad_variant_access.
  std::deque<std::variant<Paths, bool>> answers;
  // Requests are kept in the order they came. Reading one back with std::get also checks which
  // kind of dialog was opened, since the wrong type throws.
  std::vector<std::variant<OpenRequest, SaveRequest, MessageRequest>> asked;

  void open(const OpenRequest& r, std::function<void(Paths)> done) override {
    asked.emplace_back(r);
    // The callback runs before open returns, which lets call() below pick up the result as soon as
    // serve comes back.
    done(std::get<Paths>(next()));
  }
  void save(const SaveRequest& r, std::function<void(std::optional<std::string>)> done) override {
    asked.emplace_back(r);
    auto p = std::get<Paths>(next());
    // An empty optional stands for a cancelled dialog. A Paths that has a value must hold at least
    // one path, because front() of an empty vector is undefined; further paths are ignored.
    done(p ? std::optional(p->front()) : std::nullopt);
  }
  void message(const MessageRequest& r, std::function<void(bool)> done) override {
    asked.emplace_back(r);
    done(std::get<bool>(next()));
  }

 private:
  // Takes the next answer off the queue. The queue must not be empty here, so a test scripts one
  // answer for each dialog it expects to open. The answer is copied first because pop_front
  // destroys the element.
  std::variant<Paths, bool> next() {
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Turns the callback style of serve into a plain return value. It suits only dialogs that answer
// before serve returns, since the callback writes to a local variable.
std::expected<Json, std::string> call(ScriptedDialogs& d, std::string_view op, const Json& args) {
  // Two layers: the optional says whether an answer came at all, the expected inside says whether
  // that answer is a value or an error.
  std::optional<std::expected<Json, std::string>> out;
  serve(d, op, args, [&](std::expected<Json, std::string> r) { out = std::move(r); });
  EXPECT_TRUE(out) << "answered at once by the scripted dialogs";
  // EXPECT_TRUE above does not stop the test, so a missing answer becomes an error here and the
  // caller's own check fails too instead of reading an empty optional.
  return out.value_or(std::unexpected("no answer"));
}

// A space in one name and non-ASCII letters in the other show that paths come back byte for byte.
const std::vector<std::string> two = {"/home/ana/Transfers/report 2026.pdf",
                                      "/home/ana/Transfers/Ärger ünd ß.txt"};

TEST(Dialogs, ChosenPathsAndAnswersReachThePageInItsShape) {
  struct Case {
    const char* name;
    const char* op;
    Json args;
    // Paths{} is the user cancelling.
    std::variant<Paths, bool> answer;
    // The shape follows the request, not the number of files chosen: with "multiple" even one path
    // comes back as an array, without it as a bare string. A cancelled dialog and a closed message
    // both give null.
    Json expected;
  } cases[] = {
      {"one file", "open", {{"options", {{"title", "Send files"}}}}, Paths{{two[0]}}, two[0]},
      {"several files", "open", {{"options", {{"multiple", true}}}}, Paths{two}, two},
      {"one of several allowed", "open", {{"options", {{"multiple", true}}}}, Paths{{two[1]}}, Json::array({two[1]})},
      {"a folder", "open", {{"options", {{"directory", true}}}}, Paths{{"/home/ana"}}, "/home/ana"},
      {"open cancelled", "open", {{"options", {{"multiple", true}}}}, Paths{}, nullptr},
      {"no options at all", "open", Json::object(), Paths{}, nullptr},
      {"saved", "save", {{"options", {{"defaultPath", "Tervalon address book.json"}}}}, Paths{{"/home/ana/Tervalon address book.json"}}, "/home/ana/Tervalon address book.json"},
      {"save cancelled", "save", {{"options", Json::object()}}, Paths{}, nullptr},
      {"message closed", "message", {{"message", "Done"}}, true, nullptr},
      {"ask: yes", "ask", {{"message", "Remove?"}, {"kind", "warning"}}, true, true},
      {"ask: no", "ask", {{"message", "Remove?"}}, false, false},
      {"confirm: OK", "confirm", {{"message", "Replace?"}, {"okLabel", "Replace"}}, true, true},
      {"confirm: cancelled", "confirm", {{"message", "Replace?"}}, false, false},
  };
  for (const auto& c : cases) {
    ScriptedDialogs d;
    d.answers.push_back(c.answer);
    auto r = call(d, c.op, c.args);
    // error() is evaluated only when the check fails; calling it on a successful result would be
    // undefined.
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_EQ(d.asked.size(), 1u) << c.name;
  }
}

TEST(Dialogs, ThePageOptionsReachTheDialog) {
  ScriptedDialogs d;
  // In the order of the calls below: open and save cancelled, then confirm and ask answered yes.
  // The results are ignored, as only the requests matter here.
  d.answers = {Paths{}, Paths{}, true, true};
  call(d, "open", {{"options",
                    {{"title", "Send files"},
                     {"multiple", true},
                     {"filters", {{{"name", "Address book"}, {"extensions", {"json", "JSON"}}}}},
                     {"defaultPath", "/home/ana"}}}});
  call(d, "save", {{"options", {{"title", "Export"}, {"defaultPath", "/home/ana/Tervalon address book.json"}}}});
  // The kind is written with a capital W on purpose: the check below expects Kind::warning all the
  // same.
  call(d, "confirm", {{"message", "<b>Ana</b> & co wants to connect"},
                      {"title", "Tervalon"}, {"kind", "Warning"}, {"okLabel", "Allow"}, {"cancelLabel", "Decline"}});
  call(d, "ask", {{"message", "Stop?"}});
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(d.asked.size(), 4u);

  const auto& open = std::get<OpenRequest>(d.asked[0]);
  EXPECT_EQ(open.title, "Send files");
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].name, "Address book");
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"json", "JSON"}));
  EXPECT_EQ(open.default_path, "/home/ana");

  const auto& save = std::get<SaveRequest>(d.asked[1]);
  EXPECT_EQ(save.title, "Export");
  EXPECT_EQ(save.default_path, "/home/ana/Tervalon address book.json");

  const auto& confirm = std::get<MessageRequest>(d.asked[2]);
  EXPECT_EQ(confirm.message, "<b>Ana</b> & co wants to connect") << "handed on as it is";
  EXPECT_EQ(confirm.kind, Kind::warning);
  EXPECT_EQ(confirm.buttons, Buttons::ok_cancel);
  EXPECT_EQ(confirm.ok_label, "Allow");
  EXPECT_EQ(confirm.cancel_label, "Decline");

  const auto& ask = std::get<MessageRequest>(d.asked[3]);
  EXPECT_EQ(ask.buttons, Buttons::yes_no);
  // The page gave no kind, so this is the default.
  EXPECT_EQ(ask.kind, Kind::info);
}

TEST(Dialogs, IllTypedArgumentsAreRefusedBeforeAnyDialogOpens) {
  struct Case {
    const char* op;
    Json args;
    // Compared in full, so the text must name both the offending argument and the command.
    const char* error;
  } cases[] = {
      {"open", {{"options", "all"}}, "invalid args `options` for command `plugin:dialog|open`: expected an object"},
      {"open", {{"options", {{"multiple", "yes"}}}}, "invalid args `multiple` for command `plugin:dialog|open`: expected a boolean"},
      {"open", {{"options", {{"filters", {{{"name", "x"}, {"extensions", {1}}}}}}}}, "invalid args `filters` for command `plugin:dialog|open`: an extension is not a string"},
      {"save", {{"options", {{"defaultPath", 5}}}}, "invalid args `defaultPath` for command `plugin:dialog|save`: expected a string"},
      {"message", Json::object(), "invalid args `message` for command `plugin:dialog|message`: expected a string"},
      {"ask", {{"message", "?"}, {"kind", "fatal"}}, "invalid args `kind` for command `plugin:dialog|ask`: expected \"info\", \"warning\" or \"error\""},
      {"confirm", {{"message", "?"}, {"okLabel", true}}, "invalid args `okLabel` for command `plugin:dialog|confirm`: expected a string"},
  };
  for (const auto& c : cases) {
    // No answer is scripted, because none of these cases may get as far as a dialog.
    ScriptedDialogs d;
    std::optional<std::expected<Json, std::string>> out;
    serve(d, c.op, c.args, [&](std::expected<Json, std::string> r) { out = std::move(r); });
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out) << c.op << " " << c.args.dump();
    EXPECT_EQ(out->error(), c.error);
    EXPECT_TRUE(d.asked.empty());
  }
}

// Dialogs that stay open until the test closes them.
class HeldDialogs final : public Dialogs {
 public:
  // One entry for each open dialog; running the entry closes that dialog and delivers its answer.
  std::vector<std::function<void()>> open_now;

  void open(const OpenRequest&, std::function<void(Paths)> done) override {
    open_now.push_back([done] { done(std::vector<std::string>{"/tmp/a"}); });
  }
  void save(const SaveRequest&, std::function<void(std::optional<std::string>)> done) override {
    open_now.push_back([done] { done(std::nullopt); });
  }
  void message(const MessageRequest&, std::function<void(bool)> done) override {
    open_now.push_back([done] { done(true); });
  }
  void close_first() {
    // Taken out of the list before it runs, because the callback may open another dialog and so
    // change the list.
    auto f = std::move(open_now.front());
    open_now.erase(open_now.begin());
    f();
  }
};

// A page cannot stack dialogs: while one is open every other call is refused at once; once it
// closes (or a call is refused for its arguments) the next one opens.
TEST(Dialogs, OneDialogAtATime) {
  HeldDialogs d;
  OneAtATime gate;
  std::vector<std::expected<Json, std::string>> answers;
  auto ask = [&](std::string_view op, const Json& args) {
    // This callback may run long after the call, from close_first, so the answers are collected in
    // a list that outlives it.
    gate.serve(d, op, args, [&](std::expected<Json, std::string> r) { answers.push_back(std::move(r)); });
  };
  ask("open", Json::object());
  for (const char* op : {"open", "save", "message", "ask", "confirm"}) ask(op, {{"message", "?"}});
  EXPECT_EQ(d.open_now.size(), 1u);
  // Five refusals. The first call has no answer yet, since its dialog is still open.
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& a : answers) EXPECT_EQ(a, std::unexpected(std::string("another dialog is open")));

  d.close_first();
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers.back(), Json("/tmp/a"));
  ask("message", Json::object());  // refused for its arguments: opens nothing, holds nothing
  EXPECT_FALSE(answers.back());
  ask("ask", {{"message", "Remove Ana?"}});
  EXPECT_EQ(d.open_now.size(), 1u);
  // Five refusals, the chosen path and the refused arguments make seven; the new question is still
  // waiting for its answer.
  EXPECT_EQ(answers.size(), 7u);
  d.close_first();
  EXPECT_EQ(answers.back(), Json(true));
}

}  // namespace
}  // namespace tervalon::desktop::dialogs
