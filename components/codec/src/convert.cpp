/*
 * Converts BGRA pictures to I420 two rows at a time, since each 2x2 block of pixels shares one U
 * and one V value. A common driver locates the planes in the output buffer, then works through
 * each row pair from left to right: 32-pixel steps with AVX2 if the CPU has it, 16-pixel steps
 * with SSE2, and 2-pixel steps in plain code for what is left. Each stage starts at the column
 * where the previous one stopped. All three must give the same bytes for the same pixels, so a
 * change to a weight or to the rounding has to be made in each.
 */
#include "tervalon/codec/h264_encoder.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set for x86 builds even when the compiler flags don't enable AVX2; have_avx2 decides at run time
// whether that path is taken.
#define TERVALON_CONVERT_AVX2 1
#endif

namespace tervalon::codec {

namespace {

// The weights add up to 220, so black gives 16 and white gives (220 * 255 >> 8) + 16 = 235.
// Results stay within 16..235 and the cast loses nothing.
inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}

// Columns [x0, x1) of one pair of rows (x0, x1 even), one 2x2 block at a time.
void convert_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                    std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t x0,
                    std::size_t x1) {
  for (std::size_t x = x0; x < x1; x += 2) {
    const std::uint8_t* a = row0 + x * 4;
    const std::uint8_t* c = row1 + x * 4;
    // Bytes come in B, G, R order; the fourth byte of each pixel is ignored.
    const int b00 = a[0], g00 = a[1], r00 = a[2];
    const int b01 = a[4], g01 = a[5], r01 = a[6];
    const int b10 = c[0], g10 = c[1], r10 = c[2];
    const int b11 = c[4], g11 = c[5], r11 = c[6];
    y0[x] = luma(r00, g00, b00);
    y0[x + 1] = luma(r01, g01, b01);
    y1[x] = luma(r10, g10, b10);
    y1[x + 1] = luma(r11, g11, b11);
    // The + 2 rounds the mean to the nearest value, halves upwards: a block of 1, 1, 0, 0 gives (2
    // + 2) >> 2 = 1, where truncation would give 0.
    const int r = (r00 + r01 + r10 + r11 + 2) >> 2;
    const int g = (g00 + g01 + g10 + g11 + 2) >> 2;
    const int b = (b00 + b01 + b10 + b11 + 2) >> 2;
    // The weights in each sum cancel out, so any grey gives exactly 128. The sum can be negative
    // and the shift rounds down: for pure red, U is (-9690 >> 8) + 128 = 90, where dividing by 256
    // would give 91.
    u[x / 2] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
    v[x / 2] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
  }
}

#if defined(__SSE2__)
// Same results as convert_scalar, 16 pixels per step. Every intermediate fits an unsigned
// 16-bit lane: 66R + 129G + 25B <= 56100, and with 128 * 256 added the chroma sums stay within
// 4208..61328, so a logical shift equals the arithmetic shift plus the 128 offset.
struct Channels {
  __m128i b, g, r;  // eight 16-bit values each
};

// Splits eight pixels (32 bytes, no alignment needed) into channels. B is the low byte of each
// little-endian 32-bit pixel, so shifts of 0, 8 and 16 with the mask isolate B, G and R. The
// signed packs can't saturate because the values are at most 255.
inline Channels unpack8(const std::uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i mask = _mm_set1_epi32(0xFF);
  return {_mm_packs_epi32(_mm_and_si128(lo, mask), _mm_and_si128(hi, mask)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), mask),
                          _mm_and_si128(_mm_srli_epi32(hi, 8), mask)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), mask),
                          _mm_and_si128(_mm_srli_epi32(hi, 16), mask))};
}

inline __m128i luma8(const Channels& c) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)),
                            _mm_mullo_epi16(c.g, _mm_set1_epi16(129)));
  // The sum can pass 32767 (R and G alone reach 195 * 255 = 49725), so the lanes count as unsigned
  // and the shift below has to be the logical one.
  s = _mm_add_epi16(s, _mm_mullo_epi16(c.b, _mm_set1_epi16(25)));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// Sums of horizontal pairs of two rows' channel values: 8 + 8 pixels -> 8 block sums.
inline __m128i block_sums(__m128i top_lo, __m128i bottom_lo, __m128i top_hi, __m128i bottom_hi) {
  // Adding the two rows gives at most 510 per lane. The multiply-add by one then joins
  // neighbouring columns into 32-bit sums of at most 1020, which the pack narrows to 16 bits
  // unchanged.
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i lo = _mm_madd_epi16(_mm_add_epi16(top_lo, bottom_lo), ones);
  const __m128i hi = _mm_madd_epi16(_mm_add_epi16(top_hi, bottom_hi), ones);
  return _mm_packs_epi32(lo, hi);
}

// x0 and end must be multiples of 16: each step reads 64 bytes from each row and writes 16 luma
// bytes per row and 8 bytes each of U and V. Nothing happens when x0 equals end.
void convert_sse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                  std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t x0,
                  std::size_t end) {
  const __m128i two = _mm_set1_epi16(2);
  // As a signed short this wraps to -32768, but the bit pattern is that of 32768, which is what
  // the additions modulo 65536 need.
  const __m128i offset = _mm_set1_epi16(static_cast<short>(128 * 256));
  for (std::size_t x = x0; x < end; x += 16) {
    const Channels a0 = unpack8(row0 + x * 4), a1 = unpack8(row0 + x * 4 + 32);
    const Channels c0 = unpack8(row1 + x * 4), c1 = unpack8(row1 + x * 4 + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma8(a0), luma8(a1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma8(c0), luma8(c1)));

    const __m128i r = _mm_srli_epi16(_mm_add_epi16(block_sums(a0.r, c0.r, a1.r, c1.r), two), 2);
    const __m128i g = _mm_srli_epi16(_mm_add_epi16(block_sums(a0.g, c0.g, a1.g, c1.g), two), 2);
    const __m128i b = _mm_srli_epi16(_mm_add_epi16(block_sums(a0.b, c0.b, a1.b, c1.b), two), 2);
    // For pure red the U lane ends at 32768 - 38 * 255 = 23078, and 23078 >> 8 = 90, as in the
    // scalar code.
    __m128i us = _mm_add_epi16(offset, _mm_mullo_epi16(b, _mm_set1_epi16(112)));
    us = _mm_sub_epi16(us, _mm_mullo_epi16(g, _mm_set1_epi16(74)));
    us = _mm_sub_epi16(us, _mm_mullo_epi16(r, _mm_set1_epi16(38)));
    __m128i vs = _mm_add_epi16(offset, _mm_mullo_epi16(r, _mm_set1_epi16(112)));
    vs = _mm_sub_epi16(vs, _mm_mullo_epi16(g, _mm_set1_epi16(94)));
    vs = _mm_sub_epi16(vs, _mm_mullo_epi16(b, _mm_set1_epi16(18)));
    // U fills the low eight bytes and V the high eight, hence the shift by 8 bytes before V is
    // stored.
    const __m128i uv = _mm_packus_epi16(_mm_srli_epi16(us, 8), _mm_srli_epi16(vs, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
  }
}
#endif

#if defined(TERVALON_CONVERT_AVX2)
// The SSE2 path on 256-bit registers, 32 pixels per step. The packing instructions work within
// 128-bit halves, so each pack is followed by a permutation that puts the lanes back in order.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {

struct Channels {
  __m256i b, g, r;  // sixteen 16-bit values each
};

// 0xD8 selects the 64-bit quarters 0, 2, 1, 3. A pack of lo and hi yields lo's lower half, hi's
// lower half, lo's upper half, hi's upper half; swapping the middle two puts all of lo before all
// of hi.
inline __m256i in_order(__m256i v) { return _mm256_permute4x64_epi64(v, 0xD8); }

inline Channels unpack16(const std::uint8_t* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i mask = _mm256_set1_epi32(0xFF);
  return {in_order(_mm256_packs_epi32(_mm256_and_si256(lo, mask), _mm256_and_si256(hi, mask))),
          in_order(_mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 8), mask),
                                      _mm256_and_si256(_mm256_srli_epi32(hi, 8), mask))),
          in_order(_mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 16), mask),
                                      _mm256_and_si256(_mm256_srli_epi32(hi, 16), mask)))};
}

inline __m256i luma16(const Channels& c) {
  __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(c.r, _mm256_set1_epi16(66)),
                               _mm256_mullo_epi16(c.g, _mm256_set1_epi16(129)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(c.b, _mm256_set1_epi16(25)));
  return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

// The multiply-add only joins neighbouring lanes and keeps their order, so the pack alone needs
// reordering.
inline __m256i block_sums(__m256i top_lo, __m256i bottom_lo, __m256i top_hi,
                                        __m256i bottom_hi) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i lo = _mm256_madd_epi16(_mm256_add_epi16(top_lo, bottom_lo), ones);
  const __m256i hi = _mm256_madd_epi16(_mm256_add_epi16(top_hi, bottom_hi), ones);
  return in_order(_mm256_packs_epi32(lo, hi));
}

// Starts at column 0, and end must be a multiple of 32, as each step reads 128 bytes from each
// row. Call it only when have_avx2 returns true: a CPU without these instructions faults on them.
void convert(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                           std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t end) {
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i offset = _mm256_set1_epi16(static_cast<short>(128 * 256));
  for (std::size_t x = 0; x < end; x += 32) {
    const Channels a0 = unpack16(row0 + x * 4), a1 = unpack16(row0 + x * 4 + 64);
    const Channels c0 = unpack16(row1 + x * 4), c1 = unpack16(row1 + x * 4 + 64);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                        in_order(_mm256_packus_epi16(luma16(a0), luma16(a1))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                        in_order(_mm256_packus_epi16(luma16(c0), luma16(c1))));

    const __m256i r =
        _mm256_srli_epi16(_mm256_add_epi16(block_sums(a0.r, c0.r, a1.r, c1.r), two), 2);
    const __m256i g =
        _mm256_srli_epi16(_mm256_add_epi16(block_sums(a0.g, c0.g, a1.g, c1.g), two), 2);
    const __m256i b =
        _mm256_srli_epi16(_mm256_add_epi16(block_sums(a0.b, c0.b, a1.b, c1.b), two), 2);
    __m256i us = _mm256_add_epi16(offset, _mm256_mullo_epi16(b, _mm256_set1_epi16(112)));
    us = _mm256_sub_epi16(us, _mm256_mullo_epi16(g, _mm256_set1_epi16(74)));
    us = _mm256_sub_epi16(us, _mm256_mullo_epi16(r, _mm256_set1_epi16(38)));
    __m256i vs = _mm256_add_epi16(offset, _mm256_mullo_epi16(r, _mm256_set1_epi16(112)));
    vs = _mm256_sub_epi16(vs, _mm256_mullo_epi16(g, _mm256_set1_epi16(94)));
    vs = _mm256_sub_epi16(vs, _mm256_mullo_epi16(b, _mm256_set1_epi16(18)));
    // Once reordered, the lower 128 bits are the sixteen U bytes and the upper 128 bits the
    // sixteen V bytes.
    const __m256i uv =
        in_order(_mm256_packus_epi16(_mm256_srli_epi16(us, 8), _mm256_srli_epi16(vs, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
}

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Kept outside the AVX2 target region so that it can itself run on CPUs without AVX2. The CPU is
// queried on the first call only, and initialisation of the static is thread-safe.
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void convert(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
             std::uint8_t* out, bool vector) {
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t cw = w / 2;
  // For a 4x2 picture Y takes bytes 0..7, U 8..9 and V 10..11.
  std::uint8_t* y_plane = out;
  std::uint8_t* u_plane = out + w * h;
  std::uint8_t* v_plane = u_plane + cw * (h / 2);
  const std::size_t stride = w * 4;
  // Testing y + 1 keeps row1 inside the picture and makes a height of 0 do nothing.
  for (std::size_t y = 0; y + 1 < h; y += 2) {
    const std::uint8_t* row0 = bgra + y * stride;
    const std::uint8_t* row1 = row0 + stride;
    std::uint8_t* y0 = y_plane + y * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* u = u_plane + (y / 2) * cw;
    std::uint8_t* v = v_plane + (y / 2) * cw;
    std::size_t done = 0;
#if defined(TERVALON_CONVERT_AVX2)
    if (vector && have_avx2()) {
      // At width 1366 AVX2 covers columns 0..1343, SSE2 1344..1359 and the scalar code the last
      // six. Below 32 pixels this is 0 and the AVX2 loop doesn't run.
      done = w & ~std::size_t{31};
      avx2::convert(row0, row1, y0, y1, u, v, done);
    }
#endif
#if defined(__SSE2__)
    if (vector) {
      const std::size_t end = w & ~std::size_t{15};
      convert_sse2(row0, row1, y0, y1, u, v, done, end);
      done = std::max(done, end);
    }
#else
    (void)vector;
#endif
    // Does the whole row pair when no vector stage ran, as done is then still 0.
    convert_scalar(row0, row1, y0, y1, u, v, done, w & ~std::size_t{1});
  }
}

}  // namespace

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out) {
  convert(bgra, width, height, out, true);
}

namespace detail {
// Passing false skips both vector stages even on a CPU that has them.
void bgra_to_i420_scalar(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                         std::uint8_t* out) {
  convert(bgra, width, height, out, false);
}
}  // namespace detail

}  // namespace tervalon::codec
