/*
 * On Windows, set uses the same scheme: each set saves the old value, or that there was none,
 * before writing through _putenv_s, and the destructor restores the saved values.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace korvat::testing {

namespace {

// An empty value removes the variable from the C library's environment.
void put(const std::string& name, const std::optional<std::string>& value) {
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }

ScopedEnv::~ScopedEnv() {
  // Reverse order: for a name set twice, the last restore applies the oldest saved value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->name, it->value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // An absent variable is saved as nullopt, which put turns back into removal on restore.
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  put(name, value);
}

}  // namespace korvat::testing
