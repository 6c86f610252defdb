// Hand-built JPEG streams: the acceptance rules of the segment reader and every refusal text.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& out, std::initializer_list<int> bytes) {
  for (int v : bytes) out.push_back(static_cast<uint8_t>(v));
}
void put(Bytes& out, const Bytes& bytes) {
  for (uint8_t v : bytes) out.push_back(v);
}

// A stream made of segments: FF, marker, 16-bit length, payload.
struct Jpg {
  Bytes b;
  Jpg() { put(b, {0xff, 0xd8}); }
  Jpg& seg(uint8_t marker, const Bytes& payload) {
    const size_t len = payload.size() + 2;
    put(b, {0xff, marker, static_cast<int>(len >> 8), static_cast<int>(len & 0xff)});
    put(b, payload);
    return *this;
  }
  Jpg& raw(const Bytes& bytes) {
    put(b, bytes);
    return *this;
  }
  Jpg& eoi() { return raw({0xff, 0xd9}); }
};

Bytes dqt(uint8_t pqtq = 0x00) {
  Bytes p((pqtq >> 4) == 1 ? 129 : 65, 1);
  p[0] = pqtq;
  return p;
}
// One component (id 1), or three (ids 1, 2, 3) with the given factors.
Bytes sof(int w, int h, const Bytes& factors = {0x11}, uint8_t precision = 8) {
  Bytes p;
  put(p, {precision, h >> 8, h & 0xff, w >> 8, w & 0xff, static_cast<int>(factors.size())});
  for (size_t i = 0; i < factors.size(); ++i) put(p, {static_cast<int>(i + 1), factors[i], 0});
  return p;
}
// A table with a single one-bit code "0" for `symbol`.
Bytes dht(uint8_t tcth, uint8_t symbol) {
  Bytes p(18, 0);
  p[0] = tcth;
  p[1] = 1;
  p[17] = symbol;
  return p;
}
// Scan header over the listed component ids, tables 0/0, with the given spectral fields.
Bytes sos(const Bytes& ids, uint8_t ss = 0, uint8_t se = 63, uint8_t ahal = 0, uint8_t tables = 0) {
  Bytes p{static_cast<uint8_t>(ids.size())};
  for (uint8_t id : ids) put(p, {id, tables});
  put(p, {ss, se, ahal});
  return p;
}

// SOI, DQT, SOF0 (8x8 grey or as given), DC and AC tables with code "0" for symbol 0.
Jpg baseline(int w = 8, int h = 8, uint8_t sofMarker = 0xc0) {
  Jpg j;
  j.seg(0xdb, dqt())
      .seg(sofMarker, sof(w, h))
      .seg(0xc4, dht(0x00, 0x00))
      .seg(0xc4, dht(0x10, 0x00));
  return j;
}

// Each 8x8 block of the tables above is the bits "00": DC difference 0, then end of block.
// 0x3f holds one such block padded with ones, 0x0f two.

struct Case {
  const char* name;
  Bytes file;
  const char* error;  // nullptr: decodes
};

std::vector<Case> cases() {
  const std::string f = "invalid JPEG format: ";
  std::vector<Case> v;
  auto add = [&](const char* name, const Jpg& j, const char* e) { v.push_back({name, j.b, e}); };

  add("minimal baseline", baseline().seg(0xda, sos({1})).raw({0x3f}).eoi(), nullptr);
  add("extended sequential with 16-bit quantiser",
      Jpg()
          .seg(0xdb, dqt(0x10))
          .seg(0xc1, sof(8, 8))
          .seg(0xc4, dht(0x00, 0))
          .seg(0xc4, dht(0x12, 0))
          .seg(0xda, sos({1}, 0, 63, 0, 0x02))
          .raw({0x3f})
          .eoi(),
      nullptr);
  add("restart markers with fill bytes",
      baseline(24, 8)
          .seg(0xdd, {0, 1})
          .seg(0xda, sos({1}))
          .raw({0x3f, 0xff, 0xd0, 0x3f, 0xff, 0xff, 0xd1, 0x3f})
          .eoi(),
      nullptr);
  add("trailing data after the scan skipped",
      baseline().seg(0xda, sos({1})).raw({0x3f, 1, 2}).eoi(), nullptr);

  v.push_back({"five bytes", {0xff, 0xd8, 0, 0, 0}, "unexpected EOF"});
  add("ends inside a segment", Jpg().raw({0xff, 0xdb, 0x00, 0x43, 0x00}), "unexpected EOF");
  add("ends before EOI", baseline().seg(0xda, sos({1})).raw({0x3f}), "unexpected EOF");
  add("short segment length", Jpg().raw({0xff, 0xe1, 0x00, 0x01}),
      "invalid JPEG format: short segment length");
  add("unknown marker below C0", Jpg().seg(0x01, {}), "invalid JPEG format: unknown marker");
  add("lossless frame", Jpg().seg(0xc3, sof(8, 8)), "unsupported JPEG feature: unknown marker");
  add("arithmetic frame", Jpg().seg(0xc9, sof(8, 8)), "unsupported JPEG feature: unknown marker");
  add("second SOI", Jpg().seg(0xd8, {}), "unsupported JPEG feature: unknown marker");
  add("DNL", baseline().seg(0xdc, {0, 8}), "unsupported JPEG feature: unknown marker");

  add("multiple SOF", baseline().seg(0xc0, sof(8, 8)), "invalid JPEG format: multiple SOF markers");
  add("two components", Jpg().seg(0xc0, sof(8, 8, {0x11, 0x11})),
      "unsupported JPEG feature: number of components");
  add("12-bit", Jpg().seg(0xc1, sof(8, 8, {0x11}, 12)), "unsupported JPEG feature: precision");
  {
    Bytes p = sof(8, 8);
    p[5] = 3;
    add("count byte disagrees", Jpg().seg(0xc0, p), "invalid JPEG format: SOF has wrong length");
  }
  {
    Bytes p = sof(8, 8, {0x11, 0x11, 0x11});
    p[9] = 1;
    add("repeated component id", Jpg().seg(0xc0, p),
        "invalid JPEG format: repeated component identifier");
  }
  {
    Bytes p = sof(8, 8);
    p[8] = 4;
    add("Tq 4", Jpg().seg(0xc0, p), "invalid JPEG format: bad Tq value");
  }
  add("factor 5", Jpg().seg(0xc0, sof(8, 8, {0x51})),
      "invalid JPEG format: luma/chroma subsampling ratio");
  add("factor 0", Jpg().seg(0xc0, sof(8, 8, {0x10})),
      "invalid JPEG format: luma/chroma subsampling ratio");
  add("factor 3", Jpg().seg(0xc0, sof(8, 8, {0x31})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("luma vertical 4", Jpg().seg(0xc0, sof(8, 8, {0x14, 0x11, 0x11})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("chroma finer than luma", Jpg().seg(0xc0, sof(8, 8, {0x11, 0x21, 0x21})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("chroma planes differ", Jpg().seg(0xc0, sof(8, 8, {0x22, 0x11, 0x21})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("4 components 2x1", Jpg().seg(0xc0, sof(8, 8, {0x21, 0x11, 0x11, 0x21})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");
  add("4 components K differs", Jpg().seg(0xc0, sof(8, 8, {0x22, 0x11, 0x11, 0x11})),
      "unsupported JPEG feature: luma/chroma subsampling ratio");

  add("Pq 2", Jpg().seg(0xdb, dqt(0x20)), "invalid JPEG format: bad Pq value");
  add("DQT Tq 4", Jpg().seg(0xdb, dqt(0x04)), "invalid JPEG format: bad Tq value");
  add("DQT too short", Jpg().seg(0xdb, Bytes(10, 0)), "invalid JPEG format: DQT has wrong length");

  add("Tc 2", Jpg().seg(0xc4, dht(0x20, 0)), "invalid JPEG format: bad Tc value");
  add("Th 4", Jpg().seg(0xc4, dht(0x04, 0)), "invalid JPEG format: bad Th value");
  add("Th 2 in baseline", Jpg().seg(0xc0, sof(8, 8)).seg(0xc4, dht(0x02, 0)),
      "invalid JPEG format: bad Th value");
  add("DHT shorter than counts", Jpg().seg(0xc4, Bytes(10, 0)),
      "invalid JPEG format: DHT has wrong length");
  {
    Bytes p = dht(0x00, 0);
    p[1] = 5;  // five codes, one symbol present
    add("DHT missing symbols", Jpg().seg(0xc4, p), "invalid JPEG format: DHT has wrong length");
  }
  add("DHT no codes", Jpg().seg(0xc4, Bytes(17, 0)),
      "invalid JPEG format: Huffman table has zero length");
  {
    Bytes p(17, 0);
    p[15] = 2;
    p[16] = 255;
    p.resize(17 + 257, 0);
    add("DHT 257 codes", Jpg().seg(0xc4, p),
        "invalid JPEG format: Huffman table has excessive length");
  }
  add("DRI 3 bytes", Jpg().seg(0xdd, {0, 1, 2}), "invalid JPEG format: DRI has wrong length");

  add("scan before frame", Jpg().seg(0xda, sos({1})), "invalid JPEG format: missing SOF marker");
  add("SOS 5 bytes", baseline().seg(0xda, {1, 1, 0, 0, 63}),
      "invalid JPEG format: SOS has wrong length");
  add("SOS longer than components", baseline().seg(0xda, sos({1, 2})),
      "invalid JPEG format: SOS has wrong length");
  add("SOS count disagrees", baseline().seg(0xda, {2, 1, 0, 0, 63, 0}),
      "invalid JPEG format: SOS length inconsistent with number of components");
  add("unknown selector", baseline().seg(0xda, sos({9})),
      "invalid JPEG format: unknown component selector");
  add("repeated selector", Jpg().seg(0xc0, sof(8, 8, {0x11, 0x11, 0x11})).seg(0xda, sos({1, 1})),
      "invalid JPEG format: repeated component selector");
  add("Td 2 in baseline", baseline().seg(0xda, sos({1}, 0, 63, 0, 0x20)),
      "invalid JPEG format: bad Td value");
  add("Td 4", baseline(8, 8, 0xc1).seg(0xda, sos({1}, 0, 63, 0, 0x40)),
      "invalid JPEG format: bad Td value");
  add("Ta 2 in baseline", baseline().seg(0xda, sos({1}, 0, 63, 0, 0x02)),
      "invalid JPEG format: bad Ta value");
  add("MCU of 24 blocks",
      Jpg().seg(0xc0, sof(64, 16, {0x42, 0x42, 0x42})).seg(0xda, sos({1, 2, 3})),
      "invalid JPEG format: total sampling factors too large");

  add("DC band with AC", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 5)),
      "invalid JPEG format: bad spectral selection bounds");
  add("band past 63", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 1, 64)),
      "invalid JPEG format: bad spectral selection bounds");
  add("band reversed", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 5, 2)),
      "invalid JPEG format: bad spectral selection bounds");
  add("interleaved AC", Jpg().seg(0xc2, sof(8, 8, {0x11, 0x11, 0x11})).seg(0xda, sos({1, 2}, 1, 5)),
      "invalid JPEG format: progressive AC coefficients for more than one component");
  add("Ah not Al+1", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0, 0x20)),
      "invalid JPEG format: bad successive approximation values");
  add("Al 14", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0, 0x0e)),
      "invalid JPEG format: bad successive approximation values");
  add("refinement before first scan", baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0, 0x10)),
      "invalid JPEG format: bad successive approximation values");
  add("first scan repeated",
      baseline(8, 8, 0xc2).seg(0xda, sos({1}, 0, 0)).raw({0x7f}).seg(0xda, sos({1}, 0, 0)),
      "invalid JPEG format: bad successive approximation values");

  add("table never defined", baseline().seg(0xda, sos({1}, 0, 63, 0, 0x10)).raw({0x3f}).eoi(),
      "invalid JPEG format: uninitialized Huffman table");
  add("no code matches", baseline().seg(0xda, sos({1})).raw({0xff, 0, 0xff, 0, 0xff, 0}).eoi(),
      "invalid JPEG format: bad Huffman code");
  add("DC category 17",
      Jpg()
          .seg(0xdb, dqt())
          .seg(0xc0, sof(8, 8))
          .seg(0xc4, dht(0x00, 17))
          .seg(0xc4, dht(0x10, 0))
          .seg(0xda, sos({1}))
          .raw({0, 0})
          .eoi(),
      "unsupported JPEG feature: excessive DC component");
  // Runs of 15 zeros, each followed by a coefficient: the fourth lands past position 63.
  add("run past the block",
      Jpg()
          .seg(0xdb, dqt())
          .seg(0xc0, sof(8, 8))
          .seg(0xc4, dht(0x00, 0))
          .seg(0xc4, dht(0x10, 0xf1))
          .seg(0xda, sos({1}))
          .raw({0x2a, 0xff, 0x00})
          .eoi(),
      "invalid JPEG format: too many coefficients");
  add("data ends at EOF", baseline().seg(0xda, sos({1})),
      "invalid JPEG format: short Huffman data");
  add("data ends at a marker", baseline().seg(0xda, sos({1})).eoi(),
      "invalid JPEG format: missing 0xff00 sequence");
  add("second block cut by a marker", baseline(16, 8).seg(0xda, sos({1})).raw({0x3f}).eoi(),
      "invalid JPEG format: missing 0xff00 sequence");
  add("wrong restart number",
      baseline(16, 8).seg(0xdd, {0, 1}).seg(0xda, sos({1})).raw({0x3f, 0xff, 0xd5, 0x3f}).eoi(),
      "invalid JPEG format: bad RST marker");
  add("no scan", baseline().eoi(), "invalid JPEG format: missing SOS marker");
  // DC first scan, AC first scan at Al 1, then an AC refinement whose symbol has size 2.
  add("refinement symbol of size 2",
      Jpg()
          .seg(0xdb, dqt())
          .seg(0xc2, sof(8, 8))
          .seg(0xc4, dht(0x00, 0))
          .seg(0xc4, dht(0x10, 0))
          .seg(0xc4, dht(0x11, 0x02))
          .seg(0xda, sos({1}, 0, 0))
          .raw({0x7f})
          .seg(0xda, sos({1}, 1, 63, 0x01))
          .raw({0x7f})
          .seg(0xda, sos({1}, 1, 63, 0x10, 0x01))
          .raw({0x00, 0x00})
          .eoi(),
      "invalid JPEG format: unexpected Huffman code");
  return v;
}

TEST(JpegDecoderErrors, StreamsAcceptedOrRefusedWithTheirText) {
  for (const Case& c : cases()) {
    auto img = test::decodeBytes(c.file);
    if (c.error == nullptr) {
      ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().text;
      EXPECT_EQ(img->model, PixelModel::Gray8) << c.name;
      for (int y = 0; y < img->height(); ++y) {
        for (int x = 0; x < img->width(); ++x) ASSERT_EQ(img->row(y)[x], 128) << c.name;
      }
    } else {
      ASSERT_FALSE(img.has_value()) << c.name;
      EXPECT_EQ(img.error().text, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace imgbatch
