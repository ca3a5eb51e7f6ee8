// SPDX-License-Identifier: GPL-3.0-or-later
// Path tokens come straight from request URLs: decoding any text must end in bytes or a clean
// error, and whatever decodes must encode back to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::Base64Decode(text);
  if (!decoded) {
    if (decoded.error().message().rfind("illegal base64 data at input byte ", 0) != 0) std::abort();
    return 0;
  }
  auto again = base::Base64Decode(base::Base64Encode(*decoded));
  if (!again || *again != *decoded) std::abort();
  return 0;
}
