#include "imagequant/Attributes.h"

#include <libimagequant.h>

#include <utility>

#include "imagequant/Histogram.h"
#include "imagequant/imagequant.h"

namespace imagequant {

namespace {

// What the library answers for a settings object it does not recognise.
constexpr int64_t kNoFigure = -1;

}  // namespace

base::Result<Attributes> NewAttributes() {
  liq_attr* p = liq_attr_create();
  if (p == nullptr) return base::Fail("Unsupported platform");
  return Attributes(p);
}

Attributes::Attributes(Attributes&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}

Attributes& Attributes::operator=(Attributes&& other) noexcept {
  if (this != &other) {
    Release();
    p_ = std::exchange(other.p_, nullptr);
  }
  return *this;
}

Attributes::~Attributes() { Release(); }

void Attributes::Release() {
  if (p_ == nullptr) return;
  liq_attr_destroy(std::exchange(p_, nullptr));
}

base::Status Attributes::SetMaxColors(int64_t colors) {
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(liq_set_max_colors(p_, toLibraryInt(colors)));
}

base::Status Attributes::SetQuality(int64_t minimum, int64_t maximum) {
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(liq_set_quality(p_, toLibraryInt(minimum), toLibraryInt(maximum)));
}

base::Status Attributes::SetSpeed(int64_t speed) {
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(liq_set_speed(p_, toLibraryInt(speed)));
}

base::Status Attributes::SetMinOpacity(int64_t opacity) {
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(liq_set_min_opacity(p_, toLibraryInt(opacity)));
}

base::Status Attributes::SetMinPosterization(int64_t bits) {
  if (p_ == nullptr) return base::Fail(ErrInvalidPointer);
  return translateError(liq_set_min_posterization(p_, toLibraryInt(bits)));
}

void Attributes::SetLastIndexTransparent(int64_t isLast) {
  if (p_ == nullptr) return;
  liq_set_last_index_transparent(p_, toLibraryInt(isLast));
}

int64_t Attributes::GetMaxColors() const {
  return p_ == nullptr ? kNoFigure : fromLibraryInt(liq_get_max_colors(p_));
}

int64_t Attributes::GetMinQuality() const {
  return p_ == nullptr ? kNoFigure : fromLibraryInt(liq_get_min_quality(p_));
}

int64_t Attributes::GetMaxQuality() const {
  return p_ == nullptr ? kNoFigure : fromLibraryInt(liq_get_max_quality(p_));
}

int64_t Attributes::GetSpeed() const {
  return p_ == nullptr ? kNoFigure : fromLibraryInt(liq_get_speed(p_));
}

int64_t Attributes::GetMinOpacity() const {
  return p_ == nullptr ? kNoFigure : fromLibraryInt(liq_get_min_opacity(p_));
}

int64_t Attributes::GetMinPosterization() const {
  return p_ == nullptr ? kNoFigure : fromLibraryInt(liq_get_min_posterization(p_));
}

Histogram Attributes::CreateHistogram() const {
  // The library makes no histogram from a bad settings object; answer the same without asking it.
  if (p_ == nullptr) return Histogram(nullptr);
  return Histogram(liq_histogram_create(p_));
}

}  // namespace imagequant
