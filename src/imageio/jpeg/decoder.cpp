#include "imageio/jpeg/decoder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/early_encode.h"
#include "imageio/helper_pool.h"
#include "imageio/jpeg/decoder_scan.h"
#include "imageio/jpeg/markers.h"
#include "imageio/jpeg/scan_pipeline.h"
#include "imageio/row_signal.h"

namespace imgbatch {

namespace {

using jpeg::Component;
using jpeg::Frame;
using jpeg::Scan;
using jpeg::Tables;
namespace marker = jpeg::marker;

constexpr std::string_view kPrefix = "jpeg: ";

std::unexpected<Error> formatError(std::string_view what) {
  return fail("invalid JPEG format: " + std::string(what));
}
std::unexpected<Error> unsupported(std::string_view what) {
  return fail(ErrorKind::Unsupported, "unsupported JPEG feature: " + std::string(what));
}
std::unexpected<Error> tooLarge(const Frame& f) {
  return fail(ErrorKind::TooLarge, std::string(kPrefix) + "image is too large to decode: " +
                                       std::to_string(f.width) + "x" + std::to_string(f.height));
}

// Coefficient storage may not exceed twice the largest raster, plus the padding of the MCU grid.
constexpr uint64_t kMaxCoefBytes = 2 * kMaxImageBytes + (uint64_t{1} << 28);

// Progressive frames from this many pixels have their scans decoded side by side when there are
// idle helpers to share them with and the source reads at any offset.
constexpr int64_t kScansTogetherFrom = int64_t{1} << 18;

class Decoder {
 public:
  Decoder(Reader& r, const CodecContext& ctx)
      : r_(r), ctx_(ctx), tables_(std::make_unique<Tables>()) {}
  std::expected<Image, Error> run();

 private:
  Status readSegments();
  Status readFull(void* dst, size_t n) {
    if (auto s = r_.readFull(dst, n); !s) return std::unexpected(truncated(s.error()));
    return {};
  }
  std::expected<uint8_t, Error> readByte() {
    auto b = r_.readByte();
    if (!b) return std::unexpected(truncated(b.error()));
    return b;
  }
  Status skip(int n) {
    if (auto s = r_.skip(static_cast<uint64_t>(n)); !s)
      return std::unexpected(truncated(s.error()));
    return {};
  }

  Status processSof(int n, uint8_t code);
  Status processDht(int n);
  Status processDqt(int n);
  Status processDri(int n);
  Status processSos(int n);
  Status processApp0(int n);
  Status processApp14(int n);
  Status setupFrame();
  Status skipEntropyData(const std::function<void(int64_t, uint64_t)>& restart,
                         std::vector<uint8_t>* copy);
  Status decodeInParts(const jpeg::Scan& scan, uint64_t start, uint64_t left);
  Status decodeLastScans();
  bool rowsInOrder() const;
  std::expected<Image, Error> finish();
  bool rgbComponents() const;
  std::expected<Image, Error> toRgba();
  std::expected<Image, Error> toCmyk();

  Reader& r_;
  const CodecContext& ctx_;
  std::unique_ptr<Tables> tables_;
  Frame f_;
  bool haveFrame_ = false;
  bool baseline_ = false;
  bool setUp_ = false;
  bool scanned_ = false;
  alignas(16) uint16_t quant_[4][64] = {};
  int restartInterval_ = 0;
  bool jfif_ = false;
  bool adobe_ = false;
  uint8_t transform_ = 0;
  Image img_;                                   // Gray8 or YCbCr planes for 1 and 3 components
  MemoryBudget::Reservation coefMemory_;        // the coefficients of a progressive frame
  Image planes_[4];                             // one Gray8 plane per component for 4 components
  jpeg::HuffDefinition dcDefs_[4], acDefs_[4];  // the tables as defined, for pending scans
  bool together_ = false;  // the progressive scans are collected and decoded side by side
  std::vector<jpeg::PendingScan> pending_;
};

std::expected<Image, Error> Decoder::run() {
  const Status st = readSegments();
  // The scans read so far come first: one of them failing is the error, as it would have been
  // had each been decoded where it stands. After the last segment they produce the samples too.
  if (!pending_.empty()) {
    const Status s =
        st ? decodeLastScans() : jpeg::decodeScansTogether(r_, f_, pending_, ctx_.helpers, false);
    if (!s) return std::unexpected(s.error());
  }
  if (!st) return std::unexpected(st.error());
  return finish();
}

// Whether the image finish() returns is img_ itself, its rows final as the bands of the frame
// are reconstructed: one component, or three of a chroma ratio the image can hold.
bool Decoder::rowsInOrder() const {
  if (f_.nComp == 1) return true;
  if (f_.nComp != 3 || rgbComponents()) return false;
  const Component& y = f_.comp[0];
  const Component& cb = f_.comp[1];
  const Component& cr = f_.comp[2];
  if (cb.h != cr.h || cb.v != cr.v || y.h != f_.hmax || y.v != f_.vmax) return false;
  if (y.h % cb.h != 0 || y.v % cb.v != 0) return false;
  const int a = y.h / cb.h, b = y.v / cb.v;
  return (a == 1 || a == 2 || a == 4) && (b == 1 || b == 2);
}

// The frame's last scans, decoded side by side. When the worker has a writer to run beside the
// reading and enough helpers are idle, one of them encodes the rows as the scans finish them, and
// the scans leave a few helpers to the writer's own sharing. With fewer idle helpers (measured:
// fewer than seven) a thread is worth more to the scans at first: the writer waits for a helper
// that joins later, when every scan has a thread and enough helpers have come (in a batch, as
// other tasks end), and else follows the reading.
Status Decoder::decodeLastScans() {
  constexpr int kWriterFromIdle = 7;
  constexpr int kWriterHelpers = 5;
  EarlyEncode* const early = ctx_.early;
  if (early == nullptr || ctx_.helpers == nullptr || !rowsInOrder()) {
    return jpeg::decodeScansTogether(r_, f_, pending_, ctx_.helpers, true);
  }
  RowSignal rows;
  if (ctx_.helpers->idle() < kWriterFromIdle) {
    const std::function<void()> writer = [&] { early->run(img_, rows, ctx_); };
    return jpeg::decodeScansTogether(r_, f_, pending_, ctx_.helpers, true, &rows,
                                     jpeg::kMaxScanHelpers, &writer);
  }
  std::atomic<bool> taken{false};
  Status s;
  ctx_.helpers->share(
      [&] {
        s = jpeg::decodeScansTogether(r_, f_, pending_, ctx_.helpers, true, &rows,
                                      jpeg::kMaxScanHelpers - kWriterHelpers);
        if (s) {
          rows.publish(f_.height);
        } else {
          rows.fail();
        }
      },
      [&] {
        if (!taken.exchange(true, std::memory_order_relaxed)) early->run(img_, rows, ctx_);
      },
      1, nullptr, static_cast<uint64_t>(f_.width) * static_cast<uint64_t>(f_.height));
  return s;
}

Status Decoder::readSegments() {
  uint8_t soi[2];
  if (auto s = readFull(soi, 2); !s) return s;
  if (soi[0] != marker::kPrefix || soi[1] != marker::kSoi) {
    return formatError("missing SOI marker");
  }
  for (;;) {
    auto b = readByte();
    if (!b) return std::unexpected(b.error());
    if (*b != marker::kPrefix) continue;  // bytes between segments are skipped
    uint8_t code;
    do {
      auto m = readByte();
      if (!m) return std::unexpected(m.error());
      code = *m;
    } while (code == marker::kPrefix);
    if (code == marker::kStuffed) continue;                        // a stray FF 00 pair
    if (code >= marker::kRst0 && code <= marker::kRst7) continue;  // a restart marker out of place
    if (code == marker::kEoi) break;

    uint8_t len[2];
    if (auto s = readFull(len, 2); !s) return s;
    const int n = (len[0] << 8 | len[1]) - 2;
    if (n < 0) return formatError("short segment length");

    Status st;
    switch (code) {
      case marker::kSof0:
      case marker::kSof1:
      case marker::kSof2:
        st = processSof(n, code);
        break;
      case marker::kDht:
        st = processDht(n);
        break;
      case marker::kDqt:
        st = processDqt(n);
        break;
      case marker::kDri:
        st = processDri(n);
        break;
      case marker::kSos:
        st = processSos(n);
        break;
      case marker::kApp0:
        st = processApp0(n);
        break;
      case marker::kApp14:
        st = processApp14(n);
        break;
      default:
        if ((code >= marker::kApp1 && code <= marker::kApp15) || code == marker::kCom) {
          st = skip(n);
        } else if (code < marker::kSof0) {
          return formatError("unknown marker");
        } else {
          return unsupported("unknown marker");
        }
    }
    if (!st) return st;
  }
  return {};
}

Status Decoder::processSof(int n, uint8_t code) {
  if (haveFrame_) return formatError("multiple SOF markers");
  int nComp;
  switch (n) {
    case 6 + 3 * 1:
      nComp = 1;
      break;
    case 6 + 3 * 3:
      nComp = 3;
      break;
    case 6 + 3 * 4:
      nComp = 4;
      break;
    default:
      return unsupported("number of components");
  }
  uint8_t d[18];
  if (auto s = readFull(d, static_cast<size_t>(n)); !s) return s;
  if (d[0] != 8) return unsupported("precision");
  f_.height = d[1] << 8 | d[2];
  f_.width = d[3] << 8 | d[4];
  if (d[5] != nComp) return formatError("SOF has wrong length");
  f_.nComp = nComp;
  for (int i = 0; i < nComp; ++i) {
    Component& c = f_.comp[i];
    c.id = d[6 + 3 * i];
    for (int j = 0; j < i; ++j) {
      if (f_.comp[j].id == c.id) return formatError("repeated component identifier");
    }
    c.tq = d[8 + 3 * i];
    if (c.tq > 3) return formatError("bad Tq value");
    const uint8_t hv = d[7 + 3 * i];
    int h = hv >> 4, v = hv & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4) return formatError("luma/chroma subsampling ratio");
    if (h == 3 || v == 3) return unsupported("luma/chroma subsampling ratio");
    if (nComp == 1) {
      // A single component is non-interleaved: its factors play no part.
      h = v = 1;
    } else if (nComp == 3) {
      const Component& c0 = f_.comp[0];
      const Component& c1 = f_.comp[1];
      if ((i == 0 && v == 4) || (i == 1 && (c0.h % h != 0 || c0.v % v != 0)) ||
          (i == 2 && (h != c1.h || v != c1.v))) {
        return unsupported("luma/chroma subsampling ratio");
      }
    } else {
      const Component& c0 = f_.comp[0];
      if ((i == 0 && hv != 0x11 && hv != 0x22) || ((i == 1 || i == 2) && hv != 0x11) ||
          (i == 3 && (h != c0.h || v != c0.v))) {
        return unsupported("luma/chroma subsampling ratio");
      }
    }
    c.h = h;
    c.v = v;
  }
  haveFrame_ = true;
  baseline_ = code == marker::kSof0;
  f_.progressive = code == marker::kSof2;
  return {};
}

Status Decoder::processDqt(int n) {
  while (n > 0) {
    --n;
    uint8_t pqtq;
    if (auto s = readFull(&pqtq, 1); !s) return s;
    const int tq = pqtq & 15, pq = pqtq >> 4;
    if (tq > 3) return formatError("bad Tq value");
    if (pq > 1) return formatError("bad Pq value");
    const int size = pq == 0 ? 64 : 128;
    if (n < size) break;
    uint8_t d[128];
    if (auto s = readFull(d, static_cast<size_t>(size)); !s) return s;
    n -= size;
    for (int k = 0; k < 64; ++k) {
      const uint16_t q = pq == 0 ? d[k] : static_cast<uint16_t>(d[2 * k] << 8 | d[2 * k + 1]);
      quant_[tq][jpeg::naturalIndex(k)] = q;
    }
  }
  if (n != 0) return formatError("DQT has wrong length");
  return {};
}

Status Decoder::processDht(int n) {
  while (n > 0) {
    if (n < 17) return formatError("DHT has wrong length");
    uint8_t d[17];
    if (auto s = readFull(d, 17); !s) return s;
    const int tc = d[0] >> 4, th = d[0] & 15;
    if (tc > 1) return formatError("bad Tc value");
    if (th > 3 || (baseline_ && th > 1)) return formatError("bad Th value");
    int count = 0;
    for (int i = 1; i <= 16; ++i) count += d[i];
    if (count == 0) return formatError("Huffman table has zero length");
    if (count > 256) return formatError("Huffman table has excessive length");
    n -= 17;
    if (n < count) return formatError("DHT has wrong length");
    uint8_t symbols[256];
    if (auto s = readFull(symbols, static_cast<size_t>(count)); !s) return s;
    n -= count;
    std::unique_ptr<jpeg::HuffTable>& t = tc == 0 ? tables_->dc[th] : tables_->ac[th];
    if (!t) t.reset(new jpeg::HuffTable);  // build() fills every field
    t->build(tc == 0, d + 1, symbols);
    jpeg::HuffDefinition& def = tc == 0 ? dcDefs_[th] : acDefs_[th];
    def.defined = true;
    std::memcpy(def.counts, d + 1, 16);
    std::memcpy(def.symbols, symbols, static_cast<size_t>(count));
  }
  return {};
}

Status Decoder::processDri(int n) {
  if (n != 2) return formatError("DRI has wrong length");
  uint8_t d[2];
  if (auto s = readFull(d, 2); !s) return s;
  restartInterval_ = d[0] << 8 | d[1];
  return {};
}

Status Decoder::processApp0(int n) {
  if (n < 5) return skip(n);
  uint8_t d[5];
  if (auto s = readFull(d, 5); !s) return s;
  jfif_ = std::memcmp(d, "JFIF\0", 5) == 0;
  return skip(n - 5);
}

Status Decoder::processApp14(int n) {
  if (n < 12) return skip(n);
  uint8_t d[12];
  if (auto s = readFull(d, 12); !s) return s;
  if (std::memcmp(d, "Adobe", 5) == 0) {
    adobe_ = true;
    transform_ = d[11];
  }
  return skip(n - 12);
}

Status Decoder::processSos(int n) {
  if (!haveFrame_) return formatError("missing SOF marker");
  if (n < 6 || n > 4 + 2 * f_.nComp || n % 2 != 0) return formatError("SOS has wrong length");
  uint8_t d[12];
  if (auto s = readFull(d, static_cast<size_t>(n)); !s) return s;
  Scan scan;
  scan.n = d[0];
  if (n != 4 + 2 * scan.n) {
    return formatError("SOS length inconsistent with number of components");
  }
  int totalHV = 0;
  for (int i = 0; i < scan.n; ++i) {
    const uint8_t cs = d[1 + 2 * i];
    int ci = -1;
    for (int j = 0; j < f_.nComp; ++j) {
      if (f_.comp[j].id == cs) ci = j;
    }
    if (ci < 0) return formatError("unknown component selector");
    for (int j = 0; j < i; ++j) {
      if (scan.c[j].ci == ci) return formatError("repeated component selector");
    }
    scan.c[i].ci = ci;
    totalHV += f_.comp[ci].h * f_.comp[ci].v;
    scan.c[i].td = d[2 + 2 * i] >> 4;
    if (scan.c[i].td > 3 || (baseline_ && scan.c[i].td > 1)) return formatError("bad Td value");
    scan.c[i].ta = d[2 + 2 * i] & 15;
    if (scan.c[i].ta > 3 || (baseline_ && scan.c[i].ta > 1)) return formatError("bad Ta value");
  }
  if (scan.n > 1 && totalHV > 10) return formatError("total sampling factors too large");

  if (f_.progressive) {
    scan.ss = d[1 + 2 * scan.n];
    scan.se = d[2 + 2 * scan.n];
    scan.ah = d[3 + 2 * scan.n] >> 4;
    scan.al = d[3 + 2 * scan.n] & 15;
    if ((scan.ss == 0 && scan.se != 0) || scan.ss > scan.se || scan.se > 63) {
      return formatError("bad spectral selection bounds");
    }
    if (scan.ss != 0 && scan.n != 1) {
      return formatError("progressive AC coefficients for more than one component");
    }
    if ((scan.ah != 0 && scan.ah != scan.al + 1) || scan.al > 13) {
      return formatError("bad successive approximation values");
    }
  }

  if (!setUp_) {
    if (auto s = setupFrame(); !s) return s;
    setUp_ = true;
  }

  if (f_.progressive) {
    // Each band of a component starts with one first scan (Ah = 0) and is then refined one bit
    // at a time; this also bounds the number of scans a file can make us run.
    for (int i = 0; i < scan.n; ++i) {
      const Component& c = f_.comp[scan.c[i].ci];
      for (int k = scan.ss; k <= scan.se; ++k) {
        if (c.coefBits[k] != (scan.ah == 0 ? -1 : scan.ah)) {
          return formatError("bad successive approximation values");
        }
      }
    }
    for (int i = 0; i < scan.n; ++i) {
      Component& c = f_.comp[scan.c[i].ci];
      for (int k = scan.ss; k <= scan.se; ++k) c.coefBits[k] = static_cast<int8_t>(scan.al);
    }
  }

  for (int i = 0; i < scan.n; ++i) {
    Component& c = f_.comp[scan.c[i].ci];
    // Progressive coefficients are dequantised at the end, with the table of the first scan.
    if (!f_.progressive || !c.quantLatched) {
      std::memcpy(c.quant, quant_[c.tq], sizeof c.quant);
      c.quantLatched = true;
    }
    c.covered = true;
  }

  scanned_ = true;
  if (together_) {
    jpeg::PendingScan& p = pending_.emplace_back();
    p.scan = scan;
    p.restartInterval = restartInterval_;
    p.offset = r_.offset();
    for (int i = 0; i < scan.n; ++i) {
      if (scan.ss == 0 && scan.ah == 0) p.dc[scan.c[i].td] = dcDefs_[scan.c[i].td];
      if (scan.ss != 0) p.ac[scan.c[i].ta] = acDefs_[scan.c[i].ta];
    }
    return skipEntropyData(nullptr, nullptr);
  }
  // A large sequential scan with restart intervals is decoded in parts, each from a restart marker
  // on, from its data held in memory while the budget has room for the rest of the file.
  if (!f_.progressive && restartInterval_ > 0 && ctx_.helpers != nullptr &&
      static_cast<int64_t>(f_.width) * f_.height >= kScansTogetherFrom && r_.sourceSize()) {
    const uint64_t size = *r_.sourceSize(), start = r_.offset();
    const uint64_t left = size > start ? size - start : 0;
    std::optional<MemoryBudget::Reservation> held;
    if (ctx_.memory != nullptr) held = ctx_.memory->tryReserve(left);
    if (ctx_.memory == nullptr || held) return decodeInParts(scan, start, left);
  }
  return jpeg::decodeScan(r_, f_, scan, *tables_, restartInterval_, ctx_);
}

Status Decoder::decodeInParts(const jpeg::Scan& scan, uint64_t start, uint64_t left) {
  jpeg::PendingScan p;
  p.scan = scan;
  p.restartInterval = restartInterval_;
  for (int i = 0; i < scan.n; ++i) {
    p.dc[scan.c[i].td] = dcDefs_[scan.c[i].td];
    p.ac[scan.c[i].ta] = acDefs_[scan.c[i].ta];
  }
  const int64_t units = jpeg::sequentialUnits(f_, scan);
  const int64_t intervals = jpeg::intervalsPerPart(units, restartInterval_);
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(left));
  const Status read = skipEntropyData(
      [&](int64_t index, uint64_t after) {
        // Restart marker `index` comes in front of interval index + 1.
        const int64_t unit = (index + 1) * restartInterval_;
        if ((index + 1) % intervals == 0 && unit < units) p.parts.emplace_back(unit, after - start);
      },
      &data);
  // The scan's data comes first: its failure is the error, a read error only after it.
  std::optional<Error> end;
  if (!read) end = read.error();
  if (auto s = jpeg::decodeScanParts(p, data, end, f_, ctx_.helpers); !s) return s;
  return read;
}

// Passes over the entropy-coded data of a scan to the 0xff in front of the next marker, as the
// segment loop would: stuffed bytes, fill bytes and restart markers are passed over, and each
// restart marker is told to `restart` with its number in the scan and the offset after it. The
// bytes passed over, and the marker that ends them, are appended to `copy` when there is one.
Status Decoder::skipEntropyData(const std::function<void(int64_t, uint64_t)>& restart,
                                std::vector<uint8_t>* copy) {
  int64_t restarts = 0;
  const auto pass = [&](const uint8_t* p, size_t n) {
    if (copy != nullptr) copy->insert(copy->end(), p, p + n);
    r_.consume(n);
  };
  for (;;) {
    auto s = r_.buffered();
    if (!s) return std::unexpected(s.error());
    if (s->empty()) return {};  // the segment loop meets the end of the data
    const void* ff = std::memchr(s->data(), marker::kPrefix, s->size());
    if (ff == nullptr) {
      pass(s->data(), s->size());
      continue;
    }
    pass(s->data(), static_cast<size_t>(static_cast<const uint8_t*>(ff) - s->data()));
    auto two = r_.peek(2);
    if (!two) {
      // A last 0xff is no data; the segment loop meets what ends the data.
      if (isEndOfData(two.error())) return {};
      return std::unexpected(two.error());
    }
    const uint8_t code = (*two)[1];
    if (code == marker::kPrefix) {
      pass(two->data(), 1);
      continue;
    }
    if (code != marker::kStuffed && (code < marker::kRst0 || code > marker::kRst7)) {
      // The copy ends with the marker, which is what the scan's reader stops at.
      if (copy != nullptr) copy->insert(copy->end(), two->begin(), two->end());
      return {};
    }
    pass(two->data(), 2);
    if (code != marker::kStuffed && restart) restart(restarts++, r_.offset());
  }
}

Status Decoder::setupFrame() {
  Frame& f = f_;
  f.hmax = f.vmax = 1;
  for (int i = 0; i < f.nComp; ++i) {
    f.hmax = std::max(f.hmax, f.comp[i].h);
    f.vmax = std::max(f.vmax, f.comp[i].v);
  }
  f.mcusX = (f.width + 8 * f.hmax - 1) / (8 * f.hmax);
  f.mcusY = (f.height + 8 * f.vmax - 1) / (8 * f.vmax);
  uint64_t coefBytes = 0;
  for (int i = 0; i < f.nComp; ++i) {
    Component& c = f.comp[i];
    c.cw = (f.width * c.h + f.hmax - 1) / f.hmax;
    c.ch = (f.height * c.v + f.vmax - 1) / f.vmax;
    c.bw = f.mcusX * c.h;
    c.bh = f.mcusY * c.v;
    c.vbw = (c.cw + 7) / 8;
    c.vbh = (c.ch + 7) / 8;
    std::memset(c.coefBits, -1, sizeof c.coefBits);
    coefBytes += static_cast<uint64_t>(c.bw) * static_cast<uint64_t>(c.bh) * 64 * sizeof(int16_t);
  }

  const Rect bounds{0, 0, f.width, f.height};
  if (f.nComp == 1) {
    auto img = makeImage(ctx_, kPrefix, PixelModel::Gray8, bounds);
    if (!img) return std::unexpected(img.error());
    img_ = std::move(*img);
    f.comp[0].plane = img_.data.get();
    f.comp[0].stride = img_.stride;
  } else if (f.nComp == 3) {
    const int a = f.comp[0].h / f.comp[1].h, b = f.comp[0].v / f.comp[1].v;
    ChromaRatio ratio = ChromaRatio::R444;
    if (a == 1 && b == 2) ratio = ChromaRatio::R440;
    if (a == 2 && b == 1) ratio = ChromaRatio::R422;
    if (a == 2 && b == 2) ratio = ChromaRatio::R420;
    if (a == 4 && b == 1) ratio = ChromaRatio::R411;
    if (a == 4 && b == 2) ratio = ChromaRatio::R410;
    auto img = makeImage(ctx_, kPrefix, PixelModel::YCbCr, bounds, ratio);
    if (!img) return std::unexpected(img.error());
    img_ = std::move(*img);
    f.comp[0].plane = img_.data.get();
    f.comp[0].stride = img_.stride;
    f.comp[1].plane = img_.data.get() + img_.cbOffset;
    f.comp[2].plane = img_.data.get() + img_.crOffset;
    f.comp[1].stride = f.comp[2].stride = img_.cStride;
  } else {
    for (int i = 0; i < 4; ++i) {
      Component& c = f.comp[i];
      auto img = makeImage(ctx_, kPrefix, PixelModel::Gray8, Rect{0, 0, c.cw, c.ch});
      if (!img) return std::unexpected(img.error());
      planes_[i] = std::move(*img);
      c.plane = planes_[i].data.get();
      c.stride = planes_[i].stride;
    }
  }

  if (f.progressive) {
    if (coefBytes > kMaxCoefBytes) return tooLarge(f);
    if (ctx_.memory != nullptr) {
      // DC value, mask and one byte a value for every block; blocks widened later are few.
      uint64_t storeBytes = 0;
      for (int i = 0; i < f.nComp; ++i) {
        storeBytes += static_cast<uint64_t>(f.comp[i].bw) * static_cast<uint64_t>(f.comp[i].bh) *
                      (sizeof(int16_t) + sizeof(uint64_t) + 64);
      }
      auto r = ctx_.memory->reserve(storeBytes);
      if (!r) return tooLarge(f);
      coefMemory_ = std::move(*r);
    }
    for (int i = 0; i < f.nComp; ++i) {
      Component& c = f.comp[i];
      if (!c.coef.allocate(c.bw, c.bh)) {
        return fail(ErrorKind::OutOfMemory, std::string(kPrefix) + "out of memory");
      }
    }
    together_ = ctx_.helpers != nullptr &&
                static_cast<int64_t>(f.width) * f.height >= kScansTogetherFrom &&
                r_.sourceSize().has_value();
  }
  return {};
}

std::expected<Image, Error> Decoder::finish() {
  if (!scanned_) return formatError("missing SOS marker");
  if (f_.progressive) {
    // Scans decoded side by side have produced the samples already.
    if (!together_) jpeg::reconstructProgressive(f_, ctx_.helpers);
  } else {
    // A component that no scan coded has only zero coefficients: mid-grey, as the transform of
    // an all-zero block gives.
    for (int i = 0; i < f_.nComp; ++i) {
      const Component& c = f_.comp[i];
      if (c.covered) continue;
      for (int y = 0; y < c.ch; ++y) {
        std::memset(c.plane + static_cast<size_t>(y) * c.stride, 128, static_cast<size_t>(c.cw));
      }
    }
  }
  if (f_.nComp == 1) return std::move(img_);
  if (f_.nComp == 3) {
    if (rgbComponents()) return toRgba();
    return std::move(img_);
  }
  if (!adobe_) {
    return unsupported("unknown color model: 4-component JPEG doesn't have Adobe APP14 metadata");
  }
  return toCmyk();
}

// Three components that hold red, green and blue rather than YCbCr.
bool Decoder::rgbComponents() const {
  const bool rgbIds = f_.comp[0].id == 'R' && f_.comp[1].id == 'G' && f_.comp[2].id == 'B';
  return !jfif_ && ((adobe_ && transform_ == 0) || rgbIds);
}

// Runs `rows` on bands of rows that cover [0, height), the bands of a large image shared with idle
// helpers of `pool`.
void shareRows(HelperPool* pool, int width, int height, const std::function<void(int, int)>& rows) {
  constexpr int kBandRows = 16;
  constexpr int64_t kShareFrom = int64_t{1} << 18;  // pixels
  constexpr int kMaxHelpers = 7;
  const int bands = (height + kBandRows - 1) / kBandRows;
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < bands;) {
      rows(b * kBandRows, std::min(height, (b + 1) * kBandRows));
    }
  };
  const bool share = static_cast<int64_t>(width) * height >= kShareFrom && bands > 1;
  shareWork(share ? pool : nullptr, work, work, kMaxHelpers);
}

int log2Factor(int a) {
  return a == 4 ? 2 : (a == 2 ? 1 : 0);
}

std::expected<Image, Error> Decoder::toRgba() {
  auto made = makeImage(ctx_, kPrefix, PixelModel::PremulRGBA8, img_.bounds);
  if (!made) return made;
  Image out = std::move(*made);
  const auto fac = ratioFactors(img_.ratio);
  const int sx = log2Factor(fac.a), sy = log2Factor(fac.b);
  const int w = img_.width();
  shareRows(ctx_.helpers, w, img_.height(), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* r = img_.row(y);
      const uint8_t* g = img_.cbRow(y >> sy);
      const uint8_t* b = img_.crRow(y >> sy);
      uint8_t* o = out.row(y);
      for (int x = 0; x < w; ++x, o += 4) {
        o[0] = r[x];
        o[1] = g[x >> sx];
        o[2] = b[x >> sx];
        o[3] = 255;
      }
    }
  });
  return out;
}

std::expected<Image, Error> Decoder::toCmyk() {
  auto made = makeImage(ctx_, kPrefix, PixelModel::CMYK8, Rect{0, 0, f_.width, f_.height});
  if (!made) return made;
  Image out = std::move(*made);
  // The second and third components are 1x1; the first and fourth are 1x1 or 2x2.
  const int s = f_.comp[0].h == 2 ? 1 : 0;
  shareRows(ctx_.helpers, f_.width, f_.height, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* p0 = planes_[0].row(y);
      const uint8_t* p1 = planes_[1].row(y >> s);
      const uint8_t* p2 = planes_[2].row(y >> s);
      const uint8_t* p3 = planes_[3].row(y);
      uint8_t* o = out.row(y);
      if (transform_ == 0) {
        for (int x = 0; x < f_.width; ++x, o += 4) {
          o[0] = static_cast<uint8_t>(255 - p0[x]);
          o[1] = static_cast<uint8_t>(255 - p1[x >> s]);
          o[2] = static_cast<uint8_t>(255 - p2[x >> s]);
          o[3] = static_cast<uint8_t>(255 - p3[x]);
        }
      } else {
        auto clamp = [](int32_t v) {
          return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        };
        for (int x = 0; x < f_.width; ++x, o += 4) {
          const int32_t yy = p0[x] * 65793;
          const int32_t cb = p1[x >> s] - 128, cr = p2[x >> s] - 128;
          o[0] = clamp((yy + 91881 * cr) >> 16);
          o[1] = clamp((yy - 22554 * cb - 46802 * cr) >> 16);
          o[2] = clamp((yy + 116130 * cb) >> 16);
          o[3] = static_cast<uint8_t>(255 - p3[x]);
        }
      }
    }
  });
  return out;
}

}  // namespace

std::expected<Image, Error> decodeJpeg(Reader& r, const CodecContext& ctx) {
  Decoder d(r, ctx);
  return d.run();
}

}  // namespace imgbatch
