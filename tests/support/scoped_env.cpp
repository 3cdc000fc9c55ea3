/*
 * Each set records the variable's current value, or that it was absent, before changing it, and
 * the destructor replays those records newest first.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

namespace korvat::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Newest first means a name set twice ends at its value from before the first set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->name, it->value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name.c_str());
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  put(name, value);
}

}  // namespace korvat::testing
