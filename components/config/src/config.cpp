/*
 * Keeps a device's identity and settings in a private TOML file and derives its Ed25519 key from
 * the stored seed. Loading checks the folder, reads the file, parses it, proves that the seed
 * decodes and replaces the old default server; an absent folder or file leads to a new identity,
 * which is saved before it is returned. Saving builds the whole text first, then writes a
 * temporary file, flushes it and renames it over the old one. Keys the program does not know are
 * carried as text from the parser to the writer. Failures travel as ConfigResult values, and
 * several buffers that held secrets are wiped after use.
 */
#include "tervalon/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <sodium.h>
#include <toml++/toml.h>

#include "tervalon/base/encoding.h"
#include "tervalon/base/private_files.h"
#include "tervalon/base/random.h"
#include "tervalon/base/text.h"

namespace tervalon::config {
namespace {

// Reads errno, so it must be called before another library call can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value is allowed, so the result of open can be
  // passed straight in and tested through get().
  explicit Fd(int fd) : fd_(fd) {}
  // Two owners would close the same number twice, and the second close could hit a file opened in
  // between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error that close gives (a write-back failure on some file
  // systems shows only here).
  std::error_code close() {
    // The member is cleared before the close, so the destructor does not close the number again
    // even when this close reports an error.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
};

// write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. A call interrupted by a signal is repeated, and empty data succeeds without a write.
std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void append_toml_string(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char ch : value) {
    // Without the cast a byte such as 0xC3 could be negative, pass the test for control characters
    // below and break up a UTF-8 sequence.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// TOML text for the keys this program does not know. Written here rather than by the library's
// formatter, which prints some quoted keys bare and trims a string's leading line break.
void append_toml_key(std::string& out, std::string_view key) {
  // A key with other characters needs quotes: a bare a.b would mean key b inside table a. An empty
  // key has no bare form at all.
  const bool bare = !key.empty() && key.find_first_not_of(
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789_-") == std::string_view::npos;
  if (bare) {
    out += key;
  } else {
    append_toml_string(out, key);
  }
}

// An empty array counts as a plain value. Treated as an array of tables it would produce no
// header, and its key would vanish from the file.
bool is_table_array(const toml::node& node) {
  const auto* array = node.as_array();
  return array && !array->empty() && array->is_array_of_tables();
}

// Writes a value on the key's own line, calling itself for the elements of arrays and inline
// tables. A table gets here when it sits inside an array that is written as a value, as in [1, {a
// = 2}].
void append_toml_value(std::string& out, const toml::node& node) {
  if (const auto* v = node.as_string()) {
    append_toml_string(out, v->get());
  } else if (const auto* v = node.as_integer()) {
    out += std::to_string(v->get());
  } else if (const auto* v = node.as_floating_point()) {
    // The search below starts here, since text already in the output may contain a dot or an e.
    const std::size_t start = out.size();
    out += fmt::format("{}", v->get());  // shortest text that reads back the same
    // A value printed as 3 becomes 3.0, or it would read back as an integer. The n in the set
    // leaves inf and nan without a suffix.
    if (out.find_first_of(".eEn", start) == std::string::npos) out += ".0";  // not an integer
  } else if (const auto* v = node.as_boolean()) {
    out += v->get() ? "true" : "false";
  } else if (const auto* v = node.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < v->size(); ++i) {
      out += i ? ", " : " ";
      append_toml_value(out, *v->get(i));
    }
    out += v->empty() ? "]" : " ]";
  } else if (const auto* v = node.as_table()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *v) {
      out += first ? " " : ", ";
      first = false;
      append_toml_key(out, key.str());
      out += " = ";
      append_toml_value(out, value);
    }
    out += v->empty() ? "}" : " }";
  } else {  // dates and times, which the library writes as TOML writes them
    std::ostringstream text;
    node.visit([&](const auto& leaf) { text << leaf; });
    out += std::move(text).str();
  }
}

// Plain values first, then each table under its own header, so that every value stays in its
// table.
void append_toml_table(std::string& out, const toml::table& table, const std::string& path) {
  for (const auto& [key, value] : table) {
    // Skipped here and written by the second loop: a plain value placed after a header would be
    // read as part of that header's table.
    if (value.is_table() || is_table_array(value)) continue;
    append_toml_key(out, key.str());
    out += " = ";
    append_toml_value(out, value);
    out += '\n';
  }
  for (const auto& [key, value] : table) {
    // The path is copied afresh for every key, so sibling tables do not add to each other's names.
    // With path a and key b.c the header name becomes a."b.c".
    std::string inner = path;
    if (!inner.empty()) inner += '.';
    append_toml_key(inner, key.str());
    if (const auto* sub = value.as_table()) {
      // The header is written even for an empty table, which keeps the table in the file.
      out += fmt::format("\n[{}]\n", inner);
      append_toml_table(out, *sub, inner);
    } else if (is_table_array(value)) {
      // Each element gets its own header, and its sub-tables are written before the next element,
      // because TOML attaches them to the latest element of the array.
      for (const auto& element : *value.as_array()) {
        out += fmt::format("\n[[{}]]\n", inner);
        append_toml_table(out, *element.as_table(), inner);
      }
    }
  }
}

std::string describe(const toml::parse_error& e) {
  const auto& at = e.source().begin;
  return fmt::format("{} (line {}, column {})", e.description(), at.line, at.column);
}

std::string at_line(const toml::node& node) {
  const auto& at = node.source().begin;
  return fmt::format(" (line {}, column {})", at.line, at.column);
}

// There are three outcomes: an error when the key holds another type, an empty optional when it is
// absent, and otherwise a copy of the text.
ConfigResult<std::optional<std::string>> string_key(const toml::table& table,
                                                    std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) return std::nullopt;
  const auto* value = node->as_string();
  if (!value) {
    return std::unexpected(
        ConfigError::parse(fmt::format("key \"{}\" must be a string{}", key, at_line(*node))));
  }
  return std::optional<std::string>(value->get());
}

// An absent key is an error here, but an empty string passes; the check of the identity key's
// content comes later, in load_or_create.
ConfigResult<std::string> required_string(const toml::table& table, std::string_view key) {
  auto value = string_key(table, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(ConfigError::parse(fmt::format("missing key \"{}\"", key)));
  // The first star opens the result and the second the optional; both were tested above.
  return std::move(**value);
}

// Accepts exactly 32 decoded bytes. The decoded buffer is wiped on both paths, since a value of
// the wrong length may still be key material. The array returned is a further copy: signing_key
// wipes its own, and identity_secret passes it to the caller.
ConfigResult<std::array<std::uint8_t, 32>> decode_seed(std::string_view identity_key) {
  auto bytes = encoding::base64_decode(identity_key, encoding::Base64::Standard);
  if (!bytes || bytes->size() != 32) {
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return std::unexpected(ConfigError::invalid_key());
  }
  std::array<std::uint8_t, 32> seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return seed;
}

// Translates a failure of the file helpers. Refused keeps the system code along with its own text,
// while Unsafe carries text alone. The last return serves a kind outside the listed ones.
ConfigError from_failure(private_files::Failure f) {
  using Kind = private_files::Failure::Kind;
  switch (f.kind) {
    case Kind::Io: return ConfigError::io(f.code);
    case Kind::Refused: return ConfigError::io(f.code, std::move(f.text));
    case Kind::Unsafe: return ConfigError::unsafe(std::move(f.text));
  }
  return ConfigError::io(f.code);
}

// The keys of the record, in the order of the file.
constexpr std::string_view kKnownKeys[] = {
    "device_id",    "identity_key", "permanent_password_hash", "rendezvous_server",
    "server_key",   "relay_server", "ask_before_connect",      "two_factor_secret"};

// Makes a fresh identity and stores it before handing it out. If the save fails the caller gets
// the error and no record, because an identity that was never stored would be a different one at
// the next start.
ConfigResult<DeviceConfig> create(const std::filesystem::path& folder,
                                  const ServerDefaults& defaults) {
  auto seed = random::array<32>();
  DeviceConfig config;
  config.device_id = generate_device_id();
  config.identity_key = encoding::base64_encode(seed, encoding::Base64::Standard);
  // The raw seed is no longer needed once its base64 form is in the record.
  sodium_memzero(seed.data(), seed.size());
  config.rendezvous_server = defaults.server;
  config.server_key = defaults.server_key;
  if (auto saved = config.save(folder); !saved) return std::unexpected(saved.error());
  return config;
}

}  // namespace

ConfigError ConfigError::io(std::error_code code) {
  return ConfigError(Kind::Io, code.message(), code);
}
ConfigError ConfigError::io(std::error_code code, std::string text) {
  return ConfigError(Kind::Io, std::move(text), code);
}
ConfigError ConfigError::parse(std::string description) {
  return ConfigError(Kind::Parse, std::move(description));
}
ConfigError ConfigError::serialize(std::string text) {
  return ConfigError(Kind::Serialize, std::move(text));
}
ConfigError ConfigError::invalid_key() { return ConfigError(Kind::InvalidKey, {}); }
ConfigError ConfigError::hash(std::string text) { return ConfigError(Kind::Hash, std::move(text)); }
ConfigError ConfigError::no_config_dir() { return ConfigError(Kind::NoConfigDir, {}); }
ConfigError ConfigError::unsafe(std::string text) {
  return ConfigError(Kind::Unsafe, std::move(text));
}

namespace {
// A free function, because the base class needs the finished text before any member of ConfigError
// exists.
std::string config_error_text(ConfigError::Kind kind, const std::string& detail) {
  switch (kind) {
    case ConfigError::Kind::Io: return "io: " + detail;
    case ConfigError::Kind::Parse: return "parse: " + detail;
    case ConfigError::Kind::Serialize: return "serialize: " + detail;
    case ConfigError::Kind::InvalidKey: return "invalid identity key";
    case ConfigError::Kind::Hash: return "password hashing failed: " + detail;
    case ConfigError::Kind::NoConfigDir: return "no config directory available";
    case ConfigError::Kind::Unsafe: return "unsafe: " + detail;
  }
  return detail;
}
}  // namespace

// The base is initialised before the members, so detail is still whole when the text is built from
// it and is moved into detail_ afterwards.
ConfigError::ConfigError(Kind kind, std::string detail, std::error_code code)
    : KindedError(kind, config_error_text(kind, detail)), detail_(std::move(detail)), code_(code) {}

SigningKey::SigningKey(std::span<const std::uint8_t, kSeedSize> seed) {
  // sodium_init returns 1 when the library was already set up, so a negative result alone counts
  // as failure and repeated calls do no harm.
  if (sodium_init() < 0) std::abort();  // cannot happen once randomness works
  std::array<std::uint8_t, kPublicKeySize> pk;
  // The public key comes out separately as well, but secret_ already contains it, so pk is
  // dropped.
  crypto_sign_seed_keypair(pk.data(), secret_.data(), seed.data());
}
// Each copy holds the secret itself and wipes it in its own destructor. Declaring the copy
// operations also means there is no implicit move, so a returned key may be copied and the source
// is then wiped.
SigningKey::SigningKey(const SigningKey& other) : secret_(other.secret_) {}
SigningKey& SigningKey::operator=(const SigningKey& other) {
  secret_ = other.secret_;
  return *this;
}
// sodium_memzero is used because a plain memset on memory about to disappear may be optimised
// away.
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<std::uint8_t, SigningKey::kPublicKeySize> SigningKey::public_key() const {
  std::array<std::uint8_t, kPublicKeySize> pk;
  // The second half of secret_ is the public key, so this extracts it rather than computing it
  // from the seed.
  crypto_sign_ed25519_sk_to_pk(pk.data(), secret_.data());
  return pk;
}

std::array<std::uint8_t, SigningKey::kSignatureSize> SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, kSignatureSize> sig;
  // The length output is passed as null because an Ed25519 signature has a fixed 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool verify_signature(std::span<const std::uint8_t, SigningKey::kPublicKeySize> public_key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, SigningKey::kSignatureSize> signature) {
  // libsodium returns 0 for a valid signature and -1 otherwise.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

const ServerDefaults& build_server_defaults() {
  // Built at the first call and shared by later ones, so the reference stays valid while the
  // program runs.
  static const ServerDefaults defaults{TERVALON_DEFAULT_SERVER, TERVALON_DEFAULT_SERVER_KEY};
  return defaults;
}

// Writes the known keys in a fixed order and fails with the name of the first value that is not
// UTF-8. The text contains secrets, and save wipes its copy after use.
ConfigResult<std::string> to_toml(const DeviceConfig& c) {
  std::string out;
  auto put = [&](std::string_view key, std::string_view value) -> bool {
    // TOML strings are UTF-8; anything else cannot be written faithfully.
    if (!text::is_valid_utf8(value)) return false;
    out += key;
    out += " = ";
    append_toml_string(out, value);
    out += '\n';
    return true;
  };
  // An absent value writes nothing and counts as success, and from_toml reads the missing key back
  // as absent.
  auto put_opt = [&](std::string_view key, const std::optional<std::string>& value) {
    return !value || put(key, *value);
  };
  // The chain both writes and checks: each put adds its line, and the first failure stops the
  // rest. Reordering the branches therefore reorders the file.
  const char* bad = nullptr;
  if (!put("device_id", c.device_id)) bad = "device_id";
  else if (!put("identity_key", c.identity_key)) bad = "identity_key";
  else if (!put_opt("permanent_password_hash", c.permanent_password_hash))
    bad = "permanent_password_hash";
  else if (!put("rendezvous_server", c.rendezvous_server)) bad = "rendezvous_server";
  else if (!put("server_key", c.server_key)) bad = "server_key";
  else if (!put_opt("relay_server", c.relay_server)) bad = "relay_server";
  if (bad) {
    return std::unexpected(
        ConfigError::serialize(fmt::format("value of \"{}\" is not valid UTF-8", bad)));
  }
  out += "ask_before_connect = ";
  out += c.ask_before_connect ? "true\n" : "false\n";
  if (!put_opt("two_factor_secret", c.two_factor_secret)) {
    return std::unexpected(
        ConfigError::serialize("value of \"two_factor_secret\" is not valid UTF-8"));
  }
  // These must come last. They may contain table headers, and a known key written after a header
  // would belong to that table when the file is read again.
  if (!c.other_keys.empty()) {
    if (!text::is_valid_utf8(c.other_keys)) {
      return std::unexpected(ConfigError::serialize("the other keys are not valid UTF-8"));
    }
    out += c.other_keys;
  }
  return out;
}

// Parses the text, takes out the known keys and turns what remains into other_keys. device_id and
// identity_key must be present; the other known keys may be missing, but a wrong type is an error
// for all of them.
ConfigResult<DeviceConfig> from_toml(std::string_view text) {
  toml::table table;
  try {
    // The parser reports errors by throwing; the exception is turned into a ConfigError here.
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(ConfigError::parse(describe(e)));
  }
  DeviceConfig c;
  auto device_id = required_string(table, "device_id");
  if (!device_id) return std::unexpected(device_id.error());
  c.device_id = std::move(*device_id);
  auto identity_key = required_string(table, "identity_key");
  if (!identity_key) return std::unexpected(identity_key.error());
  c.identity_key = std::move(*identity_key);

  // Pairs a key with the member it fills. These members keep the difference between a missing key
  // and an empty string.
  struct Optional {
    std::string_view key;
    std::optional<std::string>* slot;
  };
  for (auto [key, slot] : {Optional{"permanent_password_hash", &c.permanent_password_hash},
                           Optional{"relay_server", &c.relay_server},
                           Optional{"two_factor_secret", &c.two_factor_secret}}) {
    auto value = string_key(table, key);
    if (!value) return std::unexpected(value.error());
    *slot = std::move(*value);
  }
  // For the server address and its key, missing and empty mean the same, so both become an empty
  // string.
  for (auto [key, slot] : {std::pair<std::string_view, std::string*>{"rendezvous_server",
                                                                      &c.rendezvous_server},
                           std::pair<std::string_view, std::string*>{"server_key", &c.server_key}}) {
    auto value = string_key(table, key);
    if (!value) return std::unexpected(value.error());
    *slot = value->value_or("");
  }
  // When the key is absent the member keeps its default of false.
  if (const toml::node* node = table.get("ask_before_connect")) {
    const auto* flag = node->as_boolean();
    if (!flag) {
      return std::unexpected(ConfigError::parse(
          fmt::format("key \"ask_before_connect\" must be a boolean{}", at_line(*node))));
    }
    c.ask_before_connect = flag->get();
  }
  // What a newer version (or the user) put there goes back into the file with the next save.
  for (auto key : kKnownKeys) table.erase(key);
  // The known keys were erased first because to_toml writes them itself, and TOML refuses a file
  // in which a key appears twice.
  if (!table.empty()) {
    append_toml_table(c.other_keys, table, {});
  }
  return c;
}

ConfigResult<DeviceConfig> DeviceConfig::load_or_create(const std::filesystem::path& folder) {
  return load_or_create(folder, build_server_defaults());
}

ConfigResult<DeviceConfig> DeviceConfig::load_or_create(const std::filesystem::path& folder,
                                                        const ServerDefaults& defaults) {
  // Only a file that is truly absent makes a new identity; anything else (permissions, I/O,
  // a path component that is not a folder, a link to a file that is gone) must not overwrite
  // the one that may be there. Whatever another user could have written is not trusted.
  auto exists = private_files::check_folder(folder);
  if (!exists) return std::unexpected(from_failure(std::move(exists.error())));
  // An error and a plain "not there" are kept apart: the first returns above, and the second, a
  // false value, leads to a new identity.
  if (!*exists) return create(folder, defaults);
  auto read = private_files::read(folder / kConfigFileName);
  if (!read) return std::unexpected(from_failure(std::move(read.error())));
  // The folder is there but the file is not, which is the other case that makes a new identity.
  if (!*read) return create(folder, defaults);
  auto& text = *read;
  // The full name is needed because the local variable text hides the namespace of the same name.
  if (!tervalon::text::is_valid_utf8(*text)) {
    return std::unexpected(ConfigError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                           "stream did not contain valid UTF-8"));
  }
  auto config = from_toml(*text);
  // The raw text contains the identity key, so it is wiped before the parse result is looked at,
  // which covers the error path too.
  sodium_memzero(text->data(), text->size());
  if (!config) return std::unexpected(config.error());
  // The key is built just to prove that the stored seed decodes to 32 bytes; it is discarded at
  // once, and its destructor wipes it.
  if (auto key = config->signing_key(); !key) return std::unexpected(key.error());
  // Both conditions must hold: the old address with a key beside it was set on purpose and stays.
  // The replacement is made in memory, so it happens at every load until the record is saved.
  if (config->rendezvous_server == kOldDefaultServer && config->server_key.empty()) {
    config->rendezvous_server = defaults.server;
    config->server_key = defaults.server_key;
  }
  return config;
}

ConfigResult<void> DeviceConfig::save(const std::filesystem::path& folder) const {
  // Owner-only folders, and never secrets into one that others control.
  if (auto made = private_files::make_folders(folder); !made) {
    return std::unexpected(from_failure(std::move(made.error())));
  }
  if (auto fit = private_files::check_folder(folder); !fit) {
    return std::unexpected(from_failure(std::move(fit.error())));
  }

  // The text is complete before the temporary file is touched, so a value that cannot be written
  // leaves the stored file as it was.
  auto text = to_toml(*this);
  if (!text) return std::unexpected(text.error());
  // Declared after the text it refers to, so it is destroyed first and wipes a string that still
  // exists, on every return below.
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{*text};

  // The temporary lies in the same folder as the target, so the rename stays within one file
  // system and swaps the file in one step.
  const auto tmp = folder / kTempFileName;
  const auto path = folder / kConfigFileName;
  // A stale temporary (or something planted in its place) is removed, so the new one is
  // created fresh with owner-only permission and never followed through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ConfigError::io(last_error()));
  }
  // O_EXCL makes open fail if the name has appeared again since the unlink, a symbolic link
  // included.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(ConfigError::io(last_error()));
  // Removes the unfinished file so that no secrets stay behind in it. The error is passed as an
  // argument, so it is captured before unlink can change errno.
  auto fail_io = [&](std::error_code e) -> ConfigResult<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(ConfigError::io(e));
  };
  // The creation mode passes through the umask; set the bits exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail_io(last_error());
  if (auto e = write_all(fd.get(), *text)) return fail_io(e);
  // The contents must reach the disk before the rename; otherwise a crash could leave config.toml
  // pointing at an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail_io(last_error());
  // Closed by hand rather than by the destructor, so that a late write error still stops the
  // rename.
  if (auto e = fd.close()) return fail_io(e);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_io(last_error());

  // The rename is durable only once the folder's entry is on disk.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place from here on. An error now means that its survival of a power
  // loss is uncertain, not that the old settings were kept.
  if (dir.get() < 0) return std::unexpected(ConfigError::io(last_error()));
  if (::fsync(dir.get()) != 0) return std::unexpected(ConfigError::io(last_error()));
  return {};
}

// Decodes the stored seed on every call, so the key follows any change to identity_key. The raw
// seed and the local key are both wiped before the function is done.
ConfigResult<SigningKey> DeviceConfig::signing_key() const {
  auto seed = decode_seed(identity_key);
  if (!seed) return std::unexpected(seed.error());
  SigningKey key(*seed);
  sodium_memzero(seed->data(), seed->size());
  return key;
}

// Goes through signing_key, so an identity key that does not decode gives InvalidKey here as well.
ConfigResult<std::array<std::uint8_t, 32>> DeviceConfig::public_key() const {
  auto key = signing_key();
  if (!key) return std::unexpected(key.error());
  return key->public_key();
}

// Returns the raw 32-byte seed itself, so clearing it after use is up to the caller.
ConfigResult<std::array<std::uint8_t, 32>> DeviceConfig::identity_secret() const {
  return decode_seed(identity_key);
}

}  // namespace tervalon::config
