"""`get_moe_indexes`: for every expert, the slots and rows at which rows chose it, against a Python loop over
the choices and the invariants of the result; the refusals in their order, and those of tensors and ids it
would otherwise read or index outside of."""
import pytest
import torch

import morvex


def int32(rows):
    return torch.tensor(rows, dtype=torch.int32)


def loop_reference(selected, n):
    """The slots and the rows of each expert's occurrences, in row-major order."""
    slots, rows = [[] for _ in range(n)], [[] for _ in range(n)]
    for i, choices in enumerate(selected.tolist()):
        for j, expert in enumerate(choices):
            slots[expert].append(j)
            rows[expert].append(i)
    return [slots, rows]


EXAMPLES = [
    ([[1, 0], [1, 2]], 3, [[[1], [0, 0], [1]], [[0], [0, 1], [1]]]),
    ([[2, 2]], 3, [[[], [], [0, 1]], [[], [], [0, 0]]]),  # a row choosing one expert twice is listed twice
    ([[0, 1]], 4, [[[0], [1], [], []], [[0], [0], [], []]]),  # experts no row chose have empty lists
]


@pytest.mark.parametrize("selected, n, expected", EXAMPLES)
def test_examples(selected, n, expected):
    assert morvex.get_moe_indexes(int32(selected), n) == expected


@pytest.mark.parametrize("shape", [(0, 2), (3, 0)])
@pytest.mark.parametrize("n", [0, 4])
def test_no_choices_give_empty_lists(shape, n):
    assert morvex.get_moe_indexes(torch.zeros(shape, dtype=torch.int32), n) == [[[] for _ in range(n)]] * 2


@pytest.mark.parametrize("rows, k, n", [(1, 2, 8), (512, 2, 8), (37, 6, 5), (100, 1, 64)])
def test_random_choices_match_the_loop(rows, k, n):
    selected = torch.randint(0, n, (rows, k), dtype=torch.int32, generator=torch.Generator().manual_seed(rows))
    result = morvex.get_moe_indexes(selected, n)
    assert result == loop_reference(selected, n)
    slots, row_lists = result
    assert len(slots) == len(row_lists) == n
    assert sum(map(len, slots)) == rows * k
    assert all(len(s) == len(r) for s, r in zip(slots, row_lists))
    assert all(r == sorted(r) for r in row_lists)


# The entry's checks: (case, tensor, n, error type, message the first line holds), in the order of the checks.
ENTRY_CHECKS = [
    ("three dimensions first", torch.zeros(2, 3, 4, dtype=torch.int64).transpose(0, 2), -1, RuntimeError,
     "selected_experts.dim() == 2"),
    ("one dimension", torch.zeros(4, dtype=torch.int32), 2, RuntimeError, "selected_experts.dim() == 2"),
    ("transposed view", torch.zeros(3, 2, dtype=torch.int32).t(), 2, RuntimeError,
     "selected_experts.is_contiguous()"),
    ("int64 before the count", torch.zeros(2, 2, dtype=torch.int64), -1, RuntimeError,
     "expected scalar type Int but found Long"),
    ("negative count", int32([[0, 1]]), -1, ValueError, "vector too long"),
]

# The checks this system adds: (case, tensor, n, message the first line holds).
ADDED_CHECKS = [
    ("id of n", int32([[0, 1], [3, 2]]), 3,
     "selected_experts holds expert id 3 at row 1, slot 0, outside 0 .. n - 1 for n = 3"),
    ("negative id", int32([[0, 1], [2, -1]]), 3,
     "selected_experts holds expert id -1 at row 1, slot 1, outside 0 .. n - 1 for n = 3"),
    ("any id with no experts", int32([[0]]), 0,
     "selected_experts holds expert id 0 at row 0, slot 0, outside 0 .. n - 1 for n = 0"),
    ("device memory", torch.zeros(2, 2, dtype=torch.int32, device="xpu"), 3,
     "selected_experts must be in host memory, got a tensor on xpu:0"),
    ("rows beyond 32 bits", torch.zeros(2 ** 31, 0, dtype=torch.int32), 2,
     "selected_experts.size(0) is 2147483648, above the largest size 2147483647 this operator takes"),
    ("choices beyond 32 bits", torch.zeros(0, 2 ** 31, dtype=torch.int32), 2,
     "selected_experts.size(1) is 2147483648, above the largest size 2147483647 this operator takes"),
]


@pytest.mark.parametrize("selected, n, error_type, message",
                         [c[1:] for c in ENTRY_CHECKS] + [(*c[1:3], RuntimeError, c[3]) for c in ADDED_CHECKS],
                         ids=[c[0] for c in ENTRY_CHECKS + ADDED_CHECKS])
def test_refusals_then_a_valid_call(selected, n, error_type, message):
    with pytest.raises(error_type) as error:
        morvex.get_moe_indexes(selected, n)
    assert message in str(error.value).splitlines()[0]
    assert morvex.get_moe_indexes(int32([[1, 0]]), 2) == [[[1], [0]], [[0], [0]]]


def test_an_expert_count_beyond_the_host_is_a_memory_error_naming_n():
    with pytest.raises(MemoryError) as error:
        morvex.get_moe_indexes(int32([[0, 1]]), 2**31 - 1)
    assert str(error.value).splitlines() == [
        "std::bad_alloc", "get_moe_indexes' result, two lists of n (2147483647) lists, is more than the host can hold"]


def test_a_float_count_is_not_an_integer():
    with pytest.raises(TypeError, match=r"^get_moe_indexes\(\): argument 'n' \(position 2\) must be an int, got float"):
        morvex.get_moe_indexes(int32([[0, 1]]), 2.0)


def test_a_contiguous_copy_of_a_transposed_view_is_read_row_major():
    view = int32([[0, 1, 2], [2, 1, 0]]).t()
    assert morvex.get_moe_indexes(view.contiguous(), 3) == loop_reference(view, 3)
