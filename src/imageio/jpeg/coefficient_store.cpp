#include "imageio/jpeg/coefficient_store.h"

#include <algorithm>

namespace imgbatch::jpeg {

int coefBandRows(int blocksPerRow) {
  // Well above the 256 KiB from which the allocator maps blocks on their own.
  constexpr size_t kBandBytes = size_t{512} << 10;
  const size_t rowBytes =
      static_cast<size_t>(std::max(blocksPerRow, 1)) * (64 + sizeof(int16_t) + sizeof(uint64_t));
  return static_cast<int>(std::max<size_t>(1, (kBandBytes + rowBytes - 1) / rowBytes));
}

bool CoefficientStore::allocate(int blocksWide, int blocksHigh) {
  clear();
  blocksWide_ = blocksWide;
  blocksHigh_ = blocksHigh;
  bandRows_ = coefBandRows(blocksWide);
  dcRows_.assign(static_cast<size_t>(blocksHigh), nullptr);
  maskRows_.assign(static_cast<size_t>(blocksHigh), nullptr);
  acRows_.assign(static_cast<size_t>(blocksHigh), nullptr);
  rowMasks_.assign(static_cast<size_t>(blocksHigh), 0);
  const size_t bands = static_cast<size_t>((blocksHigh + bandRows_ - 1) / bandRows_);
  prepared_ = std::make_unique<std::atomic<uint8_t>[]>(bands);
  for (size_t i = 0; i < bands; ++i) prepared_[i].store(0, std::memory_order_relaxed);
  const uint64_t blocks = static_cast<uint64_t>(blocksWide) * static_cast<uint64_t>(blocksHigh);
  wide_.resize(static_cast<size_t>(blocks / kWideChunk + 1));
  const size_t bw = static_cast<size_t>(blocksWide);
  for (int by = 0; by < blocksHigh; by += bandRows_) {
    const size_t n = static_cast<size_t>(std::min(bandRows_, blocksHigh - by));
    // The DC values, the masks from an 8-byte boundary, then the slots from a 64-byte one.
    const size_t masksAt = (n * bw * sizeof(int16_t) + 7) & ~size_t{7};
    const size_t slotsAt = (masksAt + n * bw * sizeof(uint64_t) + 63) & ~size_t{63};
    const size_t bytes = slotsAt + n * bw * 64;
    std::unique_ptr<uint8_t, FreeCoef> band(
        static_cast<uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1)));
    if (band == nullptr) return false;
    uint8_t* const p = band.get();
    bands_.push_back(std::move(band));
    for (size_t r = 0; r < n; ++r) {
      dcRows_[by + r] = reinterpret_cast<int16_t*>(p) + r * bw;
      maskRows_[by + r] = reinterpret_cast<uint64_t*>(p + masksAt) + r * bw;
      acRows_[by + r] = reinterpret_cast<int8_t*>(p + slotsAt) + r * bw * 64;
    }
  }
  return true;
}

__attribute__((noinline)) int16_t* CoefficientStore::widen(BlockSlot s) {
  std::lock_guard hold(*lock_);
  const uint32_t i = wideUsed_;
  if (i % kWideChunk == 0) {
    wide_[i / kWideChunk].reset(
        static_cast<int16_t*>(std::calloc(size_t{kWideChunk} * 64, sizeof(int16_t))));
    if (wide_[i / kWideChunk] == nullptr) return nullptr;
  }
  ++wideUsed_;
  int16_t* w = wide_[i / kWideChunk].get() + static_cast<size_t>(i % kWideChunk) * 64;
  for (int j = 1; j < 64; ++j) w[j] = s.p_[j];
  s.p_[0] = 1;
  std::memcpy(s.p_ + 4, &i, sizeof i);
  return w;
}

void CoefficientStore::prepareSlow(size_t band) {
  std::lock_guard hold(*lock_);
  if (prepared_[band].load(std::memory_order_relaxed) != 0) return;
  const int first = static_cast<int>(band) * bandRows_;
  const int rows = std::min(bandRows_, blocksHigh_ - first);
  const size_t blocks = static_cast<size_t>(rows) * static_cast<size_t>(blocksWide_);
  std::memset(maskRows_[static_cast<size_t>(first)], 0, blocks * sizeof(uint64_t));
  std::memset(acRows_[static_cast<size_t>(first)], 0, blocks * 64);
  prepared_[band].store(1, std::memory_order_release);
}

}  // namespace imgbatch::jpeg
