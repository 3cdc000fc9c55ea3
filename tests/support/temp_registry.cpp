/*
 * Points KORVAT_REGISTRY_ROOT at its own temp dir for its lifetime; Override carries nothing here.
 */
#include "support/temp_registry.h"

namespace korvat::testing {

struct TempRegistry::Override {};

TempRegistry::TempRegistry() : env_("KORVAT_REGISTRY_ROOT", dir_.path().string()) {}
TempRegistry::~TempRegistry() = default;

}  // namespace korvat::testing
