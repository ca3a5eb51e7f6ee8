// Fitting and sampling: the picture's longer side fills the box along its axis, the drawn area is
// centred, and each drawn pixel samples the source at truncated multiples of a double step.
#include <cstdio>
#include <string>
#include <vector>

#include "thumbnail/blendcolor.h"
#include "thumbnail/scale.h"

namespace thumbnail {

namespace {

struct Fit {
  int64_t outW = 0, outH = 0;  // drawn size
  int64_t offX = 0, offY = 0;  // top-left corner of the drawn area on the canvas
  double stepX = 0, stepY = 0;
};

// srcW and srcH are taken from the maximum corner: the source is sampled from (0, 0).
Fit FitToBox(int64_t width, int64_t height, int64_t srcW, int64_t srcH) {
  Fit fit;
  // Multiply before dividing; 128 bits so that no box and picture size can overflow.
  if (srcW > srcH) {
    fit.outW = width;
    fit.outH = static_cast<int64_t>(static_cast<__int128>(height) * srcH / srcW);
  } else {
    fit.outW = static_cast<int64_t>(static_cast<__int128>(width) * srcW / srcH);
    fit.outH = height;
  }
  fit.stepX = static_cast<double>(srcW) / static_cast<double>(fit.outW);
  fit.stepY = static_cast<double>(srcH) / static_cast<double>(fit.outH);
  fit.offX = (width - fit.outW) / 2;
  fit.offY = (height - fit.outH) / 2;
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

base::Status DrawNearest(const Fit& fit, Canvas& canvas, Picture& picture,
                         const std::vector<int64_t>& xs, const std::vector<int64_t>& ys,
                         int64_t firstColumn, int64_t endColumn) {
  for (int64_t r = 0; r < fit.outH; ++r) {
    int64_t canvasY = fit.offY + r;
    if (canvasY < 0 || canvasY >= canvas.height) continue;
    auto row = picture.Row(ys[r]);
    if (!row) return base::Fail(row.error());
    uint8_t* line = canvas.pixels.data() + (canvasY * canvas.width + fit.offX) * 4;
    for (int64_t c = firstColumn; c < endColumn; ++c) {
      ToCanvas(picture.At(*row, xs[c]), line + c * 4);
    }
  }
  return {};
}

base::Status DrawBlend4(const Fit& fit, Canvas& canvas, Picture& picture,
                        const std::vector<int64_t>& x0s, const std::vector<int64_t>& x1s,
                        const std::vector<int64_t>& y0s, const std::vector<int64_t>& y1s,
                        int64_t firstColumn, int64_t endColumn) {
  for (int64_t r = 0; r < fit.outH; ++r) {
    int64_t canvasY = fit.offY + r;
    if (canvasY < 0 || canvasY >= canvas.height) continue;
    auto top = picture.Row(y0s[r]);
    if (!top) return base::Fail(top.error());
    auto bottom = picture.Row(y1s[r]);
    if (!bottom) return base::Fail(bottom.error());
    uint8_t* line = canvas.pixels.data() + (canvasY * canvas.width + fit.offX) * 4;
    for (int64_t c = firstColumn; c < endColumn; ++c) {
      Color s1 = picture.At(*top, x0s[c]);
      Color s2 = picture.At(*top, x1s[c]);
      Color s3 = picture.At(*bottom, x0s[c]);
      Color s4 = picture.At(*bottom, x1s[c]);
      ToCanvas(Blend(Blend(s1, s2), Blend(s3, s4)), line + c * 4);
    }
  }
  return {};
}

}  // namespace

base::Result<Canvas> DrawCanvas(int64_t width, int64_t height, ScaleFormat sfmt, Picture& picture) {
  if (width < 0 || height < 0 || width > kMaxBoxSide || height > kMaxBoxSide ||
      (height > 0 && width > kMaxCanvasBytes / 4 / height)) {
    char text[96];
    std::snprintf(text, sizeof text, "Invalid thumbnail size %lldx%lld",
                  static_cast<long long>(width), static_cast<long long>(height));
    return base::Fail(text);
  }
  const int64_t srcW = picture.bounds().maxX;
  const int64_t srcH = picture.bounds().maxY;
  if (std::max(srcW, srcH) <= 0) return base::Fail("Image has no pixels");

  Canvas canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.pixels.assign(static_cast<size_t>(width * height * 4), 0);

  const Fit fit = FitToBox(width, height, srcW, srcH);
  if (fit.outW <= 0 || fit.outH <= 0) return canvas;
  if (sfmt != ScaleNearest && sfmt != ScaleBlend4) return canvas;

  std::vector<int64_t> x0s, x1s, y0s, y1s;
  SamplePositions(fit.outW, fit.stepX, &x0s, &x1s);
  SamplePositions(fit.outH, fit.stepY, &y0s, &y1s);
  // Columns whose store lands on the canvas.
  const int64_t firstColumn = std::max<int64_t>(0, -fit.offX);
  const int64_t endColumn = std::min(fit.outW, width - fit.offX);

  // The rows in the order they will be read, so the picture keeps only those.
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(fit.outH) * (sfmt == ScaleBlend4 ? 2 : 1));
  for (int64_t r = 0; r < fit.outH; ++r) {
    rows.push_back(y0s[r]);
    if (sfmt == ScaleBlend4) rows.push_back(y1s[r]);
  }
  if (auto prepared = picture.Prepare(rows); !prepared) return base::Fail(prepared.error());

  base::Status drawn =
      sfmt == ScaleNearest
          ? DrawNearest(fit, canvas, picture, x0s, y0s, firstColumn, endColumn)
          : DrawBlend4(fit, canvas, picture, x0s, x1s, y0s, y1s, firstColumn, endColumn);
  if (!drawn) return base::Fail(drawn.error());
  return canvas;
}

}  // namespace thumbnail
