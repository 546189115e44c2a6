/*
 * Turns a peer's name and a time into a recording's file name, and finds the folder it goes to
 * from the environment and the XDG user directory settings. Nothing is created or reserved here,
 * so a name found free can be taken before the file is opened; Recorder::open_file handles that
 * case with numbered_path().
 */
#include "tervalon/record/paths.h"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>
#include <wctype.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "tervalon/base/text.h"

namespace tervalon::record {

namespace {

// ASCII is decided without a locale. The locale for the rest is made once and kept for the life of
// the process; if it can't be made, non-ASCII characters count as not alphanumeric and become '_'.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // glibc's built-in C.UTF-8 classifies the whole of Unicode, independent of the user's locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != nullptr && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

std::string file_name_part(std::string_view peer_name) {
  std::string out;
  for (std::size_t i = 0; i < peer_name.size();) {
    const std::size_t at = i;
    // The call moves i past the bytes it read, which is the loop's only step; at to i is then the
    // character's original encoding.
    const char32_t c = text::next_code_point_or_replacement(peer_name, i);
    if (c == '-' || c == ' ' || is_alphanumeric(c)) {
      out.append(peer_name.substr(at, i - at));
    } else {
      out.push_back('_');
    }
  }
  // Only ' ' can be white space here: every other space character became '_'.
  std::string_view name = text::trim_ascii_space(out);
  if (name.size() > PEER_NAME_MAX) {
    // Cuts between characters, not inside one: if a two-byte character occupies bytes 127 and 128,
    // name[128] is a continuation byte and the cut moves back to 127. The cut can leave a space at
    // the end, hence the second trim.
    std::size_t cut = PEER_NAME_MAX;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = text::trim_ascii_space(name.substr(0, cut));
  }
  return std::string(name);
}

std::filesystem::path recording_path(const std::filesystem::path& folder,
                                     std::string_view peer_name,
                                     std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto secs = floor<seconds>(time);
  // Times before 1970 are written as the epoch itself.
  if (secs.time_since_epoch().count() < 0) secs = sys_seconds{};
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss clock{secs - day};
  const std::string base =
      fmt::format("Tervalon {} {:04}-{:02}-{:02} {:02}-{:02}-{:02}", file_name_part(peer_name),
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count());
  auto taken = [](const std::filesystem::path& p) {
    std::error_code ec;
    // A dangling link counts as taken: the file could not be created through it. A name that
    // cannot be checked at all is not taken, or an unreadable folder would never yield one;
    // creating the file then reports the real failure.
    const auto type = std::filesystem::symlink_status(p, ec).type();
    return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
  };
  auto candidate = folder / (base + ".mkv");
  for (unsigned n = 2; taken(candidate); ++n) {
    candidate = folder / fmt::format("{} ({}).mkv", base, n);
  }
  return candidate;
}

std::filesystem::path numbered_path(const std::filesystem::path& path, unsigned n) {
  std::string stem = path.stem().string();
  // "name (3)" counts on from name, not to "name (3) (2)".
  if (stem.size() > 4 && stem.back() == ')') {
    // In "name (3)" the bracket is found at 4 and the first non-digit from 6 on is the final ')',
    // so the stem becomes "name". "name ()" and "name (part 2)" fail the test and keep their
    // ending.
    const auto open = stem.rfind(" (");
    if (open != std::string::npos && open + 3 < stem.size() &&
        stem.find_first_not_of("0123456789", open + 2) == stem.size() - 1) {
      stem.resize(open);
    }
  }
  return path.parent_path() / fmt::format("{} ({}){}", stem, n, path.extension().string());
}

// Does not look whether the name is taken; the recorder adds a number when it creates the file.
std::filesystem::path continuation_path(const std::filesystem::path& first, unsigned part) {
  return first.parent_path() / fmt::format("{} (part {}).mkv", first.stem().string(), part);
}

std::filesystem::path user_videos_dir(const std::filesystem::path& home,
                                      const std::filesystem::path& config_home) {
  // The last valid XDG_VIDEOS_DIR line wins, and a later "$HOME" line clears an earlier folder
  // again.
  std::optional<std::filesystem::path> found;
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view key = "XDG_VIDEOS_DIR=\"";
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      // A backslash makes the next character literal, so \" does not end the value.
      if (l[i] == '\\' && i + 1 < l.size()) {
        value.push_back(l[++i]);
      } else if (l[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(l[i]);
      }
    }
    if (!closed) continue;
    // The format allows only "$HOME/..." or an absolute path.
    if (value.starts_with("$HOME")) {
      std::string_view rest = std::string_view(value).substr(5);
      // Rejects names that merely begin alike, such as "$HOMES/x". The slashes are then stripped
      // because joining home with an absolute path would discard home.
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // "$HOME" alone means the folder is switched off.
      found = rest.empty() ? std::nullopt : std::optional(home / rest);
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    }
  }
  return found ? *found : home / "Videos";
}

std::filesystem::path default_recordings_dir() {
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else {
    // The strings in pw point into buf, so the directory is copied into home before both go out of
    // scope.
    passwd pw{};
    passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      home = result->pw_dir;
    } else {
      home = std::filesystem::temp_directory_path();
    }
  }
  std::filesystem::path config = home / ".config";
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification demands, and ~/.config stays
  // in use.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/') config = c;
  return user_videos_dir(home, config) / "Tervalon";
}

}  // namespace tervalon::record
