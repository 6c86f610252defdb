#include "imageio/zlib_stream.h"

#include "imageio/helper_pool.h"
#include "support/helper_servers.h"

#include <gtest/gtest.h>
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

TEST(ZlibStream, DeflaterStreamOfOnePieceIsZlibsOwn) {
  constexpr size_t kPiece = Deflater::kDeflatePiece;
  for (size_t n : {size_t{0}, size_t{1}, size_t{70'000}, kPiece}) {
    SCOPED_TRACE(n);
    const auto data = sampleData(n);
    std::vector<uint8_t> expected(compressBound(n));
    uLongf len = expected.size();
    ASSERT_EQ(compress2(expected.data(), &len, data.data(), n, 6), Z_OK);
    expected.resize(len);
    EXPECT_EQ(deflateWithHelpers(data, 4099, 0), expected);
  }
}

TEST(ZlibStream, DeflaterPiecesGiveTheSameBytesWithAnyNumberOfHelpers) {
  constexpr size_t kPiece = Deflater::kDeflatePiece;
  // Matches reach back across every piece boundary: the text repeats every 20000 bytes.
  std::vector<uint8_t> repeating(5 * kPiece + 1234);
  const auto unit = sampleData(20'000);
  for (size_t i = 0; i < repeating.size(); ++i) repeating[i] = unit[i % unit.size()];
  for (const auto& data : {sampleData(kPiece + 1), repeating}) {
    SCOPED_TRACE(data.size());
    const auto alone = deflateWithHelpers(data, data.size(), 0);
    EXPECT_EQ(deflateWithHelpers(data, 4099, 0), alone);
    EXPECT_EQ(deflateWithHelpers(data, 65536, 1), alone);
    EXPECT_EQ(deflateWithHelpers(data, 777, 3), alone);
    auto back = inflatePieces(alone, 1 << 16, 1 << 16);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, data);
    // The window primes each piece: the repeating text costs little more than in one stream.
    std::vector<uint8_t> one(compressBound(data.size()));
    uLongf len = one.size();
    ASSERT_EQ(compress2(one.data(), &len, data.data(), data.size(), 6), Z_OK);
    EXPECT_LT(alone.size(), len + len / 100 + 64);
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
