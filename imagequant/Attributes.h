// SPDX-License-Identifier: GPL-3.0-or-later
// Attributes: the handle over libimagequant's settings object (liq_attr), with its setters and
// getters. One thread at a time per handle; separate handles may be used on separate threads.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "imagequant/Histogram.h"
#include "imagequant/handle.h"

struct liq_attr;

namespace imagequant {

template <>
void Destroy<liq_attr>::operator()(liq_attr* object) const;

class Attributes {
 public:
  Attributes(Attributes&& other) noexcept = default;
  Attributes& operator=(Attributes&& other) noexcept = default;
  // Releases the settings object unless Release already did.
  ~Attributes() = default;

  // The library object; null once released or moved from. A null handle never reaches the
  // library: setters answer ErrInvalidPointer and getters -1, as the library does for a bad object.
  liq_attr* p() const { return p_.get(); }

  base::Status SetMaxColors(int64_t colors);
  base::Status SetQuality(int64_t minimum, int64_t maximum);
  base::Status SetSpeed(int64_t speed);
  base::Status SetMinOpacity(int64_t opacity);
  base::Status SetMinPosterization(int64_t bits);
  void SetLastIndexTransparent(int64_t is_last);

  int64_t GetMaxColors() const;
  int64_t GetMinQuality() const;
  int64_t GetMaxQuality() const;
  int64_t GetSpeed() const;
  int64_t GetMinOpacity() const;
  int64_t GetMinPosterization() const;

  // A new histogram with these settings; its p is null when the library could not make one.
  Histogram CreateHistogram() const;

  // Destroys the settings object and clears p; a second Release does nothing.
  void Release() { p_.reset(); }

 private:
  friend base::Result<Attributes> NewAttributes();
  explicit Attributes(liq_attr* p) : p_(p) {}

  Owned<liq_attr> p_;
};

// Settings at the library's defaults (256 colours, speed 3), or "Unsupported platform" when the
// library cannot make them.
base::Result<Attributes> NewAttributes();

}  // namespace imagequant
