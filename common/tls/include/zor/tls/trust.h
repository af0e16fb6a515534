#pragma once

// Which servers our HTTPS clients trust: the public web roots embedded at build time, plus
// the certificates of the PEM file named by ZOR_TLS_EXTRA_CA_FILE (private mirrors, test
// servers). The operating system's store is never used.

#include <string>
#include <string_view>

#include <curl/curl.h>

namespace zor::tls {

inline constexpr const char* kExtraCaFileVariable = "ZOR_TLS_EXTRA_CA_FILE";

// The embedded root bundle, PEM text.
std::string_view builtin_roots_pem() noexcept;

// Sets the trust anchors of `easy` to exactly the embedded roots plus the extra file, and turns
// peer and host verification on. The variable is read on every call. Returns an empty string
// on success, else why trust could not be set up (the extra file is unreadable, or curl
// refused an option); the handle must not be used for HTTPS then.
std::string configure_trust(CURL* easy);

}  // namespace zor::tls
