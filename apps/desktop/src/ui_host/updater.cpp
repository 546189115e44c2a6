/*
 * Finds, downloads and installs a new version of the program. A check fetches the manifest,
 * compares versions and stores a newer offer in found_ under the mutex; installing works from a
 * copy of that offer, so a check must have found one first. The artifact is held in memory, and
 * its signature and the version named in its trusted comment are checked before anything is
 * written to disk. The executable is then replaced by renaming a finished temporary file over it.
 */
#include "ui_host/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include <curl/curl.h>

#include "tervalon/base/encoding.h"
#include "tervalon/base/log.h"
#include "ui_host/update_verify.h"

namespace tervalon::desktop::updates {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_manifest = 1u << 20;
// 1 GiB. The artifact is collected in memory up to this size, because the signature check needs
// all of it at once.
constexpr std::size_t max_artifact = 1u << 30;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("updater");
  return l;
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

// The state of one transfer, shared by fetch and curl's write callback. It must stay in place
// until curl_easy_perform returns, because curl holds its address.
struct Download {
  std::vector<std::uint8_t> bytes;
  std::size_t limit = 0;
  bool too_big = false;
  CURL* curl = nullptr;
  const Progress* progress = nullptr;
  bool started = false;

  // Sends Started at most once. It is called when the first data arrives, when the headers are
  // already in and the length can be known; a length the server did not give is -1 in curl and
  // becomes null.
  void start() {
    if (started || !progress || !*progress) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*progress)({{"event", "Started"},
                 {"data", {{"contentLength", length >= 0 ? Json(length) : Json()}}}});
  }
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::size_t len = size * n;
  // A body of exactly limit bytes passes. Returning 0 for a block that holds data makes curl stop
  // the transfer, and too_big lets fetch tell this from a network error.
  if (d->bytes.size() + len > d->limit) {
    d->too_big = true;
    return 0;
  }
  d->start();
  d->bytes.insert(d->bytes.end(), data, data + len);
  if (d->progress && *d->progress)
    (*d->progress)({{"event", "Progress"}, {"data", {{"chunkLength", len}}}});
  return len;
}

// One HTTPS GET with certificate checks; redirects only to HTTPS.
Result<std::vector<std::uint8_t>> fetch(const Settings& s, const std::string& url,
                                        std::size_t limit, const Progress* progress) {
  if (!is_https(url)) return fail("updates are fetched over HTTPS only, not from {}", url);
  static std::once_flag once;
  // curl's global setup must run once before use; call_once holds back other threads until it is
  // done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot start a download");
  Download d;
  d.limit = limit;
  d.curl = curl.get();
  d.progress = progress;
  char error[CURL_ERROR_SIZE] = {};
  std::string agent = "Tervalon/" + s.current_version;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
  // An HTTP status of 400 or above becomes an error, so a server's error page is not taken for a
  // manifest or an artifact.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  // Gives up when the speed stays below 1 byte per second for 60 seconds. There is no limit on the
  // total time, so a slow but moving download can finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because stopping in on_data also makes curl report a write error, which
  // would hide the real reason.
  if (d.too_big) return fail("the download from {} is too large", url);
  if (rc != CURLE_OK)
    return fail("cannot download {}: {}", url, *error ? error : curl_easy_strerror(rc));
  // An empty body never reaches on_data, so Started is sent here; after a normal download this
  // does nothing.
  d.start();
  return std::move(d.bytes);
}

// A value of another type counts as absent, so a malformed note or date does not block an update,
// while check refuses an entry without a text url or signature.
std::optional<std::string> optional_text(const Json& j, const char* key) {
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

// "tervalon <version>", alone or followed by a space and more.
bool names_version(std::string_view comment, std::string_view version) {
  // For version 1.2.3 the comment "tervalon 1.2.30" is refused, because a "0" follows the head
  // instead of a space.
  std::string head = "tervalon " + std::string(version);
  return comment.starts_with(head) && (comment.size() == head.size() || comment[head.size()] == ' ');
}

}  // namespace

Json Update::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["currentVersion"] = current_version;
  // A missing date or body is written as null, so the keys are present in every case.
  j["date"] = date ? Json(*date) : Json();
  j["body"] = body ? Json(*body) : Json();
  return j;
}

// An empty result means there is nothing to offer, which includes updates being disabled or not
// configured; an error means the check itself failed. The mutex is not held during the download,
// only while found_ is changed.
Result<std::optional<Update>> Updater::check() {
  const Settings& s = settings_;
  if (!s.enabled || s.endpoint.empty() || s.public_key.empty()) return std::nullopt;
  auto current = Version::parse(s.current_version);
  if (!current) return fail("this program's version {} is not a version", s.current_version);
  // The parsed key is dropped; this only reports an unusable key before any network traffic.
  if (auto key = parse_public_key(s.public_key); !key) return fail(key.error());

  auto body = fetch(s, s.endpoint, max_manifest, nullptr);
  if (!body) return fail(body.error());
  Json m = Json::parse(body->begin(), body->end(), nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return fail("the update manifest is not valid");
  std::string text = m["version"].get<std::string>();
  auto offered = Version::parse(text);
  if (!offered) return fail("the update manifest's version {} is not a version", text);
  // An equal or older version is no update. An offer from an earlier check is cleared, so it can
  // no longer be installed.
  if (*offered <= *current) {
    std::lock_guard lock(mutex_);
    found_.reset();
    return std::nullopt;
  }
  const Json* p = nullptr;
  if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(s.platform))
    p = &m["platforms"][s.platform];
  if (!p) {
    logger()->info("version {} is out, but not for {}", text, s.platform);
    return std::nullopt;
  }
  auto url = optional_text(*p, "url");
  auto sig = optional_text(*p, "signature");
  if (!url || !sig) return fail("the update manifest's entry for {} is not valid", s.platform);
  // Removes the outer Base64 only. The result is the text of the signature file, which
  // verify_signature takes apart later.
  auto sig_file = encoding::base64_decode(*sig, encoding::Base64::Standard);
  if (!sig_file) return fail("the update manifest's signature is not Base64");

  Update u;
  u.version = text;
  u.current_version = s.current_version;
  u.date = optional_text(m, "pub_date");
  u.body = optional_text(m, "notes");
  u.url = *url;
  u.signature.assign(sig_file->begin(), sig_file->end());
  std::lock_guard lock(mutex_);
  found_ = u;
  return u;
}

Status Updater::download_and_install(const Progress& progress) {
  std::optional<Update> u;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the long download run without the lock, and a check that changes found_
    // meanwhile does not affect this install.
    u = found_;
  }
  if (!u) return fail("there is no update to install");
  auto key = parse_public_key(settings_.public_key);
  if (!key) return fail(key.error());
  auto bytes = fetch(settings_, u->url, max_artifact, &progress);
  if (!bytes) return fail(bytes.error());
  // Finished marks the end of the download, not of the install: the checks and the replacement
  // follow and can still fail.
  if (progress) progress({{"event", "Finished"}});
  auto verified = verify_signature(*key, *bytes, u->signature);
  // The manifest's version is not signed; the trusted comment is, and must name it, so that an
  // old signed artifact cannot pass for a new version.
  if (verified && !names_version(*verified, u->version))
    verified = fail("the update's trusted comment does not name version {}", u->version);
  if (!verified) {
    logger()->warn("update {} refused: {}", u->version, verified.error());
    return fail(verified.error());
  }
  if (auto s = replace_file(settings_.executable, *bytes); !s) return s;
  logger()->info("update {} installed ({})", u->version, *verified);
  return {};
}

Status replace_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  fs::path dir = target.parent_path();
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // For /opt/app/tervalon it is /opt/app/.tervalon.update-XXXXXX, and mkstemp writes the real name
  // back into pattern for the later calls.
  std::string pattern = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    return fail("cannot install the update: the folder {} cannot be written ({})", dir.string(),
                std::strerror(errno));
  auto abandon = [&](const char* what) {
    // errno is saved first, since close and unlink may overwrite it before the message is built.
    int e = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return fail("cannot install the update: {} {} ({})", what, pattern, std::strerror(e));
  };
  // write may take only part of the data, so the loop continues from done; an interrupted call is
  // repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write");
    done += static_cast<std::size_t>(n);
  }
  struct stat st{};
  // mkstemp creates the file for its owner only, so the old file's mode is carried over, or 0755
  // is used when there is none. The owner's read and execute bits are then added: 0644 becomes
  // 0744.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  mode |= S_IRUSR | S_IXUSR;
  if (::fchmod(fd, mode) != 0) return abandon("cannot make executable");
  // The contents must reach the disk before the rename; otherwise a crash could leave the
  // program's name on an incomplete file.
  if (::fsync(fd) != 0) return abandon("cannot write");
  // abandon is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(pattern.c_str());
    return fail("cannot install the update: cannot write {} ({})", pattern, std::strerror(e));
  }
  // The rename swaps the name in one step, so the target is either the old file or the complete
  // new one. A running program keeps the old file it has open.
  if (::rename(pattern.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(pattern.c_str());
    return fail("cannot install the update: cannot replace {} ({})", target.string(),
                std::strerror(e));
  }
  // Syncing the folder makes the rename itself last through a crash. A failure here is ignored, as
  // the new file is already in place.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace tervalon::desktop::updates
