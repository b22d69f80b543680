/*
 * Builds the text of system-call errors; PathError takes its reason from ErrnoText.
 */
#include "support/error.hpp"

#include <cctype>
#include <cstring>

namespace orvane {

std::string ErrnoText(int error_number) {
  std::string text = std::strerror(error_number);
  // Without the unsigned cast, a negative char would be undefined behaviour in tolower.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view operation, std::string_view path, int error_number) {
  return Error(std::string(operation) + " " + std::string(path) + ": " + ErrnoText(error_number));
}

}  // namespace orvane
