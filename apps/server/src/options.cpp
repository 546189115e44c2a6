/*
 * Turns the command-line arguments into an Options value, or into an error at the first argument
 * that does not fit. One loop walks the arguments, and two small lambdas settle whether an option
 * has a value and where it comes from. Text is converted by helpers or std::from_chars, which must
 * consume the whole value and stay in range before a field is set. Fields without an option keep
 * the defaults from Options, except the state folder, which is filled in after the loop.
 */
#include "options.h"

#include <charconv>

#include "files.h"
#include "validate.h"

namespace tervalon::server {

namespace ip = boost::asio::ip;

// The header's extern declaration gives this const pointer external linkage, so main can print it:
// to stderr after a parse error, to stdout for --help. The defaults quoted in the text repeat the
// initializers in Options and the port constant, so change them together.
const char* const kUsage =
    "Usage: tervalon-server [options]\n"
    "\n"
    "The Tervalon rendezvous server with its relay.\n"
    "\n"
    "  --listen ADDRESS[:PORT]   UDP address for QUIC (default 0.0.0.0:21116; port 0 picks one)\n"
    "  --state-dir DIR           where the certificate and the device bindings are kept\n"
    "                            (default $XDG_STATE_HOME/tervalon-server or\n"
    "                            ~/.local/state/tervalon-server)\n"
    "  --no-relay                offer no relay\n"
    "  --relay-ports LOW-HIGH    UDP ports for relayed connections, one per connection\n"
    "                            (default: ports the system picks)\n"
    "  --candidates all|loopback|none\n"
    "                            direct addresses passed on to peers (default all; loopback\n"
    "                            keeps only 127.0.0.0/8 and ::1, none forces the relay)\n"
    "  --max-connections-per-address N\n"
    "                            connections at once from one address or IPv6 /64 (default 100)\n"
    "  --max-handshakes-per-address N\n"
    "                            unfinished QUIC handshakes per address or IPv6 /64 (default 8)\n"
    "  --new-ids-per-hour N      device IDs one address or IPv6 /64 may bind for the first time\n"
    "                            per hour (default 20)\n"
    "  --announcement-burst N    lookups of one device announced to it at once (default 10)\n"
    "  --announcements-per-second R\n"
    "                            announcements to one device per second after that burst\n"
    "                            (default 1; decimals allowed)\n"
    "  --relay-sessions-per-address N\n"
    "                            relay sessions open at once for lookups from one address or\n"
    "                            IPv6 /64 (default 64)\n"
    "  --relay-sessions-per-device N\n"
    "                            relay sessions open at once for one asking device (default 16)\n"
    "  --relay-bytes-per-second N\n"
    "                            bytes one relay session forwards per second, both ways\n"
    "                            together (default 4000000; 0 for no cap)\n"
    "  --threads N               event loops serving QUIC, one per core by default (at most\n"
    "                            255); each device stays on one of them\n"
    "  --print-key               print the server key (creating the certificate if needed)\n"
    "                            and exit\n"
    "  --help                    this text\n"
    "\n"
    "At start it prints one line \"tervalon-server ready address=... key=... relay=...\".\n"
    "The log level comes from TERVALON_LOG (trace, debug, info, warn, error; default info).\n";

namespace {

// The ranges the number options take; the error texts name them whole.
constexpr std::size_t kMaxCount = 1'000'000;
// Applies to --threads alone; the other count options share kMaxCount.
constexpr std::size_t kMaxThreads = 255;
// This upper bound also turns away infinity, which from_chars can parse.
constexpr double kMaxRate = 1e6;
// Far below 2^53, so the relay's conversion of the rate to double stays exact.
constexpr std::uint64_t kMaxRelayBytes = 100'000'000'000ULL;

// Accepts decimal digits only, from 0 to 65535. Zero passes here because --listen allows it; the
// relay range refuses it separately.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  // Five characters reach at most 99999, so the number cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text: "80x" parses as 80 but stops before the x.
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Takes an IPv4 or IPv6 literal, with or without a port. Host names fail, as make_address does no
// name lookup.
Result<ip::udp::endpoint> parse_listen(std::string_view text) {
  boost::system::error_code ec;
  // A bare address takes the default port.
  auto bare = ip::make_address(std::string(text.starts_with('[') && text.ends_with(']')
                                               ? text.substr(1, text.size() - 2)
                                               : text),
                               ec);
  // The whole text is tried as an address first, so "::1" is not split at its last colon. For the
  // same reason "::1:80" is read as an address; giving IPv6 a port takes brackets.
  if (!ec) return ip::udp::endpoint(bare, kDefaultPort);
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // In "[::1]:80" the match is at index 4, so the host is the three characters from index 1 and
    // the port starts at index 6.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fail("invalid listen address \"{}\"", text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid listen address \"{}\"", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // This call overwrites the error left in ec by the bare-address attempt.
  auto address = ip::make_address(std::string(host), ec);
  auto p = parse_port(port);
  if (ec || !p) return fail("invalid listen address \"{}\"", text);
  return ip::udp::endpoint(address, *p);
}

}  // namespace

// When an option is repeated, the last value wins.
Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A copy, because an inline value is cut off it below while args[i] keeps the full text.
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      // Splits at the first equals sign, so "--state-dir=/a=b" gives the value "/a=b".
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    // Call this at most once per option: without an inline value it advances i, so that the loop
    // skips the argument it consumed. The next argument is taken even if it starts with dashes.
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return fail("{} needs a value", arg);
      return args[++i];
    };
    // Makes "--no-relay=false" an error instead of silently switching the relay off.
    auto no_value = [&]() -> Status {
      if (inline_value) return fail("{} takes no value", arg);
      return {};
    };
    if (arg == "--listen") {
      auto v = value();
      if (!v) return fail(v.error());
      auto e = parse_listen(*v);
      if (!e) return fail(e.error());
      o.listen = *e;
    } else if (arg == "--state-dir") {
      auto v = value();
      if (!v) return fail(v.error());
      // Reached by "--state-dir=" or an empty argument; an empty path would otherwise be taken for
      // "not given" after the loop.
      if (v->empty()) return fail("--state-dir needs a folder");
      o.state_dir = *v;
    } else if (arg == "--no-relay") {
      if (auto s = no_value(); !s) return fail(s.error());
      o.relay = false;
    } else if (arg == "--relay-ports") {
      auto v = value();
      if (!v) return fail(v.error());
      auto dash = v->find('-');
      std::optional<std::uint16_t> low, high;
      if (dash != std::string::npos) {
        low = parse_port(std::string_view(*v).substr(0, dash));
        high = parse_port(std::string_view(*v).substr(dash + 1));
      }
      // Without a dash both ends stay empty and are refused here. Equal ends are fine:
      // "40000-40000" is a range of one port.
      if (!low || !high || *low == 0 || *low > *high)
        return fail("invalid relay port range \"{}\" (expected LOW-HIGH)", *v);
      o.relay_ports = std::pair(*low, *high);
    } else if (arg == "--candidates") {
      auto v = value();
      if (!v) return fail(v.error());
      if (*v == "all") o.candidates = Candidates::All;
      else if (*v == "loopback") o.candidates = Candidates::Loopback;
      else if (*v == "none") o.candidates = Candidates::None;
      else return fail("invalid --candidates \"{}\" (all, loopback or none)", *v);
    } else if (arg == "--max-connections-per-address" || arg == "--new-ids-per-hour" ||
               arg == "--max-handshakes-per-address" || arg == "--announcement-burst" ||
               arg == "--relay-sessions-per-address" || arg == "--relay-sessions-per-device" ||
               arg == "--threads") {
      auto v = value();
      if (!v) return fail(v.error());
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // The error text names this limit, so it always matches the one checked.
      const std::size_t most = arg == "--threads" ? kMaxThreads : kMaxCount;
      // Zero is refused for --threads too; one loop per core is chosen by leaving the option out.
      // A minus sign or an overflowing number fails in from_chars.
      if (ec != std::errc() || end != v->data() + v->size() || n == 0 || n > most)
        return fail("invalid {} \"{}\" (a whole number from 1 to {})", arg, *v, most);
      (arg == "--new-ids-per-hour"             ? o.new_ids_per_hour
       : arg == "--max-handshakes-per-address" ? o.max_handshakes_per_address
       : arg == "--announcement-burst"         ? o.announcement_burst
       : arg == "--relay-sessions-per-address" ? o.relay_sessions_per_address
       : arg == "--relay-sessions-per-device"  ? o.relay_sessions_per_device
       : arg == "--threads"                    ? o.threads
                                               : o.max_connections_per_address) = n;
    } else if (arg == "--announcements-per-second") {
      auto v = value();
      if (!v) return fail(v.error());
      double r = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), r);
      // Written as !(r > 0) so that NaN, for which each comparison is false, is refused as well.
      if (ec != std::errc() || end != v->data() + v->size() || !(r > 0) || r > kMaxRate)
        return fail("invalid {} \"{}\" (a number above 0 and at most {})", arg, *v, kMaxRate);
      o.announcements_per_second = r;
    } else if (arg == "--relay-bytes-per-second") {
      auto v = value();
      if (!v) return fail(v.error());
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // Zero is valid here, unlike for the counts: the relay then gives its sessions no token
      // bucket.
      if (ec != std::errc() || end != v->data() + v->size() || n > kMaxRelayBytes)
        return fail("invalid {} \"{}\" (a whole number from 0 to {}, 0 for no cap)", arg, *v,
                    kMaxRelayBytes);
      o.relay_bytes_per_second = n;
    } else if (arg == "--print-key") {
      if (auto s = no_value(); !s) return fail(s.error());
      o.print_key = true;
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a bad argument after --help still gives an error.
      o.help = true;
    } else {
      // Shows the argument as typed, including any "=value" part that was cut from arg.
      return fail("unknown option \"{}\"", args[i]);
    }
  }
  // The environment is consulted only when no folder was given.
  if (o.state_dir.empty()) o.state_dir = files::default_state_dir();
  return o;
}

}  // namespace tervalon::server
