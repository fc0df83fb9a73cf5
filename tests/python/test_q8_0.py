"""q8_0 linear kernels: the one-row GEMV and the few-row kernel against a reference that follows their
order of operations in the element type, for both sub-group builds; the float32 block scales; the tiled
path of GPU kind 1; the launch log; the refused sizes. Every case runs in a worker process presenting the
GPU kind's device name.

The reference of the row kernels (`row_kernel_reference`) is shared by the tests of the other formats'
GEMV and few-row kernels. A kernel's lanes take the columns of a row in chunks (8 consecutive columns
for the 2x8 family, 16 columns of one block quarter for the 2x16 family); each chunk sums its products
in a fixed order, is scaled by its block's scale, and is added to its lane's running sum; the lanes' sums
meet in a halving tree. In float16 and bfloat16 every one of those operations rounds, so the order is part
of the result."""
import inspect

import pytest
import torch

import linear_cases
from linear_cases import result_of

from oracle import formats as fmt
from test_dequant import DEVICE_NAMES, TESTS

KINDS = list(DEVICE_NAMES)
DTYPES = {"float64": torch.float64, "float32": torch.float32, "float16": torch.float16,
          "bfloat16": torch.bfloat16}
UNIT_ROUNDOFF = {torch.float64: 2.0 ** -53, torch.float32: 2.0 ** -24, torch.float16: 2.0 ** -11,
                 torch.bfloat16: 2.0 ** -8}

def activation(rows, k, dtype, seed):
    """Standard normal input rows, rounded to the element type (the worker draws the same)."""
    generator = torch.Generator().manual_seed(seed)
    return torch.randn(rows, k, generator=generator, dtype=torch.float64).to(dtype)


def sub_group_size(kind):
    return 32 if kind == 0 else 16


# ---------------------------------------------------------------- reference of the row kernels

def chunks_2x8(k):
    """Columns of the k/8 chunks of a row, in summation order: chunk p is columns 8p .. 8p + 7."""
    return torch.arange(k).reshape(k // 8, 8)


def quarter_chunks(k, order):
    """Columns of the k/16 chunks of a row for the 2x16 family: chunk p is quarter p mod 4 of block
    p div 4, and `order(q)` lists, in summation order, the 16 positions within a block that quarter q
    covers."""
    return torch.tensor([[64 * block + position for position in order(q)]
                         for block in range(k // 64) for q in range(4)])


def row_kernel_reference(x, values, scales, dtype, group_size, chunks):
    """Outputs [m, n] of a row kernel, in `dtype` arithmetic (every product and sum rounded).

    x: [m, k] input in `dtype`; values: [n, k] weight values before the scale, exact in `dtype`;
    scales: [n, k/64] block scales already converted to `dtype`, or None when none applies;
    chunks: [P, C] columns of each chunk in summation order. Chunk p belongs to lane p mod group_size,
    which adds it in its step p div group_size."""
    x = x.to(dtype)
    values = values.to(dtype)
    count, width = chunks.shape
    products = x[:, None, chunks] * values[None, :, chunks]          # [m, n, P, C]
    sums = torch.zeros(products.shape[:3], dtype=dtype)
    for j in range(width):
        sums = sums + products[..., j]
    if scales is not None:
        sums = sums * scales.to(dtype)[None, :, chunks[:, 0] // 64]
    steps = -(-count // group_size)
    padded = torch.zeros(sums.shape[:2] + (steps * group_size,), dtype=dtype)
    padded[..., :count] = sums
    lanes = torch.zeros(sums.shape[:2] + (group_size,), dtype=dtype)
    for step in range(steps):
        lanes = lanes + padded[..., step * group_size:(step + 1) * group_size]
    width = group_size
    while width > 1:
        width //= 2
        lanes = torch.cat([lanes[..., :width] + lanes[..., width:2 * width], lanes[..., width:]], dim=-1)
    return lanes[..., 0]


def assert_matches_reference(values, x, dense, reference, dtype):
    """The kernel's outputs equal the reference bit for bit (NaN where it has NaN), and the reference lies
    within a loose rounding bound of the exact product x·Wᵀ (which guards the reference itself)."""
    expected = reference.double()
    got = torch.tensor(values, dtype=torch.float64).reshape(expected.shape)
    same = (got == expected) | (torch.isnan(got) & torch.isnan(expected))
    assert bool(same.all()), f"{int((~same).sum())} of {same.numel()} outputs differ, first at " \
                             f"{(~same).nonzero()[0].tolist()}: {got[~same][0]} != {expected[~same][0]}"
    exact = x.double() @ dense.T
    bound = 64 * UNIT_ROUNDOFF[dtype] * (x.double().abs() @ dense.abs().T) + 1e-300
    assert bool(((expected - exact).abs() <= bound).all())


# ---------------------------------------------------------------- worker

SETUP = f'''
import os
import sys
sys.path.insert(0, {TESTS!r})
import torch
import xpu_host
from oracle import formats as fmt

{inspect.getsource(activation)}
{inspect.getsource(linear_cases.with_environment)}
DTYPES = {{"float64": torch.float64, "float32": torch.float32, "float16": torch.float16,
          "bfloat16": torch.bfloat16}}

def linear_launches():
    return [{{"function": e["function"], "global": e["global_range"], "local": e["local_range"],
             "sub_group_size": e["sub_group_size"], "local_memory_bytes": e["local_memory_bytes"],
             "waited": e["waited"], "name": e["name"]}}
            for e in xpu_host.launch_log() if e["file"] == "linear_xpu_kernel"]

def forward(name, packed, x, environment={{}}):
    """forward_new on a packed weight and an input; its values (float64 lists) and its launches."""
    def call():
        xpu_host.clear_launch_log()
        y = morvex.forward_new(x.to("xpu"), packed.to("xpu"), fmt.QTYPE[name], 0)
        launches = linear_launches()
        return {{"values": y.cpu().double().tolist(), "shape": list(y.shape), "launches": launches}}
    return with_environment(environment, call)

def random_forward(name, dtype, rows, n, k, seed):
    packed = fmt.random_weight(fmt.QTYPE[name], n, k, seed=seed)
    return forward(name, packed, activation(rows, k, DTYPES[dtype], seed))

def refusal(name, dtype, rows, n, k):
    try:
        x = torch.zeros(rows, k, dtype=DTYPES[dtype])
        code = fmt.QTYPE[name]
        packed = torch.zeros(n * k // fmt.BLOCK_ELEMS[code] * fmt.BLOCK_BYTES[code], dtype=torch.uint8)
        forward(name, packed, x)
    except Exception as error:
        return [type(error).__name__, str(error).splitlines()[0]]
    return None
'''


def run_table(gpu_kind_worker, kind, cases):
    return linear_cases.run_table(gpu_kind_worker, DEVICE_NAMES[kind], SETUP, cases)


def refusal_of(gpu_kind_worker, kind, name, rows, n, k):
    """[error type, message] of a float32 forward_new of `name` that must be refused, on GPU kind `kind`."""
    source = f"result = refusal({name!r}, 'float32', {rows}, {n}, {k})"
    return result_of(run_table(gpu_kind_worker, kind, {"case": source})["case"])


# ---------------------------------------------------------------- one-row and few-row results

# Shapes off the batch and XMX paths (k never a multiple of 256, n never a multiple of 16): k = 64 gives
# only lanes 0-7 a step; 576 gives lanes 0-7 one step more than the others; 4160 is 65 blocks. n = 11 and
# 5 leave a last work-group of one row.
SHAPES = [(11, 64), (18, 576), (5, 4160)]
ROWS = [1, 0, 2, 3, 7]


def q8_0_reference(dtype, kind, rows, n, k, seed):
    packed = fmt.random_weight("q8_0", n, k, seed=seed)
    codes, scales = fmt.unpack_q8_0(packed, n, k)
    x = activation(rows, k, DTYPES[dtype], seed)
    torch_dtype = DTYPES[dtype]
    # One row runs the GEMV of the kind's build, a few rows the few-row kernel, sub-group 16 everywhere.
    group_size = 2 * sub_group_size(kind) if rows == 1 else 32
    reference = row_kernel_reference(x, codes.double(), scales.to(torch_dtype), torch_dtype, group_size,
                                     chunks_2x8(k))
    dense = fmt.dequantize("q8_0", packed, n, k)
    return x, dense, reference


def result_cases(kind):
    return {f"{dtype} {rows} {n}x{k}": f"result = random_forward('q8_0', {dtype!r}, {rows}, {n}, {k}, seed={n + k})"
            for dtype in DTYPES for rows in ROWS for n, k in SHAPES}


@pytest.fixture(scope="module")
def results(gpu_kind_worker):
    """Outcomes of result_cases() on GPU kinds 0 (sub-group-32 GEMV) and 2 (sub-group-16 GEMV)."""
    return {kind: run_table(gpu_kind_worker, kind, result_cases(kind)) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_rows_equal_the_reference(results, kind, dtype, rows, n, k):
    result = result_of(results[kind][f"{dtype} {rows} {n}x{k}"])
    assert result["shape"] == [rows, n]
    x, dense, reference = q8_0_reference(dtype, kind, rows, n, k, seed=n + k)
    assert_matches_reference(result["values"], x, dense, reference, DTYPES[dtype])


ELEMENT_BYTES = {"float64": 8, "float32": 4, "float16": 2, "bfloat16": 2}


def expected_row_launch(function, kind_build, rows, n, dtype):
    """The launch of a GEMV (rows == 1) or few-row kernel of sub-group size `kind_build`."""
    group_size = 2 * kind_build
    if rows == 1:
        global_range, local_range, sums = [-(-n // 2) * group_size], [group_size], 2 * group_size
    else:
        global_range, local_range, sums = [-(-n // 2) * group_size, (rows + 1) // 2], [group_size, 1], 4 * group_size
    return {"function": function, "global": global_range, "local": local_range, "sub_group_size": kind_build,
            "local_memory_bytes": sums * ELEMENT_BYTES[dtype], "waited": False, "name": "dpcpp_kernel"}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_launch_log(results, kind, dtype, rows):
    n, k = SHAPES[0]
    launches = result_of(results[kind][f"{dtype} {rows} {n}x{k}"])["launches"]
    if rows == 1:
        expected = expected_row_launch("qlinear_xpu_kernel_q8_0_2x8", sub_group_size(kind), 1, n, dtype)
    else:
        # The few-row kernel exists in the sub-group-16 build only, and serves GPU kind 0 too.
        expected = expected_row_launch("qlinear_xpu_kernel_q8_0_2x8_batch", 16, rows, n, dtype)
    assert launches == [expected]


OTHER_KIND_CASES = {f"{rows} rows": f"result = random_forward('q8_0', 'float16', {rows}, 11, 576, seed=3)['launches']"
                    for rows in (1, 3)}


@pytest.mark.parametrize("kind", [1, 3, 4, 5])
def test_other_kinds_take_the_sub_group_16_build(gpu_kind_worker, kind):
    outcomes = run_table(gpu_kind_worker, kind, OTHER_KIND_CASES)
    assert result_of(outcomes["1 rows"]) == [
        expected_row_launch("qlinear_xpu_kernel_q8_0_2x8", 16, 1, 11, "float16")]
    assert result_of(outcomes["3 rows"]) == [
        expected_row_launch("qlinear_xpu_kernel_q8_0_2x8_batch", 16, 3, 11, "float16")]


# ---------------------------------------------------------------- float32 block scales

# One row of codes 1 times an input of ones (k = 64): the output is 64 · d with d as the element type holds
# the float32 scale: kept in float64 and float32, rounded in float16 and bfloat16.
SCALE_SOURCE = '''
codes = torch.ones((1, 64), dtype=torch.int64)
packed = fmt.pack_q8_0(codes, torch.tensor([[{scale!r}]], dtype=torch.float32))
result = forward("q8_0", packed, torch.ones({rows}, 64, dtype=DTYPES[{dtype!r}]))["values"]
'''
SCALES = [
    (1.0 + 2.0 ** -20, {"float64": 64 + 2 ** -14, "float32": 64 + 2 ** -14, "float16": 64.0, "bfloat16": 64.0}),
    # 2^-26 rounds to zero in float16: the block contributes nothing.
    (2.0 ** -26, {"float64": 2 ** -20, "float32": 2 ** -20, "float16": 0.0, "bfloat16": 2 ** -20}),
    (1.0 + 2.0 ** -10, {"float64": 64 + 2 ** -4, "float32": 64 + 2 ** -4, "float16": 64 + 2 ** -4,
                        "bfloat16": 64.0}),
]


@pytest.mark.parametrize("rows", [1, 2])
@pytest.mark.parametrize("scale, expected", SCALES)
def test_float32_scale_in_each_element_type(gpu_kind_worker, scale, expected, rows):
    cases = {dtype: SCALE_SOURCE.format(scale=scale, rows=rows, dtype=dtype) for dtype in DTYPES}
    outcomes = run_table(gpu_kind_worker, 2, cases)
    for dtype in DTYPES:
        assert result_of(outcomes[dtype]) == [[expected[dtype]]] * rows, dtype


# ---------------------------------------------------------------- tiled path of GPU kind 1

# TILE_THRESHOLD 50 and TILE_SIZE 16: n = 50 tiles as 16, 16, 16 and a last tile of 2 rows; n = 49 lies
# below the threshold. The input is the identity, so the output is Wᵀ itself: every tile element is seen.
TILE_SOURCE = '''
packed = fmt.random_weight("q8_0", {n}, {k}, seed={k})
x = torch.eye({k}).to(DTYPES[{dtype!r}])
result = forward("q8_0", packed, x, {{"TILE_THRESHOLD": "50", "TILE_SIZE": "16"}})
'''
TILE_SHAPES = [(50, 64), (50, 384), (49, 64)]
TILE_ROUNDING = {"float64": (None, None), "float32": (None, torch.float32),
                 "float16": (torch.float16, torch.float16), "bfloat16": (torch.bfloat16, torch.bfloat16)}


@pytest.fixture(scope="module")
def tiled(gpu_kind_worker):
    cases = {f"{dtype} {n}x{k}": TILE_SOURCE.format(n=n, k=k, dtype=dtype) for dtype in DTYPES
             for n, k in TILE_SHAPES}
    return {kind: run_table(gpu_kind_worker, kind, cases) for kind in (1, 2)}


@pytest.mark.parametrize("n, k", TILE_SHAPES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_tiles_hold_the_weight(tiled, dtype, n, k):
    result = result_of(tiled[1][f"{dtype} {n}x{k}"])
    scale_dtype, out_dtype = TILE_ROUNDING[dtype]
    expected = fmt.dequantize("q8_0", fmt.random_weight("q8_0", n, k, seed=k), n, k, scale_dtype=scale_dtype,
                              out_dtype=out_dtype)
    assert torch.equal(torch.tensor(result["values"], dtype=torch.float64), expected.T)


@pytest.mark.parametrize("n, k", TILE_SHAPES)
def test_tile_launches(tiled, n, k):
    launches = result_of(tiled[1][f"float32 {n}x{k}"])["launches"]
    if n < 50:
        assert [launch["function"] for launch in launches] == ["qlinear_xpu_dequantize_kernel_q8_0_1x1"]
        return
    size = 256 if k % 256 == 0 else 128 if k % 128 == 0 else 64
    assert launches == [{"function": "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", "global": [size * rows],
                         "local": [size], "sub_group_size": 16, "local_memory_bytes": 0, "waited": True,
                         "name": "dpcpp_kernel"} for rows in (16, 16, 16, 2)]


def test_no_other_kind_tiles(tiled):
    launches = result_of(tiled[2]["float32 50x64"])["launches"]
    assert [launch["function"] for launch in launches] == ["qlinear_xpu_dequantize_kernel_q8_0_1x1"]


# ---------------------------------------------------------------- refused sizes

# k = 4100 fails the specified check first; k = 72 passes it but holds no whole blocks per row, which the
# row kernels and the tile dequantiser need: it is refused too, naming the kernel. (n keeps n·k whole
# blocks and stays off the XMX path.)
REFUSALS = [
    ("k not a multiple of 8, one row", 0, 1, 16, 4100, ["RuntimeError", "4100 must be a multiple of 8"]),
    ("k not a multiple of 8, few rows", 2, 3, 16, 4100, ["RuntimeError", "4100 must be a multiple of 8"]),
    ("k not whole blocks, one row", 0, 1, 8, 72, ["RuntimeError", "72 must be a multiple of 64"]),
    ("k not whole blocks, few rows", 2, 3, 8, 72, ["RuntimeError", "72 must be a multiple of 64"]),
    ("k not whole blocks, tiled", 1, 9, 8, 72, ["RuntimeError", "72 must be a multiple of 64"]),
]


@pytest.mark.parametrize("kind, rows, n, k, expected", [case[1:] for case in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refused_sizes(gpu_kind_worker, kind, rows, n, k, expected):
    tiling = "os.environ['TILE_THRESHOLD'] = '1'\n" if kind == 1 else ""
    source = tiling + f"result = refusal('q8_0', 'float32', {rows}, {n}, {k})\nos.environ.pop('TILE_THRESHOLD', None)"
    assert result_of(run_table(gpu_kind_worker, kind, {"case": source})["case"]) == expected
