#include "imageio/row_convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "base/simd.h"

#ifdef IMGBATCH_SIMD_SSE2
#include <emmintrin.h>
#endif

namespace imgbatch {

namespace {

struct Px8 {
  uint8_t r, g, b, a;
};

inline Px8 highBytes(Color16 c) {
  return Px8{static_cast<uint8_t>(c.r >> 8), static_cast<uint8_t>(c.g >> 8),
             static_cast<uint8_t>(c.b >> 8), static_cast<uint8_t>(c.a >> 8)};
}

// For an 8-bit premultiplied colour c under alpha a in 1..254 the straight byte is the high byte
// of c * 65535 / a. With m = ceil(2^40 / a) and c * 65535 below 2^24, the product
// (c * 65535 * m) >> 48 is exactly that byte: the rounding error stays below 2^-24 while the
// quotient's distance to the next integer is at least 1 / (256 * a). A colour above its alpha
// gives more than 255, which saturates.
constexpr std::array<uint64_t, 256> kUnpremulFactor = [] {
  std::array<uint64_t, 256> t{};
  for (uint64_t a = 1; a < 256; ++a) t[a] = ((uint64_t{1} << 40) + a - 1) / a;
  return t;
}();

inline uint8_t unpremulByte(uint32_t c, uint32_t a) {
  const uint64_t q = (uint64_t{c} * 0xffff * kUnpremulFactor[a]) >> 48;
  return static_cast<uint8_t>(q > 255 ? 255 : q);
}

// Readers: one per model, set up for one row. color(x) is pixelColor of pixel x; premul8(x),
// straight8(x) and straight16(x) give the other forms, by default derived from color(x), and
// readers that reach them faster from the stored bytes give their own.
template <typename D>
struct Reader {
  const D& self() const { return static_cast<const D&>(*this); }
  Px8 premul8(size_t x) const { return highBytes(self().color(x)); }
  Px8 straight8(size_t x) const { return highBytes(unpremultiply(self().color(x))); }
  Color16 straight16(size_t x) const { return unpremultiply(self().color(x)); }
};

// Models without alpha: straight colour is the premultiplied one.
template <typename D>
struct OpaqueReader {
  const D& self() const { return static_cast<const D&>(*this); }
  Px8 premul8(size_t x) const { return highBytes(self().color(x)); }
  Px8 straight8(size_t x) const { return self().premul8(x); }
  Color16 straight16(size_t x) const { return self().color(x); }
};

struct Gray8Reader : OpaqueReader<Gray8Reader> {
  const uint8_t* p;
  Gray8Reader(const Image& img, int32_t y) : p(img.row(y)) {}
  Color16 color(size_t x) const {
    const auto v = static_cast<uint16_t>(p[x] * 257);
    return Color16{v, v, v, 0xffff};
  }
  Px8 premul8(size_t x) const { return Px8{p[x], p[x], p[x], 255}; }
};

struct Gray16Reader : OpaqueReader<Gray16Reader> {
  const uint16_t* p;
  Gray16Reader(const Image& img, int32_t y) : p(img.row16(y)) {}
  Color16 color(size_t x) const { return Color16{p[x], p[x], p[x], 0xffff}; }
};

struct Premul8Reader : Reader<Premul8Reader> {
  const uint8_t* p;
  Premul8Reader(const Image& img, int32_t y) : p(img.row(y)) {}
  Color16 color(size_t x) const {
    const Px8 q = premul8(x);
    return Color16{static_cast<uint16_t>(q.r * 257), static_cast<uint16_t>(q.g * 257),
                   static_cast<uint16_t>(q.b * 257), static_cast<uint16_t>(q.a * 257)};
  }
  Px8 premul8(size_t x) const {
    const uint8_t* q = p + 4 * x;
    const uint8_t a = q[3];
    return Px8{std::min(q[0], a), std::min(q[1], a), std::min(q[2], a), a};
  }
  Px8 straight8(size_t x) const {
    const uint8_t* q = p + 4 * x;
    const uint32_t a = q[3];
    if (a == 255) return Px8{q[0], q[1], q[2], 255};
    return Px8{unpremulByte(q[0], a), unpremulByte(q[1], a), unpremulByte(q[2], a), q[3]};
  }
};

struct Straight8Reader : Reader<Straight8Reader> {
  const uint8_t* p;
  Straight8Reader(const Image& img, int32_t y) : p(img.row(y)) {}
  Color16 color(size_t x) const {
    const uint8_t* q = p + 4 * x;
    const uint32_t a = q[3];
    auto f = [&](uint32_t c) { return static_cast<uint16_t>(c * 257 * a / 255); };
    return Color16{f(q[0]), f(q[1]), f(q[2]), static_cast<uint16_t>(a * 257)};
  }
  Px8 straight8(size_t x) const {
    const uint8_t* q = p + 4 * x;
    return Px8{q[0], q[1], q[2], q[3]};
  }
};

struct Premul16Reader : Reader<Premul16Reader> {
  const uint16_t* p;
  Premul16Reader(const Image& img, int32_t y) : p(img.row16(y)) {}
  Color16 color(size_t x) const {
    const uint16_t* q = p + 4 * x;
    return Color16{std::min(q[0], q[3]), std::min(q[1], q[3]), std::min(q[2], q[3]), q[3]};
  }
  // The high byte of the smaller value is the smaller high byte, and bytes compare faster.
  Px8 premul8(size_t x) const {
    const uint16_t* q = p + 4 * x;
    const auto a = static_cast<uint8_t>(q[3] >> 8);
    auto f = [&](uint16_t c) { return std::min(static_cast<uint8_t>(c >> 8), a); };
    return Px8{f(q[0]), f(q[1]), f(q[2]), a};
  }
};

struct Straight16Reader : Reader<Straight16Reader> {
  const uint16_t* p;
  Straight16Reader(const Image& img, int32_t y) : p(img.row16(y)) {}
  Color16 color(size_t x) const {
    const uint16_t* q = p + 4 * x;
    const uint32_t a = q[3];
    auto f = [&](uint32_t c) { return static_cast<uint16_t>(c * a / 0xffff); };
    return Color16{f(q[0]), f(q[1]), f(q[2]), q[3]};
  }
  Color16 straight16(size_t x) const {
    const uint16_t* q = p + 4 * x;
    return Color16{q[0], q[1], q[2], q[3]};
  }
};

struct YCbCrReader : OpaqueReader<YCbCrReader> {
  const uint8_t* luma;
  Image::ChromaRow chroma;
  YCbCrReader(const Image& img, int32_t y) : luma(img.row(y)), chroma(img.chromaRow(y)) {}
  Color16 color(size_t x) const {
    const size_t cx = x >> chroma.shift;
    return yCbCrColor(luma[x], chroma.cb[cx], chroma.cr[cx]);
  }
};

struct CmykReader : OpaqueReader<CmykReader> {
  const uint8_t* p;
  CmykReader(const Image& img, int32_t y) : p(img.row(y)) {}
  Color16 color(size_t x) const {
    const uint8_t* q = p + 4 * x;
    const uint32_t w = 0xffff - uint32_t{q[3]} * 257;
    auto f = [&](uint32_t c) { return static_cast<uint16_t>((0xffff - c * 257) * w / 0xffff); };
    return Color16{f(q[0]), f(q[1]), f(q[2]), 0xffff};
  }
};

template <RowForm F>
constexpr size_t kBytes = F == RowForm::Color16            ? sizeof(Color16)
                          : F == RowForm::PremulRgb8       ? 3
                          : F == RowForm::PremulBgr8       ? 3
                          : F == RowForm::PremulRgb16Be    ? 6
                          : F == RowForm::PremulRgba16Le   ? 8
                          : F == RowForm::StraightRgba16Be ? 8
                                                           : 4;

inline void putBe16(uint8_t* o, uint16_t v) {
  o[0] = static_cast<uint8_t>(v >> 8);
  o[1] = static_cast<uint8_t>(v);
}
inline void putLe16(uint8_t* o, uint16_t v) {
  o[0] = static_cast<uint8_t>(v);
  o[1] = static_cast<uint8_t>(v >> 8);
}

template <RowForm F, typename R>
inline void put(const R& rd, size_t x, uint8_t* o) {
  if constexpr (F == RowForm::Color16) {
    const Color16 c = rd.color(x);
    std::memcpy(o, &c, sizeof c);
  } else if constexpr (F == RowForm::PremulRgba8 || F == RowForm::StraightRgba8) {
    const Px8 p = F == RowForm::PremulRgba8 ? rd.premul8(x) : rd.straight8(x);
    o[0] = p.r, o[1] = p.g, o[2] = p.b, o[3] = p.a;
  } else if constexpr (F == RowForm::StraightBgra8) {
    const Px8 p = rd.straight8(x);
    o[0] = p.b, o[1] = p.g, o[2] = p.r, o[3] = p.a;
  } else if constexpr (F == RowForm::PremulRgb8) {
    const Px8 p = rd.premul8(x);
    o[0] = p.r, o[1] = p.g, o[2] = p.b;
  } else if constexpr (F == RowForm::PremulBgr8) {
    const Px8 p = rd.premul8(x);
    o[0] = p.b, o[1] = p.g, o[2] = p.r;
  } else if constexpr (F == RowForm::PremulRgb16Be) {
    const Color16 c = rd.color(x);
    putBe16(o, c.r), putBe16(o + 2, c.g), putBe16(o + 4, c.b);
  } else if constexpr (F == RowForm::PremulRgba16Le) {
    const Color16 c = rd.color(x);
    putLe16(o, c.r), putLe16(o + 2, c.g), putLe16(o + 4, c.b), putLe16(o + 6, c.a);
  } else {
    static_assert(F == RowForm::StraightRgba16Be);
    const Color16 c = rd.straight16(x);
    putBe16(o, c.r), putBe16(o + 2, c.g), putBe16(o + 4, c.b), putBe16(o + 6, c.a);
  }
}

// GCC turns the 16-bit premultiplied reader's 8-bit loop into shuffle chains that cost more than
// they save, above all on the 16-pixel pieces the JPEG writer takes: that loop stays scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define IMGBATCH_SCALAR_LOOP __attribute__((optimize("no-tree-vectorize")))
#else
#define IMGBATCH_SCALAR_LOOP
#endif

template <typename R, RowForm F>
IMGBATCH_SCALAR_LOOP void convertRowScalar(const Image& img, const uint8_t*, int32_t y, int32_t x0,
                                           int32_t n, uint8_t* __restrict out) {
  const R rd(img, y);
  for (int32_t i = 0; i < n; ++i, out += kBytes<F>) put<F>(rd, static_cast<size_t>(x0 + i), out);
}

template <typename R, RowForm F>
void convertRow(const Image& img, const uint8_t*, int32_t y, int32_t x0, int32_t n,
                uint8_t* __restrict out) {
  const R rd(img, y);
  for (int32_t i = 0; i < n; ++i, out += kBytes<F>) put<F>(rd, static_cast<size_t>(x0 + i), out);
}

template <RowForm F>
void indexedRow(const Image& img, const uint8_t* lut, int32_t y, int32_t x0, int32_t n,
                uint8_t* out) {
  const uint8_t* p = img.row(y) + x0;
  for (int32_t i = 0; i < n; ++i, out += kBytes<F>) {
    std::memcpy(out, lut + kBytes<F> * p[i], kBytes<F>);
  }
}

#ifdef IMGBATCH_SIMD_SSE2

// yCbCrColor for eight pixels in 32-bit lanes: red, green and blue of pixels 0-3 (lo) and 4-7
// (hi), before the clamp. The JFIF factors are split as 65536 * k + m with m in 16 bits, so that
// _mm_madd_epi16 forms y * 257 + m * c exactly and k * c goes into the high half of the lane.
struct YCbCr8 {
  __m128i rLo, rHi, gLo, gHi, bLo, bHi;
};

inline YCbCr8 yCbCr8(__m128i y, __m128i cb, __m128i cr) {
  const __m128i z = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(128);
  const __m128i y16 = _mm_unpacklo_epi8(y, z);
  const __m128i cb16 = _mm_sub_epi16(_mm_unpacklo_epi8(cb, z), bias);
  const __m128i cr16 = _mm_sub_epi16(_mm_unpacklo_epi8(cr, z), bias);
  // 91881 = 65536 + 26345; -46802 = -65536 + 18734; 116130 = 131072 - 14942; 65793 = 65536 + 257.
  const __m128i kR = _mm_set_epi16(26345, 257, 26345, 257, 26345, 257, 26345, 257);
  const __m128i kG = _mm_set_epi16(-22554, 257, -22554, 257, -22554, 257, -22554, 257);
  const __m128i kGr = _mm_set_epi16(0, 18734, 0, 18734, 0, 18734, 0, 18734);
  const __m128i kB = _mm_set_epi16(-14942, 257, -14942, 257, -14942, 257, -14942, 257);
  const __m128i yr = _mm_add_epi16(y16, cr16);
  const __m128i yg = _mm_sub_epi16(y16, cr16);
  const __m128i yb = _mm_add_epi16(y16, _mm_add_epi16(cb16, cb16));
  const __m128i ycrLo = _mm_unpacklo_epi16(y16, cr16), ycrHi = _mm_unpackhi_epi16(y16, cr16);
  const __m128i ycbLo = _mm_unpacklo_epi16(y16, cb16), ycbHi = _mm_unpackhi_epi16(y16, cb16);
  const __m128i crLo = _mm_unpacklo_epi16(cr16, z), crHi = _mm_unpackhi_epi16(cr16, z);
  YCbCr8 o;
  o.rLo = _mm_add_epi32(_mm_madd_epi16(ycrLo, kR), _mm_unpacklo_epi16(z, yr));
  o.rHi = _mm_add_epi32(_mm_madd_epi16(ycrHi, kR), _mm_unpackhi_epi16(z, yr));
  o.gLo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(ycbLo, kG), _mm_madd_epi16(crLo, kGr)),
                        _mm_unpacklo_epi16(z, yg));
  o.gHi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(ycbHi, kG), _mm_madd_epi16(crHi, kGr)),
                        _mm_unpackhi_epi16(z, yg));
  o.bLo = _mm_add_epi32(_mm_madd_epi16(ycbLo, kB), _mm_unpacklo_epi16(z, yb));
  o.bHi = _mm_add_epi32(_mm_madd_epi16(ycbHi, kB), _mm_unpackhi_epi16(z, yb));
  return o;
}

// The clamp of yCbCrColor for eight values: v >> 8 within 0..65535, as unsigned 16-bit lanes.
inline __m128i clamp16(__m128i lo, __m128i hi) {
  const __m128i half = _mm_set1_epi32(32768);
  const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(_mm_srai_epi32(lo, 8), half),
                                         _mm_sub_epi32(_mm_srai_epi32(hi, 8), half));
  return _mm_xor_si128(packed, _mm_set1_epi16(-32768));
}

// The high byte of that clamp for eight values, as 16-bit lanes: v >> 16 within 0..255.
inline __m128i clampHigh(__m128i lo, __m128i hi) {
  const __m128i w = _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
  return _mm_min_epi16(_mm_max_epi16(w, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// The chroma of eight pixels from x (a multiple of 8), each sample repeated for the pixels it
// covers.
inline __m128i chroma8(const uint8_t* c, size_t x, unsigned shift) {
  if (shift == 0) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + x));
  if (shift == 1) {
    uint32_t v;
    std::memcpy(&v, c + (x >> 1), 4);
    const __m128i s = _mm_cvtsi32_si128(static_cast<int>(v));
    return _mm_unpacklo_epi8(s, s);
  }
  uint16_t v;
  std::memcpy(&v, c + (x >> 2), 2);
  __m128i s = _mm_cvtsi32_si128(v);
  s = _mm_unpacklo_epi8(s, s);
  return _mm_unpacklo_epi8(s, s);
}

// YCbCr rows in PremulRgb16Be, PremulRgba8 and Color16: the pixels up to a multiple of 8 and the
// tail through the plain loop, the rest eight at a time.
template <RowForm F>
void yCbCrRowSse2(const Image& img, const uint8_t* lut, int32_t y, int32_t x0, int32_t n,
                  uint8_t* out) {
  static_assert(F == RowForm::PremulRgb16Be || F == RowForm::PremulRgba8 || F == RowForm::Color16);
  const uint8_t* luma = img.row(y);
  const Image::ChromaRow c = img.chromaRow(y);
  int32_t i = 0;
  const int32_t lead = std::min(n, (8 - (x0 & 7)) & 7);
  if (lead > 0) convertRow<YCbCrReader, F>(img, lut, y, x0, lead, out);
  i = lead;
  for (; i + 8 <= n; i += 8) {
    const size_t x = static_cast<size_t>(x0 + i);
    const YCbCr8 v = yCbCr8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x)),
                            chroma8(c.cb, x, c.shift), chroma8(c.cr, x, c.shift));
    uint8_t* o = out + static_cast<size_t>(i) * kBytes<F>;
    if constexpr (F == RowForm::PremulRgba8) {
      const __m128i r = clampHigh(v.rLo, v.rHi), g = clampHigh(v.gLo, v.gHi);
      const __m128i b = clampHigh(v.bLo, v.bHi);
      const __m128i rg = _mm_packus_epi16(r, g);  // r0..r7, g0..g7
      const __m128i ba = _mm_packus_epi16(b, _mm_set1_epi16(255));
      const __m128i rgPairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
      const __m128i baPairs = _mm_unpacklo_epi8(ba, _mm_srli_si128(ba, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(rgPairs, baPairs));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi16(rgPairs, baPairs));
    } else if constexpr (F == RowForm::Color16) {
      // Red, green, blue and an opaque alpha of each pixel side by side, in native order.
      const __m128i r = clamp16(v.rLo, v.rHi), g = clamp16(v.gLo, v.gHi);
      const __m128i b = clamp16(v.bLo, v.bHi), a = _mm_set1_epi16(-1);
      const __m128i rgLo = _mm_unpacklo_epi16(r, g), rgHi = _mm_unpackhi_epi16(r, g);
      const __m128i baLo = _mm_unpacklo_epi16(b, a), baHi = _mm_unpackhi_epi16(b, a);
      auto* q = reinterpret_cast<__m128i*>(o);
      _mm_storeu_si128(q, _mm_unpacklo_epi32(rgLo, baLo));
      _mm_storeu_si128(q + 1, _mm_unpackhi_epi32(rgLo, baLo));
      _mm_storeu_si128(q + 2, _mm_unpacklo_epi32(rgHi, baHi));
      _mm_storeu_si128(q + 3, _mm_unpackhi_epi32(rgHi, baHi));
    } else {
      // Big-endian samples, then red, green and blue of each pixel side by side.
      auto swap = [](__m128i w) {
        return _mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8));
      };
      alignas(16) uint16_t rgb[3][8];
      _mm_store_si128(reinterpret_cast<__m128i*>(rgb[0]), swap(clamp16(v.rLo, v.rHi)));
      _mm_store_si128(reinterpret_cast<__m128i*>(rgb[1]), swap(clamp16(v.gLo, v.gHi)));
      _mm_store_si128(reinterpret_cast<__m128i*>(rgb[2]), swap(clamp16(v.bLo, v.bHi)));
      for (int k = 0; k < 8; ++k, o += 6) {
        std::memcpy(o, &rgb[0][k], 2);
        std::memcpy(o + 2, &rgb[1][k], 2);
        std::memcpy(o + 4, &rgb[2][k], 2);
      }
    }
  }
  if (i < n) {
    convertRow<YCbCrReader, F>(img, lut, y, x0 + i, n - i,
                               out + static_cast<size_t>(i) * kBytes<F>);
  }
}

#endif

// Reader R, or the indexed copy when R is void, for each form.
template <typename R>
RowConverter::Fn pick(RowForm form) {
  auto fn = [](auto f) -> RowConverter::Fn {
    constexpr RowForm F = decltype(f)::value;
    if constexpr (std::is_void_v<R>) {
      return indexedRow<F>;
    } else {
      if constexpr (std::is_same_v<R, Premul16Reader> && F == RowForm::PremulRgba8) {
        return convertRowScalar<R, F>;
#ifdef IMGBATCH_SIMD_SSE2
      } else if constexpr (std::is_same_v<R, YCbCrReader> &&
                           (F == RowForm::PremulRgb16Be || F == RowForm::PremulRgba8 ||
                            (F == RowForm::Color16 &&
                             std::endian::native == std::endian::little))) {
        return yCbCrRowSse2<F>;
#endif
      } else {
        return convertRow<R, F>;
      }
    }
  };
  using enum RowForm;
  switch (form) {
    case Color16:
      return fn(std::integral_constant<RowForm, Color16>{});
    case PremulRgba8:
      return fn(std::integral_constant<RowForm, PremulRgba8>{});
    case PremulRgb8:
      return fn(std::integral_constant<RowForm, PremulRgb8>{});
    case PremulBgr8:
      return fn(std::integral_constant<RowForm, PremulBgr8>{});
    case StraightRgba8:
      return fn(std::integral_constant<RowForm, StraightRgba8>{});
    case StraightBgra8:
      return fn(std::integral_constant<RowForm, StraightBgra8>{});
    case PremulRgb16Be:
      return fn(std::integral_constant<RowForm, PremulRgb16Be>{});
    case PremulRgba16Le:
      return fn(std::integral_constant<RowForm, PremulRgba16Le>{});
    case StraightRgba16Be:
      return fn(std::integral_constant<RowForm, StraightRgba16Be>{});
  }
  return fn(std::integral_constant<RowForm, PremulRgba8>{});
}

// Whether the form is the image's stored layout.
bool storedLayout(const Image& img, RowForm form, bool opaque) {
  const PixelModel m = img.model;
  switch (form) {
    case RowForm::StraightRgba8:
      return m == PixelModel::StraightRGBA8 || (m == PixelModel::PremulRGBA8 && opaque);
    case RowForm::PremulRgba8:
      return (m == PixelModel::PremulRGBA8 || (m == PixelModel::StraightRGBA8 && opaque)) &&
             (opaque || !hasColourAboveAlpha(img));
    case RowForm::PremulRgba16Le:
      return std::endian::native == std::endian::little &&
             (m == PixelModel::PremulRGBA16 || (m == PixelModel::StraightRGBA16 && opaque)) &&
             (opaque || !hasColourAboveAlpha(img));
    default:
      return false;
  }
}

PixelModel paletteModel(PaletteForm form) {
  switch (form) {
    case PaletteForm::Straight8:
      return PixelModel::StraightRGBA8;
    case PaletteForm::Premul8:
      return PixelModel::PremulRGBA8;
    case PaletteForm::Straight16:
      return PixelModel::StraightRGBA16;
    case PaletteForm::Premul16:
      return PixelModel::PremulRGBA16;
  }
  return PixelModel::StraightRGBA8;
}

}  // namespace

size_t rowFormBytes(RowForm form) {
  switch (form) {
    case RowForm::Color16:
      return kBytes<RowForm::Color16>;
    case RowForm::PremulRgb8:
    case RowForm::PremulBgr8:
      return 3;
    case RowForm::PremulRgb16Be:
      return 6;
    case RowForm::PremulRgba16Le:
    case RowForm::StraightRgba16Be:
      return 8;
    default:
      return 4;
  }
}

RowConverter::RowConverter(const Image& img, RowForm form, bool opaque)
    : img_(img), pixelBytes_(rowFormBytes(form)) {
  if (storedLayout(img, form, opaque)) return;
  PixelModel m = img.model;
  // Opaque straight colour is the same colour premultiplied, and is read faster as such.
  if (opaque && m == PixelModel::StraightRGBA8) m = PixelModel::PremulRGBA8;
  if (opaque && m == PixelModel::StraightRGBA16) m = PixelModel::PremulRGBA16;
  switch (m) {
    case PixelModel::Gray8:
      fn_ = pick<Gray8Reader>(form);
      break;
    case PixelModel::Gray16:
      fn_ = pick<Gray16Reader>(form);
      break;
    case PixelModel::Indexed8:
      paletteRow(img.palette, form, lut_);
      fn_ = pick<void>(form);
      break;
    case PixelModel::PremulRGBA8:
      fn_ = pick<Premul8Reader>(form);
      break;
    case PixelModel::StraightRGBA8:
      fn_ = pick<Straight8Reader>(form);
      break;
    case PixelModel::PremulRGBA16:
      fn_ = pick<Premul16Reader>(form);
      break;
    case PixelModel::StraightRGBA16:
      fn_ = pick<Straight16Reader>(form);
      break;
    case PixelModel::YCbCr:
      fn_ = pick<YCbCrReader>(form);
      break;
    case PixelModel::CMYK8:
      fn_ = pick<CmykReader>(form);
      break;
  }
}

void paletteRow(const Palette& palette, RowForm form, uint8_t* out) {
  // The entries as one row of an image of the palette's form, through that form's converter.
  const size_t bytes = 256 * rowFormBytes(form);
  auto made = makeImage("", paletteModel(palette.form), Rect{0, 0, 256, 1});
  if (!made) {
    std::memset(out, 0, bytes);
    return;
  }
  Image& img = *made;
  const size_t n = std::min<size_t>(palette.entries.size(), 256);
  const bool wide =
      palette.form == PaletteForm::Straight16 || palette.form == PaletteForm::Premul16;
  for (size_t i = 0; i < n; ++i) {
    const PaletteEntry& e = palette.entries[i];
    if (wide) {
      uint16_t* p = img.row16(0) + 4 * i;
      p[0] = e.r, p[1] = e.g, p[2] = e.b, p[3] = e.a;
    } else {
      uint8_t* p = img.row(0) + 4 * i;
      p[0] = static_cast<uint8_t>(e.r), p[1] = static_cast<uint8_t>(e.g);
      p[2] = static_cast<uint8_t>(e.b), p[3] = static_cast<uint8_t>(e.a);
    }
  }
  const RowConverter conv(img, form);
  const uint8_t* row = conv.row(0, out);
  if (row != out) std::memcpy(out, row, bytes);
}

bool hasColourAboveAlpha(const Image& img) {
  const size_t w = static_cast<size_t>(std::max(img.width(), 0));
  if (img.model == PixelModel::PremulRGBA8) {
    for (int32_t y = 0; y < img.height(); ++y) {
      const uint8_t* p = img.row(y);
      unsigned above = 0;
      for (size_t x = 0; x < w; ++x, p += 4) {
        above |= static_cast<unsigned>(p[0] > p[3]) | static_cast<unsigned>(p[1] > p[3]) |
                 static_cast<unsigned>(p[2] > p[3]);
      }
      if (above != 0) return true;
    }
  } else if (img.model == PixelModel::PremulRGBA16) {
    for (int32_t y = 0; y < img.height(); ++y) {
      const uint16_t* p = img.row16(y);
      unsigned above = 0;
      for (size_t x = 0; x < w; ++x, p += 4) {
        above |= static_cast<unsigned>(p[0] > p[3]) | static_cast<unsigned>(p[1] > p[3]) |
                 static_cast<unsigned>(p[2] > p[3]);
      }
      if (above != 0) return true;
    }
  }
  return false;
}

}  // namespace imgbatch
