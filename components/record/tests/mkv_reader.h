/*
 * Loads a file into memory and turns it into a tree that tests query by ID. The parser walks a
 * byte range, recurses into the IDs listed as masters and copies the payload of the others.
 * Accessors on the tree then decode leaf payloads, and one helper splits a block payload into its
 * fields.
 */
#pragma once

// A small EBML reader for checking written files element by element.

#include <bit>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tervalon::record::testing {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, which parses to no elements.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Element {
  std::uint32_t id = 0;
  std::size_t size_length = 0;  // bytes of the size field
  bool unknown_size = false;
  Bytes data;                   // for leaf elements
  std::vector<Element> children;

  // Returns the first match among direct children, or nullptr. The pointer is into this element's
  // own vector, so the tree must outlive it.
  const Element* child(std::uint32_t want) const {
    for (const auto& c : children) {
      if (c.id == want) return &c;
    }
    return nullptr;
  }
  std::vector<const Element*> all(std::uint32_t want) const {
    std::vector<const Element*> out;
    for (const auto& c : children) {
      if (c.id == want) out.push_back(&c);
    }
    return out;
  }
  // Big-endian; an empty payload reads as 0.
  std::uint64_t uint() const {
    std::uint64_t v = 0;
    for (auto b : data) v = (v << 8) | b;
    return v;
  }
  // Reinterprets the integer's bits, so the payload must be an eight-byte float.
  double real() const { return std::bit_cast<double>(uint()); }
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// A container whose ID is not in this set is kept as a leaf with no children.
inline bool is_master(std::uint32_t id) {
  static const std::set<std::uint32_t> masters = {0x1A45DFA3, 0x18538067, 0x1549A966, 0x1654AE6B,
                                                  0xAE,       0xE0,       0xE1,       0x1F43B675};
  return masters.contains(id);
}

inline std::vector<Element> parse(const Bytes& b, std::size_t begin, std::size_t end) {
  std::vector<Element> out;
  std::size_t i = begin;
  while (i < end) {
    Element e;
    // Leading zero bits give the length, and the marker bit stays in the ID: 0x42 has one, so 0x42
    // 0x86 reads as 0x4286.
    const unsigned id_len = static_cast<unsigned>(std::countl_zero(b.at(i))) + 1;
    if (id_len > 4) throw std::runtime_error("bad id");
    for (unsigned k = 0; k < id_len; ++k) e.id = (e.id << 8) | b.at(i + k);
    i += id_len;
    const unsigned size_len = static_cast<unsigned>(std::countl_zero(b.at(i))) + 1;
    if (size_len > 8) throw std::runtime_error("bad size");
    // Here the marker bit is masked off: 0x40 0x7F has length 2 and mask 0x3F, giving 0 and then
    // 127.
    std::uint64_t size = b.at(i) & (0xFF >> size_len);
    bool all_ones = size == (0xFFu >> size_len);
    for (unsigned k = 1; k < size_len; ++k) {
      size = (size << 8) | b.at(i + k);
      all_ones = all_ones && b.at(i + k) == 0xFF;
    }
    i += size_len;
    e.size_length = size_len;
    e.unknown_size = all_ones;
    // An element of unknown size runs to the end of its parent.
    const std::size_t stop = all_ones ? end : i + size;
    if (stop > end) throw std::runtime_error("element runs past its parent");
    if (is_master(e.id)) {
      e.children = parse(b, i, stop);
    } else {
      e.data.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(stop));
    }
    i = stop;
    out.push_back(std::move(e));
  }
  return out;
}

inline std::vector<Element> parse_file(const std::string& path) {
  const Bytes b = read_file(path);
  return parse(b, 0, b.size());
}

// A SimpleBlock's fields.
struct Block {
  unsigned track;
  std::int16_t rel;
  bool key;
  Bytes frame;
};
// The four header bytes are read with at(), so a shorter payload throws before begin() + 4 is
// formed. The relative time is signed: 0xFF 0xCE gives -50.
inline Block block(const Element& e) {
  return {static_cast<unsigned>(e.data.at(0) & 0x7F),
          static_cast<std::int16_t>((e.data.at(1) << 8) | e.data.at(2)), (e.data.at(3) & 0x80) != 0,
          Bytes(e.data.begin() + 4, e.data.end())};
}

}  // namespace tervalon::record::testing
