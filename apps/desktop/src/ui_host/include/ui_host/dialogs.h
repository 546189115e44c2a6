#pragma once

// The main window's file and message dialogs as the page asks for them
// ("plugin:dialog|open", "save", "message", "ask", "confirm").

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui_host/app.h"

typedef struct _GtkWindow GtkWindow;

namespace tervalon::desktop::dialogs {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct OpenRequest {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<Filter> filters;
  std::string default_path;  // a folder to start in, or a file to preselect
};

struct SaveRequest {
  std::string title;
  std::string default_path;  // a file name, or a path whose folder exists
  std::vector<Filter> filters;
};

enum class Kind { info, warning, error };
enum class Buttons { ok, ok_cancel, yes_no };

struct MessageRequest {
  std::string message;
  std::string title;
  Kind kind = Kind::info;
  Buttons buttons = Buttons::ok;
  std::string ok_label;      // empty: the default of `buttons`
  std::string cancel_label;  // empty: the default of `buttons`
};

// The dialogs of one window. Called on the main thread; each dialog answers exactly once, on the
// main thread, when the user closes it. Texts are plain text, never markup.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen absolute paths; nothing when cancelled.
  virtual void open(const OpenRequest& request,
                    std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save(const SaveRequest& request,
                    std::function<void(std::optional<std::string>)> done) = 0;
  // True for OK / Yes.
  virtual void message(const MessageRequest& request, std::function<void(bool)> done) = 0;
};

// Native GTK dialogs, modal to the window `parent` returns when they open (it may return null
// once the window is gone).
std::unique_ptr<Dialogs> gtk_dialogs(std::function<GtkWindow*()> parent);

using Reply = std::function<void(std::expected<Json, std::string>)>;

// Serves "plugin:dialog|<op>" with the page's arguments: reads them (an ill-typed argument is
// refused before any dialog opens), shows the dialog and answers the page's shape: open gives a
// path, a list of paths when `multiple`, or null; save a path or null; message null; ask and
// confirm true or false. Main thread.
void serve(Dialogs& dialogs, std::string_view op, const Json& args, Reply reply);

// Serves the page's dialog calls one at a time: while one is open, another is refused ("another
// dialog is open"), so a page cannot pile up dialogs. Main thread.
class OneAtATime {
 public:
  void serve(Dialogs& dialogs, std::string_view op, const Json& args, Reply reply);

 private:
  std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
};

}  // namespace tervalon::desktop::dialogs
