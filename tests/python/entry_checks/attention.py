"""The checks of the attention operators (sdp, sdp_fp8 and their causal forms), the fp8 key/value cache operators and
the fp8 attention matmuls, in the order each entry makes them: the sizes it reads, the shape relations, the mask's
sizes, the head size and element types its launcher is chosen by, fp8 codes, then the devices, ranks, layouts and
shared memory of the tensors it launches on. A check in a helper that several operators reach the same way (the
shape relations, the mask's sizes, the cache sizes, the devices, ranks and layouts of the launch) has one case, and
one more for each other tensor its line may blame (the one the others agree against, or both where either may be at
fault) and for each other operator its line may point to."""
import torch

from entry_checks.calls import BF16, F16, F64, OPERATORS, U8, Called, Check, called, z

DIMENSION_3 = "Dimension out of range (expected to be in range of [-3, 2], but got 3)"
BYTE_HALF = "expected scalar type Byte but found Half"
BYTE_FLOAT = "expected scalar type Byte but found Float"
HEAD_DIM = "unsupported head_dim, only 128, 96 and 64 are supported"
DTYPE = "unsupported dtype, only fp32 and fp16 are supported"
SAME_TYPES = "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()"
BATCH = "query.size(0) == key.size(0) && key.size(0) == value.size(0)"
HEAD_SIZES = "query.size(3) == key.size(3) && key.size(3) == value.size(3)"
HEADS = "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)"
GROUPING = "num_heads % num_kv_heads == 0"
FOUR = "must be a four-dimensional tensor, got"
FLOAT_TYPES = "must be a float32 or float16 tensor, got"
CODES = "must be a uint8 tensor of fp8 cache codes, got"
SERVED = "must have a head size (size(3)) of 64, 96 or 128, got 80"
KEYS = "key.size(2) == value.size(2)"
LENGTHS = "input_size == context_length"
DECODING = "serves a decoding step (one query row against the key cache, no mask needed)"
FEWER_ROWS = "serves fewer query rows than keys, with a mask of the keys each row weighs"
SWAPPED = "as for a [bsz, rows, heads, head_dim] query: pass query.transpose(1, 2)"
# Keys and values laid out by positions: what the line says they must be, and how they are passed then.
CACHES = "[bsz, num_kv_heads, keys, head_dim]"
BY_POSITIONS = ("as for [bsz, keys, num_kv_heads, head_dim] key and value: pass key.transpose(1, 2) and "
                "value.transpose(1, 2)")
ALL_BY_POSITIONS = ("as for [bsz, positions, heads, head_dim] query, key and value: pass query.transpose(1, 2), "
                    "key.transpose(1, 2) and value.transpose(1, 2)")
IN_EACH_OTHERS_PLACES = "the two are in each other's places, swap them"


def cache_sizes(d, n):
    """The text of check_cache_sizes for dimension d, whose key size is called n."""
    return f"value.size({d}) == {n} && key_output.size({d}) == {n} && value_output.size({d}) == {n}"


def host(*shape, dtype=torch.float32):
    """A tensor of zeros in host memory, off the XPU device."""
    return torch.zeros(*shape, dtype=dtype)


class Aliased(Called):
    """The operator's valid call with one argument replaced by a view of another's memory: `alias(arguments)`
    gives it."""

    def __init__(self, operator, target, alias):
        super().__init__(operator)
        self.target, self.alias = target, alias

    def arguments(self):
        arguments = super().arguments()
        arguments[self.target] = self.alias(arguments)
        return arguments


def bytes_of(name):
    """A uint8 [1, 2, 3, 64] view of the float32 argument `name`: the first 64 of each row's 256 bytes."""
    return lambda arguments: arguments[name].view(U8)[..., :64]


def overlapping(dtype):
    """A [1, 2, 3, 64] tensor whose rows start 16 bytes apart: later rows cover earlier ones' elements."""
    step = 16 // torch.empty((), dtype=dtype).element_size()
    return lambda: z(6 * step + 64, dtype=dtype).as_strided((1, 2, 3, 64), (6 * step, 3 * step, step, 1))


def transposed(*shape, dtype=torch.float32):
    """A [bsz, heads, keys, head_dim] view of a buffer laid out [bsz, keys, heads, head_dim] (`shape`)."""
    return lambda: z(*shape, dtype=dtype).transpose(1, 2)


def head_size_80(operator, *names):
    """Changes giving the named tensors of the operator's valid call a head size (size(3)) of 80."""
    valid = OPERATORS[operator][0]()
    return {name: (lambda shape=valid[name].shape[:3], dtype=valid[name].dtype: z(*shape, 80, dtype=dtype))
            for name in names}


CHECKS = [
    # ---- sdp: the sizes it reads, check_shapes, checked_mask, the masked launcher, check_operands ----------------
    Check("sdp: a query of four dimensions", called("sdp", query=lambda: z(1, 2, 64)), "IndexError",
          [DIMENSION_3, f"query {FOUR} a 3-D Float tensor of shape [1, 2, 64]"]),
    Check("sdp: query, key and value of one batch size", called("sdp", key=lambda: z(2, 2, 4, 64)), "RuntimeError",
          [BATCH, "key must have query's and value's batch size (size(0), 1), got 2"]),
    Check("sdp: a key of four dimensions", called("sdp", key=lambda: z(1, 2, 4)), "IndexError",
          [DIMENSION_3, f"key {FOUR} a 3-D Float tensor of shape [1, 2, 4]"]),
    Check("sdp: a value of four dimensions", called("sdp", value=lambda: z(1, 2, 4)), "IndexError",
          [DIMENSION_3, f"value {FOUR} a 3-D Float tensor of shape [1, 2, 4]"]),
    Check("sdp: query, key and value of one head size", called("sdp", key=lambda: z(1, 2, 4, 128)), "RuntimeError",
          [HEAD_SIZES, "key must have query's and value's head size (size(3), 64), got 128"]),
    Check("sdp: key and value of a head size the kernels are not built for",
          called("sdp", key=lambda: z(1, 2, 4, 80), value=lambda: z(1, 2, 4, 80)), "RuntimeError",
          [HEAD_SIZES, "query, key and value must have one head size (size(3)), got 64, 80 and 80"]),
    Check("sdp: a key with heads", called("sdp", key=lambda: z(1, 0, 4, 64)), "RuntimeError",
          [HEADS, "key must have at least one head (size(1)), got 0"]),
    Check("sdp: query heads a multiple of key heads",
          called("sdp", query=lambda: z(1, 3, 1, 64), mask=lambda: z(1, 1, 1, 4)), "RuntimeError",
          [HEADS, "query must have a multiple of key's and value's number of heads (size(1), 2), got 3"]),
    Check("sdp: a query of [bsz, rows, heads, head_dim]", called("sdp", mask=None, query=lambda: z(1, 1, 8, 64)),
          "RuntimeError",
          [HEADS, f"query must have a multiple of key's and value's number of heads (size(1), 2), got 1; its size(2) "
                  f"(8) is one, {SWAPPED}"]),
    Check("sdp: key heads unlike value's, which divide query's",
          called("sdp", query=lambda: z(1, 4, 1, 64), key=lambda: z(1, 3, 4, 64)), "RuntimeError",
          [HEADS, "key must have value's number of heads (size(1), 2), got 3, which does not divide query's 4"]),
    Check("sdp: key and value heads, neither dividing query's",
          called("sdp", query=lambda: z(1, 3, 1, 64), key=lambda: z(1, 2, 4, 64), value=lambda: z(1, 5, 4, 64)),
          "RuntimeError", [HEADS, "key and value must have one number of heads (size(1)) that divides query's 3, got 2 "
                                  "and 5"]),
    Check("sdp: key and value of one number of heads", called("sdp", value=lambda: z(1, 1, 4, 64)), "RuntimeError",
          [HEADS, "key and value must have one number of heads (size(1)), got 2 and 1"]),
    Check("sdp: value heads of key's", called("sdp", value=lambda: z(1, 3, 4, 64)), "RuntimeError",
          [HEADS, "value must have key's number of heads (size(1), 2), got 3, which does not divide query's 2"]),
    # Keys and values laid out [bsz, keys, num_kv_heads, head_dim]: the query is not at fault.
    Check("sdp: key and value of [bsz, keys, num_kv_heads, head_dim]",
          called("sdp", mask=None, query=lambda: z(1, 8, 1, 64), key=lambda: z(1, 10, 2, 64),
                 value=lambda: z(1, 10, 2, 64)), "RuntimeError",
          [HEADS, f"key and value must be {CACHES}, got [1, 10, 2, 64] and [1, 10, 2, 64]: their size(2) (2) divides "
                  f"query's number of heads (size(1), 8) and their size(1) (10) does not, {BY_POSITIONS}"]),
    Check("sdp: query, key and value of [bsz, positions, heads, head_dim]",
          called("sdp", mask=None, query=lambda: z(1, 1, 8, 64), key=lambda: z(1, 10, 2, 64),
                 value=lambda: z(1, 10, 2, 64)), "RuntimeError",
          [HEADS, "query must have a multiple of key's and value's number of heads (size(1), 10), got 1; key's and "
                  f"value's size(2) (2) divides query's size(2) (8), {ALL_BY_POSITIONS}"]),
    Check("sdp: a key left [bsz, keys, num_kv_heads, head_dim] beside a transposed value",
          called("sdp", mask=None, query=lambda: z(1, 8, 1, 64), key=lambda: z(1, 10, 2, 64),
                 value=transposed(1, 10, 2, 64)), "RuntimeError",
          [HEADS, "key must have value's number of heads (size(1), 2), got 10, which does not divide query's 8; its "
                  "size(1) and size(2) (10 and 2) are value's size(2) and size(1), as for a [bsz, keys, num_kv_heads, "
                  "head_dim] key: pass key.transpose(1, 2)"]),
    # Both numbers of heads divide query's: the strides of the transposed key tell.
    Check("sdp: a value left [bsz, keys, num_kv_heads, head_dim] beside a transposed key",
          called("sdp", mask=None, query=lambda: z(1, 8, 1, 64), key=transposed(1, 4, 2, 64),
                 value=lambda: z(1, 4, 2, 64)), "RuntimeError",
          [HEADS, "value must have key's number of heads (size(1), 2), got 4; its size(1) and size(2) (4 and 2) are "
                  "key's size(2) and size(1), and key's strides ([512, 64, 128, 1]) are those of a [bsz, keys, "
                  "num_kv_heads, head_dim] buffer transposed, as for a [bsz, keys, num_kv_heads, head_dim] value: pass "
                  "value.transpose(1, 2)"]),
    Check("sdp: key and value of one number of keys", called("sdp", value=lambda: z(1, 2, 5, 64)), "RuntimeError",
          [KEYS, "value.size(2) must be key's and mask's number of keys (key.size(2) and mask.size(3), 4), got 5"]),
    Check("sdp: without a mask, key and value of one number of keys",
          called("sdp", mask=None, value=lambda: z(1, 2, 5, 64)), "RuntimeError",
          [KEYS, "key and value must have one number of keys (size(2)), got 4 and 5"]),
    Check("sdp: a key of the value's and mask's number of keys", called("sdp", key=lambda: z(1, 2, 5, 64)),
          "RuntimeError",
          [KEYS, "key.size(2) must be value's and mask's number of keys (value.size(2) and mask.size(3), 4), got 5"]),
    Check("sdp: a key of the query's element type", called("sdp", key=lambda: z(1, 2, 4, 64, dtype=F16)),
          "RuntimeError",
          [SAME_TYPES, "key must be a tensor of query's element type (Float), got a 4-D Half tensor of shape "
                       "[1, 2, 4, 64]"]),
    Check("sdp: a value of the query's element type", called("sdp", value=lambda: z(1, 2, 4, 64, dtype=F16)),
          "RuntimeError",
          [SAME_TYPES, "value must be a tensor of query's element type (Float), got a 4-D Half tensor of shape "
                       "[1, 2, 4, 64]"]),
    Check("sdp: a query of the key's and value's element type",
          called("sdp", key=lambda: z(1, 2, 4, 64, dtype=F16), value=lambda: z(1, 2, 4, 64, dtype=F16)),
          "RuntimeError",
          [SAME_TYPES, "query must be a tensor of key's and value's element type (Half), got a 4-D Float tensor of "
                       "shape [1, 2, 1, 64]"]),
    # key_count speaks only for key and value that disagree: the mask's keys are its own, later check's.
    Check("sdp: a query of the key's and value's element type, with a mask of other keys",
          called("sdp", key=lambda: z(1, 2, 4, 64, dtype=F16), value=lambda: z(1, 2, 4, 64, dtype=F16),
                 mask=lambda: z(1, 2, 1, 5)), "RuntimeError",
          [SAME_TYPES, "query must be a tensor of key's and value's element type (Half), got a 4-D Float tensor of "
                       "shape [1, 2, 1, 64]"]),
    Check("sdp: key and value of an element type the kernels do not take",
          called("sdp", key=lambda: z(1, 2, 4, 64, dtype=BF16), value=lambda: z(1, 2, 4, 64, dtype=BF16)),
          "RuntimeError",
          [SAME_TYPES, "key and value must be tensors of query's element type (Float), got BFloat16 and BFloat16"]),
    Check("sdp: fp8 caches",
          called("sdp", key=lambda: z(1, 2, 4, 64, dtype=U8), value=lambda: z(1, 2, 4, 64, dtype=U8)), "RuntimeError",
          [SAME_TYPES, "key and value must be tensors of query's element type (Float), got Byte and Byte; sdp_fp8 "
                       "serves key and value caches of fp8 codes (uint8)"]),
    Check("sdp: a mask of four dimensions", called("sdp", mask=lambda: z(1, 2, 1)), "IndexError",
          [DIMENSION_3, f"mask {FOUR} a 3-D Float tensor of shape [1, 2, 1]"]),
    Check("sdp: a mask of the query's batch size", called("sdp", mask=lambda: z(2, 2, 1, 4)), "RuntimeError",
          ["mask->size(0) == bsz", "mask must have query's, key's and value's batch size (size(0), 1), got 2"]),
    Check("sdp: a mask of the query's heads or of one", called("sdp", mask=lambda: z(1, 3, 1, 4)), "RuntimeError",
          ["mask->size(1) == num_heads || mask->size(1) == 1",
           "mask must have query's number of heads (size(1), 2) or one, got 3"]),
    Check("sdp: a mask of the query's rows", called("sdp", mask=lambda: z(1, 2, 2, 4)), "RuntimeError",
          ["mask->size(2) == input_size", "mask and query must have one number of rows (size(2)), got 2 and 1"]),
    Check("sdp: a mask of a row per key for one query row", called("sdp", mask=lambda: z(1, 2, 4, 4)),
          "RuntimeError",
          ["mask->size(2) == input_size", "mask must have query's number of rows (size(2), 1), got 4; of a mask with a "
                                          "row per key, the query's rows are mask[:, :, -1:]"]),
    Check("sdp: a mask of the key's number of keys", called("sdp", mask=lambda: z(1, 2, 1, 5)), "RuntimeError",
          ["mask->size(3) == context_length",
           "mask.size(3) must be key's and value's number of keys (size(2), 4), got 5"]),
    Check("sdp: key and value holding the mask's keys in size(1)",
          called("sdp", query=lambda: z(1, 8, 1, 64), key=lambda: z(1, 4, 2, 64), value=lambda: z(1, 4, 2, 64),
                 mask=lambda: z(1, 8, 1, 4)), "RuntimeError",
          ["mask->size(3) == context_length",
           f"key and value must be {CACHES}, got [1, 4, 2, 64] and [1, 4, 2, 64]: their size(1) (4) is mask's number "
           f"of keys (size(3)) and their size(2) (2) divides query's number of heads (size(1), 8), {BY_POSITIONS}"]),
    Check("sdp: a one-head mask expanded over the query's heads", called("sdp", mask=lambda: z(1, 1, 1, 4, 1)),
          "RuntimeError",
          ["expand(XPUFloatType{[1, 1, 1, 4, 1]}, size=[-1, 2, -1, -1]): the number of sizes provided (4) must be "
           "greater or equal to the number of dimensions in the tensor (5)",
           f"mask {FOUR} a 5-D Float tensor of shape [1, 1, 1, 4, 1]"]),
    Check("sdp: head size 64, 96 or 128", called("sdp", **head_size_80("sdp", "query", "key", "value")),
          "RuntimeError", [HEAD_DIM, f"query {SERVED}"]),
    Check("sdp: a float32 or float16 mask", called("sdp", mask=lambda: z(1, 2, 1, 4, dtype=BF16)), "RuntimeError",
          [DTYPE, f"mask {FLOAT_TYPES} a 4-D BFloat16 tensor of shape [1, 2, 1, 4]"]),
    Check("sdp: a float32 or float16 query",
          called("sdp", query=lambda: z(1, 2, 1, 64, dtype=F64), key=lambda: z(1, 2, 4, 64, dtype=F64),
                 value=lambda: z(1, 2, 4, 64, dtype=F64)),
          "RuntimeError", [DTYPE, f"query {FLOAT_TYPES} a 4-D Double tensor of shape [1, 2, 1, 64]"]),
    Check("sdp: a query on the XPU device", called("sdp", query=lambda: host(1, 2, 1, 64)), "RuntimeError",
          ["query must be a XPU tensor",
           "query must be a XPU tensor, got a 4-D Float tensor of shape [1, 2, 1, 64] on cpu"]),
    Check("sdp: a key on the query's device", called("sdp", key=lambda: host(1, 2, 4, 64)), "RuntimeError",
          ["query and key must be on the same XPU device, got xpu:0 and cpu",
           "key must be on query's device (xpu:0), got a 4-D Float tensor of shape [1, 2, 4, 64] on cpu"]),
    Check("sdp: a mask on the query's device", called("sdp", mask=lambda: host(1, 2, 1, 4)), "RuntimeError",
          ["query and mask must be on the same XPU device, got xpu:0 and cpu",
           "mask must be on query's device (xpu:0), got a 4-D Float tensor of shape [1, 2, 1, 4] on cpu"]),
    Check("sdp: a value of no more than four dimensions", called("sdp", value=lambda: z(1, 2, 4, 64, 1)),
          "RuntimeError", ["value must be a four-dimensional tensor, got 5 dimensions"]),
    Check("sdp: a mask of no more than four dimensions", called("sdp", mask=lambda: z(1, 2, 1, 4, 1)),
          "RuntimeError", ["mask must be a four-dimensional tensor, got 5 dimensions"]),
    Check("sdp: without a mask, head size 64, 96 or 128",
          called("sdp", mask=None, **head_size_80("sdp", "query", "key", "value")),
          "RuntimeError", [HEAD_DIM, f"query {SERVED}"]),
    Check("sdp: without a mask, a float32 or float16 query",
          called("sdp", mask=None, query=lambda: z(1, 2, 1, 64, dtype=BF16), key=lambda: z(1, 2, 4, 64, dtype=BF16),
                 value=lambda: z(1, 2, 4, 64, dtype=BF16)),
          "RuntimeError", [DTYPE, f"query {FLOAT_TYPES} a 4-D BFloat16 tensor of shape [1, 2, 1, 64]"]),
    # ---- sdp_fp8: the same entry over fp8 caches, whose codes it checks after choosing the launcher ---------------
    Check("sdp_fp8: query, key and value of one head size", called("sdp_fp8", value=lambda: z(1, 2, 4, 96, dtype=U8)),
          "RuntimeError", [HEAD_SIZES, "value must have query's and key's head size (size(3), 64), got 96"]),
    Check("sdp_fp8: key and value of [bsz, keys, num_kv_heads, head_dim]",
          called("sdp_fp8", mask=None, query=lambda: z(1, 8, 1, 64), key=lambda: z(1, 10, 2, 64, dtype=U8),
                 value=lambda: z(1, 10, 2, 64, dtype=U8)), "RuntimeError",
          [HEADS, f"key and value must be {CACHES}, got [1, 10, 2, 64] and [1, 10, 2, 64]: their size(2) (2) divides "
                  f"query's number of heads (size(1), 8) and their size(1) (10) does not, {BY_POSITIONS}"]),
    Check("sdp_fp8: head size 64, 96 or 128",
          called("sdp_fp8", **head_size_80("sdp_fp8", "query", "key", "value")),
          "RuntimeError", [HEAD_DIM, f"query {SERVED}"]),
    Check("sdp_fp8: a float32 or float16 mask", called("sdp_fp8", mask=lambda: z(1, 1, 1, 4, dtype=F64)),
          "RuntimeError", [DTYPE, f"mask {FLOAT_TYPES} a 4-D Double tensor of shape [1, 1, 1, 4]"]),
    Check("sdp_fp8: a float32 or float16 query", called("sdp_fp8", query=lambda: z(1, 2, 1, 64, dtype=BF16)),
          "RuntimeError", [DTYPE, f"query {FLOAT_TYPES} a 4-D BFloat16 tensor of shape [1, 2, 1, 64]"]),
    Check("sdp_fp8: a value of fp8 cache codes", called("sdp_fp8", value=lambda: z(1, 2, 4, 64)), "RuntimeError",
          [BYTE_FLOAT, f"value {CODES} a 4-D Float tensor of shape [1, 2, 4, 64]"]),
    Check("sdp_fp8: a key of fp8 cache codes", called("sdp_fp8", key=lambda: z(1, 2, 4, 64, dtype=F16)),
          "RuntimeError", [BYTE_HALF, f"key {CODES} a 4-D Half tensor of shape [1, 2, 4, 64]"]),
    Check("sdp_fp8: float caches of the query's element type",
          called("sdp_fp8", key=lambda: z(1, 2, 4, 64), value=lambda: z(1, 2, 4, 64)), "RuntimeError",
          [BYTE_FLOAT, "key and value must be uint8 tensors of fp8 cache codes, got Float and Float; sdp serves keys "
                       "and values of query's element type (Float)"]),
    # ---- the causal forms: one length of query and keys first, then check_shapes and the plain launcher ----------
    Check("sdp_causal: a query of four dimensions", called("sdp_causal", query=lambda: z(1, 2, 4)), "IndexError",
          [DIMENSION_3, f"query {FOUR} a 3-D Float tensor of shape [1, 2, 4]"]),
    Check("sdp_causal: query and key of one sequence length", called("sdp_causal", query=lambda: z(1, 2, 3, 64)),
          "RuntimeError",
          [LENGTHS, f"query and key must have one sequence length (size(2)), got 3 and 4; sdp {FEWER_ROWS}"]),
    Check("sdp_causal: a decoding step", called("sdp_causal", query=lambda: z(1, 2, 1, 64)), "RuntimeError",
          [LENGTHS, f"query and key must have one sequence length (size(2)), got 1 and 4; sdp {DECODING}"]),
    Check("sdp_causal: key and value of [bsz, keys, num_kv_heads, head_dim]",
          called("sdp_causal", query=lambda: z(1, 8, 10, 64), key=lambda: z(1, 10, 2, 64),
                 value=lambda: z(1, 10, 2, 64)), "RuntimeError",
          [LENGTHS, f"key and value must be {CACHES}, got [1, 10, 2, 64] and [1, 10, 2, 64]: their size(1) (10) is "
                    "query's sequence length (size(2)) and their size(2) (2) divides query's number of heads (size(1), "
                    f"8), {BY_POSITIONS}"]),
    Check("sdp_causal: query, key and value of [bsz, positions, heads, head_dim]",
          called("sdp_causal", query=lambda: z(1, 10, 8, 64), key=lambda: z(1, 10, 2, 64),
                 value=lambda: z(1, 10, 2, 64)), "RuntimeError",
          [LENGTHS, "query and key must have one sequence length (size(2)), got 8 and 2; query's, key's and value's "
                    f"size(1) (10) is one and key's and value's size(2) (2) divides query's (8), {ALL_BY_POSITIONS}"]),
    Check("sdp_causal: a key of the query's and value's length", called("sdp_causal", key=lambda: z(1, 2, 5, 64)),
          "RuntimeError", [LENGTHS, "key must have query's and value's sequence length (size(2), 4), got 5"]),
    Check("sdp_causal: query, key and value of three lengths",
          called("sdp_causal", query=lambda: z(1, 2, 3, 64), value=lambda: z(1, 2, 5, 64)), "RuntimeError",
          [LENGTHS, "query, key and value must have one sequence length (size(2)), got 3, 4 and 5"]),
    Check("sdp_causal: a value of the query's and key's length", called("sdp_causal", value=lambda: z(1, 2, 5, 64)),
          "RuntimeError", [KEYS, "value must have query's and key's sequence length (size(2), 4), got 5"]),
    Check("sdp_causal: a value of the query's element type",
          called("sdp_causal", value=lambda: z(1, 2, 4, 64, dtype=F16)), "RuntimeError",
          [SAME_TYPES, "value must be a tensor of query's element type (Float), got a 4-D Half tensor of shape "
                       "[1, 2, 4, 64]"]),
    Check("sdp_causal: fp8 caches",
          called("sdp_causal", key=lambda: z(1, 2, 4, 64, dtype=U8), value=lambda: z(1, 2, 4, 64, dtype=U8)),
          "RuntimeError",
          [SAME_TYPES, "key and value must be tensors of query's element type (Float), got Byte and Byte; "
                       "sdp_fp8_causal serves key and value caches of fp8 codes (uint8)"]),
    Check("sdp_causal: head size 64, 96 or 128",
          called("sdp_causal", **head_size_80("sdp_causal", "query", "key", "value")),
          "RuntimeError", [HEAD_DIM, f"query {SERVED}"]),
    Check("sdp_causal: a float32 or float16 query",
          called("sdp_causal", query=lambda: z(1, 2, 4, 64, dtype=BF16), key=lambda: z(1, 2, 4, 64, dtype=BF16),
                 value=lambda: z(1, 2, 4, 64, dtype=BF16)),
          "RuntimeError", [DTYPE, f"query {FLOAT_TYPES} a 4-D BFloat16 tensor of shape [1, 2, 4, 64]"]),
    Check("sdp_fp8_causal: query and key of one sequence length",
          called("sdp_fp8_causal", key=lambda: z(1, 2, 5, 64, dtype=U8), value=lambda: z(1, 2, 5, 64, dtype=U8)),
          "RuntimeError",
          [LENGTHS, f"query and key must have one sequence length (size(2)), got 4 and 5; sdp_fp8 {FEWER_ROWS}"]),
    Check("sdp_fp8_causal: key and value of [bsz, keys, num_kv_heads, head_dim]",
          called("sdp_fp8_causal", query=lambda: z(1, 8, 10, 64), key=lambda: z(1, 10, 2, 64, dtype=U8),
                 value=lambda: z(1, 10, 2, 64, dtype=U8)), "RuntimeError",
          [LENGTHS, f"key and value must be {CACHES}, got [1, 10, 2, 64] and [1, 10, 2, 64]: their size(1) (10) is "
                    "query's sequence length (size(2)) and their size(2) (2) divides query's number of heads (size(1), "
                    f"8), {BY_POSITIONS}"]),
    Check("sdp_fp8_causal: a decoding step", called("sdp_fp8_causal", query=lambda: z(1, 2, 1, 64)), "RuntimeError",
          [LENGTHS, f"query and key must have one sequence length (size(2)), got 1 and 4; sdp_fp8 {DECODING}"]),
    Check("sdp_fp8_causal: key and value of one number of heads",
          called("sdp_fp8_causal", value=lambda: z(1, 1, 4, 64, dtype=U8)), "RuntimeError",
          [HEADS, "key and value must have one number of heads (size(1)), got 2 and 1"]),
    Check("sdp_fp8_causal: head size 64, 96 or 128",
          called("sdp_fp8_causal", **head_size_80("sdp_fp8_causal", "query", "key", "value")),
          "RuntimeError", [HEAD_DIM, f"query {SERVED}"]),
    Check("sdp_fp8_causal: a float32 or float16 query",
          called("sdp_fp8_causal", query=lambda: z(1, 2, 4, 64, dtype=F64)), "RuntimeError",
          [DTYPE, f"query {FLOAT_TYPES} a 4-D Double tensor of shape [1, 2, 4, 64]"]),
    Check("sdp_fp8_causal: a value of fp8 cache codes",
          called("sdp_fp8_causal", value=lambda: z(1, 2, 4, 64, dtype=F16)), "RuntimeError",
          [BYTE_HALF, f"value {CODES} a 4-D Half tensor of shape [1, 2, 4, 64]"]),
    Check("sdp_fp8_causal: a key of fp8 cache codes", called("sdp_fp8_causal", key=lambda: z(1, 2, 4, 64)),
          "RuntimeError", [BYTE_FLOAT, f"key {CODES} a 4-D Float tensor of shape [1, 2, 4, 64]"]),
    Check("sdp_fp8_causal: float caches of the query's element type",
          called("sdp_fp8_causal", key=lambda: z(1, 2, 4, 64), value=lambda: z(1, 2, 4, 64)), "RuntimeError",
          [BYTE_FLOAT, "key and value must be uint8 tensors of fp8 cache codes, got Float and Float; sdp_causal serves "
                       "keys and values of query's element type (Float)"]),
    Check("sdp_fp8_causal: a value on the query's device",
          called("sdp_fp8_causal", value=lambda: host(1, 2, 4, 64, dtype=U8)), "RuntimeError",
          ["query and value must be on the same XPU device, got xpu:0 and cpu",
           "value must be on query's device (xpu:0), got a 4-D Byte tensor of shape [1, 2, 4, 64] on cpu"]),
    # ---- quantize_key_value: its type relation, check_cache_sizes, the launcher, the codes, the launch's checks ---
    Check("quantize_key_value: key and value of one element type",
          called("quantize_key_value", value=lambda: z(1, 2, 3, 64, dtype=F16)), "RuntimeError",
          ["key.scalar_type() == value.scalar_type()",
           "key and value must be of one element type, got Float and Half"]),
    Check("quantize_key_value: a value of an element type the kernels do not take",
          called("quantize_key_value", value=lambda: z(1, 2, 3, 64, dtype=BF16)), "RuntimeError",
          ["key.scalar_type() == value.scalar_type()",
           "value must be a tensor of key's element type (Float), got a 4-D BFloat16 tensor of shape [1, 2, 3, 64]"]),
    Check("quantize_key_value: a key of four dimensions", called("quantize_key_value", key=lambda: z(1, 2, 3)),
          "IndexError", [DIMENSION_3, f"key {FOUR} a 3-D Float tensor of shape [1, 2, 3]"]),
    Check("quantize_key_value: key, value and outputs of one batch size",
          called("quantize_key_value", value=lambda: z(2, 2, 3, 64)), "RuntimeError",
          [cache_sizes(0, "bsz"), "value must have key's, key_output's and value_output's batch size (size(0), 1), "
                                  "got 2"]),
    Check("quantize_key_value: key, value and outputs of one number of heads",
          called("quantize_key_value", key_output=lambda: z(1, 1, 3, 64, dtype=U8)), "RuntimeError",
          [cache_sizes(1, "num_heads"), "key_output must have key's, value's and value_output's number of heads "
                                        "(size(1), 2), got 1"]),
    Check("quantize_key_value: key, value and outputs of one number of positions",
          called("quantize_key_value", value_output=lambda: z(1, 2, 4, 64, dtype=U8)), "RuntimeError",
          [cache_sizes(2, "seq_len"), "value_output must have key's, value's and key_output's number of positions "
                                      "(size(2), 3), got 4"]),
    Check("quantize_key_value: outputs longer than key and value",
          called("quantize_key_value", key_output=lambda: z(1, 2, 8, 64, dtype=U8),
                 value_output=lambda: z(1, 2, 8, 64, dtype=U8)), "RuntimeError",
          [cache_sizes(2, "seq_len"), "key_output and value_output must have key's and value's number of positions "
                                      "(size(2), 3), got 8 and 8"]),
    Check("quantize_key_value: key, value and outputs of one head size",
          called("quantize_key_value", value=lambda: z(1, 2, 3, 128)), "RuntimeError",
          [cache_sizes(3, "head_dim"), "value must have key's, key_output's and value_output's head size (size(3), "
                                       "64), got 128"]),
    Check("quantize_key_value: head size 64, 96 or 128",
          called("quantize_key_value", **head_size_80("quantize_key_value", "key", "value", "key_output",
                                                      "value_output")),
          "RuntimeError", [HEAD_DIM, f"key {SERVED}"]),
    Check("quantize_key_value: a float32 or float16 key",
          called("quantize_key_value", key=lambda: z(1, 2, 3, 64, dtype=F64), value=lambda: z(1, 2, 3, 64, dtype=F64)),
          "RuntimeError", [DTYPE, f"key {FLOAT_TYPES} a 4-D Double tensor of shape [1, 2, 3, 64]"]),
    Check("quantize_key_value: codes to decode",
          called("quantize_key_value", key=lambda: z(1, 2, 3, 64, dtype=U8), value=lambda: z(1, 2, 3, 64, dtype=U8),
                 key_output=lambda: z(1, 2, 3, 64), value_output=lambda: z(1, 2, 3, 64)), "RuntimeError",
          [DTYPE, f"key {FLOAT_TYPES} a 4-D Byte tensor of shape [1, 2, 3, 64]; dequantize_key_value decodes uint8 key "
                  "and value into float32 or float16 key_output and value_output"]),
    Check("quantize_key_value: a value_output of fp8 cache codes",
          called("quantize_key_value", value_output=lambda: z(1, 2, 3, 64, dtype=F16)), "RuntimeError",
          [BYTE_HALF, f"value_output {CODES} a 4-D Half tensor of shape [1, 2, 3, 64]"]),
    Check("quantize_key_value: a key_output of fp8 cache codes",
          called("quantize_key_value", key_output=lambda: z(1, 2, 3, 64)), "RuntimeError",
          [BYTE_FLOAT, f"key_output {CODES} a 4-D Float tensor of shape [1, 2, 3, 64]"]),
    Check("quantize_key_value: a key on the XPU device", called("quantize_key_value", key=lambda: host(1, 2, 3, 64)),
          "RuntimeError", ["key must be a XPU tensor",
                           "key must be a XPU tensor, got a 4-D Float tensor of shape [1, 2, 3, 64] on cpu"]),
    Check("quantize_key_value: a value_output on the key's device",
          called("quantize_key_value", value_output=lambda: host(1, 2, 3, 64, dtype=U8)), "RuntimeError",
          ["key and value_output must be on the same XPU device, got xpu:0 and cpu",
           "value_output must be on key's device (xpu:0), got a 4-D Byte tensor of shape [1, 2, 3, 64] on cpu"]),
    Check("quantize_key_value: a key_output of no more than four dimensions",
          called("quantize_key_value", key_output=lambda: z(1, 2, 3, 64, 1, dtype=U8)), "RuntimeError",
          ["key_output must be a four-dimensional tensor, got 5 dimensions"]),
    Check("quantize_key_value: a key_output with a contiguous last dimension",
          called("quantize_key_value", key_output=lambda: z(1, 2, 3, 128, dtype=U8)[..., ::2]), "RuntimeError",
          ["key_output must have a contiguous last dimension",
           "key_output must have a contiguous last dimension, got a 4-D Byte non-contiguous tensor of shape "
           "[1, 2, 3, 64] and strides [768, 384, 128, 2] on xpu:0"]),
    Check("quantize_key_value: a key_output with rows aligned to 16 bytes",
          called("quantize_key_value", key_output=lambda: z(1, 2, 3, 65, dtype=U8)[..., 1:]), "RuntimeError",
          ["key_output must have rows aligned to 16 bytes",
           "key_output must have rows aligned to 16 bytes, got a 4-D Byte non-contiguous tensor of shape "
           "[1, 2, 3, 64] and strides [390, 195, 65, 1] whose data starts 1 bytes past a 16-byte boundary on xpu:0"]),
    Check("quantize_key_value: a key_output that does not overlap itself",
          called("quantize_key_value", key_output=overlapping(U8)), "RuntimeError",
          ["key_output must not overlap itself",
           "key_output must not overlap itself, got a 4-D Byte non-contiguous tensor of shape [1, 2, 3, 64] and "
           "strides [96, 48, 16, 1] on xpu:0"]),
    Check("quantize_key_value: key_output and value_output apart",
          Aliased("quantize_key_value", "value_output", lambda arguments: arguments["key_output"]), "RuntimeError",
          ["key_output and value_output must not share memory",
           "key_output and value_output must not share memory, got a 4-D Byte tensor of shape [1, 2, 3, 64] and "
           "strides [384, 192, 64, 1] over bytes [0, 384) and a 4-D Byte tensor of shape [1, 2, 3, 64] and strides "
           "[384, 192, 64, 1] over bytes [0, 384) of one storage"]),
    Check("quantize_key_value: key_output apart from key",
          Aliased("quantize_key_value", "key_output", bytes_of("key")), "RuntimeError",
          ["key_output and key must not share memory",
           "key_output and key must not share memory, got a 4-D Byte non-contiguous tensor of shape [1, 2, 3, 64] "
           "and strides [1536, 768, 256, 1] over bytes [0, 1344) and a 4-D Float tensor of shape [1, 2, 3, 64] and "
           "strides [384, 192, 64, 1] over bytes [0, 1536) of one storage"]),
    Check("quantize_key_value: key_output apart from value",
          Aliased("quantize_key_value", "key_output", bytes_of("value")), "RuntimeError",
          ["key_output and value must not share memory",
           "key_output and value must not share memory, got a 4-D Byte non-contiguous tensor of shape [1, 2, 3, 64] "
           "and strides [1536, 768, 256, 1] over bytes [0, 1344) and a 4-D Float tensor of shape [1, 2, 3, 64] and "
           "strides [384, 192, 64, 1] over bytes [0, 1536) of one storage"]),
    Check("quantize_key_value: value_output apart from key",
          Aliased("quantize_key_value", "value_output", bytes_of("key")), "RuntimeError",
          ["value_output and key must not share memory",
           "value_output and key must not share memory, got a 4-D Byte non-contiguous tensor of shape [1, 2, 3, 64] "
           "and strides [1536, 768, 256, 1] over bytes [0, 1344) and a 4-D Float tensor of shape [1, 2, 3, 64] and "
           "strides [384, 192, 64, 1] over bytes [0, 1536) of one storage"]),
    Check("quantize_key_value: value_output apart from value",
          Aliased("quantize_key_value", "value_output", bytes_of("value")), "RuntimeError",
          ["value_output and value must not share memory",
           "value_output and value must not share memory, got a 4-D Byte non-contiguous tensor of shape "
           "[1, 2, 3, 64] and strides [1536, 768, 256, 1] over bytes [0, 1344) and a 4-D Float tensor of shape "
           "[1, 2, 3, 64] and strides [384, 192, 64, 1] over bytes [0, 1536) of one storage"]),
    # ---- dequantize_key_value: the outputs' type relation, the same sizes, the launcher by the outputs' type ------
    Check("dequantize_key_value: key_output and value_output of one element type",
          called("dequantize_key_value", value_output=lambda: z(1, 2, 3, 64, dtype=F16)), "RuntimeError",
          ["key_output.scalar_type() == value_output.scalar_type()",
           "key_output and value_output must be of one element type, got Float and Half"]),
    Check("dequantize_key_value: a key of four dimensions",
          called("dequantize_key_value", key=lambda: z(1, 2, 3, dtype=U8)), "IndexError",
          [DIMENSION_3, f"key {FOUR} a 3-D Byte tensor of shape [1, 2, 3]"]),
    Check("dequantize_key_value: codes and outputs of two numbers of positions",
          called("dequantize_key_value", key=lambda: z(1, 2, 8, 64, dtype=U8), value=lambda: z(1, 2, 8, 64, dtype=U8)),
          "RuntimeError",
          [cache_sizes(2, "seq_len"), "key, value, key_output and value_output must have one number of positions "
                                      "(size(2)), got 8, 8, 3 and 3"]),
    Check("dequantize_key_value: head size 64, 96 or 128",
          called("dequantize_key_value", **head_size_80("dequantize_key_value", "key", "value", "key_output",
                                                        "value_output")),
          "RuntimeError", [HEAD_DIM, f"key {SERVED}"]),
    Check("dequantize_key_value: a float32 or float16 key_output",
          called("dequantize_key_value", key_output=lambda: z(1, 2, 3, 64, dtype=BF16),
                 value_output=lambda: z(1, 2, 3, 64, dtype=BF16)),
          "RuntimeError", [DTYPE, f"key_output {FLOAT_TYPES} a 4-D BFloat16 tensor of shape [1, 2, 3, 64]"]),
    Check("dequantize_key_value: floats to encode",
          called("dequantize_key_value", key=lambda: z(1, 2, 3, 64), value=lambda: z(1, 2, 3, 64),
                 key_output=lambda: z(1, 2, 3, 64, dtype=U8), value_output=lambda: z(1, 2, 3, 64, dtype=U8)),
          "RuntimeError",
          [DTYPE, f"key_output {FLOAT_TYPES} a 4-D Byte tensor of shape [1, 2, 3, 64]; quantize_key_value encodes "
                  "float32 or float16 key and value into uint8 key_output and value_output"]),
    Check("dequantize_key_value: a value of fp8 cache codes",
          called("dequantize_key_value", value=lambda: z(1, 2, 3, 64, dtype=F16)), "RuntimeError",
          [BYTE_HALF, f"value {CODES} a 4-D Half tensor of shape [1, 2, 3, 64]"]),
    Check("dequantize_key_value: a key of fp8 cache codes",
          called("dequantize_key_value", key=lambda: z(1, 2, 3, 64)), "RuntimeError",
          [BYTE_FLOAT, f"key {CODES} a 4-D Float tensor of shape [1, 2, 3, 64]"]),
    Check("dequantize_key_value: a value_output with a contiguous last dimension",
          called("dequantize_key_value", value_output=lambda: z(1, 2, 3, 128)[..., ::2]), "RuntimeError",
          ["value_output must have a contiguous last dimension",
           "value_output must have a contiguous last dimension, got a 4-D Float non-contiguous tensor of shape "
           "[1, 2, 3, 64] and strides [768, 384, 128, 2] on xpu:0"]),
    Check("dequantize_key_value: a value_output with rows aligned to 16 bytes",
          called("dequantize_key_value", value_output=lambda: z(1, 2, 3, 65)[..., 1:]), "RuntimeError",
          ["value_output must have rows aligned to 16 bytes",
           "value_output must have rows aligned to 16 bytes, got a 4-D Float non-contiguous tensor of shape "
           "[1, 2, 3, 64] and strides [390, 195, 65, 1] whose data starts 4 bytes past a 16-byte boundary on xpu:0"]),
    Check("dequantize_key_value: a value_output that does not overlap itself",
          called("dequantize_key_value", value_output=overlapping(torch.float32)), "RuntimeError",
          ["value_output must not overlap itself",
           "value_output must not overlap itself, got a 4-D Float non-contiguous tensor of shape [1, 2, 3, 64] and "
           "strides [24, 12, 4, 1] on xpu:0"]),
    # ---- query_key_fp8_matmul --------------------------------------------------------------------------------------
    Check("query_key_fp8_matmul: a key of four dimensions",
          called("query_key_fp8_matmul", key=lambda: z(1, 2, 5, dtype=U8)), "IndexError",
          [DIMENSION_3, f"key {FOUR} a 3-D Byte tensor of shape [1, 2, 5]"]),
    Check("query_key_fp8_matmul: query and key of one batch size",
          called("query_key_fp8_matmul", key=lambda: z(2, 2, 5, 64, dtype=U8)), "RuntimeError",
          ["query.size(0) == key.size(0)", "query and key must have one batch size (size(0)), got 1 and 2"]),
    Check("query_key_fp8_matmul: query and key of one head size",
          called("query_key_fp8_matmul", key=lambda: z(1, 2, 5, 128, dtype=U8)), "RuntimeError",
          ["query.size(3) == key.size(3)", "query and key must have one head size (size(3)), got 64 and 128"]),
    Check("query_key_fp8_matmul: a key of a head size the kernels are not built for",
          called("query_key_fp8_matmul", key=lambda: z(1, 2, 5, 80, dtype=U8)), "RuntimeError",
          ["query.size(3) == key.size(3)", "key must have query's head size (size(3), 64), got 80"]),
    Check("query_key_fp8_matmul: a key with heads",
          called("query_key_fp8_matmul", key=lambda: z(1, 0, 5, 64, dtype=U8)), "RuntimeError",
          [GROUPING, "key must have at least one head (size(1)), got 0"]),
    Check("query_key_fp8_matmul: query heads a multiple of key heads",
          called("query_key_fp8_matmul", query=lambda: z(1, 3, 1, 64)), "RuntimeError",
          [GROUPING, "query.size(1) must be a multiple of key.size(1), got 3 and 2"]),
    Check("query_key_fp8_matmul: a query of [bsz, rows, heads, head_dim]",
          called("query_key_fp8_matmul", query=lambda: z(1, 1, 8, 64)), "RuntimeError",
          [GROUPING, f"query must have a multiple of key's number of heads (size(1), 2), got 1; its size(2) (8) is "
                     f"one, {SWAPPED}"]),
    Check("query_key_fp8_matmul: a key of [bsz, keys, num_kv_heads, head_dim]",
          called("query_key_fp8_matmul", query=lambda: z(1, 8, 1, 64), key=lambda: z(1, 10, 2, 64, dtype=U8)),
          "RuntimeError",
          [GROUPING, f"key must be {CACHES}, got [1, 10, 2, 64]: its size(2) (2) divides query's number of heads "
                     "(size(1), 8) and its size(1) (10) does not, as for a [bsz, keys, num_kv_heads, head_dim] key: "
                     "pass key.transpose(1, 2)"]),
    # The cache's codes where the query goes and the query where the cache goes, refused by whichever check
    # they break first.
    *[Check(f"query_key_fp8_matmul: query and key in each other's places, {heads} key heads",
            called("query_key_fp8_matmul", query=lambda heads=heads: z(1, heads, 5, 64, dtype=U8),
                   key=lambda: z(1, 8, 1, 64)), "RuntimeError",
            [first, "query must be a float32 or float16 tensor and key a uint8 tensor of fp8 cache codes, got a 4-D "
                    f"Byte tensor of shape [1, {heads}, 5, 64] and a 4-D Float tensor of shape [1, 8, 1, 64]: "
                    f"{IN_EACH_OTHERS_PLACES}"])
      for heads, first in ((2, GROUPING), (8, "input_size == 1"))],
    Check("query_key_fp8_matmul: one query row", called("query_key_fp8_matmul", query=lambda: z(1, 2, 3, 64)),
          "RuntimeError", ["input_size == 1", "query must have one row (size(2)), got 3; sdp_fp8 serves several query "
                                              "rows over fp8 caches"]),
    Check("query_key_fp8_matmul: as many query rows as keys",
          called("query_key_fp8_matmul", query=lambda: z(1, 2, 5, 64)), "RuntimeError",
          ["input_size == 1", "query must have one row (size(2)), got 5; sdp_fp8_causal serves as many query rows as "
                              "keys (5) over fp8 caches"]),
    Check("query_key_fp8_matmul: head size 64, 96 or 128",
          called("query_key_fp8_matmul", **head_size_80("query_key_fp8_matmul", "query", "key")),
          "RuntimeError", [HEAD_DIM, f"query {SERVED}"]),
    Check("query_key_fp8_matmul: a float32 or float16 query",
          called("query_key_fp8_matmul", query=lambda: z(1, 2, 1, 64, dtype=BF16)), "RuntimeError",
          [DTYPE, f"query {FLOAT_TYPES} a 4-D BFloat16 tensor of shape [1, 2, 1, 64]"]),
    Check("query_key_fp8_matmul: a key of fp8 cache codes",
          called("query_key_fp8_matmul", key=lambda: z(1, 2, 5, 64, dtype=F16)), "RuntimeError",
          [BYTE_HALF, f"key {CODES} a 4-D Half tensor of shape [1, 2, 5, 64]"]),
    Check("query_key_fp8_matmul: a query on the XPU device",
          called("query_key_fp8_matmul", query=lambda: host(1, 2, 1, 64)), "RuntimeError",
          ["query must be a XPU tensor",
           "query must be a XPU tensor, got a 4-D Float tensor of shape [1, 2, 1, 64] on cpu"]),
    Check("query_key_fp8_matmul: a key on the query's device",
          called("query_key_fp8_matmul", key=lambda: host(1, 2, 5, 64, dtype=U8)), "RuntimeError",
          ["query and key must be on the same XPU device, got xpu:0 and cpu",
           "key must be on query's device (xpu:0), got a 4-D Byte tensor of shape [1, 2, 5, 64] on cpu"]),
    Check("query_key_fp8_matmul: a query of no more than four dimensions",
          called("query_key_fp8_matmul", query=lambda: z(1, 2, 1, 64, 1)), "RuntimeError",
          ["query must be a four-dimensional tensor, got 5 dimensions"]),
    # ---- attn_value_fp8_matmul -------------------------------------------------------------------------------------
    Check("attn_value_fp8_matmul: an attn of four dimensions",
          called("attn_value_fp8_matmul", attn=lambda: z(1, 2, 5)), "IndexError",
          [DIMENSION_3, f"attn {FOUR} a 3-D Float tensor of shape [1, 2, 5]"]),
    Check("attn_value_fp8_matmul: a value of four dimensions",
          called("attn_value_fp8_matmul", value=lambda: z(1, 2, 5, dtype=U8)), "IndexError",
          [DIMENSION_3, f"value {FOUR} a 3-D Byte tensor of shape [1, 2, 5]"]),
    Check("attn_value_fp8_matmul: attn and value of one batch size",
          called("attn_value_fp8_matmul", value=lambda: z(2, 2, 5, 64, dtype=U8)), "RuntimeError",
          ["attn.size(0) == value.size(0)", "attn and value must have one batch size (size(0)), got 1 and 2"]),
    Check("attn_value_fp8_matmul: attn and value of one number of keys",
          called("attn_value_fp8_matmul", value=lambda: z(1, 2, 6, 64, dtype=U8)), "RuntimeError",
          ["attn.size(3) == value.size(2)",
           "attn and value must have one number of keys (attn.size(3) and value.size(2)), got 5 and 6"]),
    Check("attn_value_fp8_matmul: a value of [bsz, keys, num_kv_heads, head_dim]",
          called("attn_value_fp8_matmul", attn=lambda: z(1, 8, 1, 10), value=lambda: z(1, 10, 2, 64, dtype=U8)),
          "RuntimeError",
          ["attn.size(3) == value.size(2)",
           f"value must be {CACHES}, got [1, 10, 2, 64]: its size(1) (10) is attn's number of keys (size(3)) and its "
           "size(2) (2) divides attn's number of heads (size(1), 8), as for a [bsz, keys, num_kv_heads, head_dim] "
           "value: pass value.transpose(1, 2)"]),
    Check("attn_value_fp8_matmul: attn and value in each other's places",
          called("attn_value_fp8_matmul", attn=lambda: z(1, 2, 5, 64, dtype=U8), value=lambda: z(1, 8, 1, 5)),
          "RuntimeError",
          ["attn.size(3) == value.size(2)",
           "attn must be a float32 or float16 tensor and value a uint8 tensor of fp8 cache codes, got a 4-D Byte "
           f"tensor of shape [1, 2, 5, 64] and a 4-D Float tensor of shape [1, 8, 1, 5]: {IN_EACH_OTHERS_PLACES}"]),
    Check("attn_value_fp8_matmul: a value with heads",
          called("attn_value_fp8_matmul", value=lambda: z(1, 0, 5, 64, dtype=U8)), "RuntimeError",
          [GROUPING, "value must have at least one head (size(1)), got 0"]),
    Check("attn_value_fp8_matmul: attn heads a multiple of value heads",
          called("attn_value_fp8_matmul", attn=lambda: z(1, 3, 1, 5)), "RuntimeError",
          [GROUPING, "attn.size(1) must be a multiple of value.size(1), got 3 and 2"]),
    Check("attn_value_fp8_matmul: one attn row", called("attn_value_fp8_matmul", attn=lambda: z(1, 2, 2, 5)),
          "RuntimeError", ["input_size == 1", "attn must have one row (size(2)), got 2; sdp_fp8 serves several query "
                                              "rows over fp8 caches"]),
    Check("attn_value_fp8_matmul: head size 64, 96 or 128",
          called("attn_value_fp8_matmul", **head_size_80("attn_value_fp8_matmul", "value")),
          "RuntimeError", [HEAD_DIM, f"value {SERVED}"]),
    Check("attn_value_fp8_matmul: a float32 or float16 attn",
          called("attn_value_fp8_matmul", attn=lambda: z(1, 2, 1, 5, dtype=BF16)), "RuntimeError",
          [DTYPE, f"attn {FLOAT_TYPES} a 4-D BFloat16 tensor of shape [1, 2, 1, 5]"]),
    Check("attn_value_fp8_matmul: a value of fp8 cache codes",
          called("attn_value_fp8_matmul", value=lambda: z(1, 2, 5, 64, dtype=F16)), "RuntimeError",
          [BYTE_HALF, f"value {CODES} a 4-D Half tensor of shape [1, 2, 5, 64]"]),
    Check("attn_value_fp8_matmul: an attn on the XPU device",
          called("attn_value_fp8_matmul", attn=lambda: host(1, 2, 1, 5)), "RuntimeError",
          ["attn must be a XPU tensor",
           "attn must be a XPU tensor, got a 4-D Float tensor of shape [1, 2, 1, 5] on cpu"]),
    Check("attn_value_fp8_matmul: a value on the attn's device",
          called("attn_value_fp8_matmul", value=lambda: host(1, 2, 5, 64, dtype=U8)), "RuntimeError",
          ["attn and value must be on the same XPU device, got xpu:0 and cpu",
           "value must be on attn's device (xpu:0), got a 4-D Byte tensor of shape [1, 2, 5, 64] on cpu"]),
    Check("attn_value_fp8_matmul: a value of no more than four dimensions",
          called("attn_value_fp8_matmul", value=lambda: z(1, 2, 5, 64, 1, dtype=U8)), "RuntimeError",
          ["value must be a four-dimensional tensor, got 5 dimensions"]),
]
