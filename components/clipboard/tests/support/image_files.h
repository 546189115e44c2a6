/*
 * Produces image files as byte vectors for the decoder tests. PNGs are put together chunk by chunk
 * from fields that are not checked against each other, so a test can describe a file that
 * contradicts itself. TIFFs go through libtiff and a temporary file, which is removed before the
 * bytes are returned.
 */
#pragma once

#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tervalon::clipboard::testing {

// A PNG written by hand, independent of the encoder under test; rows are given without
// filter bytes and may claim any header.
struct RawPng {
  // Written to the header as given and never compared with the pixels, which lets a small file
  // claim a huge image.
  std::uint32_t width, height;
  std::uint8_t bit_depth, color_type;
  std::vector<std::uint8_t> pixels;  // packed rows, filter type 0 is added
  std::vector<std::uint8_t> palette;
  // One alpha value per palette entry, starting at index 0; like the palette, it is left out of
  // the file when empty.
  std::vector<std::uint8_t> trns;
  // Must be above zero, because bytes() advances through the pixels by this amount.
  std::size_t row_bytes;
  bool corrupt_idat_crc = false;

  static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
  }
  // The length counts only the data, while the checksum covers type and data together. Corrupting
  // flips the lowest bit of the checksum and leaves everything else intact, so the checksum is the
  // only thing wrong.
  static void chunk(std::vector<std::uint8_t>& out, const char* type,
                    const std::vector<std::uint8_t>& data, bool corrupt = false) {
    put32(out, std::uint32_t(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, std::uint32_t(crc32(0, body.data(), uInt(body.size()))) ^ (corrupt ? 1u : 0u));
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // The three zeros are the compression method, the filter method and no interlacing.
    ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    // PNG requires the palette before tRNS, and both before the image data.
    if (!palette.empty()) chunk(out, "PLTE", palette);
    if (!trns.empty()) chunk(out, "tRNS", trns);
    std::vector<std::uint8_t> raw;
    // Only whole rows are written and a shorter remainder is dropped. The height plays no part: 8
    // bytes with row_bytes 8 give one row even if the header says two.
    for (std::size_t off = 0; off + row_bytes <= pixels.size(); off += row_bytes) {
      raw.push_back(0);
      raw.insert(raw.end(), pixels.begin() + off, pixels.begin() + off + row_bytes);
    }
    // The buffer starts at zlib's worst-case size; compress() then stores the real length in len,
    // and the surplus is cut off.
    uLongf len = compressBound(uLong(raw.size()));
    std::vector<std::uint8_t> z(len);
    compress(z.data(), &len, raw.data(), uLong(raw.size()));
    z.resize(len);
    chunk(out, "IDAT", z, corrupt_idat_crc);
    chunk(out, "IEND", {});
    return out;
  }
};

// A TIFF written by libtiff to a temporary file and read back as bytes.
inline std::vector<std::uint8_t> write_tiff(std::uint32_t width, std::uint32_t height,
                                            std::uint16_t samples, std::uint16_t extra_sample,
                                            const std::vector<std::uint8_t>& pixels,
                                            std::uint16_t photometric) {
  // mkstemp replaces the X characters in place, so this has to be a writable array. Its descriptor
  // is closed at once because libtiff opens the file by name.
  char path[] = "/tmp/tervalon-tiff-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  TIFF* tif = TIFFOpen(path, "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // All rows go into a single strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  // Zero means that no extra channel is declared, as for plain RGB or grey.
  if (extra_sample) {
    std::uint16_t extra[] = {extra_sample};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  std::size_t row = std::size_t(width) * samples;
  for (std::uint32_t y = 0; y < height; ++y) {
    // libtiff takes a non-const pointer, hence the cast. The pixels must hold at least height *
    // row bytes.
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(pixels.data() + y * row), y, 0);
  }
  // Closing writes the directory and flushes the file, so it has to happen before the file is read
  // back.
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  unlink(path);
  return bytes;
}

}  // namespace tervalon::clipboard::testing
