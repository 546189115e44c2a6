// Access units from a peer: splitting, parameter-set choice, the configuration record and the
// length-prefixed form must hold up against any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tervalon/record/nal.h"

using namespace tervalon::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  const auto units = nal_units(input);
  std::size_t total = 0;
  for (const auto& u : units) {
    if (u.empty() || u.data() < data || u.data() + u.size() > data + size) std::abort();
    total += u.size();
  }
  if (total > size) std::abort();

  const auto prefixed = to_length_prefixed(units);
  if (prefixed.size() > total + 4 * units.size()) std::abort();

  if (const auto sets = find_parameter_sets(units)) {
    if (sets->sps.size() < 4 || sets->sps.size() > 0xFFFF || sets->pps.size() > 0xFFFF) std::abort();
    const auto record = avc_config(*sets);
    if (record.size() != 11 + sets->sps.size() + sets->pps.size()) std::abort();
    if (record[1] != sets->sps[1] || record[3] != sets->sps[3]) std::abort();
  }
  return 0;
}
