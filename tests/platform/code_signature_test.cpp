/*
 * Tests the check that opens an installer only when it carries a valid signature chaining to the
 * given trust anchors, and the start of what was checked. Each test gets a fresh fixture: a
 * temporary directory, a test PKI made with an anchors path there, and installer scripts that
 * leave a record under `starts` when they run. open_signed_executable turns a path and an anchors
 * file into a checked handle, start_process runs that handle, and is_running reports on the
 * process. The later tests alter the file between the check and the start, and expect the start to
 * refuse anything other than the checked bytes.
 */
#include "platform/code_signature.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/test_installer.h"
#include "fixtures/test_pki.h"
#include "platform/process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvat::platform {
namespace {

using namespace korvat::testing;
namespace fs = std::filesystem;

// Members are initialised in declaration order, so dir must come first: anchors and starts are
// paths inside it, and pki is made from the anchors path.
class CodeSignature : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path anchors = dir / "anchors.pem";
  fs::path starts = dir / "starts";
  SigningPki pki = SigningPki::make(anchors);

  // An installer script at `name`, signed by `signer` (unsigned when null).
  fs::path installer(const std::string& name, const TestCert* signer, InstallerRun run = InstallerRun::Ends) {
    const fs::path path = dir / name;
    write_test_installer(path, starts, run);
    if (signer) sign_file(path, *signer);
    return path;
  }
  // Makes a leaf issued by the fixture's CA, so a refused case built on it differs from the
  // accepted leaf only in the options passed.
  TestCert leaf(CertOptions options) { return TestCert::make(options, &pki.ca); }
};

// Applies an in-memory edit to the whole file, to alter a signed installer after signing.
void edit_file(const fs::path& path, const std::function<void(std::string&)>& edit) {
  std::string bytes = read_binary_file(path);
  edit(bytes);
  write_text_file(path, bytes);
}

// Each option set below starts as a copy of code_signing and changes one field, so each refused
// case differs from the accepted leaf in a single respect.
TEST_F(CodeSignature, OnlyAValidSignatureFromATrustedCodeSigningCertificateVerifies) {
  CertOptions code_signing;
  code_signing.extended_key_usage = "codeSigning";
  CertOptions server_auth = code_signing;
  server_auth.extended_key_usage = "serverAuth";
  CertOptions no_eku = code_signing;
  no_eku.extended_key_usage.clear();
  CertOptions cannot_sign = code_signing;
  cannot_sign.key_usage = "critical,keyEncipherment";
  CertOptions expired = code_signing;
  expired.valid_from = std::chrono::hours(-72);
  expired.valid_until = std::chrono::hours(-24);
  CertOptions not_yet = code_signing;
  not_yet.valid_from = std::chrono::hours(24);
  not_yet.valid_until = std::chrono::hours(72);
  CertOptions other_ca_options;
  other_ca_options.ca = true;
  other_ca_options.common_name = "Another CA";
  // A second CA that is not in the anchors file; untrusted chains only to it, and self_signed
  // chains to nothing.
  const TestCert other_ca = TestCert::make(other_ca_options);
  const TestCert untrusted = TestCert::make(code_signing, &other_ca);
  const TestCert self_signed = TestCert::make(code_signing);

  struct Case {
    const char* label;
    std::function<fs::path()> make;
    bool verifies;
  };
  // Each case makes its own file under a distinct name, so no edit reaches another case's
  // installer; only the first case is expected to verify.
  const Case cases[] = {
      {"valid", [&] { return installer("valid", &pki.leaf); }, true},
      {"unsigned", [&] { return installer("unsigned", nullptr); }, false},
      {"untrusted signer", [&] { return installer("untrusted", &untrusted); }, false},
      {"self-signed signer", [&] { return installer("self-signed", &self_signed); }, false},
      {"signed by the CA itself", [&] { return installer("by-ca", &pki.ca); }, false},
      {"server certificate", [&] { const auto c = leaf(server_auth); return installer("server-auth", &c); }, false},
      {"no extended key usage", [&] { const auto c = leaf(no_eku); return installer("no-eku", &c); }, false},
      {"key may not sign", [&] { const auto c = leaf(cannot_sign); return installer("cannot-sign", &c); }, false},
      {"expired", [&] { const auto c = leaf(expired); return installer("expired", &c); }, false},
      {"not yet valid", [&] { const auto c = leaf(not_yet); return installer("not-yet", &c); }, false},
      {"one content byte changed",
       [&] {
         auto p = installer("changed", &pki.leaf);
         // Flips the low bit of byte 12, in the content as the case label says, and leaves the
         // signature bytes as they were.
         edit_file(p, [](std::string& b) { b[12] = static_cast<char>(b[12] ^ 1); });
         return p;
       },
       false},
      {"one signature byte changed",
       [&] {
         auto p = installer("der-changed", &pki.leaf);
         edit_file(p, [](std::string& b) { b[b.size() - 40] = static_cast<char>(b[b.size() - 40] ^ 1); });
         return p;
       },
       false},
      {"truncated trailer",
       [&] {
         auto p = installer("truncated", &pki.leaf);
         edit_file(p, [](std::string& b) { b.pop_back(); });
         return p;
       },
       false},
      {"trailing byte",
       [&] {
         auto p = installer("trailing", &pki.leaf);
         edit_file(p, [](std::string& b) { b.push_back('\n'); });
         return p;
       },
       false},
      {"length too large",
       [&] {
         auto p = installer("long-length", &pki.leaf);
         // Overwrites one byte near the end with 0x7f, which the case label calls a length too
         // large for the file.
         edit_file(p, [](std::string& b) { b[b.size() - 9] = '\x7f'; });
         return p;
       },
       false},
      {"length one short (a byte left between content and signature)",
       [&] {
         auto p = installer("short-length", &pki.leaf);
         edit_file(p, [](std::string& b) { b[b.size() - 12] = static_cast<char>(b[b.size() - 12] - 1); });
         return p;
       },
       false},
      {"bytes added before the signature",
       [&] {
         auto p = installer("inserted", &pki.leaf);
         // Prepending a line shifts all the content while the trailing bytes stay as they were, so
         // the signature no longer matches the content it was made over.
         edit_file(p, [](std::string& b) { b.insert(0, "echo extra\n"); });
         return p;
       },
       false},
      {"symbolic link to a valid installer",
       [&] {
         // The link's target is a validly signed installer, so refusing the link shows the check
         // refuses a symbolic link instead of following it.
         const fs::path target = installer("link-target", &pki.leaf);
         fs::create_symlink(target, dir / "link");
         return dir / "link";
       },
       false},
      {"directory",
       [&] {
         fs::create_directory(dir / "folder");
         return dir / "folder";
       },
       false},
      {"missing file", [&] { return dir / "missing"; }, false},
  };
  for (const auto& c : cases) {
    const fs::path path = c.make();
    auto r = open_signed_executable(path, anchors);
    EXPECT_EQ(r.ok(), c.verifies) << c.label << ": " << (r.ok() ? "verified" : r.error().message);
  }
}

// Five anchor sources give no usable trust and each is refused for an installer signed by the
// fixture's leaf; the real anchors file then accepts the same file, so the refusals come from the
// anchors.
TEST_F(CodeSignature, WithoutUsableTrustAnchorsNothingVerifies) {
  const fs::path valid = installer("valid", &pki.leaf);
  write_text_file(dir / "empty.pem", "");
  write_text_file(dir / "bad.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  // A damaged certificate comes before the real CA, and the good certificate after it still does
  // not make the file verify.
  write_text_file(dir / "mixed.pem",
                  "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pki.ca.cert_pem());
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"no anchors", std::nullopt},
      {"a missing file", dir / "nowhere.pem"},
      {"empty anchors file", dir / "empty.pem"},
      {"damaged anchors file", dir / "bad.pem"},
      {"anchors after a damaged one", dir / "mixed.pem"},
  };
  for (const auto& [label, anchors_file] : cases)
    EXPECT_FALSE(open_signed_executable(valid, anchors_file).ok()) << label;
  EXPECT_TRUE(open_signed_executable(valid, anchors).ok());
}

// Starts are counted through the records the test installer leaves under starts; eventually polls
// until its condition holds, so the test waits for exactly one start and then for is_running to
// report the end.
TEST_F(CodeSignature, AVerifiedFileStartsAsItWasChecked) {
  StartedInstallers cleanup(starts);
  auto verified = open_signed_executable(installer("setup", &pki.leaf), anchors);
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  auto process = start_process(*verified);
  ASSERT_TRUE(process.ok()) << process.error().message;
  ASSERT_TRUE(eventually([&] { return started_pids(starts).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return process->is_running().ok() && !*process->is_running(); }));
}

TEST_F(CodeSignature, AFileReplacedAfterTheCheckIsNotStartedNorIsItsReplacement) {
  const fs::path path = installer("setup", &pki.leaf);
  auto verified = open_signed_executable(path, anchors);
  ASSERT_TRUE(verified.ok()) << verified.error().message;

  const fs::path evil_starts = dir / "evil-starts";
  StartedInstallers evil_cleanup(evil_starts);
  write_test_installer(dir / "evil", evil_starts, InstallerRun::Ends);
  // Renaming another installer over the checked path replaces the directory entry after the check;
  // start_process must fail and neither record directory may show a start.
  fs::rename(dir / "evil", path);

  auto process = start_process(*verified);
  EXPECT_FALSE(process.ok());
  EXPECT_TRUE(started_pids(starts).empty());
  EXPECT_TRUE(started_pids(evil_starts).empty());
}

TEST_F(CodeSignature, AFileChangedInPlaceAfterTheCheckIsNotStarted) {
  const fs::path path = installer("setup", &pki.leaf);
  auto verified = open_signed_executable(path, anchors);
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Overwrites byte 12 in place through the same path, so the name and directory entry stay the
    // same and only the content differs from what was checked.
    std::fseek(f, 12, SEEK_SET);
    std::fputc('#', f);
    std::fclose(f);
  }
  auto process = start_process(*verified);
  EXPECT_FALSE(process.ok());
  EXPECT_TRUE(started_pids(starts).empty());
}

TEST_F(CodeSignature, AProcessIsRunningUntilItEnds) {
  StartedInstallers cleanup(starts);
  auto verified = open_signed_executable(installer("setup", &pki.leaf, InstallerRun::KeepsRunning), anchors);
  ASSERT_TRUE(verified.ok()) << verified.error().message;
  auto process = start_process(*verified);
  ASSERT_TRUE(process.ok()) << process.error().message;
  ASSERT_TRUE(eventually([&] { return started_pids(starts).size() == 1; }));
  auto running = process->is_running();
  ASSERT_TRUE(running.ok()) << running.error().message;
  EXPECT_TRUE(*running);

  ::kill(started_pids(starts)[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return process->is_running().ok() && !*process->is_running(); }));
  // Once it has ended, it stays ended.
  auto again = process->is_running();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace korvat::platform
