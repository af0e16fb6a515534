#include "zor/tls/trust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zor::tls {
namespace {

std::string read_extra_file(const char* path, std::string* pem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::string("cannot read ") + kExtraCaFileVariable + " file '" + path +
           "': " + std::strerror(errno);
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::string("cannot read ") + kExtraCaFileVariable + " file '" + path + "'";
  *pem = std::move(content).str();
  return {};
}

std::string curl_failed(const char* what, CURLcode code) {
  return std::string("cannot configure TLS trust (") + what + "): " + curl_easy_strerror(code);
}

}  // namespace

std::string configure_trust(CURL* easy) {
  std::string bundle(builtin_roots_pem());
  const char* extra = std::getenv(kExtraCaFileVariable);
  if (extra != nullptr && extra[0] != '\0') {
    std::string extra_pem;
    if (std::string error = read_extra_file(extra, &extra_pem); !error.empty()) return error;
    // PEM blocks need a line break between them.
    bundle += '\n';
    bundle += extra_pem;
  }
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob); rc != CURLE_OK) {
    return curl_failed("CA blob", rc);
  }
  // The blob replaces the compiled-in CA file; the CA directory must be cleared explicitly or
  // the system store would still be searched.
  if (CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr); rc != CURLE_OK) {
    return curl_failed("CA path", rc);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  return {};
}

}  // namespace zor::tls
