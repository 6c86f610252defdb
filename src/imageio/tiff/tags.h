// The numbers a TIFF file uses for its fields and their values (TIFF 6.0 and the Deflate
// extension), named.
#pragma once

#include <cstdint>

namespace imgbatch::tiff {

// Bytes 2..3 of the header, in the file's byte order.
inline constexpr uint16_t kMagic = 42;

// Field tags.
namespace tag {
inline constexpr uint16_t kImageWidth = 256;
inline constexpr uint16_t kImageLength = 257;
inline constexpr uint16_t kBitsPerSample = 258;
inline constexpr uint16_t kCompression = 259;
inline constexpr uint16_t kPhotometric = 262;
inline constexpr uint16_t kFillOrder = 266;
inline constexpr uint16_t kStripOffsets = 273;
inline constexpr uint16_t kRowsPerStrip = 278;
inline constexpr uint16_t kStripByteCounts = 279;
inline constexpr uint16_t kT4Options = 292;
inline constexpr uint16_t kT6Options = 293;
inline constexpr uint16_t kPredictor = 317;
inline constexpr uint16_t kColorMap = 320;
inline constexpr uint16_t kTileWidth = 322;
inline constexpr uint16_t kTileLength = 323;
inline constexpr uint16_t kTileOffsets = 324;
inline constexpr uint16_t kTileByteCounts = 325;
inline constexpr uint16_t kExtraSamples = 338;
inline constexpr uint16_t kSampleFormat = 339;
}  // namespace tag

// Types of directory entry values.
namespace type {
inline constexpr uint16_t kByte = 1;
inline constexpr uint16_t kAscii = 2;
inline constexpr uint16_t kShort = 3;
inline constexpr uint16_t kLong = 4;
inline constexpr uint16_t kRational = 5;
}  // namespace type

// Compression values.
namespace compression {
inline constexpr uint32_t kNone = 1;
inline constexpr uint32_t kCcittGroup3 = 3;  // T.4, one-dimensional coding
inline constexpr uint32_t kCcittGroup4 = 4;  // T.6
inline constexpr uint32_t kLzw = 5;
inline constexpr uint32_t kDeflate = 8;
inline constexpr uint32_t kPackBits = 32773;
inline constexpr uint32_t kDeflateOld = 32946;  // the code Deflate had before 8
}  // namespace compression

// PhotometricInterpretation values.
namespace photometric {
inline constexpr uint32_t kWhiteIsZero = 0;
inline constexpr uint32_t kBlackIsZero = 1;
inline constexpr uint32_t kRgb = 2;
inline constexpr uint32_t kPalette = 3;
}  // namespace photometric

// ExtraSamples values.
namespace extra_samples {
inline constexpr uint32_t kAssociatedAlpha = 1;
inline constexpr uint32_t kUnassociatedAlpha = 2;
}  // namespace extra_samples

// Predictor values.
namespace predictor {
inline constexpr uint32_t kNone = 1;
inline constexpr uint32_t kHorizontal = 2;
}  // namespace predictor

// FillOrder values.
namespace fill_order {
inline constexpr uint32_t kMsbFirst = 1;
inline constexpr uint32_t kLsbFirst = 2;
}  // namespace fill_order

// SampleFormat values.
namespace sample_format {
inline constexpr uint32_t kUnsignedInteger = 1;
}  // namespace sample_format

}  // namespace imgbatch::tiff
