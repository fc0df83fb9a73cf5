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


def in_features(multiple, got, qtype=2):
    return (f"input must be a two-dimensional tensor [rows, K] whose size(1), K, is a multiple of {multiple}, "
            f"the block of qtype {qtype} ({NAMES[qtype]}), got {got}")


def floating(got):
    return f"input must be a float64, float32, float16 or bfloat16 tensor, got {got}"


def coded(qtype):
    return f"{qtype} ({NAMES[qtype]})"


def either(*codes):
    """Codes as a line offers them: "2 (q4_0), 10 (nf4) or 16 (fp4)"."""
    items = [coded(code) for code in codes]
    return ", ".join(items[:-1]) + " or " + items[-1] if len(items) > 1 else items[0]


def wrong_qtype(qtype, weight_bytes, not_of_it, fitting):
    """The line that blames qtype: the weight's bytes are `fitting` ("whole blocks and rows of ... of ...")."""
    return (f"qtype must be weight's format, got {coded(qtype)}: weight's {weight_bytes} bytes are {not_of_it}, "
            f"but {fitting}")


def no_format(block_bytes, qtype, weight_bytes, shape, operator):
    """The line that blames the weight: its bytes fit no format the operator serves."""
    return (f"weight's bytes must be whole {block_bytes}-byte blocks of qtype {coded(qtype)}, got {weight_bytes}, "
            f"which make {shape} in no format {operator} serves")


def whole_rows(elements, qtype, weight_bytes, k):
    return (f"weight and input must agree on the row length, weight's weights being whole rows of input.size(1), got "
            f"{elements} weights of qtype {coded(qtype)} ({weight_bytes} bytes) and input.size(1) {k}: weight holds "
            "part of a row, or input.size(1) is not its row length")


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
STATE_SIZE = ("state_size must be a multiple of 256, the block of qtype 27 (q4_k), so that weight's rows are whole "
              "blocks, got")
DEQUANT_QTYPES = listed([2, 3, 8, 10, 15, 16, 19, 21])
DEQUANT_REFUSAL = ("dequant does not serve qtype {}: it expands q4_0 (2), q4_1 (3), q8_0 (8), nf4 (10), fp8_e4m3 (15), "
                   "fp4 (16), fp8_e5m2 (19) and iq2_xxs (21) weights")
OR_Q4_1 = ("; or qtype is not weight's format: weight's 3456 bytes are also whole blocks and rows of input.size(1) "
           "(192) weights of 3 (q4_1), as 32 rows")
MORE_ROWS = "batch must be a row count of at most 64, got 65: forward_new serves more rows"
ANY_OUTPUT_SIZE = ": forward_new serves any output size"
GROUP_OF_KERNELS = "output_size must be a multiple of {}, the work-group of the kernels on gpu_kind {}, got"
STEPS = ("state_size must be a multiple of 256, the batch kernels' step, got 64: forward_new serves in-features of "
         "whole 64-weight blocks")
WEIGHT_BLOCKS = ("weight must hold output_size × state_size (32 × 256) weights, 128 blocks of qtype 2 (q4_0) (4352 "
                 "bytes), got")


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
          "RuntimeError",
          ["weights must hold whole 34-byte blocks, got 1089 bytes",
           no_format(34, 2, 1089, "whole blocks and rows of input.size(1) (64) weights", "forward_new")]),
    # A q4_0 weight of 64 rows of 1024 given as q4_1: its bytes are whole blocks and rows of the 34- and 68-byte
    # formats, not of q4_1's 36-byte blocks.
    Check("forward_new: weight of whole blocks, another format's",
          called("forward_new", input=lambda: z(1, 1024), weight=lambda: z(64 * 16 * 34, dtype=U8), qtype=3),
          "RuntimeError",
          ["weights must hold whole 36-byte blocks, got 34816 bytes",
           wrong_qtype(3, 34816, "not whole 36-byte blocks of it",
                       f"whole blocks and rows of input.size(1) (1024) weights of {either(2, 10, 16)}, as 64 rows, or "
                       f"of {either(8, 15, 19)}, as 32 rows")]),
    Check("forward_new: weight of whole rows of input.size(1)",
          called("forward_new", input=lambda: z(1, 128), weight=lambda: z(3 * 34, dtype=U8)), "RuntimeError",
          ["weight of qtype 2 holds 192 elements, which is not a whole number of rows of 128 elements",
           whole_rows(192, 2, 102, 128)]),
    # One row of 128 in q4_0 given as q8_0: one 68-byte block, half a row.
    Check("forward_new: weight of whole rows of input.size(1), another format's",
          called("forward_new", input=lambda: z(1, 128), weight=lambda: z(2 * 34, dtype=U8), qtype=8), "RuntimeError",
          ["weight of qtype 8 holds 64 elements, which is not a whole number of rows of 128 elements",
           wrong_qtype(8, 68, "64 weights of it, not whole rows",
                       f"whole blocks and rows of input.size(1) (128) weights of {either(2, 10, 16)}, as 1 row")]),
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
          "RuntimeError", [multiple(32, 64), in_features(64, shape("Float", 1, 32), 6)]),
    # 192 in-features are whole blocks of the 64-element formats, and this weight's 3456 bytes whole blocks and
    # rows of q4_1 too: either input or qtype is wrong.
    Check("forward_new: q4_k one-row kernel, in-features of whole super-blocks", linear(1, 192, qtype=27),
          "RuntimeError", [multiple(192, 256), in_features(256, shape("Float", 1, 192), 27) + OR_Q4_1]),
    Check("forward_new: q2_k one-row kernel, in-features of whole super-blocks, no other format's",
          linear(1, 320, n=4, qtype=23), "RuntimeError",
          [multiple(320, 256), in_features(256, shape("Float", 1, 320), 23)]),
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
          "RuntimeError", [multiple(40, 16), in_features(64, shape("Float", 3, 40), 3)]),
    Check("forward_new: q8_0 few-row kernel, a floating input", linear(3, 64, n=8, qtype=8, dtype=I64),
          "RuntimeError", [dispatched("Long"), floating(shape("Long", 3, 64))], kind=3),
    Check("forward_new: q8_0 few-row kernel, in-features of whole sub-blocks", linear(3, 4100, n=16, qtype=8),
          "RuntimeError", [multiple(4100, 8), in_features(64, shape("Float", 3, 4100), 8)], kind=3),
    Check("forward_new: q8_0 few-row kernel, in-features of whole blocks", linear(3, 72, n=8, qtype=8),
          "RuntimeError", [multiple(72, 64), in_features(64, shape("Float", 3, 72), 8)], kind=3),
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
          [multiple(96, 64), in_features(64, shape("Float", 8, 96), 19)], kind=1),
    # The dense weight and at::linear
    Check("forward_new: dense weight, a floating input", linear(30, 64, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 30, 64))]),
    Check("forward_new: dense weight, in-features of whole blocks", linear(30, 96, n=128, dtype=BF16),
          "RuntimeError", [multiple(96, 64), in_features(64, shape("BFloat16", 30, 96))]),
    # The whole-weight kernels would expand any k into a flat [-1, k] matrix: k of part of a block is refused first.
    Check("forward_new: whole weight in fp16, in-features of whole blocks", linear(24, 100, n=128), "RuntimeError",
          [multiple(100, 64), in_features(64, shape("Float", 24, 100))]),
    # A transposed column vector: one in-feature, 512 rows, a weight of 256 rows of 512 read as 131072 rows of 1.
    Check("forward_new: whole weight in fp16, in-features of a transposed column vector",
          called("forward_new", input=lambda: z(1, 512).t(), weight=lambda: z(256 * 8 * 34, dtype=U8)),
          "RuntimeError", [multiple(1, 64), in_features(64, shape("Float", 512, 1))]),
    Check("forward_new: q5_0 dense weight, a floating input", linear(2, 64, qtype=6, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 2, 64))]),
    Check("forward_new: q5_0 dense weight, in-features of whole blocks", linear(2, 32, n=2, qtype=6),
          "RuntimeError", [multiple(32, 64), in_features(64, shape("Float", 2, 32), 6)]),
    Check("forward_new: nf3 dense weight, a floating input", linear(2, 64, qtype=11, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 2, 64))]),
    Check("forward_new: nf3 dense weight, in-features of whole blocks", linear(2, 96, n=2, qtype=11), "RuntimeError",
          [multiple(96, 64), in_features(64, shape("Float", 2, 96), 11)]),
    Check("forward_new: fp6 dense weight, float32 or float16 input", linear(2, 64, qtype=29, dtype=BF16),
          "RuntimeError",
          ["Unsupported input dtype, only fp32 and fp16 are supported",
           "input must be a float32 or float16 tensor when it has more than one row for a weight of qtype 29 (fp6), "
           f"got {shape('BFloat16', 2, 64)}"]),
    # Zero rows take the dense weight too, fp6 having no few-row kernel.
    Check("forward_new: fp6 dense weight of zero rows, float32 or float16 input", linear(0, 64, qtype=29, dtype=BF16),
          "RuntimeError",
          ["Unsupported input dtype, only fp32 and fp16 are supported",
           f"input must be a float32 or float16 tensor when it has no rows for a weight of qtype 29 (fp6), got "
           f"{shape('BFloat16', 0, 64)}"]),
    Check("forward_new: fp6 dense weight of whole 8-block items", linear(2, 64, n=3, qtype=29), "RuntimeError",
          ["fp6 weight of 3 blocks: expanding it for more than one input row needs a multiple of 8 blocks",
           "weight must hold a multiple of 8 blocks of qtype 29 (fp6) for input's 2 rows (input.size(0)), got 3 blocks "
           "(150 bytes): forward_new serves it a row at a time"]),
    Check("forward_new: fp6 dense weight, in-features of whole blocks", linear(2, 96, n=16, qtype=29), "RuntimeError",
          [multiple(96, 64), in_features(64, shape("Float", 2, 96), 29)]),
    Check("forward_new: q4_k dense weight, a floating input", linear(2, 256, qtype=27, dtype=I64), "RuntimeError",
          [dispatched("Long"), floating(shape("Long", 2, 256))]),
    Check("forward_new: q4_k dense weight, in-features of whole blocks", linear(2, 96, qtype=27), "RuntimeError",
          [multiple(96, 64), in_features(256, shape("Float", 2, 96), 27)]),
    Check("forward_new: q4_k dense weight, in-features of whole super-blocks", linear(2, 192, qtype=27),
          "RuntimeError", [multiple(192, 256), in_features(256, shape("Float", 2, 192), 27) + OR_Q4_1]),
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
          [DEQUANT_REFUSAL.format(6), f"qtype must be one of {DEQUANT_QTYPES}, got 6 (q5_0), which no operator "
                                      "expands: forward_new multiplies by its weight as it stands"]),
    Check("dequant: a qtype it expands, not dequantize_rows'", called("dequant", qtype=27), "RuntimeError",
          [DEQUANT_REFUSAL.format(27), f"qtype must be one of {DEQUANT_QTYPES}, got 27 (q4_k): dequantize_rows expands "
                                       "rows of a weight of this format, by row number"]),
    Check("dequant: a qtype of no format", called("dequant", qtype=9), "RuntimeError", [DEQUANT_REFUSAL.format(9)]),
    Check("dequant: input of at least two dimensions", called("dequant", input=lambda: z(64)), "IndexError",
          [DIMENSION_1, "input must be a tensor of at least two dimensions whose size(1) is K, got a 1-D Float tensor "
                        "of shape [64]"]),
    Check("dequant: input of at least one column", called("dequant", input=lambda: z(1, 0)), "RuntimeError",
          ["input must have at least one column, got 0"]),
    Check("dequant: weight a packed byte vector", called("dequant", weight=lambda: z(4 * 34)), "RuntimeError",
          ["weight must be a contiguous one-dimensional uint8 tensor, got a 1-D Float tensor of shape [136]"]),
    Check("dequant: weight of whole blocks", called("dequant", weight=lambda: z(4 * 34 + 1, dtype=U8)),
          "RuntimeError", ["weight must hold whole 34-byte blocks, got 137 bytes",
                           no_format(34, 2, 137, "whole blocks and rows of input.size(1) (64) weights", "dequant")]),
    # Four rows of q8_0 given as q4_1.
    Check("dequant: weight of whole blocks, another format's",
          called("dequant", weight=lambda: z(4 * 68, dtype=U8), qtype=3), "RuntimeError",
          ["weight must hold whole 36-byte blocks, got 272 bytes",
           wrong_qtype(3, 272, "not whole 36-byte blocks of it",
                       f"whole blocks and rows of input.size(1) (64) weights of {either(2, 10, 16)}, as 8 rows, or of "
                       f"{either(8, 15, 19)}, as 4 rows")]),
    Check("dequant: weight of whole rows of input.size(1)",
          called("dequant", input=lambda: z(1, 128), weight=lambda: z(3 * 34, dtype=U8)), "RuntimeError",
          ["weight of qtype 2 holds 192 elements, which is not a whole number of rows of 128 elements",
           whole_rows(192, 2, 102, 128)]),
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
          ["dequantize_rows serves q2_k (23) and q4_k (27) weights, got qtype 2",
           "qtype must be one of 23 (q2_k) and 27 (q4_k), got 2 (q4_0): dequant expands a whole weight of this "
           "format"]),
    Check("dequantize_rows: a qtype it serves, expanded by none", called("dequantize_rows", qtype=28), "RuntimeError",
          ["dequantize_rows serves q2_k (23) and q4_k (27) weights, got qtype 28",
           "qtype must be one of 23 (q2_k) and 27 (q4_k), got 28 (q5_k), which no operator expands: forward_new "
           "multiplies by its weight as it stands"]),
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
          "RuntimeError", ["weight must hold whole 144-byte blocks, got 577 bytes",
                           no_format(144, 27, 577, "whole blocks and rows of state_size (256) weights",
                                     "dequantize_rows")]),
    Check("dequantize_rows: weight of whole blocks, another format's",
          called("dequantize_rows", weight=lambda: z(4 * 84, dtype=U8)), "RuntimeError",
          ["weight must hold whole 144-byte blocks, got 336 bytes",
           wrong_qtype(27, 336, "not whole 144-byte blocks of it",
                       "whole blocks and rows of state_size (256) weights of 23 (q2_k), as 4 rows")]),
    Check("dequantize_rows: row numbers of weight",
          called("dequantize_rows", input=lambda: torch.tensor([[0, 4]], device="xpu")), "RuntimeError",
          ["dequantize_rows: index entries must lie in [0, 4), the rows of the weight, got 4",
           "input must hold row numbers of weight, from 0 to 3, weight's 576 bytes being 4 rows of state_size (256) "
           "weights of qtype 27 (q4_k), 144 bytes a row, got 4 at [0, 1]"]),
    Check("dequantize_rows: row numbers of weight, negative",
          called("dequantize_rows", input=lambda: torch.tensor([[1, 2], [-1, 0]], device="xpu")), "RuntimeError",
          ["dequantize_rows: index entries must lie in [0, 4), the rows of the weight, got -1",
           "input must hold row numbers of weight, from 0 to 3, weight's 576 bytes being 4 rows of state_size (256) "
           "weights of qtype 27 (q4_k), 144 bytes a row, got -1 at [1, 0]"]),
    Check("dequantize_rows: row numbers of an empty weight", called("dequantize_rows", weight=lambda: z(0, dtype=U8)),
          "RuntimeError", ["dequantize_rows: index entries must lie in [0, 0), the rows of the weight, got 0",
                           "weight must hold the rows of state_size (256) weights that input names, up to row 0, got 0 "
                           "bytes"]),
    # 768 weights a row make the weight one row and a third: state_size or the weight is wrong, not the index.
    Check("dequantize_rows: row numbers of a weight of whole rows of state_size",
          called("dequantize_rows", input=lambda: torch.tensor([[0, 1]], device="xpu"), state_size=768),
          "RuntimeError",
          ["dequantize_rows: index entries must lie in [0, 1), the rows of the weight, got 1",
           "weight must hold whole rows of state_size (768) weights of qtype 27 (q4_k), 432 bytes a row, got 576 "
           "bytes, and input's row numbers reach 1 at [0, 1]: state_size or weight is the likelier fault"]),
    # A q2_k weight of 256 rows of 512 read as rows of 768: 170 rows and two thirds.
    Check("dequantize_rows: weight of whole rows of state_size",
          called("dequantize_rows", input=lambda: torch.tensor([[0, 1, 169]], device="xpu"),
                 weight=lambda: z(256 * 2 * 84, dtype=U8), qtype=23, state_size=768), "RuntimeError",
          ["weight of qtype 23 holds 131072 elements, which is not a whole number of rows of 768 elements",
           "weight and state_size must agree on the row length, weight's weights being whole rows of state_size, got "
           "131072 weights of qtype 23 (q2_k) (43008 bytes) and state_size 768: weight holds part of a row, or "
           "state_size is not its row length"]),
    # Four q2_k rows of 768 given as q4_k: seven blocks of it.
    Check("dequantize_rows: weight of whole rows of state_size, another format's",
          called("dequantize_rows", weight=lambda: z(12 * 84, dtype=U8), state_size=768), "RuntimeError",
          ["weight of qtype 27 holds 1792 elements, which is not a whole number of rows of 768 elements",
           wrong_qtype(27, 1008, "1792 weights of it, not whole rows",
                       "whole blocks and rows of state_size (768) weights of 23 (q2_k), as 4 rows")]),
]

BATCH_FORWARD = [
    Check("batch_forward: a qtype it serves", batch(qtype=5), "RuntimeError",
          ["unsupported qtype: 5", f"qtype must be one of {BATCH_QTYPES}, got 5"]),
    Check("batch_forward: a qtype it serves, forward_new's", batch(qtype=10), "RuntimeError",
          ["unsupported qtype: 10", f"qtype must be one of {BATCH_QTYPES}, got 10 (nf4), which forward_new serves"]),
    Check("batch_forward: batch not negative", batch(batch=-1), "RuntimeError",
          ["Trying to create tensor with negative dimension -1: [-1, 32]", "batch must be a positive row count, got -1"]),
    Check("batch_forward: float32 or float16 x", batch(x=lambda: z(2, 256, dtype=BF16)), "RuntimeError",
          [UNSUPPORTED, f"x must be a float32 or float16 tensor, got {shape('BFloat16', 2, 256)}"]),
    Check("batch_forward: at least one row", batch(batch=0), "RuntimeError",
          ["unsupported batch size: 0", "batch must be a positive row count, got 0"]),
    Check("batch_forward: at most 64 rows of q4_0", batch(x=lambda: z(65, 256), batch=65), "RuntimeError",
          ["unsupported batch size: 65", MORE_ROWS]),
    Check("batch_forward: x in XPU memory", batch(x=lambda: torch.zeros(2, 256)), "RuntimeError",
          ["x must be a XPU tensor",
           "x must be a XPU tensor, got a 2-D Float tensor of shape [2, 256] on cpu"]),
    Check("batch_forward: sizes not negative", batch(state_size=-256), "RuntimeError",
          ["batch, state_size and output_size must not be negative, got 2, -256 and 32"]),
    Check("batch_forward: x of batch × state_size elements", batch(x=lambda: z(2, 255)), "RuntimeError",
          ["x holds 510 elements, not batch × state_size = 2 × 256",
           f"x must hold batch × state_size (2 × 256) values, got {shape('Float', 2, 255)}"]),
    Check("batch_forward: x of batch × state_size elements, batch x's rows", batch(x=lambda: z(3, 256)),
          "RuntimeError", ["x holds 768 elements, not batch × state_size = 2 × 256",
                           "batch must be x's rows of state_size (256) values, 3, got 2"]),
    Check("batch_forward: x of batch × state_size elements, state_size and output_size swapped",
          batch(state_size=32, output_size=256), "RuntimeError",
          ["x holds 512 elements, not batch × state_size = 2 × 32",
           "state_size and output_size must be x's row length (x.size(-1)) and weight's rows, got 32 and 256, swapped: "
           "x's rows hold 256 values"]),
    Check("batch_forward: x of batch × state_size elements, state_size x's and weight's row length",
          batch(x=lambda: z(2, 512), weight=lambda: z(32 * 8 * 34, dtype=U8)), "RuntimeError",
          ["x holds 1024 elements, not batch × state_size = 2 × 256",
           "state_size must be x's row length (x.size(-1)), 512, got 256: weight holds output_size (32) rows of 512 "
           "weights too"]),
    Check("batch_forward: weight a packed byte vector", batch(weight=lambda: z(32 * 4 * 34)), "RuntimeError",
          ["weight must be a contiguous one-dimensional uint8 tensor, got a 1-D Float tensor of shape [4352]"]),
    Check("batch_forward: weight of whole blocks", batch(weight=lambda: z(33, dtype=U8)), "RuntimeError",
          ["weight must hold whole 34-byte blocks, got 33 bytes",
           no_format(34, 2, 33, "output_size (32) rows of state_size (256) weights", "batch_forward")]),
    # A q8_0 weight of 32 rows of 256 given as q4_1.
    Check("batch_forward: weight of whole blocks, another format's",
          batch(weight=lambda: z(32 * 4 * 68, dtype=U8), qtype=3), "RuntimeError",
          ["weight must hold whole 36-byte blocks, got 8704 bytes",
           wrong_qtype(3, 8704, "not whole 36-byte blocks of it",
                       f"output_size (32) rows of state_size (256) weights of {either(8, 19)}")]),
    Check("batch_forward: weight of no fewer blocks than output_size × state_size",
          batch(weight=lambda: z(16 * 4 * 34, dtype=U8)), "RuntimeError",
          ["weight holds 64 blocks, fewer than the 128 of output_size × state_size = 32 × 256 weights",
           f"{WEIGHT_BLOCKS} 64 blocks (2176 bytes), 16 rows of state_size weights: weight or output_size is wrong"]),
    # A q8_0 weight given as q4_0, or a q4_0 weight of twice the rows: twice the blocks.
    Check("batch_forward: weight of no more blocks than output_size × state_size",
          batch(weight=lambda: z(64 * 4 * 34, dtype=U8)), "RuntimeError",
          ["weight holds 256 blocks, more than the 128 of output_size × state_size = 32 × 256 weights",
           "output_size must be the 64 rows of state_size (256) weights that weight holds in qtype 2 (q4_0), 8704 "
           "bytes, got 32; or "
           + wrong_qtype(2, 8704, "256 blocks of it, not the 128 of output_size × state_size (32 × 256) weights",
                         f"output_size (32) rows of state_size (256) weights of {either(8, 19)}")]),
    # A q4_0 weight of 33 rows given as q8_0: 16 rows and a half of it.
    Check("batch_forward: weight of no fewer blocks than output_size × state_size, another format's",
          batch(weight=lambda: z(33 * 4 * 34, dtype=U8), output_size=33, qtype=8), "RuntimeError",
          ["weight holds 66 blocks, fewer than the 132 of output_size × state_size = 33 × 256 weights",
           wrong_qtype(8, 4488, "66 blocks of it, not the 132 of output_size × state_size (33 × 256) weights",
                       f"output_size (33) rows of state_size (256) weights of {either(2, 16)}")]),
    Check("batch_forward: weight of no more blocks than output_size × state_size, nor whole rows",
          batch(weight=lambda: z(131 * 34, dtype=U8)), "RuntimeError",
          ["weight holds 131 blocks, more than the 128 of output_size × state_size = 32 × 256 weights",
           f"{WEIGHT_BLOCKS} 131 blocks (4454 bytes), not whole rows of state_size weights"]),
    Check("batch_forward: state_size of whole steps", batch(x=lambda: z(2, 64), weight=lambda: z(32 * 34, dtype=U8),
                                                         state_size=64), "RuntimeError", ["nb % SBS == 0", STEPS]),
    Check("batch_forward: output_size of whole work-groups on GPU kind 0",
          batch(weight=lambda: z(40 * 4 * 34, dtype=U8), output_size=40), "RuntimeError",
          ["output_size % GS == 0",
           f"{GROUP_OF_KERNELS.format(16, 0)} 40{ANY_OUTPUT_SIZE}"]),
    Check("batch_forward: output_size of whole work-groups on other GPU kinds",
          batch(weight=lambda: z(48 * 4 * 34, dtype=U8), output_size=48, gpu_kind=1), "RuntimeError",
          ["output_size % GS == 0",
           f"{GROUP_OF_KERNELS.format(32, 1)} 48{ANY_OUTPUT_SIZE}"]),
    Check("batch_forward: at most 64 rows", batch(x=lambda: z(65, 256), batch=65, qtype=16), "RuntimeError",
          ["input_size <= 64", MORE_ROWS]),
    Check("batch_forward: few-row kernel, state_size of whole steps",
          batch(x=lambda: z(2, 64), weight=lambda: z(32 * 34, dtype=U8), state_size=64, gpu_kind=4), "RuntimeError",
          ["nb % SBS == 0", STEPS]),
    Check("batch_forward: few-row kernel, output_size of whole work-groups",
          batch(weight=lambda: z(36 * 4 * 34, dtype=U8), output_size=36, qtype=16, gpu_kind=4), "RuntimeError",
          ["output_size % GS == 0",
           "output_size must be a multiple of 8, the work-group of the few-row kernels for batch (2) rows of qtype 16 "
           f"(fp4) on gpu_kind 4, got 36{ANY_OUTPUT_SIZE}"]),
]

CHECKS = FORWARD_NEW + DEQUANT + DEQUANTIZE_ROWS + BATCH_FORWARD
