#include "korvat_client/http.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/joining_thread.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// The certificate is made with OpenSSL and served by the HTTP library's OpenSSL server: neither
// is in the Windows build, so this file runs on Linux only.
namespace korvat::korvat_client {
namespace {

// A key and a self-signed certificate for 127.0.0.1, written as PEM files.
void write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "wb");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen(key_path.c_str(), "wb");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(HttpTransport, RefusesAServerCertificateThatDoesNotVerify) {
  // No proxy from the environment may stand in for the server.
  testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
  testing::TempDir dir;
  write_self_signed(dir / "cert.pem", dir / "key.pem");
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  int hits = 0;
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  testing::JoiningThread thread([&] { server.listen_after_bind(); }, [&] { server.stop(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  HttpRequest request;
  request.url = fmt::format("https://127.0.0.1:{}/api/v1/agent/status", port);
  request.timeouts = API_CALL_TIMEOUTS;
  auto answer = send_request(request);
  server.stop();
  thread.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message.find("certificate"), std::string::npos) << answer.error().message;
  EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace korvat::korvat_client
