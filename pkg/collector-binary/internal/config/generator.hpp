#pragma once
// The collector's configuration document. It is a fixed text: host-specific
// values stay in the environment file and the document names them as
// ${VARIABLE} references, which the collector expands when it loads it.
#include <string>

namespace orvane::config {

// The whole document. token_configured adds the bearer token extension, the
// exporter's auth setting and the extension's place in the service; the
// token's value itself never enters the document.
std::string GenerateOtelConfig(bool token_configured);

}  // namespace orvane::config
