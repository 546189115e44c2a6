/*
 * Decodes, checks, trims, shortens and lower-cases UTF-8 text without relying on the global
 * locale. The strict decoder, next_code_point, serves validation and white-space trimming, while
 * decode_lossy turns whole strings into code points and puts a replacement wherever the bytes are
 * malformed. append is the common encoder behind the functions that build new strings; the
 * trimming and shortening functions return views into the caller's text, which must outlive them.
 */
#include "tervalon/base/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace tervalon::text {

// Needs pos < text.size(). It moves pos past the sequence on success only; on failure pos still
// points at the lead byte, so each caller decides how far to skip.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest value that needs each length, indexed by len; the first two entries are fillers,
  // as len is 2 to 4 here. C0 80 decodes to 0, below 0x80, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

char32_t next_code_point_or_replacement(std::string_view text, std::size_t& pos) {
  if (auto c = next_code_point(text, pos)) return *c;
  ++pos;
  return kReplacement;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (!next_code_point(text, pos)) return false;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: walk forward over white space, up to the first other or invalid sequence.
  std::size_t begin = 0;
  // begin moves up only after a full pass, so a break leaves it at the start of the sequence that
  // stopped the walk, even though pos may already be past it.
  for (std::size_t pos = 0; pos < text.size(); begin = pos) {
    auto c = next_code_point(text, pos);
    if (!c || !is_white_space(*c)) break;
  }
  // Trailing: the end of the last code point that is not white space; an invalid byte counts as
  // one such.
  std::size_t end = begin;
  // For " a b " begin is 1; end becomes 2 after the a, stays there over the space and becomes 4
  // after the b, which gives "a b".
  for (std::size_t pos = begin; pos < text.size();) {
    auto c = next_code_point(text, pos);
    if (!c) {
      end = ++pos;
    } else if (!is_white_space(*c)) {
      end = pos;
    }
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto b = text.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(kBlank);
  return text.substr(b, e - b + 1);
}

// Counts every byte that is not a continuation byte and cuts just before number n + 1, so no
// sequence is split. With n = 2, "aéb" is cut at byte 3 and gives "aé". The text is not validated.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (lead && chars++ == n) return text.substr(0, i);
  }
  return text;
}

// Does the range checks on the second byte, so a bad sequence is noticed at the first byte that
// cannot belong to it.
std::vector<char32_t> decode_lossy(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      // A lower second byte would make an overlong form of a value below 0x800. The limits for F0
      // and F4 likewise keep the result within 0x10000 to 0x10FFFF.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const unsigned char b = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(kReplacement);
      // k is the index of the byte that did not fit, and that byte is decoded afresh. E2 82 41
      // gives one replacement and then "A".
      i += k;  // the valid prefix is consumed as one replacement
      continue;
    }
    out.push_back(cp);
    i += need + 1;
  }
  return out;
}

std::size_t encoded_size(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, and does not check it. U+20AC
// becomes E2 82 AC.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(const std::vector<char32_t>& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append(out, c);
  return out;
}

std::string lossy_utf8(std::string_view bytes) { return encode(decode_lossy(bytes)); }

// Gives one replacement for each byte that starts no valid sequence, so E2 82 41 yields two
// replacements and then "A", where lossy_utf8 yields one.
std::string lossy_utf8_per_byte(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) append(out, next_code_point_or_replacement(bytes, pos));
  return out;
}

namespace {
// Created once and kept for the life of the process. It is null if the system lacks this locale,
// and to_lower then leaves non-ASCII letters as they are, apart from U+0130.
locale_t unicode_locale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}
}  // namespace

// Maps each code point on its own, without regard to its neighbours. Malformed input comes out as
// replacements, and the result may differ in length from the input.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t l = unicode_locale();
  for (char32_t c : decode_lossy(text)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {
      // The one code point whose full mapping is longer than the simple one.
      append(out, U'i');
      // The combining dot above; with the i it turns 2 bytes of input into 3.
      append(out, 0x307);
    } else if (l) {
      append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)));
    } else {
      append(out, c);
    }
  }
  return out;
}

}  // namespace tervalon::text
