// Cross-checks the codec against an independent one: the classes protoc generates from the schemas,
// run under the system Python. Records travel through files in both directions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "schema.h"

namespace tervalon::protocol {
namespace {

namespace fs = std::filesystem;
using Records = std::vector<std::vector<std::uint8_t>>;

// ---- seeded random records, driven by the same field tables as the codec ---------------------

class RandomRecords {
 public:
  // The seed fixes the whole sequence, since the standard defines the output of mt19937_64. A
  // failing record number therefore points to the same record on the next run.
  explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

  template <class T>
  T make() {
    // Value-initialised first, because fill skips some fields at random and those must hold their
    // defaults.
    T v{};
    fill(v);
    return v;
  }

 private:
  std::uint64_t bits() { return rng_(); }
  bool chance(int percent) { return static_cast<int>(bits() % 100) < percent; }
  template <class C>
  auto pick(const C& choices) {
    // The modulo keeps the index in range and needs at least one choice. Its slight bias doesn't
    // matter for test data.
    return choices[bits() % std::size(choices)];
  }

  // Builds valid UTF-8 by hand. The length counts code points, not bytes, so 20 can mean up to 80
  // bytes.
  std::string text() {
    static constexpr std::size_t lengths[] = {0, 1, 3, 8, 20};
    std::string s;
    for (std::size_t n = pick(lengths); n > 0; --n) {
      std::uint32_t cp;
      // Each case covers one encoded width: 0x20 to 0x7e, 0x80 to 0x7ff, 0x800 to 0xffff, and
      // 0x10000 to 0x10ffff.
      switch (bits() % 4) {
        case 0: cp = 0x20 + bits() % 0x5f; break;
        case 1: cp = 0x80 + bits() % 0x780; break;
        case 2: cp = 0x800 + bits() % 0xf800; break;
        default: cp = 0x10000 + bits() % 0x100000; break;
      }
      // Surrogates lie inside the three-byte range but are not valid in UTF-8, and the decoder
      // refuses them. The substitute also takes three bytes.
      if (cp >= 0xd800 && cp <= 0xdfff) cp = 0x20ac;
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        // For 0x20ac the three bytes are e2, 82, ac: the top 4 bits, then 6, then 6.
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    return s;
  }

  template <class M>
  void fill_value(M& v) {
    if constexpr (std::is_same_v<M, bool>) {
      v = chance(50);
    } else if constexpr (std::is_same_v<M, std::int32_t>) {
      // Mixes known kinds with unknown and negative ones, as the codec must carry any 32-bit value
      // through unchanged.
      static constexpr std::int32_t enums[] = {0, 1, 2, 3, 4, 5, 9, -1, INT32_MIN, INT32_MAX};
      v = pick(enums);
    } else if constexpr (std::is_same_v<M, std::uint32_t>) {
      // 127 and 128 sit on either side of the step from one varint byte to two. Zero is not in the
      // fixed list, since fields that fill skips already cover it.
      const std::uint32_t choices[] = {1, 127, 128, 300, UINT32_MAX, static_cast<std::uint32_t>(bits())};
      v = pick(choices);
    } else if constexpr (std::is_same_v<M, std::uint64_t>) {
      const std::uint64_t choices[] = {1, 1ull << 32, UINT64_MAX, bits()};
      v = pick(choices);
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
      const std::int64_t choices[] = {-1, 1, INT64_MIN, INT64_MAX, static_cast<std::int64_t>(bits())};
      v = pick(choices);
    } else if constexpr (std::is_same_v<M, float>) {
      static constexpr float fixed[] = {0.5f, 1.0f, -2.25f, -0.0f, 1e-7f, 3.4e38f, 1e-40f};
      if (chance(30)) {
        v = pick(fixed);
      } else {
        // Random bits can form NaN, which never equals itself and would fail the record comparison
        // later, so drawing repeats until the value is finite.
        do v = std::bit_cast<float>(static_cast<std::uint32_t>(bits()));
        while (!std::isfinite(v));
      }
    } else if constexpr (std::is_same_v<M, std::string>) {
      v = text();
    } else if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) {
      static constexpr std::size_t lengths[] = {0, 1, 4, 32};
      v.resize(pick(lengths));
      for (auto& b : v) b = static_cast<std::uint8_t>(bits());
    } else if constexpr (wire::is_vector<M>::value) {
      // Byte vectors are also vectors and must be caught by the branch before this one, or their
      // elements would be treated as records.
      static constexpr std::size_t counts[] = {0, 1, 2, 4};
      v.resize(pick(counts));
      for (auto& e : v) fill_value(e);
    } else if constexpr (wire::Wrapper<M>) {
      // A wrapper type names its single member through the schema, and the value is filled
      // straight into that member.
      fill_value(v.*wire::Schema<M>::wrapped);
    } else {
      fill(v);
    }
  }

  // Turns a runtime index into a compile-time one: the fold visits each I, and only the matching
  // one emplaces its alternative and fills it. The index must be below the variant's size, or the
  // slot stays as it was.
  template <class V, std::size_t... I>
  void fill_variant(std::optional<V>& slot, std::size_t index, std::index_sequence<I...>) {
    ((I == index ? (fill_value(std::get<I>(slot.emplace(std::in_place_index<I>))), 0) : 0), ...);
  }

  // Walks the schema's field table, so a field added there is covered without a change here. It
  // also shifts the later random draws, and so alters the records a seed gives.
  template <class T>
  void fill(T& v) {
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (wire::is_oneof<F>::value) {
              // About one record in ten keeps no payload, which tests the empty choice too.
              if (chance(90))
                fill_variant(v.*f.member, bits() % F::size, std::make_index_sequence<F::size>{});
            } else if (chance(75)) {
              fill_value(v.*f.member);
            }
          };
          (one(f), ...);
        },
        wire::Schema<T>::fields);
  }

  std::mt19937_64 rng_;
};

// ---- record files and the Python side ---------------------------------------------------------

void write_records(const fs::path& path, const Records& records) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& r : records) {
    // Each record follows its length as four little-endian bytes: 300 is 2c 01 00 00. Records
    // carry no end mark of their own, so without the length the reader couldn't split them.
    std::uint32_t n = static_cast<std::uint32_t>(r.size());
    unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    out.write(reinterpret_cast<const char*>(len), 4);
    out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
  }
}

Records read_records(const fs::path& path) {
  // A file that can't be opened reads as empty and gives no records, which the callers notice by
  // comparing counts.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Records out;
  std::size_t i = 0;
  while (i + 4 <= data.size()) {
    // The top byte is widened before the shift, because as an int a value of 128 or more would run
    // into the sign bit.
    std::uint32_t n = data[i] | data[i + 1] << 8 | data[i + 2] << 16 | std::uint32_t{data[i + 3]} << 24;
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i + 4),
                     data.begin() + static_cast<std::ptrdiff_t>(i + 4 + n));
    i += 4 + n;
  }
  return out;
}

class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel from overwriting each other's files.
    dir_ = fs::temp_directory_path() /
           fmt::format("tervalon-protocol-oracle-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command goes through the shell, so callers must quote the paths in args themselves. A
  // failed ASSERT returns only from this method, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void python(const std::string& args) {
    std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' {}", TERVALON_PROTOCOL_ORACLE,
                                  TERVALON_PROTOCOL_PY_DIR, args);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Our random records, encoded here, parsed and re-encoded by Python: same bytes both ways.
  template <class T>
  void ours_through_python(const char* type, std::uint64_t seed, int count) {
    RandomRecords gen(seed);
    // The originals are kept next to their bytes, so the final check compares against what was
    // generated and not just against another decode.
    std::vector<T> records;
    Records encoded;
    for (int i = 0; i < count; ++i) {
      records.push_back(gen.make<T>());
      encoded.push_back(records.back().encode_to_vec());
    }
    write_records(dir_ / "ours.bin", encoded);
    ASSERT_NO_FATAL_FAILURE(python(fmt::format("reencode {} '{}' '{}'", type, (dir_ / "ours.bin").string(),
                                               (dir_ / "theirs.bin").string())));
    Records back = read_records(dir_ / "theirs.bin");
    // Must come before the loop, which indexes encoded and records by the size of back.
    ASSERT_EQ(back.size(), encoded.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      ASSERT_EQ(back[i], encoded[i]) << "record " << i;
      auto decoded = T::decode(back[i]);
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      ASSERT_EQ(*decoded, records[i]) << "record " << i;
    }
  }

  // Python's random records, decoded and re-encoded here: same bytes.
  template <class T>
  void theirs_through_ours(const char* type, std::uint64_t seed, int count) {
    ASSERT_NO_FATAL_FAILURE(
        python(fmt::format("random {} {} {} '{}'", type, seed, count, (dir_ / "theirs.bin").string())));
    Records theirs = read_records(dir_ / "theirs.bin");
    ASSERT_EQ(theirs.size(), static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      auto decoded = T::decode(theirs[i]);
      ASSERT_TRUE(decoded) << "record " << i << ": " << decoded.error().to_string();
      // A field known only to Python would be skipped by our decoder, and its bytes would be
      // missing here.
      ASSERT_EQ(decoded->encode_to_vec(), theirs[i]) << "record " << i;
    }
  }

  fs::path dir_;
};

TEST_F(Oracle, OurRecordsThroughPython) {
  // The calls reuse the same file names, and each write replaces the last. A fatal failure in one
  // ends that call only, so the other record types are still tried.
  ours_through_python<Message>("Message", 1, 600);
  ours_through_python<FileHeader>("FileHeader", 2, 100);
  ours_through_python<rendezvous::ClientMessage>("ClientMessage", 3, 200);
  ours_through_python<rendezvous::ServerMessage>("ServerMessage", 4, 200);
}

TEST_F(Oracle, PythonRecordsThroughOurs) {
  theirs_through_ours<Message>("Message", 11, 600);
  theirs_through_ours<FileHeader>("FileHeader", 12, 100);
  theirs_through_ours<rendezvous::ClientMessage>("ClientMessage", 13, 200);
  theirs_through_ours<rendezvous::ServerMessage>("ServerMessage", 14, 200);
}

}  // namespace
}  // namespace tervalon::protocol
