/*
 * Makes file names usable on disk, expands a selection into a flat list of files within limits,
 * finds the user's standard folders and answers folder listing requests. A listing request goes
 * from list_dir_async into the queue of ListingWorkers, where a detached thread runs list_dir and
 * puts the result in a slot shared with the waiting coroutine. An empty path is answered with
 * starting places, another path with a sorted listing trimmed towards the size of one transport
 * frame. State shared between threads sits behind a mutex in reference-counted objects, so a
 * thread stuck on a hung mount can outlive both the pool and the request. Expected failures come
 * back as values: a Status, an empty optional or the error text of a listing.
 */
#include "tervalon/services/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "tervalon/base/log.h"
#include "tervalon/base/random.h"
#include "tervalon/base/siphash.h"
#include "tervalon/base/text.h"
#include "tervalon/base/thread.h"
#include "tervalon/base/queue.h"
#include "tervalon/transport/framing.h"

namespace tervalon::session::files {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

// ---------------------------------------------------------------------------------------------
// Names

namespace {

// True for control characters, including DEL and the range up to 0x9F, and for punctuation that
// Windows forbids in file names. Slashes are absent because sanitize_name has already cut the name
// after the last one.
bool replaced_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
      return true;
    default:
      return false;
  }
}

// At most `max_bytes` of `chars`, cut on a character boundary.
std::string cut_to_bytes(const std::vector<char32_t>& chars, std::size_t max_bytes) {
  std::string out;
  for (char32_t c : chars) {
    if (out.size() + text::encoded_size(c) > max_bytes) break;
    text::append(out, c);
  }
  return out;
}

// Device names that Windows reserves even when an extension follows. They are in upper case
// because sanitize_name compares them with an upper-cased stem.
constexpr std::array<std::string_view, 11> kReservedNames = {
    "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"};

}  // namespace

// Both limits are inclusive: a depth of exactly kMaxFolderDepth passes and one more fails. Depth
// is tested first, so a name that breaks both limits is reported as nested too deeply.
Status check_nesting(std::string_view name, std::size_t depth, std::size_t path_bytes) {
  if (depth > kMaxFolderDepth)
    return fail("folders nested too deeply: {} is {} folders down (at most {})", name, depth,
                kMaxFolderDepth);
  if (path_bytes > kMaxPathBytes)
    return fail("path too long: {} needs a path of {} bytes (at most {})", name, path_bytes,
                kMaxPathBytes);
  return {};
}

// Reduces a name to one path component that is never empty. For example, "C:\tmp\a?b.txt" loses
// everything up to the last backslash and becomes "a_b.txt", while ".." and "dir/" both end up as
// "file_".
std::string sanitize_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);

  // Work is done on whole code points, so that replacing, trimming and counting can't split a
  // multi-byte character.
  auto chars = text::decode_lossy(name);
  for (auto& c : chars) {
    if (replaced_char(c)) c = U'_';
  }
  // Trimming comes after replacement, so a leading tab has already become "_" and stays. Trailing
  // dots and spaces go in any mixture, "a. ." giving "a", and leading dots go too, so ".profile"
  // becomes "profile" and is not hidden.
  std::size_t begin = 0, end = chars.size();
  while (begin < end && text::is_white_space(chars[begin])) ++begin;
  while (end > begin && text::is_white_space(chars[end - 1])) --end;
  while (end > begin && (chars[end - 1] == U'.' || chars[end - 1] == U' ')) --end;
  while (begin < end && chars[begin] == U'.') ++begin;
  std::vector<char32_t> result(chars.begin() + static_cast<std::ptrdiff_t>(begin),
                               chars.begin() + static_cast<std::ptrdiff_t>(end));
  if (result.empty()) return "file_";

  // The stem ends at the first dot, so "nul.tar.gz" is compared as "NUL". Upper-casing is done by
  // hand for ASCII and does not depend on the locale; other characters become a byte that no
  // reserved name contains.
  std::string stem;
  for (char32_t c : result) {
    if (c == U'.') break;
    stem.push_back(c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c) : '\x80');
  }
  if (std::find(kReservedNames.begin(), kReservedNames.end(), stem) != kReservedNames.end()) {
    // The prefix makes the stem differ from the device name: "nul.txt" becomes "file_nul.txt".
    std::vector<char32_t> prefixed = {U'f', U'i', U'l', U'e', U'_'};
    prefixed.insert(prefixed.end(), result.begin(), result.end());
    return cut_to_bytes(prefixed, kMaxNameBytes);
  }
  // Two limits apply in turn, first characters and then encoded bytes, since a name within the
  // character limit can still take up to four bytes for each character.
  if (result.size() > kMaxNameChars) result.resize(kMaxNameChars);
  return cut_to_bytes(result, kMaxNameBytes);
}

namespace {
// The extension keeps its dot, and only the last dot counts: "a.tar.gz" gives "a.tar" and ".gz". A
// name whose only dot comes first, such as ".profile", is all stem.
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}
}  // namespace

// Tries the plain name, then numbered ones from 2 upwards: if "a.txt" exists, the next candidates
// are "a (2).txt" and "a (3).txt". Nothing is created here, so the result was free only at the
// moment of the test.
std::filesystem::path unique_path(const fs::path& folder, std::string_view name) {
  const auto free = [](const fs::path& p) {
    std::error_code ec;
    return !fs::exists(p, ec);  // an error of the test counts as free
  };
  auto candidate = folder / fs::path(std::string(name));
  if (free(candidate)) return candidate;
  const auto [stem, ext] = split_ext(name);
  for (std::uint64_t n = 2;; ++n) {
    candidate = folder / fs::path(fmt::format("{} ({}){}", stem, n, ext));
    if (free(candidate)) return candidate;
  }
}

// ---------------------------------------------------------------------------------------------
// Selections

bool Walk::add(FileToSend file) {
  // The sum saturates at kNoByteLimit instead of wrapping. With 5 left below that value, a file of
  // 10 bytes sets the total to it, so huge sizes can't wrap round to a small total that passes the
  // limit.
  total = file.size > kNoByteLimit - total ? kNoByteLimit : total + file.size;
  files.push_back(std::move(file));
  // True means that a limit has been passed and the walk must stop. The file that passed it is
  // already in the list; exactly file_limit files or byte_limit bytes are still allowed.
  return files.size() > file_limit || total > byte_limit;
}

// Returns true only when a limit was passed, and each level of the recursion hands that straight
// up. A folder that can't be opened counts as empty, and an error while reading keeps what was
// found so far.
bool Walk::dir(const fs::path& folder, const std::string& relative) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code tec;
    // Links are not followed here: a link is neither a directory nor a regular file by this
    // status, so it is skipped. That keeps a link to a parent folder from making the recursion
    // endless.
    const auto st = entry.symlink_status(tec);
    if (tec) continue;
    const std::string name = text::lossy_utf8(entry.path().filename().native());
    if (fs::is_directory(st)) {
      if (dir(entry.path(), fmt::format("{}/{}", relative, name))) return true;
    } else if (fs::is_regular_file(st)) {
      std::error_code sec;
      auto size = entry.file_size(sec);
      if (sec) size = 0;
      // The relative text names the file's folder, not the file: "Photos/2020/a.jpg" is stored
      // with "Photos/2020". An unreadable size counts as 0, but the file still counts towards the
      // file limit.
      if (add({entry.path(), relative, size})) return true;
    }
  }
  return false;
}

// An empty optional means that the selection passed a limit, while an empty list means that
// nothing usable was selected. Paths that don't exist or can't be examined are skipped without an
// error.
std::optional<std::vector<FileToSend>> expand_paths(const std::vector<fs::path>& paths,
                                                    std::uint64_t file_limit,
                                                    std::uint64_t byte_limit) {
  Walk walk;
  walk.file_limit = file_limit;
  walk.byte_limit = byte_limit;
  for (const auto& path : paths) {
    std::error_code ec;
    // Unlike the entries met inside a folder, a path selected directly is followed when it is a
    // link.
    const auto st = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_regular_file(st)) {
      auto size = fs::file_size(path, ec);
      if (ec) size = 0;
      if (walk.add({path, {}, size})) return std::nullopt;
    } else if (fs::is_directory(st)) {
      // "dir/" names the folder "dir", as "dir" does.
      auto name_source = path;
      // The loop stops at the root, which has no relative part. Selecting "/" therefore leaves an
      // empty name, and "Folder" is used for it.
      while (name_source.has_filename() == false && name_source.has_relative_path())
        name_source = name_source.parent_path();
      std::string name = text::lossy_utf8(name_source.filename().native());
      if (name.empty()) name = "Folder";
      if (walk.dir(path, name)) return std::nullopt;
    }
  }
  return std::move(walk.files);
}

// ---------------------------------------------------------------------------------------------
// Transfer ids

std::uint64_t new_transfer_id() {
  // Each thread has its own random keys, so no lock is needed. Raising k0 after each call changes
  // the hash even when two calls on a thread read the same clock value.
  thread_local std::uint64_t k0 = random::u64();
  thread_local std::uint64_t k1 = random::u64();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 rather than a huge unsigned number.
  const unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(t >> (8 * i));
  const std::uint64_t h = hash::siphash13(bytes, k0, k1);
  ++k0;
  // Dropping 11 of the 64 bits leaves an id below 2^53, which a double can also hold exactly.
  return h >> 11;
}

// ---------------------------------------------------------------------------------------------
// The user's folders

namespace {
std::optional<fs::path> home_from_env() {
  // A relative HOME is ignored, and the password database is asked instead.
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  // Reached when neither source gives an absolute path; callers then have no standard folders to
  // offer.
  return std::nullopt;
}

// One value of user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<fs::path> parse_user_dir(std::string_view value, const fs::path& home) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it is taken literally, even if that is
    // another backslash. A lone backslash at the end is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    unescaped.push_back(value[i]);
  }
  if (unescaped.starts_with("$HOME")) {
    std::string rest = unescaped.substr(5);
    // The text after "$HOME" must be empty or start with a slash, so "$HOMES/x" is refused. The
    // leading slashes are then removed, because joining an absolute path to home would replace
    // home altogether.
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? home : home / rest;
  }
  if (!unescaped.empty() && unescaped.front() == '/') return fs::path(unescaped);
  return std::nullopt;
}
}  // namespace

// Does the parsing without touching the disk. Lines that can't be understood are skipped, a later
// valid line for the same key replaces an earlier one, and keys without a valid line get the usual
// English folder name under home. Without a home all the folders stay unset.
UserDirs user_dirs_from(std::optional<fs::path> home, std::string_view text) {
  UserDirs dirs;
  dirs.home = home;
  if (!home) return dirs;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(start, eq - start);
    std::string value = line.substr(eq + 1);
    // Trailing blanks and the carriage return of a CRLF line have to go first, since
    // parse_user_dir expects the closing quote to be the last character.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    auto dir = parse_user_dir(value, *home);
    if (!dir) continue;
    if (key == "XDG_DESKTOP_DIR") dirs.desktop = dir;
    else if (key == "XDG_DOCUMENTS_DIR") dirs.documents = dir;
    else if (key == "XDG_DOWNLOAD_DIR") dirs.downloads = dir;
    else if (key == "XDG_VIDEOS_DIR") dirs.videos = dir;
  }
  if (!dirs.desktop) dirs.desktop = *home / "Desktop";
  if (!dirs.documents) dirs.documents = *home / "Documents";
  if (!dirs.downloads) dirs.downloads = *home / "Downloads";
  if (!dirs.videos) dirs.videos = *home / "Videos";
  return dirs;
}

UserDirs user_dirs() {
  const auto home = home_from_env();
  if (!home) return {};
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
  else config = *home / ".config";
  // If the file is missing or unreadable the text stays empty, and user_dirs_from fills in the
  // default folders.
  std::string text;
  std::ifstream in(config / "user-dirs.dirs");
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  return user_dirs_from(home, text);
}

fs::path default_download_dir() {
  const auto dirs = user_dirs();
  if (dirs.downloads) return *dirs.downloads;
  if (dirs.home) return *dirs.home;
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

fs::path clipboard_root_path() {
  // A name in the shared temporary folder could be taken first by another user, who would then
  // turn copied files off for everyone; the user's runtime folder is reachable by no one else.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    // The folder qualifies only if it is a directory owned by the effective user with no
    // permission bits for group or others: mode 0700 passes, 0750 does not. Otherwise the
    // temporary folder is used, with the user id in the name to keep users apart.
    struct stat st {};
    if (::stat(r, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      return fs::path(r) / "Tervalon Clipboard";
  }
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("Tervalon Clipboard-{}", ::geteuid());
}

fs::path clipboard_dir(std::uint64_t group) { return clipboard_root_path() / std::to_string(group); }

// ---------------------------------------------------------------------------------------------
// Folder listing

namespace {

protocol::DirEntry place(std::string name, const fs::path& path) {
  return protocol::DirEntry{std::move(name), true, 0, 0, path_text(path)};
}

}  // namespace

std::vector<fs::path> volume_roots() {
  std::string user;
  // USER is preferred, and the password database is asked only when it is unset or empty. If both
  // fail, /mnt is the only root returned.
  if (const char* u = std::getenv("USER"); u && *u) user = u;
  if (user.empty()) {
    passwd pw{};
    passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_name)
      user = result->pw_name;
  }
  std::vector<fs::path> roots;
  // A name with a slash would point elsewhere than the user's own mount folder.
  if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
    roots.push_back(fs::path("/media") / user);
    roots.push_back(fs::path("/run/media") / user);
  }
  roots.push_back("/mnt");
  return roots;
}

// Builds the answer to an empty path: home and its existing standard folders, then the root, then
// one entry for each name found in the volume folders. Volume folders that can't be opened are
// skipped.
std::vector<protocol::DirEntry> places(const std::vector<fs::path>& volume_folders) {
  std::vector<protocol::DirEntry> out;
  const auto dirs = user_dirs();
  if (dirs.home) {
    out.push_back(place("Home", *dirs.home));
    // Standard folders that this desktop does not have are left out rather than offered and
    // then failing.
    const auto add = [&](const char* name, const std::optional<fs::path>& p) {
      std::error_code ec;
      if (p && fs::is_directory(*p, ec)) out.push_back(place(name, *p));
    };
    add("Desktop", dirs.desktop);
    add("Documents", dirs.documents);
    add("Downloads", dirs.downloads);
  }
  out.push_back(place("Computer (/)", "/"));
  // Mounted volumes, as the file system lists them. Only the folders are read, never the
  // volumes themselves, so a hung network mount does not hold the answer up.
  for (const auto& folder : volume_folders) {
    std::unique_ptr<DIR, decltype(&closedir)> d(opendir(folder.c_str()), &closedir);
    if (!d) continue;
    while (dirent* e = readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      out.push_back(place(fmt::format("Volume: {}", text::lossy_utf8(name)), folder / std::string(name)));
    }
  }
  return out;
}

namespace {

// Upper bound of the bytes one entry adds to the encoded answer.
std::size_t entry_cost(const protocol::DirEntry& e) { return e.name.size() + e.path.size() + 48; }

// The request id and the requested path are returned with the error, so the asker can match the
// failure to its request. Callers pass the result through fit, because the path and the error text
// may be very long.
protocol::DirListing failure(std::uint64_t id, const std::string& path, std::string error) {
  protocol::DirListing l;
  l.request_id = id;
  l.path = path;
  l.error = std::move(error);
  return l;
}

std::string errno_text(int e) { return std::strerror(e); }

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Cuts what could still make the answer too big to travel: a huge requested path or error text
// (only a hostile request makes these), then entries.
void fit(protocol::DirListing& l, const ListLimits& limits) {
  // Measures the real encoded message rather than an estimate. Each call encodes the whole
  // listing, which is why entries are later dropped in large steps and not one by one.
  const auto size = [&] {
    return protocol::Message{protocol::Payload{l}}.encode_to_vec().size();
  };
  const std::size_t cap = std::min(limits.max_bytes, transport::kMaxFrameSize - 64);
  if (size() <= cap) return;
  constexpr std::size_t kMaxText = 8192;
  for (auto* s : {&l.path, &l.parent, &l.error}) {
    // The cut may fall inside a character, so the text goes through lossy_utf8 again to stay valid
    // UTF-8.
    if (s->size() > kMaxText) *s = text::lossy_utf8(std::string_view(*s).substr(0, kMaxText));
  }
  const std::size_t total = l.entries.size();
  while (!l.entries.empty() && size() > cap) {
    // Rounding down guarantees progress: 100 entries become 75, then 56, then 42, and a single
    // entry becomes none, so the loop ends. The error text is rewritten at each step to give the
    // current count.
    l.entries.resize(l.entries.size() * 3 / 4);
    l.error = listing_cut_text(l.entries.size(), total, false);
  }
}

}  // namespace

// With more set, total is only a lower bound, as in "only the first 100 of more than 500 items are
// shown".
std::string listing_cut_text(std::size_t shown, std::size_t total, bool more) {
  return fmt::format("This folder is too large: only the first {} of {}{} items are shown", shown,
                     more ? "more than " : "", total);
}

protocol::DirListing list_dir(std::uint64_t request_id, const std::string& path) {
  return list_dir(request_id, path, ListLimits{});
}

protocol::DirListing list_dir(std::uint64_t request_id, const std::string& path,
                              const ListLimits& limits) {
  if (path.empty()) {
    protocol::DirListing l;
    l.request_id = request_id;
    l.entries = places(volume_roots());
    return l;
  }
  std::error_code ec;
  // Resolves links and ".." and fails if the path does not exist, so the path and parent sent back
  // describe the real location.
  const fs::path canon = fs::canonical(fs::path(path), ec);
  if (ec) {
    auto l = failure(request_id, path, fmt::format("{} not found: {}", path, ec.message()));
    fit(l, limits);
    return l;
  }
  const std::string canon_text = path_text(canon);
  // O_DIRECTORY makes the open fail if the path is not a folder, and O_CLOEXEC keeps the
  // descriptor from being inherited by a program started meanwhile.
  const int dfd = ::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (dfd < 0) {
    auto l = failure(request_id, path, fmt::format("can't open {}: {}", canon_text, errno_text(errno)));
    fit(l, limits);
    return l;
  }
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(dfd));
  if (!dir) {
    // fdopendir takes over the descriptor only on success, so it must be closed here. The error
    // number is saved first because close may overwrite it.
    const int e = errno;
    ::close(dfd);
    auto l = failure(request_id, path, fmt::format("can't open {}: {}", canon_text, errno_text(e)));
    fit(l, limits);
    return l;
  }

  protocol::DirListing l;
  l.request_id = request_id;
  l.path = canon_text;
  // The root has no parent, which the empty text expresses.
  l.parent = canon == canon.root_path() ? std::string() : path_text(canon.parent_path());
  struct Item {
    protocol::DirEntry entry;
    std::string key;
  };
  std::vector<Item> items;
  bool more = false;
  std::size_t read = 0;
  while (dirent* d = readdir(dir.get())) {
    const std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    // Tested only once a further entry has been read, so a folder with exactly max_items entries
    // is not reported as cut. Entries skipped below count as well, which bounds the work and not
    // just the result.
    if (read == limits.max_items) {
      more = true;
      break;
    }
    ++read;
    struct stat st {};
    // Links are followed: a link to a folder is listed as a folder, and a dangling link is left
    // out.
    if (fstatat(dirfd(dir.get()), d->d_name, &st, 0) != 0) continue;
    protocol::DirEntry e;
    e.name = text::lossy_utf8(raw);
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.modified_ms = st.st_mtim.tv_sec < 0
                        ? 0
                        : static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                              st.st_mtim.tv_nsec / 1'000'000;
    e.path = path_text(canon / fs::path(std::string(raw)));
    // The lower-case key is made once for each entry instead of in every comparison of the sort.
    std::string key = text::to_lower(e.name);
    items.push_back({std::move(e), std::move(key)});
  }
  // Folders come before files, and names are ordered without regard to case. Names that differ
  // only in case keep the order in which they were read.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });

  std::size_t budget = std::min(limits.max_bytes, transport::kMaxFrameSize - 64);
  // Reserves room for the two paths and the remaining fields. If max_bytes is the smaller limit at
  // 10000 and the paths take 30 bytes, the head is 286 and 9714 bytes remain, enough for 109
  // entries costing 89 each.
  const std::size_t head = l.path.size() + l.parent.size() + 256;
  budget = budget > head ? budget - head : 0;
  std::size_t used = 0;
  const std::size_t total = items.size();
  l.entries.reserve(items.size());
  for (auto& item : items) {
    const std::size_t cost = entry_cost(item.entry);
    // Stops at the first entry that doesn't fit instead of trying smaller ones, so the entries
    // shown are an unbroken start of the sorted list.
    if (used + cost > budget) break;
    used += cost;
    l.entries.push_back(std::move(item.entry));
  }
  if (l.entries.size() < total || more) l.error = listing_cut_text(l.entries.size(), total, more);
  fit(l, limits);
  return l;
}

// Held by shared_ptr in the pool and in each worker thread, so it lives until the last of them is
// gone. The mutex guards all the other members.
struct ListingWorkers::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> queue;
  std::size_t threads = 0;  // started and not ended
  std::size_t busy = 0;     // running a job
  bool stopping = false;
};

ListingWorkers::ListingWorkers(std::size_t max_threads, std::size_t max_waiting)
    : state_(std::make_shared<State>()), max_threads_(max_threads), max_waiting_(max_waiting) {}

ListingWorkers::~ListingWorkers() {
  // The threads are detached: one stuck on a hung mount must not hold this up. They end as
  // soon as their listing returns.
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
}

// Returns false if the queue is full, and then the job will not run. With 4 threads and 16
// waiting, an idle pool accepts 20 queued jobs; with all 4 busy it accepts 16, so the sum stays at
// 20.
bool ListingWorkers::run(Job job) {
  std::lock_guard lock(state_->mu);
  auto& st = *state_;
  // Jobs whose asker has given up are removed first, so they don't take the place of new ones.
  std::erase_if(st.queue, [](const Job& j) { return j.abandoned->load(); });
  // Jobs beyond the free and still-to-start workers wait, up to max_waiting of them.
  if (st.queue.size() >= max_threads_ - std::min(st.busy, max_threads_) + max_waiting_) return false;
  st.queue.push_back(std::move(job));
  // Starts at most one thread per call, and only if the idle ones can't cover the queue. With 2
  // threads both busy and 1 job queued a third starts; with one of them idle, that one takes the
  // job.
  if (st.threads - st.busy < st.queue.size() && st.threads < max_threads_) {
    try {
      // The new thread needs the mutex that this call still holds, so it can't reach the counters
      // before the thread has been added to them.
      std::thread([st = state_] {
        thread::set_name("tervalon-listing");
        std::unique_lock lock(st->mu);
        for (;;) {
          st->wake.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
          if (st->stopping) break;
          Job next = std::move(st->queue.front());
          st->queue.pop_front();
          // Checked again because the asker may have given up while the job was waiting.
          if (next.abandoned->load()) continue;
          ++st->busy;
          // The listing runs without the lock; otherwise one hung mount would block every other
          // worker and each caller of run.
          lock.unlock();
          // An exception leaving the thread function would end the whole process, so it is logged
          // and the worker goes on.
          try {
            next.work();
          } catch (const std::exception& e) {
            log::get("files")->warn("folder listing failed: {}", e.what());
          }
          lock.lock();
          --st->busy;
        }
        --st->threads;
      }).detach();
      ++st.threads;
    } catch (const std::system_error&) {
      // No thread now: the job waits for one of those running.
    }
  }
  st.wake.notify_one();
  return true;
}

std::size_t ListingWorkers::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

ListingWorkers& listing_workers() {
  // Never destroyed: a worker may be stuck in a hung mount when the process ends.
  static auto* workers = new ListingWorkers(4, 16);
  return *workers;
}

Task<protocol::DirListing> list_dir_async(ListingWorkers& workers, std::uint64_t request_id,
                                          std::string path, async::Clock::duration limit,
                                          ListLimits limits) {
  // The answer's slot holds no io object: a worker stuck on a hung mount may finish after the
  // io context that asked is gone, and drops the slot then.
  struct Answer {
    std::mutex mu;
    std::optional<protocol::DirListing> listing;
    Wake wake{asio::any_io_executor{}};
  };
  // Shared by the job and the waiting coroutine, so whichever finishes last releases it.
  auto answer = std::make_shared<Answer>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const bool queued = workers.run(ListingWorkers::Job{
      [answer, request_id, path, limits] {
        auto l = list_dir(request_id, path, limits);
        {
          // The listing is stored before the bell rings, so a woken coroutine finds it. The lock
          // ends before the ring.
          std::lock_guard lock(answer->mu);
          answer->listing = std::move(l);
        }
        answer->wake.ring();
      },
      abandoned});
  if (!queued) {
    auto l = failure(request_id, path, "Too many folder listings are still running; try again later");
    fit(l, limits);
    co_return l;
  }
  // The slot is passed as a parameter, which puts it in the coroutine's own frame. It is tested
  // before each wait, so a listing that is already there is returned at once, and the lock is
  // released before the coroutine suspends.
  auto wait = [](std::shared_ptr<Answer> a) -> Task<protocol::DirListing> {
    for (;;) {
      {
        std::lock_guard lock(a->mu);
        if (a->listing) co_return std::move(*a->listing);
      }
      co_await a->wake.wait();
    }
  };
  // The limit covers the time in the queue as well as the listing itself. A job already running is
  // not interrupted; its late result goes into the slot and is dropped with it.
  auto got = co_await async::with_timeout(wait(answer), limit);
  if (got) co_return std::move(*got);
  abandoned->store(true);  // not started yet: it never will be
  auto l = failure(request_id, path, fmt::format("listing {} took too long", path));
  fit(l, limits);
  co_return l;
}

}  // namespace tervalon::session::files
