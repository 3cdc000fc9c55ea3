#include "support/temp_registry.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace korvat::testing {

namespace {

const std::wstring TESTS_KEY = L"Software\\KorvatTests\\";

}  // namespace

// HKEY_CURRENT_USER is redirected to a fresh key of its own for this process (every test runs in
// a process of its own), so parallel tests never share a registry value.
struct TempRegistry::Override {
  std::wstring subkey;
  HKEY key = nullptr;
};

TempRegistry::TempRegistry() : override_(std::make_unique<Override>()) {
  override_->subkey = TESTS_KEY + dir_.path().filename().wstring();
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, override_->subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &override_->key, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("cannot create the test registry key");
  if (::RegOverridePredefKey(HKEY_CURRENT_USER, override_->key) != ERROR_SUCCESS)
    throw std::runtime_error("cannot redirect HKEY_CURRENT_USER");
}

TempRegistry::~TempRegistry() {
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegCloseKey(override_->key);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, override_->subkey.c_str());
}

}  // namespace korvat::testing
