// Kernels and forwards of the linear layer whose subsystems are not built yet: each keeps its real
// signature and raises a RuntimeError naming itself, until its subsystem replaces the definition here
// with its own (and its explicit instances).

#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include "includes/linear_routes.h"

namespace {

[[noreturn]] void not_built(const char* route) { TORCH_CHECK(false, route, " is not built yet"); }

}  // namespace

// Every instance is built for the four element types of the linear layer.
#define FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE) \
  INSTANCE(double)                             \
  INSTANCE(float)                              \
  INSTANCE(c10::Half)                          \
  INSTANCE(c10::BFloat16)
