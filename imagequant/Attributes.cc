// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagequant/Attributes.h"

#include <libimagequant.h>

#include "imagequant/Histogram.h"
#include "imagequant/imagequant.h"

namespace imagequant {

// Forwards settings calls to libimagequant's liq_attr. NewAttributes creates the object and the
// Destroy specialisation frees it. Setters that report a status hand the library function and its
// converted arguments to ApplySetting, while getters go through ReadFigure. CreateHistogram uses
// the settings to make a separate handle.
template <>
void Destroy<liq_attr>::operator()(liq_attr* object) const {
  liq_attr_destroy(object);
}

base::Result<Attributes> NewAttributes() {
  liq_attr* p = liq_attr_create();
  // Failing here means a successful result starts out with a live settings object.
  if (p == nullptr) return base::Fail("Unsupported platform");
  return Attributes(p);
}

base::Status Attributes::SetMaxColors(int64_t colors) {
  return ApplySetting(p(), liq_set_max_colors, ToLibraryInt(colors));
}

base::Status Attributes::SetQuality(int64_t minimum, int64_t maximum) {
  // Both limits go to the library in one call, so it judges them as a pair.
  return ApplySetting(p(), liq_set_quality, ToLibraryInt(minimum), ToLibraryInt(maximum));
}

base::Status Attributes::SetSpeed(int64_t speed) {
  return ApplySetting(p(), liq_set_speed, ToLibraryInt(speed));
}

base::Status Attributes::SetMinOpacity(int64_t opacity) {
  return ApplySetting(p(), liq_set_min_opacity, ToLibraryInt(opacity));
}

base::Status Attributes::SetMinPosterization(int64_t bits) {
  return ApplySetting(p(), liq_set_min_posterization, ToLibraryInt(bits));
}

void Attributes::SetLastIndexTransparent(int64_t is_last) {
  // This setter bypasses ApplySetting, having no status to return, so it needs its own null check;
  // on a released handle the call is silently dropped.
  if (p_ == nullptr) return;
  liq_set_last_index_transparent(p(), ToLibraryInt(is_last));
}

int64_t Attributes::GetMaxColors() const { return ReadFigure<int64_t>(p(), liq_get_max_colors); }

int64_t Attributes::GetMinQuality() const { return ReadFigure<int64_t>(p(), liq_get_min_quality); }

int64_t Attributes::GetMaxQuality() const { return ReadFigure<int64_t>(p(), liq_get_max_quality); }

int64_t Attributes::GetSpeed() const { return ReadFigure<int64_t>(p(), liq_get_speed); }

int64_t Attributes::GetMinOpacity() const { return ReadFigure<int64_t>(p(), liq_get_min_opacity); }

int64_t Attributes::GetMinPosterization() const {
  return ReadFigure<int64_t>(p(), liq_get_min_posterization);
}

Histogram Attributes::CreateHistogram() const {
  // The library makes no histogram from a bad settings object; answer the same without asking it.
  if (p_ == nullptr) return Histogram(nullptr);
  // A null from the library is wrapped, not reported here; the histogram's AddImage and Quantize
  // then answer ErrInvalidPointer.
  return Histogram(liq_histogram_create(p()));
}

}  // namespace imagequant
