// Frame state of the JPEG reader and the decoding of one scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/error.h"
#include "imageio/byte_reader.h"
#include "imageio/jpeg/huffman_decode.h"
#include "imageio/jpeg/idct.h"

namespace imgbatch::jpeg {

struct FreeCoef {
  void operator()(void* p) const { std::free(p); }
};

// Progressive coefficients of one component, kept quantised until the last scan.
//
// Each block of the padded grid has its DC value as int16 and its 63 AC values as int8 in a
// 64-byte slot (slot 0 unused). Most AC values of a photograph fit in int8; a block with a value
// outside -127..127 is widened: its values move to a 64-entry int16 block in `wide`, slot 0 of its
// byte slot is set to 1 and slots 4..7 hold the index of its wide block. The values themselves
// are those that int16 storage of every coefficient would hold.
//
// Each block also has a 64-bit mask of its non-zero AC values, bit k for zigzag position k, kept
// by the AC scans as they store values, so that refinements visit only the values that need a
// correction bit.
//
// Blocks are kept in bands of whole block rows, each band one allocation of its own (the DC
// values of its blocks, their masks, then their byte slots), so that it can go back to the system
// as soon as its samples have been produced.
struct CoefBands {
  int bandRows = 0;  // block rows per band (the last band may have fewer)
  std::vector<std::unique_ptr<uint8_t, FreeCoef>> bands;
  std::vector<int16_t*> dcRows;     // the DC value of the first block of each block row
  std::vector<uint64_t*> maskRows;  // the mask of the first block of each block row
  std::vector<int8_t*> acRows;      // the byte slot of the first block of each block row
  // Bands whose masks and byte slots have been written over once (see decodeProgressive).
  std::vector<uint8_t> slotsWritten;
  std::vector<std::unique_ptr<int16_t, FreeCoef>> wide;  // chunks of kWideChunk blocks
  uint32_t wideUsed = 0;
};

inline constexpr uint32_t kWideChunk = 2048;

// Block rows per band for rows of `blocksPerRow` blocks: bands large enough that the allocator
// maps each one on its own and returns it to the system when it is freed.
int coefBandRows(int blocksPerRow);

struct Component {
  uint8_t id = 0;
  int h = 1, v = 1;          // sampling factors
  int tq = 0;                // quantisation table selector
  int cw = 0, ch = 0;        // samples of the component
  int bw = 0, bh = 0;        // blocks in the MCU-padded grid
  int vbw = 0, vbh = 0;      // blocks that hold samples: ceil(cw / 8), ceil(ch / 8)
  uint8_t* plane = nullptr;  // cw x ch samples
  size_t stride = 0;
  CoefBands coef;                       // progressive only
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
// the component planes; progressive scans update the coefficients.
Status decodeScan(Reader& r, Frame& f, const Scan& s, const Tables& t, int restartInterval);

// Allocates the zeroed coefficient bands of a progressive component; false when memory runs out.
bool allocateCoefficients(Component& c);

// Turns the coefficients of a progressive frame into samples, releasing each band of
// coefficients once its rows are written.
void reconstructProgressive(Frame& f);

// Natural-order index of zigzag position k (k < 64).
uint8_t naturalIndex(int k);

}  // namespace imgbatch::jpeg
