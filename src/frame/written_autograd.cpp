// The refusal of a written tensor that autograd tracks (written_autograd.h).

#include "includes/frame/written_autograd.h"

#include <c10/core/GradMode.h>
#include <c10/util/Exception.h>

#include "includes/frame/argument_lines.h"

namespace bindings {

// Walks two parallel arrays of `count` entries and throws at the first tensor that reverse-mode or
// forward-mode autograd tracks, so an earlier tensor's fault hides later ones. Every pointer in
// `written` must be non-null; a count of 0 passes.
void check_written_untracked(const char* function, const at::Tensor* const* written, const char* const* names,
                             size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const at::Tensor& tensor = *written[i];
    const char* name = names[i];
    // Both conditions must hold to refuse: a tensor that requires grad passes under
    // torch.no_grad().
    TORCH_CHECK(!tensor.requires_grad() || !c10::GradMode::is_enabled(), function,
                " has no derivative: a tensor it writes must not require grad while grad mode is on\n", name,
                " must not require grad, got ", tensor_description(tensor), " on ", tensor.device(),
                " that requires grad: call ", function, " under torch.no_grad(), or pass ", name, ".detach()");
    // Independent of grad mode: torch.no_grad() gets a tensor past the check above, but one
    // carrying a tangent is still refused here.
    TORCH_CHECK(!tensor._fw_grad(/*level=*/0).defined(), function,
                " has no forward derivative: a tensor it writes must not be a dual tensor\n", name,
                " must have no tangent, got ", tensor_description(tensor), " on ", tensor.device(),
                " with a tangent: pass torch.autograd.forward_ad.unpack_dual(", name, ").primal");
  }
}

}  // namespace bindings
