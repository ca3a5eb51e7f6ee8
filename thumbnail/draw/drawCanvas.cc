// SPDX-License-Identifier: GPL-3.0-or-later
// Fitting and sampling: the picture keeps its proportions and fills the box along the side that
// limits it, the drawn area is centred, and each drawn pixel samples the source at truncated
// multiples of a double step.
#include "thumbnail/draw/drawCanvas.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "thumbnail/draw/blendcolor.h"
#include "thumbnail/image/colorProfile.h"

namespace thumbnail {

namespace {

struct Fit {
  int64_t out_w = 0, out_h = 0;  // drawn size
  int64_t off_x = 0, off_y = 0;  // top-left corner of the drawn area on the canvas
  double step_x = 0, step_y = 0;
};

// src_w and src_h are taken from the maximum corner: the source is sampled from (0, 0). The drawn
// area always lies inside the box; a source without area draws nothing.
Fit FitToBox(int64_t width, int64_t height, int64_t src_w, int64_t src_h) {
  Fit fit;
  if (src_w <= 0 || src_h <= 0) return fit;
  // Multiply before dividing; 128 bits so that no box and picture size can overflow. In a square
  // box the comparison is src_w > src_h.
  using Wide = __int128;
  if (Wide{src_w} * height > Wide{src_h} * width) {
    fit.out_w = width;
    fit.out_h = static_cast<int64_t>(Wide{width} * src_h / src_w);
  } else {
    fit.out_w = static_cast<int64_t>(Wide{height} * src_w / src_h);
    fit.out_h = height;
  }
  fit.step_x = static_cast<double>(src_w) / static_cast<double>(fit.out_w);
  fit.step_y = static_cast<double>(src_h) / static_cast<double>(fit.out_h);
  fit.off_x = (width - fit.out_w) / 2;
  fit.off_y = (height - fit.out_h) / 2;
  return fit;
}

// Positions i * step and (i + 0.5) * step, truncated toward zero, for i in [0, count).
void SamplePositions(int64_t count, double step, std::vector<int64_t>* at,
                     std::vector<int64_t>* halfway) {
  at->resize(static_cast<size_t>(count));
  halfway->resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    (*at)[i] = static_cast<int64_t>(static_cast<double>(i) * step);
    (*halfway)[i] = static_cast<int64_t>((static_cast<double>(i) + 0.5) * step);
  }
}

// How an EXIF orientation turns the stored picture upright: the shown picture is mirrored along
// x and y, then transposed (shown rows are stored columns) for 5 to 8.
struct Turn {
  bool flip_x = false, flip_y = false, transposed = false;
};

Turn TurnOf(int orientation) {
  switch (orientation) {
    case 2:
      return {true, false, false};
    case 3:
      return {true, true, false};
    case 4:
      return {false, true, false};
    case 5:
      return {false, false, true};
    case 6:
      return {true, false, true};
    case 7:
      return {true, true, true};
    case 8:
      return {false, true, true};
    default:
      return {};
  }
}

void Mirror(int64_t length, std::vector<int64_t>* positions) {
  for (int64_t& p : *positions) p = length - 1 - p;
}

// The stored positions the drawn area samples. The canvas is drawn in lines: its rows, or its
// columns when the orientation transposes, so that every line reads two stored rows (near, at
// the line's position, and far, half a step on) and the stored rows rise from line to line.
struct Sampling {
  bool transposed = false;
  bool backwards = false;  // lines are drawn last to first: the stored rows fall as lines advance
  std::vector<int64_t> near, far;        // stored row of each line
  std::vector<int64_t> across, between;  // stored column of each pixel along a line, and half a
                                         // step on
};

Sampling SampleThrough(const Turn& turn, const Fit& fit, int64_t shown_w, int64_t shown_h) {
  std::vector<int64_t> x0s, x1s, y0s, y1s;
  SamplePositions(fit.out_w, fit.step_x, &x0s, &x1s);
  SamplePositions(fit.out_h, fit.step_y, &y0s, &y1s);
  if (turn.flip_x) {
    Mirror(shown_w, &x0s);
    Mirror(shown_w, &x1s);
  }
  if (turn.flip_y) {
    Mirror(shown_h, &y0s);
    Mirror(shown_h, &y1s);
  }
  Sampling sampling;
  sampling.transposed = turn.transposed;
  if (turn.transposed) {
    sampling.backwards = turn.flip_x;
    sampling.near = std::move(x0s);
    sampling.far = std::move(x1s);
    sampling.across = std::move(y0s);
    sampling.between = std::move(y1s);
  } else {
    sampling.backwards = turn.flip_y;
    sampling.near = std::move(y0s);
    sampling.far = std::move(y1s);
    sampling.across = std::move(x0s);
    sampling.between = std::move(x1s);
  }
  return sampling;
}

// The canvas pixels of the drawn area, walked along lines of the sampling.
struct Target {
  uint8_t* first = nullptr;  // the drawn area's top-left pixel
  int64_t line_step = 0, pixel_step = 0;
  int64_t lines = 0, pixels = 0;  // along and across
};

Target TargetOf(const Fit& fit, Canvas& canvas, bool transposed) {
  Target target;
  target.first = canvas.pixels.data() + (fit.off_y * canvas.width + fit.off_x) * 4;
  const int64_t row_step = canvas.width * 4;
  target.line_step = transposed ? 4 : row_step;
  target.pixel_step = transposed ? row_step : 4;
  target.lines = transposed ? fit.out_w : fit.out_h;
  target.pixels = transposed ? fit.out_h : fit.out_w;
  return target;
}

// The stored rows in the order the lines read them.
std::vector<int64_t> RowsToRead(const Sampling& sampling, int64_t lines, bool blend) {
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(lines) * (blend ? 2 : 1));
  for (int64_t n = 0; n < lines; ++n) {
    int64_t i = sampling.backwards ? lines - 1 - n : n;
    if (!blend) {
      rows.push_back(sampling.near[i]);
    } else if (sampling.backwards) {
      rows.push_back(sampling.far[i]);
      rows.push_back(sampling.near[i]);
    } else {
      rows.push_back(sampling.near[i]);
      rows.push_back(sampling.far[i]);
    }
  }
  return rows;
}

// Stores a drawn colour; with `ink` a CMYK colour keeps its ink amounts for the profile to convert.
inline void Store(const Color& color, uint8_t* out, bool ink) {
  if (ink && color.kind == ColorKind::kCMYK) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(color.c[i]);
    return;
  }
  ToCanvas(color, out);
}

base::Status DrawNearest(const Sampling& sampling, const Target& target, Picture& picture,
                         bool ink) {
  for (int64_t n = 0; n < target.lines; ++n) {
    int64_t i = sampling.backwards ? target.lines - 1 - n : n;
    auto row = picture.Row(sampling.near[i]);
    if (!row) return base::Fail(row.error());
    uint8_t* out = target.first + i * target.line_step;
    for (int64_t j = 0; j < target.pixels; ++j, out += target.pixel_step) {
      Store(picture.At(*row, sampling.across[j]), out, ink);
    }
  }
  return {};
}

base::Status DrawBlend4(const Sampling& sampling, const Target& target, Picture& picture,
                        bool ink) {
  for (int64_t n = 0; n < target.lines; ++n) {
    int64_t i = sampling.backwards ? target.lines - 1 - n : n;
    // Rows are read in ascending order; both stay valid until the next line.
    base::Result<const uint8_t*> near = nullptr, far = nullptr;
    if (sampling.backwards) {
      far = picture.Row(sampling.far[i]);
      if (far) near = picture.Row(sampling.near[i]);
    } else {
      near = picture.Row(sampling.near[i]);
      if (near) far = picture.Row(sampling.far[i]);
    }
    if (!near) return base::Fail(near.error());
    if (!far) return base::Fail(far.error());
    uint8_t* out = target.first + i * target.line_step;
    for (int64_t j = 0; j < target.pixels; ++j, out += target.pixel_step) {
      Color s1 = picture.At(*near, sampling.across[j]);
      Color s4 = picture.At(*far, sampling.between[j]);
      // s2 is half a step on along the shown row, s3 half a step down the shown column.
      Color s2, s3;
      if (sampling.transposed) {
        s2 = picture.At(*far, sampling.across[j]);
        s3 = picture.At(*near, sampling.between[j]);
      } else {
        s2 = picture.At(*near, sampling.between[j]);
        s3 = picture.At(*far, sampling.across[j]);
      }
      Store(Blend(Blend(s1, s2), Blend(s3, s4)), out, ink);
    }
  }
  return {};
}

}  // namespace

base::Result<Canvas> DrawCanvas(int64_t width, int64_t height, ScaleFormat sfmt, Picture& picture) {
  if (width < 0 || height < 0 || width > kMaxBoxSide || height > kMaxBoxSide ||
      (height > 0 && width > kMaxCanvasBytes / 4 / height)) {
    return base::Fail(InvalidBoxError(width, height));
  }
  const int64_t src_w = picture.bounds().max_x;
  const int64_t src_h = picture.bounds().max_y;
  if (std::max(src_w, src_h) <= 0) return base::Fail("Image has no pixels");

  Canvas canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.pixels.assign(static_cast<size_t>(width * height * 4), 0);

  // The orientation decides the shown size, which the box fits.
  const Turn turn = TurnOf(picture.orientation());
  const int64_t shown_w = turn.transposed ? src_h : src_w;
  const int64_t shown_h = turn.transposed ? src_w : src_h;
  const Fit fit = FitToBox(width, height, shown_w, shown_h);
  if (fit.out_w <= 0 || fit.out_h <= 0) return canvas;
  if (sfmt != ScaleNearest && sfmt != ScaleBlend4) return canvas;

  const Sampling sampling = SampleThrough(turn, fit, shown_w, shown_h);
  const Target target = TargetOf(fit, canvas, turn.transposed);
  // The rows in the order they will be read, so the picture keeps only those.
  std::vector<int64_t> rows = RowsToRead(sampling, target.lines, sfmt == ScaleBlend4);
  // And the columns the lines look at, so that a decoder may leave the others unmade.
  std::vector<int64_t> columns(sampling.across.begin(), sampling.across.begin() + target.pixels);
  if (sfmt == ScaleBlend4) {
    columns.insert(columns.end(), sampling.between.begin(),
                   sampling.between.begin() + target.pixels);
  }
  if (auto prepared = picture.Prepare(rows, columns); !prepared) {
    return base::Fail(prepared.error());
  }

  // An embedded profile converts the drawn pixels only, so its cost follows the box.
  auto transform = SrgbTransform::For(picture.icc_profile(), picture.layout());
  if (!transform) return base::Fail(transform.error());
  const std::unique_ptr<SrgbTransform>& profile = *transform;
  const bool ink = profile != nullptr && profile->wants_ink();
  base::Status drawn = sfmt == ScaleNearest ? DrawNearest(sampling, target, picture, ink)
                                            : DrawBlend4(sampling, target, picture, ink);
  if (!drawn) return base::Fail(drawn.error());
  if (profile != nullptr) {
    for (int64_t r = 0; r < fit.out_h; ++r) {
      profile->Convert(canvas.pixels.data() + ((fit.off_y + r) * width + fit.off_x) * 4, fit.out_w);
    }
  }
  return canvas;
}

}  // namespace thumbnail
