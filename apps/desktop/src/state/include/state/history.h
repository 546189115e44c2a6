#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/credential_store.h"
#include "tervalon/base/error.h"
#include "ui_host/app.h"

namespace tervalon::desktop::shell {

struct Partner {
  std::string id;
  std::string name;
  std::string os;
  std::string alias;
  bool favorite = false;
  std::string group;
  std::string note;
  std::uint64_t last_connected_ms = 0;
  bool has_password = false;
  std::vector<std::string> mac_addresses;
  // The password kept in the book itself, where no credential store would take it.
  std::optional<std::string> password;
  // Not in the file: the credential store does not have, or would not give back, the password
  // the book says it holds. It counts as not saved for this run; the file keeps its word for a
  // later run whose store has it.
  bool password_unreadable = false;

  friend bool operator==(const Partner&, const Partner&) = default;
};

// What the page sees of a partner: no addresses, no password.
struct PartnerDto {
  std::string id, name, os, alias;
  bool favorite = false;
  std::string group, note;
  std::uint64_t last_connected_ms = 0;
  bool has_password = false;
  bool can_wake = false;

  Json to_json() const;
};
Json to_json(const std::vector<PartnerDto>& list);

inline constexpr std::size_t kMaxPlainRecents = 50;

// "partners.json": pretty, two-space indentation, no newline at the end; a password only where
// the credential store refused it.
std::string encode_book(const std::vector<Partner>& partners);
// The strict reader: none when any record or value is off.
std::optional<std::vector<Partner>> decode_book(std::string_view text);
// JSON parsing that also refuses a key given twice in one object; none on any defect.
std::optional<Json> parse_json_strict(std::string_view text);

// The partner book: every partner connected to or added, saved in "partners.json" in the
// configuration folder, with their passwords in the credential store, or in the book (mode 0600)
// when the store does not take them. A partner shows a saved password only when it can be read.
class History {
 public:
  // Never fails: a missing or unreadable book is an empty one.
  static History load(const std::filesystem::path& config_dir);
  static History load(const std::filesystem::path& config_dir,
                      std::shared_ptr<CredentialStore> store);

  History(const History&) = delete;
  History& operator=(const History&) = delete;

  std::vector<PartnerDto> list();
  std::vector<std::string> ids();
  // A successful sign-in to `id`: name and os as the partner's greeting gave them.
  void record(const std::string& id, const std::string& name, const std::string& os,
              const std::vector<std::string>& mac_addresses);
  std::optional<std::string> password(const std::string& id);
  void set_password(const std::string& id, std::optional<std::string> password);

  // Runs `fn` on the list under the book's lock, then saves.
  void change(const std::function<void(std::vector<Partner>&)>& fn);
  // Runs `fn` on the list under the book's lock, without saving.
  void read(const std::function<void(const std::vector<Partner>&)>& fn);

  CredentialStore& credentials() { return *store_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  History(std::filesystem::path path, std::vector<Partner> partners,
          std::shared_ptr<CredentialStore> store, bool keep_unreadable);
  // With the lock held. Failures are logged; the list keeps the change.
  void save();
  void cap_recents();
  // Into the credential store, and true only when it reads back the same.
  bool store_password(const std::string& id, const std::string& password);

  std::mutex mu_;
  std::filesystem::path path_;
  std::vector<Partner> partners_;
  std::shared_ptr<CredentialStore> store_;
  // The file on disk did not read as a book: it is set aside before it is first replaced.
  bool keep_unreadable_ = false;
};

}  // namespace tervalon::desktop::shell
