// The non-template parts of the codec engine.

#include <charconv>

#include "tervalon/base/text.h"
#include "wire.h"

namespace tervalon::protocol::wire {

// Takes seven bits from each byte, lowest group first, until a byte has its top bit clear: ac 02
// gives 0x2c + (2 << 7) = 300. On failure `in` may already have moved and `v` may be partly
// filled, so callers give up rather than retry.
bool read_varint(In& in, std::uint64_t& v, Failure& fail) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.p == in.end) {
      fail.what = "unexpected end of input in varint";
      return false;
    }
    std::uint8_t b = *in.p++;
    // The tenth byte lands at shift 63, where a single bit is left, so only 0 and 1 pass. This
    // also rejects a tenth byte that announces another.
    if (i == 9 && b > 1) {
      fail.what = "varint longer than ten bytes or above 64 bits";
      return false;
    }
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;  // unreachable: the tenth byte either ends the varint or fails above
}

bool read_len(In& in, In& sub, Failure& fail) {
  std::uint64_t n;
  if (!read_varint(in, n, fail)) return false;
  // The length is checked before a pointer is formed from it, so `in.p + n` below stays within the
  // input however large the number read.
  if (n > in.left()) {
    fail.what = fmt::format("length {} runs past the end of input ({} bytes left)", n, in.left());
    return false;
  }
  // `in` moves past the whole value at once, so the outer position is right however much of `sub`
  // is read later.
  sub = In{in.p, in.p + n};
  in.p += n;
  return true;
}

bool read_key(In& in, std::uint32_t& number, WireType& wt, Failure& fail) {
  std::uint64_t key;
  if (!read_varint(in, key, fail)) return false;
  if (key > 0xffffffffu) {
    fail.what = fmt::format("key {} above 32 bits", key);
    return false;
  }
  // Types 6 and 7 have no enumerator, so after this check the cast gives a named WireType.
  if ((key & 7) > 5) {
    fail.what = fmt::format("invalid wire type {}", key & 7);
    return false;
  }
  wt = static_cast<WireType>(key & 7);
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) {
    fail.what = "field number 0";
    return false;
  }
  return true;
}

bool skip_field(In& in, std::uint32_t number, WireType wt, int depth, Failure& fail) {
  std::uint64_t ignored;
  In sub;
  switch (wt) {
    case Varint:
      return read_varint(in, ignored, fail);
    case Fixed64:
    case Fixed32: {
      std::size_t n = wt == Fixed64 ? 8 : 4;
      if (in.left() < n) {
        fail.what = "unexpected end of input in fixed-width value";
        return false;
      }
      in.p += n;
      return true;
    }
    case Len:
      return read_len(in, sub, fail);
    case StartGroup:
      // Each group costs a recursive call, so the limit bounds the stack used; `depth` carries on
      // the count of the records around the group.
      if (depth + 1 > max_depth) {
        fail.what = "nesting deeper than 100 levels";
        return false;
      }
      while (in.p != in.end) {
        std::uint32_t inner;
        WireType inner_wt;
        if (!read_key(in, inner, inner_wt, fail)) return false;
        if (inner_wt == EndGroup) {
          if (inner == number) return true;
          fail.what = fmt::format("end of group {} inside group {}", inner, number);
          return false;
        }
        if (!skip_field(in, inner, inner_wt, depth + 1, fail)) return false;
      }
      fail.what = fmt::format("group {} not ended before the end of input", number);
      return false;
    // The group loop above consumes the end that belongs to it, so one that arrives here was never
    // opened.
    case EndGroup:
      fail.what = fmt::format("end of group {} without its start", number);
      return false;
  }
  return false;
}

bool expect_wire_type(WireType got, WireType want, Failure& fail) {
  if (got == want) return true;
  fail.what = fmt::format("wrong wire type {} (expected {})", static_cast<int>(got), static_cast<int>(want));
  return false;
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  return text::is_valid_utf8({reinterpret_cast<const char*>(p), n});
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Shortest text that reads back to the same float: plain decimals from 1e-4 up to 1e16 (integral
// values keep a ".0"), exponent form outside, as in 1e-7 or 1e20.
void append_float(std::string& out, float v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  float mag = std::fabs(v);
  // Zero lies below the lower bound, so it is let in by name: 0 gives 0.0 and -0.0 gives -0.0.
  if (mag == 0 || (mag >= 1e-4f && mag < 1e16f)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = text.find('e');
  out += text.substr(0, e + 1);
  std::string_view exp = text.substr(e + 1);
  if (exp.front() == '-') out += '-';
  // to_chars writes the exponent with a sign and at least two digits, so 1e-07 becomes 1e-7 and
  // 1e+20 becomes 1e20.
  if (exp.front() == '-' || exp.front() == '+') exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

}  // namespace tervalon::protocol::wire
