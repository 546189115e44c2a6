/*
 * Shows native GTK file choosers and message boxes for the page and answers its JSON calls with
 * the outcome. serve reads the arguments through an error-collecting reader, builds a request and
 * hands it to a Dialogs together with a callback that turns the result into JSON. The GTK
 * implementation returns once the dialog is on screen; the callback runs later, from the dialog's
 * "response" signal, so the main loop is not blocked. OneAtATime puts a flag in front of serve,
 * raised before the dialog opens and lowered just before the reply goes out.
 */
#include "ui_host/dialogs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "ui_host/product.h"

namespace tervalon::desktop::dialogs {

namespace {

namespace fs = std::filesystem;

// Reading the page's arguments; the first problem becomes the call's rejection.
class Args {
 public:
  // The command name is copied because serve passes a temporary string, and a stored view of it
  // would dangle after the constructor. The arguments are kept by reference, so the reader must
  // not outlive them.
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // Holds the first problem; bad ignores later ones. The readers go on returning fallback values
  // after a problem, so serve reads everything and tests this once before it opens a dialog.
  std::optional<std::string> error;

  // A missing key and a JSON null both mean "not given" and yield the fallback without an error. A
  // value of another type yields the fallback too, but records a problem.
  std::string text(const Json& in, const char* key, std::string fallback = {}) {
    if (!in.is_object() || !in.contains(key) || in[key].is_null()) return fallback;
    if (!in[key].is_string()) return bad(key, "expected a string"), fallback;
    return in[key].get<std::string>();
  }
  // Missing or null is false. The number 1 or the string "true" is a recorded problem, not a yes.
  bool flag(const Json& in, const char* key) {
    if (!in.is_object() || !in.contains(key) || in[key].is_null()) return false;
    if (!in[key].is_boolean()) return bad(key, "expected a boolean"), false;
    return in[key].get<bool>();
  }
  // One malformed entry spoils the whole call: the loop stops and returns the filters read so far,
  // which serve discards because error is set. A missing or null list simply gives no filters.
  std::vector<Filter> filters(const Json& in) {
    std::vector<Filter> out;
    if (!in.is_object() || !in.contains("filters") || in["filters"].is_null()) return out;
    const Json& list = in["filters"];
    if (!list.is_array()) return bad("filters", "expected a list"), out;
    for (const Json& f : list) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array())
        return bad("filters", "expected {name, extensions}"), out;
      Filter filter;
      filter.name = text(f, "name");
      for (const Json& e : f["extensions"]) {
        if (!e.is_string()) return bad("filters", "an extension is not a string"), out;
        filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    return out;
  }
  // The result is a reference, either into the arguments or to the static object, which outlives
  // the call. Given the empty object, the readers take their "not given" paths, so a call without
  // options still opens a dialog with defaults.
  const Json& options() {
    static const Json empty = Json::object();
    if (!args_.contains("options") || args_["options"].is_null()) return empty;
    if (!args_["options"].is_object()) return bad("options", "expected an object"), empty;
    return args_["options"];
  }
  const Json& all() const { return args_; }

  void bad(const char* key, const char* why) {
    if (!error) error = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
  }

 private:
  std::string command_;
  const Json& args_;
};

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a signed char holds for
  // bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A glob that matches the extension in either case ("json" -> "*.[jJ][sS][oO][nN]").
std::string pattern_for(const std::string& ext) {
  // These two mean every file, including names without a dot, which a pattern starting with "*."
  // would miss.
  if (ext.empty() || ext == "*") return "*";
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // Glob characters go in brackets to match themselves: "a*" becomes "*.[aA][*]" and does not
      // accept whatever follows the a.
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      // Digits and dots need no brackets: "mp3" gives "*.[mM][pP]3" and "tar.gz" gives
      // "*.[tT][aA][rR].[gG][zZ]".
      p += static_cast<char>(c);
    }
  }
  return p;
}

void add_filters(GtkFileChooser* chooser, const std::vector<Filter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, pattern_for(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Starts the chooser at the default path: a folder opens there; a file in an existing folder opens
// its folder (with the file preselected, or as the proposed name when saving); a bare name is the
// proposed name.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  fs::path p(path);
  // The error_code overloads report a failure as false instead of throwing, so a path that cannot
  // be examined falls through to the next case.
  std::error_code ec;
  if (p.is_absolute() && fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.is_absolute() && fs::is_directory(p.parent_path(), ec)) {
    // When opening, a path to a missing file still gives its folder: with /data present and
    // /data/a.txt absent, the chooser starts in /data with nothing preselected.
    if (saving || !fs::exists(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (saving) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
    return;
  }
  // A relative path with a folder in it, such as "docs/a.txt", is ignored, and so is a bare name
  // when opening.
  if (saving && !p.has_parent_path()) gtk_file_chooser_set_current_name(chooser, path.c_str());
}

// GTK hands over both the list and its strings: the strings are copied and freed in the loop, the
// list cells after it. No selection is a null list and gives an empty vector.
std::vector<std::string> chosen(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void open(const OpenRequest& r,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    std::string title = !r.title.empty() ? r.title
                        : r.directory    ? (r.multiple ? "Open Folders" : "Open Folder")
                                         : (r.multiple ? "Open Files" : "Open File");
    auto* native = gtk_file_chooser_native_new(
        title.c_str(), parent_(),
        r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, r.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!r.directory) add_filters(chooser, r.filters);
    apply_default_path(chooser, r.default_path, false);
    run(native, [done = std::move(done)](GtkFileChooser* c, bool accepted) {
      // Cancelling and accepting without a path both answer nullopt, so a list that reaches done
      // holds at least one path.
      if (!accepted) return done(std::nullopt);
      auto paths = chosen(c);
      if (paths.empty()) return done(std::nullopt);
      done(std::move(paths));
    });
  }

  void save(const SaveRequest& r, std::function<void(std::optional<std::string>)> done) override {
    std::string title = r.title.empty() ? "Save File" : r.title;
    auto* native = gtk_file_chooser_native_new(title.c_str(), parent_(),
                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK asks the user before an existing file is accepted, so the returned path may name a file
    // that is already there.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, r.filters);
    apply_default_path(chooser, r.default_path, true);
    run(native, [done = std::move(done)](GtkFileChooser* c, bool accepted) {
      auto paths = accepted ? chosen(c) : std::vector<std::string>{};
      if (paths.empty()) return done(std::nullopt);
      done(std::move(paths.front()));
    });
  }

  void message(const MessageRequest& r, std::function<void(bool)> done) override {
    GtkMessageType type = r.kind == Kind::warning ? GTK_MESSAGE_WARNING
                          : r.kind == Kind::error ? GTK_MESSAGE_ERROR
                                                  : GTK_MESSAGE_INFO;
    // A plain question gets the question icon; warnings and errors keep their own, whatever the
    // buttons.
    if (r.buttons != Buttons::ok && r.kind == Kind::info) type = GTK_MESSAGE_QUESTION;
    GtkWindow* parent = parent_();
    // "%s": the text is shown as it is, whatever it holds (a partner's name, say).
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", r.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog),
                         r.title.empty() ? std::string(product::name).c_str() : r.title.c_str());
    std::string ok = r.ok_label, cancel = r.cancel_label;
    if (r.buttons == Buttons::yes_no) {
      if (ok.empty()) ok = "Yes";
      if (cancel.empty()) cancel = "No";
    } else {
      if (ok.empty()) ok = "OK";
      if (cancel.empty()) cancel = "Cancel";
    }
    if (r.buttons != Buttons::ok)
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Labels are literal too: no mnemonic underscores.
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* b = buttons; b; b = b->next)
      if (GTK_IS_BUTTON(b->data)) gtk_button_set_use_underline(GTK_BUTTON(b->data), FALSE);
    g_list_free(buttons);

    // The signal handler is a plain C function, so the callback travels as heap data. The
    // closure's destroy notify deletes it once the handler is disconnected, which destroying the
    // dialog brings about.
    auto* heap = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<std::function<void(bool)>*>(data);
          // Destroying the dialog frees the heap function, so the callback is moved out first. It
          // then runs with the dialog already gone.
          auto answer = std::move(*fn);
          *fn = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          // Escape or closing the window gives another response code and so counts as a no.
          if (answer) answer(response == GTK_RESPONSE_OK);
        }),
        heap, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

 private:
  using Done = std::function<void(GtkFileChooser*, bool accepted)>;

  static void run(GtkFileChooserNative* native, Done done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* heap = new Done(std::move(done));
    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* fn = static_cast<Done*>(data);
          auto answer = std::move(*fn);
          *fn = nullptr;
          // Unlike in message, the callback runs before the dialog is released, because it reads
          // the chosen file names from the chooser.
          if (answer) answer(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT);
          // Drops the reference that gtk_file_chooser_native_new gave; open and save keep no
          // other, so the chooser must stay referenced until this point.
          g_object_unref(d);
        }),
        heap, +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  // Asked anew for each dialog, because the window may have closed in between; null gives a dialog
  // without a parent.
  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::unique_ptr<Dialogs> gtk_dialogs(std::function<GtkWindow*()> parent) {
  return std::make_unique<GtkDialogs>(std::move(parent));
}

void serve(Dialogs& dialogs, std::string_view op, const Json& args, Reply reply) {
  Args a(fmt::format("plugin:dialog|{}", op), args);
  if (op == "open") {
    const Json& o = a.options();
    OpenRequest r;
    r.title = a.text(o, "title");
    r.multiple = a.flag(o, "multiple");
    r.directory = a.flag(o, "directory");
    r.filters = a.filters(o);
    r.default_path = a.text(o, "defaultPath");
    if (a.error) return reply(std::unexpected(*a.error));
    // The request is a local and gone by the time the user answers, so the flag is copied. It
    // fixes the shape of the reply: a list even for one path when set, a bare string otherwise,
    // and null on cancel.
    bool multiple = r.multiple;
    return dialogs.open(r, [reply, multiple](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) return reply(Json());
      if (!multiple) return reply(Json(paths->front()));
      reply(Json(*paths));
    });
  }
  if (op == "save") {
    const Json& o = a.options();
    SaveRequest r;
    r.title = a.text(o, "title");
    r.default_path = a.text(o, "defaultPath");
    r.filters = a.filters(o);
    if (a.error) return reply(std::unexpected(*a.error));
    return dialogs.save(r, [reply](std::optional<std::string> path) {
      reply(path ? Json(*path) : Json());
    });
  }
  if (op == "message" || op == "ask" || op == "confirm") {
    MessageRequest r;
    // text accepts a missing key, so the one required argument is checked here. An empty string
    // passes.
    if (!args.contains("message") || !args["message"].is_string())
      a.bad("message", "expected a string");
    r.message = a.text(args, "message");
    r.title = a.text(args, "title");
    // Case does not matter, so "Warning" works, and a missing kind means info. An empty string or
    // "question" is rejected.
    std::string kind = lower(a.text(args, "kind", "info"));
    if (kind == "warning") r.kind = Kind::warning;
    else if (kind == "error") r.kind = Kind::error;
    else if (kind != "info") a.bad("kind", "expected \"info\", \"warning\" or \"error\"");
    r.ok_label = a.text(args, "okLabel");
    r.cancel_label = a.text(args, "cancelLabel");
    r.buttons = op == "ask" ? Buttons::yes_no : op == "confirm" ? Buttons::ok_cancel : Buttons::ok;
    if (a.error) return reply(std::unexpected(*a.error));
    // "message" replies null however it was closed; "ask" and "confirm" reply true or false.
    bool answers = op != "message";
    return dialogs.message(r, [reply, answers](bool ok) { reply(answers ? Json(ok) : Json()); });
  }
  reply(std::unexpected(fmt::format("Command plugin:dialog|{} is not available in this version", op)));
}

void OneAtATime::serve(Dialogs& dialogs, std::string_view op, const Json& args, Reply reply) {
  // A second request is refused, not queued. The flag has no lock here, so calls and replies
  // belong on one thread.
  if (*open_) return reply(std::unexpected("another dialog is open"));
  *open_ = true;
  // The flag must be up before this call: bad arguments make serve reply before it returns, and
  // raising the flag afterwards would leave it up for good. It is lowered ahead of the reply, so
  // the reply itself may lead to another dialog.
  dialogs::serve(dialogs, op, args, [open = open_, reply](std::expected<Json, std::string> r) {
    *open = false;
    reply(std::move(r));
  });
}

}  // namespace tervalon::desktop::dialogs
