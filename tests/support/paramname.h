// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: readable names for parameterised tests, made from one field of each case, so that
// ctest and --gtest_filter show "Cases/CleanTest.GivesTheShortestEquivalent/5_a__b__c" rather
// than the case's bytes. Pure; safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The case's index (names stay unique), then up to 40 bytes of its text with every byte a test
// name may not hold (all but ASCII letters and digits) as '_'.
inline std::string ParamName(size_t index, std::string_view text) {
  std::string name = std::to_string(index) + "_";
  for (char c : text.substr(0, 40)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

inline std::string ParamName(size_t index, const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return ParamName(index, text);
}

// The name generator of INSTANTIATE_TEST_SUITE_P that names each case by its field `Field`.
template <auto Field>
struct NameBy {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return ParamName(info.index, info.param.*Field);
  }
};

}  // namespace testsupport
