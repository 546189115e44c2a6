#pragma once

#include <memory>
#include <string>

#include "tervalon/base/error.h"
#include "tervalon/clipboard/clipboard.h"
#include "tervalon/clipboard/pasteboard.h"

namespace tervalon::clipboard {

// The CLIPBOARD selection of an X display (empty: $DISPLAY). Reading asks the owner for text
// (UTF8_STRING, text/plain;charset=utf-8, STRING), images (image/png, image/tiff) and file lists
// (text/uri-list, x-special/gnome-copied-files), with INCR for large transfers. Writing makes
// this process the owner: a thread of its own ("tervalon-clip-x11") answers other programs'
// requests until the pasteboard is dropped or another program takes the clipboard.
Result<std::unique_ptr<Pasteboard>> x11_pasteboard(const std::string& display = {});

// The system clipboard of this build (X11); the error text is the platform's.
Result<Clipboard> open_system_clipboard();

namespace x11 {
// file:// URIs as in text/uri-list (RFC 2483: one per line, CRLF, '#' comments).
std::string to_uri_list(const std::vector<std::filesystem::path>& paths);
// Local paths of the file:// URIs of a uri-list; other URIs and malformed ones are skipped.
std::vector<std::filesystem::path> parse_uri_list(std::string_view text);
}  // namespace x11

}  // namespace tervalon::clipboard
