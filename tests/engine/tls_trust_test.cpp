/*
 * Tests the TLS trust setup. The embedded root bundle must consist of whole PEM certificates.
 * configure_trust must report an unreadable extra CA file, naming both the variable and the path,
 * and must return an empty string once the variable is unset.
 */
#include "zor/tls/trust.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Searching again from pos + 1 counts every occurrence, including overlapping ones.
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(TlsTrust, EmbeddedBundleHoldsWholeCertificates) {
  std::string_view pem = zor::tls::builtin_roots_pem();
  std::size_t begins = count(pem, "-----BEGIN CERTIFICATE-----");
  EXPECT_GT(begins, 100u);  // the public web roots number well over a hundred
  EXPECT_EQ(begins, count(pem, "-----END CERTIFICATE-----"));
  // Checks that the bundle ends on a closing marker with nothing after it.
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----"));
}

TEST(TlsTrust, UnreadableExtraFileIsReportedNotIgnored) {
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  ::setenv(zor::tls::kExtraCaFileVariable, "/nonexistent/extra-ca.pem", 1);
  std::string error = zor::tls::configure_trust(easy);
  ::unsetenv(zor::tls::kExtraCaFileVariable);
  EXPECT_NE(error.find("ZOR_TLS_EXTRA_CA_FILE"), std::string::npos) << error;
  EXPECT_NE(error.find("/nonexistent/extra-ca.pem"), std::string::npos) << error;
  // With the variable unset, the same handle configures with an empty string, meaning no error.
  EXPECT_EQ(zor::tls::configure_trust(easy), "");
  curl_easy_cleanup(easy);
}

}  // namespace
