#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tervalon/base/async.h"
#include "tervalon/base/error.h"
#include "tervalon/protocol/peer.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/stream.h"

// The password sign-in of a peer session on its control stream: symmetric SPAKE2 over the
// Ed25519 group, then key confirmation with HMAC-SHA256 over a value exported from the
// connection's TLS session, so a party relaying between two TLS sessions never confirms.
namespace tervalon::transport::auth {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kSpakeIdentity = "tervalon-session";
inline constexpr std::string_view kExporterLabel = "EXPORTER-tervalon-auth";
inline constexpr std::string_view kControllerLabel = "controller";
inline constexpr std::string_view kHostLabel = "host";
inline constexpr std::size_t kExporterSize = 32;
inline constexpr std::size_t kMacSize = 32;
inline constexpr std::size_t kSpakeMessageSize = 33;
inline constexpr std::uint8_t kSymmetricSide = 0x53;  // 'S'

// Limits on the Argon2 cost a host may demand of a controller.
inline constexpr std::uint32_t kMaxArgonMemoryKib = 262144;
inline constexpr std::uint32_t kMaxArgonIterations = 10;
inline constexpr std::uint32_t kMaxArgonLanes = 8;
inline constexpr std::size_t kMaxSaltSize = 64;

// The longest texts a Hello may carry (bytes): a nine-digit device ID, a computer name, an
// operating system's short name, a 32-byte key and up to four network-card addresses of the form
// "aa:bb:cc:dd:ee:ff".
inline constexpr std::size_t kMaxHelloDeviceId = 9;
inline constexpr std::size_t kMaxHelloDeviceName = 255;
inline constexpr std::size_t kMaxHelloOs = 32;
inline constexpr std::size_t kMaxHelloKey = 32;
inline constexpr std::size_t kMaxHelloMacs = 4;
inline constexpr std::size_t kMaxHelloMac = 17;

// What the host checks one sign-in against; a snapshot taken per connection.
struct HostPasswords {
  std::string temporary;                 // the one-time password
  std::optional<std::string> permanent;  // PHC string of the permanent password's Argon2 hash
  std::optional<std::string> two_factor; // base32 secret; not read here
};

// One side of symmetric SPAKE2 (the formulation of python-spake2's SPAKE2_Symmetric with the
// Ed25519 parameters): message 'S' || x*B + pw*S, key = SHA-256 of the password hash, the
// identity hash, both messages in sorted order and the shared element.
class Spake2 {
 public:
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  Spake2(Spake2&&) noexcept;
  Spake2& operator=(Spake2&&) noexcept;
  ~Spake2();

  // The 33-byte outbound message.
  const Bytes& message() const { return message_; }
  // The shared key, or "invalid key exchange message" for a message of the wrong length or
  // side, a point that is not a canonical element of the prime-order group, a reflection of our
  // own message, or an identity result.
  Result<Key> finish(std::span<const std::uint8_t> inbound) &&;

  static Spake2 begin(std::span<const std::uint8_t> password, std::string_view identity);

 private:
  Spake2() = default;
  std::array<std::uint8_t, 32> scalar_{};     // x
  std::array<std::uint8_t, 32> pw_point_{};   // pw*S
  std::array<std::uint8_t, 32> pw_hash_{};    // SHA-256 of the password
  std::array<std::uint8_t, 32> id_hash_{};    // SHA-256 of the identity
  Bytes message_;
};

// Begins a round with the build's SPAKE2 identity.
Spake2 start(std::span<const std::uint8_t> password);

// The 32-byte exporter value of the connection's TLS session, or "TLS exporter unavailable".
Result<Bytes> exporter(const Connection& connection);

// "{label}-{round}".
std::string role(std::string_view label, std::uint8_t round);

// HMAC-SHA256 keyed with the shared key over the role text followed by the exporter value.
class Mac {
 public:
  Mac(std::span<const std::uint8_t> key, std::string_view role_text,
      std::span<const std::uint8_t> exporter_value);
  std::array<std::uint8_t, kMacSize> finish() const;
  // Constant time; a MAC of any length but 32 bytes is wrong.
  bool verify(std::span<const std::uint8_t> received) const;

 private:
  std::array<std::uint8_t, kMacSize> value_{};
};
Mac mac(std::span<const std::uint8_t> key, std::string_view role_text,
        std::span<const std::uint8_t> exporter_value);

// The stored PHC string before its hash ("$argon2id$v=19$m=..,t=..,p=..$salt"), nothing when
// the text is not a PHC string with a hash.
std::optional<std::string> phc_params(std::string_view phc);
// The stored PHC string's decoded hash bytes, under the same condition.
std::optional<Bytes> phc_hash(std::string_view phc);

// The controller's round-2 secret: Argon2 of the typed password under the host's parameters,
// within the limits above. Every failure is "host sent invalid password parameters". Blocking:
// call it on the blocking pool.
Result<Bytes> derive(std::span<const std::uint8_t> password, std::string_view params);

// An error naming the first field of `hello` beyond its limit above.
Status check_hello(const protocol::Hello& hello);

// The next message as a Hello within the limits of check_hello.
Task<Result<protocol::Hello>> expect_hello(MsgReceiver& rx);
Task<Result<Bytes>> expect_spake(MsgReceiver& rx);
Task<Result<Bytes>> expect_confirm(MsgReceiver& rx);

struct HostRound {
  bool confirmed = false;
  Key key{};
};
Task<Result<HostRound>> host_round(MsgSender& tx, MsgReceiver& rx, std::uint8_t round,
                                   std::span<const std::uint8_t> password,
                                   std::span<const std::uint8_t> controller_message,
                                   std::optional<protocol::Hello> prelude,
                                   std::span<const std::uint8_t> exporter_value);

struct ControllerRound {
  Key key{};
  std::optional<protocol::Hello> host_hello;  // round 1 only
};
Task<Result<ControllerRound>> controller_round(MsgSender& tx, MsgReceiver& rx, std::uint8_t round,
                                               std::span<const std::uint8_t> password,
                                               std::optional<protocol::Hello> prelude,
                                               std::span<const std::uint8_t> exporter_value);

struct SignedIn {
  protocol::Hello controller_hello;
  bool permanent = false;  // round 2 (the permanent password) succeeded
};
// The refusal ("Wrong password") has been sent.
struct Refused {};
// The one-time password was wrong and the permanent password could not be checked now; nothing
// more has been sent.
struct Postponed {};
using HostOutcome = std::variant<SignedIn, Refused, Postponed>;

// Called before the permanent password is checked, after a wrong one-time password; false puts
// the check off. Empty: checked at once.
using BeforeRoundTwo = std::function<Task<bool>()>;

Task<Result<HostOutcome>> host(MsgSender& tx, MsgReceiver& rx, const Connection& connection,
                               protocol::Hello own_hello, const HostPasswords& passwords,
                               BeforeRoundTwo before_round_two = {});

// The host's Hello, or an error whose text is shown to the user. `blocking` runs Argon2 when the
// host asks for the permanent password.
Task<Result<protocol::Hello>> controller(MsgSender& tx, MsgReceiver& rx, const Connection& connection,
                                         protocol::Hello own_hello,
                                         std::span<const std::uint8_t> password,
                                         asio::thread_pool& blocking);

}  // namespace tervalon::transport::auth
