#pragma once
// Setting libcurl options with every result checked. An option that libcurl
// refuses (an older or differently built libcurl, a value it does not know)
// would otherwise leave the client in its default for that option, and some
// defaults (redirects to any protocol, say) are exactly what the exchange
// must not do.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace orvane::installer {

// Sets one option; names it in the error: "failed to set up the HTTPS
// client: CURLOPT_X: <libcurl's reason>".
template <typename Value>
Status SetClientOption(CURL* handle, CURLoption option, std::string_view name, Value value) {
  const CURLcode result = curl_easy_setopt(handle, option, value);
  if (result != CURLE_OK) {
    return Fail("failed to set up the HTTPS client: " + std::string(name) + ": " + curl_easy_strerror(result));
  }
  return {};
}

}  // namespace orvane::installer

// The option's own name goes into the error message.
#define SET_CLIENT_OPTION(handle, option, value) \
  ::orvane::installer::SetClientOption((handle), (option), #option, (value))
