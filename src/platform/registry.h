#pragma once
// HKEY_CURRENT_USER, with the semantics of the Windows registry calls: every function returns a
// Windows system error code (0 = success), so the settings code above is the code Windows runs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvat::platform::registry {

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;

inline constexpr int ERROR_SUCCESS = 0;
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_PATH_NOT_FOUND = 3;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_INVALID_HANDLE = 6;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_BAD_FILE_TYPE = 222;
inline constexpr int ERROR_MORE_DATA = 234;
inline constexpr int ERROR_REGISTRY_CORRUPT = 1015;

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// The message of a registry error code followed by " (os error N)".
std::string error_text(int code);

class Key {
 public:
  Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  ~Key();  // closes the key
  bool is_open() const;
  struct Impl;
  Impl* impl() const { return impl_.get(); }
  explicit Key(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// RegOpenKeyExW on HKCU: an existing key only.
int open_key(std::u16string_view subkey, std::uint32_t access, Key& out);
// RegCreateKeyExW on HKCU: creates the whole path when missing (non-volatile).
int create_key(std::u16string_view subkey, Key& out);
// RegQueryValueExW: `*size` is the buffer size on entry and the value's size on return; a buffer
// that is too small gives ERROR_MORE_DATA with the needed size. `data` may be null to ask the size.
int query_value(const Key& key, std::u16string_view name, std::uint32_t* type, std::uint8_t* data,
                std::uint32_t* size);
// RegSetValueExW: stores `size` raw bytes with the type.
int set_value(const Key& key, std::u16string_view name, std::uint32_t type,
              const std::uint8_t* data, std::uint32_t size);
// RegDeleteValueW.
int delete_value(const Key& key, std::u16string_view name);

// Whether the system starts the programs named under HKCU's Run key at logon; nothing reads the
// POSIX hive at a logon.
bool run_key_starts_programs_at_logon();

}  // namespace korvat::platform::registry
