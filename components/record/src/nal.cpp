/*
 * Splits an Annex B access unit into NAL units and repacks them for a container that stores
 * parameter sets apart from the frames. nal_units() and find_parameter_sets() return views into
 * the caller's bytes, which must outlive them, while avc_config() and to_length_prefixed() return
 * copies.
 */
#include "tervalon/record/nal.h"

#include "tervalon/base/bytes.h"

namespace tervalon::record {

namespace {
constexpr std::size_t MAX_PARAMETER_SET = 0xFFFF;  // its length travels in 16 bits
constexpr std::size_t MIN_SPS = 4;                 // header, profile, compatibility, level
}  // namespace

std::vector<ByteSpan> nal_units(ByteSpan data) {
  std::vector<ByteSpan> units;
  const std::size_t n = data.size();
  std::size_t begin = 0;
  bool in_unit = false;
  std::size_t i = 0;
  // A four-byte start code 00 00 00 01 matches at its second zero; the first is then stripped
  // below as a trailing zero of the unit before it.
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (in_unit) {
        std::size_t end = i;
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) units.push_back(data.subspan(begin, end - begin));
      }
      i += 3;
      begin = i;
      in_unit = true;
    } else {
      ++i;
    }
  }
  // No start code follows the last unit, so it runs to the end of the data and keeps its trailing
  // zeros.
  if (in_unit && n > begin) units.push_back(data.subspan(begin));
  return units;
}

std::optional<ParameterSets> find_parameter_sets(std::span<const ByteSpan> units) {
  std::optional<ByteSpan> sps, pps;
  for (const auto& u : units) {
    if (u.size() > MAX_PARAMETER_SET) continue;
    if (!sps && nal_type(u) == NAL_SPS && u.size() >= MIN_SPS) sps = u;
    if (!pps && nal_type(u) == NAL_PPS) pps = u;
  }
  if (!sps || !pps) return std::nullopt;
  return ParameterSets{*sps, *pps};
}

std::vector<std::uint8_t> avc_config(const ParameterSets& sets) {
  std::vector<std::uint8_t> out;
  out.reserve(11 + sets.sps.size() + sets.pps.size());
  out.push_back(1);
  out.push_back(sets.sps[1]);
  out.push_back(sets.sps[2]);
  out.push_back(sets.sps[3]);
  // Six reserved one bits, then 3 for NAL lengths of 3 + 1 bytes; this must agree with the 32-bit
  // lengths in to_length_prefixed().
  out.push_back(0xFF);
  // Three reserved one bits, then a count of one SPS.
  out.push_back(0xE1);
  bytes::append_be(out, static_cast<std::uint16_t>(sets.sps.size()));
  out.insert(out.end(), sets.sps.begin(), sets.sps.end());
  out.push_back(1);
  bytes::append_be(out, static_cast<std::uint16_t>(sets.pps.size()));
  out.insert(out.end(), sets.pps.begin(), sets.pps.end());
  return out;
}

std::vector<std::uint8_t> to_length_prefixed(std::span<const ByteSpan> units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : units) {
    const auto t = nal_type(u);
    if (t == NAL_SPS || t == NAL_PPS || t == NAL_AUD) continue;
    const auto len = static_cast<std::uint32_t>(u.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace tervalon::record
