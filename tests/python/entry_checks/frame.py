"""The checks the module frame makes of every operator's tensors before its entry runs, and those its entries
share: a lazily negated view, a tensor in host memory, one that is not contiguous."""
import torch

from entry_checks.calls import Check, U8, called, z

NEGATED = "a tensor with its negative bit set is not taken: pass tensor.resolve_neg()"

CHECKS = [
    Check("negative bit: an input", called("forward_new", input=lambda: torch._neg_view(z(1, 64))), "RuntimeError",
          [NEGATED, "input must have its negative bit clear, got a 2-D Float tensor of shape [1, 64] with it set: "
                    "pass input.resolve_neg()"]),
    Check("negative bit: an optional weight", called("fused_rms_norm", weight=lambda: torch._neg_view(z(64))),
          "RuntimeError",
          [NEGATED, "weight must have its negative bit clear, got a 1-D Float tensor of shape [64] with it set: pass "
                    "weight.resolve_neg()"]),
    Check("negative bit: an output", called("bmm", C=lambda: torch._neg_view(z(1, 2, 4))), "RuntimeError",
          [NEGATED, "C must have its negative bit clear, got a 3-D Float tensor of shape [1, 2, 4] with it set: pass "
                    "C.resolve_neg()"]),
    Check("a tensor in host memory", called("forward_new", input=lambda: torch.zeros(1, 64)), "RuntimeError",
          ["input must be a XPU tensor",
           "input must be a XPU tensor, got a 2-D Float tensor of shape [1, 64] on cpu"]),
    Check("a tensor that is not contiguous", called("forward_new", weight=lambda: z(32 * 34 * 2, dtype=U8)[::2]),
          "RuntimeError", ["weights must be contiguous",
                           "weights must be contiguous, got a 1-D Byte non-contiguous tensor of shape [1088] and "
                           "strides [2] on xpu:0"]),
]
