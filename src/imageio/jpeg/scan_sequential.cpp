#include <algorithm>
#include <cstring>

#include "imageio/helper_pool.h"
#include "imageio/jpeg/band_pipeline.h"
#include "imageio/jpeg/scan_common.h"

namespace imgbatch::jpeg {

namespace {

// A baseline or extended sequential block. Returns the zigzag index after the last coefficient
// (1 when only the DC coefficient is present), or an error.
IMGBATCH_ALWAYS_INLINE int decodeSequentialBlock(BitReader& br, Bits& b, const HuffTable& dc,
                                                 const HuffTable& ac, int32_t& pred, int16_t* blk) {
  ensure(br, b);
  int32_t diff;
  if (int e = decodeDc(b, dc, diff); e != kOk) return e;
  pred = wrapAdd(pred, diff);
  blk[0] = static_cast<int16_t>(pred);
  int k = 1;
  for (;;) {
    ensure(br, b);
    const uint32_t idx = static_cast<uint32_t>(b.acc >> (64 - kLookBits));
    const int32_t f = ac.fast[idx];
    if (f != 0) {
      k += (f >> 8) & 0xff;
      const int used = f & 0xff;
      b.acc <<= used;
      b.n -= used;
      blk[kZigzagTable[k]] = static_cast<int16_t>(f >> 16);
      if (++k >= 64) break;
      continue;
    }
    const int sym = decodeSymbol(b, ac);
    if (sym < 0) return sym;
    const int r = sym >> 4, s = sym & 15;
    if (s != 0) {
      k += r;
      blk[kZigzagTable[k]] = static_cast<int16_t>(extend(takeBits(b, s), s));
      if (++k >= 64) break;
    } else {
      if (r != 15) break;
      k += 16;  // a run of sixteen zeros; one that runs past the end simply ends the block
      if (k >= 64) {
        k = 64;
        break;
      }
    }
  }
  if (k > 64) return failure(b, kTooMany);
  if (b.n < 0) return kDataEnd;
  return k;
}

// One block of an MCU (or of a run of blocks of a non-interleaved scan).
struct BlockPlan {
  const HuffTable* dc;
  const HuffTable* ac;
  int pred;    // index of the DC predictor
  int ci;      // frame component
  int dx, dy;  // block offset inside the MCU
};

// The largest MCU has 10 blocks; non-interleaved runs use up to 8.
constexpr int kMaxPlan = 10;

// Decodes n blocks into consecutive 64-coefficient slots and records each block's end index. The
// bit state is copied into locals so that it stays in registers; the IDCT runs afterwards, outside
// this loop.
__attribute__((noinline)) int decodeBlocks(BitReader& br, Bits& state, const BlockPlan* plan, int n,
                                           int32_t* pred, int16_t* coefs, uint8_t* ends) {
  Bits b = state;
  for (int j = 0; j < n; ++j) {
    const int k =
        decodeSequentialBlock(br, b, *plan[j].dc, *plan[j].ac, pred[plan[j].pred], coefs + 64 * j);
    if (k < 0) {
      state = b;
      return k;
    }
    ends[j] = static_cast<uint8_t>(k);
  }
  state = b;
  return kOk;
}

// Writes the decoded blocks and clears their coefficients for the next use (all but the DC
// value, which every block sets).
void putBlocks(const Frame& f, IdctFn idct, const BlockPlan* plan, int n, int bx0, int by0,
               bool interleaved, int16_t* coefs, const uint8_t* ends) {
  for (int j = 0; j < n; ++j) {
    const Component& c = f.comp[plan[j].ci];
    const int bx = interleaved ? bx0 * c.h + plan[j].dx : bx0 + plan[j].dx;
    const int by = interleaved ? by0 * c.v + plan[j].dy : by0 + plan[j].dy;
    int16_t* blk = coefs + 64 * j;
    putBlock(c, idct, bx, by, blk, ends[j] == 1);
    if (ends[j] > 1) std::memset(blk, 0, 64 * sizeof(int16_t));
  }
}

// The blocks of a scan in the order it codes them: rows of units, a unit being one block of the
// component in a non-interleaved scan and one MCU in an interleaved one.
struct Layout {
  bool interleaved;
  int unitsPerRow, rows;
  int blocksPerUnit;
  int groupMax;  // units decoded in one call
  BlockPlan plan[kMaxPlan];
};

Layout layoutOf(const Frame& f, const Scan& s, const Tables& t) {
  Layout l{};
  if (s.n == 1) {
    const Component& c = f.comp[s.c[0].ci];
    l = Layout{false, c.vbw, c.vbh, 1, 8, {}};
    for (int j = 0; j < 8; ++j) {
      l.plan[j] = BlockPlan{&t.dcTable(s.c[0].td), &t.acTable(s.c[0].ta), 0, s.c[0].ci, j, 0};
    }
    return l;
  }
  l = Layout{true, f.mcusX, f.mcusY, 0, 1, {}};
  int n = 0;
  for (int i = 0; i < s.n; ++i) {
    const Component& c = f.comp[s.c[i].ci];
    for (int y = 0; y < c.v; ++y) {
      for (int x = 0; x < c.h; ++x) {
        l.plan[n++] = BlockPlan{&t.dcTable(s.c[i].td), &t.acTable(s.c[i].ta), i, s.c[i].ci, x, y};
      }
    }
  }
  l.blocksPerUnit = n;
  return l;
}

// Reads the scan's entropy-coded data unit by unit. The sink says where each group of blocks
// goes (coefs, ends), takes it once decoded (decoded) and hears of each row's start and end.
// Units [first, last) in raster order, `first` the start of a restart interval (or 0) with the
// bit reader there; the sink hears of each row begun and ended within the range.
template <class Sink>
Status readUnits(BitReader& br, Bits& b, const Layout& l, RestartState& rs, int64_t first,
                 int64_t last, Sink& sink) {
  // A frame without width or height has no units, nor rows to place them in.
  if (first >= last) return {};
  int32_t pred[4] = {};
  uint32_t eobrun = 0;
  int row = static_cast<int>(first / l.unitsPerRow), u = static_cast<int>(first % l.unitsPerRow);
  for (int64_t i = first; i < last;) {
    if (u == 0) sink.beginRow(row);
    if (rs.due()) {
      auto nb = restartNow(br, b, rs, pred, &eobrun);
      if (!nb) return std::unexpected(nb.error());
      b = *nb;
    }
    int g = static_cast<int>(std::min<int64_t>(std::min(l.groupMax, l.unitsPerRow - u), last - i));
    if (rs.interval > 0) g = std::min(g, rs.left);
    rs.left -= g;
    const int n = g * l.blocksPerUnit;
    if (int e = decodeBlocks(br, b, l.plan, n, pred, sink.coefs(row, u), sink.ends(row, u));
        e != kOk) {
      return std::unexpected(blockError(br, e));
    }
    sink.decoded(row, u, n);
    i += g;
    u += g;
    if (u == l.unitsPerRow) {
      sink.endRow(row);
      u = 0;
      ++row;
    }
  }
  // The marker that ends the last interval, as the next unit would read it.
  if (last < int64_t{l.rows} * l.unitsPerRow && rs.due()) {
    if (auto nb = restartNow(br, b, rs, pred, &eobrun); !nb) return std::unexpected(nb.error());
  }
  return {};
}

template <class Sink>
Status readScan(Reader& r, const Layout& l, int ri, Sink& sink) {
  BitReader br(r);
  Bits b = br.start();
  RestartState rs{ri, ri};
  if (auto s = readUnits(br, b, l, rs, 0, int64_t{l.rows} * l.unitsPerRow, sink); !s) return s;
  br.commit(b);
  return {};
}

// Each group of blocks is transformed as soon as it is decoded.
struct DirectSink {
  const Frame& f;
  const Layout& l;
  IdctFn idct;
  // A spare block after the last slot absorbs a run past the end of the block.
  alignas(32) int16_t blocks[(kMaxPlan + 1) * 64] = {};
  uint8_t endIndex[kMaxPlan] = {};

  void beginRow(int) {}
  void endRow(int) {}
  int16_t* coefs(int, int) { return blocks; }
  uint8_t* ends(int, int) { return endIndex; }
  void decoded(int row, int u, int n) {
    putBlocks(f, idct, l.plan, n, u, row, l.interleaved, blocks, endIndex);
  }
};

// Rows are gathered in bands whose samples other threads may produce while the next band is read.
struct BandSink {
  const Layout& l;
  BandPipeline& pipe;
  int bandRows;
  BandPipeline::Buffer* buf = nullptr;

  size_t blockAt(int row, int u) const {
    return (static_cast<size_t>(row % bandRows) * static_cast<size_t>(l.unitsPerRow) +
            static_cast<size_t>(u)) *
           static_cast<size_t>(l.blocksPerUnit);
  }
  void beginRow(int row) {
    if (buf == nullptr) buf = pipe.acquire();
    (void)row;
  }
  void endRow(int row) {
    if ((row + 1) % bandRows == 0 || row + 1 == l.rows) {
      pipe.publish(buf, row / bandRows);
      buf = nullptr;
    }
  }
  int16_t* coefs(int row, int u) { return buf->coefs + 64 * blockAt(row, u); }
  uint8_t* ends(int row, int u) { return buf->ends + blockAt(row, u); }
  void decoded(int, int, int) {}
};

// The samples of one band of rows.
void reconstructBand(const Frame& f, const Layout& l, IdctFn idct, int bandRows,
                     const BandPipeline::Buffer& b) {
  const int row0 = b.band * bandRows, row1 = std::min(row0 + bandRows, l.rows);
  int16_t* coefs = b.coefs;
  const uint8_t* ends = b.ends;
  const int n = l.blocksPerUnit;
  for (int row = row0; row < row1; ++row) {
    if (l.interleaved) {
      for (int u = 0; u < l.unitsPerRow; ++u, coefs += 64 * n, ends += n) {
        putBlocks(f, idct, l.plan, n, u, row, true, coefs, ends);
      }
    } else {
      for (int u = 0; u < l.unitsPerRow; u += 8) {
        const int g = std::min(8, l.unitsPerRow - u);
        putBlocks(f, idct, l.plan, g, u, row, false, coefs, ends);
        coefs += 64 * g;
        ends += g;
      }
    }
  }
}

// Bands of about this many bytes of coefficients: they stay in the cache of the thread that reads
// them and are many enough to keep the helpers busy.
constexpr size_t kBandBytes = size_t{192} << 10;
// Helpers that reconstruct bands behind the reading thread; reading the entropy-coded data takes
// longer than the transforms, so a few keep up with it.
constexpr int kReconstructHelpers = 2;
// Scans of fewer bands than this are not shared.
constexpr int kShareFromBands = 3;

}  // namespace

Status decodeSequentialPart(Reader& r, Frame& f, const Scan& s, const Tables& t, int ri,
                            int64_t first, int64_t last) {
  const Layout l = layoutOf(f, s, t);
  DirectSink sink{f, l, bestIdct()};
  BitReader br(r);
  Bits b = br.start();
  RestartState rs{ri, ri, ri > 0 ? static_cast<int>(first / ri % 8) : 0};
  return readUnits(br, b, l, rs, first, last, sink);
}

int64_t sequentialUnits(const Frame& f, const Scan& s) {
  if (s.n == 1) {
    const Component& c = f.comp[s.c[0].ci];
    return static_cast<int64_t>(c.vbw) * c.vbh;
  }
  return static_cast<int64_t>(f.mcusX) * f.mcusY;
}

Status decodeSequential(Reader& r, Frame& f, const Scan& s, const Tables& t, int ri,
                        const CodecContext& ctx) {
  const Layout l = layoutOf(f, s, t);
  const IdctFn idct = bestIdct();
  const size_t rowBlocks = static_cast<size_t>(l.unitsPerRow) * l.blocksPerUnit;
  const int bandRows =
      static_cast<int>(std::max<size_t>(1, kBandBytes / (rowBlocks * 64 * sizeof(int16_t) + 1)));
  if (ctx.helpers != nullptr && l.rows >= kShareFromBands * bandRows) {
    BandPipeline pipe(
        static_cast<size_t>(bandRows) * rowBlocks, ctx.memory,
        [&](const BandPipeline::Buffer& b) { reconstructBand(f, l, idct, bandRows, b); });
    BandPipeline::Buffer* first = pipe.acquire();
    if (first != nullptr) {
      BandSink sink{l, pipe, bandRows, first};
      Status result;
      shareWork(
          ctx.helpers,
          [&] {
            result = readScan(r, l, ri, sink);
            if (result) {
              pipe.close();
            } else {
              pipe.abort();
            }
          },
          [&] { pipe.help(); }, kReconstructHelpers);
      return result;
    }
  }
  DirectSink sink{f, l, idct};
  return readScan(r, l, ri, sink);
}

}  // namespace imgbatch::jpeg
