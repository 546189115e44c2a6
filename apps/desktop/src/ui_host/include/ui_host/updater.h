#pragma once

// Self-update: finds a newer version in the update manifest, downloads its artifact with
// progress, checks its signature and replaces the program's executable. README.md describes the
// manifest and the signature files. All calls block (network, disk): run them off the main
// thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tervalon/base/error.h"
#include "ui_host/app.h"

namespace tervalon::desktop::updates {

struct Settings {
  // The manifest's HTTPS address and the Base64 minisign public-key file; with either empty
  // there is no update and nothing is fetched.
  std::string endpoint;
  std::string public_key;
  std::string current_version;
  // The file an install replaces (the running program).
  std::filesystem::path executable;
  // The manifest's key for this build's artifact.
  std::string platform;
  // Off: no update is ever found (debug builds).
  bool enabled = true;
  // Certificates to trust instead of the system's (tests).
  std::string ca_file;
};

// The build's own settings: the endpoint and key from the build configuration, this version,
// the running executable and this platform.
Settings build_settings(std::filesystem::path executable);

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;  // the minisign signature file's text

  // The page's record: {version, currentVersion, date, body}.
  Json to_json() const;
};

// A progress report: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
using Progress = std::function<void(const Json& event)>;

class Updater {
 public:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  // Fetches the manifest; the update when it offers a newer version for this platform.
  Result<std::optional<Update>> check();
  // Downloads the update the last check found, verifies it and installs it over the executable;
  // the executable is untouched unless every step succeeds.
  Status download_and_install(const Progress& progress);

 private:
  Settings settings_;
  std::mutex mutex_;
  std::optional<Update> found_;
};

// Replaces `target` by a file holding `bytes`, executable, through a rename in its folder.
Status replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace tervalon::desktop::updates
