"""The checks of the fused projections (forward_qkv, forward_qkv_bias, forward_qk) and of the fused MLP
(mlp_forward_xpu): their entries, their dispatch, their formats' functions and the operand checks those share,
in the order they are made. The q4_0 projection and MLP run by default; the iq2_xxs functions quantise their
input to q8_1 records first, so the checks after that launch name it."""
import torch

from entry_checks.calls import F16, I32, I64, U8, Called, Check, called, cache, z

Q8_1 = ("quantize_xpu_kernel_q8_1",)
DIMENSION_1 = "Dimension out of range (expected to be in range of [-1, 0], but got 1)"
DIMENSION_3 = "Dimension out of range (expected to be in range of [-3, 2], but got 3)"
NO_DIMENSIONS_0 = "Dimension specified as 0 but tensor has no dimensions"
FLOATING = "must be a float64, float32, float16 or bfloat16 tensor, got"
PACKED = "must be a contiguous one-dimensional uint8 tensor, got"
INPUT_RANK = "input must be a two-dimensional tensor [1, state_size], got"
CACHE_RANK = "must be a four-dimensional tensor [batch, heads, positions, head_size], got"
STATE_SIZE = "input must be a two-dimensional tensor [1, state_size] whose state_size is a multiple of"
QKV_CODES = "2 (q4_0), 16 (fp4), 19 (fp8_e5m2), 21 (iq2_xxs) and 29 (fp6)"
NO_ROOM = ("has no room in its storage for position 4, the one after its size(2): a cache must be a view of a "
           "buffer with a free position after it, whatever kv_seq_len is")
# A [1, 8, 2, 64] buffer's first 3 positions taken as a cache
POSITIONS_FIRST = ("must be [batch, heads, positions, head_size], got a 4-D Float tensor of shape [1, 3, 2, 64] and "
                   "strides [1024, 128, 64, 1]")
# as_strided's text for a [1, 1, 4, 64] float32 cache seen with a fifth position
OUT_OF_BOUNDS = ("setStorage: sizes [1, 1, 5, 64], strides [256, 256, 64, 1], storage offset 0, and itemsize 4 "
                 "requiring a storage size of 1280 are out of bounds for storage of size 1024")


class Together(Called):
    """A call some of whose arguments are made together by `make` (views of one buffer), afresh for each
    call."""

    def __init__(self, operator, make, **changes):
        super().__init__(operator, **changes)
        self.make = make

    def arguments(self):
        arguments = super().arguments()
        arguments.update(self.make())
        return arguments


def host_cache():
    """A cache in host memory without room for one more position: its device is refused before its longer view
    is taken."""
    return torch.zeros(1, 1, 4, 64)


def strided_cache():
    """A cache whose head elements lie two apart."""
    return z(1, 1, 5, 128)[:, :, :4, ::2]


def repeated_heads():
    """A cache of two heads that are one memory (head stride 0)."""
    return z(1, 1, 5, 64).expand(1, 2, 5, 64)[:, :, :4]


def heads_of_one_buffer():
    """A cache of two heads back to back: one position longer, position 4 of head 0 is position 0 of head 1."""
    return z(1, 3, 4, 64)[:, :2]


def positions_first(heads, positions=3):
    """A cache of a [batch, positions, heads, head_size] buffer of 8 positions, sliced by position as such a buffer
    is: its size(1) is its positions, its size(2) its heads."""
    return z(1, 8, heads, 64)[:, :positions]


def one_cache_for_both():
    storage = z(1, 1, 5, 64)
    return dict(cache_k=storage[:, :, :4], cache_v=storage[:, :, :4])


def slabs_of_one_buffer():
    """cache_k and cache_v one after the other: one position longer, cache_k's position 4 is cache_v's 0."""
    storage = z(3, 1, 4, 64)
    return dict(cache_k=storage[0:1], cache_v=storage[1:2])


def input_in_written_row():
    """An input [1, 64] that is the row of cache_k that kv_seq_len 3 writes."""
    storage = z(1, 1, 5, 64)
    return dict(cache_k=storage[:, :, :4], input=storage[0, 0, 3:4])


def qk_input_over_written_row():
    """An input [1, 256] over cache_k's positions 0 to 3, which holds the row that kv_seq_len 3 writes."""
    storage = z(1, 1, 5, 64)
    return dict(cache_k=storage[:, :, :4], input=storage.reshape(-1)[:256].view(1, 256))


def weights(rows, block_bytes=34):
    return lambda: z(rows * block_bytes, dtype=U8)


# The iq2_xxs projection: query and key of iq2_xxs blocks, the value of q2_k blocks.
IQ2_XXS_QKV = dict(input=lambda: z(1, 256), weight_q=weights(128, 66), weight_k=weights(64, 66),
                   weight_v=weights(64, 84), src_0_qtype=21, src_0_vtype=23)
# The iq2_xxs MLP: 32 rows of 256 weights.
IQ2_XXS_MLP = dict(w_gate=weights(32, 66), w_up=weights(32, 66), qtype=21)


def qkv(**changes):
    return called("forward_qkv", **changes)


def iq2_xxs_qkv(**changes):
    return called("forward_qkv", **{**IQ2_XXS_QKV, **changes})


def qkv_bias(**changes):
    return called("forward_qkv_bias", **changes)


def qk(**changes):
    return called("forward_qk", **changes)


def mlp(**changes):
    return called("mlp_forward_xpu", **changes)


def iq2_xxs_mlp(**changes):
    return called("mlp_forward_xpu", **{**IQ2_XXS_MLP, **changes})


CHECKS = [
    # ---- forward_qkv: the entry, the dispatch, then the q4_0 function and the operand checks -----------------
    Check("forward_qkv: input an XPU tensor", qkv(input=lambda: torch.zeros(1, 64)), "RuntimeError",
          ["input must be a XPU tensor",
           "input must be a XPU tensor, got a 2-D Float tensor of shape [1, 64] on cpu"]),
    Check("forward_qkv: weight_v contiguous", qkv(weight_v=lambda: z(2 * 64 * 34, dtype=U8)[::2]), "RuntimeError",
          ["weight_v must be contiguous",
           "weight_v must be contiguous, got a 1-D Byte non-contiguous tensor of shape [2176] and strides [2] on "
           "xpu:0"]),
    Check("forward_qkv: cache_k on input's device", qkv(cache_k=host_cache), "RuntimeError",
          ["input and cache_k must be on the same XPU device, got xpu:0 and cpu",
           "cache_k must be on input's device (xpu:0), got a 4-D Float tensor of shape [1, 1, 4, 64] on cpu"]),
    Check("forward_qkv: cache_v on input's device", qkv(cache_v=host_cache), "RuntimeError",
          ["input and cache_v must be on the same XPU device, got xpu:0 and cpu",
           "cache_v must be on input's device (xpu:0), got a 4-D Float tensor of shape [1, 1, 4, 64] on cpu"]),
    Check("forward_qkv: a served src_0_qtype", qkv(src_0_qtype=5), "RuntimeError",
          ["forward_qkv: no fused QKV kernel for qtype 5", f"src_0_qtype must be one of {QKV_CODES}, got 5"]),
    Check("forward_qkv: src_0_qtype and src_0_vtype in their places", iq2_xxs_qkv(src_0_qtype=23, src_0_vtype=21),
          "RuntimeError", ["forward_qkv: no fused QKV kernel for qtype 23",
                           "src_0_qtype and src_0_vtype must be 21 (iq2_xxs) and 23 (q2_k), got 23 (q2_k) and "
                           "21 (iq2_xxs): given in each other's places"]),
    Check("forward_qkv: src_0_qtype and src_0_vtype the weights' formats", qkv(src_0_qtype=23, src_0_vtype=21),
          "RuntimeError", ["forward_qkv: no fused QKV kernel for qtype 23",
                           "src_0_qtype and src_0_vtype must be 2 (q4_0) and 2 (q4_0), or 16 (fp4) and 16 (fp4), the "
                           "formats of weight_q, weight_k and weight_v, got 23 (q2_k) and 21 (iq2_xxs): their 4352, "
                           "2176 and 2176 bytes are 128, 64 and 64 rows of input.size(1) (64) weights in those "
                           "formats"]),
    Check("forward_qkv: src_0_vtype of a format with a block size", qkv(src_0_vtype=3), "RuntimeError",
          ["forward_qkv: no block size for the value weight's qtype 3",
           "src_0_vtype must be 2 (q4_0), the format forward_qkv reads weight_v in for src_0_qtype 2 (q4_0), got 3"]),
    Check("forward_qkv: input of two dimensions (its size(1) read)", qkv(input=lambda: z(64)), "IndexError",
          [DIMENSION_1, f"{INPUT_RANK} a 1-D Float tensor of shape [64]"]),
    Check("forward_qkv: input of at least one column", qkv(input=lambda: z(1, 0)), "RuntimeError",
          ["input must have at least one column, got 0"]),
    Check("forward_qkv: weight_k of one dimension (its size(0) read)",
          qkv(weight_k=lambda: torch.tensor(1, dtype=U8, device="xpu")), "IndexError",
          [NO_DIMENSIONS_0, f"weight_k {PACKED} a 0-D Byte tensor of shape []"]),
    Check("forward_qkv: one input row", qkv(input=lambda: z(2, 64)), "RuntimeError",
          ["batch_size == 1", "input must have one row (size(0)), got 2"]),
    Check("forward_qkv: src_0_vtype the format weight_v is read in", qkv(src_0_vtype=16), "RuntimeError",
          ["forward_qkv: src_0_vtype must name the format weight_v is read in, 2 for qtype 2, got 16"]),
    Check("forward_qkv: src_0_qtype the format src_0_vtype reads weight_v in",
          qkv(**{**IQ2_XXS_QKV, "src_0_qtype": 2}), "RuntimeError",
          ["forward_qkv: src_0_vtype must name the format weight_v is read in, 2 for qtype 2, got 23",
           "src_0_qtype and src_0_vtype must be 21 (iq2_xxs) and 23 (q2_k), the formats of weight_q, weight_k and "
           "weight_v, got 2 (q4_0) and 23 (q2_k): their 8448, 4224 and 5376 bytes are 128, 64 and 64 rows of "
           "input.size(1) (256) weights in those formats"]),
    Check("forward_qkv: weight_v of the format src_0_qtype names", qkv(weight_v=weights(64, 50), src_0_vtype=29),
          "RuntimeError", ["forward_qkv: src_0_vtype must name the format weight_v is read in, 2 for qtype 2, got 29",
                           "weight_v must be a weight of 2 (q4_0), the format forward_qkv reads it in for src_0_qtype "
                           "2 (q4_0), got 3200 bytes, 64 rows of input.size(1) (64) weights in src_0_vtype's "
                           "29 (fp6)"]),
    Check("forward_qkv: cache_k of four dimensions (its size(3) read)", qkv(cache_k=lambda: cache(1, 4, 64)),
          "IndexError", [DIMENSION_3, f"cache_k {CACHE_RANK} a 3-D Float non-contiguous tensor of shape [1, 4, 64]"]),
    Check("forward_qkv: cache_v with room for one more position", qkv(cache_v=lambda: z(1, 1, 4, 64)),
          "RuntimeError", [OUT_OF_BOUNDS, f"cache_v {NO_ROOM}"]),
    Check("forward_qkv: a positive head_size", qkv(head_size=0), "RuntimeError", ["head_size must be positive, got 0"]),
    Check("forward_qkv: a floating-point input", qkv(input=lambda: z(1, 64, dtype=I64)), "RuntimeError",
          ['"qlinear_xpu_kernel_q4_0_2x16_qkv" not implemented for \'Long\'',
           f"input {FLOATING} a 2-D Long tensor of shape [1, 64]"]),
    Check("forward_qkv: cache_v of input's element type", qkv(cache_v=lambda: cache(1, 1, 4, 64, dtype=F16)),
          "RuntimeError", ["expected scalar type Float but found Half",
                           "cache_v must be a tensor of input's element type (Float), got a 4-D Half tensor "
                           "of shape [1, 1, 4, 64]"]),
    Check("forward_qkv: int64 position_ids", qkv(position_ids=lambda: z(1, dtype=I32)), "RuntimeError",
          ["expected scalar type Long but found Int",
           "position_ids must be an int64 tensor, got a 1-D Int tensor of shape [1]"]),
    Check("forward_qkv: a uint8 weight_v", qkv(weight_v=lambda: z(64 * 34)), "RuntimeError",
          ["expected scalar type Byte but found Float", f"weight_v {PACKED} a 1-D Float tensor of shape [2176]"]),
    Check("forward_qkv: state_size a multiple of the sub-block height", qkv(input=lambda: z(1, 40)), "RuntimeError",
          ["40 must be a multiple of 16", f"{STATE_SIZE} 64, got a 2-D Float tensor of shape [1, 40]"]),
    Check("forward_qkv: state_size a multiple of 64", qkv(input=lambda: z(1, 96)), "RuntimeError",
          ["96 must be a multiple of 64", f"{STATE_SIZE} 64, got a 2-D Float tensor of shape [1, 96]"]),
    Check("forward_qkv: a two-dimensional input", qkv(input=lambda: z(1, 64, 2)), "RuntimeError",
          ["input must be a two-dimensional tensor [1, state_size], got 3 dimensions"]),
    Check("forward_qkv: an even head_size", qkv(head_size=63), "RuntimeError", ["head_size must be even, got 63"]),
    Check("forward_qkv: head_size dividing weight_k's rows", qkv(weight_k=weights(96)), "RuntimeError",
          ["head_size 64 must divide the rows of every projection, got 96",
           "weight_k must hold a multiple of head_size (64) rows of input.size(1) (64) weights, got 96 rows"]),
    Check("forward_qkv: weight_k of whole blocks for its rows", qkv(weight_k=lambda: z(64 * 34 - 1, dtype=U8)),
          "RuntimeError", ["head_size 64 must divide the rows of every projection, got 63",
                           "weight_k must hold a multiple of head_size (64) rows of input.size(1) (64) weights in "
                           "whole 34-byte blocks of src_0_qtype 2 (q4_0), 2176 bytes a head, got 2175 bytes"]),
    Check("forward_qkv: weight_k of whole rows for its rows",
          qkv(input=lambda: z(1, 128), weight_q=weights(256), weight_k=weights(127), weight_v=weights(128)),
          "RuntimeError", ["head_size 64 must divide the rows of every projection, got 63",
                           "weight_k must hold a multiple of head_size (64) rows of input.size(1) (128) weights of "
                           "src_0_qtype 2 (q4_0), 68 bytes a row, got 4318 bytes"]),
    Check("forward_qkv: src_0_qtype the weights' format (their rows)",
          qkv(**{**IQ2_XXS_QKV, "src_0_qtype": 2, "src_0_vtype": 2}), "RuntimeError",
          ["head_size 64 must divide the rows of every projection, got 62",
           "src_0_qtype and src_0_vtype must be 21 (iq2_xxs) and 23 (q2_k), the formats of weight_q, weight_k and "
           "weight_v, got 2 (q4_0) and 2 (q4_0): their 8448, 4224 and 5376 bytes are 128, 64 and 64 rows of "
           "input.size(1) (256) weights in those formats"]),
    # q4_0's bytes read as fp8_e5m2 are half the rows; no width of input makes the call's own formats hold whole
    # heads, so the qtype alone is named.
    Check("forward_qkv: src_0_qtype the weights' format (half a head)", qkv(src_0_qtype=19, src_0_vtype=19),
          "RuntimeError", ["head_size 64 must divide the rows of every projection, got 32",
                           "src_0_qtype and src_0_vtype must be 2 (q4_0) and 2 (q4_0), or 16 (fp4) and 16 (fp4), the "
                           "formats of weight_q, weight_k and weight_v, got 19 (fp8_e5m2) and 19 (fp8_e5m2): their "
                           "4352, 2176 and 2176 bytes are 128, 64 and 64 rows of input.size(1) (64) weights in those "
                           "formats"]),
    Check("forward_qkv: head_size the caches' head size (rows)", qkv(head_size=128), "RuntimeError",
          ["head_size 128 must divide the rows of every projection, got 64",
           "head_size must be cache_k's and cache_v's head size (size(3), 64), which divides the rows of weight_q, "
           "weight_k and weight_v (128, 64 and 64), got 128"]),
    Check("forward_qkv: input.size(1) the weights' row length", qkv(input=lambda: z(1, 192)), "RuntimeError",
          ["head_size 64 must divide the rows of every projection, got 42",
           "input must be a two-dimensional tensor [1, state_size] whose state_size is the length of the weights' "
           "rows, got a 2-D Float tensor of shape [1, 192]: weight_q, weight_k and weight_v (4352, 2176 and 2176 "
           "bytes) hold no whole rows of 192 weights in the formats of src_0_qtype 2 (q4_0)"]),
    Check("forward_qkv: cache_k of four dimensions", qkv(cache_k=lambda: cache(1, 1, 4, 64)[..., None]),
          "RuntimeError", ["cache_k must be a 4-D tensor [batch, heads, positions, head_size], got 5 dimensions"]),
    Check("forward_qkv: cache_k holding batch 0", qkv(cache_k=lambda: cache(0, 1, 4, 64)), "RuntimeError",
          ["cache_k must hold batch 0, got an empty batch dimension"]),
    Check("forward_qkv: cache_k with the heads of weight_k", qkv(weight_k=weights(128)), "RuntimeError",
          ["cache_k holds 1 heads, fewer than the 2 of its projection",
           "weight_k must hold at most the 64 rows of cache_k's 1 heads (size(1)) of head_size 64, as weight_v's 64 "
           "do, got 128 rows, as many as weight_q; its 4352 bytes are 64 rows in 19 (fp8_e5m2), a weight of another "
           "format"]),
    # weight_q and weight_k given in each other's places: the query's heads fewer than the key's. Read as
    # fp8_e5m2 they would fit the caches as 1, 2 and 1 heads, a query that groups no key.
    Check("forward_qkv: weight_q and weight_k in their places",
          qkv(weight_q=weights(128), weight_k=weights(256), weight_v=weights(128), cache_k=lambda: cache(1, 2, 4, 64),
              cache_v=lambda: cache(1, 2, 4, 64)), "RuntimeError",
          ["cache_k holds 2 heads, fewer than the 4 of its projection",
           "weight_q and weight_k must hold 4 and 2 heads of head_size 64 (256 and 128 rows of input.size(1) (64) "
           "weights), the query's heads a multiple of weight_k's and weight_v's, got 2 and 4 heads (128 and 256 "
           "rows): given in each other's places"]),
    Check("forward_qkv: weight_q and weight_k in their places, the caches short of heads",
          qkv(weight_q=weights(128), weight_k=weights(256), weight_v=weights(128)), "RuntimeError",
          ["cache_k holds 1 heads, fewer than the 4 of its projection",
           "weight_q and weight_k must hold 4 and 2 heads of head_size 64 (256 and 128 rows of input.size(1) (64) "
           "weights), the query's heads a multiple of weight_k's and weight_v's, got 2 and 4 heads (128 and 256 "
           "rows): given in each other's places; cache_k and cache_v must then have at least 2 and 2 heads "
           "(size(1)), got 1 and 1"]),
    Check("forward_qkv: weight_q's heads a multiple of weight_k's and weight_v's",
          qkv(weight_q=weights(192), weight_k=weights(128), weight_v=weights(128)), "RuntimeError",
          ["cache_k holds 1 heads, fewer than the 2 of its projection",
           "weight_q, weight_k and weight_v must hold heads of head_size 64, the query's a multiple of weight_k's "
           "and weight_v's, got 3, 2 and 2 heads (192, 128 and 128 rows)"]),
    Check("forward_qkv: head_size the caches' head size (heads)", qkv(head_size=32), "RuntimeError",
          ["cache_k holds 1 heads, fewer than the 2 of its projection",
           "head_size must be cache_k's and cache_v's head size (size(3), 64), which divides the rows of weight_q, "
           "weight_k and weight_v (128, 64 and 64), got 32"]),
    # Caches short of heads, the weights one layer's as the call reads them: the same bytes are also the caches'
    # heads at twice the input's width (a q4_0 row of 128 weights is 68 bytes) and in fp8_e5m2 at its width (a row
    # of 64 is 68 bytes), and nothing tells these apart: each reading is named, the caches first.
    Check("forward_qkv: cache_k and cache_v with the heads of weight_k and weight_v",
          qkv(weight_q=weights(256), weight_k=weights(128), weight_v=weights(128)), "RuntimeError",
          ["cache_k holds 1 heads, fewer than the 2 of its projection",
           "cache_k and cache_v must have at least the 2 and 2 heads (size(1)) of weight_k's and weight_v's 128 and "
           "128 rows of head_size 64, got 1 and 1; or input.size(1) must be 128, the length of the rows of "
           "weight_q, weight_k and weight_v, got 64: their 8704, 4352 and 4352 bytes are 128, 64 and 64 rows of "
           "128 weights in the formats of src_0_qtype 2 (q4_0), as many heads of head_size 64 for weight_k and "
           "weight_v as cache_k and cache_v have (1 and 1); or src_0_qtype and src_0_vtype must be 19 (fp8_e5m2) "
           "and 19 (fp8_e5m2), the formats of weight_q, weight_k and weight_v, got 2 (q4_0) and 2 (q4_0): their "
           "8704, 4352 and 4352 bytes are 128, 64 and 64 rows of input.size(1) (64) weights in those formats"]),
    Check("forward_qkv: input.size(1) the weights' row length (their heads)",
          qkv(input=lambda: z(1, 256), weight_q=weights(128 * 8), weight_k=weights(128 * 8),
              weight_v=weights(128 * 8), cache_k=lambda: cache(1, 2, 4, 64), cache_v=lambda: cache(1, 2, 4, 64)),
          "RuntimeError",
          ["cache_k holds 2 heads, fewer than the 4 of its projection",
           "cache_k and cache_v must have at least the 4 and 4 heads (size(1)) of weight_k's and weight_v's 256 and "
           "256 rows of head_size 64, got 2 and 2; or input.size(1) must be 512, the length of the rows of "
           "weight_q, weight_k and weight_v, got 256: their 34816, 34816 and 34816 bytes are 128, 128 and 128 rows "
           "of 512 weights in the formats of src_0_qtype 2 (q4_0), as many heads of head_size 64 for weight_k and "
           "weight_v as cache_k and cache_v have (2 and 2); or src_0_qtype and src_0_vtype must be 19 (fp8_e5m2) "
           "and 19 (fp8_e5m2), the formats of weight_q, weight_k and weight_v, got 2 (q4_0) and 2 (q4_0): their "
           "34816, 34816 and 34816 bytes are 128, 128 and 128 rows of input.size(1) (256) weights in those "
           "formats"]),
    Check("forward_qkv: cache_v of head_size elements a head", qkv(cache_v=lambda: cache(1, 1, 4, 32)),
          "RuntimeError", ["cache_v must have size(3) == head_size (64), got 32"]),
    Check("forward_qkv: head_size the caches' head size (size(3))",
          qkv(cache_k=lambda: cache(1, 2, 4, 32), cache_v=lambda: cache(1, 2, 4, 32)), "RuntimeError",
          ["cache_k must have size(3) == head_size (64), got 32",
           "head_size must be cache_k's and cache_v's head size (size(3), 32), which divides the rows of weight_q, "
           "weight_k and weight_v (128, 64 and 64), got 64"]),
    Check("forward_qkv: cache_k with a contiguous last dimension", qkv(cache_k=strided_cache), "RuntimeError",
          ["cache_k must have a contiguous last dimension",
           "cache_k must have a contiguous last dimension, got a 4-D Float non-contiguous tensor of shape "
           "[1, 1, 4, 64] and strides [640, 640, 128, 2] on xpu:0"]),
    Check("forward_qkv: kv_seq_len within cache_k", qkv(kv_seq_len=5), "RuntimeError",
          ["kv_seq_len must lie in [0, 4] of cache_k, got 5"]),
    Check("forward_qkv: caches [batch, heads, positions, head_size] (kv_seq_len)",
          qkv(weight_q=weights(256), weight_k=weights(128), weight_v=weights(128),
              cache_k=lambda: positions_first(2), cache_v=lambda: positions_first(2)), "RuntimeError",
          ["kv_seq_len must lie in [0, 2] of cache_k, got 3",
           f"cache_k and cache_v {POSITIONS_FIRST} each, whose size(2) is the 2 heads of weight_k's and weight_v's "
           "128 rows: a [batch, positions, heads, head_size] buffer's view is cache_k.transpose(1, 2) and "
           "cache_v.transpose(1, 2)"]),
    Check("forward_qkv: cache_k of kv_seq_len positions as cache_v",
          qkv(cache_k=lambda: cache(1, 1, 3, 64), kv_seq_len=4),
          "RuntimeError", ["kv_seq_len must lie in [0, 3] of cache_k, got 4",
                           "cache_k must hold kv_seq_len (4) positions (size(2)), as cache_v's 4 do, got 3"]),
    Check("forward_qkv: position_ids holding an element", qkv(position_ids=lambda: z(0, dtype=I64)), "RuntimeError",
          ["position_ids must hold at least one element",
           "position_ids must hold at least one element, got a 1-D Long tensor of shape [0] on xpu:0"]),
    Check("forward_qkv: position_ids on weight_q's device", qkv(position_ids=lambda: torch.zeros(1, dtype=I64)),
          "RuntimeError", ["weight_q and position_ids must be on the same XPU device, got xpu:0 and cpu",
                           "position_ids must be on weight_q's device (xpu:0), got a 1-D Long tensor of shape [1] "
                           "on cpu"]),
    Check("forward_qkv: weight_q a packed one-dimensional weight", qkv(weight_q=lambda: z(1, 128 * 34, dtype=U8)),
          "RuntimeError", [f"weight_q {PACKED} a 2-D Byte tensor of shape [1, 4352]"]),
    Check("forward_qkv: weight_v of whole blocks", qkv(weight_v=lambda: z(64 * 34 + 1, dtype=U8)), "RuntimeError",
          ["weight_v must hold whole 34-byte blocks, got 2177 bytes"]),
    Check("forward_qkv: weight_q holding a row", qkv(weight_q=lambda: z(0, dtype=U8)), "RuntimeError",
          ["weight_q must hold at least one row of 64 weights (34 bytes), got 0 bytes"]),
    Check("forward_qkv: weight_q of whole rows",
          qkv(input=lambda: z(1, 128), weight_q=weights(129), weight_k=weights(128), weight_v=weights(128)),
          "RuntimeError", ["weight_q of qtype 2 holds 8256 elements, which is not a whole number of rows of 128 "
                           "elements",
                           "weight_q must hold whole rows of input.size(1) (128) weights, 68 bytes a row, got 4386 "
                           "bytes"]),
    Check("forward_qkv: cache_k not overlapping itself", qkv(cache_k=repeated_heads), "RuntimeError",
          ["cache_k must not overlap itself",
           "cache_k must not overlap itself, got a 4-D Float non-contiguous tensor of shape [1, 2, 4, 64] and "
           "strides [320, 0, 64, 1] on xpu:0"]),
    Check("forward_qkv: cache_k and cache_v apart", Together("forward_qkv", one_cache_for_both), "RuntimeError",
          ["cache_k and cache_v must not share memory",
           "cache_k and cache_v must not share memory, got a 4-D Float tensor of shape [1, 1, 4, 64] and strides "
           "[320, 320, 64, 1] over bytes [0, 1024) and a 4-D Float tensor of shape [1, 1, 4, 64] and strides "
           "[320, 320, 64, 1] over bytes [0, 1024) of one storage"]),
    Check("forward_qkv: cache_k with room for position kv_seq_len", qkv(cache_k=heads_of_one_buffer, kv_seq_len=4),
          "RuntimeError", ["cache_k has no room for position 4 (kv_seq_len == cache_k.size(2)): one position longer "
                           "it overlaps itself"]),
    Check("forward_qkv: caches [batch, heads, positions, head_size] (one position longer)",
          qkv(weight_q=weights(256), weight_k=weights(128), weight_v=weights(128),
              cache_k=lambda: positions_first(2), cache_v=lambda: positions_first(2), kv_seq_len=2), "RuntimeError",
          ["cache_k has no room for position 2 (kv_seq_len == cache_k.size(2)): one position longer it overlaps "
           "itself",
           f"cache_k and cache_v {POSITIONS_FIRST} each, whose size(2) is the 2 heads of weight_k's and weight_v's "
           "128 rows: a [batch, positions, heads, head_size] buffer's view is cache_k.transpose(1, 2) and "
           "cache_v.transpose(1, 2)"]),
    # One head a projection: the strides show the layout.
    Check("forward_qkv: cache_v [batch, heads, positions, head_size] (its strides)",
          qkv(cache_v=lambda: positions_first(2), kv_seq_len=2), "RuntimeError",
          ["cache_v has no room for position 2 (kv_seq_len == cache_v.size(2)): one position longer it overlaps "
           "itself",
           f"cache_v {POSITIONS_FIRST}, whose strides are those of a [batch, positions, heads, head_size] buffer: "
           "a [batch, positions, heads, head_size] buffer's view is cache_v.transpose(1, 2)"]),
    Check("forward_qkv: cache_k and cache_v apart one position longer",
          Together("forward_qkv", slabs_of_one_buffer, kv_seq_len=4), "RuntimeError",
          ["cache_k and cache_v have no room for position 4 (kv_seq_len): one position longer they share memory"]),
    Check("forward_qkv: the row cache_k is written in apart from input", Together("forward_qkv", input_in_written_row),
          "RuntimeError", ["cache_k and input must not share memory",
                           "cache_k and input must not share memory, got a 4-D Float tensor of shape [1, 1, 4, 64] "
                           "and strides [320, 320, 64, 1] over bytes [0, 1024) and a 2-D Float tensor of shape "
                           "[1, 64] and strides [64, 1] over bytes [768, 1024) of one storage"]),
    # ---- forward_qkv of iq2_xxs: the q8_1 quantiser's checks, then the rest after its launch ------------------
    Check("forward_qkv: iq2_xxs state_size a multiple of 256", iq2_xxs_qkv(input=lambda: z(1, 320)), "RuntimeError",
          ["320 must be a multiple of 256", f"{STATE_SIZE} 256, got a 2-D Float tensor of shape [1, 320]"]),
    Check("forward_qkv: src_0_qtype the weights' format (input.size(1))",
          iq2_xxs_qkv(input=lambda: z(1, 320), weight_q=weights(128 * 5), weight_k=weights(64 * 5),
                      weight_v=weights(64 * 5)), "RuntimeError",
          ["320 must be a multiple of 256",
           "src_0_qtype and src_0_vtype must be 2 (q4_0) and 2 (q4_0), or 16 (fp4) and 16 (fp4), the formats of "
           "weight_q, weight_k and weight_v, got 21 (iq2_xxs) and 23 (q2_k): their 21760, 10880 and 10880 bytes "
           "are 128, 64 and 64 rows of input.size(1) (320) weights in those formats"]),
    Check("forward_qkv: iq2_xxs a floating-point input", iq2_xxs_qkv(input=lambda: z(1, 256, dtype=I64)),
          "RuntimeError", ['"qlinear_forward_xpu" not implemented for \'Long\'',
                           f"input {FLOATING} a 2-D Long tensor of shape [1, 256]"]),
    Check("forward_qkv: iq2_xxs a positive head_size", iq2_xxs_qkv(head_size=-2), "RuntimeError",
          ["head_size must be positive, got -2"], launches=Q8_1),
    Check("forward_qkv: iq2_xxs weight_v of whole q2_k blocks", iq2_xxs_qkv(weight_v=lambda: z(64 * 84 + 1, dtype=U8)),
          "RuntimeError", ["weight_v must hold whole 84-byte blocks, got 5377 bytes"], launches=Q8_1),
    Check("forward_qkv: iq2_xxs weight_v of q2_k blocks for its rows", iq2_xxs_qkv(weight_v=weights(64, 66)),
          "RuntimeError", ["head_size 64 must divide the rows of every projection, got 50",
                           "weight_v must hold a multiple of head_size (64) rows of input.size(1) (256) weights in "
                           "whole 84-byte blocks of src_0_vtype 23 (q2_k), 5376 bytes a head, got 4224 bytes; its "
                           "4224 bytes are 64 rows in 21 (iq2_xxs), a weight of another format"], launches=Q8_1),
    # No other format's whole blocks: the caches, or the input of rows twice as long.
    Check("forward_qkv: iq2_xxs input.size(1) the weights' row length (their heads)",
          iq2_xxs_qkv(weight_q=weights(256, 66), weight_k=weights(128, 66), weight_v=weights(128, 84)),
          "RuntimeError", ["cache_k holds 1 heads, fewer than the 2 of its projection",
                           "cache_k and cache_v must have at least the 2 and 2 heads (size(1)) of weight_k's and "
                           "weight_v's 128 and 128 rows of head_size 64, got 1 and 1; or input.size(1) must be 512, "
                           "the length of the rows of weight_q, weight_k and weight_v, got 256: their 16896, 8448 and "
                           "10752 bytes are 128, 64 and 64 rows of 512 weights in the formats of src_0_qtype "
                           "21 (iq2_xxs), as many heads of head_size 64 for weight_k and weight_v as cache_k and "
                           "cache_v have (1 and 1)"], launches=Q8_1),
    # ---- forward_qkv_bias: its entry and the biases' checks ----------------------------------------------------
    Check("forward_qkv_bias: weight_k an XPU tensor", qkv_bias(weight_k=lambda: torch.zeros(64 * 34, dtype=U8)),
          "RuntimeError", ["weight_k must be a XPU tensor",
                           "weight_k must be a XPU tensor, got a 1-D Byte tensor of shape [2176] on cpu"]),
    Check("forward_qkv_bias: input contiguous", qkv_bias(input=lambda: z(1, 128)[:, ::2]), "RuntimeError",
          ["input must be contiguous",
           "input must be contiguous, got a 2-D Float non-contiguous tensor of shape [1, 64] and strides [128, 2] "
           "on xpu:0"]),
    Check("forward_qkv_bias: cache_v on input's device", qkv_bias(cache_v=host_cache), "RuntimeError",
          ["input and cache_v must be on the same XPU device, got xpu:0 and cpu",
           "cache_v must be on input's device (xpu:0), got a 4-D Float tensor of shape [1, 1, 4, 64] on cpu"]),
    Check("forward_qkv_bias: bias_v of input's element type", qkv_bias(bias_v=lambda: z(64, dtype=F16)),
          "RuntimeError", ["expected scalar type Float but found Half",
                           "bias_v must be a tensor of input's element type (Float), got a 1-D Half tensor of shape [64]"]),
    Check("forward_qkv_bias: bias_q contiguous", qkv_bias(bias_q=lambda: z(256)[::2]), "RuntimeError",
          ["bias_q must be contiguous",
           "bias_q must be contiguous, got a 1-D Float non-contiguous tensor of shape [128] and strides [2] on xpu:0"]),
    Check("forward_qkv_bias: bias_k on weight_q's device", qkv_bias(bias_k=lambda: torch.zeros(64)), "RuntimeError",
          ["weight_q and bias_k must be on the same XPU device, got xpu:0 and cpu",
           "bias_k must be on weight_q's device (xpu:0), got a 1-D Float tensor of shape [64] on cpu"]),
    Check("forward_qkv_bias: bias_v of one element per row of weight_v", qkv_bias(bias_v=lambda: z(32)),
          "RuntimeError", ["bias_v must hold one element per row (64), got 32",
                           "weight_v and bias_v must have one number of rows (weight_v's rows of input.size(1) "
                           "weights, bias_v.numel()), got 64 and 32"]),
    Check("forward_qkv_bias: bias_q and bias_k in their places",
          qkv_bias(bias_q=lambda: z(64), bias_k=lambda: z(128)), "RuntimeError",
          ["bias_q must hold one element per row (128), got 64",
           "bias_q and bias_k must hold one element a row of weight_q (128) and of weight_k (64), got 64 and 128: "
           "given in each other's places"]),
    # Biases in their places and weights not: exchanging the biases would be taken with a query of fewer heads.
    Check("forward_qkv_bias: weight_q and weight_v in their places",
          qkv_bias(weight_q=weights(64), weight_v=weights(128), cache_v=lambda: cache(1, 2, 4, 64)), "RuntimeError",
          ["bias_q must hold one element per row (64), got 128",
           "weight_q and weight_v must hold 2 and 1 heads of head_size 64 (128 and 64 rows of input.size(1) (64) "
           "weights), the query's heads a multiple of weight_k's and weight_v's, got 1 and 2 heads (64 and 128 "
           "rows): given in each other's places"]),
    # ---- forward_qk: the entry, the dispatch, the iq2_xxs function and the operand checks after the launch ----
    Check("forward_qk: input an XPU tensor", qk(input=lambda: torch.zeros(1, 256)), "RuntimeError",
          ["input must be a XPU tensor",
           "input must be a XPU tensor, got a 2-D Float tensor of shape [1, 256] on cpu"]),
    Check("forward_qk: weight_k contiguous", qk(weight_k=lambda: z(2 * 64 * 66, dtype=U8)[::2]), "RuntimeError",
          ["weight_k must be contiguous",
           "weight_k must be contiguous, got a 1-D Byte non-contiguous tensor of shape [4224] and strides [2] on "
           "xpu:0"]),
    Check("forward_qk: cache_k on input's device", qk(cache_k=host_cache), "RuntimeError",
          ["input and cache_k must be on the same XPU device, got xpu:0 and cpu",
           "cache_k must be on input's device (xpu:0), got a 4-D Float tensor of shape [1, 1, 4, 64] on cpu"]),
    Check("forward_qk: a served qtype", qk(qtype=2), "RuntimeError",
          ["forward_qk: no fused QK kernel for qtype 2",
           "qtype must be one of 21 (iq2_xxs), got 2: forward_qkv serves 2 (q4_0) for query, key and value"]),
    Check("forward_qk: input of two dimensions (its size(1) read)", qk(input=lambda: z(256)), "IndexError",
          [DIMENSION_1, f"{INPUT_RANK} a 1-D Float tensor of shape [256]"]),
    Check("forward_qk: input of at least one column", qk(input=lambda: z(1, 0)), "RuntimeError",
          ["input must have at least one column, got 0"]),
    Check("forward_qk: weight_q of one dimension (its size(0) read)",
          qk(weight_q=lambda: torch.tensor(1, dtype=U8, device="xpu")), "IndexError",
          [NO_DIMENSIONS_0, f"weight_q {PACKED} a 0-D Byte tensor of shape []"]),
    Check("forward_qk: one input row", qk(input=lambda: z(2, 256)), "RuntimeError",
          ["batch_size == 1", "input must have one row (size(0)), got 2"]),
    Check("forward_qk: cache_k of four dimensions (its size(3) read)", qk(cache_k=lambda: cache(1, 4, 64)),
          "IndexError", [DIMENSION_3, f"cache_k {CACHE_RANK} a 3-D Float non-contiguous tensor of shape [1, 4, 64]"]),
    Check("forward_qk: cache_k with room for one more position", qk(cache_k=lambda: z(1, 1, 4, 64)), "RuntimeError",
          [OUT_OF_BOUNDS, f"cache_k {NO_ROOM}"]),
    Check("forward_qk: state_size a multiple of 256", qk(input=lambda: z(1, 320)), "RuntimeError",
          ["320 must be a multiple of 256", f"{STATE_SIZE} 256, got a 2-D Float tensor of shape [1, 320]"]),
    Check("forward_qk: a floating-point input", qk(input=lambda: z(1, 256, dtype=I64)), "RuntimeError",
          ['"qlinear_forward_xpu" not implemented for \'Long\'',
           f"input {FLOATING} a 2-D Long tensor of shape [1, 256]"]),
    Check("forward_qk: a positive head_size", qk(head_size=0), "RuntimeError", ["head_size must be positive, got 0"],
          launches=Q8_1),
    Check("forward_qk: cache_k of input's element type", qk(cache_k=lambda: cache(1, 1, 4, 64, dtype=F16)),
          "RuntimeError", ["expected scalar type Float but found Half",
                           "cache_k must be a tensor of input's element type (Float), got a 4-D Half tensor "
                           "of shape [1, 1, 4, 64]"], launches=Q8_1),
    Check("forward_qk: int64 position_ids", qk(position_ids=lambda: z(1, dtype=I32)), "RuntimeError",
          ["expected scalar type Long but found Int",
           "position_ids must be an int64 tensor, got a 1-D Int tensor of shape [1]"], launches=Q8_1),
    Check("forward_qk: a uint8 weight_k", qk(weight_k=lambda: z(64 * 66)), "RuntimeError",
          ["expected scalar type Byte but found Float", f"weight_k {PACKED} a 1-D Float tensor of shape [4224]"],
          launches=Q8_1),
    Check("forward_qk: a two-dimensional input", qk(input=lambda: z(1, 256, 1)), "RuntimeError",
          ["input must be a two-dimensional tensor [1, state_size], got 3 dimensions"], launches=Q8_1),
    Check("forward_qk: an even head_size", qk(head_size=63), "RuntimeError", ["head_size must be even, got 63"],
          launches=Q8_1),
    Check("forward_qk: head_size dividing weight_q's rows", qk(weight_q=weights(96, 66)), "RuntimeError",
          ["head_size 64 must divide the rows of every projection, got 96",
           "weight_q must hold a multiple of head_size (64) rows of input.size(1) (256) weights, got 96 rows"],
          launches=Q8_1),
    Check("forward_qk: weight_k of whole blocks for its rows", qk(weight_k=lambda: z(64 * 66 - 1, dtype=U8)),
          "RuntimeError", ["head_size 64 must divide the rows of every projection, got 63",
                           "weight_k must hold a multiple of head_size (64) rows of input.size(1) (256) weights in "
                           "whole 66-byte blocks of qtype 21 (iq2_xxs), 4224 bytes a head, got 4223 bytes"],
          launches=Q8_1),
    Check("forward_qk: weight_k of qtype's format", qk(weight_k=weights(64 * 4)), "RuntimeError",
          ["head_size 64 must divide the rows of every projection, got 131",
           "weight_k must hold a multiple of head_size (64) rows of input.size(1) (256) weights in whole 66-byte "
           "blocks of qtype 21 (iq2_xxs), 4224 bytes a head, got 8704 bytes; its 8704 bytes are 64 rows in 2 (q4_0) "
           "or 16 (fp4), a weight of another format"], launches=Q8_1),
    Check("forward_qk: weights of the format it serves", qk(weight_q=weights(128 * 4), weight_k=weights(64 * 4)),
          "RuntimeError", ["head_size 64 must divide the rows of every projection, got 263",
                           "weight_q and weight_k must be weights of qtype 21 (iq2_xxs), the one format forward_qk "
                           "serves, got 17408 and 8704 bytes, 128 and 64 rows of input.size(1) (256) weights in "
                           "2 (q4_0) or 16 (fp4), which forward_qkv serves"], launches=Q8_1),
    Check("forward_qk: cache_k of four dimensions", qk(cache_k=lambda: cache(1, 1, 4, 64)[..., None]),
          "RuntimeError", ["cache_k must be a 4-D tensor [batch, heads, positions, head_size], got 5 dimensions"],
          launches=Q8_1),
    Check("forward_qk: cache_k holding batch 0", qk(cache_k=lambda: cache(0, 1, 4, 64)), "RuntimeError",
          ["cache_k must hold batch 0, got an empty batch dimension"], launches=Q8_1),
    Check("forward_qk: cache_k with the heads of weight_k", qk(weight_k=weights(128, 66)), "RuntimeError",
          ["cache_k holds 1 heads, fewer than the 2 of its projection",
           "cache_k must have at least the 2 heads (size(1)) of weight_k's 128 rows of head_size 64, got 1; or "
           "input.size(1) must be 512, the length of the rows of weight_q and weight_k, got 256: their 8448 and "
           "8448 bytes are 64 and 64 rows of 512 weights in the formats of qtype 21 (iq2_xxs), as many heads of "
           "head_size 64 for weight_k as cache_k has (1)"],
          launches=Q8_1),
    Check("forward_qk: weight_q and weight_k in their places", qk(weight_q=weights(64, 66), weight_k=weights(128, 66)),
          "RuntimeError", ["cache_k holds 1 heads, fewer than the 2 of its projection",
                           "weight_q and weight_k must hold 2 and 1 heads of head_size 64 (128 and 64 rows of "
                           "input.size(1) (256) weights), the query's heads a multiple of weight_k's, got 1 and 2 "
                           "heads (64 and 128 rows): given in each other's places"], launches=Q8_1),
    Check("forward_qk: cache_k [batch, heads, positions, head_size] (its heads)",
          qk(weight_k=weights(128, 66), cache_k=lambda: positions_first(2, 1), kv_seq_len=1), "RuntimeError",
          ["cache_k holds 1 heads, fewer than the 2 of its projection",
           "cache_k must be [batch, heads, positions, head_size], got a 4-D Float tensor of shape [1, 1, 2, 64] and "
           "strides [1024, 128, 64, 1], whose size(2) is the 2 heads of weight_k's 128 rows: a [batch, positions, "
           "heads, head_size] buffer's view is cache_k.transpose(1, 2)"], launches=Q8_1),
    Check("forward_qk: cache_k of head_size elements a head", qk(cache_k=lambda: cache(1, 1, 4, 32)),
          "RuntimeError", ["cache_k must have size(3) == head_size (64), got 32"], launches=Q8_1),
    Check("forward_qk: cache_k with a contiguous last dimension", qk(cache_k=strided_cache), "RuntimeError",
          ["cache_k must have a contiguous last dimension",
           "cache_k must have a contiguous last dimension, got a 4-D Float non-contiguous tensor of shape "
           "[1, 1, 4, 64] and strides [640, 640, 128, 2] on xpu:0"], launches=Q8_1),
    Check("forward_qk: kv_seq_len within cache_k", qk(kv_seq_len=-1), "RuntimeError",
          ["kv_seq_len must lie in [0, 4] of cache_k, got -1"], launches=Q8_1),
    Check("forward_qk: position_ids holding an element", qk(position_ids=lambda: z(0, dtype=I64)), "RuntimeError",
          ["position_ids must hold at least one element",
           "position_ids must hold at least one element, got a 1-D Long tensor of shape [0] on xpu:0"], launches=Q8_1),
    Check("forward_qk: position_ids on weight_q's device", qk(position_ids=lambda: torch.zeros(1, dtype=I64)),
          "RuntimeError", ["weight_q and position_ids must be on the same XPU device, got xpu:0 and cpu",
                           "position_ids must be on weight_q's device (xpu:0), got a 1-D Long tensor of shape [1] "
                           "on cpu"],
          launches=Q8_1),
    Check("forward_qk: weight_k a packed one-dimensional weight", qk(weight_k=lambda: z(1, 64 * 66, dtype=U8)),
          "RuntimeError", [f"weight_k {PACKED} a 2-D Byte tensor of shape [1, 4224]"], launches=Q8_1),
    Check("forward_qk: weight_q of whole blocks", qk(weight_q=lambda: z(128 * 66 + 1, dtype=U8)), "RuntimeError",
          ["weight_q must hold whole 66-byte blocks, got 8449 bytes"], launches=Q8_1),
    Check("forward_qk: weight_k holding a row", qk(weight_k=lambda: z(0, dtype=U8)), "RuntimeError",
          ["weight_k must hold at least one row of 256 weights (66 bytes), got 0 bytes"], launches=Q8_1),
    Check("forward_qk: weight_q of whole rows",
          qk(input=lambda: z(1, 512), weight_q=weights(129, 66), weight_k=weights(128, 66)), "RuntimeError",
          ["weight_q of qtype 21 holds 33024 elements, which is not a whole number of rows of 512 elements",
           "weight_q must hold whole rows of input.size(1) (512) weights, 132 bytes a row, got 8514 bytes"],
          launches=Q8_1),
    Check("forward_qk: cache_k not overlapping itself", qk(cache_k=repeated_heads), "RuntimeError",
          ["cache_k must not overlap itself",
           "cache_k must not overlap itself, got a 4-D Float non-contiguous tensor of shape [1, 2, 4, 64] and "
           "strides [320, 0, 64, 1] on xpu:0"], launches=Q8_1),
    Check("forward_qk: cache_k with room for position kv_seq_len", qk(cache_k=heads_of_one_buffer, kv_seq_len=4),
          "RuntimeError", ["cache_k has no room for position 4 (kv_seq_len == cache_k.size(2)): one position longer "
                           "it overlaps itself"], launches=Q8_1),
    Check("forward_qk: the row cache_k is written in apart from input",
          Together("forward_qk", qk_input_over_written_row), "RuntimeError",
          ["cache_k and input must not share memory",
           "cache_k and input must not share memory, got a 4-D Float tensor of shape [1, 1, 4, 64] and strides "
           "[320, 320, 64, 1] over bytes [0, 1024) and a 2-D Float tensor of shape [1, 256] and strides [256, 1] "
           "over bytes [0, 1024) of one storage"], launches=Q8_1),
    # ---- mlp_forward_xpu: the dispatch of the GPU kind's table, then the q4_0 function -------------------------
    Check("mlp_forward_xpu: a served qtype", mlp(qtype=5), "RuntimeError",
          ["mlp_forward_xpu: no fused MLP kernel for qtype 5 on GPU kind 0",
           "qtype must be one of 2 (q4_0), 16 (fp4), 19 (fp8_e5m2), 21 (iq2_xxs) and 29 (fp6), got 5"]),
    Check("mlp_forward_xpu: a qtype served on GPU kind 1", iq2_xxs_mlp(), "RuntimeError",
          ["mlp_forward_xpu: no fused MLP kernel for qtype 21 on GPU kind 1",
           "qtype must be one of 2 (q4_0), 16 (fp4), 19 (fp8_e5m2) and 29 (fp6), got 21"], kind=1),
    Check("mlp_forward_xpu: batch_size 1", mlp(batch_size=2), "RuntimeError",
          ["batch_size == 1", "batch_size must be 1, got 2"]),
    # batch_size x's rows of state_size values: a prompt's rows, told what to do as with batch_size 1.
    Check("mlp_forward_xpu: batch_size 1 (x of batch_size rows)", mlp(x=lambda: z(3, 256), batch_size=3),
          "RuntimeError",
          ["batch_size == 1",
           "batch_size must be 1, got 3: x holds 3 rows of state_size (256) values, and mlp_forward_xpu takes one row "
           "a call, so a prompt's rows take one call each, or forward_new with w_gate and w_up"]),
    Check("mlp_forward_xpu: a floating-point x", mlp(x=lambda: z(1, 256, dtype=U8)), "RuntimeError",
          ['"mlp_forward_q4_0_xpu_t" not implemented for \'Byte\'', f"x {FLOATING} a 2-D Byte tensor of shape [1, 256]"]),
    Check("mlp_forward_xpu: a uint8 w_up", mlp(w_up=lambda: z(32 * 4 * 34)), "RuntimeError",
          ["expected scalar type Byte but found Float", f"w_up {PACKED} a 1-D Float tensor of shape [4352]"]),
    Check("mlp_forward_xpu: state_size a multiple of the sub-block height", mlp(state_size=40), "RuntimeError",
          ["40 must be a multiple of 16",
           "state_size must be x's 256 values, a multiple of 64 for qtype 2 (q4_0), got 40"]),
    Check("mlp_forward_xpu: state_size a multiple of 64", mlp(state_size=96), "RuntimeError",
          ["96 must be a multiple of 64",
           "state_size must be x's 256 values, a multiple of 64 for qtype 2 (q4_0), got 96"]),
    Check("mlp_forward_xpu: state_size a multiple of 64 (x of a prompt's rows)",
          mlp(x=lambda: z(3, 256), state_size=96), "RuntimeError",
          ["96 must be a multiple of 64", "state_size must be a multiple of 64, got 96"]),
    Check("mlp_forward_xpu: state_size not negative", mlp(state_size=-64), "RuntimeError",
          ["state_size must not be negative, got -64"]),
    Check("mlp_forward_xpu: x an XPU tensor", mlp(x=lambda: torch.zeros(1, 256)), "RuntimeError",
          ["x must be a XPU tensor",
           "x must be a XPU tensor, got a 2-D Float tensor of shape [1, 256] on cpu"]),
    Check("mlp_forward_xpu: w_gate contiguous", mlp(w_gate=lambda: z(2 * 32 * 4 * 34, dtype=U8)[::2]), "RuntimeError",
          ["w_gate must be contiguous",
           "w_gate must be contiguous, got a 1-D Byte non-contiguous tensor of shape [4352] and strides [2] on xpu:0"]),
    Check("mlp_forward_xpu: x holding state_size values", mlp(x=lambda: z(1, 128)), "RuntimeError",
          ["x holds 128 values, fewer than state_size (256)",
           "x must hold batch_size × state_size (1 × 256) values, got a 2-D Float tensor of shape [1, 128]"]),
    # An x of more than its one row: a prompt's rows (rows of state_size values, whatever output_size is), or
    # state_size and output_size given in each other's place with weights of as many bytes either way.
    Check("mlp_forward_xpu: x of no more than state_size values", mlp(x=lambda: z(3, 256)), "RuntimeError",
          ["x holds 768 values, more than state_size (256)",
           "x must hold one row of state_size (256) values (batch_size 1), got a 2-D Float tensor of shape [3, 256], "
           "3 rows: mlp_forward_xpu takes one row a call, so a prompt's rows take one call each, or forward_new "
           "with w_gate and w_up"]),
    Check("mlp_forward_xpu: x of one row, output_size twice state_size",
          mlp(x=lambda: z(2, 512), w_gate=weights(1024 * 8), w_up=weights(1024 * 8), state_size=512,
              output_size=1024), "RuntimeError",
          ["x holds 1024 values, more than state_size (512)",
           "x must hold one row of state_size (512) values (batch_size 1), got a 2-D Float tensor of shape [2, 512], "
           "2 rows: mlp_forward_xpu takes one row a call, so a prompt's rows take one call each, or forward_new "
           "with w_gate and w_up"]),
    Check("mlp_forward_xpu: state_size and output_size in their places",
          mlp(x=lambda: z(1, 512), w_gate=weights(256 * 8), w_up=weights(256 * 8), state_size=256, output_size=512),
          "RuntimeError", ["x holds 512 values, more than state_size (256)",
                           "state_size and output_size must be x's 512 values and the 256 rows of them that w_gate's "
                           "and w_up's 69632 bytes hold, got 256 and 512: given in each other's places"]),
    Check("mlp_forward_xpu: state_size x's values",
          mlp(x=lambda: z(1, 128), w_gate=weights(32 * 2), w_up=weights(32 * 2)),
          "RuntimeError", ["x holds 128 values, fewer than state_size (256)",
                           "state_size must be x's 128 values, as w_gate's and w_up's 2176 bytes of output_size (32) "
                           "rows say, got 256"]),
    Check("mlp_forward_xpu: output_size not negative", mlp(output_size=-1), "RuntimeError",
          ["output_size >= 0", "output_size must be a row count, not negative, got -1"]),
    Check("mlp_forward_xpu: w_gate a packed one-dimensional weight", mlp(w_gate=lambda: z(1, 32 * 4 * 34, dtype=U8)),
          "RuntimeError", [f"w_gate {PACKED} a 2-D Byte tensor of shape [1, 4352]"]),
    Check("mlp_forward_xpu: w_up of whole blocks", mlp(w_up=lambda: z(32 * 4 * 34 + 1, dtype=U8)), "RuntimeError",
          ["w_up must hold whole 34-byte blocks, got 4353 bytes"]),
    Check("mlp_forward_xpu: qtype the weights' format (whole blocks)",
          mlp(w_gate=weights(32 * 4, 50), w_up=weights(32 * 4, 50)), "RuntimeError",
          ["w_gate must hold whole 34-byte blocks, got 6400 bytes",
           "qtype must name the weights' format, 29 (fp6), got 2 (q4_0): w_gate's and w_up's 6400 bytes are "
           "output_size (32) rows of state_size (256) weights in it"]),
    Check("mlp_forward_xpu: w_gate of output_size rows of state_size weights", mlp(w_gate=weights(4 * 32 - 1)),
          "RuntimeError", ["w_gate holds 4318 bytes, fewer than the 4352 of 32 rows of 256 weights",
                           "w_gate must hold output_size (32) rows of state_size (256) weights, 4352 bytes, got 4318"]),
    Check("mlp_forward_xpu: qtype the weights' format (their bytes)",
          mlp(w_gate=weights(32 * 4, 68), w_up=weights(32 * 4, 68)), "RuntimeError",
          ["w_gate holds 8704 bytes, more than the 4352 of 32 rows of 256 weights",
           "qtype must name the weights' format, 19 (fp8_e5m2), got 2 (q4_0): w_gate's and w_up's 8704 bytes are "
           "output_size (32) rows of state_size (256) weights in it; or output_size must be the 64 rows of "
           "state_size (256) weights that w_gate and w_up hold in 2 (q4_0), 8704 bytes each, got 32"]),
    Check("mlp_forward_xpu: output_size the weights' rows", mlp(output_size=24), "RuntimeError",
          ["w_gate holds 4352 bytes, more than the 3264 of 24 rows of 256 weights",
           "output_size must be the 32 rows of state_size (256) weights that w_gate and w_up hold in 2 (q4_0), "
           "4352 bytes each, got 24"]),
    # Checked before the output of 2^33 values, more than the host holds, is allocated.
    Check("mlp_forward_xpu: output_size the weights' rows (an output too large to allocate)",
          mlp(output_size=2 ** 33), "RuntimeError",
          ["w_gate holds 4352 bytes, fewer than the 1168231104512 of 8589934592 rows of 256 weights",
           "output_size must be the 32 rows of state_size (256) weights that w_gate and w_up hold in 2 (q4_0), "
           "4352 bytes each, got 8589934592"]),
    # ---- mlp_forward_xpu of iq2_xxs: x checked, quantised, then the weights and the output -----------------------
    Check("mlp_forward_xpu: iq2_xxs batch_size 1", iq2_xxs_mlp(batch_size=0), "RuntimeError",
          ["batch_size == 1", "batch_size must be 1, got 0"]),
    Check("mlp_forward_xpu: iq2_xxs batch_size 1 (x of batch_size rows)",
          iq2_xxs_mlp(x=lambda: z(1, 2, 256), batch_size=2), "RuntimeError",
          ["batch_size == 1",
           "batch_size must be 1, got 2: x holds 2 rows of state_size (256) values, and mlp_forward_xpu takes one row "
           "a call, so a prompt's rows take one call each, or forward_new with w_gate and w_up"]),
    Check("mlp_forward_xpu: iq2_xxs x holding state_size values", iq2_xxs_mlp(x=lambda: z(1, 128)), "RuntimeError",
          ["x holds 128 values, fewer than state_size (256)",
           "x must hold batch_size × state_size (1 × 256) values, got a 2-D Float tensor of shape [1, 128]"]),
    Check("mlp_forward_xpu: iq2_xxs x of no more than state_size values", iq2_xxs_mlp(x=lambda: z(2, 256)),
          "RuntimeError", ["x holds 512 values, more than state_size (256)",
                           "x must hold one row of state_size (256) values (batch_size 1), got a 2-D Float tensor of "
                           "shape [2, 256], 2 rows: mlp_forward_xpu takes one row a call, so a prompt's rows take one "
                           "call each, or forward_new with w_gate and w_up"]),
    Check("mlp_forward_xpu: iq2_xxs state_size a multiple of 256",
          iq2_xxs_mlp(x=lambda: z(1, 320), state_size=320, w_gate=weights(40, 66), w_up=weights(40, 66)),
          "RuntimeError", ["320 must be a multiple of 256", "state_size must be a multiple of 256, got 320"]),
    Check("mlp_forward_xpu: iq2_xxs qtype the weights' format (state_size)",
          iq2_xxs_mlp(x=lambda: z(1, 320), state_size=320, w_gate=weights(32 * 5), w_up=weights(32 * 5)),
          "RuntimeError", ["320 must be a multiple of 256",
                           "qtype must name the weights' format, 2 (q4_0) or 16 (fp4), got 21 (iq2_xxs): w_gate's and "
                           "w_up's 5440 bytes are output_size (32) rows of state_size (320) weights in either"]),
    Check("mlp_forward_xpu: iq2_xxs a floating-point x", iq2_xxs_mlp(x=lambda: z(1, 256, dtype=U8)), "RuntimeError",
          ['"qlinear_forward_xpu" not implemented for \'Byte\'', f"x {FLOATING} a 2-D Byte tensor of shape [1, 256]"]),
    Check("mlp_forward_xpu: iq2_xxs a uint8 w_gate", iq2_xxs_mlp(w_gate=lambda: z(32 * 66)), "RuntimeError",
          ["expected scalar type Byte but found Float", f"w_gate {PACKED} a 1-D Float tensor of shape [2112]"],
          launches=Q8_1),
    Check("mlp_forward_xpu: iq2_xxs output_size not negative", iq2_xxs_mlp(output_size=-3), "RuntimeError",
          ["output_size >= 0", "output_size must be a row count, not negative, got -3"], launches=Q8_1),
    Check("mlp_forward_xpu: iq2_xxs w_up of output_size rows of state_size weights", iq2_xxs_mlp(w_up=weights(33, 66)),
          "RuntimeError", ["w_up holds 2178 bytes, more than the 2112 of 32 rows of 256 weights",
                           "w_up must hold output_size (32) rows of state_size (256) weights, 2112 bytes, got 2178"],
          launches=Q8_1),
]
