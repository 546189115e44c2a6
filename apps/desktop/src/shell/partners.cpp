/*
 * Runs the address-book commands over the partner list that the application state's history holds.
 * The cmd_ functions unpack the page's arguments and pass them to plain functions that take the
 * state, and edits go through history.change with a callback that works on the records in place.
 * Typed and imported ids both pass through partner_key first, so one partner has one spelling as
 * its key. Export and import share one JSON record form. Most commands answer with the list as it
 * stands afterwards, so the page can redraw from the reply.
 */
#include "shell/partners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tervalon/base/text.h"
#include "tervalon/config/config.h"

namespace tervalon::desktop::shell {
namespace {

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// True for ASCII as well as for the first byte of a longer UTF-8 character; only continuation
// bytes (binary 10xxxxxx) fail. For U+00A0, stored as C2 A0, C2 passes and A0 does not.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Only digits and white space: a device id typed wrong rather than a host name.
bool only_digits_and_space(std::string_view text) {
  // Walks whole UTF-8 characters, because white space can be longer than one byte and would not be
  // recognised byte by byte. A character counts as white space when trimming it leaves nothing.
  // "12 34" gives true, "12a" false, and empty text true.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && !is_lead_byte(text[j])) ++j;
    std::string_view ch = text.substr(i, j - i);
    const bool digit = ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9';
    if (!digit && !text::trim_white_space(ch).empty()) return false;
    i = j;
  }
  return true;
}

// The pointer goes straight into the vector: use it inside the same history callback and before
// anything is appended or erased.
Partner* find(std::vector<Partner>& book, std::string_view id) {
  auto it = std::find_if(book.begin(), book.end(), [&](const Partner& p) { return p.id == id; });
  return it == book.end() ? nullptr : &*it;
}

// Sets `added` to true for a new record but never sets it to false, so the caller must initialise
// it. The reference holds until the book next grows or shrinks.
Partner& find_or_append(std::vector<Partner>& book, const std::string& id, bool* added = nullptr) {
  if (Partner* p = find(book, id)) return *p;
  book.push_back(Partner{.id = id});
  if (added) *added = true;
  return book.back();
}

// Type names for the argument error texts; whatever the earlier tests do not catch, such as an
// object, is called "map".
const char* kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

// Trimming comes first, so leading white space does not use up the limit. The limit counts
// characters, not bytes: 60 two-byte letters all fit in an alias and take 120 bytes.
std::string trim_and_cut(std::string_view text, std::size_t limit) {
  return std::string(tervalon::text::first_chars(tervalon::text::trim_white_space(text), limit));
}

// The order of the tests matters. A valid device id is normalised first; what is left with only
// digits and spaces, such as "12 34" or nothing at all, is refused instead of being stored as a
// host name. Other text is kept as typed apart from the trimming, up to 255 bytes.
std::optional<std::string> partner_key(std::string_view typed) {
  std::string_view t = text::trim_white_space(typed);
  if (config::is_valid_device_id(t)) return config::normalize_device_id(t);
  if (only_digits_and_space(t)) return std::nullopt;
  if (t.size() >= 256) return std::nullopt;
  return std::string(t);
}

std::string encode_address_book(const std::vector<ExportEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) {
    Json o = Json::object();
    o["id"] = e.id;
    o["name"] = e.name;
    o["os"] = e.os;
    o["alias"] = e.alias;
    o["favorite"] = e.favorite;
    o["group"] = e.group;
    o["note"] = e.note;
    o["macAddresses"] = e.mac_addresses;
    arr.push_back(std::move(o));
  }
  return arr.dump(2);
}

// All or nothing: one bad record rejects the whole file, so an import never starts changing the
// book from a file that is only partly readable. Only "id" is required, and unknown keys are
// ignored.
std::optional<std::vector<ExportEntry>> decode_address_book(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<ExportEntry> out;
  for (const auto& o : *j) {
    if (!o.is_object()) return std::nullopt;
    ExportEntry e;
    auto id = o.find("id");
    if (id == o.end() || !id->is_string()) return std::nullopt;
    e.id = id->get<std::string>();
    // A missing key leaves the field empty, but a present one must be a string; even null rejects
    // the file.
    for (auto [key, field] : {std::pair{"name", &e.name}, {"os", &e.os}, {"alias", &e.alias},
                              {"group", &e.group}, {"note", &e.note}}) {
      auto v = o.find(key);
      if (v == o.end()) continue;
      if (!v->is_string()) return std::nullopt;
      *field = v->get<std::string>();
    }
    if (auto v = o.find("favorite"); v != o.end()) {
      if (!v->is_boolean()) return std::nullopt;
      e.favorite = v->get<bool>();
    }
    if (auto v = o.find("macAddresses"); v != o.end()) {
      if (!v->is_array()) return std::nullopt;
      for (const auto& m : *v) {
        if (!m.is_string()) return std::nullopt;
        e.mac_addresses.push_back(m.get<std::string>());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Unlike in an address-book file, null here means the same as a missing key: the field is left
// alone. An empty string is a real value and clears the field.
std::expected<PartnerChange, std::string> PartnerChange::from_json(const Json& change) {
  PartnerChange c;
  for (auto [key, field] : {std::pair{"alias", &c.alias}, {"group", &c.group}, {"note", &c.note}}) {
    auto v = change.find(key);
    if (v == change.end() || v->is_null()) continue;
    if (!v->is_string()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string", kind_of(*v)));
    }
    *field = v->get<std::string>();
  }
  if (auto v = change.find("favorite"); v != change.end() && !v->is_null()) {
    if (!v->is_boolean()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean", kind_of(*v)));
    }
    c.favorite = v->get<bool>();
  }
  return c;
}

Reply partner_add(AppState& s, std::string_view target, std::string_view alias,
                  std::string_view group) {
  auto key = partner_key(target);
  if (!key) return refuse(kEnterDeviceId);
  {
    // The configuration lock is held for this comparison only and is released before the book is
    // changed.
    auto cfg = s.config->lock();
    if (*key == cfg->device_id) return refuse(kOwnDeviceId);
  }
  const std::string new_alias = trim_and_cut(alias, kAliasLimit);
  const std::string new_group = trim_and_cut(group, kGroupLimit);
  // Adding a partner that is already in the book edits that record and keeps its other fields. An
  // empty alias leaves the old one, while the group is replaced even by an empty one.
  s.history.change([&](std::vector<Partner>& book) {
    Partner& p = find_or_append(book, *key);
    if (!new_alias.empty()) p.alias = new_alias;
    p.group = new_group;
  });
  return to_json(s.history.list());
}

void partner_update(AppState& s, const std::string& id, const PartnerChange& change) {
  s.history.change([&](std::vector<Partner>& book) {
    Partner* p = find(book, id);
    // An id that is not in the book is passed over silently; the command still answers with the
    // list.
    if (!p) return;
    if (change.alias) p->alias = trim_and_cut(*change.alias, kAliasLimit);
    if (change.favorite) p->favorite = *change.favorite;
    if (change.group) p->group = trim_and_cut(*change.group, kGroupLimit);
    if (change.note) p->note = trim_and_cut(*change.note, kNoteLimit);
  });
}

void partner_remove(AppState& s, const std::string& id) {
  // The store is reached outside the book's lock.
  s.history.credentials().remove(id);
  s.history.change([&](std::vector<Partner>& book) {
    std::erase_if(book, [&](const Partner& p) { return p.id == id; });
  });
}

Reply wake_partner(AppState& s, const std::string& id,
                   const transport::wol::WakeEnvironment& env) {
  // The addresses are copied out so that the waking itself runs after the read callback has
  // returned. An unknown id leaves the list empty, and wake decides what to answer for that.
  std::vector<std::string> macs;
  s.history.read([&](const std::vector<Partner>& book) {
    auto it = std::find_if(book.begin(), book.end(), [&](const Partner& p) { return p.id == id; });
    if (it != book.end()) macs = it->mac_addresses;
  });
  if (auto r = transport::wol::wake(macs, env); !r) return std::unexpected(r.error().message());
  return Json(nullptr);
}

Reply partners_export(AppState& s, const std::string& path) {
  std::vector<ExportEntry> entries;
  s.history.read([&](const std::vector<Partner>& book) {
    for (const auto& p : book) {
      entries.push_back({p.id, p.name, p.os, p.alias, p.favorite, p.group, p.note,
                         p.mac_addresses});
    }
  });
  // The whole text is built before the file is opened, because opening empties an existing file.
  const std::string bytes = encode_address_book(entries);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  // write may take only part of the bytes, so `done` marks where the next call goes on. A call
  // interrupted by a signal is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return Json(nullptr);
}

Reply partners_import(AppState& s, const std::string& path) {
  // The file is the user's pick but its content is anyone's: only a regular file of bounded size
  // is read, and a pipe or device never blocks the call.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxAddressBookBytes) {
    ::close(fd);
    return refuse(kNotAnAddressBook);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after fstat. At most one buffer, 64
    // KiB, is held beyond the limit.
    if (text.size() > kMaxAddressBookBytes) {
      ::close(fd);
      return refuse(kNotAnAddressBook);
    }
  }
  ::close(fd);
  // Tested before the JSON is parsed, so that a wrong encoding gets its own error text.
  if (!tervalon::text::is_valid_utf8(text)) return refuse(kNotUtf8);
  auto entries = decode_address_book(text);
  if (!entries) return refuse(kNotAnAddressBook);

  std::uint64_t added = 0;
  s.history.change([&](std::vector<Partner>& book) {
    for (const auto& e : *entries) {
      auto key = partner_key(e.id);
      // An entry with an unusable id is skipped and the rest are still imported. Two entries with
      // the same key share one record, and the later one is applied over the earlier; it is
      // counted as added once at most.
      if (!key) continue;
      bool is_new = false;
      Partner& p = find_or_append(book, *key, &is_new);
      added += is_new;
      // The name and system are taken together, and only when the file has a name, so an entry
      // without one does not wipe what is known.
      if (!e.name.empty()) {
        p.name = trim_and_cut(e.name, kNameLimit);
        p.os = trim_and_cut(e.os, kOsLimit);
      }
      p.alias = trim_and_cut(e.alias, kAliasLimit);
      p.group = trim_and_cut(e.group, kGroupLimit);
      p.note = trim_and_cut(e.note, kNoteLimit);
      // An import can set the favourite mark but never clears it.
      if (e.favorite) p.favorite = true;
      // Known hardware addresses are kept; only a record without any takes them from the file, the
      // first 8 at most.
      if (p.mac_addresses.empty()) {
        const std::size_t n = std::min<std::size_t>(e.mac_addresses.size(), 8);
        p.mac_addresses.assign(e.mac_addresses.begin(), e.mac_addresses.begin() + n);
      }
    }
  });
  // A pair for the page: the full list, then the number of new records.
  return Json::array({to_json(s.history.list()), added});
}

Reply cmd_partners_list(Context& ctx, const Args&) { return to_json(ctx.state->history.list()); }

Reply cmd_partner_add(Context& ctx, const Args& a) {
  return partner_add(*ctx.state, a.text("target"), a.text("alias"), a.text("group"));
}

Reply cmd_partner_update(Context& ctx, const Args& a) {
  auto change = PartnerChange::from_json(a.json("change"));
  if (!change) return std::unexpected(invalid_args("partner_update", "change", change.error()));
  partner_update(*ctx.state, a.text("id"), *change);
  return to_json(ctx.state->history.list());
}

Reply cmd_partner_remove(Context& ctx, const Args& a) {
  partner_remove(*ctx.state, a.text("id"));
  return to_json(ctx.state->history.list());
}

Reply cmd_partner_forget_password(Context& ctx, const Args& a) {
  ctx.state->history.set_password(a.text("id"), std::nullopt);
  return to_json(ctx.state->history.list());
}

Reply cmd_wake_partner(Context& ctx, const Args& a) { return wake_partner(*ctx.state, a.text("id")); }

Reply cmd_partners_export(Context& ctx, const Args& a) {
  return partners_export(*ctx.state, a.text("path"));
}

Reply cmd_partners_import(Context& ctx, const Args& a) {
  return partners_import(*ctx.state, a.text("path"));
}

// The context and arguments are taken by value because the coroutine can outlive the call that
// started it. Null means that the presence is not known (no query available, no answer, or too
// late), while an empty array means that nobody is online or there was no id to ask about.
Task<Reply> cmd_partners_presence(Context ctx, Args) {
  std::vector<std::string> ids = ctx.state->history.ids();
  // Host names and addresses are dropped; only device ids are asked about.
  std::erase_if(ids, [](const std::string& id) { return !config::is_valid_device_id(id); });
  std::optional<PresenceQuery> query;
  if (ctx.state->bridge.presence) query = ctx.state->bridge.presence();
  if (!query) co_return Json(nullptr);
  if (ids.empty()) co_return Json::array();
  // The limit is kept here, on the shell's clock, whatever the client does.
  using namespace asio::experimental::awaitable_operators;
  // Whichever finishes first wins and the other is cancelled. Index 0 is the query's answer, index
  // 1 the elapsed limit.
  auto answer = co_await ((*query)(std::move(ids)) || ctx.state->clock.sleep(kPresenceLimit));
  if (answer.index() != 0) co_return Json(nullptr);
  auto& online = std::get<0>(answer);
  if (!online) co_return Json(nullptr);
  co_return Json(*online);
}

}  // namespace tervalon::desktop::shell
