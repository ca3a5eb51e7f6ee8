// SPDX-License-Identifier: GPL-3.0-or-later
// Histogram: the handle over libimagequant's histogram (liq_histogram), which pools the colours of
// several pictures into one palette. One thread at a time per histogram and the images it reads.
#pragma once

#include "base/error.h"
#include "imagequant/Result.h"
#include "imagequant/handle.h"

struct liq_histogram;

namespace imagequant {

class Attributes;
class Image;

template <>
void Destroy<liq_histogram>::operator()(liq_histogram* object) const;

class Histogram {
 public:
  Histogram(Histogram&& other) noexcept = default;
  Histogram& operator=(Histogram&& other) noexcept = default;
  // Releases the library histogram unless Release already did.
  ~Histogram() = default;

  // The library object; null when the library could not make one, once released or moved from.
  // A null histogram never reaches the library: AddImage and Quantize answer ErrInvalidPointer.
  liq_histogram* p() const { return p_.get(); }

  // Adds the picture's colours; the library reads its pixels now. A released image answers
  // ErrInvalidPointer.
  base::Status AddImage(const Attributes& attributes, const Image& image);

  // A palette for every colour added so far. The result belongs to no image and outlives this
  // histogram.
  base::Result<Result> Quantize(const Attributes& attributes);

  // Destroys the library histogram and clears p; a second Release does nothing.
  void Release() { p_.reset(); }

 private:
  friend class Attributes;
  explicit Histogram(liq_histogram* p) : p_(p) {}

  Owned<liq_histogram> p_;
};

}  // namespace imagequant
