// PackBits run-length decoding (Apple's scheme, as TIFF uses it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace imgbatch::tiff {

class PackBitsDecoder {
 public:
  void reset(std::span<const uint8_t> in) {
    in_ = in.data();
    end_ = in.data() + in.size();
    literal_ = run_ = 0;
  }

  // Fills out as far as the data goes; fewer bytes only at the end of the input. A literal or
  // run cut off by the end of the input yields the bytes that are there.
  size_t read(std::span<uint8_t> out);

 private:
  const uint8_t* in_ = nullptr;
  const uint8_t* end_ = nullptr;
  size_t literal_ = 0;  // literal bytes still to copy
  size_t run_ = 0;      // repeats of runByte_ still to write
  uint8_t runByte_ = 0;
};

}  // namespace imgbatch::tiff
