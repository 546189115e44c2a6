/*
 * Builds and reads QUIC version 1 Initial packets by hand, so tests can send a server exact bytes
 * without a full QUIC client. GnuTLS produces the ClientHello, initial() wraps it in a CRYPTO
 * frame and seals it, and read() opens what comes back; exchange() runs that round trip over a
 * socket. Both directions' keys come from the destination connection ID alone, so derive() must
 * run again whenever that ID changes, as it does on a Retry. The token, the keys and the next
 * packet number are kept between calls.
 */
#include "tervalon/transport/testing/initial.h"

#include <poll.h>

#include <cstring>
#include <stdexcept>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <ngtcp2/ngtcp2.h>

namespace tervalon::transport::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kVersion = 0x00000001;
// Salt for the HKDF extraction in derive(). Both ends must use the same bytes, or neither can open
// the other's packets.
constexpr std::array<std::uint8_t, 20> kInitialSalt = {
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// QUIC requires a datagram that carries a client Initial to be at least this long, which is why
// initial() pads.
constexpr std::size_t kMinInitial = 1200;
constexpr std::size_t kTag = 16;
// Packet numbers are always written at their full four bytes, so the header protection sample
// starts exactly where the ciphertext does.
constexpr std::size_t kPnLen = 4;

// Writes a QUIC variable-length integer: the top two bits of the first byte give the length (1, 2,
// 4 or 8 bytes) and the rest is the value, big-endian. For example 300 is 0x012c and becomes 0x41
// 0x2c, while 16384 needs four bytes, 0x80 0x00 0x40 0x00. Values must stay below 2^62, as the top
// two bits are taken.
void put_varint(Bytes& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < (1ULL << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out[out.size() - 4] |= 0x80;
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out[out.size() - 8] |= 0xc0;
  }
}

// Bounds-checked reading of a received packet; any overrun makes ok false.
struct Reader {
  std::span<const std::uint8_t> d;
  std::size_t pos = 0;
  // Stays false once it is false, so a caller can read several fields in a row and test it once at
  // the end. Failed reads give zero or an empty span.
  bool ok = true;

  std::size_t left() const { return pos <= d.size() ? d.size() - pos : 0; }
  std::uint8_t byte() {
    if (left() < 1) return ok = false, 0;
    return d[pos++];
  }
  std::span<const std::uint8_t> take(std::uint64_t n) {
    if (left() < n) {
      ok = false;
      // Moving to the end makes later reads fail as well, instead of taking the unread bytes for
      // some other field.
      pos = d.size();
      return {};
    }
    auto s = d.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return s;
  }
  std::uint64_t varint() {
    if (left() < 1) return ok = false, 0;
    // The top two bits pick 1, 2, 4 or 8 bytes. For 0x41 0x2c the shift gives 1, so n is 2; the
    // value starts as 0x01 and becomes 0x012c, which is 300.
    const std::size_t n = std::size_t{1} << (d[pos] >> 6);
    if (left() < n) return ok = false, 0;
    std::uint64_t v = d[pos] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | d[pos + i];
    pos += n;
    return v;
  }
};

// HKDF-Expand-Label from TLS 1.3: the info string is the output length in two bytes, the prefixed
// label with its own length byte, and an empty context. For "quic key" and 16 bytes it is 00 10,
// 0e, the 14 characters of "tls13 quic key", then 00. The label's length byte limits prefix and
// label together to 255 characters.
Bytes expand_label(std::span<const std::uint8_t> secret, std::string_view label, std::size_t len) {
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // no context
  hmac_sha256_ctx mac;
  hmac_sha256_set_key(&mac, secret.size(), secret.data());
  Bytes out(len);
  hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
              reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
              info.size(), info.data(), out.size(), out.data());
  return out;
}

// Copies exactly N bytes, so `src` must hold at least that many; derive() asks expand_label() for
// the matching lengths.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& dst, const Bytes& src) {
  std::memcpy(dst.data(), src.data(), N);
}

// Encrypts a 16-byte ciphertext sample with the header protection key and keeps five bytes: one to
// mask the first header byte and up to four for the packet number. `sample` must point at 16
// readable bytes.
std::array<std::uint8_t, 5> hp_mask(const std::array<std::uint8_t, 16>& hp, const std::uint8_t* sample) {
  aes128_ctx aes;
  aes128_set_encrypt_key(&aes, hp.data());
  std::array<std::uint8_t, 16> block;
  aes128_encrypt(&aes, block.size(), block.data(), sample);
  std::array<std::uint8_t, 5> mask;
  std::memcpy(mask.data(), block.data(), mask.size());
  return mask;
}

// XORs the packet number, big-endian, into the last eight bytes of the IV. Packet number 258
// (0x0102) changes nonce[11] by 0x02 and nonce[10] by 0x01; number 0 leaves the IV as it is.
std::array<std::uint8_t, 12> nonce_for(const std::array<std::uint8_t, 12>& iv, std::uint64_t pn) {
  auto nonce = iv;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return nonce;
}

Bytes random_cid() {
  Bytes cid(16);
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid.data(), cid.size()) != 0) throw std::runtime_error("gnutls_rnd");
  return cid;
}

// What a ClientHello under construction needs from its callbacks.
struct HelloCapture {
  Bytes hello;
  Bytes transport_params;
};

HelloCapture* capture_of(gnutls_session_t s) { return static_cast<HelloCapture*>(gnutls_session_get_ptr(s)); }

int capture_message(gnutls_session_t s, gnutls_record_encryption_level_t level,
                    gnutls_handshake_description_t, const void* data, std::size_t size) {
  // Messages of later encryption levels do not belong in an Initial. Data is appended, so a hello
  // handed over in several pieces still comes out whole.
  if (level == GNUTLS_ENCRYPTION_LEVEL_INITIAL) {
    auto* p = static_cast<const std::uint8_t*>(data);
    capture_of(s)->hello.insert(capture_of(s)->hello.end(), p, p + size);
  }
  return 0;
}

// GnuTLS hands over traffic secrets here; they are ignored because Initial keys come from
// derive().
int no_secret(gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*, std::size_t) {
  return 0;
}

int tp_recv(gnutls_session_t, const unsigned char*, std::size_t) { return 0; }

int tp_send(gnutls_session_t s, gnutls_buffer_t out) {
  const auto& tp = capture_of(s)->transport_params;
  return gnutls_buffer_append_data(out, tp.data(), tp.size());
}

// A ClientHello as GnuTLS writes it for QUIC; `tp` null leaves the transport parameters out.
Bytes make_hello(const std::string& alpn, const Bytes* tp) {
  HelloCapture cap;
  if (tp) cap.transport_params = *tp;
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_certificate_allocate_credentials(&cred) != 0) {
    throw std::runtime_error("TLS session");
  }
  gnutls_session_set_ptr(s, &cap);
  // QUIC carries only TLS 1.3, and the compatibility mode is turned off because its dummy messages
  // and session ID have no place in QUIC.
  gnutls_priority_set_direct(s,
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                             "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                             nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_server_name_set(s, GNUTLS_NAME_DNS, "tervalon", 8);
  gnutls_handshake_set_read_function(s, capture_message);
  gnutls_handshake_set_secret_function(s, no_secret);
  // The extension must be registered before the handshake starts, since the hello is written
  // inside gnutls_handshake(). GnuTLS calls tp_send() at that point to fetch the bytes.
  if (tp) {
    gnutls_session_ext_register(s, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS, tp_recv,
                                tp_send, nullptr, nullptr, nullptr,
                                GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  }
  const int rv = gnutls_handshake(s);  // stops after the hello: no answer can come
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
  // A non-fatal result such as GNUTLS_E_AGAIN is the normal outcome here, because the handshake is
  // waiting for a server message. Only a fatal error or a missing hello counts as failure.
  if (gnutls_error_is_fatal(rv) || cap.hello.empty()) throw std::runtime_error("ClientHello");
  return cap.hello;
}

}  // namespace

InitialClient::InitialClient() : dcid_(random_cid()), scid_(random_cid()) { derive(); }

InitialClient::InitialClient(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> scid)
    : dcid_(dcid.begin(), dcid.end()), scid_(scid.begin(), scid.end()) {
  derive();
}

// Extracts one secret from the salt and the destination connection ID, then expands it into a
// secret per direction and each of those into key, IV and header protection key. `tx_` seals what
// the client sends and `rx_` opens what the server sends; swapping the two labels would make every
// tag check fail.
void InitialClient::derive() {
  hmac_sha256_ctx mac;
  hmac_sha256_set_key(&mac, kInitialSalt.size(), kInitialSalt.data());
  Bytes initial(SHA256_DIGEST_SIZE);
  hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
               reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE,
               dcid_.size(), dcid_.data(), initial.data());
  auto keys = [&](std::string_view side, Keys& k) {
    const Bytes secret = expand_label(initial, side, SHA256_DIGEST_SIZE);
    copy_to(k.key, expand_label(secret, "quic key", 16));
    copy_to(k.iv, expand_label(secret, "quic iv", 12));
    copy_to(k.hp, expand_label(secret, "quic hp", 16));
  };
  keys("client in", tx_);
  keys("server in", rx_);
}

std::vector<std::uint8_t> InitialClient::client_hello(const std::string& alpn,
                                                      bool transport_params) const {
  if (!transport_params) return make_hello(alpn, nullptr);
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_remote = 1 << 18;
  p.initial_max_streams_bidi = 4;
  // The server compares this parameter with the source connection ID in the packet header, so it
  // has to be the same ID that initial() writes. It must fit ngtcp2's connection ID, at most 20
  // bytes.
  p.initial_scid.datalen = scid_.size();
  std::memcpy(p.initial_scid.data, scid_.data(), scid_.size());
  std::array<std::uint8_t, 256> buf;
  const auto n = ngtcp2_encode_transport_params(buf.data(), buf.size(),
                                                NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, &p);
  if (n < 0) throw std::runtime_error("transport parameters");
  const Bytes tp(buf.begin(), buf.begin() + n);
  return make_hello(alpn, &tp);
}

// Takes the transport parameters as raw bytes and does not check them, so a test can send an
// encoding that ngtcp2 would not produce.
std::vector<std::uint8_t> InitialClient::client_hello_with(const std::string& alpn,
                                                           std::span<const std::uint8_t> transport_params) {
  const Bytes tp(transport_params.begin(), transport_params.end());
  return make_hello(alpn, &tp);
}

// Lays out header and payload, seals the payload, then masks the header. The order matters: the
// tag covers the header with its packet number still readable, and the mask is computed from the
// finished ciphertext.
std::vector<std::uint8_t> InitialClient::initial(std::span<const std::uint8_t> crypto,
                                                 std::uint64_t offset) {
  Bytes pkt;
  // Gives 0xc3: long header, fixed bit, type Initial, and the packet number length stored as one
  // less than its four bytes.
  pkt.push_back(0xc0 | (kPnLen - 1));
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(kVersion >> (8 * i)));
  pkt.push_back(static_cast<std::uint8_t>(dcid_.size()));
  pkt.insert(pkt.end(), dcid_.begin(), dcid_.end());
  pkt.push_back(static_cast<std::uint8_t>(scid_.size()));
  pkt.insert(pkt.end(), scid_.begin(), scid_.end());
  put_varint(pkt, token_.size());
  pkt.insert(pkt.end(), token_.begin(), token_.end());

  Bytes payload;
  payload.push_back(0x06);  // CRYPTO
  put_varint(payload, offset);
  put_varint(payload, crypto.size());
  payload.insert(payload.end(), crypto.begin(), crypto.end());
  // Length field of two bytes below; the rest of the datagram is PADDING.
  const std::size_t fixed = pkt.size() + 2 + kPnLen + kTag;
  // Zero bytes are PADDING frames. With two 16-byte IDs and no token the header so far is 40 bytes
  // and `fixed` is 62, so the payload grows to 1138 bytes and the datagram to 1200. A larger
  // payload is left alone.
  if (fixed + payload.size() < kMinInitial) payload.resize(kMinInitial - fixed, 0);
  // The Length field counts the packet number, the payload and the tag. In the example above that
  // is 4 + 1138 + 16 = 1158, written as 0x44 0x86; two bytes can hold at most 16383.
  const std::size_t length = kPnLen + payload.size() + kTag;
  if (length >= 16384) throw std::length_error("CRYPTO data too long for one Initial");
  pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  pkt.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_offset = pkt.size();
  // Taken after the length check, so a rejected packet uses up no number. The counter is not reset
  // after a Retry, and no number is used twice, because a GCM nonce must not repeat under one key.
  const std::uint64_t pn = next_pn_++;
  for (int i = static_cast<int>(kPnLen) - 1; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));

  const std::size_t header = pkt.size();
  pkt.resize(header + payload.size() + kTag);
  gcm_aes128_ctx gcm;
  gcm_aes128_set_key(&gcm, tx_.key.data());
  const auto nonce = nonce_for(tx_.iv, pn);
  gcm_aes128_set_iv(&gcm, nonce.size(), nonce.data());
  // The whole header is authenticated but not encrypted. Nettle needs this order: key, IV,
  // associated data, payload, digest.
  gcm_aes128_update(&gcm, header, pkt.data());
  gcm_aes128_encrypt(&gcm, payload.size(), pkt.data() + header, payload.data());
  gcm_aes128_digest(&gcm, kTag, pkt.data() + header + payload.size());

  // The sample always starts four bytes after the packet number's offset, whatever the number's
  // real length. In a long header only the low four bits of the first byte are masked, so the
  // receiver can still read the type.
  const auto mask = hp_mask(tx_.hp, pkt.data() + pn_offset + 4);
  pkt[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < kPnLen; ++i) pkt[pn_offset + i] ^= mask[1 + i];
  return pkt;
}

// Walks through the packets joined in one datagram and collects what the Initial ones hold.
// Packets that cannot be opened are skipped, and a header that cannot be parsed ends the walk;
// what was gathered up to then is returned. A Retry changes the client's own state, so the next
// initial() must come after it.
InitialReply InitialClient::read(std::span<const std::uint8_t> datagram) {
  InitialReply reply;
  std::size_t start = 0;
  while (start < datagram.size()) {
    Reader r{datagram.subspan(start)};
    const std::uint8_t first = r.byte();
    if (!(first & 0x80)) break;  // a short header ends the long ones
    std::uint32_t version = 0;
    for (int i = 0; i < 4; ++i) version = (version << 8) | r.byte();
    if (!r.ok || version != kVersion) break;
    const int type = (first >> 4) & 3;
    r.take(r.byte());
    const auto scid = r.take(r.byte());
    if (!r.ok) break;
    if (type == 3) {  // Retry: the token runs to the integrity tag
      if (r.left() < kTag) break;
      const auto token = r.take(r.left() - kTag);
      token_.assign(token.begin(), token.end());
      // From now on the server is addressed by the ID it chose, and both key sets follow from that
      // ID, so they are derived again before anything else is sent or read.
      dcid_.assign(scid.begin(), scid.end());
      derive();
      reply.retry = true;
      return reply;
    }
    // Only Initial packets have a token field; reading one from another type would take the Length
    // field for it.
    if (type == 0) r.take(r.varint());
    const std::uint64_t length = r.varint();
    if (!r.ok || length > r.left()) break;
    const std::size_t pn_offset = r.pos;
    const std::size_t end = pn_offset + static_cast<std::size_t>(length);
    // Moved on before any check that skips a packet, so that each `continue` below goes to the
    // next packet and not round the same one.
    start += end;
    // The sample is 16 bytes long and starts four bytes into the packet number field, so a length
    // below 20 would put its end outside the packet.
    if (type != 0 || length < 4 + kTag) continue;  // Handshake packets need keys this client lacks

    // A copy, because the header has to be unmasked in place before it can serve as associated
    // data, and the datagram is read-only.
    Bytes pkt(r.d.begin(), r.d.begin() + static_cast<std::ptrdiff_t>(end));
    const auto mask = hp_mask(rx_.hp, pkt.data() + pn_offset + 4);
    pkt[0] ^= mask[0] & 0x0f;
    // These two bits are masked on the wire and can be read only after the line above. The stored
    // value is one less than the length, so 0 to 3 means 1 to 4 bytes.
    const std::size_t pn_len = (pkt[0] & 3) + 1;
    std::uint64_t pn = 0;
    for (std::size_t i = 0; i < pn_len; ++i) {
      pkt[pn_offset + i] ^= mask[1 + i];
      pn = (pn << 8) | pkt[pn_offset + i];
    }
    const std::size_t header = pn_offset + pn_len;
    if (end < header + kTag) continue;
    const std::size_t body = end - header - kTag;
    Bytes plain(body);
    gcm_aes128_ctx gcm;
    gcm_aes128_set_key(&gcm, rx_.key.data());
    const auto nonce = nonce_for(rx_.iv, pn);  // the server's first packet numbers fit unexpanded
    gcm_aes128_set_iv(&gcm, nonce.size(), nonce.data());
    gcm_aes128_update(&gcm, header, pkt.data());
    gcm_aes128_decrypt(&gcm, body, plain.data(), pkt.data() + header);
    std::array<std::uint8_t, kTag> tag;
    gcm_aes128_digest(&gcm, kTag, tag.data());
    // `plain` is not looked at before the tag matches. A mismatch skips the packet and leaves
    // `opened` as it was.
    if (std::memcmp(tag.data(), pkt.data() + header + body, kTag) != 0) continue;
    reply.opened = true;

    Reader f{plain};
    while (f.ok && f.left() > 0) {
      const std::uint64_t ft = f.varint();
      if (ft == 0x00 || ft == 0x01) continue;  // PADDING, PING
      if (ft == 0x02 || ft == 0x03) {          // ACK
        // An ACK holds the largest number, the delay, the count of further ranges and the first
        // range, then a gap and a length for each further range. The values are not used but must
        // be read to find the next frame; f.ok ends the loop early when the count is larger than
        // the data.
        f.varint();
        f.varint();
        const std::uint64_t ranges = f.varint();
        f.varint();
        for (std::uint64_t i = 0; f.ok && i < ranges; ++i) {
          f.varint();
          f.varint();
        }
        if (ft == 0x03) {
          for (int i = 0; i < 3; ++i) f.varint();
        }
      } else if (ft == 0x06) {  // CRYPTO
        // The offset is passed over, so pieces are joined in the order they arrive.
        f.varint();
        const auto data = f.take(f.varint());
        reply.crypto.insert(reply.crypto.end(), data.begin(), data.end());
      } else if (ft == 0x1c) {  // CONNECTION_CLOSE (transport)
        const std::uint64_t code = f.varint();
        // The frame type that caused the close and the reason text are skipped. The code is kept
        // only if the whole frame could be read.
        f.varint();
        f.take(f.varint());
        if (f.ok) reply.close_code = code;
      } else {
        // Without knowing a frame's layout there is no way to find the next one, so the rest of
        // this packet is left unread.
        break;
      }
    }
  }
  return reply;
}

// Sends `crypto` in one Initial and waits until handshake bytes or a close code come back, or
// `limit` runs out. Replies that only acknowledge set `opened` and the wait goes on. The limit
// covers the whole exchange, including the second send after a Retry.
InitialReply InitialClient::exchange(boost::asio::ip::udp::socket& sock,
                                     const boost::asio::ip::udp::endpoint& to,
                                     std::span<const std::uint8_t> crypto,
                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  InitialReply all;
  sock.send_to(boost::asio::buffer(initial(crypto)), to);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return all;
    pollfd p{sock.native_handle(), POLLIN, 0};
    // A time-out and an interrupted wait both go back to the top, where the time left is worked
    // out again and decides whether to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<std::uint8_t, 65536> buf;
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const auto n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec || from != to) continue;
    auto r = read(std::span(buf.data(), n));
    if (r.retry) {
      all.retry = true;
      // read() has already stored the token and the new keys, so the same bytes now go out in a
      // different packet.
      sock.send_to(boost::asio::buffer(initial(crypto)), to);
      continue;
    }
    all.opened |= r.opened;
    all.crypto.insert(all.crypto.end(), r.crypto.begin(), r.crypto.end());
    if (r.close_code) all.close_code = r.close_code;
    if (all.close_code || !all.crypto.empty()) return all;
  }
}

}  // namespace tervalon::transport::testing
