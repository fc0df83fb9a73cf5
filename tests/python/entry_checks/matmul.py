"""The checks of bmm and get_moe_indexes, in the order each entry makes them."""
import torch

from entry_checks.calls import F16, F64, I32, I64, Check, called, z
from entry_checks.norms import RANGE
from entry_checks.rwkv import BEYOND, LARGE, Sharing

NO_MATCH = "Input tensors dimensions do not match for batch multiplication"
OVERLAP = ("unsupported operation: some elements of the input tensor and the written-to tensor refer to a single "
           "memory location. Please clone() the tensor before performing the operation.")
MOE = "selected_experts must be a contiguous two-dimensional int32 tensor [rows, k], got"


def c_is_a(_):
    """A square product written over its own A."""
    a = z(1, 2, 2)
    return dict(A=a, B=z(1, 2, 2), C=a)


def c_within_b(_):
    """C over the last two rows of B."""
    storage = z(16)
    return dict(B=storage[:12].view(1, 3, 4), C=storage[4:12].view(1, 2, 4))


def moe(**changes):
    return called("get_moe_indexes", **changes)


CHECKS = [
    # bmm
    Check("bmm: A, B and C on the XPU device", called("bmm", B=lambda: torch.zeros(1, 3, 4)), "RuntimeError",
          ["B must be a XPU tensor",
           "B must be a XPU tensor, got a 3-D Float tensor of shape [1, 3, 4] on cpu"]),
    Check("bmm: contiguous A, B and C", called("bmm", C=lambda: z(1, 4, 2).transpose(1, 2)), "RuntimeError",
          ["C must be contiguous",
           "C must be contiguous, got a 3-D Float non-contiguous tensor of shape [1, 2, 4] and strides [8, 1, 2] on "
           "xpu:0"]),
    Check("bmm: three-dimensional A and B", called("bmm", B=lambda: z(3, 4)), "RuntimeError",
          ["Input tensors must have 3 dimensions",
           "B must be a three-dimensional tensor [b, k, n], got a 2-D Float tensor of shape [3, 4]"]),
    # Two of A, B and C that agree on a size point at the third.
    Check("bmm: A and B of one batch size", called("bmm", B=lambda: z(2, 3, 4)), "RuntimeError",
          [NO_MATCH, "B must have the batch size b (size(0)) of A and C, 1, got 2"]),
    Check("bmm: A and B of one batch size, A's differing", called("bmm", A=lambda: z(2, 2, 3)), "RuntimeError",
          [NO_MATCH, "A must have the batch size b (size(0)) of B and C, 1, got 2"]),
    Check("bmm: A and B of one batch size, all three differing",
          called("bmm", B=lambda: z(2, 3, 4), C=lambda: z(3, 2, 4)), "RuntimeError",
          [NO_MATCH, "A, B and C must have one batch size b (size(0)), got 1, 2 and 3"]),
    Check("bmm: A's columns B's rows", called("bmm", B=lambda: z(1, 5, 4)), "RuntimeError",
          [NO_MATCH, "A and B must have one inner size k (A.size(2) and B.size(1)), got 3 and 5"]),
    Check("bmm: A's columns B's rows, B transposed", called("bmm", B=lambda: z(1, 4, 3)), "RuntimeError",
          [NO_MATCH, "B must have shape [b, k, n] = [1, 3, 4], A's k (A.size(2)) and C's n (C.size(2)), got [1, 4, 3]: "
                     "its last two sizes are swapped"]),
    Check("bmm: A's columns B's rows, A transposed", called("bmm", A=lambda: z(1, 3, 2)), "RuntimeError",
          [NO_MATCH, "A must have shape [b, m, k] = [1, 2, 3], C's m (C.size(1)) and B's k (B.size(1)), got [1, 3, 2]: "
                     "its last two sizes are swapped"]),
    Check("bmm: float32 A", called("bmm", A=lambda: z(1, 2, 3, dtype=F64)), "RuntimeError",
          ["expected scalar type Float but found Double", "A must be a float32 tensor, got a 3-D Double tensor of "
                                                          "shape [1, 2, 3]"]),
    Check("bmm: float32 B", called("bmm", B=lambda: z(1, 3, 4, dtype=F16)), "RuntimeError",
          ["expected scalar type Float but found Half", "B must be a float32 tensor, got a 3-D Half tensor of shape "
                                                        "[1, 3, 4]"]),
    Check("bmm: float32 C", called("bmm", C=lambda: z(1, 2, 4, dtype=I32)), "RuntimeError",
          ["expected scalar type Float but found Int", "C must be a float32 tensor, got a 3-D Int tensor of shape "
                                                       "[1, 2, 4]"]),
    Check("bmm: C [b, m, n]", called("bmm", C=lambda: z(1, 4, 2)), "RuntimeError",
          ["bmm: C must have the shape [b, m, n] = [1, 2, 4] of the product of A [1, 2, 3] and B [1, 3, 4], got "
           "[1, 4, 2]", "C must have the m of A (A.size(1)) and the n of B (B.size(2)) as its size(1) and size(2), 2 "
                        "and 4, got 4 and 2: its last two sizes are swapped"]),
    Check("bmm: C [b, m, n], C's batch size", called("bmm", C=lambda: z(2, 2, 4)), "RuntimeError",
          ["bmm: C must have the shape [b, m, n] = [1, 2, 4] of the product of A [1, 2, 3] and B [1, 3, 4], got "
           "[2, 2, 4]", "C must have the batch size b of A and B (size(0)) as its size(0), 1, got 2"]),
    Check("bmm: C apart from A", Sharing("bmm", c_is_a), "RuntimeError",
          [OVERLAP, "C and A must not share memory, got C of shape [1, 2, 2] and A of shape [1, 2, 2] over the same "
                    "elements"]),
    Check("bmm: C apart from B", Sharing("bmm", c_within_b), "RuntimeError",
          [OVERLAP, "C and B must not share memory, got C of shape [1, 2, 4] and B of shape [1, 3, 4] that overlap"]),
    Check("bmm: C's rows within a launch", called("bmm", A=lambda: z(65536, 65536, 0), B=lambda: z(65536, 0, 0),
                                                 C=lambda: z(65536, 65536, 0)), "RuntimeError",
          [RANGE, "C.size(0) * C.size(1) must be at most 2147483647, got 4294967296"]),
    # get_moe_indexes
    Check("get_moe_indexes: two-dimensional selected_experts", moe(selected_experts=lambda: torch.zeros(4, dtype=I32)),
          "RuntimeError", ["selected_experts.dim() == 2", f"{MOE} a 1-D Int tensor of shape [4]"]),
    Check("get_moe_indexes: contiguous selected_experts",
          moe(selected_experts=lambda: torch.zeros(3, 2, dtype=I32).t()), "RuntimeError",
          ["selected_experts.is_contiguous()", f"{MOE} a 2-D Int non-contiguous tensor of shape [2, 3] and strides "
                                               "[1, 2]"]),
    Check("get_moe_indexes: int32 selected_experts", moe(selected_experts=lambda: torch.zeros(2, 2, dtype=I64)),
          "RuntimeError", ["expected scalar type Int but found Long", f"{MOE} a 2-D Long tensor of shape [2, 2]"]),
    Check("get_moe_indexes: a non-negative n", moe(n=-1), "ValueError",
          ["vector too long", "n must be a non-negative number of experts, got -1"]),
    Check("get_moe_indexes: selected_experts in host memory", moe(selected_experts=lambda: z(2, 2, dtype=I32)),
          "RuntimeError", ["selected_experts must be in host memory, got a tensor on xpu:0",
                           "selected_experts is a 2-D Int tensor of shape [2, 2] on xpu:0: pass "
                           "selected_experts.cpu()"]),
    Check("get_moe_indexes: rows within 32 bits", moe(selected_experts=lambda: torch.zeros(LARGE, 0, dtype=I32)),
          "RuntimeError", [f"selected_experts.size(0) is 2147483648, {BEYOND}"]),
    Check("get_moe_indexes: slots within 32 bits", moe(selected_experts=lambda: torch.zeros(0, LARGE, dtype=I32)),
          "RuntimeError", [f"selected_experts.size(1) is 2147483648, {BEYOND}"]),
    # Rows of distinct ids, as a top-k choice gives, point at n; a negative id, or a row naming an expert twice, at
    # selected_experts.
    Check("get_moe_indexes: expert ids in 0 .. n - 1",
          moe(selected_experts=lambda: torch.tensor([[0, 1], [4, 2]], dtype=I32)), "RuntimeError",
          ["selected_experts holds expert id 4 at row 1, slot 0, outside 0 .. n - 1 for n = 4",
           "n must be more than selected_experts' largest expert id, 4 at row 1, slot 0, got 4"]),
    Check("get_moe_indexes: expert ids in 0 .. n - 1, negative",
          moe(selected_experts=lambda: torch.tensor([[0, -1], [2, 3]], dtype=I32)), "RuntimeError",
          ["selected_experts holds expert id -1 at row 0, slot 1, outside 0 .. n - 1 for n = 4",
           "selected_experts must hold expert ids from 0 to n - 1 (3), got -1 at row 0, slot 1: no expert has a "
           "negative id"]),
    Check("get_moe_indexes: expert ids in 0 .. n - 1, a row repeating one",
          moe(selected_experts=lambda: torch.tensor([[1, 2], [9, 9]], dtype=I32)), "RuntimeError",
          ["selected_experts holds expert id 9 at row 1, slot 0, outside 0 .. n - 1 for n = 4",
           "n and selected_experts must agree, n above every expert id, got n = 4 and id 9 at row 1, slot 0: n is too "
           "small, or selected_experts is no choice of distinct experts, its row 1 naming expert 9 more than once"]),
]
