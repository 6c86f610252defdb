// Rows of pixels in the sample forms the writers store, made from every pixel model by one set of
// converters. A converter is chosen once per image for its model and form; each call then runs a
// loop written for that pair over one row, or a piece of one, so no pixel asks for its model.
//
// Every form follows pixelColor, which takes a premultiplied colour stored above its alpha as the
// alpha itself: premultiplied such a colour comes out as its alpha, straight at full intensity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imageio/image.h"
#include "imageio/pixel_color.h"

namespace imgbatch {

// Straight colour, in the forms that hold it, is the stored colour of a straight model of the
// form's depth (StraightRGBA8 at 8 bits, StraightRGBA16 at 16, the colour of transparent pixels
// included), and pixelColor un-premultiplied (unpremultiply) for every other model. An indexed
// pixel takes its palette entry converted as a pixel of the entry's form.
enum class RowForm : uint8_t {
  Color16,           // pixelColor, one Color16 a pixel
  PremulRgba8,       // the high bytes of pixelColor: red, green, blue, alpha
  PremulRgb8,        // red, green, blue
  PremulBgr8,        // blue, green, red
  StraightRgba8,     // the high bytes of straight colour: red, green, blue, alpha
  StraightBgra8,     // blue, green, red, alpha
  PremulRgb16Be,     // pixelColor's red, green, blue, each big-endian
  PremulRgba16Le,    // pixelColor's red, green, blue, alpha, each little-endian
  StraightRgba16Be,  // straight red, green, blue, alpha, each big-endian
};

// Bytes of one pixel in a form.
size_t rowFormBytes(RowForm form);

class RowConverter {
 public:
  // `opaque` tells that the caller found every alpha at its largest (isOpaque), so that straight
  // and premultiplied colour are both the stored colour; it must not be set otherwise. The image
  // must outlive the converter.
  RowConverter(const Image& img, RowForm form, bool opaque = false);

  size_t pixelBytes() const { return pixelBytes_; }

  // True when the form is the image's stored layout: row() then hands back the image's own bytes.
  bool stored() const { return fn_ == nullptr; }

  // Pixels [x0, x0 + n) of row y (both counted from the top left of the bounds) in the form: the
  // image's own bytes when stored(), otherwise `buf`, which takes n * pixelBytes() bytes, filled.
  const uint8_t* row(int32_t y, int32_t x0, int32_t n, uint8_t* buf) const {
    if (fn_ == nullptr) return img_.row(y) + static_cast<size_t>(x0) * pixelBytes_;
    fn_(img_, lut_, y, x0, n, buf);
    return buf;
  }
  const uint8_t* row(int32_t y, uint8_t* buf) const { return row(y, 0, img_.width(), buf); }

  // Row y of a converter made for RowForm::Color16 into `out`, width entries.
  void colors(int32_t y, Color16* out) const {
    fn_(img_, lut_, y, 0, img_.width(), reinterpret_cast<uint8_t*>(out));
  }

  using Fn = void (*)(const Image& img, const uint8_t* lut, int32_t y, int32_t x0, int32_t n,
                      uint8_t* out);

 private:
  const Image& img_;
  Fn fn_ = nullptr;
  size_t pixelBytes_;
  uint8_t lut_[256 * 8];  // Indexed8: every palette entry in the form
};

// The 256 entries of a palette in a form, entries past its end as zero colour with zero alpha.
// `out` takes 256 * rowFormBytes(form) bytes.
void paletteRow(const Palette& palette, RowForm form, uint8_t* out);

// True when some pixel of a PremulRGBA8 or PremulRGBA16 image holds a colour above its alpha.
bool hasColourAboveAlpha(const Image& img);

}  // namespace imgbatch
