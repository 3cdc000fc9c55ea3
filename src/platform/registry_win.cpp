/*
 * Implements the registry functions directly on the Windows API under HKEY_CURRENT_USER. Key::Impl
 * owns an HKEY and closes it with RegCloseKey. Each call converts its UTF-16 names to wide strings
 * and returns the LSTATUS unchanged. Access rights are left to the system to check.
 */
#include "platform/registry.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/registry_messages.h"
#include "platform/win_text.h"

namespace korvat::platform::registry {

struct Key::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;
bool Key::is_open() const { return impl_ && impl_->key != nullptr; }

std::string error_text(int code) {
  const std::string_view text = message_of(code);
  // A listed code gets the fixed English text shared with the POSIX build; any other code falls
  // back to os_error_text.
  return text.empty() ? os_error_text(code) : fmt::format("{} (os error {})", text, code);
}

namespace {

Key make_key(HKEY key) {
  auto impl = std::make_unique<Key::Impl>();
  impl->key = key;
  return Key(std::move(impl));
}

}  // namespace

int open_key(std::u16string_view subkey, std::uint32_t access, Key& out) {
  // Reset first so a failed open leaves out closed.
  out = Key();
  const std::wstring path = to_wide(subkey);
  HKEY key = nullptr;
  const LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  out = make_key(key);
  return ERROR_SUCCESS;
}

int create_key(std::u16string_view subkey, Key& out) {
  out = Key();
  const std::wstring path = to_wide(subkey);
  HKEY key = nullptr;
  const LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                       REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  out = make_key(key);
  return ERROR_SUCCESS;
}

int query_value(const Key& key, std::u16string_view name, std::uint32_t* type, std::uint8_t* data,
                std::uint32_t* size) {
  if (!key.is_open()) return ERROR_INVALID_HANDLE;
  const std::wstring value_name = to_wide(name);
  DWORD value_type = 0;
  // The size passes through a DWORD copy, since the API takes a DWORD pointer; a null size passes
  // null and no length is asked for.
  DWORD value_size = size != nullptr ? *size : 0;
  const LSTATUS rc = ::RegQueryValueExW(key.impl()->key, value_name.c_str(), nullptr, &value_type,
                                        data, size != nullptr ? &value_size : nullptr);
  // Type and size are copied back on success and on ERROR_MORE_DATA, where value_size holds the
  // needed length. On other errors the caller's variables stay as they were.
  if (type != nullptr && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = value_type;
  if (size != nullptr && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *size = value_size;
  return static_cast<int>(rc);
}

int set_value(const Key& key, std::u16string_view name, std::uint32_t type,
              const std::uint8_t* data, std::uint32_t size) {
  if (!key.is_open()) return ERROR_INVALID_HANDLE;
  const std::wstring value_name = to_wide(name);
  // The bytes are stored with the given type as they are; the key's rights are checked by the
  // system.
  return static_cast<int>(::RegSetValueExW(key.impl()->key, value_name.c_str(), 0, type, data, size));
}

int delete_value(const Key& key, std::u16string_view name) {
  if (!key.is_open()) return ERROR_INVALID_HANDLE;
  const std::wstring value_name = to_wide(name);
  return static_cast<int>(::RegDeleteValueW(key.impl()->key, value_name.c_str()));
}

bool run_key_starts_programs_at_logon() { return true; }

}  // namespace korvat::platform::registry
