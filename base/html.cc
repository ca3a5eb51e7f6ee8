// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/html.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

// The entity of each byte that has one; null for the bytes that pass unchanged.
constexpr std::array<const char*, 256> MakeEntities() {
  std::array<const char*, 256> entities{};
  entities['&'] = "&amp;";
  entities['\''] = "&#39;";
  entities['<'] = "&lt;";
  entities['>'] = "&gt;";
  entities['"'] = "&#34;";
  return entities;
}
constexpr std::array<const char*, 256> kEntities = MakeEntities();

}  // namespace

void AppendEscapedHtml(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run of bytes not yet copied
  for (size_t i = 0; i < text.size(); i++) {
    const char* entity = kEntities[static_cast<uint8_t>(text[i])];
    if (entity == nullptr) continue;
    out.append(text.data() + plain, i - plain);
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedHtml(out, text);
  return out;
}

}  // namespace base
