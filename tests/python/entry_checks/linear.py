"""The checks of the quantised linear layer (forward_new on each of its routes: the XMX path, the per-format
forwards' one-row, few-row, tiled and dense-weight kernels, the tiling variables they read), of the batch path
(batch_forward) and of the dequantisers (dequant, dequantize_rows)."""
import torch

from entry_checks.calls import BF16, F32, F64, I32, I64, U8, Check, called, z

# Elements and bytes of a block of each qtype forward_new serves.
BLOCKS = {2: (64, 34), 3: (64, 36), 6: (64, 44), 7: (64, 44), 8: (64, 68), 10: (64, 34), 11: (64, 26),
          15: (64, 68), 16: (64, 34), 19: (64, 68), 21: (256, 66), 23: (256, 84), 24: (256, 50), 26: (256, 210),
          27: (256, 144), 28: (256, 176), 29: (64, 50)}
NAMES = {2: "q4_0", 3: "q4_1", 6: "q5_0", 7: "q5_1", 8: "q8_0", 10: "nf4", 11: "nf3", 15: "fp8_e4m3", 16: "fp4",
         19: "fp8_e5m2", 21: "iq2_xxs", 23: "q2_k", 24: "iq1_s", 26: "q6_k", 27: "q4_k", 28: "q5_k", 29: "fp6"}


def listed(codes):
    items = [f"{code} ({NAMES[code]})" for code in codes]
    return ", ".join(items[:-1]) + " and " + items[-1]


PER_FORMAT = listed(sorted(BLOCKS))
BATCH_QTYPES = listed([2, 3, 8, 16, 19, 29])


def linear(rows, k, n=32, qtype=2, dtype=F32, environment=None, **changes):
    """forward_new of `rows` zero rows of k in-features against a zero weight of n rows of the qtype."""
    elements, block_bytes = BLOCKS[qtype]
    return called("forward_new", environment, input=lambda: z(rows, k, dtype=dtype),
                  weight=lambda: z(n * k // elements * block_bytes, dtype=U8), qtype=qtype, **changes)


def shape(dtype, *sizes):
    return f"a {len(sizes)}-D {dtype} tensor of shape [{', '.join(map(str, sizes))}]"


def in_features(multiple, got):
    return f"input must be a two-dimensional tensor [rows, K] whose size(1), K, is a multiple of {multiple}, got {got}"


def floating(got):
    return f"input must be a float64, float32, float16 or bfloat16 tensor, got {got}"


def whole_rows(elements, k):
    return (f"weight's element count must be a multiple of input's in-features (input.size(1)), got {elements} and "
            f"{k}")


def dispatched(type_name):
    return f'"qlinear_forward_xpu" not implemented for \'{type_name}\''


def multiple(value, of):
    return f"{value} must be a multiple of {of}"


def variable(name, qtype, requirement, got):
    return f"{name}, read for a weight of qtype {qtype} ({NAMES[qtype]}), must be {requirement}, got {got}"


INT64_RANGE = "a decimal integer from -9223372036854775808 to 9223372036854775807"
UINT64_RANGE = "a decimal integer of magnitude at most 18446744073709551615"
BEYOND_INT64, BEYOND_UINT64 = "9223372036854775808", "18446744073709551616"
LOW_MEMORY_TILES = {"KOTA_LLM_LOW_MEM": "1", "TILE_THRESHOLD": "64"}
UNSUPPORTED = "unsupported dtype, only fp32 and fp16 are supported"
DIMENSION_1 = "Dimension out of range (expected to be in range of [-1, 0], but got 1)"
ROW_NUMBERS = "input must be a two-dimensional int64 tensor of row numbers [B, T], got"
STATE_SIZE = "state_size must be a multiple of 256, whole blocks of the weight's rows, got"


def batch(**changes):
    return called("batch_forward", **changes)


FORWARD_NEW = [
    # The entry and the checks of every route
    Check("forward_new: input of two dimensions", called("forward_new", input=lambda: z(1, 1, 64)), "RuntimeError",
          ["input must be a 2-dimensional [rows, in-features] tensor, got 3 dimensions"]),
    Check("forward_new: a qtype it serves", called("forward_new", qtype=5), "RuntimeError",
          ["forward_new does not serve qtype 5", f"qtype must be one of {PER_FORMAT}, got 5"]),
    Check("forward_new: input of at least one column", called("forward_new", input=lambda: z(1, 0)), "RuntimeError",
          ["input must have at least one column, got 0"]),
    Check("forward_new: weight a packed byte vector", called("forward_new", weight=lambda: z(1, 32 * 34, dtype=U8)),
          "RuntimeError",
          ["weights must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [1, 1088]"]),
    Check("forward_new: weight of whole blocks", called("forward_new", weight=lambda: z(32 * 34 + 1, dtype=U8)),
          "RuntimeError", ["weights must hold whole 34-byte blocks, got 1089 bytes"]),
    Check("forward_new: weight of whole rows of input.size(1)",
          called("forward_new", input=lambda: z(1, 128), weight=lambda: z(3 * 34, dtype=U8)), "RuntimeError",
          ["weight of qtype 2 holds 192 elements, which is not a whole number of rows of 128 elements",
           whole_rows(192, 128)]),
    # The XMX path: 2 to 16 rows on GPU kind 0
    Check("forward_new: XMX path, float32, float16 or bfloat16 input", linear(2, 64, dtype=F64), "RuntimeError",
          ["the XMX path serves float32, float16 and bfloat16 inputs, got Double",
           f"input must be a float32, float16 or bfloat16 tensor, got {shape('Double', 2, 64)}"]),
    Check("forward_new: XMX path, in-features of whole blocks", linear(2, 96), "RuntimeError",
          ["state_size % QK == 0", in_features(64, shape("Float", 2, 96))]),
    # The per-format forwards' one-row kernels
    Check("forward_new: one-row kernel, a floating input", linear(1, 64, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 1, 64))]),
    Check("forward_new: one-row kernel, in-features of whole sub-blocks", linear(1, 40), "RuntimeError",
          [multiple(40, 16), in_features(64, shape("Float", 1, 40))]),
    Check("forward_new: one-row kernel, in-features of whole blocks", linear(1, 96), "RuntimeError",
          [multiple(96, 64), in_features(64, shape("Float", 1, 96))]),
    Check("forward_new: q5_0 one-row kernel, a floating input", linear(1, 64, qtype=6, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 1, 64))]),
    Check("forward_new: q5_0 one-row kernel, in-features of whole blocks", linear(1, 32, n=2, qtype=6),
          "RuntimeError", [multiple(32, 64), in_features(64, shape("Float", 1, 32))]),
    Check("forward_new: q4_k one-row kernel, in-features of whole super-blocks", linear(1, 192, qtype=27),
          "RuntimeError", [multiple(192, 256), in_features(256, shape("Float", 1, 192))]),
    Check("forward_new: q4_k one-row kernel, a floating input", linear(1, 256, qtype=27, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 1, 256))]),
    Check("forward_new: iq2_xxs q8_1 records, a floating input", linear(1, 256, qtype=21, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 1, 256))]),
    # The few-row kernels (q4_0's on the GPU kinds of sub-group 16)
    Check("forward_new: q4_0 few-row kernels, a floating input", linear(3, 64, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 3, 64))], kind=3),
    Check("forward_new: q4_0 by-batch kernel, in-features of whole sub-blocks", linear(3, 40), "RuntimeError",
          [multiple(40, 16), in_features(64, shape("Float", 3, 40))], kind=3),
    Check("forward_new: q4_0 batch kernel, in-features of whole blocks", linear(8, 96), "RuntimeError",
          [multiple(96, 64), in_features(64, shape("Float", 8, 96))], kind=3),
    Check("forward_new: q4_1 few-row kernel, in-features of whole sub-blocks", linear(3, 40, qtype=3),
          "RuntimeError", [multiple(40, 16), in_features(64, shape("Float", 3, 40))]),
    Check("forward_new: q8_0 few-row kernel, a floating input", linear(3, 64, n=8, qtype=8, dtype=I64),
          "RuntimeError", [dispatched("Long"), floating(shape("Long", 3, 64))], kind=3),
    Check("forward_new: q8_0 few-row kernel, in-features of whole sub-blocks", linear(3, 4100, n=16, qtype=8),
          "RuntimeError", [multiple(4100, 8), in_features(64, shape("Float", 3, 4100))], kind=3),
    Check("forward_new: q8_0 few-row kernel, in-features of whole blocks", linear(3, 72, n=8, qtype=8),
          "RuntimeError", [multiple(72, 64), in_features(64, shape("Float", 3, 72))], kind=3),
    # The tiled paths: q4_0's with the low-memory setting, q8_0's and fp8_e5m2's on GPU kind 1
    Check("forward_new: q4_0 tiles, a floating input",
          linear(30, 64, n=128, dtype=I64, environment=LOW_MEMORY_TILES, tiling_hint=256), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 30, 64))]),
    Check("forward_new: q4_0 tiles, in-features of whole blocks",
          linear(30, 96, n=128, environment=LOW_MEMORY_TILES, tiling_hint=256), "RuntimeError",
          [multiple(96, 64), in_features(64, shape("Float", 30, 96))]),
    Check("forward_new: q8_0 tiles, a floating input",
          linear(8, 64, n=8, qtype=8, dtype=I64, environment={"TILE_THRESHOLD": "1"}), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 8, 64))], kind=1),
    Check("forward_new: fp8_e5m2 tiles, in-features of whole blocks",
          linear(8, 96, n=8, qtype=19, environment={"TILE_THRESHOLD": "1"}), "RuntimeError",
          [multiple(96, 64), in_features(64, shape("Float", 8, 96))], kind=1),
    # The dense weight and at::linear
    Check("forward_new: dense weight, a floating input", linear(30, 64, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 30, 64))]),
    Check("forward_new: dense weight, in-features of whole blocks", linear(30, 96, n=128, dtype=BF16),
          "RuntimeError", [multiple(96, 64), in_features(64, shape("BFloat16", 30, 96))]),
    Check("forward_new: q5_0 dense weight, a floating input", linear(2, 64, qtype=6, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 2, 64))]),
    Check("forward_new: q5_0 dense weight, in-features of whole blocks", linear(2, 32, n=2, qtype=6),
          "RuntimeError", [multiple(32, 64), in_features(64, shape("Float", 2, 32))]),
    Check("forward_new: nf3 dense weight, a floating input", linear(2, 64, qtype=11, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 2, 64))]),
    Check("forward_new: fp6 dense weight, float32 or float16 input", linear(2, 64, qtype=29, dtype=BF16),
          "RuntimeError",
          ["Unsupported input dtype, only fp32 and fp16 are supported",
           "input must be a float32 or float16 tensor when it has more than one row for a weight of qtype 29 (fp6), "
           f"got {shape('BFloat16', 2, 64)}"]),
    Check("forward_new: fp6 dense weight of whole 8-block items", linear(2, 64, n=3, qtype=29), "RuntimeError",
          ["fp6 weight of 3 blocks: expanding it for more than one input row needs a multiple of 8 blocks"]),
    Check("forward_new: q4_k dense weight, a floating input", linear(2, 256, qtype=27, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 2, 256))]),
    Check("forward_new: q4_k dense weight, in-features of whole blocks", linear(2, 96, qtype=27), "RuntimeError",
          [multiple(96, 64), in_features(256, shape("Float", 2, 96))]),
    Check("forward_new: q4_k dense weight, in-features of whole super-blocks", linear(2, 192, qtype=27),
          "RuntimeError", [multiple(192, 256), in_features(256, shape("Float", 2, 192))]),
    # The tiling variables, read by q4_0, q8_0 and fp8_e5m2 on their own routes
    Check("forward_new: TILE_THRESHOLD a decimal integer", called("forward_new", {"TILE_THRESHOLD": "abc"}),
          "ValueError", ["invalid stoll argument", variable("TILE_THRESHOLD", 2, "a decimal integer", "'abc'")]),
    Check("forward_new: TILE_THRESHOLD within 64 bits", called("forward_new", {"TILE_THRESHOLD": BEYOND_INT64}),
          "IndexError", ["stoll argument out of range",
                         variable("TILE_THRESHOLD", 2, INT64_RANGE, f"'{BEYOND_INT64}'")]),
    Check("forward_new: KOTA_LLM_LOW_MEM a decimal integer", called("forward_new", {"KOTA_LLM_LOW_MEM": "true"}),
          "ValueError", ["invalid stoll argument", variable("KOTA_LLM_LOW_MEM", 2, "a decimal integer", "'true'")]),
    Check("forward_new: KOTA_LLM_LOW_MEM within 64 bits",
          called("forward_new", {"KOTA_LLM_LOW_MEM": "-" + str(2 ** 63 + 1)}), "IndexError",
          ["stoll argument out of range", variable("KOTA_LLM_LOW_MEM", 2, INT64_RANGE, f"'-{2 ** 63 + 1}'")]),
    Check("forward_new: TILE_SIZE a decimal integer", called("forward_new", {"TILE_SIZE": ""}), "ValueError",
          ["invalid stoull argument", variable("TILE_SIZE", 2, "a decimal integer", "''")]),
    Check("forward_new: TILE_SIZE within 64 bits", called("forward_new", {"TILE_SIZE": BEYOND_UINT64}),
          "IndexError", ["stoull argument out of range", variable("TILE_SIZE", 2, UINT64_RANGE, f"'{BEYOND_UINT64}'")]),
    Check("forward_new: TILE_SIZE at least 1", called("forward_new", {"TILE_SIZE": "0"}), "RuntimeError",
          ["TILE_SIZE must be at least 1, got 0", variable("TILE_SIZE", 2, "at least 1", "0")]),
    Check("forward_new: TILE_THRESHOLD a decimal integer for q8_0",
          linear(1, 64, qtype=8, environment={"TILE_THRESHOLD": " +"}), "ValueError",
          ["invalid stoll argument", variable("TILE_THRESHOLD", 8, "a decimal integer", "' +'")]),
]

DEQUANT = [
    Check("dequant: weight in XPU memory", called("dequant", weight=lambda: torch.zeros(4 * 34, dtype=U8)),
          "RuntimeError", ["weight must be a XPU tensor",
                           "weight must be a XPU tensor, got a 1-D Byte tensor of shape [136] on cpu"]),
    Check("dequant: a qtype it expands", called("dequant", qtype=6), "RuntimeError",
          ["dequant does not serve qtype 6: it expands q4_0 (2), q4_1 (3), q8_0 (8), nf4 (10), fp8_e4m3 (15), fp4 (16), "
           "fp8_e5m2 (19) and iq2_xxs (21) weights"]),
    Check("dequant: input of at least two dimensions", called("dequant", input=lambda: z(64)), "IndexError",
          [DIMENSION_1, "input must be a tensor of at least two dimensions whose size(1) is K, got a 1-D Float tensor "
                        "of shape [64]"]),
    Check("dequant: input of at least one column", called("dequant", input=lambda: z(1, 0)), "RuntimeError",
          ["input must have at least one column, got 0"]),
    Check("dequant: weight a packed byte vector", called("dequant", weight=lambda: z(4 * 34)), "RuntimeError",
          ["weight must be a contiguous one-dimensional uint8 tensor, got a 1-D Float tensor of shape [136]"]),
    Check("dequant: weight of whole blocks", called("dequant", weight=lambda: z(4 * 34 + 1, dtype=U8)),
          "RuntimeError", ["weight must hold whole 34-byte blocks, got 137 bytes"]),
    Check("dequant: weight of whole rows of input.size(1)",
          called("dequant", input=lambda: z(1, 128), weight=lambda: z(3 * 34, dtype=U8)), "RuntimeError",
          ["weight of qtype 2 holds 192 elements, which is not a whole number of rows of 128 elements",
           whole_rows(192, 128)]),
    Check("dequant: a floating input", called("dequant", input=lambda: z(1, 64, dtype=I32)), "RuntimeError",
          [dispatched("Int"), floating(shape("Int", 1, 64))]),
    Check("dequant: in-features of whole blocks",
          called("dequant", input=lambda: z(1, 96), weight=lambda: z(3 * 34, dtype=U8)), "RuntimeError",
          [multiple(96, 64), f"input must be a tensor whose size(1), K, is a multiple of 64, got {shape('Float', 1, 96)}"]),
    Check("dequant: iq2_xxs in-features of whole blocks",
          called("dequant", input=lambda: z(1, 96), weight=lambda: z(3 * 66, dtype=U8), qtype=21), "RuntimeError",
          [multiple(96, 64), f"input must be a tensor whose size(1), K, is a multiple of 64, got {shape('Float', 1, 96)}"]),
]

DEQUANTIZE_ROWS = [
    Check("dequantize_rows: weight in XPU memory",
          called("dequantize_rows", weight=lambda: torch.zeros(4 * 144, dtype=U8)), "RuntimeError",
          ["weight must be a XPU tensor",
           "weight must be a XPU tensor, got a 1-D Byte tensor of shape [576] on cpu"]),
    Check("dequantize_rows: input of at least two dimensions", called("dequantize_rows", input=lambda: z(2, dtype=I64)),
          "IndexError", [DIMENSION_1, f"{ROW_NUMBERS} a 1-D Long tensor of shape [2]"]),
    Check("dequantize_rows: a qtype it serves", called("dequantize_rows", qtype=2), "RuntimeError",
          ["dequantize_rows serves q2_k (23) and q4_k (27) weights, got qtype 2"]),
    Check("dequantize_rows: a positive state_size", called("dequantize_rows", state_size=0), "RuntimeError",
          ["dequantize_rows: state_size must be positive, got 0"]),
    Check("dequantize_rows: state_size a multiple of 64", called("dequantize_rows", state_size=96), "RuntimeError",
          [multiple(96, 64), f"{STATE_SIZE} 96"]),
    Check("dequantize_rows: state_size a multiple of 256", called("dequantize_rows", state_size=320), "RuntimeError",
          [multiple(320, 256), f"{STATE_SIZE} 320"]),
    Check("dequantize_rows: int64 row numbers", called("dequantize_rows", input=lambda: z(1, 2, dtype=I32)),
          "RuntimeError", ["expected scalar type Long but found Int", f"{ROW_NUMBERS} a 2-D Int tensor of shape [1, 2]"]),
    Check("dequantize_rows: input of size-1 dimensions after its first two",
          called("dequantize_rows", input=lambda: z(1, 2, 3, dtype=I64)), "RuntimeError",
          ["dequantize_rows: the index (input) must be two-dimensional or have only dimensions of size 1 after its "
           "first two, got shape [1, 2, 3]"]),
    Check("dequantize_rows: weight a packed byte vector", called("dequantize_rows", weight=lambda: z(4, 144, dtype=U8)),
          "RuntimeError",
          ["weight must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [4, 144]"]),
    Check("dequantize_rows: weight of whole blocks", called("dequantize_rows", weight=lambda: z(4 * 144 + 1, dtype=U8)),
          "RuntimeError", ["weight must hold whole 144-byte blocks, got 577 bytes"]),
    Check("dequantize_rows: row numbers of weight",
          called("dequantize_rows", input=lambda: torch.tensor([[0, 4]], device="xpu")), "RuntimeError",
          ["dequantize_rows: index entries must lie in [0, 4), the rows of the weight, got 4",
           "input must hold row numbers of weight, from 0 to 3, got 4"]),
]

BATCH_FORWARD = [
    Check("batch_forward: a qtype it serves", batch(qtype=5), "RuntimeError",
          ["unsupported qtype: 5", f"qtype must be one of {BATCH_QTYPES}, got 5"]),
    Check("batch_forward: batch not negative", batch(batch=-1), "RuntimeError",
          ["Trying to create tensor with negative dimension -1: [-1, 32]", "batch must be a positive row count, got -1"]),
    Check("batch_forward: float32 or float16 x", batch(x=lambda: z(2, 256, dtype=BF16)), "RuntimeError",
          [UNSUPPORTED, f"x must be a float32 or float16 tensor, got {shape('BFloat16', 2, 256)}"]),
    Check("batch_forward: at least one row", batch(batch=0), "RuntimeError",
          ["unsupported batch size: 0", "batch must be a positive row count, got 0"]),
    Check("batch_forward: at most 64 rows of q4_0", batch(x=lambda: z(65, 256), batch=65), "RuntimeError",
          ["unsupported batch size: 65", "batch must be a row count of at most 64, got 65"]),
    Check("batch_forward: x in XPU memory", batch(x=lambda: torch.zeros(2, 256)), "RuntimeError",
          ["x must be a XPU tensor",
           "x must be a XPU tensor, got a 2-D Float tensor of shape [2, 256] on cpu"]),
    Check("batch_forward: sizes not negative", batch(state_size=-256), "RuntimeError",
          ["batch, state_size and output_size must not be negative, got 2, -256 and 32"]),
    Check("batch_forward: x of batch × state_size elements", batch(x=lambda: z(2, 255)), "RuntimeError",
          ["x holds 510 elements, not batch × state_size = 2 × 256"]),
    Check("batch_forward: weight a packed byte vector", batch(weight=lambda: z(32 * 4 * 34)), "RuntimeError",
          ["weight must be a contiguous one-dimensional uint8 tensor, got a 1-D Float tensor of shape [4352]"]),
    Check("batch_forward: weight of whole blocks", batch(weight=lambda: z(33, dtype=U8)), "RuntimeError",
          ["weight must hold whole 34-byte blocks, got 33 bytes"]),
    Check("batch_forward: weight of no fewer blocks than output_size × state_size",
          batch(weight=lambda: z(16 * 4 * 34, dtype=U8)), "RuntimeError",
          ["weight holds 64 blocks, fewer than the 128 of output_size × state_size = 32 × 256 weights"]),
    Check("batch_forward: weight of no more blocks than output_size × state_size",
          batch(weight=lambda: z(64 * 4 * 34, dtype=U8)), "RuntimeError",
          ["weight holds 256 blocks, more than the 128 of output_size × state_size = 32 × 256 weights"]),
    Check("batch_forward: state_size of whole steps", batch(x=lambda: z(2, 64), weight=lambda: z(32 * 34, dtype=U8),
                                                         state_size=64), "RuntimeError",
          ["nb % SBS == 0", "state_size must be a multiple of 256, got 64"]),
    Check("batch_forward: output_size of whole work-groups on GPU kind 0",
          batch(weight=lambda: z(40 * 4 * 34, dtype=U8), output_size=40), "RuntimeError",
          ["output_size % GS == 0", "output_size must be a multiple of 16, got 40"]),
    Check("batch_forward: output_size of whole work-groups on other GPU kinds",
          batch(weight=lambda: z(48 * 4 * 34, dtype=U8), output_size=48, gpu_kind=1), "RuntimeError",
          ["output_size % GS == 0", "output_size must be a multiple of 32, got 48"]),
    Check("batch_forward: at most 64 rows", batch(x=lambda: z(65, 256), batch=65, qtype=16), "RuntimeError",
          ["input_size <= 64", "batch must be a row count of at most 64, got 65"]),
    Check("batch_forward: few-row kernel, state_size of whole steps",
          batch(x=lambda: z(2, 64), weight=lambda: z(32 * 34, dtype=U8), state_size=64, gpu_kind=4), "RuntimeError",
          ["nb % SBS == 0", "state_size must be a multiple of 256, got 64"]),
    Check("batch_forward: few-row kernel, output_size of whole work-groups",
          batch(weight=lambda: z(36 * 4 * 34, dtype=U8), output_size=36, qtype=16, gpu_kind=4), "RuntimeError",
          ["output_size % GS == 0", "output_size must be a multiple of 8, got 36"]),
]

CHECKS = FORWARD_NEW + DEQUANT + DEQUANTIZE_ROWS + BATCH_FORWARD
