#pragma once

// Hooks that let tests drive the real program; compiled only with TERVALON_TEST_HOOKS and
// active only when TERVALON_TEST_URL_FILE names a file.

#include <memory>
#include <string>

#include "tervalon/base/error.h"
#include "ui_host/app.h"
#include "ui_host/dialogs.h"

namespace tervalon::desktop::test_hooks {

// Writes `url` (the main window's address with its token) to the file named by
// TERVALON_TEST_URL_FILE, readable by the owner only. Nothing when the variable is unset.
Status publish_main_url(const std::string& url);

// Whether the hooks are active in this process.
bool active();

// Dialogs that answer from the file named by TERVALON_TEST_DIALOGS instead of asking anyone; null
// when the variable is unset. The file holds a JSON array read afresh at each dialog: the n-th
// dialog of the run takes its n-th element (open: a path, a list of paths or null; save: a path
// or null; message, ask, confirm: true or false); a missing element cancels. Each request is
// appended as one JSON line to the same name plus ".asked".
std::unique_ptr<dialogs::Dialogs> scripted_dialogs();

// Adds "test_echo" and "test_stream" in front of `next`.
std::unique_ptr<CommandHandler> wrap_commands(AppHandle& app, CommandHandler& next);

}  // namespace tervalon::desktop::test_hooks
