/*
 * Wraps CryptProtectData and CryptUnprotectData in a single helper that copies the system's output
 * into a vector and frees it, with prompts forbidden.
 */
#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include <climits>

#include "platform/os_error.h"

namespace korvat::platform {

namespace {

// CRYPTPROTECT_UI_FORBIDDEN: the agent runs unattended; a prompt would hang it.
Result<std::vector<std::uint8_t>> run(std::span<const std::uint8_t> in, bool protect) {
  // DATA_BLOB holds a DWORD length, so larger inputs are refused with the system's
  // invalid-parameter text.
  if (in.size() > ULONG_MAX) return make_error(os_error_text(ERROR_INVALID_PARAMETER));
  // DATA_BLOB's pointer is not const, hence the cast.
  DATA_BLOB input{static_cast<DWORD>(in.size()), const_cast<BYTE*>(in.data())};
  DATA_BLOB output{};
  const BOOL ok = protect
                      ? ::CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                           CRYPTPROTECT_UI_FORBIDDEN, &output)
                      : ::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                             CRYPTPROTECT_UI_FORBIDDEN, &output);
  if (ok == 0) return make_error(os_error_text(last_os_error()));
  // Copied into a vector so the system buffer can be freed right away.
  std::vector<std::uint8_t> bytes(output.pbData, output.pbData + output.cbData);
  // Only decrypted output is secret, so only it is wiped before freeing.
  if (!protect) ::SecureZeroMemory(output.pbData, output.cbData);
  ::LocalFree(output.pbData);
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain) {
  return run(plain, true);
}

Result<std::vector<std::uint8_t>> unprotect_data(std::span<const std::uint8_t> blob) {
  return run(blob, false);
}

}  // namespace korvat::platform
