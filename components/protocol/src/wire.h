/*
 * Turns records into bytes, back again and into debug text by walking each record's table and
 * choosing the treatment of a member by its type at compile time. `encode` measures with body_size
 * and then writes with write_body, so the size and write functions must agree branch for branch.
 * `decode` runs `merge` over the input, which reads a key, hands a known number to read_value or
 * read_oneof and skips the rest. Errors travel as a false return, with a Failure filled in on the
 * way out.
 */
#pragma once

// The one codec engine: encode, decode and debug text of any record, driven by the record's field
// table (`Schema<T>::fields`, see schema.h). Standard Protocol Buffers wire format, proto3 with
// implicit presence.

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tervalon/base/error.h"

namespace tervalon::protocol::wire {

// Every record type has a table: `name` and a tuple `fields` of Field / Oneof entries in
// field-number order. A one-field wrapper used as a oneof member (a plain string member held in its
// own type so the variant can tell members apart) declares `wrapped` instead.
template <class T>
struct Schema;

// The value functions test for Wrapper before falling through to the record branch, so a member
// type that is no scalar, list or wrapper needs a table to compile.
template <class T>
concept Record = requires { Schema<T>::fields; };
template <class T>
concept Wrapper = requires { Schema<T>::wrapped; };

// Holds a pointer to member and no data of a record, so one constexpr table serves every instance
// of T.
template <class T, class M>
struct Field {
  std::uint32_t number;
  std::string_view name;
  M T::*member;
  std::span<const std::string_view> enum_names = {};  // int32 fields: the enum's value names
  bool secret = false;                                 // shown as <redacted> in debug text
};

// Index i means the same in all three places: alternative i of V travels as numbers[i] and prints
// as kinds[i].
template <class T, class V>
struct Oneof {
  static constexpr std::size_t size = std::variant_size_v<V>;
  std::string_view name;
  std::optional<V> T::*member;
  std::array<std::uint32_t, size> numbers;  // member number of each alternative
  std::array<std::string_view, size> kinds;  // member name of each alternative (debug text)
};

template <class T>
struct is_oneof : std::false_type {};
template <class T, class V>
struct is_oneof<Oneof<T, V>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class E>
struct is_vector<std::vector<E>> : std::true_type {};

// The outermost record is at depth 0, so 100 levels may nest inside it and the next one fails.
inline constexpr int max_depth = 100;

// The value fills the low three bits of a key, below the field number.
enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// ---------------------------------------------------------------------------------------------
// Encoding

inline std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  // Must count exactly what Out::varint writes: 127 takes one byte, 128 takes two and the largest
  // 64-bit value ten.
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// The wire type is left out because it fills only the three low bits and cannot change the length.
// Numbers up to 15 give a one-byte key, 16 to 2047 two bytes.
inline std::size_t key_size(std::uint32_t number) { return varint_size(std::uint64_t{number} << 3); }

// A bare write cursor that relies on body_size having reserved the room: a write that was not
// measured first would run past the buffer.
struct Out {
  std::uint8_t* p;
  void varint(std::uint64_t v) {
    // Low seven bits go first, with the top bit set while more follow: 300 becomes ac 02.
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
  }
  void key(std::uint32_t number, WireType wt) { varint((std::uint64_t{number} << 3) | wt); }
  void raw(const void* data, std::size_t n) {
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // zero.
    if (n) std::memcpy(p, data, n);
    p += n;
  }
};

// The varint a scalar travels as; enums (int32) widen with sign, uint32 without.
template <class M>
std::uint64_t varint_value(M v) {
  // Widening with sign makes -1 a ten-byte varint; read_value keeps the low 32 bits, which gives
  // -1 back.
  if constexpr (std::is_same_v<M, std::int32_t>)
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else
    return static_cast<std::uint64_t>(v);
}

template <class M>
constexpr bool is_varint_type = std::is_same_v<M, bool> || std::is_same_v<M, std::int32_t> ||
                                std::is_same_v<M, std::uint32_t> || std::is_same_v<M, std::int64_t> ||
                                std::is_same_v<M, std::uint64_t>;
// A byte vector also satisfies is_vector, so the size, write and read functions must test this
// first. Otherwise its bytes would be taken as list elements.
template <class M>
constexpr bool is_len_scalar = std::is_same_v<M, std::string> || std::is_same_v<M, std::vector<std::uint8_t>>;

// Declared ahead because value_size and body_size call each other for nested records, as do
// write_value and write_body.
template <class T>
std::size_t body_size(const T& v);
template <class T>
void write_body(const T& v, Out& o);

// Size of one value with its key; `always` writes defaults too (oneof members, list elements).
template <class M>
std::size_t value_size(std::uint32_t number, const M& v, bool always) {
  if constexpr (is_varint_type<M>) {
    if (!always && v == M{}) return 0;
    return key_size(number) + varint_size(varint_value(v));
  } else if constexpr (std::is_same_v<M, float>) {
    // Presence by bit pattern, as the reference runtime does: -0.0 is written.
    if (!always && std::bit_cast<std::uint32_t>(v) == 0) return 0;
    return key_size(number) + 4;
  } else if constexpr (is_len_scalar<M>) {
    if (!always && v.empty()) return 0;
    return key_size(number) + varint_size(v.size()) + v.size();
  } else if constexpr (is_vector<M>::value) {
    std::size_t n = 0;
    // Elements are counted even when they are 0 or empty, since leaving one out would shorten the
    // list at the other end. An empty list takes no bytes.
    for (const auto& e : v) n += value_size(number, e, true);
    return n;
  } else if constexpr (Wrapper<M>) {
    return value_size(number, v.*Schema<M>::wrapped, always);
  } else {
    static_assert(Record<M>);
    // A nested record is written even when all its members are defaults; it then takes its key and
    // a length of 0.
    std::size_t body = body_size(v);
    return key_size(number) + varint_size(body) + body;
  }
}

template <class M>
void write_value(std::uint32_t number, const M& v, bool always, Out& o) {
  if constexpr (is_varint_type<M>) {
    if (!always && v == M{}) return;
    o.key(number, Varint);
    o.varint(varint_value(v));
  } else if constexpr (std::is_same_v<M, float>) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    if (!always && bits == 0) return;
    o.key(number, Fixed32);
    // Lowest byte first whatever the host's byte order: 1.0 is 0x3f800000 and goes out as 00 00 80
    // 3f.
    for (int i = 0; i < 4; ++i) *o.p++ = static_cast<std::uint8_t>(bits >> (8 * i));
  } else if constexpr (is_len_scalar<M>) {
    if (!always && v.empty()) return;
    o.key(number, Len);
    o.varint(v.size());
    o.raw(v.data(), v.size());
  } else if constexpr (is_vector<M>::value) {
    for (const auto& e : v) write_value(number, e, true, o);
  } else if constexpr (Wrapper<M>) {
    write_value(number, v.*Schema<M>::wrapped, always, o);
  } else {
    o.key(number, Len);
    // The length stands before the body, so the body is measured again here; each level of nesting
    // repeats the measuring of the levels below it.
    o.varint(body_size(v));
    write_body(v, o);
  }
}

template <class T>
std::size_t body_size(const T& v) {
  return std::apply(
      [&](const auto&... f) {
        // The return type is spelled out because `return 0` would otherwise deduce int and clash
        // with the other returns.
        auto one = [&](const auto& f) -> std::size_t {
          if constexpr (is_oneof<std::decay_t<decltype(f)>>::value) {
            const auto& slot = v.*f.member;
            if (!slot) return 0;
            // `always` is true because the presence of the entry tells which alternative is held:
            // an empty text must still be written to arrive as a text and not as no payload.
            return std::visit(
                [&](const auto& alt) { return value_size(f.numbers[slot->index()], alt, true); }, *slot);
          } else {
            return value_size(f.number, v.*f.member, false);
          }
        };
        return (std::size_t{0} + ... + one(f));
      },
      Schema<T>::fields);
}

template <class T>
void write_body(const T& v, Out& o) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& f) {
          if constexpr (is_oneof<std::decay_t<decltype(f)>>::value) {
            const auto& slot = v.*f.member;
            if (slot)
              std::visit([&](const auto& alt) { write_value(f.numbers[slot->index()], alt, true, o); }, *slot);
          } else {
            write_value(f.number, v.*f.member, false, o);
          }
        };
        (one(f), ...);
      },
      Schema<T>::fields);
}

// Computes the exact length first, then writes into exactly that much room.
template <class T>
std::vector<std::uint8_t> encode(const T& v) {
  std::vector<std::uint8_t> bytes(body_size(v));
  Out o{bytes.data()};
  write_body(v, o);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Where and why a decode failed: frames are collected innermost first while unwinding.
struct Failure {
  // `what` is set where the error is found; each record on the way out adds a frame naming itself
  // or its member.
  std::vector<std::string> frames;
  std::string what;
};

// A view of the bytes from `p` up to `end` that owns nothing, so the input must outlive the
// decode. The finished record holds copies and no pointers into it.
struct In {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
};

bool read_varint(In& in, std::uint64_t& v, Failure& fail);
// The length-delimited value at `in`, as its own input.
bool read_len(In& in, In& sub, Failure& fail);
bool read_key(In& in, std::uint32_t& number, WireType& wt, Failure& fail);
bool valid_utf8(const std::uint8_t* p, std::size_t n);
// Skips one unknown field by its wire type; groups count towards the nesting limit.
bool skip_field(In& in, std::uint32_t number, WireType wt, int depth, Failure& fail);
bool expect_wire_type(WireType got, WireType want, Failure& fail);

template <class T>
bool merge(T& v, In in, int depth, Failure& fail);

// Reads one occurrence of a known field into `v`: scalars overwrite, lists append, records merge.
template <class M>
bool read_value(M& v, In& in, WireType wt, int depth, Failure& fail) {
  if constexpr (is_varint_type<M>) {
    std::uint64_t raw;
    if (!expect_wire_type(wt, Varint, fail) || !read_varint(in, raw, fail)) return false;
    if constexpr (std::is_same_v<M, bool>)
      v = raw != 0;
    else if constexpr (std::is_same_v<M, std::int32_t>)
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    else
      v = static_cast<M>(raw);
    return true;
  } else if constexpr (std::is_same_v<M, float>) {
    if (!expect_wire_type(wt, Fixed32, fail)) return false;
    if (in.left() < 4) {
      fail.what = "unexpected end of input in float";
      return false;
    }
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{in.p[i]} << (8 * i);
    in.p += 4;
    v = std::bit_cast<float>(bits);
    return true;
  } else if constexpr (is_len_scalar<M>) {
    In sub;
    if (!expect_wire_type(wt, Len, fail) || !read_len(in, sub, fail)) return false;
    if constexpr (std::is_same_v<M, std::string>) {
      if (!valid_utf8(sub.p, sub.left())) {
        fail.what = "string is not valid UTF-8";
        return false;
      }
    }
    // Replaces what an earlier occurrence of the same field left, so the last one wins.
    v.assign(sub.p, sub.end);
    return true;
  } else if constexpr (is_vector<M>::value) {
    // The element is read aside and joins the list only once it has been read whole.
    typename M::value_type e{};
    if (!read_value(e, in, wt, depth, fail)) return false;
    v.push_back(std::move(e));
    return true;
  } else if constexpr (Wrapper<M>) {
    return read_value(v.*Schema<M>::wrapped, in, wt, depth, fail);
  } else {
    In sub;
    if (!expect_wire_type(wt, Len, fail) || !read_len(in, sub, fail)) return false;
    if (depth + 1 > max_depth) {
      fail.what = "nesting deeper than 100 levels";
      return false;
    }
    // `merge` works on its own copy of `sub`, while `in` already stands after the record. Passing
    // `v` as it is, without a reset, is what makes a repeated record merge.
    return merge(v, sub, depth + 1, fail);
  }
}

// A oneof member: the same kind again merges into the held one, another kind replaces it.
template <std::size_t I, class V>
bool read_alternative(std::optional<V>& slot, In& in, WireType wt, int depth, Failure& fail) {
  // The slot is renewed only when it is empty or holds another kind; renewing it each time would
  // lose the members read from an earlier occurrence.
  if (!slot || slot->index() != I) slot.emplace(std::in_place_index<I>);
  return read_value(std::get<I>(*slot), in, wt, depth, fail);
}

template <class T, class V, std::size_t... I>
bool read_oneof(const Oneof<T, V>& f, T& v, std::uint32_t number, In& in, WireType wt, int depth,
                Failure& fail, bool& matched, std::index_sequence<I...>) {
  bool ok = true;
  ((!matched && f.numbers[I] == number
        ? (matched = true, ok = read_alternative<I>(v.*f.member, in, wt, depth, fail))
        : false),
   ...);
  if (!ok) fail.frames.push_back(fmt::format("{}.{}", Schema<T>::name, f.name));
  return ok;
}

template <class T>
bool merge(T& v, In in, int depth, Failure& fail) {
  while (in.p != in.end) {
    std::uint32_t number;
    WireType wt;
    if (!read_key(in, number, wt, fail)) {
      fail.frames.emplace_back(Schema<T>::name);
      return false;
    }
    bool matched = false;
    bool ok = std::apply(
        [&](const auto&... f) {
          bool field_ok = true;
          auto one = [&](const auto& f) {
            // The value has already been consumed from `in`, so the later entries of the table
            // must not look at it.
            if (matched) return;
            using F = std::decay_t<decltype(f)>;
            if constexpr (is_oneof<F>::value) {
              field_ok = read_oneof(f, v, number, in, wt, depth, fail, matched,
                                    std::make_index_sequence<F::size>{});
            } else if (f.number == number) {
              matched = true;
              field_ok = read_value(v.*f.member, in, wt, depth, fail);
              if (!field_ok) fail.frames.push_back(fmt::format("{}.{}", Schema<T>::name, f.name));
            }
          };
          (one(f), ...);
          return field_ok;
        },
        Schema<T>::fields);
    if (!ok) return false;
    // Numbers without a table entry are passed over, so a record from a sender with more fields
    // still decodes. The skipped values are not kept and would be missing if the record were
    // encoded again.
    if (!matched && !skip_field(in, number, wt, depth, fail)) {
      fail.frames.emplace_back(Schema<T>::name);
      return false;
    }
  }
  return true;
}

// Decodes a whole record; on failure nothing of it is returned.
template <class T>
Result<T> decode(std::span<const std::uint8_t> bytes) {
  T v{};
  Failure fail;
  // Empty input is valid and gives the default record, since `merge` has nothing to loop over.
  if (!merge(v, In{bytes.data(), bytes.data() + bytes.size()}, 0, fail)) {
    std::string where;
    // Frames were added from the inside out, so they are read backwards. A bad string in
    // Registered gives "ServerMessage.payload: Registered.public_addr: string is not valid UTF-8".
    for (auto it = fail.frames.rbegin(); it != fail.frames.rend(); ++it) {
      where += *it;
      where += ": ";
    }
    return std::unexpected(tervalon::Error(fmt::format("failed to decode {}", Schema<T>::name),
                                           tervalon::Error(where + fail.what)));
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Debug text

void append_quoted(std::string& out, std::string_view s);
void append_float(std::string& out, float v);

template <class T>
void append_record(std::string& out, const T& v);

template <class M>
void append_value(std::string& out, const M& v, std::span<const std::string_view> enum_names) {
  if constexpr (std::is_same_v<M, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    // The wire accepts any int32, so a value outside the names, negative ones included, prints as
    // its number.
    if (!enum_names.empty() && v >= 0 && static_cast<std::size_t>(v) < enum_names.size())
      out += enum_names[static_cast<std::size_t>(v)];
    else
      out += fmt::to_string(v);
  } else if constexpr (std::is_integral_v<M>) {
    out += fmt::to_string(v);
  } else if constexpr (std::is_same_v<M, float>) {
    append_float(out, v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    append_quoted(out, v);
  } else if constexpr (is_vector<M>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      append_value(out, e, enum_names);
    }
    out += ']';
  } else if constexpr (Wrapper<M>) {
    append_value(out, v.*Schema<M>::wrapped, enum_names);
  } else {
    append_record(out, v);
  }
}

template <class T>
void append_record(std::string& out, const T& v) {
  out += Schema<T>::name;
  out += " { ";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& f) {
          if (!first) out += ", ";
          first = false;
          out += f.name;
          out += ": ";
          if constexpr (is_oneof<std::decay_t<decltype(f)>>::value) {
            const auto& slot = v.*f.member;
            if (!slot) {
              out += "None";
              // Leaves only the lambda for this entry; the fold goes on with the next one.
              return;
            }
            out += "Some(";
            out += f.kinds[slot->index()];
            out += '(';
            std::visit([&](const auto& alt) { append_value(out, alt, {}); }, *slot);
            out += "))";
          } else {
            const auto& value = v.*f.member;
            // Redaction needs a member with empty(), such as a string or a byte vector; a number
            // prints whatever `secret` says.
            if constexpr (requires { value.empty(); }) {
              if (f.secret && !value.empty()) {
                out += "<redacted>";
                return;
              }
            }
            append_value(out, value, f.enum_names);
          }
        };
        (one(f), ...);
      },
      Schema<T>::fields);
  out += " }";
}

// `Kind(Type { ... })` for a oneof payload.
template <class T, class V>
std::string payload_text(const Oneof<T, V>& f, const V& payload) {
  // Leaves out the `Some(...)` that append_record puts around a oneof, since the caller already
  // holds a payload; debug_text for a whole message adds it.
  std::string out(f.kinds[payload.index()]);
  out += '(';
  std::visit([&](const auto& alt) { append_value(out, alt, {}); }, payload);
  out += ')';
  return out;
}

}  // namespace tervalon::protocol::wire
