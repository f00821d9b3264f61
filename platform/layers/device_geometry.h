// Inside the compositor: geometry in device pixels, kept within what cairo
// can draw.
//
// cairo holds device coordinates in 24.8 fixed point (about +-2^23 pixels),
// and pixman some of them in 16.16; a coordinate beyond that wraps around, so
// a layer placed or scaled far out of the window could fail the whole frame
// ("out of memory") or crash the rasteriser. The compositor therefore hands
// cairo every fill and clip in device pixels, clipped beforehand to the area
// it can draw on (a box a margin larger than the target), so that no
// coordinate cairo sees is far outside the window, whatever finite values a
// layer holds. Clipping a closed outline to a box keeps every winding number
// inside the box, so fills under either rule and clips are unchanged there.
#pragma once

#include <cairo.h>

#include <vector>

#include "platform/graphics.h"

namespace platform {

// A device-space box; empty when x1 <= x0 or y1 <= y0.
struct DeviceBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return !(x1 > x0) || !(y1 > y0); }
};

// Device pixels beyond the drawn area that geometry may keep: enough that no
// clipped edge shows (cairo's anti-aliasing reaches one pixel), little enough
// that every coordinate stays far inside fixed point.
inline constexpr double kDeviceMargin = 16;

// The box of the w by h target (or of a clip inside it) with the margin.
inline DeviceBox DrawableBox(double x0, double y0, double x1, double y1) {
  return {x0 - kDeviceMargin, y0 - kDeviceMargin, x1 + kDeviceMargin, y1 + kDeviceMargin};
}

// Closed outlines in device pixels: the points of each, in order.
using Outline = std::vector<Point>;

// Clips the closed outline to box in place (Sutherland-Hodgman; scratch is
// working space). Fewer than three points are left when nothing of it is
// inside; every point left lies in the box. Outlines with a non-finite point
// are emptied.
void ClipToBox(Outline& outline, Outline& scratch, const DeviceBox& box);

// The corners of rect through m (user space to device pixels), clipped to
// box; false when nothing of it is inside.
bool ClippedRect(const Rect& rect, const cairo_matrix_t& m, const DeviceBox& box, Outline& out,
                 Outline& scratch);

// The bounding box of an outline (the empty box for none).
DeviceBox BoundsOf(const Outline& outline);
DeviceBox Intersect(const DeviceBox& a, const DeviceBox& b);

// Adds path, mapped through m, to cr's current path in device pixels (cr's
// matrix must be the identity). A path that lies within reach is added as it
// is, curves and all; one that reaches far beyond the box is flattened
// (curves whose control points lie outside the box become their chords) and
// each of its subpaths clipped to the box.
void AddDevicePath(cairo_t* cr, const Path& path, const cairo_matrix_t& m, const DeviceBox& box);

// Adds a closed outline to cr's current path (cr's matrix the identity).
void AddOutline(cairo_t* cr, const Outline& outline);

}  // namespace platform
