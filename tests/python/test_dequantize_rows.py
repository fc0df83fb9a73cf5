"""`dequantize_rows`: the rows of a q2_k or q4_k weight that an index tensor names, dequantised to float32,
against the oracle (exact: every value of these formats is a float32); its one launch, which the host does
not wait for; and the refused calls, each before anything is launched and leaving index and weight as they
were."""
import pytest
import torch

import morvex
import xpu_host
from oracle import formats as fmt

FORMATS = ["q2_k", "q4_k"]
WORK_ITEMS = {"q2_k": 64, "q4_k": 32}


def dequantize_rows(index, packed, qtype, state_size):
    """dequantize_rows on the CPU tensors index and packed; the result on the CPU and the launches."""
    xpu_host.clear_launch_log()
    rows = morvex.dequantize_rows(index.to("xpu"), packed.to("xpu"), qtype, state_size)
    launches = [(e["function"], e["global_range"], e["local_range"], e["waited"], e["name"])
                for e in xpu_host.launch_log() if e["file"] == "linear_xpu_kernel"]
    return rows.cpu(), launches


# Repeated and reordered entries; a single entry; 256 values per row (one work-group per entry) and more.
INDEXES = [
    ([[2, 0, 2], [4, 4, 1]], 256),
    ([[3]], 768),
    ([[0, 5], [5, 0], [1, 1]], 1024),
]


@pytest.mark.parametrize("entries, state_size", INDEXES)
@pytest.mark.parametrize("name", FORMATS)
def test_rows_are_gathered_and_dequantised(name, entries, state_size):
    weight_rows = 6
    packed = fmt.random_weight(name, weight_rows, state_size, seed=state_size)
    index = torch.tensor(entries, dtype=torch.int64)
    rows, launches = dequantize_rows(index, packed, fmt.QTYPE[name], state_size)
    assert rows.dtype == torch.float32 and rows.shape == (*index.shape, state_size)
    dense = fmt.dequantize(name, packed, weight_rows, state_size)
    assert torch.equal(rows.double(), dense[index])
    groups = index.numel() * state_size // 256
    items = WORK_ITEMS[name]
    assert launches == [(f"xpu_dequantize_rows_kernel_{name}", [items * groups], [items], False, "dpcpp_kernel")]


@pytest.mark.parametrize("name", FORMATS)
def test_an_empty_index_gives_an_empty_result(name):
    packed = fmt.random_weight(name, 2, 256)
    rows, _ = dequantize_rows(torch.zeros(0, 3, dtype=torch.int64), packed, fmt.QTYPE[name], 256)
    assert rows.shape == (0, 3, 256) and rows.dtype == torch.float32


def refusal(index, packed, qtype, state_size, error_type=RuntimeError):
    with pytest.raises(error_type) as error:
        dequantize_rows(index, packed, qtype, state_size)
    assert not [e for e in xpu_host.launch_log() if e["file"] == "linear_xpu_kernel"]
    return str(error.value).splitlines()[0]


@pytest.mark.parametrize("qtype", [21, 26, 28, 2, 0])
def test_other_formats_are_refused(qtype):
    packed = fmt.random_weight("q4_k", 2, 256)
    assert refusal(torch.zeros(1, 1, dtype=torch.int64), packed, qtype, 256) == \
        f"dequantize_rows serves q2_k (23) and q4_k (27) weights, got qtype {qtype}"


@pytest.mark.parametrize("state_size, message", [
    (96, "96 must be a multiple of 64"),
    (320, "320 must be a multiple of 256"),  # rows would not be whole blocks
    (0, "dequantize_rows: state_size must be positive, got 0"),
])
@pytest.mark.parametrize("name", FORMATS)
def test_row_lengths_that_are_not_whole_blocks_are_refused(name, state_size, message):
    packed = fmt.random_weight(name, 4, 256)
    assert refusal(torch.zeros(1, 2, dtype=torch.int64), packed, fmt.QTYPE[name], state_size) == message


@pytest.mark.parametrize("entry", [-1, 4, 2 ** 32 + 1])
@pytest.mark.parametrize("name", FORMATS)
def test_entries_outside_the_weight_are_refused(name, entry):
    packed = fmt.random_weight(name, 4, 512)  # 4 rows of 512 values
    index = torch.tensor([[0, 3], [entry, 1]], dtype=torch.int64)
    assert refusal(index, packed, fmt.QTYPE[name], 512) == \
        f"dequantize_rows: index entries must lie in [0, 4), the rows of the weight, got {entry}"


# (format, weight rows, their length, state_size, index entries): a weight whose rows are not whole rows of
# state_size, which the kernels would read across row boundaries, is refused whatever rows the index names.
PART_ROWS = [
    ("q2_k", 256, 512, 768, [[0, 1, 169]]),  # 170 rows and two thirds
    ("q4_k", 4, 256, 768, [[0]]),
    ("q4_k", 5, 512, 1024, [[1, 0], [0, 1]]),
    ("q2_k", 3, 256, 512, [[0]]),
    ("q4_k", 3, 512, 1024, torch.zeros(0, 3, dtype=torch.int64)),  # an empty index
]


@pytest.mark.parametrize("name, weight_rows, length, state_size, entries", PART_ROWS)
def test_weights_of_part_of_a_row_are_refused(name, weight_rows, length, state_size, entries):
    packed = fmt.random_weight(name, weight_rows, length)
    assert refusal(torch.as_tensor(entries, dtype=torch.int64), packed, fmt.QTYPE[name], state_size) == (
        f"weight of qtype {fmt.QTYPE[name]} holds {weight_rows * length} elements, which is not a whole number of "
        f"rows of {state_size} elements")


# An index is read as its first size(0) x size(1) entries: one of more dimensions is refused unless those after
# the first two all have size 1 (then it holds just those entries and is read whole).
ADDED_CHECKS = [
    ([1, 3, 2], "q2_k"),  # was read as its first three entries, giving [1, 3, 512]
    ([2, 2, 2], "q4_k"),
    ([1, 1, 3], "q2_k"),
    ([2, 1, 1, 2], "q4_k"),
]


@pytest.mark.parametrize("shape, name", ADDED_CHECKS, ids=[str(shape) for shape, _ in ADDED_CHECKS])
def test_indexes_of_more_than_two_dimensions_are_refused(shape, name):
    packed = fmt.random_weight(name, 4, 512).to("xpu")
    index = (torch.arange(torch.Size(shape).numel()) % 4).reshape(shape).to("xpu")
    before = [index.cpu().clone(), packed.cpu().clone()]
    assert refusal(index, packed, fmt.QTYPE[name], 512) == (
        "dequantize_rows: the index (input) must be two-dimensional or have only dimensions of size 1 after its "
        f"first two, got shape {shape}")
    assert torch.equal(index.cpu(), before[0]) and torch.equal(packed.cpu(), before[1])


@pytest.mark.parametrize("shape", [[2, 3, 1], [2, 3, 1, 1], [1, 1, 1], [0, 3, 2]], ids=str)
@pytest.mark.parametrize("name", FORMATS)
def test_further_dimensions_of_size_one_are_read_whole(name, shape):
    packed = fmt.random_weight(name, 6, 256, seed=1)
    index = (torch.arange(torch.Size(shape).numel()) * 5 % 6).reshape(shape)
    rows, _ = dequantize_rows(index, packed, fmt.QTYPE[name], 256)
    assert rows.shape == (*shape[:2], 256)
    assert torch.equal(rows.double(), fmt.dequantize(name, packed, 6, 256)[index.reshape(shape[:2])])


# PyTorch's own errors: its typed data access and its size() of a missing dimension.
@pytest.mark.parametrize("index, error_type, message", [
    (torch.zeros(1, 1, dtype=torch.int32), RuntimeError, "expected scalar type Long but found Int"),
    (torch.zeros(3, dtype=torch.int64), IndexError, "Dimension out of range"),
], ids=["int32", "one dimension"])
def test_index_tensors_of_another_type_or_shape_are_refused(index, error_type, message):
    assert refusal(index, fmt.random_weight("q2_k", 2, 256), 23, 256, error_type).startswith(message)
