#include "imageio/jpeg/decoder_scan.h"

#include "imageio/jpeg/scan_common.h"

namespace imgbatch::jpeg {

Error blockError(const BitReader& br, int e) {
  switch (e) {
    case kBadCode:
      return Error{"invalid JPEG format: bad Huffman code"};
    case kUninitialized:
      return Error{"invalid JPEG format: uninitialized Huffman table"};
    case kExcessiveDc:
      return Error{"unsupported JPEG feature: excessive DC component", ErrorKind::Unsupported};
    case kTooMany:
      return Error{"invalid JPEG format: too many coefficients"};
    case kUnexpectedCode:
      return Error{"invalid JPEG format: unexpected Huffman code"};
    case kNoMemory:
      return Error{"jpeg: out of memory", ErrorKind::OutOfMemory};
    default:
      break;
  }
  return br.endError();
}

uint8_t naturalIndex(int k) {
  return kZigzagTable[k];
}

Status decodeScan(Reader& r, Frame& f, const Scan& s, const Tables& t, int restartInterval,
                  const CodecContext& ctx) {
  if (f.progressive) return decodeProgressive(r, f, s, t, restartInterval);
  return decodeSequential(r, f, s, t, restartInterval, ctx);
}

}  // namespace imgbatch::jpeg
