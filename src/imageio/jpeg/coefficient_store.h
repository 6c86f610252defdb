// The quantised coefficients of one component of a progressive JPEG frame, kept until its last
// scan has been read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace imgbatch::jpeg {

struct FreeCoef {
  void operator()(void* p) const { std::free(p); }
};

// Wide blocks are allocated this many at a time.
inline constexpr uint32_t kWideChunk = 2048;

// Block rows per band for rows of `blocksPerRow` blocks: bands large enough that the allocator
// maps each one on its own and returns it to the system when it is freed.
int coefBandRows(int blocksPerRow);

class CoefficientStore;

// The AC values of one block. Most AC values of a photograph fit in one byte, so a block starts
// narrow: int8 values in natural order (entry 0 unused). Once it needs a value outside
// -kNarrowMax..kNarrowMax it is widened, and its values live on as int16 (CoefficientStore::wide).
class BlockSlot {
 public:
  static constexpr int kNarrowMax = 127;

  bool wide() const { return p_[0] != 0; }
  // The narrow values; only while !wide().
  int8_t* narrow() const { return p_; }

 private:
  friend class CoefficientStore;
  explicit BlockSlot(int8_t* p) : p_(p) {}
  // A narrow block's entry 0 is 0. A widened one has 1 there, and in bytes 4..7 the index of
  // its wide block.
  int8_t* p_;
};

// Every block of the MCU-padded grid has its DC value as int16, its AC values in a BlockSlot,
// and a 64-bit mask of its non-zero AC values (bit k for zigzag position k), kept by the AC scans
// as they store values, so that refinements visit only the values that need a correction bit.
// The values themselves are those that int16 storage of every coefficient would hold.
//
// Blocks are kept in bands of whole block rows, each band one allocation of its own (the DC
// values of its blocks, their masks, then their slots), so that it can go back to the system as
// soon as its samples have been produced.
//
// Scans decoded side by side each work on block rows that no other scan is working on at the
// time; what they share beyond their rows (the preparing of a band, the wide storage) is safe to
// use from several threads at once.
class CoefficientStore {
 public:
  // Zeroed coefficients for a grid of blocks; false when memory runs out.
  bool allocate(int blocksWide, int blocksHigh);
  // Frees everything.
  void clear() { *this = CoefficientStore{}; }

  int16_t* dc(int bx, int by) const { return dcRows_[static_cast<size_t>(by)] + bx; }
  // The masks of a block row lie one after the other.
  uint64_t* mask(int bx, int by) const { return maskRows_[static_cast<size_t>(by)] + bx; }
  // The non-zero AC positions of all blocks of a block row: their masks or'd together.
  uint64_t& rowMask(int by) { return rowMasks_[static_cast<size_t>(by)]; }
  uint64_t rowMask(int by) const { return rowMasks_[static_cast<size_t>(by)]; }
  BlockSlot slot(int bx, int by) const {
    return BlockSlot(acRows_[static_cast<size_t>(by)] + static_cast<size_t>(bx) * 64);
  }

  // The int16 AC values of a widened block, natural order (entry 0 unused).
  int16_t* wide(BlockSlot s) const {
    uint32_t i;
    std::memcpy(&i, s.p_ + 4, sizeof i);
    return wide_[i / kWideChunk].get() + static_cast<size_t>(i % kWideChunk) * 64;
  }
  // Moves the values of a narrow block into int16 storage and returns it; nullptr when memory
  // runs out.
  int16_t* widen(BlockSlot s);

  // The block row after the band that holds block row `by`.
  int bandEnd(int by) const {
    const int first = by / bandRows_ * bandRows_;
    return first + std::min(bandRows_, blocksHigh_ - first);
  }
  // Before a block of the band that holds block row `by` is first decoded. The masks and slots
  // are read before they are written, and calloc'd pages that are read first are mapped to the
  // shared zero page; the write that follows then replaces that page and flushes every core's
  // TLB, which stalls the other workers. So the first call for a band writes its masks and slots
  // over with zeros (the DC values are left alone, and so are the values of a band prepared
  // before). A band no scan decodes a block of (all of it in end-of-band runs) is never touched:
  // its AC values are all zero.
  // Returns the block row after that band.
  int prepareBand(int by) {
    const size_t band = static_cast<size_t>(by / bandRows_);
    if (prepared_[band].load(std::memory_order_acquire) == 0) prepareSlow(band);
    return bandEnd(by);
  }
  // Whether a block of the band has been decoded; if not, every AC value of the band is zero.
  bool prepared(size_t band) const { return prepared_[band].load(std::memory_order_acquire) != 0; }

  // The block's 64 coefficients in natural order with its DC value in front, put together in
  // `scratch` (64 entries) or, for a widened block, in its wide storage; `acZero` tells whether
  // every AC value is 0.
  const int16_t* block(int bx, int by, int16_t* scratch, bool& acZero) const;

  int bandRows() const { return bandRows_; }
  size_t bands() const { return bands_.size(); }
  // Frees the coefficients of a band that is no longer needed.
  void release(size_t band) { bands_[band].reset(); }

 private:
  int bandRows_ = 0;  // block rows per band (the last band may have fewer)
  int blocksWide_ = 0, blocksHigh_ = 0;
  std::vector<std::unique_ptr<uint8_t, FreeCoef>> bands_;
  std::vector<int16_t*> dcRows_;     // the DC value of the first block of each block row
  std::vector<uint64_t*> maskRows_;  // the mask of the first block of each block row
  std::vector<int8_t*> acRows_;      // the slot of the first block of each block row
  void prepareSlow(size_t band);

  std::vector<uint64_t> rowMasks_;  // per block row
  // Bands whose masks and slots have been written over.
  std::unique_ptr<std::atomic<uint8_t>[]> prepared_;
  // Chunks of kWideChunk blocks, as many entries as the grid could ever need, so that the list
  // never moves while another thread reads it.
  std::vector<std::unique_ptr<int16_t, FreeCoef>> wide_;
  uint32_t wideUsed_ = 0;
  // Held while a band is prepared or a block widened.
  std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
};

// The first row of the transform's input is put together before it is stored whole: a narrower
// store into a row that the transform then loads whole would stall the load.
inline __attribute__((always_inline)) const int16_t* CoefficientStore::block(int bx, int by,
                                                                             int16_t* scratch,
                                                                             bool& acZero) const {
  const int16_t d = *dc(bx, by);
  const BlockSlot s = slot(bx, by);
  if (s.wide()) {
    int16_t* w = wide(s);
    w[0] = d;
    int acc = 0;
    for (int i = 1; i < 64; ++i) acc |= w[i];
    acZero = acc == 0;
    return w;
  }
  const int8_t* p = s.p_;
  uint64_t any = 0;  // entry 0 is zero in a narrow block
  for (int r = 0; r < 8; ++r) {
    uint64_t bits;
    std::memcpy(&bits, p + 8 * r, sizeof bits);
    any |= bits;
  }
  int16_t first[8];
  for (int i = 0; i < 8; ++i) first[i] = p[i];
  first[0] = d;
  std::memcpy(scratch, first, sizeof first);
  for (int i = 8; i < 64; ++i) scratch[i] = p[i];
  acZero = any == 0;
  return scratch;
}

}  // namespace imgbatch::jpeg
