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

// The clipboard of this session: the GNOME remote-desktop session's in a GNOME Wayland session,
// else the X display's; the error text is the platform's.
Result<Clipboard> open_system_clipboard();

namespace x11 {
// file:// URIs as in text/uri-list (RFC 2483: one per line, CRLF, '#' comments).
std::string to_uri_list(const std::vector<std::filesystem::path>& paths);
// Local paths of the file:// URIs of a uri-list; other URIs and malformed ones are skipped.
std::vector<std::filesystem::path> parse_uri_list(std::string_view text);
// GNOME's own list (x-special/gnome-copied-files): "copy", then one URI a line.
std::string to_gnome_copied_files(const std::vector<std::filesystem::path>& paths);
std::vector<std::filesystem::path> parse_gnome_copied_files(std::string_view text);
// The paths as text, one a line, for programs that take only text.
std::string to_path_lines(const std::vector<std::filesystem::path>& paths);
}  // namespace x11

}  // namespace tervalon::clipboard
