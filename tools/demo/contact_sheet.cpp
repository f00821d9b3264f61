/*
 * Builds the sheet in one block of RGBA bytes: background first, then the shrunken frames, then
 * the texts painted over the same memory, which finally becomes the image that is written. The
 * first frame's size sets the cell size for all, and the pixel loop and the text loop compute the
 * same grid, so a change to the layout must be made in both.
 */
#include "contact_sheet.h"

#include <cstdio>

#include "painter.h"
#include "platform/host.h"

namespace demo {

using platform::Ref;

namespace {

constexpr int kGap = 10, kTitle = 30, kCaption = 40;

}  // namespace

bool WriteContactSheet(const std::vector<SheetFrame>& frames, int columns, int shrink,
                       const std::string& title, const std::string& path) {
  // Only the first frame must have an image, as it gives the cell size; a later one without an
  // image leaves its cell blank but keeps its time and caption.
  if (frames.empty() || columns < 1 || shrink < 1 || !frames[0].image) return false;
  // Whole division drops the remainder: 1280 shrunk by 3 gives 426, and the last two pixel columns
  // are left out.
  const int fw = static_cast<int>(frames[0].image->width()) / shrink;
  const int fh = static_cast<int>(frames[0].image->height()) / shrink;
  const int cellH = fh + kCaption;
  // Rounds up so a part-filled row counts: 7 frames in 3 columns give 9 / 3 = 3 rows.
  const int rows = (static_cast<int>(frames.size()) + columns - 1) / columns;
  const int w = columns * fw + (columns + 1) * kGap;
  const int h = kTitle + rows * cellH + (rows + 1) * kGap;
  // The cast comes first so that the product is computed in size_t and not in int.
  auto data = platform::Data::Create(static_cast<size_t>(w) * h * 4);
  if (!data) return false;
  uint8_t* sheet = data->mutableBytes();
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    sheet[i * 4] = sheet[i * 4 + 1] = sheet[i * 4 + 2] = 24, sheet[i * 4 + 3] = 255;
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].image) continue;
    const platform::Image& frame = *frames[i].image;
    // With 4 columns and fw 320, frame 5 falls in column 1 of row 1, so ox is 10 + 330 = 340.
    const int ox = kGap + static_cast<int>(i % columns) * (fw + kGap);
    const int oy = kTitle + kGap + static_cast<int>(i / columns) * (cellH + kGap);
    // Each sheet pixel is the mean of the shrink by shrink frame pixels it covers.
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x) {
        unsigned sum[3] = {0, 0, 0};
        for (int dy = 0; dy < shrink; ++dy)
          for (int dx = 0; dx < shrink; ++dx) {
            uint8_t px[4];
            platform::host::PixelAt(frame, x * shrink + dx, y * shrink + dy, px);
            // Weighting by alpha lays the pixel over black, as the sheet itself is opaque: 200 at
            // alpha 128 adds 100.
            for (int c = 0; c < 3; ++c) sum[c] += px[c] * px[3] / 255;
          }
        uint8_t* out = &sheet[(static_cast<size_t>(oy + y) * w + ox + x) * 4];
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(sum[c] / (shrink * shrink));
      }
  }
  {
    Painter p(sheet, w, h, static_cast<size_t>(w) * 4);
    p.text(kGap, 21, 14, {0.92, 0.92, 0.88}, title);
    for (size_t i = 0; i < frames.size(); ++i) {
      const double ox = kGap + static_cast<double>(i % columns) * (fw + kGap);
      // i / columns must divide as integers before the cast, or captions would slip downwards
      // along a row.
      const double oy = kTitle + kGap + static_cast<double>(i / columns) * (cellH + kGap) + fh;
      char time[32];
      std::snprintf(time, sizeof time, "%.1f s", frames[i].seconds);
      const double tw = p.text(ox, oy + 15, 12, {1, 0.85, 0.45}, time);
      // The caption starts 8 past the time's width and wraps within what is left of the cell.
      p.wrapped(ox + tw + 8, oy + 15, fw - tw - 8, 11.5, 15, {0.85, 0.86, 0.84}, frames[i].caption);
    }
  }
  Ref<platform::Image> image = platform::Image::Create(
      w, h, 8, 32, static_cast<size_t>(w) * 4,
      platform::ColorSpace::CreateWithName(platform::kColorSpaceSRGB),
      platform::BitmapInfo(platform::AlphaInfo::Last), data);
  return image && platform::host::WritePNG(*image, path);
}

}  // namespace demo
