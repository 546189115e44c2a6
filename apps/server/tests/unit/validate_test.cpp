/*
 * Runs tables of good and bad input through the server's text checks, its token bucket and its
 * command-line parser, and compares the results. The parsers return an optional or a result, so a
 * refusal is a value the test can compare. An ASSERT guards the places where a result is opened
 * afterwards, since reading an empty one would break the run, while EXPECT lets the remaining rows
 * go on. Time in the bucket test comes from a hand-moved clock, so nothing sleeps.
 */
#include "validate.h"

#include <gtest/gtest.h>

#include "options.h"
#include "rate_limit.h"

namespace tervalon::server {
namespace {

TEST(Validate, DeviceIdForms) {
  // The two columns differ only for the grouped forms: "123 456 789" is refused by is_device_id
  // but normalises to "123456789". A nullopt in `asked` means the text is refused there too.
  struct Case {
    std::string_view text;
    bool registered;                  // accepted in Register
    std::optional<std::string> asked; // accepted in lookups and presence, normalised
  };
  const Case cases[] = {
      {"123456789", true, "123456789"},
      {"123 456 789", false, "123456789"},
      {"123-456-789", false, "123456789"},
      {"023456789", false, std::nullopt},
      {"12345678", false, std::nullopt},
      {"1234567890", false, std::nullopt},
      {"123.456.789", false, std::nullopt},
      {"12345678a", false, std::nullopt},
      {"\xd9\xa1\x32\x33\x34\x35\x36\x37\x38\x39", false, std::nullopt},  // Arabic-Indic one
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_device_id(c.text), c.registered) << c.text;
    EXPECT_EQ(normalize_device_id(c.text), c.asked) << c.text;
  }
  // Spaces are dropped between groups, yet nine good digits behind 40 spaces are refused, so input
  // this long must not be reduced to a valid id.
  EXPECT_EQ(normalize_device_id(std::string(40, ' ') + "123456789"), std::nullopt);
}

TEST(Validate, SocketAddressTexts) {
  // `formatted` is what the parsed address prints as; nullopt means that parsing must fail. Port
  // 0, a signed port, a zone such as %eth0 and a host name are refused.
  struct Case {
    std::string_view text;
    std::optional<std::string> formatted;
  };
  const Case cases[] = {
      {"192.168.1.5:21118", "192.168.1.5:21118"},
      {"[::1]:21118", "[::1]:21118"},
      {"[fe80::1]:9", "[fe80::1]:9"},
      {"[fe80::1%eth0]:9", std::nullopt},
      {"::1:21118", std::nullopt},
      {"192.168.1.5", std::nullopt},
      {"192.168.1.5:0", std::nullopt},
      {"192.168.1.5:65536", std::nullopt},
      {"192.168.1.5:+80", std::nullopt},
      {"host.example:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"[::1]21118", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = parse_socket_address(c.text);
    // Stops unless both optionals agree, so the dereferences below have a value on both sides.
    ASSERT_EQ(e.has_value(), c.formatted.has_value()) << c.text;
    if (e) {
      EXPECT_EQ(format_socket_address(*e), *c.formatted);
    }
  }
  // An IPv4 address mapped into IPv6 must print in its plain IPv4 form, without brackets, so one
  // peer has one text whichever socket family reported it.
  auto mapped = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::ffff:10.0.0.7"), 5);
  EXPECT_EQ(format_socket_address(mapped), "10.0.0.7:5");
}

TEST(Validate, Utf8) {
  // Covers sequences of one to four bytes: ü takes two, the cup three and the clef four.
  EXPECT_TRUE(is_valid_utf8("Büro-Mac ☕ 𝄞"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xff"));
}

TEST(RateLimit, BurstThenRefill) {
  ManualClock clock;
  // Two tokens a second with room for three, starting full: three takes pass at once and the next
  // token is due after 500 ms.
  TokenBucket bucket(2.0, 3.0, clock.now());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(clock.now()));
  EXPECT_FALSE(bucket.take(clock.now()));
  clock.advance(std::chrono::milliseconds(499));
  // 499 ms at 2 per second gives 0.998 of a token, which is not enough. The refused take must
  // leave that fraction in place, or the single millisecond that follows could not complete it.
  EXPECT_FALSE(bucket.take(clock.now()));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(bucket.take(clock.now()));
  // An hour would earn 7200 tokens, but only three takes may pass after it.
  clock.advance(std::chrono::hours(1));  // refill stops at the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(clock.now()));
  EXPECT_FALSE(bucket.take(clock.now()));
}

TEST(Options, ParsesAndRefuses) {
  // Mixes both spellings, "--name value" and "--name=value", with a switch that takes no value.
  // Port 0 is accepted for listening, although parse_socket_address refuses it.
  auto o = parse_options({"--listen", "127.0.0.1:0", "--state-dir=/tmp/x", "--no-relay",
                          "--candidates", "loopback"});
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->listen.address().to_string(), "127.0.0.1");
  EXPECT_EQ(o->listen.port(), 0);
  EXPECT_EQ(o->state_dir, "/tmp/x");
  EXPECT_FALSE(o->relay);
  EXPECT_EQ(o->candidates, Candidates::Loopback);

  auto caps = parse_options({"--max-connections-per-address", "7", "--new-ids-per-hour=3"});
  ASSERT_TRUE(caps) << caps.error().to_string();
  EXPECT_EQ(caps->max_connections_per_address, 7u);
  EXPECT_EQ(caps->new_ids_per_hour, 3u);

  // The announcement rate may be a fraction, and 0 is a legal value for relay bytes, unlike for
  // the counts, which start at 1.
  auto limits = parse_options({"--announcement-burst", "4", "--announcements-per-second=0.5",
                               "--relay-sessions-per-address", "9", "--relay-sessions-per-device",
                               "2", "--relay-bytes-per-second", "0"});
  ASSERT_TRUE(limits) << limits.error().to_string();
  EXPECT_EQ(limits->announcement_burst, 4u);
  EXPECT_EQ(limits->announcements_per_second, 0.5);
  EXPECT_EQ(limits->relay_sessions_per_address, 9u);
  EXPECT_EQ(limits->relay_sessions_per_device, 2u);
  EXPECT_EQ(limits->relay_bytes_per_second, 0u);

  // A bare address without a port is accepted and gets kDefaultPort, and a state directory is
  // filled in when none is given.
  auto d = parse_options({"--listen", "::", "--relay-ports", "30000-30099"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listen.port(), kDefaultPort);
  EXPECT_TRUE(d->listen.address().is_v6());
  ASSERT_TRUE(d->relay_ports);
  EXPECT_EQ(d->relay_ports->first, 30000);
  EXPECT_EQ(d->relay_ports->second, 30099);
  EXPECT_FALSE(d->state_dir.empty());

  // Each inner list is one whole command line, so a refusal can only come from the option it
  // names. Among them are a missing value, a reversed port range, a value on a switch and trailing
  // text as in "5x".
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--listen"}, {"--listen", "nowhere:1"}, {"--relay-ports", "5-4"},
           {"--relay-ports", "0-4"}, {"--candidates", "some"}, {"--frobnicate"},
           {"--no-relay=yes"}, {"--listen", "1.2.3.4:70000"},
           {"--new-ids-per-hour", "0"}, {"--max-connections-per-address", "-1"},
           {"--max-connections-per-address", "5x"}, {"--announcements-per-second", "0"},
           {"--announcements-per-second", "fast"}, {"--announcement-burst", "0"},
           {"--relay-bytes-per-second", "-5"}}) {
    EXPECT_FALSE(parse_options(bad)) << bad[0];
  }
}

// A refused number names the whole range the option takes, whichever end was crossed.
TEST(Options, RefusedNumbersNameTheirRange) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Shared by the count options, which have the same limits.
  const std::string counts = "(a whole number from 1 to 1000000)";
  for (const auto& c : std::vector<Case>{
           {{"--max-connections-per-address", "1000001"},
            "invalid --max-connections-per-address \"1000001\" " + counts},
           {{"--new-ids-per-hour=0"}, "invalid --new-ids-per-hour \"0\" " + counts},
           {{"--max-handshakes-per-address", "2000000"},
            "invalid --max-handshakes-per-address \"2000000\" " + counts},
           {{"--announcement-burst", "99999999999"},
            "invalid --announcement-burst \"99999999999\" " + counts},
           {{"--relay-sessions-per-address", "1000001"},
            "invalid --relay-sessions-per-address \"1000001\" " + counts},
           {{"--relay-sessions-per-device", "1000001"},
            "invalid --relay-sessions-per-device \"1000001\" " + counts},
           {{"--threads", "256"}, "invalid --threads \"256\" (a whole number from 1 to 255)"},
           {{"--threads=0"}, "invalid --threads \"0\" (a whole number from 1 to 255)"},
           {{"--announcements-per-second", "1000001"},
            "invalid --announcements-per-second \"1000001\" (a number above 0 and at most "
            "1000000)"},
           {{"--relay-bytes-per-second", "100000000001"},
            "invalid --relay-bytes-per-second \"100000000001\" (a whole number from 0 to "
            "100000000000, 0 for no cap)"},
       }) {
    auto r = parse_options(c.args);
    ASSERT_FALSE(r) << c.args[0];
    // The whole message is compared, including the value as it was typed. 99999999999 does not fit
    // in 32 bits, so the text must come from the argument and not from a wrapped number.
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The top of each range is taken.
  auto top = parse_options({"--max-connections-per-address", "1000000", "--threads", "255",
                            "--announcements-per-second", "1000000", "--relay-bytes-per-second",
                            "100000000000"});
  // 100000000000 is beyond 32 bits as well, so this also shows that the byte rate is held in a
  // wider type.
  ASSERT_TRUE(top) << top.error().to_string();
  EXPECT_EQ(top->max_connections_per_address, 1000000u);
  EXPECT_EQ(top->threads, 255u);
  EXPECT_EQ(top->relay_bytes_per_second, 100000000000ULL);
}

}  // namespace
}  // namespace tervalon::server
