#pragma once

// The address-book commands: list, add, change, remove, forget a password, wake, export, import
// and who is online.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "state/commands.h"
#include "state/state.h"
#include "tervalon/transport/wol.h"

namespace tervalon::desktop::shell {

inline constexpr std::string_view kEnterDeviceId = "Enter a 9-digit Tervalon ID";
inline constexpr std::string_view kOwnDeviceId = "That is this computer's own ID";
inline constexpr std::string_view kNotAnAddressBook = "That isn't a Tervalon address book file";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// Larger files are no address book of ours; they are refused before they are read.
inline constexpr std::size_t kMaxAddressBookBytes = 16 * 1024 * 1024;

// How long a presence query waits for the server's answer.
inline constexpr std::chrono::milliseconds kPresenceLimit{5000};

inline constexpr std::size_t kAliasLimit = 60;
inline constexpr std::size_t kGroupLimit = 40;
inline constexpr std::size_t kNoteLimit = 500;
inline constexpr std::size_t kNameLimit = 100;
inline constexpr std::size_t kOsLimit = 40;

// The normal form of a typed partner identity: nine digits for a device id, the trimmed text
// for a host name or address, none for a mistyped id or a text of 256 bytes or more.
std::optional<std::string> partner_key(std::string_view typed);
// Trimmed of Unicode white space, then cut to its first `limit` characters (scalar values).
std::string trim_and_cut(std::string_view text, std::size_t limit);

// One record of an address-book file.
struct ExportEntry {
  std::string id, name, os, alias;
  bool favorite = false;
  std::string group, note;
  std::vector<std::string> mac_addresses;
};
std::string encode_address_book(const std::vector<ExportEntry>& entries);
// None for anything that is not exactly such a file.
std::optional<std::vector<ExportEntry>> decode_address_book(std::string_view text);

// The optional keys of partner_update; none leaves the field as it is.
struct PartnerChange {
  std::optional<std::string> alias;
  std::optional<bool> favorite;
  std::optional<std::string> group;
  std::optional<std::string> note;

  // Fails with the detail of an argument error for a key of the wrong type.
  static std::expected<PartnerChange, std::string> from_json(const Json& change);
};

Reply partner_add(AppState& s, std::string_view target, std::string_view alias,
                  std::string_view group);
void partner_update(AppState& s, const std::string& id, const PartnerChange& change);
void partner_remove(AppState& s, const std::string& id);
Reply wake_partner(AppState& s, const std::string& id,
                   const transport::wol::WakeEnvironment& env = {});
Reply partners_export(AppState& s, const std::string& path);
Reply partners_import(AppState& s, const std::string& path);

Reply cmd_partners_list(Context& ctx, const Args& args);
Reply cmd_partner_add(Context& ctx, const Args& args);
Reply cmd_partner_update(Context& ctx, const Args& args);
Reply cmd_partner_remove(Context& ctx, const Args& args);
Reply cmd_partner_forget_password(Context& ctx, const Args& args);
Reply cmd_wake_partner(Context& ctx, const Args& args);
Reply cmd_partners_export(Context& ctx, const Args& args);
Reply cmd_partners_import(Context& ctx, const Args& args);
Task<Reply> cmd_partners_presence(Context ctx, Args args);

}  // namespace tervalon::desktop::shell
