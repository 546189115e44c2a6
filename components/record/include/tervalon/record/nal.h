#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tervalon::record {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint8_t NAL_SPS = 7;
inline constexpr std::uint8_t NAL_PPS = 8;
inline constexpr std::uint8_t NAL_AUD = 9;

inline std::uint8_t nal_type(ByteSpan unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

// The NAL units of an Annex B byte stream: each starts behind a 00 00 01 start code and ends
// where the next start code begins, less the zero bytes just before it. Empty units and bytes
// before the first start code are skipped.
std::vector<ByteSpan> nal_units(ByteSpan annex_b);

struct ParameterSets {
  ByteSpan sps;
  ByteSpan pps;
};

// The first usable SPS and PPS among `units`. Frames may come from the peer: an SPS shorter
// than 4 bytes (the configuration record reads its bytes 1 to 3) or a parameter set longer
// than a 16-bit length field can carry counts as absent.
std::optional<ParameterSets> find_parameter_sets(std::span<const ByteSpan> units);

// The AVC decoder configuration record for one SPS and one PPS (4-byte NAL lengths).
// Both must satisfy find_parameter_sets' limits.
std::vector<std::uint8_t> avc_config(const ParameterSets& sets);

// The access unit as 4-byte-length-prefixed NAL units, without SPS, PPS and delimiters.
std::vector<std::uint8_t> to_length_prefixed(std::span<const ByteSpan> units);

}  // namespace tervalon::record
