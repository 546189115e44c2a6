#pragma once

// This device's stored identity and settings: "config.toml" in the configuration folder and
// the record that mirrors it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "tervalon/base/error.h"
#include "tervalon/protocol/device_id.h"

namespace tervalon::config {

enum class ConfigErrorKind { Io, Parse, Serialize, InvalidKey, Hash, NoConfigDir, Unsafe };

// The text is "io: {}", "parse: {}", "serialize: {}", "invalid identity key",
// "password hashing failed: {}", "no config directory available" or "unsafe: {}".
class ConfigError : public KindedError<ConfigErrorKind> {
 public:
  using Kind = ConfigErrorKind;

  static ConfigError io(std::error_code code);
  // An input/output failure whose text is not the code's own (for example text that is not
  // UTF-8).
  static ConfigError io(std::error_code code, std::string text);
  static ConfigError parse(std::string description);
  static ConfigError serialize(std::string text);
  static ConfigError invalid_key();
  static ConfigError hash(std::string text);
  static ConfigError no_config_dir();
  // A folder or file that another user owns or may write to; the text says how to mend it.
  static ConfigError unsafe(std::string text);

  // The underlying cause's text (empty for InvalidKey and NoConfigDir).
  const std::string& detail() const { return detail_; }
  // The operating system's error for Io.
  std::error_code io_error() const { return code_; }

 private:
  ConfigError(Kind kind, std::string detail, std::error_code code = {});
  std::string detail_;
  std::error_code code_;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

// The Ed25519 key made from the identity seed. Its secret half is wiped when it goes.
class SigningKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  explicit SigningKey(std::span<const std::uint8_t, kSeedSize> seed);
  SigningKey(const SigningKey&);
  SigningKey& operator=(const SigningKey&);
  ~SigningKey();

  std::array<std::uint8_t, kPublicKeySize> public_key() const;
  std::array<std::uint8_t, kSignatureSize> sign(std::span<const std::uint8_t> message) const;

 private:
  std::array<std::uint8_t, 64> secret_;  // seed followed by public key, as libsodium keeps it
};

// Verifies an Ed25519 signature (for tests and peers that check a registration proof).
bool verify_signature(std::span<const std::uint8_t, SigningKey::kPublicKeySize> public_key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, SigningKey::kSignatureSize> signature);

// The build's rendezvous server and its certificate fingerprint, given to new configurations
// and to the migration of the old local default.
struct ServerDefaults {
  std::string server;
  std::string server_key;
};
const ServerDefaults& build_server_defaults();

// The address that configurations of early builds carried with no key.
inline constexpr std::string_view kOldDefaultServer = "127.0.0.1:21116";

inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kTempFileName = "config.toml.tmp";

struct DeviceConfig {
  std::string device_id;
  std::string identity_key;  // standard base64 of the 32-byte Ed25519 seed
  std::optional<std::string> permanent_password_hash;
  std::string rendezvous_server;
  std::string server_key;
  std::optional<std::string> relay_server;
  bool ask_before_connect = false;
  std::optional<std::string> two_factor_secret;
  // The keys this program does not know, as TOML text that from_toml made; written back after
  // the ones above.
  std::string other_keys;

  DeviceConfig() = default;
  DeviceConfig(DeviceConfig&&) = default;
  DeviceConfig& operator=(DeviceConfig&&) = default;
  // Holds secrets: never copied by accident.
  DeviceConfig(const DeviceConfig&) = delete;
  DeviceConfig& operator=(const DeviceConfig&) = delete;

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;

  // Reads "config.toml" in the folder; makes and saves a new identity only when the file does
  // not exist. Any other failure to reach the file is an error, so a passing disk fault never
  // replaces an identity: a symbolic link to nothing and anything but a regular file are
  // refused. A folder or file that another user owns or that others may write to is Unsafe.
  static ConfigResult<DeviceConfig> load_or_create(const std::filesystem::path& folder);
  static ConfigResult<DeviceConfig> load_or_create(const std::filesystem::path& folder,
                                                   const ServerDefaults& defaults);

  // Replaces "config.toml" in the folder in one step with a 0600 file; missing folders are made
  // 0700, and a folder that is not this user's alone is Unsafe.
  ConfigResult<void> save(const std::filesystem::path& folder) const;

  ConfigResult<SigningKey> signing_key() const;
  ConfigResult<std::array<std::uint8_t, 32>> public_key() const;
  ConfigResult<std::array<std::uint8_t, 32>> identity_secret() const;

  void set_two_factor_secret(std::optional<std::string> secret) {
    two_factor_secret = std::move(secret);
  }
  // Argon2id with a fresh salt; absent clears it. Does not save.
  ConfigResult<void> set_permanent_password(std::optional<std::string_view> password);

  std::string display_id() const;
};

// The TOML text that save writes, or ConfigError::Serialize.
ConfigResult<std::string> to_toml(const DeviceConfig& config);
// Reads a record from TOML text (no key check, no migration).
ConfigResult<DeviceConfig> from_toml(std::string_view text);

// Device IDs: nine ASCII digits, the first not 0.
using protocol::format_device_id;
std::string normalize_device_id(std::string_view text);
bool is_valid_device_id(std::string_view text);
// A new nine-digit ID from 32-bit draws, uniform over 100000000..999999999.
std::string generate_device_id();
std::string device_id_from_draws(const std::function<std::uint32_t()>& draw);

inline constexpr std::string_view kTempPasswordAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
std::string generate_temp_password();

// The fixed cost of permanent-password hashes.
inline constexpr std::uint32_t kArgon2Memory = 19456;  // KiB
inline constexpr std::uint32_t kArgon2Iterations = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2SaltSize = 16;
inline constexpr std::size_t kArgon2HashSize = 32;

}  // namespace tervalon::config
