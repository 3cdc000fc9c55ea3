// The installer check on WinVerifyTrust, with samples osslsigncode signed at build time
// (scripts/make-signed-samples.sh): which files it lets start, under Wine and on Windows.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace korvat::platform {
namespace {

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::filesystem::path samples() {
  std::string dir = KORVAT_SIGNED_SAMPLES;
  if (dir.front() == '/') dir = "Z:" + dir;  // Wine shows the Linux root as drive Z:
  return dir;
}

std::string verdict(const char* name) {
  auto opened = open_signed_executable(samples() / name, std::nullopt);
  return opened ? "verified" : opened.error().message;
}

// The test root in the current user's root store for the scope (Wine asks no one; Windows would
// ask the user, so it is used under Wine only).
class TrustedTestRoot {
 public:
  TrustedTestRoot() {
    std::ifstream in(samples() / "ca.der", std::ios::binary);
    const std::vector<char> der{std::istreambuf_iterator<char>(in), {}};
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ != nullptr && !der.empty()) {
      ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
    }
  }
  ~TrustedTestRoot() {
    if (cert_ != nullptr) ::CertDeleteCertificateFromStore(cert_);  // frees the context too
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  bool added() const { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

TEST(WindowsCodeSignature, UnsignedAndAlteredFilesAreRefused) {
  EXPECT_EQ(verdict("unsigned.exe"), "the file is not signed");
  EXPECT_NE(verdict("tampered.exe"), "verified");
  EXPECT_NE(verdict("missing.exe"), "verified");
}

TEST(WindowsCodeSignature, ASignerNoTrustedRootVouchesForIsRefused) {
  // Wine 8 checks the file's digest against its signature but not the signer's chain.
  if (running_under_wine()) GTEST_SKIP() << "Wine's WinVerifyTrust does not check the chain";
  EXPECT_NE(verdict("self-signed.exe"), "verified");
  EXPECT_NE(verdict("signed.exe"), "verified");  // the test root is not trusted here
}

// One case: parallel cases of the suite share the Wine prefix's root store.
TEST(WindowsCodeSignature, ASignatureFromATrustedRootVerifiesAndTheCheckedFileIsWhatStarts) {
  if (!running_under_wine()) GTEST_SKIP() << "trusting a test root would ask the user";
  TrustedTestRoot root;
  ASSERT_TRUE(root.added());
  EXPECT_EQ(verdict("signed.exe"), "verified");
  EXPECT_NE(verdict("tampered.exe"), "verified");

  testing::TempDir dir;
  const auto installer = dir / "installer.exe";
  std::filesystem::copy_file(samples() / "signed.exe", installer);
  std::filesystem::copy_file(samples() / "tampered.exe", dir / "other.exe");
  auto checked = open_signed_executable(installer, std::nullopt);
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  // While it is held the checked file can be neither replaced nor deleted.
  EXPECT_FALSE(::MoveFileExW((dir / "other.exe").c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(::DeleteFileW(installer.c_str()));
  auto process = start_process(*checked);
  ASSERT_TRUE(process.ok()) << process.error().message;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    auto running = process->is_running();
    ASSERT_TRUE(running.ok()) << running.error().message;
    ended = !*running;
    if (!ended) ::Sleep(100);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace korvat::platform
