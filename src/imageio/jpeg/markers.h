// JPEG marker codes (T.81 Table B.1): the byte that follows an 0xFF byte.
#pragma once

#include <cstdint>

namespace imgbatch::jpeg::marker {

// The byte in front of every marker code; more of them in front of a code are fill bytes.
inline constexpr uint8_t kPrefix = 0xff;
// Follows kPrefix inside entropy-coded data, where the pair stands for one data byte 0xFF.
inline constexpr uint8_t kStuffed = 0x00;

inline constexpr uint8_t kSof0 = 0xc0;  // start of frame: baseline DCT
inline constexpr uint8_t kSof1 = 0xc1;  // start of frame: extended sequential DCT
inline constexpr uint8_t kSof2 = 0xc2;  // start of frame: progressive DCT
inline constexpr uint8_t kDht = 0xc4;   // define Huffman tables
inline constexpr uint8_t kRst0 = 0xd0;  // restart marker m is kRst0 + m, for m in 0..7
inline constexpr uint8_t kRst7 = 0xd7;
inline constexpr uint8_t kSoi = 0xd8;   // start of image
inline constexpr uint8_t kEoi = 0xd9;   // end of image
inline constexpr uint8_t kSos = 0xda;   // start of scan
inline constexpr uint8_t kDqt = 0xdb;   // define quantisation tables
inline constexpr uint8_t kDri = 0xdd;   // define restart interval
inline constexpr uint8_t kApp0 = 0xe0;  // application segments APP0..APP15; APP0 holds JFIF
inline constexpr uint8_t kApp1 = 0xe1;
inline constexpr uint8_t kApp14 = 0xee;  // holds the Adobe colour transform
inline constexpr uint8_t kApp15 = 0xef;
inline constexpr uint8_t kCom = 0xfe;  // comment

}  // namespace imgbatch::jpeg::marker
