#pragma once
// Sets (or unsets) environment variables for a scope and puts the old values back at its end.
#include <optional>
#include <string>
#include <vector>

namespace korvat::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Unsets `name` when `value` is nothing.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

}  // namespace korvat::testing
