#include "imageio/zlib_stream.h"

#include "imageio/helper_pool.h"
#include "imageio/png/encoder.h"
#include "imageio/tiff/encoder.h"
#include "support/helper_servers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace imgbatch {
namespace {

std::vector<uint8_t> sampleData(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t seed = 7;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Runs and noise, so the stream has both matches and literals.
    v[i] = (i / 97) % 3 == 0 ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>(i / 13);
  }
  return v;
}

// Inflates `in` feeding `inStep` bytes and offering `outStep` bytes of room at a time.
std::expected<std::vector<uint8_t>, Error> inflatePieces(const std::vector<uint8_t>& in,
                                                         size_t inStep, size_t outStep) {
  Inflater inf;
  std::vector<uint8_t> out;
  std::vector<uint8_t> room(outStep);
  size_t fed = 0;
  for (int guard = 0; guard < 10'000'000; ++guard) {
    if (inf.remainingInput() == 0 && fed < in.size()) {
      const size_t k = std::min(inStep, in.size() - fed);
      inf.setInput(std::span<const uint8_t>(in.data() + fed, k));
      fed += k;
    }
    auto step = inf.inflate(room);
    if (!step) return std::unexpected(step.error());
    out.insert(out.end(), room.begin(), room.begin() + step->produced);
    if (step->streamEnd) return out;
    if (step->produced == 0 && inf.remainingInput() == 0 && fed == in.size()) {
      return fail("input ended before the stream");
    }
  }
  return fail("no progress");
}

std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(ZlibStream, RoundTripInAnyPieces) {
  const auto data = sampleData(300'000);
  auto packed = zlibCompress(data, 6);
  ASSERT_TRUE(packed.has_value());
  // zlib's own inflate is the independent check of the compressed form.
  std::vector<uint8_t> ref(data.size());
  uLongf refLen = ref.size();
  ASSERT_EQ(uncompress(ref.data(), &refLen, packed->data(), packed->size()), Z_OK);
  ASSERT_EQ(refLen, data.size());
  EXPECT_EQ(ref, data);

  for (auto [inStep, outStep] : {std::pair<size_t, size_t>{1, 1},
                                 {7, 13},
                                 {4096, 65536},
                                 {packed->size(), data.size() + 10}}) {
    SCOPED_TRACE(std::to_string(inStep) + "/" + std::to_string(outStep));
    auto got = inflatePieces(*packed, inStep, outStep);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, data);
  }
}

TEST(ZlibStream, InflaterStopsAtStreamEndAndCountsInput) {
  auto packed = *zlibCompress(sampleData(1000), 6);
  const size_t streamLen = packed.size();
  packed.insert(packed.end(), {1, 2, 3});  // whatever follows the stream is left alone
  Inflater inf;
  inf.setInput(packed);
  std::vector<uint8_t> out(2000);
  auto step = inf.inflate(out);
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->streamEnd);
  EXPECT_EQ(step->produced, 1000u);
  EXPECT_TRUE(inf.finished());
  EXPECT_EQ(inf.remainingInput(), 3u);
  EXPECT_EQ(inf.totalIn(), streamLen);
  auto again = inf.inflate(out);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->streamEnd);
  EXPECT_EQ(again->produced, 0u);
}

// Each fault is told apart by where it lies (header, deflate data, checksum after the last
// block), however the input and the room for output are cut.
TEST(ZlibStream, FaultTexts) {
  auto good = *zlibCompress(sampleData(5000), 6);
  auto badSum = good;
  badSum.back() ^= 0x01;
  // Several blocks, the checksum's first byte wrong.
  auto longBadSum = *zlibCompress(sampleData(300'000), 6);
  longBadSum[longBadSum.size() - 4] ^= 0x80;
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string text;
  } cases[] = {
      {"header check", bytes({0x78, 0x9d, 0x03, 0x00}), "zlib: invalid header"},
      {"method", bytes({0x79, 0x18, 0x03, 0x00}), "zlib: invalid header"},
      {"window size", bytes({0x88, 0x98, 0x03, 0x00}), "zlib: invalid header"},
      {"preset dictionary", bytes({0x78, 0xbb, 0, 0, 0, 1, 0x03, 0x00}),
       "zlib: invalid dictionary"},
      // Final block of the reserved type 3, in the first byte after the header.
      {"block type", bytes({0x78, 0x9c, 0x07, 0x00}), "flate: corrupt input before offset 1"},
      // Stored block whose length and its complement disagree, found after 5 bytes.
      {"stored lengths", bytes({0x78, 0x9c, 0x01, 0x05, 0x00, 0x05, 0x00, 'a'}),
       "flate: corrupt input before offset 5"},
      // A complete stored block that is not the last, then the reserved type.
      {"block type after a block", bytes({0x78, 0x01, 0x00, 0x01, 0x00, 0xfe, 0xff, 'a', 0x07}),
       "flate: corrupt input before offset 7"},
      // Final stored block of four bytes whose lengths disagree: as long as a checksum.
      {"final stored lengths after a block",
       bytes({0x78, 0x01, 0x00, 0x01, 0x00, 0xfe, 0xff, 'a', 0x01, 0x01, 0x00, 0xff, 0xfe}),
       "flate: corrupt input before offset 11"},
      {"checksum", badSum, "zlib: invalid checksum"},
      {"checksum after many blocks", longBadSum, "zlib: invalid checksum"},
      // An empty final stored block; the checksum of nothing is 1.
      {"checksum of nothing", bytes({0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff, 0, 0, 0, 2}),
       "zlib: invalid checksum"},
  };
  for (const Case& c : cases) {
    for (auto [inStep, outStep] : {std::pair<size_t, size_t>{c.in.size(), 1 << 20},
                                   {1, 1 << 20},
                                   {1, 1},
                                   {c.in.size(), 1}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(inStep) + "/" +
                   std::to_string(outStep));
      auto got = inflatePieces(c.in, inStep, outStep);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.text);
      EXPECT_EQ(got.error().kind, ErrorKind::Format);
    }
  }
  // The same streams intact inflate.
  auto goodNothing = bytes({0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff, 0, 0, 0, 1});
  for (const auto* in : {&good, &goodNothing}) {
    auto got = inflatePieces(*in, 1, 1);
    EXPECT_TRUE(got.has_value()) << got.error().text;
  }
}

TEST(ZlibStream, OutputBeforeAFaultIsDeliveredFirst) {
  // A stored block "hello", then a block of the reserved type.
  const auto in =
      bytes({0x78, 0x9c, 0x00, 0x05, 0x00, 0xfa, 0xff, 'h', 'e', 'l', 'l', 'o', 0x07, 0x00});
  Inflater inf;
  inf.setInput(in);
  std::vector<uint8_t> out(100);
  auto first = inf.inflate(out);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->produced, 5u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
  auto second = inf.inflate(out);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "flate: corrupt input before offset 11");
  // The fault stays.
  EXPECT_FALSE(inf.inflate(out).has_value());
}

TEST(ZlibStream, InflateWholeTakesOnlyAWholeValidStreamThatFits) {
  const auto data = sampleData(100'000);
  const auto good = *zlibCompress(data, 6);
  auto withTail = good;
  withTail.insert(withTail.end(), {1, 2, 3});
  auto badSum = good;
  badSum.back() ^= 0x01;
  auto badData = good;
  badData[good.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t room;
    std::optional<size_t> produced;
  } cases[] = {
      {"exact room", good, data.size(), data.size()},
      {"more room", good, data.size() + 100, data.size()},
      {"bytes after the stream", withTail, data.size(), data.size()},
      {"too little room", good, data.size() - 1, std::nullopt},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 5), data.size(), std::nullopt},
      {"checksum", badSum, data.size(), std::nullopt},
      {"corrupt data", badData, data.size(), std::nullopt},
      {"preset dictionary", bytes({0x78, 0xbb, 0, 0, 0, 1, 0x03, 0x00}), 10, std::nullopt},
      {"empty", {}, 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.room);
    const auto got = inflateWhole(c.in, out);
    EXPECT_EQ(got, c.produced);
    if (got) {
      out.resize(*got);
      EXPECT_EQ(out, data);
    }
  }
}

// Only a stream that is the whole input and fills the whole output: bytes after it, or fewer
// bytes than the room, are refused as much as a fault.
TEST(ZlibStream, InflateExactTakesOnlyTheWholeInputAndFillsTheWholeOutput) {
  const auto data = sampleData(100'000);
  const auto good = *zlibCompress(data, 6);
  auto withTail = good;
  withTail.push_back(0);
  auto badSum = good;
  badSum.back() ^= 0x01;
  const struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t room;
    bool ok;
  } cases[] = {
      {"exact", good, data.size(), true},
      {"more room", good, data.size() + 1, false},
      {"less room", good, data.size() - 1, false},
      {"byte after the stream", withTail, data.size(), false},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), data.size(), false},
      {"checksum", badSum, data.size(), false},
      {"empty", {}, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.room);
    EXPECT_EQ(inflateExact(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, data);
    }
  }
}

TEST(ZlibStream, DeflaterEmitsFullBuffersThenTheRest) {
  const auto data = sampleData(200'000);
  std::vector<size_t> sizes;
  std::vector<uint8_t> packed;
  Deflater d(6, 1000, [&](std::span<const uint8_t> b) -> Status {
    sizes.push_back(b.size());
    packed.insert(packed.end(), b.begin(), b.end());
    return {};
  });
  ASSERT_TRUE(d.write(std::span(data).first(12345)).has_value());
  ASSERT_TRUE(d.write(std::span(data).subspan(12345)).has_value());
  ASSERT_TRUE(d.finish().has_value());
  ASSERT_GE(sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1000u);
  EXPECT_LE(sizes.back(), 1000u);
  std::vector<uint8_t> back(data.size());
  uLongf len = back.size();
  ASSERT_EQ(uncompress(back.data(), &len, packed.data(), packed.size()), Z_OK);
  EXPECT_EQ(back, data);
}

TEST(ZlibStream, DeflaterPassesOnEmitFaults) {
  Deflater d(6, 64, [](std::span<const uint8_t>) -> Status { return fail("write: disk full"); });
  const auto data = sampleData(100'000);
  Status s = d.write(data);
  if (s) s = d.finish();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "write: disk full");
}

// The stream Deflater::run makes of `data`, written in pieces of `step`, with `helpers` threads
// serving the pool.
std::vector<uint8_t> deflateWithHelpers(const std::vector<uint8_t>& data, size_t step,
                                        int helpers) {
  HelperPool pool;
  Servers servers(pool, helpers);
  std::vector<uint8_t> packed;
  Deflater d(6, 32768, [&](std::span<const uint8_t> b) -> Status {
    packed.insert(packed.end(), b.begin(), b.end());
    return {};
  });
  Status s = d.run(
      [&]() -> Status {
        // Every helper has joined before the first byte.
        while (pool.idle() != 0) std::this_thread::yield();
        for (size_t at = 0; at < data.size(); at += step) {
          if (auto w = d.write(std::span(data).subspan(at, std::min(step, data.size() - at))); !w) {
            return w;
          }
        }
        return {};
      },
      &pool);
  EXPECT_TRUE(s.has_value());
  return packed;
}

// The stream Deflater::runFilled makes of `data`, each piece's bytes copied in by the thread that
// compresses it, with `helpers` threads serving the pool, run until one of them took part. Every
// byte must be asked for once.
std::vector<uint8_t> deflateFilled(const std::vector<uint8_t>& data, int helpers) {
  HelperPool pool;
  Servers servers(pool, helpers);
  std::vector<uint8_t> packed;
  const bool joined = runUntilJoined(pool, helpers, [&] {
    packed.clear();
    std::vector<std::atomic<int>> asked(data.size());
    Deflater d(6, 32768, [&](std::span<const uint8_t> b) -> Status {
      packed.insert(packed.end(), b.begin(), b.end());
      return {};
    });
    const Status s = d.runFilled(
        data.size(),
        [&](uint64_t offset, std::span<uint8_t> out) {
          EXPECT_LE(offset + out.size(), data.size());
          for (size_t i = 0; i < out.size() && offset + i < data.size(); ++i) {
            out[i] = data[offset + i];
            asked[offset + i].fetch_add(1);
          }
        },
        &pool);
    EXPECT_TRUE(s.has_value());
    for (size_t i = 0; i < asked.size(); ++i) {
      if (asked[i].load() != 1) {
        ADD_FAILURE() << "byte " << i << " asked for " << asked[i].load() << " times";
        break;
      }
    }
    return !::testing::Test::HasFailure();
  });
  EXPECT_TRUE(joined);
  return packed;
}

// What libdeflate writes for `data` in one call, zlib-framed (raw: without the frame).
std::vector<uint8_t> libdeflateOnce(std::span<const uint8_t> data, int level, bool raw = false) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, data.size()));
  const size_t n =
      raw ? libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size())
          : libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

std::vector<uint8_t> noise(size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = 88172645463325252ull;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

TEST(ZlibStream, DeflaterStreamOfOnePieceIsLibdeflatesOwn) {
  constexpr size_t kPiece = Deflater::kDeflatePiece;
  for (size_t n : {size_t{0}, size_t{1}, size_t{70'000}, kPiece}) {
    SCOPED_TRACE(n);
    const auto data = sampleData(n);
    EXPECT_EQ(deflateWithHelpers(data, 4099, 0), libdeflateOnce(data, 6));
    EXPECT_EQ(deflateFilled(data, 0), libdeflateOnce(data, 6));
  }
  // The level class in the frame header is libdeflate's too.
  for (int level : {1, 4, 7, 9}) {
    SCOPED_TRACE(level);
    const auto data = sampleData(5000);
    EXPECT_EQ(*zlibCompress(data, level), libdeflateOnce(data, level));
  }
}

TEST(ZlibStream, DeflatePieceLevelEasesOnlyOnBytesThatSpread) {
  std::vector<uint8_t> sixteen(1 << 16);
  for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<uint8_t>((i * 7) % 16);
  // 32 values, evenly: five bits of collision entropy, so one level less, not two.
  std::vector<uint8_t> thirtyTwo(1 << 16);
  for (size_t i = 0; i < thirtyTwo.size(); ++i) thirtyTwo[i] = static_cast<uint8_t>((i * 7) % 32);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int level;
    int want;
  };
  const Case cases[] = {
      {"sixteen values", sixteen, 6, 6},
      {"thirty-two values", thirtyTwo, 6, 5},
      {"noise", noise(1 << 16), 6, 4},
      {"noise at level 9", noise(1 << 16), 9, 7},
      {"noise below level 6", noise(1 << 16), 5, 5},
      {"noise, piece shorter than 4 KiB", noise(4095), 6, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deflatePieceLevel(c.data, c.level), c.want) << c.name;
  }
}

TEST(ZlibStream, DeflaterOfSamples16TakesEachPieceAtItsLevel) {
  // A noisy piece, a smooth one and a noisy last piece: the stream is the pieces at their levels,
  // and the same whatever the number of helpers.
  constexpr size_t kPiece = Deflater::kDeflatePiece;
  std::vector<uint8_t> data = noise(3 * kPiece - 1000);
  for (size_t i = kPiece; i < 2 * kPiece; ++i) data[i] = static_cast<uint8_t>((i / 300) % 16);
  // A level-6 stream of 16-bit samples, with `helpers` serving threads.
  auto deflate = [](std::span<const uint8_t> in, int helpers) {
    HelperPool pool;
    Servers servers(pool, helpers);
    std::vector<uint8_t> packed;
    Deflater d(
        6, 32768,
        [&](std::span<const uint8_t> b) -> Status {
          packed.insert(packed.end(), b.begin(), b.end());
          return {};
        },
        DeflateData::Samples16);
    EXPECT_TRUE(d.run([&] { return d.write(in); }, &pool).has_value());
    return packed;
  };
  const auto alone = deflate(data, 0);
  EXPECT_EQ(deflate(data, 2), alone);
  std::vector<uint8_t> ref(data.size() + 1);
  uLongf refLen = ref.size();
  ASSERT_EQ(uncompress(ref.data(), &refLen, alone.data(), alone.size()), Z_OK);
  ref.resize(refLen);
  EXPECT_EQ(ref, data);
  // The one smooth piece keeps level 6; the noisy ones go down to 4.
  EXPECT_EQ(deflatePieceLevel(std::span(data).subspan(kPiece, kPiece), 6), 6);
  EXPECT_EQ(deflatePieceLevel(std::span(data).first(kPiece), 6), 4);
  // A stream of one noisy piece is libdeflate's own at level 4 inside a level-6 frame.
  const auto one = std::vector<uint8_t>(data.begin(), data.begin() + 100'000);
  const auto packed = deflate(one, 0);
  const auto level6 = libdeflateOnce(one, 6);
  ASSERT_GE(packed.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.begin() + 2),
            std::vector<uint8_t>(level6.begin(), level6.begin() + 2));
  EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 2, packed.end() - 4),
            libdeflateOnce(one, 4, true));
}

TEST(ZlibStream, DeflaterPiecesGiveTheSameBytesWithAnyNumberOfHelpers) {
  constexpr size_t kPiece = Deflater::kDeflatePiece;
  // Matches reach back across every piece boundary: the text repeats every 20000 bytes. Noise
  // makes libdeflate store its blocks, so pieces end on a byte boundary of their own.
  std::vector<uint8_t> repeating(3 * kPiece + 1234);
  const auto unit = sampleData(20'000);
  for (size_t i = 0; i < repeating.size(); ++i) repeating[i] = unit[i % unit.size()];
  for (const auto& data : {sampleData(kPiece + 1), repeating, noise(2 * kPiece + 5)}) {
    SCOPED_TRACE(data.size());
    const auto alone = deflateWithHelpers(data, data.size(), 0);
    EXPECT_EQ(deflateWithHelpers(data, 4099, 0), alone);
    EXPECT_EQ(deflateWithHelpers(data, 65536, 1), alone);
    EXPECT_EQ(deflateWithHelpers(data, 777, 3), alone);
    EXPECT_EQ(deflateFilled(data, 0), alone);
    EXPECT_EQ(deflateFilled(data, 3), alone);
    // zlib reads the pieces as one stream: no piece but the last ends it.
    std::vector<uint8_t> ref(data.size() + 1);
    uLongf refLen = ref.size();
    ASSERT_EQ(uncompress(ref.data(), &refLen, alone.data(), alone.size()), Z_OK);
    ref.resize(refLen);
    EXPECT_EQ(ref, data);
    auto back = inflatePieces(alone, 1 << 16, 1 << 16);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, data);
    // Joining costs at most the empty stored block that ends a piece.
    size_t separate = 6;
    size_t pieces = 0;
    for (size_t at = 0; at < data.size(); at += kPiece, ++pieces) {
      separate +=
          libdeflateOnce(std::span(data).subspan(at, std::min(kPiece, data.size() - at)), 6, true)
              .size();
    }
    EXPECT_LE(alone.size(), separate + 5 * (pieces - 1));
  }
}

// The bit offsets of the last block's header and end in a raw deflate stream, as zlib's inflate
// reports its block boundaries.
DeflateBlockSpan lastBlockByZlib(const std::vector<uint8_t>& raw, size_t outSize) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(outSize + 1);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::vector<uint64_t> boundaries;
  for (;;) {
    const int rc = inflate(&z, Z_BLOCK);
    if ((z.data_type & 128) != 0) boundaries.push_back(z.total_in * 8 - (z.data_type & 7));
    if (rc != Z_OK) {
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  inflateEnd(&z);
  // The boundaries: after each block; the last two enclose the last block.
  boundaries.insert(boundaries.begin(), 0);
  EXPECT_GE(boundaries.size(), 2u);
  if (boundaries.size() < 2) return {};
  return {boundaries[boundaries.size() - 2], boundaries.back()};
}

std::vector<uint8_t> zlibRaw(const std::vector<uint8_t>& data, int level, int strategy,
                             size_t flushEvery, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::vector<uint8_t> out(compressBound(data.size()) + 64 + 16 * (data.size() / flushEvery));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0;; at += flushEvery) {
    const size_t k = std::min(flushEvery, data.size() - at);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(k);
    const bool last = at + k == data.size();
    EXPECT_NE(deflate(&z, last ? Z_FINISH : flush), Z_STREAM_ERROR);
    if (last) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ZlibStream, LastDeflateBlockIsWhereZlibFindsIt) {
  const auto text = sampleData(400'000);
  const auto random = noise(100'000);
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    size_t size;
  } cases[] = {
      {"libdeflate 1", libdeflateOnce(text, 1, true), text.size()},
      {"libdeflate 6", libdeflateOnce(text, 6, true), text.size()},
      {"libdeflate 12", libdeflateOnce(text, 12, true), text.size()},
      {"libdeflate 6 noise", libdeflateOnce(random, 6, true), random.size()},
      {"libdeflate 6 empty", libdeflateOnce({}, 6, true), 0},
      {"libdeflate 6 one byte", libdeflateOnce(std::span(text).first(1), 6, true), 1},
      {"zlib fixed", zlibRaw(text, 6, Z_FIXED, text.size(), Z_NO_FLUSH), text.size()},
      {"zlib stored", zlibRaw(text, 0, Z_DEFAULT_STRATEGY, text.size(), Z_NO_FLUSH), text.size()},
      {"zlib huffman", zlibRaw(text, 6, Z_HUFFMAN_ONLY, text.size(), Z_NO_FLUSH), text.size()},
      // Empty stored and fixed blocks between the others, blocks of every kind ending anywhere.
      {"zlib sync flushes", zlibRaw(text, 6, Z_DEFAULT_STRATEGY, 9999, Z_SYNC_FLUSH), text.size()},
      {"zlib partial flushes", zlibRaw(text, 6, Z_RLE, 3333, Z_PARTIAL_FLUSH), text.size()},
      {"zlib flush last", zlibRaw(text, 6, Z_FIXED, 7, Z_BLOCK), text.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = findLastDeflateBlock(c.raw);
    ASSERT_TRUE(got.has_value());
    const DeflateBlockSpan want = lastBlockByZlib(c.raw, c.size);
    EXPECT_EQ(got->header, want.header);
    EXPECT_EQ(got->end, want.end);
    EXPECT_EQ((got->end + 7) / 8, c.raw.size());
  }
}

TEST(ZlibStream, LastDeflateBlockOfABrokenStreamIsNone) {
  const auto good = libdeflateOnce(sampleData(300'000), 6, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
  } cases[] = {
      {"empty", {}},
      {"reserved block type", bytes({0x07, 0x00})},
      {"stored lengths disagree", bytes({0x01, 0x05, 0x00, 0x05, 0x00, 'a', 'b', 'c', 'd', 'e'})},
      {"stored block runs past the end", bytes({0x01, 0x05, 0x00, 0xfa, 0xff, 'a', 'b'})},
      // Dynamic block whose code length code gives every one of 19 lengths 1 bit.
      {"over-subscribed code lengths",
       bytes({0x05, 0xe0, 0xff, 0x93, 0x24, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24, 0x49, 0x00})},
      {"non-final block, then nothing", bytes({0x02, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(findLastDeflateBlock(c.raw).has_value());
  }
  for (size_t cut : {size_t{1}, size_t{100}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(findLastDeflateBlock(std::span(good).first(cut)).has_value());
  }
}

// The compressed bytes do not depend on the host: these digests are checked on Linux and, with
// the Windows build, under Wine.
// Shading with a texture, so that the compressor finds matches and codes them in several ways.
Image shadedImage(PixelModel model, int32_t w, int32_t h) {
  Image img = *makeImage("", model, Rect{0, 0, w, h});
  const size_t channels = model == PixelModel::StraightRGBA16 ? 8 : 4;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = img.row(y);
    for (int32_t x = 0; x < w; ++x) {
      for (size_t c = 0; c < channels; ++c) {
        const uint32_t v = static_cast<uint32_t>(x * (3 + c) + y * 5) / 4 +
                           static_cast<uint32_t>((x / 7) * (y / 5) + c) % 11;
        p[static_cast<size_t>(x) * channels + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return img;
}

TEST(ZlibStream, CompressedBytesAreTheSameOnEveryHost) {
  MemorySink png, noisyPng, tiff;
  ASSERT_TRUE(writePng(shadedImage(PixelModel::StraightRGBA16, 1100, 600), png).has_value());
  // Noise in the low bytes and a little in the high ones: pieces of 16-bit rows taken at lower
  // levels.
  Image noisy = shadedImage(PixelModel::StraightRGBA16, 700, 420);
  const auto low = noise(static_cast<size_t>(700) * 420 * 4);
  for (int32_t y = 0; y < noisy.height(); ++y) {
    uint16_t* p = noisy.row16(y);
    for (size_t i = 0; i < 700 * 4; ++i) {
      const uint8_t r = low[static_cast<size_t>(y) * 700 * 4 + i];
      p[i] = static_cast<uint16_t>((p[i] + ((r & 15) << 8)) & 0xff00) | r;
    }
  }
  ASSERT_TRUE(writePng(noisy, noisyPng).has_value());
  ASSERT_TRUE(writeTiff(shadedImage(PixelModel::StraightRGBA8, 1500, 1100), tiff).has_value());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t size;
    uint32_t crc;
  } cases[] = {
      {"stream of three pieces", *zlibCompress(sampleData(2 * Deflater::kDeflatePiece + 99), 6),
       1488555, 987234383u},
      {"png", png.data, 208428, 2297068283u},
      {"png of noisy 16-bit samples", noisyPng.data, 2079352, 2937077347u},
      {"tiff", tiff.data, 4585854, 2616735851u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes.size(), c.size);
    EXPECT_EQ(crc32Update(0, c.bytes), c.crc);
  }
}

TEST(ZlibStream, DeflaterFaultsStopEveryThreadAndComeBack) {
  const auto data = sampleData(6 * Deflater::kDeflatePiece);
  HelperPool pool;
  Servers servers(pool, 3);
  struct Case {
    const char* name;
    size_t failAt;  // emits before the emit that fails; SIZE_MAX: produce() fails instead
    bool throws;
  };
  for (const Case c : {Case{"first emit", 0, false}, Case{"later emit", 40, false},
                       Case{"produce", SIZE_MAX, false}, Case{"produce throws", SIZE_MAX, true}}) {
    SCOPED_TRACE(c.name);
    size_t emits = 0;
    Deflater d(6, 32768, [&](std::span<const uint8_t>) -> Status {
      if (emits++ == c.failAt) return fail("write: disk full");
      return {};
    });
    auto produce = [&]() -> Status {
      for (size_t at = 0; at < data.size(); at += 100'000) {
        if (c.failAt == SIZE_MAX && at >= 3 * Deflater::kDeflatePiece) {
          if (c.throws) throw std::bad_alloc();
          return fail("rows: bad");
        }
        if (auto w =
                d.write(std::span(data).subspan(at, std::min<size_t>(100'000, data.size() - at)));
            !w) {
          return w;
        }
      }
      return {};
    };
    if (c.throws) {
      EXPECT_THROW((void)d.run(produce, &pool), std::bad_alloc);
      continue;
    }
    Status s = d.run(produce, &pool);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, c.failAt == SIZE_MAX ? "rows: bad" : "write: disk full");
    if (c.failAt != SIZE_MAX) {
      EXPECT_EQ(emits, c.failAt + 1);
    }
  }
}

TEST(ZlibStream, Crc32) {
  const std::string check = "123456789";
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  EXPECT_EQ(crc32Update(0, all), 0xCBF43926u);
  EXPECT_EQ(crc32Update(crc32Update(0, all.first(4)), all.subspan(4)), 0xCBF43926u);
}

}  // namespace
}  // namespace imgbatch
