#pragma once

#include "ui_host/application.h"

namespace tervalon::desktop {

// The whole program: logging, the page server, the main window, the application that
// `make_application` sets up, and the window loop. Returns the process's exit status when the
// loop ends.
int run(int argc, char** argv, const ApplicationFactory& make_application);

}  // namespace tervalon::desktop
