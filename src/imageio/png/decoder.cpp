#include "imageio/png/decoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/png/unfilter.h"
#include "imageio/zlib_stream.h"

namespace imgbatch {

namespace {

constexpr std::string_view kFormatPrefix = "png: invalid format: ";
constexpr std::string_view kUnsupportedPrefix = "png: unsupported feature: ";

std::unexpected<Error> formatError(std::string_view what) {
  std::string s(kFormatPrefix);
  s += what;
  return fail(std::move(s));
}

std::unexpected<Error> unsupported(std::string_view what) {
  std::string s(kUnsupportedPrefix);
  s += what;
  return fail(ErrorKind::Unsupported, std::move(s));
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

constexpr uint32_t tag(const char (&s)[5]) {
  return uint32_t{static_cast<uint8_t>(s[0])} << 24 | uint32_t{static_cast<uint8_t>(s[1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[2])} << 8 | uint32_t{static_cast<uint8_t>(s[3])};
}
constexpr uint32_t kIHDR = tag("IHDR");
constexpr uint32_t kPLTE = tag("PLTE");
constexpr uint32_t kTRNS = tag("tRNS");
constexpr uint32_t kIDAT = tag("IDAT");
constexpr uint32_t kIEND = tag("IEND");

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

enum ColorType : uint8_t { kGray = 0, kRgb = 2, kPaletted = 3, kGrayAlpha = 4, kRgba = 6 };

// Which of the ordered chunks have been met.
enum class Stage { Start, Header, Palette, Transparency, Data, End };

struct ChunkHeader {
  uint32_t length = 0;
  uint32_t type = 0;
};

using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// Zero-filled; large sizes cost nothing until touched.
std::expected<Buffer, Error> allocate(size_t n) {
  auto* p = static_cast<uint8_t*>(std::calloc(n == 0 ? 1 : n, 1));
  if (p == nullptr) return fail(ErrorKind::OutOfMemory, "png: out of memory");
  return Buffer(p);
}

// Chunk framing over the reader: header, data with a running CRC, and the CRC check.
class Chunks {
 public:
  explicit Chunks(Reader& r) : r_(r) {}

  Reader& reader() { return r_; }

  std::expected<ChunkHeader, Error> header() {
    uint8_t b[8];
    if (auto s = r_.readFull(b, 8); !s) return std::unexpected(truncated(s.error()));
    ChunkHeader h{be32(b), be32(b + 4)};
    if (h.length > 0x7fffffffu) return formatError("Bad chunk length: " + std::to_string(h.length));
    crc_ = crc32Update(0, std::span<const uint8_t>(b + 4, 4));
    return h;
  }

  Status read(uint8_t* dst, size_t n) {
    if (auto s = r_.readFull(dst, n); !s) return std::unexpected(truncated(s.error()));
    crc_ = crc32Update(crc_, std::span<const uint8_t>(dst, n));
    return {};
  }

  // Reads past n data bytes, still checksumming them.
  Status skip(uint64_t n) {
    while (n != 0) {
      auto buf = r_.buffered();
      if (!buf) return std::unexpected(truncated(buf.error()));
      if (buf->empty()) return std::unexpected(kUnexpectedEof);
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf->size()));
      crc_ = crc32Update(crc_, buf->first(k));
      r_.consume(k);
      n -= k;
    }
    return {};
  }

  void addToCrc(std::span<const uint8_t> bytes) { crc_ = crc32Update(crc_, bytes); }

  Status verify() {
    uint8_t b[4];
    if (auto s = r_.readFull(b, 4); !s) return std::unexpected(truncated(s.error()));
    if (be32(b) != crc_) return formatError("invalid checksum");
    return {};
  }

 private:
  Reader& r_;
  uint32_t crc_ = 0;
};

// The compressed bytes of a run of IDAT chunks read ahead of decoding, so that they can be
// inflated in one call, and how the reading ended. Every chunk in `lengths` but the last passed
// its CRC check; of the last, `lastRead` data bytes were read.
struct GatheredRun {
  enum class End : uint8_t {
    Complete,  // the run is over: every chunk checked, `next` is the header after it
    Fault,     // reading met `fault`: inside the last chunk's data when lastRead < its length,
               // else in its CRC or in the header after it
    Paused,    // stopped at a bound: the reader stands after lastRead bytes of the last chunk
  };
  Buffer data;
  size_t size = 0, cap = 0;
  MemoryBudget::Reservation memory;
  std::vector<uint32_t> lengths;
  uint32_t lastRead = 0;
  End end = End::Paused;
  Error fault;
  ChunkHeader next;
};

// The decompressed image data of a run of consecutive IDAT chunks, fed to the inflater chunk by
// chunk as the rows ask for it and collected in a staging buffer that holds at least one row. The
// chunks read ahead into a GatheredRun are replayed first, their faults met where reading met
// them; a paused run goes on from the reader.
class ImageData {
 public:
  static constexpr size_t kChunk = 65536;

  // `staging`: maxRow + kChunk bytes, for rows of up to maxRow bytes.
  ImageData(Chunks& chunks, uint32_t firstLength, const GatheredRun* run, Buffer staging,
            size_t maxRow)
      : chunks_(chunks),
        left_(firstLength),
        run_(run),
        buf_(std::move(staging)),
        cap_(maxRow + kChunk) {
    replayLeft_ = run_->lengths.size() == 1 ? run_->lastRead : firstLength;
  }

  // Makes n bytes (at most maxRow) available at data().
  Status need(size_t n) {
    if (end_ - pos_ >= n) return {};
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n) {
      if (inflater_.finished()) return formatError("not enough pixel data");
      auto in = input();
      if (!in || in->empty()) {
        // A fault of the stream found along with earlier output comes first.
        if (auto s = pendingFault(); !s) return streamFault(s.error());
        if (in || isEndOfData(in.error())) return formatError("not enough pixel data");
        return std::unexpected(in.error());
      }
      auto got = inflate(*in, std::span<uint8_t>(buf_.get() + end_, cap_ - end_));
      if (!got) return streamFault(got.error());
      end_ += *got;
    }
    return {};
  }

  const uint8_t* data() const { return buf_.get() + pos_; }
  void consume(size_t n) { pos_ += n; }

  // After the last row: the stream must end there, and the run of IDAT chunks with it. Leaves the
  // header of the chunk after the run in next().
  Status finish() {
    if (pos_ != end_) return formatError("too much pixel data");
    if (auto s = pendingFault(); !s) return formatError(s.error().text);
    while (!inflater_.finished()) {
      auto in = input();
      if (!in) return std::unexpected(in.error());
      if (in->empty()) return formatError(kUnexpectedEof.text);
      uint8_t spare[64];
      auto got = inflate(*in, std::span<uint8_t>(spare, sizeof spare));
      if (!got) return formatError(got.error().text);
      if (*got != 0) return formatError("too much pixel data");
    }
    while (!runOver_) {
      if (left_ != 0) return formatError("too much pixel data");
      if (auto s = nextChunk(); !s) return s;
    }
    return {};
  }

  const ChunkHeader& next() const { return next_; }

 private:
  bool replaying() const { return run_ != nullptr && !live_; }

  // Ends the current IDAT chunk and reads the next header; a chunk of another type ends the run.
  Status nextChunk() {
    if (replaying()) {
      if (chunk_ + 1 < run_->lengths.size()) {
        ++chunk_;
        left_ = run_->lengths[chunk_];
        replayLeft_ = chunk_ + 1 == run_->lengths.size() ? run_->lastRead : left_;
        return {};
      }
      switch (run_->end) {
        case GatheredRun::End::Complete:
          runOver_ = true;
          next_ = run_->next;
          return {};
        case GatheredRun::End::Fault:
          return std::unexpected(run_->fault);
        case GatheredRun::End::Paused:
          live_ = true;
          break;
      }
    }
    if (auto s = chunks_.verify(); !s) return s;
    auto h = chunks_.header();
    if (!h) return std::unexpected(h.error());
    if (h->type == kIDAT) {
      left_ = h->length;
    } else {
      runOver_ = true;
      next_ = *h;
    }
    return {};
  }

  // The next compressed bytes of the run, straight from the reader's buffer; empty when the run
  // is over.
  std::expected<std::span<const uint8_t>, Error> input() {
    while (left_ == 0) {
      if (runOver_) return std::span<const uint8_t>();
      if (auto s = nextChunk(); !s) return std::unexpected(s.error());
    }
    if (replaying()) {
      if (replayLeft_ != 0)
        return std::span<const uint8_t>(run_->data.get() + replayAt_, replayLeft_);
      if (run_->end == GatheredRun::End::Fault) return std::unexpected(run_->fault);
      live_ = true;  // paused: the rest of the chunk comes from the reader
    }
    auto buf = chunks_.reader().buffered();
    if (!buf) return std::unexpected(truncated(buf.error()));
    if (buf->empty()) return std::unexpected(kUnexpectedEof);
    return buf->first(std::min<size_t>(left_, buf->size()));
  }

  // A fault in the checksum after the deflate data is one of the image data's end, reported as
  // when it is found after the last row; faults inside the data pass as zlib gives them.
  std::unexpected<Error> streamFault(const Error& e) const {
    return inflater_.dataComplete() ? formatError(e.text) : std::unexpected(e);
  }

  Status pendingFault() {
    if (auto step = inflater_.inflate({}); !step) return std::unexpected(step.error());
    return {};
  }

  std::expected<size_t, Error> inflate(std::span<const uint8_t> in, std::span<uint8_t> out) {
    inflater_.setInput(in);
    auto step = inflater_.inflate(out);
    const size_t used = in.size() - inflater_.remainingInput();
    if (replaying()) {
      replayAt_ += used;
      replayLeft_ -= static_cast<uint32_t>(used);
    } else {
      chunks_.addToCrc(in.first(used));
      chunks_.reader().consume(used);
    }
    left_ -= static_cast<uint32_t>(used);
    if (!step) return std::unexpected(step.error());
    return step->produced;
  }

  Chunks& chunks_;
  Inflater inflater_;
  uint32_t left_;  // data bytes of the current IDAT chunk not yet consumed
  const GatheredRun* run_;
  bool live_ = false;        // past the gathered bytes: reading goes on from the reader
  size_t chunk_ = 0;         // the gathered chunk being replayed
  size_t replayAt_ = 0;      // in run_->data
  uint32_t replayLeft_ = 0;  // gathered bytes of the current chunk not yet consumed
  bool runOver_ = false;
  ChunkHeader next_;
  Buffer buf_;
  size_t cap_ = 0, pos_ = 0, end_ = 0;
};

// tRNS colour key: the samples at 16 bits and their low-order bytes.
struct Key {
  uint16_t v16[3] = {0, 0, 0};
  uint8_t v8[3] = {0, 0, 0};
};

// Turns one unfiltered row of stored samples into `width` pixels of the result model.
using ConvertFn = void (*)(const uint8_t* src, uint8_t* dst, size_t width, const Key& key);

inline void put16(uint8_t* dst, uint16_t v) {
  std::memcpy(dst, &v, 2);
}

// Calls f(x, value) for the width samples of a row packed at D bits.
template <int D, class F>
inline void forPacked(const uint8_t* src, size_t width, F f) {
  constexpr int kPerByte = 8 / D;
  constexpr unsigned kMask = (1u << D) - 1;
  size_t x = 0;
  for (; x + kPerByte <= width; x += kPerByte) {
    const unsigned b = *src++;
    for (int k = 0; k < kPerByte; ++k) f(x + k, (b >> (8 - D * (k + 1))) & kMask);
  }
  if (x < width) {
    const unsigned b = *src;
    for (int k = 0; x < width; ++k, ++x) f(x, (b >> (8 - D * (k + 1))) & kMask);
  }
}

template <int D>
constexpr unsigned kScale = 255 / ((1u << D) - 1);

template <int D>
void grayLow(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  forPacked<D>(src, width,
               [dst](size_t x, unsigned v) { dst[x] = static_cast<uint8_t>(v * kScale<D>); });
}

template <int D>
void grayLowKeyed(const uint8_t* src, uint8_t* dst, size_t width, const Key& key) {
  // The key compares with the sample before scaling; the scale factors are odd, so this is the
  // same as comparing both scaled values.
  const unsigned k = key.v8[0];
  forPacked<D>(src, width, [dst, k](size_t x, unsigned v) {
    const auto g = static_cast<uint8_t>(v * kScale<D>);
    uint8_t* p = dst + 4 * x;
    p[0] = p[1] = p[2] = g;
    p[3] = v == k ? 0 : 255;
  });
}

template <int D>
void indexLow(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  forPacked<D>(src, width, [dst](size_t x, unsigned v) { dst[x] = static_cast<uint8_t>(v); });
}

void gray8Keyed(const uint8_t* src, uint8_t* dst, size_t width, const Key& key) {
  const uint8_t k = key.v8[0];
  for (size_t x = 0; x < width; ++x) {
    const uint8_t g = src[x];
    uint8_t* p = dst + 4 * x;
    p[0] = p[1] = p[2] = g;
    p[3] = g == k ? 0 : 255;
  }
}

void gray16(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  for (size_t x = 0; x < width; ++x) put16(dst + 2 * x, be16(src + 2 * x));
}

void gray16Keyed(const uint8_t* src, uint8_t* dst, size_t width, const Key& key) {
  const uint16_t k = key.v16[0];
  for (size_t x = 0; x < width; ++x) {
    const uint16_t g = be16(src + 2 * x);
    const uint16_t v[4] = {g, g, g, static_cast<uint16_t>(g == k ? 0 : 0xffff)};
    std::memcpy(dst + 8 * x, v, 8);
  }
}

void grayAlpha8(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  for (size_t x = 0; x < width; ++x) {
    const uint8_t g = src[2 * x];
    uint8_t* p = dst + 4 * x;
    p[0] = p[1] = p[2] = g;
    p[3] = src[2 * x + 1];
  }
}

void grayAlpha16(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  for (size_t x = 0; x < width; ++x) {
    const uint16_t g = be16(src + 4 * x);
    const uint16_t v[4] = {g, g, g, be16(src + 4 * x + 2)};
    std::memcpy(dst + 8 * x, v, 8);
  }
}

void rgb8(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  for (size_t x = 0; x < width; ++x) {
    dst[4 * x] = src[3 * x];
    dst[4 * x + 1] = src[3 * x + 1];
    dst[4 * x + 2] = src[3 * x + 2];
    dst[4 * x + 3] = 255;
  }
}

void rgb8Keyed(const uint8_t* src, uint8_t* dst, size_t width, const Key& key) {
  const uint8_t kr = key.v8[0], kg = key.v8[1], kb = key.v8[2];
  for (size_t x = 0; x < width; ++x) {
    const uint8_t r = src[3 * x], g = src[3 * x + 1], b = src[3 * x + 2];
    dst[4 * x] = r;
    dst[4 * x + 1] = g;
    dst[4 * x + 2] = b;
    dst[4 * x + 3] = (r == kr && g == kg && b == kb) ? 0 : 255;
  }
}

void rgb16(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* s = src + 6 * x;
    const uint16_t v[4] = {be16(s), be16(s + 2), be16(s + 4), 0xffff};
    std::memcpy(dst + 8 * x, v, 8);
  }
}

void rgb16Keyed(const uint8_t* src, uint8_t* dst, size_t width, const Key& key) {
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* s = src + 6 * x;
    const uint16_t r = be16(s), g = be16(s + 2), b = be16(s + 4);
    const bool keyed = r == key.v16[0] && g == key.v16[1] && b == key.v16[2];
    const uint16_t v[4] = {r, g, b, static_cast<uint16_t>(keyed ? 0 : 0xffff)};
    std::memcpy(dst + 8 * x, v, 8);
  }
}

// 16-bit samples from big-endian to host order, four per pixel.
void rgba16(const uint8_t* src, uint8_t* dst, size_t width, const Key&) {
  for (size_t x = 0; x < 4 * width; ++x) put16(dst + 2 * x, be16(src + 2 * x));
}

// How a header's samples become the result.
struct Layout {
  PixelModel model;
  ConvertFn convert;  // null when the stored row already is the result row
};

Layout layoutFor(uint8_t colorType, uint8_t depth, bool keyed) {
  switch (colorType) {
    case kGray:
      if (depth == 16) {
        return keyed ? Layout{PixelModel::StraightRGBA16, gray16Keyed}
                     : Layout{PixelModel::Gray16, gray16};
      }
      if (keyed) {
        switch (depth) {
          case 1:
            return {PixelModel::StraightRGBA8, grayLowKeyed<1>};
          case 2:
            return {PixelModel::StraightRGBA8, grayLowKeyed<2>};
          case 4:
            return {PixelModel::StraightRGBA8, grayLowKeyed<4>};
          default:
            return {PixelModel::StraightRGBA8, gray8Keyed};
        }
      }
      switch (depth) {
        case 1:
          return {PixelModel::Gray8, grayLow<1>};
        case 2:
          return {PixelModel::Gray8, grayLow<2>};
        case 4:
          return {PixelModel::Gray8, grayLow<4>};
        default:
          return {PixelModel::Gray8, nullptr};
      }
    case kRgb:
      if (depth == 16) {
        return keyed ? Layout{PixelModel::StraightRGBA16, rgb16Keyed}
                     : Layout{PixelModel::PremulRGBA16, rgb16};
      }
      return keyed ? Layout{PixelModel::StraightRGBA8, rgb8Keyed}
                   : Layout{PixelModel::PremulRGBA8, rgb8};
    case kPaletted:
      switch (depth) {
        case 1:
          return {PixelModel::Indexed8, indexLow<1>};
        case 2:
          return {PixelModel::Indexed8, indexLow<2>};
        case 4:
          return {PixelModel::Indexed8, indexLow<4>};
        default:
          return {PixelModel::Indexed8, nullptr};
      }
    case kGrayAlpha:
      return depth == 16 ? Layout{PixelModel::StraightRGBA16, grayAlpha16}
                         : Layout{PixelModel::StraightRGBA8, grayAlpha8};
    default:  // kRgba
      return depth == 16 ? Layout{PixelModel::StraightRGBA16, rgba16}
                         : Layout{PixelModel::StraightRGBA8, nullptr};
  }
}

// Copies the pixels of an interlace pass row to every dx-th pixel of an image row.
template <size_t P>
void scatterPixels(const uint8_t* src, uint8_t* dst, size_t width, size_t dx) {
  for (size_t i = 0; i < width; ++i) std::memcpy(dst + i * dx * P, src + i * P, P);
}

void scatter(size_t pixelBytes, const uint8_t* src, uint8_t* dst, size_t width, size_t dx) {
  switch (pixelBytes) {
    case 1:
      return scatterPixels<1>(src, dst, width, dx);
    case 2:
      return scatterPixels<2>(src, dst, width, dx);
    case 4:
      return scatterPixels<4>(src, dst, width, dx);
    default:
      return scatterPixels<8>(src, dst, width, dx);
  }
}

uint8_t maxByte(const uint8_t* p, size_t n) {
  uint8_t m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, p[i]);
  return m;
}

struct Pass {
  uint32_t x0, y0, dx, dy;
};
constexpr Pass kWholeImage[1] = {{0, 0, 1, 1}};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

class Decoder {
 public:
  Decoder(Reader& r, const CodecContext& ctx) : chunks_(r), ctx_(ctx) {}

  std::expected<Image, Error> run() {
    uint8_t sig[8];
    if (auto s = chunks_.reader().readFull(sig, 8); !s)
      return std::unexpected(truncated(s.error()));
    if (std::memcmp(sig, kSignature, 8) != 0) return formatError("not a PNG file");
    std::optional<ChunkHeader> pending;
    for (;;) {
      ChunkHeader h;
      if (pending) {
        h = *pending;
        pending.reset();
      } else {
        auto got = chunks_.header();
        if (!got) return std::unexpected(got.error());
        h = *got;
      }
      switch (h.type) {
        case kIHDR:
          if (stage_ != Stage::Start) return formatError("chunk out of order");
          if (auto s = readHeader(h.length); !s) return std::unexpected(s.error());
          stage_ = Stage::Header;
          break;
        case kPLTE:
          if (stage_ != Stage::Header) return formatError("chunk out of order");
          if (auto s = readPalette(h.length); !s) return std::unexpected(s.error());
          stage_ = Stage::Palette;
          break;
        case kTRNS:
          if (!transparencyAllowed()) return formatError("chunk out of order");
          stage_ = Stage::Transparency;
          if (auto s = readTransparency(h.length); !s) return std::unexpected(s.error());
          break;
        case kIDAT:
          if (stage_ == Stage::Data) {
            if (auto s = skip(h.length); !s) return std::unexpected(s.error());
            break;
          }
          if (!dataAllowed()) return formatError("chunk out of order");
          stage_ = Stage::Data;
          {
            auto next = readImageData(h.length);
            if (!next) return std::unexpected(next.error());
            pending = *next;
          }
          break;
        case kIEND:
          if (stage_ != Stage::Data) return formatError("chunk out of order");
          if (h.length != 0) return formatError("bad IEND length");
          if (auto s = chunks_.verify(); !s) return std::unexpected(s.error());
          stage_ = Stage::End;
          return finishImage();
        default:
          if (auto s = skip(h.length); !s) return std::unexpected(s.error());
          break;
      }
    }
  }

 private:
  Status skip(uint32_t length) {
    if (auto s = chunks_.skip(length); !s) return s;
    return chunks_.verify();
  }

  Status readHeader(uint32_t length) {
    if (length != 13) return formatError("bad IHDR length");
    uint8_t b[13];
    if (auto s = chunks_.read(b, 13); !s) return s;
    if (b[10] != 0) return unsupported("compression method");
    if (b[11] != 0) return unsupported("filter method");
    if (b[12] > 1) return formatError("invalid interlace method");
    const auto w = static_cast<int32_t>(be32(b));
    const auto h = static_cast<int32_t>(be32(b + 4));
    if (w <= 0 || h <= 0) return formatError("non-positive dimension");
    if (int64_t{w} * int64_t{h} > INT64_MAX / 8) return unsupported("dimension overflow");
    depth_ = b[8];
    colorType_ = b[9];
    interlaced_ = b[12] == 1;
    width_ = w;
    height_ = h;
    int samples = 0;
    switch (colorType_) {
      case kGray:
        if (depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8 || depth_ == 16) samples = 1;
        break;
      case kRgb:
        if (depth_ == 8 || depth_ == 16) samples = 3;
        break;
      case kPaletted:
        if (depth_ == 1 || depth_ == 2 || depth_ == 4 || depth_ == 8) samples = 1;
        break;
      case kGrayAlpha:
        if (depth_ == 8 || depth_ == 16) samples = 2;
        break;
      case kRgba:
        if (depth_ == 8 || depth_ == 16) samples = 4;
        break;
      default:
        break;
    }
    if (samples == 0) {
      return unsupported("bit depth " + std::to_string(depth_) + ", color type " +
                         std::to_string(colorType_));
    }
    bitsPerPixel_ = static_cast<size_t>(samples) * depth_;
    return chunks_.verify();
  }

  Status readPalette(uint32_t length) {
    const uint32_t n = length / 3;
    if (length % 3 != 0 || n == 0 || n > 256 || n > (1u << depth_)) {
      return formatError("bad PLTE length");
    }
    if (colorType_ == kGray || colorType_ == kGrayAlpha) {
      return formatError("PLTE, color type mismatch");
    }
    uint8_t b[256 * 3];
    if (auto s = chunks_.read(b, length); !s) return s;
    if (colorType_ == kPaletted) {
      for (uint32_t i = 0; i < n; ++i) palette_[i] = {b[3 * i], b[3 * i + 1], b[3 * i + 2], 255};
      paletteLen_ = n;
    }
    return chunks_.verify();
  }

  bool transparencyAllowed() const {
    switch (colorType_) {
      case kPaletted:
        return stage_ == Stage::Palette;
      case kRgb:
        return stage_ == Stage::Header || stage_ == Stage::Palette;
      default:
        return stage_ == Stage::Header;
    }
  }

  Status readTransparency(uint32_t length) {
    if (colorType_ == kGrayAlpha || colorType_ == kRgba) {
      return formatError("tRNS, color type mismatch");
    }
    const bool ok = colorType_ == kGray  ? length == 2
                    : colorType_ == kRgb ? length == 6
                                         : length <= 256;
    if (!ok) return formatError("bad tRNS length");
    uint8_t b[256];
    if (auto s = chunks_.read(b, length); !s) return s;
    if (colorType_ == kPaletted) {
      for (uint32_t i = 0; i < length; ++i) {
        if (i >= paletteLen_) palette_[i] = {0, 0, 0, 255};
        palette_[i].a = b[i];
      }
      paletteLen_ = std::max(paletteLen_, length);
    } else {
      for (uint32_t c = 0; c * 2 < length; ++c) {
        key_.v16[c] = be16(b + 2 * c);
        key_.v8[c] = b[2 * c + 1];
      }
      keyed_ = true;
    }
    return chunks_.verify();
  }

  bool dataAllowed() const {
    switch (stage_) {
      case Stage::Header:
        return colorType_ != kPaletted;
      case Stage::Palette:
      case Stage::Transparency:
        return true;
      default:
        return false;
    }
  }

  size_t rowBytes(size_t width) const { return (width * bitsPerPixel_ + 7) / 8; }

  // Bytes reserved on the task's memory when they fit now, without waiting; nothing is counted
  // without an account. The buffers reserved so only speed decoding up.
  std::optional<MemoryBudget::Reservation> reserve(uint64_t bytes) const {
    if (ctx_.memory == nullptr) return MemoryBudget::Reservation();
    return ctx_.memory->tryReserve(bytes);
  }

  // Reads the run of IDAT chunks that starts with a chunk of `length` bytes into `run`, checking
  // each chunk's CRC, up to `limit` bytes: compressed data plus four for each chunk, the chunks'
  // lengths being kept too. Past the limit, when a buffer cannot be had, or when the source says
  // the file holds less than a chunk claims, it pauses before the chunk's data.
  void gather(uint32_t length, uint64_t limit, GatheredRun& run) {
    Reader& r = chunks_.reader();
    if (const auto total = r.sourceSize(); total && *total >= r.offset()) {
      limit = std::min(limit, *total - r.offset());
    }
    if (limit > SIZE_MAX / 2) limit = SIZE_MAX / 2;
    uint64_t cost = 0;
    for (;;) {
      run.lengths.push_back(length);
      run.lastRead = 0;
      cost += uint64_t{4} + length;
      if (cost > limit) return;  // paused
      const size_t need = run.size + length;
      if (need > run.cap) {
        // The first buffer takes all that the limit allows when the file's size bounds it, else
        // it grows geometrically.
        const bool sized = r.sourceSize().has_value();
        const size_t cap =
            sized
                ? static_cast<size_t>(limit)
                : static_cast<size_t>(std::min<uint64_t>(
                      limit, std::max<uint64_t>({need, 2 * uint64_t{run.cap}, uint64_t{1} << 20})));
        auto mem = reserve(cap);
        if (!mem) return;
        void* p = std::realloc(run.data.get(), cap);
        if (p == nullptr) return;
        (void)run.data.release();
        run.data.reset(static_cast<uint8_t*>(p));
        run.cap = cap;
        run.memory = std::move(*mem);
      }
      while (run.lastRead < length) {
        auto got = r.readSome(run.data.get() + run.size, length - run.lastRead);
        if (!got || *got == 0) {
          run.end = GatheredRun::End::Fault;
          run.fault = got ? kUnexpectedEof : truncated(got.error());
          return;
        }
        chunks_.addToCrc(std::span<const uint8_t>(run.data.get() + run.size, *got));
        run.size += *got;
        run.lastRead += static_cast<uint32_t>(*got);
      }
      if (auto st = chunks_.verify(); !st) {
        run.end = GatheredRun::End::Fault;
        run.fault = st.error();
        return;
      }
      auto h = chunks_.header();
      if (!h) {
        run.end = GatheredRun::End::Fault;
        run.fault = h.error();
        return;
      }
      if (h->type != kIDAT) {
        run.end = GatheredRun::End::Complete;
        run.next = *h;
        return;
      }
      length = h->length;
    }
  }

  // Decodes the rows from the run of IDAT chunks that starts with a chunk of `length` bytes, and
  // returns the header of the chunk that follows the run.
  std::expected<ChunkHeader, Error> readImageData(uint32_t length) {
    const Layout layout = layoutFor(colorType_, depth_, keyed_);
    // Rows that are stored as the result holds them are unfiltered in place in the image. Such an
    // image's raster holds a filter byte more for each row, so that the whole data can be inflated
    // into it and unfiltered there, each row moving to its place.
    const bool direct = layout.convert == nullptr && !interlaced_;
    auto made = makeImage(ctx_, "png: ", layout.model, Rect{0, 0, width_, height_},
                          ChromaRatio::R444, direct ? static_cast<size_t>(height_) : 0);
    if (!made) return std::unexpected(made.error());
    img_ = std::move(*made);

    const size_t width = static_cast<size_t>(width_);
    const size_t maxRow = rowBytes(width);
    const size_t filterBpp = std::max<size_t>(1, bitsPerPixel_ / 8);
    const size_t pixelBytes = bytesPerPixel(layout.model);
    // Indices at or beyond the palette lengthen it; track the largest while it could matter.
    const bool trackIndex = colorType_ == kPaletted && paletteLen_ < (1u << depth_);

    // The filtered rows of every pass, as the inflated data holds them.
    const std::span<const Pass> passes =
        interlaced_ ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWholeImage);
    uint64_t filtered = 0;
    for (const Pass& pass : passes) {
      if (pass.x0 >= width || pass.y0 >= static_cast<uint32_t>(height_)) continue;
      const size_t pw = (width - pass.x0 + pass.dx - 1) / pass.dx;
      const uint64_t ph = (static_cast<uint64_t>(height_) - pass.y0 + pass.dy - 1) / pass.dy;
      filtered += ph * (rowBytes(pw) + 1);
    }

    Buffer staging;
    if (auto b = allocate(maxRow + 1 + ImageData::kChunk); b) {
      staging = std::move(*b);
    } else {
      return std::unexpected(b.error());
    }
    auto zeros = allocate(maxRow);
    if (!zeros) return std::unexpected(zeros.error());
    Buffer rows[2];
    Buffer passRow;
    if (!direct) {
      for (auto& b : rows) {
        auto got = allocate(maxRow);
        if (!got) return std::unexpected(got.error());
        b = std::move(*got);
      }
      if (interlaced_) {
        auto got = allocate(width * pixelBytes);
        if (!got) return std::unexpected(got.error());
        passRow = std::move(*got);
      }
    }

    // The run is read ahead and inflated in one call when it is exactly the stream the rows need;
    // any other run is decoded as it streams in, from the bytes read ahead, which names its faults.
    // A run longer than any sensible stream of these rows (stored blocks, or fixed codes at nine
    // bits a byte) streams in as it comes.
    GatheredRun run;
    gather(length, filtered > UINT64_MAX / 2 ? UINT64_MAX / 2 : filtered + filtered / 8 + 4096,
           run);
    Buffer wholeBuffer;
    MemoryBudget::Reservation wholeMemory;
    uint8_t* whole = nullptr;  // the inflated data
    if (run.end == GatheredRun::End::Complete && filtered <= SIZE_MAX) {
      const auto bytes = static_cast<size_t>(filtered);
      if (direct && img_.data.get_deleter().capacity >= bytes) {
        whole = img_.data.get();
      } else if (auto mem = reserve(filtered)) {
        wholeMemory = std::move(*mem);
        wholeBuffer.reset(static_cast<uint8_t*>(std::malloc(bytes)));
        whole = wholeBuffer.get();
      }
      if (whole != nullptr && !inflateExact(std::span<const uint8_t>(run.data.get(), run.size),
                                            std::span<uint8_t>(whole, bytes))) {
        whole = nullptr;
      }
      if (whole == nullptr) {
        wholeBuffer.reset();
        wholeMemory.reset();
      }
    }
    ImageData data(chunks_, length, &run, std::move(staging), maxRow + 1);
    const uint8_t* wholeAt = whole;
    if (whole != nullptr) {
      // The compressed bytes are no longer needed.
      run.data.reset();
      run.memory.reset();
    }

    unsigned maxIndex = 0;
    for (const Pass& pass : passes) {
      if (pass.x0 >= width || pass.y0 >= static_cast<uint32_t>(height_)) continue;
      const size_t pw = (width - pass.x0 + pass.dx - 1) / pass.dx;
      const size_t ph = (static_cast<size_t>(height_) - pass.y0 + pass.dy - 1) / pass.dy;
      const size_t n = rowBytes(pw);
      const uint8_t* prev = zeros->get();
      for (size_t j = 0; j < ph; ++j) {
        const uint8_t* raw = wholeAt;
        if (raw == nullptr) {
          if (auto s = data.need(n + 1); !s) return std::unexpected(s.error());
          raw = data.data();
        }
        if (raw[0] >= png::kFilterCount) return formatError("bad filter type");
        uint8_t* imgRow = img_.row(static_cast<int32_t>(pass.y0 + j * pass.dy));
        uint8_t* cur = direct ? imgRow : rows[j & 1].get();
        png::unfilterRow(raw[0], raw + 1, prev, cur, n, filterBpp);
        if (wholeAt != nullptr) {
          wholeAt += n + 1;
        } else {
          data.consume(n + 1);
        }
        prev = cur;
        const uint8_t* result = cur;
        if (!direct) {
          uint8_t* dst = interlaced_ ? passRow.get() : imgRow;
          if (layout.convert != nullptr) {
            layout.convert(cur, dst, pw, key_);
          } else {
            std::memcpy(dst, cur, n);
          }
          if (interlaced_) {
            scatter(pixelBytes, dst, imgRow + pass.x0 * pixelBytes, pw, pass.dx);
          }
          result = dst;
        }
        if (trackIndex) maxIndex = std::max<unsigned>(maxIndex, maxByte(result, pw));
      }
    }
    if (whole == nullptr) {
      if (auto s = data.finish(); !s) return std::unexpected(s.error());
    }
    if (trackIndex && maxIndex >= paletteLen_) {
      for (unsigned i = paletteLen_; i <= maxIndex; ++i) palette_[i] = {0, 0, 0, 255};
      paletteLen_ = maxIndex + 1;
    }
    return whole != nullptr ? run.next : data.next();
  }

  std::expected<Image, Error> finishImage() {
    if (img_.model == PixelModel::Indexed8) {
      img_.palette.form = PaletteForm::Straight8;
      img_.palette.entries.assign(palette_.begin(), palette_.begin() + paletteLen_);
    }
    return std::move(img_);
  }

  Chunks chunks_;
  const CodecContext& ctx_;
  Stage stage_ = Stage::Start;
  int32_t width_ = 0, height_ = 0;
  uint8_t depth_ = 0, colorType_ = 0;
  bool interlaced_ = false;
  size_t bitsPerPixel_ = 0;
  std::array<PaletteEntry, 256> palette_{};
  uint32_t paletteLen_ = 0;
  Key key_;
  bool keyed_ = false;
  Image img_;
};

}  // namespace

std::expected<Image, Error> decodePng(Reader& r, const CodecContext& ctx) {
  Decoder d(r, ctx);
  return d.run();
}

}  // namespace imgbatch
