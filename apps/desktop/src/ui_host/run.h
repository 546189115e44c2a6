#pragma once

namespace tervalon::desktop {

// The whole program: logging, the page server, the main window, the application's set-up and
// the window loop. Returns the process's exit status when the loop ends.
int run(int argc, char** argv);

}  // namespace tervalon::desktop
