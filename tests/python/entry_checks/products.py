"""Checks of the caller's sizes whose products would wrap in 64 bits. output_size 2^56 + 32 times a row of 256
weights is 2^64 + 8192: wrapped, it is the 32 rows of 256 that the weights hold, and the call would go on to
allocate an output of 2^56 rows. Each is refused by the check that refuses a mismatch, with the line that names the
arguments; the products these texts state are worked out here in Python's integers."""
from entry_checks.calls import Check, called
from entry_checks.fused import IQ2_XXS_MLP, Q8_1, mlp

HUGE = 2 ** 56 + 32
Q4_0_BYTES = HUGE * 256 // 64 * 34  # q4_0: 34-byte blocks of 64 weights
IQ2_XXS_BYTES = HUGE * 256 // 256 * 66  # iq2_xxs: 66-byte blocks of 256 weights
BATCH_BLOCKS = HUGE * 256 // 64


def weights_rows(format_name, held, output_size=HUGE):
    return (f"output_size must be the 32 rows of state_size (256) weights that w_gate and w_up hold in "
            f"{format_name}, {held} bytes each, got {output_size}")


CHECKS = [
    Check("mlp_forward_xpu: output_size whose rows of state_size wrap", mlp(output_size=HUGE), "RuntimeError",
          [f"w_gate holds 4352 bytes, fewer than the {Q4_0_BYTES} of {HUGE} rows of 256 weights",
           weights_rows("2 (q4_0)", 4352)]),
    Check("mlp_forward_xpu: iq2_xxs output_size whose rows of state_size wrap",
          called("mlp_forward_xpu", **{**IQ2_XXS_MLP, "output_size": HUGE}), "RuntimeError",
          [f"w_gate holds 2112 bytes, fewer than the {IQ2_XXS_BYTES} of {HUGE} rows of 256 weights",
           weights_rows("21 (iq2_xxs)", 2112)], launches=Q8_1),
    # The largest output_size of all: not negative, and no wider than the product 2^63 × 256 it makes.
    Check("mlp_forward_xpu: output_size 2^63 - 1", mlp(output_size=2 ** 63 - 1), "RuntimeError",
          [f"w_gate holds 4352 bytes, fewer than the {(2 ** 63 - 1) * 256 // 64 * 34} of {2 ** 63 - 1} rows of 256 "
           "weights",
           weights_rows("2 (q4_0)", 4352, 2 ** 63 - 1)]),
    # A negative output_size: the condition, then the line that names it.
    Check("mlp_forward_xpu: output_size the most negative", mlp(output_size=-2 ** 63), "RuntimeError",
          ["output_size >= 0", f"output_size must be a row count, not negative, got {-2 ** 63}"]),
    Check("batch_forward: output_size whose rows of state_size wrap",
          called("batch_forward", output_size=HUGE), "RuntimeError",
          [f"weight holds 128 blocks, fewer than the {BATCH_BLOCKS} of output_size × state_size = {HUGE} × 256 "
           "weights",
           f"weight must hold output_size × state_size ({HUGE} × 256) weights, {BATCH_BLOCKS} blocks of qtype 2 "
           f"(q4_0) ({BATCH_BLOCKS * 34} bytes), got 128 blocks (4352 bytes), 32 rows of state_size weights: weight "
           "or output_size is wrong"]),
    # normalized_shape's sizes multiply to 2^64 + 64, which wrapped would be the weight's 64 elements: the line
    # points at its length (the kernel reads only that), not at an input that should end in those sizes.
    Check("fused_rms_norm: normalized_shape whose sizes' product wraps",
          called("fused_rms_norm", normalized_shape=(2 ** 58 + 1, 64)), "RuntimeError",
          ["weight must hold the 128 elements of a row, got 64",
           f"normalized_shape must have length 1 for rows of weight's 64 elements (input [2, 64]'s last 1 size; only "
           f"its length counts), got ({2 ** 58 + 1}, 64) of length 2, rows of 128 elements"]),
]
