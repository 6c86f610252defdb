// Frame state of the JPEG reader and the decoding of one scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "imageio/byte_reader.h"
#include "imageio/codec_context.h"
#include "imageio/jpeg/coefficient_store.h"
#include "imageio/jpeg/huffman_decode.h"
#include "imageio/jpeg/idct.h"

namespace imgbatch::jpeg {

struct Component {
  uint8_t id = 0;
  int h = 1, v = 1;          // sampling factors
  int tq = 0;                // quantisation table selector
  int cw = 0, ch = 0;        // samples of the component
  int bw = 0, bh = 0;        // blocks in the MCU-padded grid
  int vbw = 0, vbh = 0;      // blocks that hold samples: ceil(cw / 8), ceil(ch / 8)
  uint8_t* plane = nullptr;  // cw x ch samples
  size_t stride = 0;
  CoefficientStore coef;                // progressive only
  alignas(16) uint16_t quant[64] = {};  // natural order, latched for the component's scans
  bool quantLatched = false;
  bool covered = false;  // some scan has coded this component
  int8_t coefBits[64];   // progressive: successive-approximation state of each coefficient
};

struct Frame {
  int nComp = 0;
  int width = 0, height = 0;
  bool progressive = false;
  int hmax = 1, vmax = 1;
  int mcusX = 0, mcusY = 0;
  Component comp[4];
};

struct ScanComponent {
  int ci = 0;  // index into Frame::comp
  int td = 0, ta = 0;
};

struct Scan {
  int n = 0;
  ScanComponent c[4];
  int ss = 0, se = 63, ah = 0, al = 0;
};

// The Huffman tables defined so far, each allocated by its first DHT entry.
struct Tables {
  std::unique_ptr<HuffTable> dc[4];
  std::unique_ptr<HuffTable> ac[4];
  const HuffTable& dcTable(int i) const { return dc[i] ? *dc[i] : undefinedHuffTable(); }
  const HuffTable& acTable(int i) const { return ac[i] ? *ac[i] : undefinedHuffTable(); }
};

// Decodes the entropy-coded data that follows a scan header. Sequential scans write samples into
// the component planes, shared with idle helpers of the context; progressive scans update the
// coefficients.
Status decodeScan(Reader& r, Frame& f, const Scan& s, const Tables& t, int restartInterval,
                  const CodecContext& ctx);

// Turns the coefficients of a progressive frame into samples, releasing each band of
// coefficients once its rows are written; bands go to idle helpers of `pool` as well.
void reconstructProgressive(Frame& f, HelperPool* pool);
// The samples of one band of a component's coefficients, which are freed afterwards.
void reconstructBand(Component& c, IdctFn idct, size_t band);

// The units a sequential scan codes: MCUs, or blocks of its one component.
int64_t sequentialUnits(const Frame& f, const Scan& s);

// Natural-order index of zigzag position k (k < 64).
uint8_t naturalIndex(int k);

}  // namespace imgbatch::jpeg
