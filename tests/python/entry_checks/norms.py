"""The checks of the norms: fused_rms_norm and fused_layer_norm (one implementation, whose checks they reach
alike: each check is walked through one of them), and rms_norm, in the order the operators make them."""
import torch

from entry_checks.calls import F16, F64, I32, Check, called, z

ROWS = "a two-dimensional tensor [rows, hidden_size]"
FLOATING = "must be a float64, float32, float16 or bfloat16 tensor, got"

RANGE = ("Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range "
         "check.")

CHECKS = [
    # fused_rms_norm and fused_layer_norm
    Check("fused_rms_norm: input on the XPU device", called("fused_rms_norm", input=lambda: torch.zeros(2, 64)),
          "RuntimeError", ["input must be a XPU tensor",
                           "input must be a XPU tensor, got a 2-D Float tensor of shape [2, 64] on cpu"]),
    Check("fused_layer_norm: normalized_shape within the input's dimensions",
          called("fused_layer_norm", normalized_shape=(2, 64, 1)), "RuntimeError",
          ["normalized_shape of 3 dimensions is longer than the input's 2"]),
    Check("fused_rms_norm: a floating input", called("fused_rms_norm", input=lambda: z(2, 64, dtype=I32), weight=None,
                                                     bias=None), "RuntimeError",
          ['"LayerNormKernelImpl" not implemented for \'Int\'', f"input {FLOATING} a 2-D Int tensor of shape [2, 64]"]),
    Check("fused_layer_norm: weight of input's element type",
          called("fused_layer_norm", weight=lambda: z(64, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half",
           "weight must be a tensor of input's element type (Float), got a 1-D Half tensor of shape [64]"]),
    Check("fused_rms_norm: bias of input's element type", called("fused_rms_norm", bias=lambda: z(64, dtype=F64)),
          "RuntimeError", ["expected scalar type Float but found Double",
                           "bias must be a tensor of input's element type (Float), got a 1-D Double tensor of shape "
                           "[64]"]),
    Check("fused_layer_norm: weight and bias of input's element type, the input apart",
          called("fused_layer_norm", weight=lambda: z(64, dtype=F16), bias=lambda: z(64, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half",
           "input must be a tensor of weight's and bias's element type (Half), got a 2-D Float tensor of shape "
           "[2, 64]"]),
    Check("fused_layer_norm: weight of a row's elements", called("fused_layer_norm", weight=lambda: z(63)),
          "RuntimeError", ["weight must hold the 64 elements of a row, got 63",
                           "weight.numel() must be 64, the elements of a row (input [2, 64]'s last 1 size, as "
                           "len(normalized_shape) is 1), got 63"]),
    # A row's elements come from normalized_shape's length alone: a weight or bias that holds a row of another
    # number of the input's last sizes points at that length; one that holds normalized_shape's values' row of
    # an input that ends otherwise points at the input.
    Check("fused_rms_norm: weight of a row's elements, normalized_shape empty",
          called("fused_rms_norm", normalized_shape=()), "RuntimeError",
          ["weight must hold the 1 elements of a row, got 64",
           "normalized_shape must have length 1 for rows of weight's 64 elements (input [2, 64]'s last 1 size; only "
           "its length counts), got () of length 0, rows of 1 element"]),
    Check("fused_layer_norm: weight of a row's elements, normalized_shape empty",
          called("fused_layer_norm", normalized_shape=(), weight=lambda: z(2, 64), bias=None,
                 input=lambda: z(3, 2, 64)), "RuntimeError",
          ["weight must hold the 1 elements of a row, got 128",
           "normalized_shape must have length 2 for rows of weight's 128 elements (input [3, 2, 64]'s last 2 sizes; "
           "only its length counts), got () of length 0, rows of 1 element"]),
    Check("fused_layer_norm: weight of a row's elements, normalized_shape and weight each possible",
          called("fused_layer_norm", input=lambda: z(2, 4, 64), weight=lambda: z(256), bias=None), "RuntimeError",
          ["weight must hold the 64 elements of a row, got 256",
           "normalized_shape and weight must make one row of input [2, 4, 64] (only normalized_shape's length "
           "counts), got (64,) of length 1, a row of 64 elements, and 256 elements, a row of input's last 2 sizes"]),
    Check("fused_rms_norm: weight of a row's elements, the input apart",
          called("fused_rms_norm", input=lambda: z(2, 128)), "RuntimeError",
          ["weight must hold the 128 elements of a row, got 64",
           "input must end in normalized_shape's sizes [64], a row of weight's 64 elements, got a 2-D Float tensor "
           "of shape [2, 128]"]),
    Check("fused_rms_norm: weight on input's device", called("fused_rms_norm", weight=lambda: torch.zeros(64)),
          "RuntimeError", ["input and weight must be on the same XPU device, got xpu:0 and cpu",
                           "weight must be on input's device (xpu:0), got a 1-D Float tensor of shape [64] on cpu"]),
    Check("fused_layer_norm: bias of a row's elements", called("fused_layer_norm", bias=lambda: z(128)),
          "RuntimeError", ["bias must hold the 64 elements of a row, got 128",
                           "bias.numel() must be 64, the elements of a row that weight holds (input [2, 64]'s last 1 "
                           "size, as len(normalized_shape) is 1), got 128"]),
    Check("fused_layer_norm: bias of a row's elements without a weight, normalized_shape empty",
          called("fused_layer_norm", normalized_shape=(), weight=None), "RuntimeError",
          ["bias must hold the 1 elements of a row, got 64",
           "normalized_shape must have length 1 for rows of bias's 64 elements (input [2, 64]'s last 1 size; only "
           "its length counts), got () of length 0, rows of 1 element"]),
    Check("fused_rms_norm: bias on input's device", called("fused_rms_norm", bias=lambda: torch.zeros(64)),
          "RuntimeError", ["input and bias must be on the same XPU device, got xpu:0 and cpu",
                           "bias must be on input's device (xpu:0), got a 1-D Float tensor of shape [64] on cpu"]),
    # rms_norm
    Check("rms_norm: weight of input's element type", called("rms_norm", weight=lambda: z(64, dtype=F16)),
          "RuntimeError", ["input.scalar_type() == weight.scalar_type()",
                           "weight must be a tensor of input's element type (Float), got a 1-D Half tensor of shape "
                           "[64]"]),
    Check("rms_norm: an input with rows (size(0))", called("rms_norm", input=lambda: torch.zeros((), device="xpu")),
          "IndexError", ["Dimension specified as 0 but tensor has no dimensions",
                         f"input must be {ROWS}, got a 0-D Float tensor of shape []"]),
    Check("rms_norm: an input with columns (size(1))", called("rms_norm", input=lambda: z(64)), "IndexError",
          ["Dimension out of range (expected to be in range of [-1, 0], but got 1)",
           f"input must be {ROWS}, got a 1-D Float tensor of shape [64]"]),
    # rms_norm(input, weight, eps) for rms_norm(weight, input, eps): the input's size(1) read first.
    Check("rms_norm: weight and input in their places",
          called("rms_norm", weight=lambda: z(2, 64), input=lambda: z(64)), "IndexError",
          ["Dimension out of range (expected to be in range of [-1, 0], but got 1)",
           "weight must be a one-dimensional tensor [hidden_size] and input a two-dimensional tensor [rows, "
           "hidden_size], got a 2-D Float tensor of shape [2, 64] and a 1-D Float tensor of shape [64]: the two are "
           "in each other's places, swap them (rms_norm takes the weight first)"]),
    # A weight [rows, hidden_size] whose rows are not the input's length is no exchange: the input's rank.
    Check("rms_norm: an input with columns (size(1)), a two-dimensional weight",
          called("rms_norm", weight=lambda: z(2, 32), input=lambda: z(64)), "IndexError",
          ["Dimension out of range (expected to be in range of [-1, 0], but got 1)",
           f"input must be {ROWS}, got a 1-D Float tensor of shape [64]"]),
    Check("rms_norm: one-dimensional weight", called("rms_norm", weight=lambda: z(1, 64)), "RuntimeError",
          ["weight.dim() == 1", "weight must be a one-dimensional tensor [hidden_size], got a 2-D Float tensor of "
                                "shape [1, 64]"]),
    Check("rms_norm: two-dimensional input", called("rms_norm", input=lambda: z(2, 64, 1)), "RuntimeError",
          ["input.dim() == 2", f"input must be {ROWS}, got a 3-D Float tensor of shape [2, 64, 1]"]),
    # Either of two hidden sizes rms_norm serves may be wrong; one it serves no row of points at its argument.
    Check("rms_norm: weight of input's hidden size", called("rms_norm", weight=lambda: z(32)), "RuntimeError",
          ["weight.size(0) == input.size(1)",
           "weight and input must have one hidden size (weight.size(0) and input.size(1)), got 32 and 64"]),
    Check("rms_norm: weight of input's hidden size, the weight's no row", called("rms_norm", weight=lambda: z(63)),
          "RuntimeError", ["weight.size(0) == input.size(1)",
                           "weight.size(0) must be input's hidden size (input.size(1) = 64), got 63, which no "
                           "rms_norm row has (a multiple of 32, at most 8192)"]),
    Check("rms_norm: weight of input's hidden size, the input's no row", called("rms_norm", input=lambda: z(2, 48)),
          "RuntimeError", ["weight.size(0) == input.size(1)",
                           "input.size(1) must be weight's hidden size (weight.size(0) = 64), got 48, which no "
                           "rms_norm row has (a multiple of 32, at most 8192)"]),
    Check("rms_norm: weight of input's hidden size, the input transposed", called("rms_norm", input=lambda: z(64, 2)),
          "RuntimeError", ["weight.size(0) == input.size(1)",
                           "input must be [rows, hidden_size] with weight's hidden size (weight.size(0) = 64) in "
                           "size(1), got a 2-D Float tensor of shape [64, 2], which holds it in size(0) as "
                           "[hidden_size, rows] does: pass input.t()"]),
    Check("rms_norm: input on the XPU device", called("rms_norm", input=lambda: torch.zeros(2, 64)), "RuntimeError",
          ["input must be a XPU tensor",
           "input must be a XPU tensor, got a 2-D Float tensor of shape [2, 64] on cpu"]),
    Check("rms_norm: weight on input's device", called("rms_norm", weight=lambda: torch.zeros(64)), "RuntimeError",
          ["input and weight must be on the same XPU device, got xpu:0 and cpu",
           "weight must be on input's device (xpu:0), got a 1-D Float tensor of shape [64] on cpu"]),
    Check("rms_norm: a float32, float16 or bfloat16 input",
          called("rms_norm", weight=lambda: z(64, dtype=F64), input=lambda: z(2, 64, dtype=F64)), "RuntimeError",
          ["unsupported dtype, only fp32 and fp16 are supported",
           "input must be a float32, float16 or bfloat16 tensor, got a 2-D Double tensor of shape [2, 64]"]),
    Check("rms_norm: hidden size a multiple of 32", called("rms_norm", weight=lambda: z(48), input=lambda: z(2, 48)),
          "RuntimeError", ["hidden_size % BS == 0", f"input must be {ROWS} whose hidden_size is a multiple of 32, got "
                                                    "a 2-D Float tensor of shape [2, 48]: fused_rms_norm(input, "
                                                    "(hidden_size,), weight, None, eps) serves rows of other lengths"]),
    Check("rms_norm: hidden size at most 8192", called("rms_norm", weight=lambda: z(8224), input=lambda: z(2, 8224)),
          "RuntimeError", ["hidden_size * sizeof(float) <= 32 * 1024", "input.size(1) must be at most 8192, got 8224"]),
    Check("rms_norm: rows within a launch", called("rms_norm", weight=lambda: z(0), input=lambda: z(1 << 26, 0)),
          "RuntimeError", [RANGE, "input.size(0) must be at most 67108863, the rows of a launch of at most 2147483647 "
                                  "work-items, 32 a row, got 67108864"]),
]
