#pragma once
// Small helpers shared by the unit tests.
#include <cctype>
#include <string>
#include <string_view>

namespace orvane::testing_support {

// A readable GoogleTest case name: the label with every character GoogleTest
// does not allow in a name turned into "_".
inline std::string CaseName(std::string_view label) {
  std::string name(label);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace orvane::testing_support
