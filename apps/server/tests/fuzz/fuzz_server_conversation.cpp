// Arbitrary bytes as a device's side of the rendezvous stream, either from the first byte on or
// after a proper registration, with a second registered device to look up.
#include <filesystem>

#include <sodium.h>

#include "bindings.h"
#include "files.h"
#include "service.h"
#include "tervalon/protocol/rendezvous.h"
#include "tervalon/transport/framing.h"
#include "tervalon/transport/testing/memory.h"

namespace {

using namespace tervalon;
namespace rv = protocol::rendezvous;
using transport::testing::run;

// The key pair follows from the seed byte alone, so an ID has the same key in every run. The
// binding store outlives a single input, and a fresh key would no longer match the ID bound
// earlier.
struct Identity {
  std::string id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  explicit Identity(std::string i, std::uint8_t seed_byte) : id(std::move(i)) {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

// Registers `who` on `stream`; true when the server said Registered.
Task<bool> register_on(transport::BiStream& stream, const Identity& who) {
  rv::ClientMessage reg{rv::Register{who.id, rv::Bytes(who.pk.begin(), who.pk.end()), {}, "fuzz"}};
  if (!co_await transport::send_msg(*stream.send, reg)) co_return false;
  auto challenge = co_await transport::recv_msg<rv::ServerMessage>(*stream.recv);
  // Three ways to have no message: a failed read, the end of the stream, and a message without a
  // payload.
  if (!challenge || !*challenge || !(*challenge)->payload) co_return false;
  auto* ch = std::get_if<rv::RegisterChallenge>(&*(*challenge)->payload);
  if (!ch) co_return false;
  // The signature covers the nonce followed by the ID's bytes, in that order.
  rv::Bytes m = ch->nonce;
  m.insert(m.end(), who.id.begin(), who.id.end());
  rv::Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), who.sk.data());
  rv::ClientMessage proof{rv::RegisterProof{std::move(sig)}};
  if (!co_await transport::send_msg(*stream.send, proof)) co_return false;
  auto answer = co_await transport::recv_msg<rv::ServerMessage>(*stream.recv);
  co_return answer && *answer && (*answer)->payload &&
      std::holds_alternative<rv::Registered>(*(*answer)->payload);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TERVALON_LOG", "off", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto dir = [] {
    // The process ID in the name gives fuzzers running side by side a directory each.
    auto d = std::filesystem::temp_directory_path() / ("tervalon-fuzz-server-" + std::to_string(::getpid()));
    (void)server::files::ensure_dir(d);
    return d;
  }();
  // The store, the pool and the identities are built once and reused by later inputs; the context,
  // the clock and the service are new for each input.
  static auto bindings = server::BindingStore::open(dir / "device-bindings").value();
  static asio::thread_pool pool(1);
  static const Identity target("111111111", 1);
  static const Identity device("222222222", 2);
  if (size == 0) return 0;
  // The low bit of the first byte picks the mode; the remaining bytes are what goes onto the
  // stream, so a one-byte input writes nothing.
  bool registered_first = data[0] & 1;

  asio::io_context io;
  auto clock = std::make_shared<server::ManualClock>();
  server::Service service(pool, *bindings, nullptr, clock, {});
  // serve() is started before the stream is opened, on the same context, so run() drives both
  // ends. The client connection is returned with its stream to keep it alive for the rest of the
  // input.
  auto open = [&] {
    auto pair = transport::testing::make_connection_pair();
    std::shared_ptr<transport::Connection> server_side = std::move(pair.second);
    asio::co_spawn(io, service.serve(server_side), asio::detached);
    auto stream = run(io, pair.first->open_bi());
    return std::pair(std::move(pair.first), std::move(*stream));
  };
  auto [target_connection, target_stream] = open();
  // A failed registration here does not depend on the input, so it stops the run instead of
  // letting later inputs exercise less than intended.
  if (!run(io, register_on(target_stream, target))) __builtin_trap();
  auto [connection, stream] = open();
  if (registered_first && !run(io, register_on(stream, device))) __builtin_trap();

  (void)run(io, stream.send->write_all(std::span<const std::uint8_t>(data + 1, size - 1)));
  (void)stream.send->finish();
  // Runs whatever is ready until a pass finds nothing more, without waiting for timers. The
  // restart is needed because a context that has run out of work stays stopped.
  auto settle = [&] {
    do io.restart();
    while (io.poll() > 0);
  };
  settle();
  // close_all posts its work to the executors, so it takes another settle() for the sessions to
  // end while the service they use still exists.
  service.close_all("done");
  settle();
  return 0;
}
