/*
 * Verifies an installer with WinVerifyTrust through a handle that stays open, sharing only
 * reading, until the file is started. open_signed_executable opens the file without following
 * reparse points, rejects links and directories, and hands both the handle and the path to
 * verify_open_file. Common trust HRESULTs are turned into sentences, and any other code is
 * reported in hexadecimal.
 */
#include "platform/code_signature.h"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <fmt/format.h>

#include "platform/code_signature_win.h"
#include "platform/os_error.h"

namespace korvat::platform {
namespace {

// WinVerifyTrust's verdicts come as HRESULTs; the common ones get their own words.
std::string trust_error_text(LONG status) {
  // The LONG returned by WinVerifyTrust is an HRESULT; any code not listed falls to the hex text.
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE: return "the file is not signed";
    case TRUST_E_BAD_DIGEST: return "the file does not match its signature";
    case CERT_E_UNTRUSTEDROOT: return "the signature chains to an untrusted root";
    case CERT_E_EXPIRED: return "the signing certificate has expired";
    case TRUST_E_EXPLICIT_DISTRUST: return "the signer is explicitly distrusted";
    case TRUST_E_SUBJECT_NOT_TRUSTED: return "the signer is not trusted";
    // Prints the code as eight upper-case hex digits, so a negative HRESULT shows as its unsigned
    // bit pattern.
    default: return fmt::format("the signature does not verify (0x{:08X})", static_cast<unsigned long>(status));
  }
}

// Both the handle and the path are given; the handle lets the check read the very file that stays
// open.
Status verify_open_file(HANDLE file, const std::filesystem::path& path) {
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();
  file_info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is not checked, so verification needs no network access.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window means no interactive user, so no dialog can appear.
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The close call frees the state the verify call kept, and it runs before the status check so
  // failures release it too.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS) return make_error(trust_error_text(status));
  return {};
}

}  // namespace

// Closes only a handle that CreateFileW actually returned.
SignedExecutable::Handle::~Handle() {
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
}

SignedExecutable::SignedExecutable(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
SignedExecutable::SignedExecutable(SignedExecutable&&) noexcept = default;
SignedExecutable& SignedExecutable::operator=(SignedExecutable&&) noexcept = default;
SignedExecutable::~SignedExecutable() = default;

const std::filesystem::path& SignedExecutable::path() const { return handle_->path; }

// The trust anchors are unused here; the system's own trust settings decide.
Result<SignedExecutable> open_signed_executable(const std::filesystem::path& file,
                                                const std::optional<std::filesystem::path>&) {
  auto handle = std::make_unique<SignedExecutable::Handle>();
  handle->path = file;
  // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself and then refused, never followed.
  handle->file = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle->file == INVALID_HANDLE_VALUE) return make_error(os_error_text(last_os_error()));
  // Asks the open handle, not the path, so the attributes belong to the object that will be
  // started.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(handle->file, FileAttributeTagInfo, &tag, sizeof tag) == 0)
    return make_error(os_error_text(last_os_error()));
  // A reparse point opened as itself, or a directory, is refused before any trust check.
  if ((tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return make_error("not a regular file");
  // On any failure the Handle is destroyed with the unique_ptr, closing the file.
  if (auto verified = verify_open_file(handle->file, file); !verified) return verified.take_error();
  return SignedExecutable(std::move(handle));
}

}  // namespace korvat::platform
