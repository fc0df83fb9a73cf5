"""The checks of the rotary operators, in the order each meets them: the in-place rotations (one body for the
rotate-half and the every-two pairing, whose launcher tables serve the same head sizes and element types) and
the three rotations into outputs, down to the iterators and offset calculators their kernel is addressed by."""
import torch

from entry_checks.calls import BF16, F16, F64, I32, I64, OPERATORS, Called, Check, X, called, z

QK = "apply_rotary_embedding_half_q_and_k"
Q_OR_K = "apply_rotary_embedding_half_q_or_k"
CACHED = "apply_rotary_embedding_half_q_and_k_cache_freq"
HALF = "rotary_half_inplaced"
TWO = "rotary_two_inplaced"


class Related(Called):
    """A valid call whose replaced arguments are made from its valid ones (`change(arguments)` returns them by
    name), so that they may share memory with the others."""

    def __init__(self, operator, change):
        super().__init__(operator)
        self.change = change

    def arguments(self):
        arguments = OPERATORS[self.operator][0]()
        arguments.update(self.change(arguments))
        return arguments


class UnderNoGrad(Called):
    """A call changed as `called` changes it, made under torch.no_grad(): in grad mode the binding refuses a written
    tensor that requires grad before the entry's checks run."""

    def __call__(self, arguments=None):
        with torch.no_grad():
            return super().__call__(arguments)


def host(*shape, dtype=torch.float32):
    """Zeros in host memory."""
    return torch.zeros(*shape, dtype=dtype)


def beyond_32_bits(*shape):
    """A tensor of 2^31 elements that holds 64: [..., 64] expanded over the first dimension."""
    return lambda: z(1, *shape[1:]).expand(*shape)


def in_bytes_of(name):
    """position_ids [1, 3] over the first bytes of argument `name` (zeros there)."""
    return lambda arguments: {"position_ids": arguments[name].view(-1).view(I64)[:3].view(1, 3)}


def quarter_row_apart(input_name, output_name, shape):
    """The input and output [..., 64] of rows of 128 elements, the output a quarter row past the input."""
    def change(arguments):
        rows = z(*shape[:-1], 128)
        return {input_name: rows[..., :64], output_name: rows[..., 16:80]}
    return change


def unmerged_query():
    """[2] * 13, whose dimensions alternate between its own and broadcast ones: no two of them merge."""
    return z(*[2 if d % 2 == 0 else 1 for d in range(13)]).expand(*[2] * 13)


IN_PLACE_QUERY = "query must be a four-dimensional tensor [bsz, num_heads, seq_len, head_dim], got"
IN_PLACE_KEY = "key must be a four-dimensional tensor [bsz, num_kv_heads, seq_len, head_dim], got"
ROTATED = "must be a four-dimensional tensor [bsz, heads, seq_len, head_dim], got"
POSITIONS = "position_ids must be a two-dimensional int64 tensor [bsz, seq_len], got"
FLOATING = "must be a float64, float32, float16 or bfloat16 tensor, got"
DIMENSION_3 = "Dimension out of range (expected to be in range of [-3, 2], but got 3)"
HEAD_DIM = "unsupported head_dim, only 128, 96 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"
TOO_LARGE = "{} is too large: the rotary kernels address fewer than 2^31 - 1 elements of a tensor"
EVEN = "The problem size should be divisible by 2"
FOUR = "The dimensions of all tensor should be 4"
EQUAL_RANKS = "The dimensions of all tensor should be equal"
EQUAL_SIZES = "The problem size of all tensor should be equal"
ALL_CACHED = "query, key, sin_cache, cos_cache, query_out and key_out"
# The cached form's tensors of its valid call without their head dimension.
CACHED_ROWS = {"query": (1, 2, 3), "key": (1, 1, 3), "sin_cache": (1, 1, 3), "cos_cache": (1, 1, 3),
               "query_out": (1, 2, 3), "key_out": (1, 1, 3)}
SHARED = "{} and {} must not share memory"
FREQUENCIES = "inv_freq.numel() == head_dim / 2"
# A resized output is laid out anew: the line that refuses one says what it would be resized to.
RESIZED_APART = "must not share a storage where {} (a resize lays an output out anew in its storage), got {}"
GRAD = "cannot resize variables that require grad"
# Rotated tensors laid out [bsz, seq_len, heads, head_dim]: what the line says they must be, and as what they look.
BY_POSITIONS = "must be [bsz, heads, seq_len, head_dim], got"
AS_FOR = "as for [bsz, seq_len, heads, head_dim] query and key"
QK_BY_POSITIONS = {"query": (1, 5, 4, 64), "key": (1, 5, 2, 64), "query_out": (1, 5, 4, 64),
                   "key_out": (1, 5, 2, 64)}

IN_PLACE = [
    Check(f"{HALF}: a four-dimensional query", called(HALF, query=lambda: z(2, 3, 64)), "IndexError",
          [DIMENSION_3, f"{IN_PLACE_QUERY} a 3-D Float tensor of shape [2, 3, 64]"]),
    Check(f"{HALF}: a key of at least two dimensions", called(HALF, key=lambda: z(64)), "IndexError",
          ["Dimension out of range (expected to be in range of [-1, 0], but got 1)",
           f"{IN_PLACE_KEY} a 1-D Float tensor of shape [64]"]),
    Check(f"{HALF}: inv_freq on a XPU device", called(HALF, inv_freq=lambda: host(32)), "RuntimeError",
          ["inv_freq.device().is_xpu()", "inv_freq must be a XPU tensor, got a 1-D Float tensor of shape [32] on cpu"]),
    Check(f"{TWO}: position_ids on a XPU device", called(TWO, position_ids=lambda: host(1, 3, dtype=I64)),
          "RuntimeError", ["position_ids.device().is_xpu()",
                           "position_ids must be a XPU tensor, got a 2-D Long tensor of shape [1, 3] on cpu"]),
    Check(f"{HALF}: inv_freq of the key's element type", called(HALF, inv_freq=lambda: z(32, dtype=F16)),
          "RuntimeError",
          ["inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == key.scalar_type()",
           "inv_freq must be a tensor of key's element type (Float), got a 1-D Half tensor of shape [32]"]),
    Check(f"{TWO}: query of the key's element type",
          called(TWO, inv_freq=lambda: z(32, dtype=F16), key=lambda: z(1, 1, 3, 64, dtype=F16)), "RuntimeError",
          ["inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == key.scalar_type()",
           "query must be a tensor of key's element type (Half), got a 4-D Float tensor of shape [1, 2, 3, 64]"]),
    Check(f"{HALF}: a key of the element type of query and inv_freq",
          called(HALF, key=lambda: z(1, 1, 3, 64, dtype=F16)), "RuntimeError",
          ["inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == key.scalar_type()",
           "key must be a tensor of the element type of query and inv_freq (Float), got a 4-D Half tensor of shape "
           "[1, 1, 3, 64]"]),
    Check(f"{HALF}: a contiguous inv_freq", called(HALF, inv_freq=lambda: z(64)[::2]), "RuntimeError",
          ["inv_freq.is_contiguous()", "inv_freq must be contiguous, got a 1-D Float non-contiguous tensor of "
                                       "shape [32] and strides [2] on xpu:0"]),
    Check(f"{TWO}: inv_freq of half the head size", called(TWO, inv_freq=lambda: z(16)), "RuntimeError",
          [FREQUENCIES,
           "inv_freq.numel() must be half of query's head size (query.size(3) / 2), got 16 and 32"]),
    # The head size has three witnesses: query's, key's and inv_freq's (twice its values).
    Check(f"{HALF}: a query of the head size of key and inv_freq", called(HALF, query=lambda: z(1, 2, 3, 128)),
          "RuntimeError", [FREQUENCIES, "query.size(3) must be the head size of key and inv_freq (key.size(3) and 2 * "
                                        "inv_freq.numel()), got 128 and 64"]),
    Check(f"{TWO}: inv_freq of a frequency for each pair of elements", called(TWO, inv_freq=lambda: z(64)),
          "RuntimeError", [FREQUENCIES, "inv_freq.numel() must be half of query's head size (query.size(3) / 2), got "
                                        "64 and 32: one frequency for each pair of elements, not for each element"]),
    Check(f"{HALF}: inv_freq of a served head size for query and key of another",
          called(HALF, query=lambda: z(1, 2, 3, 80), key=lambda: z(1, 1, 3, 80)), "RuntimeError",
          [FREQUENCIES, "inv_freq.numel() must be half of query's head size (query.size(3) / 2), got 32 and 40, or "
                        "query and key must have the head size 64 that inv_freq is half of (2 * inv_freq.numel()), "
                        "got 80: the in-place rotations serve head sizes of 64, 96 or 128"]),
    Check(f"{TWO}: query, key and inv_freq of three head sizes",
          called(TWO, query=lambda: z(1, 2, 3, 128), key=lambda: z(1, 1, 3, 96)), "RuntimeError",
          [FREQUENCIES, "query.size(3), key.size(3) and 2 * inv_freq.numel() must be one head size, got 128, 96 and "
                        "64"]),
    *[Check(f"{operator}: a head size of 64, 96 or 128",
            called(operator, inv_freq=lambda: z(40), query=lambda: z(1, 2, 3, 80), key=lambda: z(1, 1, 3, 80)),
            "RuntimeError", [HEAD_DIM, "query must have a head size (size(3)) of 64, 96 or 128, got 80"])
      for operator in (HALF, TWO)],
    *[Check(f"{operator}: float32 or float16 tensors",
            called(operator, inv_freq=lambda: z(32, dtype=BF16), query=lambda: z(1, 2, 3, 64, dtype=BF16),
                   key=lambda: z(1, 1, 3, 64, dtype=BF16)), "RuntimeError",
            [DTYPE, "key must be a float32 or float16 tensor, got a 4-D BFloat16 tensor of shape [1, 1, 3, 64]"])
      for operator in (HALF, TWO)],
    Check(f"{TWO}: a key of at least three dimensions", called(TWO, key=lambda: z(3, 64)), "IndexError",
          ["Dimension out of range (expected to be in range of [-2, 1], but got 2)",
           f"{IN_PLACE_KEY} a 2-D Float tensor of shape [3, 64]"]),
    Check(f"{HALF}: position_ids of at least one dimension",
          called(HALF, position_ids=lambda: torch.zeros((), dtype=I64, device=X)), "IndexError",
          ["Dimension specified as 0 but tensor has no dimensions",
           "position_ids must be a two-dimensional tensor [bsz, seq_len], got a 0-D Long tensor of shape []"]),
    Check(f"{TWO}: int64 position_ids", called(TWO, position_ids=lambda: z(1, 3, dtype=I32)), "RuntimeError",
          ["expected scalar type Long but found Int",
           "position_ids must be an int64 tensor [bsz, seq_len], got a 2-D Int tensor of shape [1, 3]"]),
    Check(f"{HALF}: a four-dimensional key", called(HALF, key=lambda: z(1, 3, 64)), "RuntimeError",
          ["query and key must be 4-D [bsz, heads, seq_len, head_dim], got 4-D and 3-D tensors",
           f"{IN_PLACE_KEY} a 3-D Float tensor of shape [1, 3, 64]"]),
    # Only the query's batches and positions are rotated, in key too, which may hold more of them; position_ids,
    # checked after, speaks for the query's or for key's.
    Check(f"{TWO}: a key of the query's head size, batches and positions", called(TWO, key=lambda: z(1, 1, 2, 64)),
          "RuntimeError", ["key of shape [1, 1, 2, 64] must have head size 64 and at least the 1 batches and 3 "
                           "positions of query of shape [1, 2, 3, 64]",
                           "key.size(2) must be at least query's seq_len (query.size(2)), the positions rotated in "
                           "both, got 2 and 3"]),
    Check(f"{HALF}: query and key of [bsz, seq_len, heads, head_dim]",
          called(HALF, query=lambda: z(1, 5, 4, 64), key=lambda: z(1, 5, 2, 64),
                 position_ids=lambda: z(1, 5, dtype=I64)),
          "RuntimeError", ["key of shape [1, 5, 2, 64] must have head size 64 and at least the 1 batches and 4 "
                           "positions of query of shape [1, 5, 4, 64]",
                           f"query and key {BY_POSITIONS} [1, 5, 4, 64] and [1, 5, 2, 64], whose size(1) (5) is "
                           f"position_ids' seq_len (size(-1)), {AS_FOR}: pass query.transpose(1, 2) and "
                           "key.transpose(1, 2)"]),
    Check(f"{HALF}: a key of the head size of query and inv_freq", called(HALF, key=lambda: z(1, 1, 3, 128)),
          "RuntimeError", ["key of shape [1, 1, 3, 128] must have head size 64 and at least the 1 batches and 3 "
                           "positions of query of shape [1, 2, 3, 64]",
                           "key.size(3) must be the head size of query and inv_freq (query.size(3) and 2 * "
                           "inv_freq.numel()), got 128 and 64"]),
    Check(f"{TWO}: a key of the query's batches, which position_ids covers",
          called(TWO, query=lambda: z(2, 2, 3, 64), position_ids=lambda: z(2, 3, dtype=I64)), "RuntimeError",
          ["key of shape [1, 1, 3, 64] must have head size 64 and at least the 2 batches and 3 positions of query of "
           "shape [2, 2, 3, 64]", "key.size(0) must be at least query's batch size (query.size(0)), got 1 and 2"]),
    Check(f"{HALF}: a query of no more batches than key and position_ids", called(HALF, query=lambda: z(2, 2, 3, 64)),
          "RuntimeError", ["key of shape [1, 1, 3, 64] must have head size 64 and at least the 2 batches and 3 "
                           "positions of query of shape [2, 2, 3, 64]",
                           "query.size(0) must be at most the batches of key and position_ids (key.size(0) and "
                           "position_ids.size(0)), got 2, 1 and 1"]),
    Check(f"{TWO}: a query of no more positions than key and position_ids", called(TWO, query=lambda: z(1, 2, 4, 64)),
          "RuntimeError", ["key of shape [1, 1, 3, 64] must have head size 64 and at least the 1 batches and 4 "
                           "positions of query of shape [1, 2, 4, 64]",
                           "query.size(2) must be at most the positions of key and position_ids (key.size(2) and "
                           "position_ids.size(-1)), got 4, 3 and 3"]),
    Check(f"{HALF}: two-dimensional position_ids for more than one batch",
          called(HALF, position_ids=lambda: z(3, dtype=I64), query=lambda: z(2, 2, 3, 64),
                 key=lambda: z(2, 1, 3, 64)), "RuntimeError",
          ["position_ids must be 2-D [bsz, seq_len] (1-D only when bsz is 1), got a 1-D tensor for 2 batches"]),
    Check(f"{TWO}: position_ids of the query's batches",
          called(TWO, query=lambda: z(2, 2, 3, 64), key=lambda: z(2, 1, 3, 64)), "RuntimeError",
          ["position_ids of shape [1, 3] must cover 2 batches of 3 positions",
           "position_ids.size(0) must be at least query's batch size (query.size(0)), got 1 and 2"]),
    Check(f"{HALF}: position_ids of the query's positions", called(HALF, position_ids=lambda: z(2, dtype=I64)),
          "RuntimeError", ["position_ids of shape [2] must cover 1 batches of 3 positions",
                           "position_ids.size(-1) must be at least query's seq_len (query.size(2)), got 2 and 3"]),
    Check(f"{TWO}: position_ids of the query's positions, not a longer key's",
          called(TWO, key=lambda: z(1, 1, 5, 64), position_ids=lambda: z(1, 2, dtype=I64)), "RuntimeError",
          ["position_ids of shape [1, 2] must cover 1 batches of 3 positions",
           "position_ids.size(-1) must be at least query's seq_len (query.size(2)), got 2 and 3"]),
    Check(f"{TWO}: position_ids with a contiguous last dimension",
          called(TWO, position_ids=lambda: z(1, 6, dtype=I64)[:, ::2]), "RuntimeError",
          ["position_ids must have a contiguous last dimension",
           "position_ids must have a contiguous last dimension, got a 2-D Long non-contiguous tensor of shape "
           "[1, 3] and strides [6, 2] on xpu:0"]),
    Check(f"{HALF}: query on the key's device", called(HALF, query=lambda: host(1, 2, 3, 64)), "RuntimeError",
          ["key and query must be on the same XPU device, got xpu:0 and cpu",
           "query must be on key's device (xpu:0), got a 4-D Float tensor of shape [1, 2, 3, 64] on cpu"]),
    Check(f"{TWO}: a query with a contiguous last dimension", called(TWO, query=lambda: z(1, 2, 3, 128)[..., ::2]),
          "RuntimeError", ["query must have a contiguous last dimension",
                           "query must have a contiguous last dimension, got a 4-D Float non-contiguous tensor of "
                           "shape [1, 2, 3, 64] and strides [768, 384, 128, 2] on xpu:0"]),
    Check(f"{HALF}: query rows on 16-byte boundaries", called(HALF, query=lambda: z(1, 2, 3, 65)[..., 1:]),
          "RuntimeError", ["query must have rows aligned to 16 bytes",
                           "query must have rows aligned to 16 bytes, got a 4-D Float non-contiguous tensor of "
                           "shape [1, 2, 3, 64] and strides [390, 195, 65, 1] whose data starts 4 bytes past a "
                           "16-byte boundary on xpu:0"]),
    Check(f"{TWO}: a query that does not overlap itself", called(TWO, query=lambda: z(1, 1, 3, 64).expand(1, 2, 3, 64)),
          "RuntimeError", ["query must not overlap itself",
                           "query must not overlap itself, got a 4-D Float non-contiguous tensor of shape "
                           "[1, 2, 3, 64] and strides [192, 0, 64, 1] on xpu:0"]),
    Check(f"{HALF}: key rows on 16-byte boundaries", called(HALF, key=lambda: z(1, 1, 3, 66)[..., 2:]),
          "RuntimeError", ["key must have rows aligned to 16 bytes",
                           "key must have rows aligned to 16 bytes, got a 4-D Float non-contiguous tensor of shape "
                           "[1, 1, 3, 64] and strides [198, 198, 66, 1] whose data starts 8 bytes past a 16-byte "
                           "boundary on xpu:0"]),
    Check(f"{TWO}: inv_freq on a 16-byte boundary", called(TWO, inv_freq=lambda: z(33)[1:]), "RuntimeError",
          ["inv_freq must start on a 16-byte boundary",
           "inv_freq must start on a 16-byte boundary, got a 1-D Float tensor of shape [32] and strides [1] whose "
           "data starts 4 bytes past a 16-byte boundary on xpu:0"]),
    Check(f"{HALF}: query and key apart", Related(HALF, lambda a: {"key": a["query"][:, :1]}), "RuntimeError",
          [SHARED.format("query", "key"),
           "query and key must not share memory, got a 4-D Float tensor of shape [1, 2, 3, 64] and strides "
           "[384, 192, 64, 1] over bytes [0, 1536) and a 4-D Float tensor of shape [1, 1, 3, 64] and strides "
           "[384, 192, 64, 1] over bytes [0, 768) of one storage"]),
    Check(f"{TWO}: query apart from inv_freq", Related(TWO, lambda a: {"inv_freq": a["query"].view(-1)[:32]}),
          "RuntimeError", [SHARED.format("query", "inv_freq"),
                           "query and inv_freq must not share memory, got a 4-D Float tensor of shape [1, 2, 3, 64] "
                           "and strides [384, 192, 64, 1] over bytes [0, 1536) and a 1-D Float tensor of shape [32] "
                           "and strides [1] over bytes [0, 128) of one storage"]),
    Check(f"{HALF}: key apart from position_ids", Related(HALF, in_bytes_of("key")), "RuntimeError",
          [SHARED.format("key", "position_ids"),
           "key and position_ids must not share memory, got a 4-D Float tensor of shape [1, 1, 3, 64] and strides "
           "[192, 192, 64, 1] over bytes [0, 768) and a 2-D Long tensor of shape [1, 3] and strides [3, 1] over "
           "bytes [0, 24) of one storage"]),
]

Q_AND_K = [
    Check(f"{QK}: four-dimensional tensors", called(QK, query_out=lambda: z(1, 2, 3, 64, 1)), "RuntimeError",
          [FOUR, f"query_out {ROTATED} a 5-D Float tensor of shape [1, 2, 3, 64, 1]"]),
    Check(f"{QK}: two-dimensional position_ids", called(QK, position_ids=lambda: z(3, dtype=I64)), "RuntimeError",
          ["The dimensions of position_ids should be 2", f"{POSITIONS} a 1-D Long tensor of shape [3]"]),
    Check(f"{QK}: an even query head size", called(QK, query=lambda: z(1, 2, 3, 63)), "RuntimeError",
          [EVEN, "query must have an even head size (size(3)), got 63"]),
    Check(f"{QK}: an even key head size", called(QK, key=lambda: z(1, 1, 3, 63)), "RuntimeError",
          [EVEN, "key must have an even head size (size(3)), got 63"]),
    Check(f"{QK}: a floating query", called(QK, query=lambda: z(1, 2, 3, 64, dtype=I64)), "RuntimeError",
          ['"apply_rotary_embedding" not implemented for \'Long\'',
           f"query {FLOATING} a 4-D Long tensor of shape [1, 2, 3, 64]"]),
    Check(f"{QK}: query on a XPU device", called(QK, query=lambda: host(1, 2, 3, 64)), "RuntimeError",
          ["query must be a XPU tensor",
           "query must be a XPU tensor, got a 4-D Float tensor of shape [1, 2, 3, 64] on cpu"]),
    Check(f"{QK}: key on the query's device", called(QK, key=lambda: host(1, 1, 3, 64)), "RuntimeError",
          ["query and key must be on the same XPU device, got xpu:0 and cpu",
           "key must be on query's device (xpu:0), got a 4-D Float tensor of shape [1, 1, 3, 64] on cpu"]),
    Check(f"{QK}: key_out of the query's element type", called(QK, key_out=lambda: z(1, 1, 3, 64, dtype=F16)),
          "RuntimeError", ["query and key_out must have the same element type, got Float and Half",
                           "key_out must be a tensor of query's element type (Float), got a 4-D Half tensor of shape "
                           "[1, 1, 3, 64]"]),
    Check(f"{QK}: a query of the element type of key and the outputs",
          called(QK, query=lambda: z(1, 2, 3, 64, dtype=F16)), "RuntimeError",
          ["query and key must have the same element type, got Half and Float",
           "query must be a tensor of the element type of key, query_out and key_out (Float), got a 4-D Half tensor "
           "of shape [1, 2, 3, 64]"]),
    Check(f"{QK}: query within 32-bit indices", called(QK, query=beyond_32_bits(2 ** 25, 1, 1, 64)), "RuntimeError",
          [TOO_LARGE.format("query"), "query must have fewer than 2147483647 elements, got 2147483648"]),
    Check(f"{QK}: key within 32-bit indices", called(QK, key=beyond_32_bits(2 ** 25, 1, 1, 64)), "RuntimeError",
          [TOO_LARGE.format("key"), "key must have fewer than 2147483647 elements, got 2147483648"]),
    Check(f"{QK}: position_ids on the query's device", called(QK, position_ids=lambda: host(1, 3, dtype=I64)),
          "RuntimeError", ["query and position_ids must be on the same XPU device, got xpu:0 and cpu",
                           "position_ids must be on query's device (xpu:0), got a 2-D Long tensor of shape [1, 3] "
                           "on cpu"]),
    Check(f"{QK}: int64 position_ids", called(QK, position_ids=lambda: z(1, 3, dtype=I32)), "RuntimeError",
          ["position_ids must hold int64 values, got Int"]),
    Check(f"{QK}: position_ids of the query's batches", called(QK, position_ids=lambda: z(0, 3, dtype=I64)),
          "RuntimeError", ["position_ids of shape [0, 3] must hold 3 positions for each of 1 batches",
                           "position_ids.size(0) must be at least query's batch size (query.size(0)), got 0 and 1"]),
    Check(f"{QK}: position_ids of the query's positions", called(QK, position_ids=lambda: z(1, 4, dtype=I64)),
          "RuntimeError", ["position_ids of shape [1, 4] must hold 3 positions for each of 1 batches",
                           "position_ids.size(1) must be query's seq_len (query.size(2)), got 4 and 3"]),
    # Query and key holding position_ids' positions in size(1): named alone where key's size(2) is neither query's
    # nor position_ids' (a fault of position_ids would leave it), else after position_ids.
    Check(f"{QK}: query and key of [bsz, seq_len, heads, head_dim]",
          called(QK, position_ids=lambda: z(1, 5, dtype=I64),
                 **{name: (lambda shape=shape: z(*shape)) for name, shape in QK_BY_POSITIONS.items()}), "RuntimeError",
          ["position_ids of shape [1, 5] must hold 4 positions for each of 1 batches",
           f"query and key {BY_POSITIONS} [1, 5, 4, 64] and [1, 5, 2, 64], whose size(1) (5) is position_ids' seq_len "
           f"(size(1)), {AS_FOR}: pass query.transpose(1, 2) and key.transpose(1, 2), with row-major query_out and "
           "key_out of their shapes ([1, 4, 5, 64] and [1, 2, 5, 64])"]),
    Check(f"{QK}: position_ids of the query's positions, or query and key of [bsz, seq_len, heads, head_dim]",
          called(QK, position_ids=lambda: z(1, 5, dtype=I64),
                 **{name: (lambda: z(1, 5, 4, 64)) for name in QK_BY_POSITIONS}), "RuntimeError",
          ["position_ids of shape [1, 5] must hold 4 positions for each of 1 batches",
           "position_ids.size(1) must be query's seq_len (query.size(2)), got 5 and 4, or query and key "
           f"{BY_POSITIONS} [1, 5, 4, 64] and [1, 5, 4, 64], whose size(1) (5) is position_ids' seq_len (size(1)), "
           f"{AS_FOR}: pass query.transpose(1, 2) and key.transpose(1, 2), with row-major query_out and key_out of "
           "their shapes ([1, 4, 5, 64] and [1, 4, 5, 64])"]),
    # key, checked after, speaks for position_ids: a query alone of other batches or positions is named.
    Check(f"{QK}: a query of the batches of key and position_ids",
          called(QK, query=lambda: z(2, 2, 3, 64), query_out=lambda: z(2, 2, 3, 64)), "RuntimeError",
          ["position_ids of shape [1, 3] must hold 3 positions for each of 2 batches",
           "query.size(0) must be the batch size of key, which position_ids covers (key.size(0) and "
           "position_ids.size(0)), got 2, 1 and 1"]),
    Check(f"{QK}: a query of the positions of key and position_ids",
          called(QK, query=lambda: z(1, 2, 4, 64), query_out=lambda: z(1, 2, 4, 64)), "RuntimeError",
          ["position_ids of shape [1, 3] must hold 4 positions for each of 1 batches",
           "query.size(2) must be the seq_len of key and position_ids (key.size(2) and position_ids.size(1)), got 4 "
           "and 3"]),
    Check(f"{QK}: row-major position_ids", called(QK, position_ids=lambda: z(3, 2, dtype=I64).t()), "RuntimeError",
          ["position_ids must be in row-major order",
           "position_ids must be in row-major order, got a 2-D Long non-contiguous tensor of shape [2, 3] and "
           "strides [1, 2] on xpu:0"]),
    Check(f"{QK}: position_ids within 32-bit indices",
          called(QK, position_ids=lambda: z(1, 3, dtype=I64).expand(2 ** 31 // 3 + 1, 3)), "RuntimeError",
          [TOO_LARGE.format("position_ids"), "position_ids must have fewer than 2147483647 elements, got 2147483649"]),
    Check(f"{QK}: a key of the query's batches, positions and head size", called(QK, key=lambda: z(1, 1, 4, 64)),
          "RuntimeError", ["key of shape [1, 1, 4, 64] must have the batches, positions and head size of query of "
                           "shape [1, 2, 3, 64]",
                           "key.size(2) must be the seq_len of query and position_ids (query.size(2) and "
                           "position_ids.size(1)), got 4 and 3"]),
    Check(f"{QK}: a key of the query's head size",
          called(QK, key=lambda: z(1, 1, 3, 128), key_out=lambda: z(1, 1, 3, 128)), "RuntimeError",
          ["key of shape [1, 1, 3, 128] must have the batches, positions and head size of query of shape [1, 2, 3, 64]",
           "key.size(3) must be query's head size (query.size(3)), got 128 and 64"]),
    Check(f"{QK}: a key of the query's batches, or a query of those of key and position_ids",
          called(QK, key=lambda: z(2, 1, 3, 64), key_out=lambda: z(2, 1, 3, 64),
                 position_ids=lambda: z(2, 3, dtype=I64)), "RuntimeError",
          ["key of shape [2, 1, 3, 64] must have the batches, positions and head size of query of shape [1, 2, 3, 64]",
           "key.size(0) must be query's batch size (query.size(0)), got 2 and 1, or query must hold the 2 batches of "
           "key and position_ids (position_ids.size(0))"]),
    Check(f"{QK}: a query_out that does not overlap itself",
          called(QK, query_out=lambda: z(1, 1, 3, 64).expand(1, 2, 3, 64)), "RuntimeError",
          ["query_out must not overlap itself",
           "query_out must not overlap itself, got a 4-D Float non-contiguous tensor of shape [1, 2, 3, 64] and "
           "strides [192, 0, 64, 1] on xpu:0"]),
    Check(f"{QK}: a row-major key_out", called(QK, key_out=lambda: z(1, 1, 64, 3).transpose(2, 3)), "RuntimeError",
          ["key_out must be in row-major order",
           "key_out must be in row-major order, got a 4-D Float non-contiguous tensor of shape [1, 1, 3, 64] and "
           "strides [192, 192, 1, 3] on xpu:0"]),
    Check(f"{QK}: a query_out resized in row-major order",
          called(QK, query=lambda: z(1, 3, 2, 64).transpose(1, 2), query_out=lambda: z(1, 1, 1, 1)), "RuntimeError",
          ["query_out must be in row-major order",
           "query_out must be in row-major order where it is resized to query's shape [1, 2, 3, 64], got a 4-D Float "
           "tensor of shape [1, 1, 1, 1], which the resize would give the strides [384, 64, 128, 1], following those "
           "of query"]),
    Check(f"{QK}: query_out and key_out apart", Related(QK, lambda a: {"key_out": a["query_out"][:, :1]}),
          "RuntimeError", [SHARED.format("query_out", "key_out"),
                           "query_out and key_out must not share memory, got a 4-D Float tensor of shape "
                           "[1, 2, 3, 64] and strides [384, 192, 64, 1] over bytes [0, 1536) and a 4-D Float tensor "
                           "of shape [1, 1, 3, 64] and strides [384, 192, 64, 1] over bytes [0, 768) of one storage"]),
    Check(f"{QK}: outputs to be resized apart",
          Related(QK, lambda a: {"query_out": (out := z(0, 0, 0, 0)), "key_out": out}), "RuntimeError",
          [SHARED.format("query_out", "key_out"),
           "query_out and key_out " + RESIZED_APART.format(
               "query_out is resized to query's shape [1, 2, 3, 64] and key_out is resized to key's shape "
               "[1, 1, 3, 64]", "one 4-D Float tensor of shape [0, 0, 0, 0] for both")]),
    Check(f"{QK}: a query_out to be resized apart from the key",
          Related(QK, lambda a: {"query_out": a["key"].view(-1)[:0].view(0, 0, 0, 0)}), "RuntimeError",
          [SHARED.format("query_out", "key"),
           "query_out and key " + RESIZED_APART.format(
               "query_out is resized to query's shape [1, 2, 3, 64]",
               "a 4-D Float tensor of shape [0, 0, 0, 0] and a 4-D Float tensor of shape [1, 1, 3, 64] of one "
               "storage")]),
    Check(f"{QK}: query_out the query's very elements or apart from them",
          Related(QK, quarter_row_apart("query", "query_out", (1, 2, 3, 64))), "RuntimeError",
          [SHARED.format("query_out", "query"),
           "query_out and query must not share memory, got a 4-D Float non-contiguous tensor of shape [1, 2, 3, 64] "
           "and strides [768, 384, 128, 1] over bytes [64, 2880) and a 4-D Float non-contiguous tensor of shape "
           "[1, 2, 3, 64] and strides [768, 384, 128, 1] over bytes [0, 2816) of one storage"]),
    Check(f"{QK}: query_out apart from the key", Related(QK, lambda a: {"key": a["query_out"][:, :1]}),
          "RuntimeError", [SHARED.format("query_out", "key"),
                           "query_out and key must not share memory, got a 4-D Float tensor of shape [1, 2, 3, 64] "
                           "and strides [384, 192, 64, 1] over bytes [0, 1536) and a 4-D Float tensor of shape "
                           "[1, 1, 3, 64] and strides [384, 192, 64, 1] over bytes [0, 768) of one storage"]),
    Check(f"{QK}: key_out apart from position_ids", Related(QK, in_bytes_of("key_out")), "RuntimeError",
          [SHARED.format("key_out", "position_ids"),
           "key_out and position_ids must not share memory, got a 4-D Float tensor of shape [1, 1, 3, 64] and "
           "strides [192, 192, 64, 1] over bytes [0, 768) and a 2-D Long tensor of shape [1, 3] and strides [3, 1] "
           "over bytes [0, 24) of one storage"]),
    Check(f"{QK}: a query_out to be resized that does not require grad under no_grad",
          UnderNoGrad(QK, query_out=lambda: z(1, 1, 1, 64).requires_grad_()), "RuntimeError",
          [GRAD, "query_out must not require grad where it is resized to query's shape [1, 2, 3, 64], got a 4-D "
                 "Float tensor of shape [1, 1, 1, 64] that requires grad"]),
]

Q_OR_K_CHECKS = [
    Check(f"{Q_OR_K}: four-dimensional x and out", called(Q_OR_K, x=lambda: z(2, 3, 64)), "RuntimeError",
          [FOUR, f"x {ROTATED} a 3-D Float tensor of shape [2, 3, 64]"]),
    Check(f"{Q_OR_K}: two-dimensional position_ids", called(Q_OR_K, position_ids=lambda: z(1, 1, 3, dtype=I64)),
          "RuntimeError", ["The dimensions of position_ids should be 2",
                           f"{POSITIONS} a 3-D Long tensor of shape [1, 1, 3]"]),
    Check(f"{Q_OR_K}: an even head size", called(Q_OR_K, x=lambda: z(1, 2, 3, 63)), "RuntimeError",
          [EVEN, "x must have an even head size (size(3)), got 63"]),
    Check(f"{Q_OR_K}: a floating x", called(Q_OR_K, x=lambda: z(1, 2, 3, 64, dtype=I32)), "RuntimeError",
          ['"apply_rotary_embedding" not implemented for \'Int\'', f"x {FLOATING} a 4-D Int tensor of shape "
                                                                    "[1, 2, 3, 64]"]),
    Check(f"{Q_OR_K}: x on a XPU device", called(Q_OR_K, x=lambda: host(1, 2, 3, 64)), "RuntimeError",
          ["x must be a XPU tensor",
           "x must be a XPU tensor, got a 4-D Float tensor of shape [1, 2, 3, 64] on cpu"]),
    Check(f"{Q_OR_K}: out on the device of x", called(Q_OR_K, out=lambda: host(1, 2, 3, 64)), "RuntimeError",
          ["x and out must be on the same XPU device, got xpu:0 and cpu",
           "out must be on x's device (xpu:0), got a 4-D Float tensor of shape [1, 2, 3, 64] on cpu"]),
    Check(f"{Q_OR_K}: out of the element type of x", called(Q_OR_K, out=lambda: z(1, 2, 3, 64, dtype=F64)),
          "RuntimeError", ["x and out must have the same element type, got Float and Double",
                           "out must be a tensor of x's element type (Float), got a 4-D Double tensor of shape [1, 2, 3, 64]"]),
    Check(f"{Q_OR_K}: x within 32-bit indices", called(Q_OR_K, x=beyond_32_bits(2 ** 25, 1, 1, 64)), "RuntimeError",
          [TOO_LARGE.format("x"), "x must have fewer than 2147483647 elements, got 2147483648"]),
    Check(f"{Q_OR_K}: position_ids on the device of x", called(Q_OR_K, position_ids=lambda: host(1, 3, dtype=I64)),
          "RuntimeError", ["x and position_ids must be on the same XPU device, got xpu:0 and cpu",
                           "position_ids must be on x's device (xpu:0), got a 2-D Long tensor of shape [1, 3] on cpu"]),
    Check(f"{Q_OR_K}: int64 position_ids", called(Q_OR_K, position_ids=lambda: z(1, 3)), "RuntimeError",
          ["position_ids must hold int64 values, got Float"]),
    # x's 2 heads are position_ids' 2 positions, as for a [bsz, seq_len, heads, head_dim] x: either may be at fault.
    Check(f"{Q_OR_K}: position_ids of the positions of x", called(Q_OR_K, position_ids=lambda: z(1, 2, dtype=I64)),
          "RuntimeError", ["position_ids of shape [1, 2] must hold 3 positions for each of 1 batches",
                           f"position_ids.size(1) must be x's seq_len (x.size(2)), got 2 and 3, or x {BY_POSITIONS} "
                           "[1, 2, 3, 64], whose size(1) (2) is position_ids' seq_len (size(1)), as for a [bsz, "
                           "seq_len, heads, head_dim] x: pass x.transpose(1, 2), with a row-major out of its shape "
                           "([1, 3, 2, 64])"]),
    Check(f"{Q_OR_K}: position_ids of the positions of x, of other heads",
          called(Q_OR_K, position_ids=lambda: z(1, 4, dtype=I64)), "RuntimeError",
          ["position_ids of shape [1, 4] must hold 3 positions for each of 1 batches",
           "position_ids.size(1) must be x's seq_len (x.size(2)), got 4 and 3"]),
    Check(f"{Q_OR_K}: row-major position_ids", called(Q_OR_K, position_ids=lambda: z(3, 2, dtype=I64).t()),
          "RuntimeError", ["position_ids must be in row-major order",
                           "position_ids must be in row-major order, got a 2-D Long non-contiguous tensor of shape "
                           "[2, 3] and strides [1, 2] on xpu:0"]),
    Check(f"{Q_OR_K}: position_ids within 32-bit indices",
          called(Q_OR_K, position_ids=lambda: z(1, 3, dtype=I64).expand(2 ** 31 // 3 + 1, 3)), "RuntimeError",
          [TOO_LARGE.format("position_ids"), "position_ids must have fewer than 2147483647 elements, got 2147483649"]),
    Check(f"{Q_OR_K}: an out that does not overlap itself",
          called(Q_OR_K, out=lambda: z(1, 2, 1, 64).expand(1, 2, 3, 64)), "RuntimeError",
          ["out must not overlap itself",
           "out must not overlap itself, got a 4-D Float non-contiguous tensor of shape [1, 2, 3, 64] and strides "
           "[128, 64, 0, 1] on xpu:0"]),
    Check(f"{Q_OR_K}: a row-major out", called(Q_OR_K, out=lambda: z(1, 2, 64, 3).transpose(2, 3)), "RuntimeError",
          ["out must be in row-major order",
           "out must be in row-major order, got a 4-D Float non-contiguous tensor of shape [1, 2, 3, 64] and "
           "strides [384, 192, 1, 3] on xpu:0"]),
    Check(f"{Q_OR_K}: an out resized in row-major order",
          called(Q_OR_K, x=lambda: z(1, 3, 2, 64).transpose(1, 2), out=lambda: z(1, 1, 1, 1)), "RuntimeError",
          ["out must be in row-major order",
           "out must be in row-major order where it is resized to x's shape [1, 2, 3, 64], got a 4-D Float tensor of "
           "shape [1, 1, 1, 1], which the resize would give the strides [384, 64, 128, 1], following those of x"]),
    Check(f"{Q_OR_K}: out the very elements of x or apart from them",
          Related(Q_OR_K, quarter_row_apart("x", "out", (1, 2, 3, 64))), "RuntimeError", [SHARED.format("out", "x"),
                                                                                          "out and x must not share "
                                                                                          "memory, got a 4-D Float "
                                                                                          "non-contiguous tensor of "
                                                                                          "shape [1, 2, 3, 64] and "
                                                                                          "strides [768, 384, 128, "
                                                                                          "1] over bytes [64, "
                                                                                          "2880) and a 4-D Float "
                                                                                          "non-contiguous tensor of "
                                                                                          "shape [1, 2, 3, 64] and "
                                                                                          "strides [768, 384, 128, "
                                                                                          "1] over bytes [0, "
                                                                                          "2816) of one storage"]),
    Check(f"{Q_OR_K}: an out to be resized apart from x", Related(Q_OR_K, lambda a: {"out": a["x"][:, :, :0]}),
          "RuntimeError", [SHARED.format("out", "x"),
                           "out and x " + RESIZED_APART.format(
                               "out is resized to x's shape [1, 2, 3, 64]",
                               "a 4-D Float tensor of shape [1, 2, 0, 64] and a 4-D Float tensor of shape "
                               "[1, 2, 3, 64] of one storage")]),
    Check(f"{Q_OR_K}: out apart from position_ids", Related(Q_OR_K, in_bytes_of("out")), "RuntimeError",
          [SHARED.format("out", "position_ids"),
           "out and position_ids must not share memory, got a 4-D Float tensor of shape [1, 2, 3, 64] and strides "
           "[384, 192, 64, 1] over bytes [0, 1536) and a 2-D Long tensor of shape [1, 3] and strides [3, 1] over "
           "bytes [0, 24) of one storage"]),
    Check(f"{Q_OR_K}: an out to be resized that does not require grad under no_grad",
          UnderNoGrad(Q_OR_K, out=lambda: z(0, 0, 0, 0).requires_grad_()), "RuntimeError",
          [GRAD, "out must not require grad where it is resized to x's shape [1, 2, 3, 64], got a 4-D Float tensor "
                 "of shape [0, 0, 0, 0] that requires grad"]),
]

CACHED_CHECKS = [
    # Six tensors of one number of dimensions and one head size: those that differ from most are named.
    Check(f"{CACHED}: caches and query_out of the query's number of dimensions",
          called(CACHED, cos_cache=lambda: z(1, 3, 64)), "RuntimeError",
          [EQUAL_RANKS, "cos_cache must have the number of dimensions of query, key, sin_cache, query_out and key_out, "
                        "got 3 and 4"]),
    Check(f"{CACHED}: key and key_out of the query's number of dimensions",
          called(CACHED, key_out=lambda: z(1, 3, 64)), "RuntimeError",
          [EQUAL_RANKS, "key_out must have the number of dimensions of query, key, sin_cache, cos_cache and query_out, "
                        "got 3 and 4"]),
    Check(f"{CACHED}: a query of the others' number of dimensions", called(CACHED, query=lambda: z(2, 3, 64)),
          "RuntimeError", [EQUAL_RANKS, "query must have the number of dimensions of key, sin_cache, cos_cache, "
                                        "query_out and key_out, got 3 and 4"]),
    Check(f"{CACHED}: three tensors of four dimensions and three of three",
          called(CACHED, **{name: (lambda: z(1, 3, 64)) for name in ("sin_cache", "cos_cache", "key_out")}),
          "RuntimeError", [EQUAL_RANKS, f"{ALL_CACHED} must have one number of dimensions, got 4, 4, 3, 3, 4 and 3"]),
    Check(f"{CACHED}: tensors of at least one dimension",
          called(CACHED, **{name: (lambda: torch.zeros((), device=X)) for name in
                            ("query", "key", "sin_cache", "cos_cache", "query_out", "key_out")}), "IndexError",
          ["Dimension specified as -1 but tensor has no dimensions",
           f"{ALL_CACHED} must have at least one dimension, got 0"]),
    Check(f"{CACHED}: query, the caches and query_out of one head size",
          called(CACHED, sin_cache=lambda: z(1, 1, 3, 32)), "RuntimeError",
          [EQUAL_SIZES, "sin_cache must have the head size (size(3)) of query, key, cos_cache, query_out and key_out, "
                        "got 32 and 64"]),
    Check(f"{CACHED}: key, the caches and key_out of one head size", called(CACHED, key_out=lambda: z(1, 1, 3, 32)),
          "RuntimeError", [EQUAL_SIZES, "key_out must have the head size (size(3)) of query, key, sin_cache, "
                                        "cos_cache and query_out, got 32 and 64"]),
    Check(f"{CACHED}: key and key_out of the head size of the others",
          called(CACHED, key=lambda: z(1, 1, 3, 128), key_out=lambda: z(1, 1, 3, 128)), "RuntimeError",
          [EQUAL_SIZES, "key and key_out must have the head size (size(3)) of query, sin_cache, cos_cache and "
                        "query_out, got 128, 128 and 64"]),
    Check(f"{CACHED}: an even head size",
          called(CACHED, **{name: (lambda rows=rows: z(*rows, 63)) for name, rows in CACHED_ROWS.items()}),
          "RuntimeError",
          [EVEN, "query must have an even head size (size(3)), got 63"]),
    Check(f"{CACHED}: caches within the query", called(CACHED, sin_cache=lambda: z(2, 1, 3, 64)), "RuntimeError",
          ["sin_cache of shape [2, 1, 3, 64] reaches beyond query of shape [1, 2, 3, 64]: a cache must broadcast to "
           "its input",
           "sin_cache.size(0) must be 1, as query.size(0) is (a cache broadcasts to its input, never beyond it), got "
           "2"]),
    Check(f"{CACHED}: caches within the key", called(CACHED, cos_cache=lambda: z(1, 2, 3, 64)), "RuntimeError",
          ["cos_cache of shape [1, 2, 3, 64] reaches beyond key of shape [1, 1, 3, 64]: a cache must broadcast to "
           "its input",
           "cos_cache.size(1) must be 1, as key.size(1) is (a cache broadcasts to its input, never beyond it), got "
           "2"]),
    Check(f"{CACHED}: caches of the positions rotated, not of every position",
          called(CACHED, query=lambda: z(1, 2, 1, 64), key=lambda: z(1, 1, 1, 64), query_out=lambda: z(1, 2, 1, 64),
                 key_out=lambda: z(1, 1, 1, 64), sin_cache=lambda: z(1, 1, 2048, 64),
                 cos_cache=lambda: z(1, 1, 2048, 64)), "RuntimeError",
          ["sin_cache of shape [1, 1, 2048, 64] reaches beyond query of shape [1, 2, 1, 64]: a cache must broadcast to "
           "its input",
           "sin_cache.size(2) must be 1, as query.size(2) is (a cache broadcasts to its input, never beyond it), got "
           "2048"]),
    Check(f"{CACHED}: a floating query", called(CACHED, query=lambda: z(1, 2, 3, 64, dtype=I32)), "RuntimeError",
          ['"apply_rotary_embedding" not implemented for \'Int\'',
           f"query {FLOATING} a 4-D Int tensor of shape [1, 2, 3, 64]"]),
    Check(f"{CACHED}: query on a XPU device", called(CACHED, query=lambda: host(1, 2, 3, 64)), "RuntimeError",
          ["query must be a XPU tensor",
           "query must be a XPU tensor, got a 4-D Float tensor of shape [1, 2, 3, 64] on cpu"]),
    Check(f"{CACHED}: sin_cache on the query's device", called(CACHED, sin_cache=lambda: host(1, 1, 3, 64)),
          "RuntimeError", ["query and sin_cache must be on the same XPU device, got xpu:0 and cpu",
                           "sin_cache must be on query's device (xpu:0), got a 4-D Float tensor of shape "
                           "[1, 1, 3, 64] on cpu"]),
    Check(f"{CACHED}: cos_cache of the query's element type",
          called(CACHED, cos_cache=lambda: z(1, 1, 3, 64, dtype=F16)), "RuntimeError",
          ["query and cos_cache must have the same element type, got Float and Half",
           "cos_cache must be a tensor of query's element type (Float), got a 4-D Half tensor of shape [1, 1, 3, 64]"]),
    Check(f"{CACHED}: a query of the element type of the other five",
          called(CACHED, query=lambda: z(1, 2, 3, 64, dtype=F16)), "RuntimeError",
          ["query and key must have the same element type, got Half and Float",
           "query must be a tensor of the element type of key, sin_cache, cos_cache, query_out and key_out (Float), "
           "got a 4-D Half tensor of shape [1, 2, 3, 64]"]),
    Check(f"{CACHED}: sin_cache within 32-bit indices",
          called(CACHED, sin_cache=lambda: z(1, 1, 1, 64).expand(1, 1, 2 ** 25, 64)), "RuntimeError",
          [TOO_LARGE.format("sin_cache"), "sin_cache must have fewer than 2147483647 elements, got 2147483648"]),
    Check(f"{CACHED}: a query_out that does not overlap itself",
          called(CACHED, query_out=lambda: z(1, 2, 1, 64).expand(1, 2, 3, 64)), "RuntimeError",
          ["query_out must not overlap itself",
           "query_out must not overlap itself, got a 4-D Float non-contiguous tensor of shape [1, 2, 3, 64] and "
           "strides [128, 64, 0, 1] on xpu:0"]),
    Check(f"{CACHED}: a key_out that keeps its last dimension innermost",
          called(CACHED, key_out=lambda: z(1, 1, 64, 3).transpose(2, 3)), "RuntimeError",
          ["key_out must keep its last dimension innermost",
           "key_out must keep its last dimension innermost, got a 4-D Float non-contiguous tensor of shape "
           "[1, 1, 3, 64] and strides [192, 192, 1, 3] on xpu:0"]),
    Check(f"{CACHED}: a query_out resized with its last dimension innermost",
          called(CACHED, query=lambda: z(1, 2, 64, 3).transpose(2, 3), query_out=lambda: z(1, 1, 1, 64)),
          "RuntimeError", ["query_out must keep its last dimension innermost",
                           "query_out must keep its last dimension innermost where it is resized to query's shape "
                           "[1, 2, 3, 64], got a 4-D Float tensor of shape [1, 1, 1, 64], which the resize would give "
                           "the strides [384, 192, 1, 3], following those of query, sin_cache and cos_cache"]),
    Check(f"{CACHED}: query_out and key_out apart", Related(CACHED, lambda a: {"key_out": a["query_out"][:, :1]}),
          "RuntimeError", [SHARED.format("query_out", "key_out"),
                           "query_out and key_out must not share memory, got a 4-D Float tensor of shape "
                           "[1, 2, 3, 64] and strides [384, 192, 64, 1] over bytes [0, 1536) and a 4-D Float tensor "
                           "of shape [1, 1, 3, 64] and strides [384, 192, 64, 1] over bytes [0, 768) of one storage"]),
    Check(f"{CACHED}: query_out apart from the key", Related(CACHED, lambda a: {"key": a["query_out"][:, :1]}),
          "RuntimeError", [SHARED.format("query_out", "key"),
                           "query_out and key must not share memory, got a 4-D Float tensor of shape [1, 2, 3, 64] "
                           "and strides [384, 192, 64, 1] over bytes [0, 1536) and a 4-D Float tensor of shape "
                           "[1, 1, 3, 64] and strides [384, 192, 64, 1] over bytes [0, 768) of one storage"]),
    Check(f"{CACHED}: key_out apart from sin_cache", Related(CACHED, lambda a: {"key_out": a["sin_cache"]}),
          "RuntimeError", [SHARED.format("key_out", "sin_cache"),
                           "key_out and sin_cache must not share memory, got a 4-D Float tensor of shape "
                           "[1, 1, 3, 64] and strides [192, 192, 64, 1] over bytes [0, 768) and a 4-D Float tensor "
                           "of shape [1, 1, 3, 64] and strides [192, 192, 64, 1] over bytes [0, 768) of one storage"]),
    Check(f"{CACHED}: caches that broadcast to the query", called(CACHED, sin_cache=lambda: z(1, 1, 5, 64)),
          "RuntimeError", ["The size of tensor a (3) must match the size of tensor b (5) at non-singleton dimension 2",
                           "sin_cache.size(2) must be 1 or query.size(2) (a cache broadcasts to its input), got 5 "
                           "and 3"]),
    # Query and key holding the caches' positions in size(1): the caches transposed broadcast to them. Named alone
    # where key's size(2) is not query's either (caches of other positions would leave it), else after the caches.
    *[Check(f"{CACHED}: query and key of [bsz, seq_len, heads, head_dim], {heads} key heads",
            called(CACHED, query=lambda: z(1, 5, 4, 64), query_out=lambda: z(1, 5, 4, 64),
                   key=lambda heads=heads: z(1, 5, heads, 64), key_out=lambda heads=heads: z(1, 5, heads, 64),
                   sin_cache=lambda: z(1, 1, 5, 64), cos_cache=lambda: z(1, 1, 5, 64)), "RuntimeError",
            ["The size of tensor a (4) must match the size of tensor b (5) at non-singleton dimension 2",
             before + "sin_cache and cos_cache must hold their positions where query and key do, got [1, 1, 5, 64] and "
             f"[1, 1, 5, 64] for query and key of [1, 5, 4, 64] and [1, 5, {heads}, 64], whose size(1) holds the "
             f"caches' 5 positions (size(2)), {AS_FOR}: pass sin_cache.transpose(1, 2) and cos_cache.transpose(1, 2), "
             "which broadcast to them"])
      for heads, before in ((2, ""), (4, "sin_cache.size(2) must be 1 or query.size(2) (a cache broadcasts to its "
                                         "input), got 5 and 4, or "))],
    # Where key and the other cache have the cache's size, the input is the odd one (not in the heads, where
    # query's and key's may differ).
    Check(f"{CACHED}: a query of the positions of key and the caches",
          called(CACHED, query=lambda: z(1, 2, 4, 64), query_out=lambda: z(1, 2, 4, 64)), "RuntimeError",
          ["The size of tensor a (4) must match the size of tensor b (3) at non-singleton dimension 2",
           "query.size(2) must be the size(2) of key, sin_cache and cos_cache (the caches broadcast to query and key), "
           "got 4 and 3"]),
    Check(f"{CACHED}: a key of the positions of query and the caches",
          called(CACHED, key=lambda: z(1, 1, 4, 64), key_out=lambda: z(1, 1, 4, 64)), "RuntimeError",
          ["The size of tensor a (4) must match the size of tensor b (3) at non-singleton dimension 2",
           "key.size(2) must be the size(2) of query, sin_cache and cos_cache (the caches broadcast to query and key), "
           "got 4 and 3"]),
    Check(f"{CACHED}: caches that broadcast to the key",
          called(CACHED, key=lambda: z(1, 3, 3, 64), key_out=lambda: z(1, 3, 3, 64), cos_cache=lambda: z(1, 2, 3, 64)),
          "RuntimeError", ["The size of tensor a (3) must match the size of tensor b (2) at non-singleton dimension 1",
                           "cos_cache.size(1) must be 1 or key.size(1) (a cache broadcasts to its input), got 2 "
                           "and 3"]),
    Check(f"{CACHED}: a key_out to be resized that does not require grad under no_grad",
          UnderNoGrad(CACHED, key_out=lambda: z(1, 1, 1, 64).requires_grad_()), "RuntimeError",
          [GRAD, "key_out must not require grad where it is resized to key's shape [1, 1, 3, 64], got a 4-D Float "
                 "tensor of shape [1, 1, 1, 64] that requires grad"]),
    Check(f"{CACHED}: at most 12 dimensions to step through",
          called(CACHED, query=unmerged_query, query_out=lambda: z(*[2] * 13),
                 **{name: (lambda: z(*[1] * 12, 2)) for name in ("key", "sin_cache", "cos_cache", "key_out")}),
          "RuntimeError", ["tensor has too many (>12) dims",
                           "query, query_out, sin_cache and cos_cache must have at most 12 dimensions once those that "
                           "all four lay out back to back are merged, got 13"]),
]

CHECKS = IN_PLACE + Q_AND_K + Q_OR_K_CHECKS + CACHED_CHECKS
