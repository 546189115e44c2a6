/*
 * Keeps the list of partners in partners.json and their passwords in the credential store where
 * that works. load() reads and decodes the file, the constructor moves passwords out of it, and
 * after that partners_ in memory is the working copy. The methods that use the list from then on
 * lock mu_, and record(), set_password() and change() write the whole file again through save().
 * save() and cap_recents() take no lock themselves and rely on the caller holding it. A password
 * stays in the file only when the store fails to keep it.
 */
#include "state/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "tervalon/base/log.h"
#include "tervalon/base/private_files.h"

namespace tervalon::desktop::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("shell"); }

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// False means the book is malformed: a required key is absent or a present value is no string. An
// absent optional key leaves `out` at its default.
bool read_text(const Json& obj, const char* key, bool required, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return !required;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_bool(const Json& obj, const char* key, bool& out) {
  const Json* v = member(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

std::optional<Partner> decode_partner(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  Partner p;
  if (!read_text(obj, "id", true, p.id) || !read_text(obj, "name", true, p.name) ||
      !read_text(obj, "os", true, p.os) || !read_text(obj, "alias", false, p.alias) ||
      !read_bool(obj, "favorite", p.favorite) || !read_text(obj, "group", false, p.group) ||
      !read_text(obj, "note", false, p.note) || !read_bool(obj, "hasPassword", p.has_password)) {
    return std::nullopt;
  }
  const Json* t = member(obj, "lastConnectedMs");
  // The parser marks a plain non-negative integer as unsigned, so -1 and 5.0 are both refused
  // here.
  if (!t || !t->is_number_unsigned()) return std::nullopt;
  p.last_connected_ms = t->get<std::uint64_t>();
  if (const Json* macs = member(obj, "macAddresses")) {
    if (!macs->is_array()) return std::nullopt;
    for (const auto& m : *macs) {
      if (!m.is_string()) return std::nullopt;
      p.mac_addresses.push_back(m.get<std::string>());
    }
  }
  // A null password counts as none, unlike the other keys, where null is a wrong type.
  if (const Json* pw = member(obj, "password"); pw && !pw->is_null()) {
    if (!pw->is_string()) return std::nullopt;
    p.password = pw->get<std::string>();
  }
  return p;
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The DTO carries flags in place of the password and the MAC addresses, so neither leaves through
// this JSON.
Json PartnerDto::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["os"] = os;
  j["alias"] = alias;
  j["favorite"] = favorite;
  j["group"] = group;
  j["note"] = note;
  j["lastConnectedMs"] = last_connected_ms;
  j["hasPassword"] = has_password;
  j["canWake"] = can_wake;
  return j;
}

Json to_json(const std::vector<PartnerDto>& list) {
  Json out = Json::array();
  for (const auto& p : list) out.push_back(p.to_json());
  return out;
}

// The parser alone would accept a repeated key and keep one value. The callback holds one set of
// keys per open object: {"a":1,"a":2} is refused, while {"a":{"a":1}} passes because the inner
// object has its own set.
std::optional<Json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end: seen.pop_back(); break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (duplicate || j.is_discarded()) return std::nullopt;
  return j;
}

// password_unreadable is not written: it holds for this run, and the next load asks the store
// again.
std::string encode_book(const std::vector<Partner>& partners) {
  Json arr = Json::array();
  for (const auto& p : partners) {
    Json o = Json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["os"] = p.os;
    o["alias"] = p.alias;
    o["favorite"] = p.favorite;
    o["group"] = p.group;
    o["note"] = p.note;
    o["lastConnectedMs"] = p.last_connected_ms;
    o["hasPassword"] = p.has_password;
    o["macAddresses"] = p.mac_addresses;
    if (p.password) o["password"] = *p.password;
    arr.push_back(std::move(o));
  }
  return arr.dump(2);
}

// One bad entry rejects the whole book, so that save() moves the file aside rather than writing a
// shortened list over it.
std::optional<std::vector<Partner>> decode_book(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<Partner> out;
  for (const auto& e : *j) {
    auto p = decode_partner(e);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

History History::load(const std::filesystem::path& config_dir) {
  return load(config_dir, system_credential_store());
}

History History::load(const std::filesystem::path& config_dir,
                      std::shared_ptr<CredentialStore> store) {
  auto path = config_dir / "partners.json";
  std::vector<Partner> partners;
  bool unreadable = false;
  // A book that another user could have written may send this user's connections, passwords
  // and wake-up packets where that user wants; it is set aside like an unreadable one.
  auto text = private_files::read(path);
  // Three outcomes: an error marks the file as unreadable, an empty optional leaves an empty book
  // with nothing to set aside, and text is decoded.
  if (!text) {
    logger()->warn("partner book not used: {}", text.error().text);
    unreadable = true;
  } else if (*text) {
    if (auto book = decode_book(**text)) {
      partners = std::move(*book);
    } else {
      unreadable = true;
    }
  }
  return History(std::move(path), std::move(partners), std::move(store), unreadable);
}

History::History(std::filesystem::path path, std::vector<Partner> partners,
                 std::shared_ptr<CredentialStore> store, bool keep_unreadable)
    : path_(std::move(path)),
      partners_(std::move(partners)),
      store_(std::move(store)),
      keep_unreadable_(keep_unreadable) {
  // A password in the book moves to the credential store when the store keeps it; otherwise it
  // stays where it is. One the book says the store holds must be there to count.
  bool moved = false;
  for (auto& p : partners_) {
    if (p.password) {
      p.has_password = true;
      if (store_password(p.id, *p.password)) {
        p.password.reset();
        moved = true;
      }
    } else if (p.has_password && !store_->has(p.id)) {
      logger()->warn("credential store: a saved partner password is not there this run");
      p.password_unreadable = true;
    }
  }
  // Writing now takes the moved passwords out of the file; without a move the file stays
  // untouched.
  if (moved) {
    std::lock_guard lock(mu_);
    save();
  }
}

bool History::store_password(const std::string& id, const std::string& password) {
  if (auto r = store_->set(id, password); !r) {
    logger()->warn("credential store: {}; the password is kept in {} (mode 0600)",
                   r.error().message(), path_.filename().string());
    return false;
  }
  // Reading back catches a store that reports success but keeps something else, or nothing: an
  // empty optional also compares unequal. The callers drop the book's copy only after true.
  if (store_->get(id) != password) {
    logger()->warn("credential store: the password did not read back; it is kept in {} (mode 0600)",
                   path_.filename().string());
    return false;
  }
  return true;
}

void History::save() {
  // The unreadable file is renamed before the first write, so its content survives as
  // partners.json.unreadable. If the rename fails, nothing is written and the flag stays set, so
  // the next save() tries again.
  if (keep_unreadable_) {
    std::filesystem::path aside = path_;
    aside += ".unreadable";
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::rename(path_.c_str(), aside.c_str()) != 0) {
        logger()->warn("saving recent connections: {}", os_error_text(errno));
        return;
      }
      ::chmod(aside.c_str(), 0600);
    }
    keep_unreadable_ = false;
  }
  if (auto r = private_files::replace_file(path_, encode_book(partners_)); !r) {
    logger()->warn("saving recent connections: {}", r.error().text);
  }
}

std::vector<PartnerDto> History::list() {
  std::vector<PartnerDto> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : partners_) {
      // A password that cannot be read is shown as absent, though the book still has it marked.
      out.push_back({p.id, p.name, p.os, p.alias, p.favorite, p.group, p.note,
                     p.last_connected_ms, p.has_password && !p.password_unreadable,
                     !p.mac_addresses.empty()});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PartnerDto& a, const PartnerDto& b) {
    return a.last_connected_ms > b.last_connected_ms;
  });
  return out;
}

std::vector<std::string> History::ids() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : partners_) out.push_back(p.id);
  return out;
}

void History::record(const std::string& id, const std::string& name, const std::string& os,
                     const std::vector<std::string>& mac_addresses) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(partners_.begin(), partners_.end(),
                         [&](const Partner& p) { return p.id == id; });
  if (it == partners_.end()) {
    partners_.push_back(Partner{.id = id});
    it = std::prev(partners_.end());
  }
  it->name = name;
  it->os = os;
  // cap_recents() orders by this time, so a new entry needs it before that call.
  it->last_connected_ms = now_ms();
  // An empty list keeps the addresses known from before, so can_wake in list() stays true.
  if (!mac_addresses.empty()) it->mac_addresses = mac_addresses;
  cap_recents();
  save();
}

// Favorites and partners in a group are exempt and do not count toward the limit. With two plain
// entries too many, the two with the lowest times go, along with their stored passwords; equal
// times are decided by id.
void History::cap_recents() {
  std::vector<std::pair<std::uint64_t, std::string>> plain;
  for (const auto& p : partners_) {
    if (!p.favorite && p.group.empty()) plain.emplace_back(p.last_connected_ms, p.id);
  }
  if (plain.size() <= kMaxPlainRecents) return;
  std::sort(plain.begin(), plain.end());
  std::set<std::string> drop;
  for (std::size_t i = 0; i < plain.size() - kMaxPlainRecents; ++i) {
    store_->remove(plain[i].second);
    drop.insert(plain[i].second);
  }
  std::erase_if(partners_, [&](const Partner& p) { return drop.contains(p.id); });
}

std::optional<std::string> History::password(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(partners_.begin(), partners_.end(), [&](const Partner& p) {
    return p.id == id && p.has_password && !p.password_unreadable;
  });
  if (it == partners_.end()) return std::nullopt;
  // A copy in the book means the store did not keep it, so it comes first.
  if (it->password) return it->password;
  auto found = store_->get(id);
  // The store lost it during the run: the book stops offering it.
  if (!found) it->password_unreadable = true;
  return found;
}

void History::set_password(const std::string& id, std::optional<std::string> password) {
  bool stored = false;
  if (password) {
    stored = store_password(id, *password);
  } else {
    store_->remove(id);
  }
  std::lock_guard lock(mu_);
  auto it = std::find_if(partners_.begin(), partners_.end(),
                         [&](const Partner& p) { return p.id == id; });
  if (it != partners_.end()) {
    it->has_password = password.has_value();
    it->password_unreadable = false;
    // The book keeps its own copy only if store_password() failed; a success or a removal clears
    // an older one.
    if (stored || !password) it->password.reset();
    else it->password = std::move(password);
  }
  save();
}

void History::change(const std::function<void(std::vector<Partner>&)>& fn) {
  std::lock_guard lock(mu_);
  fn(partners_);
  save();
}

// `fn` gets a reference to the live list, to be used only while it runs under the lock; it must
// copy what it needs later.
void History::read(const std::function<void(const std::vector<Partner>&)>& fn) {
  std::lock_guard lock(mu_);
  fn(partners_);
}

}  // namespace tervalon::desktop::shell
