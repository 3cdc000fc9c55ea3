#include "support/temp_registry.h"

namespace korvat::testing {

TempRegistry::TempRegistry() : env_("KORVAT_REGISTRY_ROOT", dir_.path().string()) {}

}  // namespace korvat::testing
