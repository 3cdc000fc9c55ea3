#pragma once
// An installer opened once and checked against its embedded code signature; the open file is
// what gets started, so the bytes that were verified are the bytes that run.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"

namespace korvat::platform {

class SignedExecutable {
 public:
  SignedExecutable(SignedExecutable&&) noexcept;
  SignedExecutable& operator=(SignedExecutable&&) noexcept;
  ~SignedExecutable();

  const std::filesystem::path& path() const;

  // The platform's open file; its layout is private to the platform implementation.
  struct Handle;
  const Handle& handle() const { return *handle_; }

 private:
  friend Result<SignedExecutable> open_signed_executable(
      const std::filesystem::path& file, const std::optional<std::filesystem::path>& trust_anchors);
  explicit SignedExecutable(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Opens `file` (never through a symbolic link) and verifies its signature. `trust_anchors` is the
// PEM file of the certificates a signer must chain to where the system keeps no trust store of
// its own (POSIX); Windows asks WinVerifyTrust and ignores it. Fails closed: an unsigned or
// damaged file, an untrusted or unsuitable signer and missing anchors are all errors, with a text
// that says why.
Result<SignedExecutable> open_signed_executable(const std::filesystem::path& file,
                                                const std::optional<std::filesystem::path>& trust_anchors);

}  // namespace korvat::platform
