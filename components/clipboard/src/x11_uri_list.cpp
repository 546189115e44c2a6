/*
 * Converts between lists of file paths and the text forms that programs exchange on the X11
 * clipboard: URI lists, GNOME's copied-files format and plain lines. The GNOME format is a first
 * line naming the operation, followed by URIs, so both of its functions build on the URI list
 * ones. Parsing is lenient about the list and strict about each entry: a line that isn't a usable
 * local file URI is left out and the rest still counts.
 */
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>

#include "tervalon/clipboard/x11_pasteboard.h"

namespace tervalon::clipboard::x11 {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_local_host(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  // The extra byte stays zero, so a name of full length is still terminated. If the host name
  // can't be read, the named host counts as remote.
  char name[HOST_NAME_MAX + 1] = {};
  return gethostname(name, sizeof name) == 0 && host == name;
}

}  // namespace

std::string to_uri_list(const std::vector<std::filesystem::path>& paths) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const auto& p : paths) {
    out += "file://";
    for (unsigned char c : p.string()) {
      if (unreserved(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // Works on bytes, so a space becomes %20 and "é" in UTF-8 becomes %C3%A9.
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
    out += "\r\n";
  }
  return out;
}

std::vector<std::filesystem::path> parse_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> out;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // Only one character is cut off, so "\r\n" leaves an empty line behind, which the next check
    // skips.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view scheme = "file:";
    if (line.size() < scheme.size() || line.substr(0, 5) != scheme) continue;
    line.remove_prefix(scheme.size());
    if (line.starts_with("//")) {
      line.remove_prefix(2);
      std::size_t slash = line.find('/');
      if (slash == std::string_view::npos || !is_local_host(line.substr(0, slash))) continue;
      line.remove_prefix(slash);
    }
    if (!line.starts_with('/')) continue;
    std::string path;
    bool ok = true;
    for (std::size_t i = 0; i < line.size() && ok; ++i) {
      if (line[i] != '%') {
        path += line[i];
        continue;
      }
      // A % needs two characters after it; -1 marks a missing or invalid digit and drops the whole
      // entry.
      int hi = i + 2 < line.size() ? hex(line[i + 1]) : -1;
      int lo = i + 2 < line.size() ? hex(line[i + 2]) : -1;
      // A NUL inside a path would cut it short wherever it is used.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) ok = false;
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (ok) out.emplace_back(std::move(path));
  }
  return out;
}

std::string to_gnome_copied_files(const std::vector<std::filesystem::path>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    std::string one = to_uri_list({p});
    // Takes off the "\r\n" that to_uri_list() adds, since this format puts separators before the
    // entries and none at the end.
    out += "\n" + one.substr(0, one.size() - 2);
  }
  return out;
}

std::vector<std::filesystem::path> parse_gnome_copied_files(std::string_view text) {
  // The first line is the operation ("copy" or "cut").
  text.remove_prefix(std::min(text.find('\n'), text.size()));
  return parse_uri_list(text);
}

std::string to_path_lines(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "\n" : "") + paths[i].string();
  return out;
}

}  // namespace tervalon::clipboard::x11
