"""What each input type (float32, float16, bfloat16, float64) gets on each route of forward_new: the route table of
docs/operators.md#forward_new, quoted here row by row, and for every row calls that take that route (the launch log
names the kernels that ran) against the oracle under exactly the roundings the row states, or calls of the types a
row does not take, which go on to another route or are refused as the row says.

- one row and the few-row kernels: bit for bit against the kernels' order in the element type
  (oracle.row_kernels) where the oracle models it, otherwise within the float32 or fp16 roundings of the sums;
- the batch path: bit for bit against its fp16 order (oracle.batch) over the fp16 weights the format decodes to;
- the matrix engine: within the bound of its roundings, its float32 input and result shown to pass through fp16;
- the tiles and the whole-weight expansions: the dense weight read back through an identity input, bit for bit
  against the oracle's values under the row's roundings, and random rows bit for bit against at::linear of
  those values (which itself stays within the element type's roundings of the exact product).

The corrected sentences of README.md, docs/formats.md and docs/operators.md are quoted with the rows that show
them. Every case runs in a checked-mode worker presenting its GPU kind."""
import math
import os
import re

import numpy as np
import pytest
import torch

from element_types import FLOATING, UNIT_ROUNDOFF
from linear_cases import Call, forward, random_input, run_cases, sub_group
from oracle import batch as batch_order
from oracle import formats as fmt
from oracle import row_kernels

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# ---------------------------------------------------------------- the table, as the document gives it

# route -> (takes, float32 input, float16 input, bfloat16 input, float64 input)
NOT_TAKEN_BY_BATCH = "not taken: the call goes on to route 2 or 3"
NOT_TAKEN_IN_FP16 = "not taken: `dequant` expands the weight (the next row), fp6 refuses the call"
ROUTE_TABLE = {
    "one row": (
        "one row of every format, unless the batch path takes it",
        "codes and scales as stored, every product and sum in float32 (q5_1 forms q·d + m first); q2_k, iq2_xxs "
        "and iq1_s multiply the row's q8_1 records",
        "every product and sum rounded to fp16, the nf4 and nf3 code books and the float32 scales rounded to fp16 "
        "first; the 256-element formats keep their block sums in float",
        "every product and sum rounded to bfloat16, the nf4 and nf3 code books and every scale and offset, fp16 "
        "ones too, rounded to bfloat16 first; the 256-element formats keep their block sums in float",
        "codes and scales as stored, every product and sum in float64; the 256-element formats sum their blocks in "
        "float32 (q2_k, iq2_xxs and iq1_s multiply the row's q8_1 records)"),
    "few-row kernels": (
        "the few rows of route 3",
        "as one row",
        "as one row",
        "as one row",
        "as one row"),
    "batch path": (
        "route 1",
        "the input, every decoded weight (q8_0's scale first), product and sum rounded to fp16; the result widened",
        "the same",
        NOT_TAKEN_BY_BATCH,
        NOT_TAKEN_BY_BATCH),
    "matrix engine": (
        "route 2",
        "the input rounded to fp16; in each 64-weight block half operands multiplied and added in float, then "
        "scaled; float across a work-item's blocks; the eight partials rounded to fp16 and added in fp16; the "
        "result widened",
        "the same",
        "bfloat16 operands multiplied and added in float in each 64-weight block, then scaled; float across a "
        "work-item's blocks; the eight partials rounded to bfloat16 and added in bfloat16",
        "refused"),
    "tiles": (
        "q4_0, q8_0 and fp8_e5m2 where route 3 tiles",
        "each tile formed in float32: q8_0 rounds q·d once, q4_0 and fp8_e5m2 are exact; `at::linear` a tile at "
        "a time",
        "q4_0's and q8_0's q·d rounded to fp16 (q8_0's scale first), fp8_e5m2 exact; `at::linear` a tile at a "
        "time",
        "q4_0's and q8_0's scale rounded to bfloat16, then q·d rounded to bfloat16; fp8_e5m2 exact; `at::linear` a "
        "tile at a time",
        "each tile formed in float64, exact; `at::linear` a tile at a time"),
    "whole weight in fp16": (
        "more rows of q4_0, q4_1, q8_0, fp4, fp6 and fp8_e5m2 whose weight holds a multiple of 8 blocks (q8_0 and "
        "fp8_e5m2: 4)",
        "each value formed in fp16, its product rounded (q4_1's sum too, q8_0's scale first; fp8_e5m2's values are "
        "exact), then widened; `at::linear`",
        "the same fp16 values; `at::linear`",
        NOT_TAKEN_IN_FP16,
        NOT_TAKEN_IN_FP16),
    "whole weight by `dequant`": (
        "more rows of nf4 and fp8_e4m3, and of the formats above in bfloat16 or float64 or whose weight holds "
        "another number of blocks (fp6 refuses these)",
        "`dequant`'s float32 values: q4_1's sum and the product of q8_0, nf4 and fp8_e4m3 rounded once, the "
        "others exact; `at::linear`",
        "`dequant`'s float16 values; `at::linear`",
        "`dequant`'s bfloat16 values; `at::linear`",
        "`dequant`'s float64 values, all exact; `at::linear`"),
    "whole weight by the format": (
        "more rows of nf3, q5_0, q5_1 and the 256-element formats",
        "each value formed in float32: nf3's product and q5_1's sum rounded once, the 256-element formats' values "
        "as they define them; `at::linear`",
        "that float32 value rounded to fp16; `at::linear`",
        "that float32 value rounded to bfloat16; `at::linear`",
        "that float32 value, widened; `at::linear`"),
}
INPUT_TYPES = ["float32", "float16", "bfloat16", "float64"]
TABLE_HEADER = ["route", "takes"] + [f"{name} input" for name in INPUT_TYPES]


def document(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as text:
        return text.read()


def forward_new_section():
    match = re.search(r"^### `forward_new`\s*$(.*?)(?=^#{1,3} )", document("docs/operators.md"), re.M | re.S)
    assert match, "docs/operators.md has no section ### `forward_new`"
    return match.group(1)


def table_rows(text, header):
    """The rows of the Markdown table of `text` whose header is `header`, as lists of cells."""
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in text.splitlines() if line.startswith("|")]
    start = rows.index(header)
    body = []
    for row in rows[start + 2:]:
        if len(row) != len(header):
            break
        body.append(row)
    return body


def test_the_route_table_is_the_documents():
    rows = table_rows(forward_new_section(), TABLE_HEADER)
    assert {row[0]: tuple(row[1:]) for row in rows} == ROUTE_TABLE
    assert [row[0] for row in rows] == list(ROUTE_TABLE)


def flat(text):
    return " ".join(text.split())


# (document, corrected sentence, the rows of the table whose cases show it)
SENTENCES = [
    ("docs/operators.md",
     "the weight is expanded into a dense matrix and multiplied with `at::linear` in the input's type (q4_0, q4_1, "
     "q8_0, fp4 and fp6 expand a whole weight of a multiple of 8 blocks, 4 for q8_0, into fp16 values, widened for "
     "float32 input: a float32 layer of many rows then carries fp16's rounding of every weight; the table below "
     "gives each route's roundings)",
     ["tiles", "whole weight in fp16", "whole weight by `dequant`", "whole weight by the format"]),
    ("docs/formats.md",
     "is expanded into a dense matrix and multiplied by `at::linear` in the input's element type; the whole-weight "
     "expansion of q4_0, q4_1, q8_0, fp4 and fp6 forms fp16 values, widened for float32 input "
     "([docs/operators.md](operators.md#forward_new) gives the roundings of every route)",
     ["tiles", "whole weight in fp16", "whole weight by `dequant`", "whole weight by the format"]),
    ("docs/operators.md",
     "With float16 or bfloat16 input the row kernels of the 64-element formats compute in the input's type, as a "
     "GPU does: each product and each sum is rounded to it.",
     ["one row", "few-row kernels"]),
    ("docs/operators.md",
     "It returns `[batch, output_size]` in `x`'s type, with the batch path's roundings: every decoded weight, product "
     "and sum in fp16, for float32 `x` too ([the route table](#forward_new)).",
     ["batch path"]),
    ("README.md",
     "With float16 or bfloat16 input the one-row and few-row kernels of the 64-element formats round every product "
     "and sum to the input's type, as a GPU does;",
     ["one row", "few-row kernels"]),
    ("README.md",
     "Several rows of q4_0, q4_1, q8_0, fp4 and fp6 expand the weight into fp16 values, for float32 input too "
     "([docs/operators.md](docs/operators.md#forward_new) tabulates every route's roundings).",
     ["whole weight in fp16"]),
]


@pytest.mark.parametrize("name, sentence, rows", SENTENCES, ids=[f"{s[0]}: {s[1][:40]}" for s in SENTENCES])
def test_the_corrected_sentences_stand_in_the_documents(name, sentence, rows):
    assert flat(sentence) in flat(document(name))
    assert set(rows) <= set(ROUTE_TABLE) and all(CASES_BY_ROUTE[row] for row in rows)


# ---------------------------------------------------------------- the calls, run in the workers

def call_route(name, dtype, rows, n, k, seed, tiling_hint=0, environment=None, identity=False, dense=None):
    """forward_new of a random weight and a random input (the identity of k rows where `identity`): the output
    values and the functions of every recorded launch; with `dense` = (scale_dtype, out_dtype), also at::linear
    on the XPU of the input and the oracle's dense weight under those roundings, a tile of TILE_SIZE weight rows
    at a time where the environment sets one (a matrix product's order of sums may depend on its shape)."""
    packed = fmt.random_weight(name, n, k, seed)
    x = torch.eye(k).to(FLOATING[dtype]) if identity else random_input(rows, k, dtype, seed)
    out, launches = forward(x, packed, fmt.QTYPE[name], tiling_hint, environment, launch_file=None)
    result = {"values": out.double().tolist(), "functions": [launch["function"] for launch in launches]}
    if dense is not None:
        weight = oracle_dense(name, packed, n, k, *dense).to(FLOATING[dtype])
        tile = int((environment or {}).get("TILE_SIZE", n))
        products = [torch.nn.functional.linear(x.to("xpu"), weight[first:first + tile].to("xpu")).cpu()
                    for first in range(0, n, tile)]
        result["linear"] = torch.cat(products, dim=1).double().tolist()
    return result


def call_matrix_engine(name, dtype, rows, n, k, seed):
    """call_route, and for float32 input the output of the same input rounded to fp16 first."""
    result = call_route(name, dtype, rows, n, k, seed)
    if dtype == "float32":
        x = random_input(rows, k, dtype, seed).half().float()
        result["rounded_input"] = forward(x, fmt.random_weight(name, n, k, seed), fmt.QTYPE[name])[0].double().tolist()
    return result


def dtype_of(name):
    if name is None:
        return None
    if isinstance(name, (list, tuple)):
        return tuple(FLOATING[step] for step in name)
    return FLOATING[name]


def oracle_dense(name, packed, n, k, scale_dtype, out_dtype):
    """The oracle's [n, k] weight, float64, with the roundings named (a type name, a list of them or None)."""
    return fmt.dequantize(name, packed, n, k, scale_dtype=dtype_of(scale_dtype), out_dtype=dtype_of(out_dtype))


# ---------------------------------------------------------------- the cases of each row

def case(route, name, kind, dtype, rows, n, k, functions, **options):
    return {"route": route, "name": name, "kind": kind, "dtype": dtype, "rows": rows, "n": n, "k": k,
            "functions": functions, **options}


def gemv(name):
    return {"q8_0": "qlinear_xpu_kernel_q8_0_2x8", "nf4": "qlinear_xpu_kernel_nf4_2x16",
            "fp8_e4m3": "qlinear_xpu_kernel_fp8_e4m3_2x8", "fp4": "qlinear_xpu_kernel_fp4_2x16",
            "fp6": "qlinear_xpu_kernel_fp6_2x16", "nf3": "qlinear_xpu_kernel_nf3_2x16",
            "q4_0": "qlinear_xpu_kernel_q4_0_2x16", "q4_1": "qlinear_xpu_kernel_q4_1_2x16",
            "q5_1": "qlinear_xpu_kernel_q5_1"}[name]


def whole_weight(name):
    return "dequantize_" + name + "_kernel"


def linear_path(name, kind):
    members = {"q4_0": ("1x4", "1x2"), "q4_1": ("1x4", "1x2"), "q8_0": ("1x2", "1x1"), "nf4": ("1x4", "1x2"),
               "fp8_e4m3": ("1x2", "1x1"), "fp4": ("1x4", "1x2"), "fp8_e5m2": ("1x2", "1x1")}
    member = members[name][0 if kind == 0 else 1]
    return f"qlinear_xpu_dequantize_kernel_{name}_{member}"


# The tiled cases: TILE_THRESHOLD 16 and TILE_SIZE 16 cut N = 40 into tiles of 16, 16 and 8 rows.
TILING = {"TILE_THRESHOLD": "16", "TILE_SIZE": "16"}
# N = 40 is neither a multiple of 32 (the batch path) nor of 16 (the matrix engine); K = 256.
N, K = 40, 256
# Random rows stay off the few-row kernels; the identity has K rows.
MANY = 24

# Row kernels: "order" checks bit for bit against oracle.row_kernels, "float sums" within the sums' roundings.
ROW_CASES = [
    case("one row", "q8_0", 0, "float32", 1, 11, 576, [gemv("q8_0")], check="order"),
    case("one row", "fp8_e4m3", 0, "float16", 1, 11, 576, [gemv("fp8_e4m3")], check="order"),
    case("one row", "nf4", 2, "float16", 1, 11, 576, [gemv("nf4")], check="order"),
    case("one row", "fp6", 5, "float32", 1, 11, 576, [gemv("fp6")], check="order"),
    case("one row", "q4_0", 3, "float32", 1, 11, 576, [gemv("q4_0")], check="float sums"),
    case("one row", "q4_1", 1, "float16", 1, 11, 576, [gemv("q4_1")], check="float sums"),
    case("few-row kernels", "q8_0", 0, "float16", 3, 11, 576, [gemv("q8_0") + "_batch"], check="order"),
    case("few-row kernels", "nf4", 0, "float32", 14, 11, 576, [gemv("nf4") + "_batch"], check="order"),
    case("few-row kernels", "fp4", 5, "float16", 7, 11, 576, [gemv("fp4") + "_batch"], check="order"),
    case("few-row kernels", "q4_0", 1, "float32", 20, 11, 576, ["qlinear_xpu_kernel_q4_0_2x16_batch"],
         check="float sums"),
    case("few-row kernels", "q4_1", 0, "float16", 9, 11, 576, [gemv("q4_1") + "_batch"], check="float sums"),
    # bfloat16 rows round every scale (fp16 ones too) and the code books to bfloat16; float64 rows take them as
    # stored.
    case("one row", "q8_0", 1, "bfloat16", 1, 11, 576, [gemv("q8_0")], check="order"),
    case("one row", "nf4", 0, "bfloat16", 1, 11, 576, [gemv("nf4")], check="order"),
    case("one row", "nf3", 2, "bfloat16", 1, 11, 576, [gemv("nf3")], check="order"),
    case("one row", "fp4", 3, "float64", 1, 11, 576, [gemv("fp4")], check="order"),
    case("one row", "fp8_e4m3", 5, "float64", 1, 11, 576, [gemv("fp8_e4m3")], check="order"),
    case("one row", "q4_1", 2, "bfloat16", 1, 11, 576, [gemv("q4_1")], check="float sums"),
    case("one row", "q5_1", 0, "float64", 1, 11, 576, [gemv("q5_1")], check="float sums"),
    case("few-row kernels", "q8_0", 2, "float64", 5, 11, 576, [gemv("q8_0") + "_batch"], check="order"),
    case("few-row kernels", "fp4", 3, "bfloat16", 6, 11, 576, [gemv("fp4") + "_batch"], check="order"),
    case("few-row kernels", "q4_0", 4, "float64", 12, 11, 576, [gemv("q4_0") + "_batch"], check="float sums"),
]
# The 256-element formats' one row: q2_k on the row's q8_1 records in float32; q6_k's fp16 input with float
# sums, rounded once.
KQUANT_ROW_CASES = [
    case("one row", "q2_k", 0, "float32", 1, 7, 768, ["quantize_xpu_kernel_q8_1", "qlinear_xpu_kernel_q2_k_q8_1"],
         check="q8_1 records"),
    case("one row", "q6_k", 4, "float16", 1, 7, 768, ["qlinear_xpu_kernel_q6_k"], check="rounded once"),
    case("one row", "q2_k", 1, "float64", 1, 7, 768, ["quantize_xpu_kernel_q8_1", "qlinear_xpu_kernel_q2_k_q8_1"],
         check="q8_1 records"),
    case("one row", "q6_k", 0, "bfloat16", 1, 7, 768, ["qlinear_xpu_kernel_q6_k"], check="rounded once"),
    case("one row", "q4_k", 2, "float64", 1, 7, 768, ["qlinear_xpu_kernel_q4_k"], check="rounded once"),
]
BATCH_CASES = [
    case("batch path", "q4_1", 0, "float32", 5, 64, 512, ["vector_forward_kernel_q4_1"]),
    case("batch path", "fp6", 4, "float16", 3, 64, 512, ["vector_forward_kernel_fp6_mtl"]),
    case("batch path", "q8_0", 1, "float32", 1, 64, 512, ["vector_forward_kernel_q8_0"]),
    case("batch path", "fp8_e5m2", 2, "float32", 40, 32, 256, ["vector_forward_kernel_fp8_e5m2"]),
    case("batch path", "fp4", 4, "float32", 8, 32, 256, ["vector_forward_kernel_fp4_mtl"]),
    # Calls of the batch path's shapes in the types it does not take go on to the format's few-row kernels.
    case("batch path", "q4_1", 0, "bfloat16", 5, 64, 512, [gemv("q4_1") + "_batch"], check="not taken"),
    case("batch path", "fp4", 1, "float64", 5, 64, 512, [gemv("fp4") + "_batch"], check="not taken"),
]
XMX_CASES = [
    case("matrix engine", "q4_0", 0, "float32", 5, 48, 576, ["xmx_forward_kernel"]),
    case("matrix engine", "q8_0", 1, "float32", 9, 48, 512, ["xmx_forward_kernel"]),
    case("matrix engine", "fp8_e4m3", 2, "float16", 3, 16, 512, ["xmx_forward_kernel"]),
    case("matrix engine", "fp8_e5m2", 0, "float16", 16, 48, 1088, ["xmx_forward_kernel"]),
    case("matrix engine", "q8_0", 0, "bfloat16", 5, 48, 576, ["xmx_forward_kernel"]),
    case("matrix engine", "fp8_e5m2", 1, "bfloat16", 9, 48, 512, ["xmx_forward_kernel"]),
]
# Expansions: (scale_dtype, out_dtype) of the oracle's dense weight under the row's roundings, and whether
# those roundings change any value of the case's weight (so that an exact expansion would fail it).
EXPANSION_CASES = [
    case("tiles", "q4_0", 4, "float32", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q4_0_1x2"] * 3,
         tiling_hint=256, environment=TILING, dense=(None, None), rounds=False),
    case("tiles", "q4_0", 0, "float16", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q4_0_1x4"] * 3,
         tiling_hint=256, environment={**TILING, "KOTA_LLM_LOW_MEM": "1"}, dense=(None, "float16"), rounds=True),
    case("tiles", "q8_0", 1, "float32", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q8_0_1x1"] * 3,
         environment=TILING, dense=(None, "float32"), rounds=True),
    case("tiles", "q8_0", 1, "float16", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q8_0_1x1"] * 3,
         environment=TILING, dense=("float16", "float16"), rounds=True),
    case("tiles", "fp8_e5m2", 1, "float32", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1"] * 3,
         environment=TILING, dense=(None, None), rounds=False),
    case("tiles", "q4_0", 4, "bfloat16", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q4_0_1x2"] * 3,
         tiling_hint=256, environment=TILING, dense=("bfloat16", "bfloat16"), rounds=True),
    case("tiles", "q8_0", 1, "bfloat16", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q8_0_1x1"] * 3,
         environment=TILING, dense=("bfloat16", "bfloat16"), rounds=True),
    case("tiles", "fp8_e5m2", 1, "bfloat16", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1"] * 3,
         environment=TILING, dense=(None, None), rounds=False),
    case("tiles", "q8_0", 1, "float64", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q8_0_1x1"] * 3,
         environment=TILING, dense=(None, None), rounds=False),
    case("tiles", "q4_0", 0, "float64", MANY, N, K, ["qlinear_xpu_tile_dequantize_kernel_q4_0_1x4"] * 3,
         tiling_hint=256, environment={**TILING, "KOTA_LLM_LOW_MEM": "1"}, dense=(None, None), rounds=False),
    case("whole weight in fp16", "q4_0", 0, "float32", MANY, N, K, [whole_weight("q4_0")],
         dense=(None, "float16"), rounds=True),
    case("whole weight in fp16", "q4_1", 3, "float32", MANY, N, K, [whole_weight("q4_1")],
         dense=(None, "float16"), rounds=True),
    case("whole weight in fp16", "q8_0", 2, "float32", 8, N, K, [whole_weight("q8_0")],
         dense=("float16", "float16"), rounds=True),
    case("whole weight in fp16", "fp4", 0, "float32", 2, N, K, [whole_weight("fp4")],
         dense=(None, "float16"), rounds=True),
    case("whole weight in fp16", "fp6", 5, "float32", 2, N, K, [whole_weight("fp6")],
         dense=(None, "float16"), rounds=True),
    case("whole weight in fp16", "fp8_e5m2", 3, "float32", 8, N, K, [whole_weight("fp8_e5m2")],
         dense=(None, None), rounds=False),
    case("whole weight in fp16", "q4_1", 0, "float16", MANY, N, K, [whole_weight("q4_1")],
         dense=(None, "float16"), rounds=True),
    case("whole weight in fp16", "q8_0", 0, "float16", 8, N, K, [whole_weight("q8_0")],
         dense=("float16", "float16"), rounds=True),
    case("whole weight in fp16", "fp6", 1, "float16", 3, N, K, [whole_weight("fp6")],
         dense=(None, "float16"), rounds=True),
    # bfloat16 and float64 rows of these formats are expanded by `dequant` instead.
    case("whole weight in fp16", "q4_0", 0, "bfloat16", MANY, N, K, [linear_path("q4_0", 0)],
         dense=("bfloat16", "bfloat16"), rounds=True),
    case("whole weight in fp16", "fp4", 3, "float64", MANY, N, K, [linear_path("fp4", 3)],
         dense=(None, None), rounds=False),
    case("whole weight by `dequant`", "nf4", 0, "float32", 15, N, K, [linear_path("nf4", 0)],
         dense=(None, "float32"), rounds=True),
    case("whole weight by `dequant`", "nf4", 2, "float16", 15, N, K, [linear_path("nf4", 2)],
         dense=("float16", "float16"), rounds=True),
    case("whole weight by `dequant`", "fp8_e4m3", 3, "float32", 2, N, K, [linear_path("fp8_e4m3", 3)],
         dense=(None, "float32"), rounds=True),
    case("whole weight by `dequant`", "fp8_e4m3", 0, "float16", 3, N, K, [linear_path("fp8_e4m3", 0)],
         dense=("float16", "float16"), rounds=True),
    # Three and five blocks: not a multiple of the whole-weight kernels' 8 (q8_0: 4).
    case("whole weight by `dequant`", "q4_0", 0, "float32", 2, 3, 64, [linear_path("q4_0", 0)],
         dense=(None, None), rounds=False),
    # Random q4_1 weights keep q·d + m exact in float32 (test_dequant has one whose sum rounds).
    case("whole weight by `dequant`", "q4_1", 2, "float32", 21, 5, 64, [linear_path("q4_1", 2)],
         dense=(None, "float32"), rounds=False),
    case("whole weight by `dequant`", "q8_0", 2, "float32", 8, 3, 64, [linear_path("q8_0", 2)],
         dense=(None, "float32"), rounds=True),
    case("whole weight by `dequant`", "q4_0", 3, "float16", MANY, 3, 64, [linear_path("q4_0", 3)],
         dense=(None, "float16"), rounds=True),
    case("whole weight by `dequant`", "nf4", 1, "bfloat16", 15, N, K, [linear_path("nf4", 1)],
         dense=("bfloat16", "bfloat16"), rounds=True),
    case("whole weight by `dequant`", "q8_0", 0, "bfloat16", MANY, N, K, [linear_path("q8_0", 0)],
         dense=("bfloat16", "bfloat16"), rounds=True),
    case("whole weight by `dequant`", "fp8_e5m2", 2, "bfloat16", MANY, N, K, [linear_path("fp8_e5m2", 2)],
         dense=(None, None), rounds=False),
    case("whole weight by `dequant`", "fp8_e4m3", 2, "float64", MANY, N, K, [linear_path("fp8_e4m3", 2)],
         dense=(None, None), rounds=False),
    case("whole weight by `dequant`", "q4_1", 5, "float64", MANY, N, K, [linear_path("q4_1", 5)],
         dense=(None, None), rounds=False),
    case("whole weight by the format", "nf3", 0, "float32", 2, N, K, ["qlinear_xpu_dequantize_kernel_nf3_new"],
         dense=(None, "float32"), rounds=True),
    case("whole weight by the format", "nf3", 2, "float16", 2, N, K, ["qlinear_xpu_dequantize_kernel_nf3_new"],
         dense=(None, ["float32", "float16"]), rounds=True),
    # As q4_1's, random q5_1 weights keep q·d + m exact in float32.
    case("whole weight by the format", "q5_1", 0, "float32", 3, N, K, ["qlinear_xpu_dequantize_kernel_q5_1"],
         dense=(None, "float32"), rounds=False),
    case("whole weight by the format", "q5_0", 1, "float16", 3, N, K, ["qlinear_xpu_dequantize_kernel_q5_0"],
         dense=(None, ["float32", "float16"]), rounds=True),
    case("whole weight by the format", "q4_k", 0, "float32", 2, 6, 512, ["qlinear_xpu_dequantize_kernel_q4_k"],
         dense=(None, None), rounds=False),
    case("whole weight by the format", "iq2_xxs", 5, "float16", 2, 6, 512,
         ["qlinear_xpu_dequantize_kernel_iq2_xxs"], dense=(None, "float16"), rounds=True),
    # The float32 value (dense) rounded to the input's type once: bfloat16 rows; float64 rows widen it.
    case("whole weight by the format", "nf3", 1, "bfloat16", 2, N, K, ["qlinear_xpu_dequantize_kernel_nf3_new"],
         dense=(None, "float32"), rounds=True),
    case("whole weight by the format", "q5_1", 3, "bfloat16", 3, N, K, ["qlinear_xpu_dequantize_kernel_q5_1"],
         dense=(None, "float32"), rounds=False),
    case("whole weight by the format", "iq1_s", 4, "bfloat16", 2, 6, 512, ["qlinear_xpu_dequantize_kernel_iq1_s"],
         dense=(None, None), rounds=False),
    case("whole weight by the format", "nf3", 0, "float64", 2, N, K, ["qlinear_xpu_dequantize_kernel_nf3_new"],
         dense=(None, "float32"), rounds=True),
    case("whole weight by the format", "q6_k", 2, "float64", 2, 6, 512, ["qlinear_xpu_dequantize_kernel_q6_k"],
         dense=(None, None), rounds=False),
]
# Calls of the types a route refuses: (route, format, GPU kind, type, rows, n, k, first line of the refusal).
REFUSED_CASES = [
    ("matrix engine", "q8_0", 0, "float64", 5, 48, 576, "the XMX path serves float32, float16 and bfloat16 inputs, "
                                                        "got Double"),
    ("matrix engine", "fp8_e4m3", 2, "float64", 3, 16, 512, "the XMX path serves float32, float16 and bfloat16 "
                                                            "inputs, got Double"),
    ("whole weight in fp16", "fp6", 0, "bfloat16", MANY, N, K, "Unsupported input dtype, only fp32 and fp16 are "
                                                               "supported"),
    ("whole weight in fp16", "fp6", 3, "float64", MANY, N, K, "Unsupported input dtype, only fp32 and fp16 are "
                                                              "supported"),
]
ALL_CASES = ROW_CASES + KQUANT_ROW_CASES + BATCH_CASES + XMX_CASES + EXPANSION_CASES
CASES_BY_ROUTE = {route: [c for c in ALL_CASES if c["route"] == route] for route in ROUTE_TABLE}
REFUSED_BY_ROUTE = {route: [r for r in REFUSED_CASES if r[0] == route] for route in ROUTE_TABLE}


def case_id(c):
    return f"{c['route']}: {c['name']} kind{c['kind']} {c['dtype']} {c['rows']}x{c['k']} -> {c['n']}"


def seed_of(c):
    return c["n"] * c["k"] + c["rows"]


def calls(c):
    """{call name: Call} of a case."""
    arguments = (c["name"], c["dtype"], c["rows"], c["n"], c["k"], seed_of(c))
    if c["route"] == "matrix engine":
        return {"random": Call(call_matrix_engine, *arguments)}
    options = {"tiling_hint": c.get("tiling_hint", 0), "environment": c.get("environment")}
    found = {"random": Call(call_route, *arguments, dense=c.get("dense"), **options)}
    if "dense" in c:
        found["identity"] = Call(call_route, *arguments, identity=True, **options)
    return found


@pytest.fixture(scope="module")
def outcomes(kind_worker):
    """{case id: {call name: result}} of every case, one table per GPU kind."""
    results = {}
    for kind in sorted({c["kind"] for c in ALL_CASES}):
        table = {f"{case_id(c)} | {call}": made for c in ALL_CASES if c["kind"] == kind
                 for call, made in calls(c).items()}
        for name, result in run_cases(kind_worker(kind), table).items():
            identifier, call = name.split(" | ")
            results.setdefault(identifier, {})[call] = result
    return results


def test_every_row_has_cases_of_every_input_type():
    for route, cases in CASES_BY_ROUTE.items():
        refused = {r[3] for r in REFUSED_BY_ROUTE[route]}
        assert {c["dtype"] for c in cases} | refused == set(INPUT_TYPES), route
        # A row says "refused" of a type exactly where its cases of that type are refusals.
        said = dict(zip(INPUT_TYPES, ROUTE_TABLE[route][1:]))
        assert {name for name in INPUT_TYPES if said[name] == "refused"} == refused - {c["dtype"] for c in cases}, route


def refusal(name, dtype, rows, n, k, kind):
    """The first line of forward_new's refusal of a random weight and input."""
    try:
        forward(random_input(rows, k, dtype, rows), fmt.random_weight(name, n, k, rows), fmt.QTYPE[name])
    except RuntimeError as error:
        return str(error).splitlines()[0]
    return "accepted"


@pytest.mark.parametrize("r", REFUSED_CASES, ids=[f"{r[0]}: {r[1]} kind{r[2]} {r[3]}" for r in REFUSED_CASES])
def test_refused_types(kind_worker, r):
    route, name, kind, dtype, rows, n, k, message = r
    assert run_cases(kind_worker(kind), {"case": Call(refusal, name, dtype, rows, n, k, kind)})["case"] == message


# ---------------------------------------------------------------- checks

def values_of(result, key="values"):
    return torch.tensor(result[key], dtype=torch.float64)


def weight_and_input(c):
    packed = fmt.random_weight(c["name"], c["n"], c["k"], seed_of(c))
    return packed, random_input(c["rows"], c["k"], c["dtype"], seed_of(c))


def same(got, expected):
    """Equal bit for bit as values (NaN where the other is NaN)."""
    return bool(((got == expected) | (torch.isnan(got) & torch.isnan(expected))).all())


def row_values_and_scales(name, packed, n, k, dtype):
    """The unscaled values and block scales a row kernel multiplies, in `dtype`: code books rounded to it,
    float32 scales too."""
    if name == "q8_0":
        codes, scales = fmt.unpack_q8_0(packed, n, k)
        return codes.double(), scales.to(dtype)
    if name == "fp8_e4m3":
        codes, scales = fmt.unpack_fp8_e4m3(packed, n, k)
        return torch.from_numpy(fmt.decode_fp8_e4m3(codes)), scales.to(dtype)
    if name == "fp4":
        codes, scales = fmt.unpack_fp4(packed, n, k)
        return torch.from_numpy(fmt.decode_fp4(codes)), scales.to(dtype)
    if name == "fp6":
        codes, scales = fmt.unpack_fp6(packed, n, k)
        return torch.from_numpy(fmt.decode_fp6(codes)), scales.to(dtype)
    if name == "nf3":
        codes, scales = fmt.unpack_nf3(packed, n, k)
        return torch.from_numpy(fmt.NF3_TABLE).to(dtype)[codes.long()], scales.to(dtype)
    codes, scales = fmt.unpack_nf4(packed, n, k)
    return torch.from_numpy(fmt.NF4_TABLE).to(dtype)[codes.long()], scales.to(dtype)


def group_size(c):
    """The lanes of a row kernel's work-group: the GEMV of the kind's build; the few-row kernels of q8_0 and fp4
    are the sub-group-16 build's."""
    if c["rows"] > 1 and c["name"] in ("q8_0", "fp4"):
        return 32
    return 2 * sub_group(c["kind"])


def within(got, reference, magnitude, relative, absolute=0.0):
    """The largest |got - reference| over relative · magnitude + absolute (at most 1 passes; NaN fails)."""
    ratio = ((got - reference).abs() / (relative * magnitude + absolute)).nan_to_num(nan=math.inf)
    return ratio.max().item()


def q2_k_terms(packed, n, k):
    """|d·scale·q| + |dmin·min| of every q2_k weight: the magnitudes of the terms its kernel adds."""
    codes, scales, mins, d, dmin = fmt.unpack_q2_k(packed, n, k)
    per_run = lambda field: field.double().repeat_interleave(16, dim=1)
    per_block = lambda field: field.double().repeat_interleave(256, dim=1)
    return (per_block(d) * per_run(scales) * codes.double()).abs() + (per_block(dmin) * per_run(mins)).abs()


@pytest.mark.parametrize("c", ROW_CASES + KQUANT_ROW_CASES, ids=case_id)
def test_row_kernels(outcomes, c):
    result = outcomes[case_id(c)]["random"]
    assert result["functions"] == c["functions"]
    packed, x = weight_and_input(c)
    dtype = FLOATING[c["dtype"]]
    got = values_of(result)
    exact_weight = fmt.dequantize(c["name"], packed, c["n"], c["k"])
    if c["check"] == "order":
        values, scales = row_values_and_scales(c["name"], packed, c["n"], c["k"], dtype)
        expected = row_kernels.row_kernel_reference(x, values, scales, dtype, group_size(c),
                                                    row_kernels.chunks(c["name"], c["k"]))
        row_kernels.assert_matches_reference(result["values"], x, exact_weight, expected, dtype)
        return
    x64 = x.double()
    if c["check"] == "q8_1 records":
        # The row as its q8_1 records hold it, multiplied in float32 (codes with codes, d·d8 per record), for
        # float32 and float64 rows.
        records = fmt.dequantize_q8_1(fmt.quantize_q8_1(x)).reshape(1, -1)
        magnitude = records.abs() @ q2_k_terms(packed, c["n"], c["k"]).T
        assert within(got, records @ exact_weight.T, magnitude, 8 * UNIT_ROUNDOFF["float32"]) <= 1
        # The unquantised row would miss that bound: the records' rounding shows.
        assert within(got, x64 @ exact_weight.T, magnitude, 8 * UNIT_ROUNDOFF["float32"]) > 1
        return
    # The one rounding of a float result to a 16-bit input's type (float32 and float64 rows keep it).
    final = UNIT_ROUNDOFF[c["dtype"]] if c["dtype"] in ("float16", "bfloat16") else 0.0
    exact = x64 @ exact_weight.T
    magnitude = x64.abs() @ exact_weight.abs().T
    if c["check"] == "rounded once":
        # Float products and sums (a few float32 roundings of the magnitude), then one rounding to a 16-bit type.
        bound = final * exact.abs() + 8 * UNIT_ROUNDOFF["float32"] * magnitude + 2.0 ** -25
        assert within(got, exact, bound, 1.0) <= 1
        if c["dtype"] == "float64":
            # Sums in float64 would lie far closer to the exact product.
            assert within(got, exact, magnitude, 2.0 ** -40) > 1
        return
    # Float sums in the element type: every product and sum rounded to it, from exact codes and scales.
    growth = c["k"] / 16 + 8
    floor = 0.0 if c["dtype"] == "float64" else growth * 2.0 ** -24
    assert within(got, exact, magnitude, growth * UNIT_ROUNDOFF[c["dtype"]], floor) <= 1
    if c["dtype"] == "float32":
        # fp16 weights would miss the float32 bound.
        rounded = x64 @ fmt.dequantize(c["name"], packed, c["n"], c["k"], out_dtype=torch.float16).T
        assert within(rounded, exact, magnitude, growth * UNIT_ROUNDOFF["float32"]) > 1


@pytest.mark.parametrize("c", BATCH_CASES, ids=case_id)
def test_batch_path(outcomes, c):
    result = outcomes[case_id(c)]["random"]
    assert result["functions"] == c["functions"]
    if c.get("check") == "not taken":
        assert not any(function.startswith("vector_forward_kernel") for function in result["functions"])
        return
    packed, x = weight_and_input(c)
    scale_dtype = torch.float16 if c["name"] == "q8_0" else None
    w16 = fmt.dequantize(c["name"], packed, c["n"], c["k"], scale_dtype=scale_dtype, out_dtype=torch.float16)
    order = batch_order.few_row if c["kind"] == 4 and c["rows"] <= 8 else batch_order.generic
    assert np.array_equal(values_of(result).numpy(), order(x, w16))


def matrix_engine_weight(c, packed):
    return fmt.dequantize(c["name"], packed, c["n"], c["k"], **({"block_scales": True} if c["name"] == "fp8_e5m2"
                                                                else {}))


@pytest.mark.parametrize("c", XMX_CASES, ids=case_id)
def test_matrix_engine(outcomes, c):
    result = outcomes[case_id(c)]["random"]
    assert result["functions"] == c["functions"]
    packed, x = weight_and_input(c)
    got = values_of(result)
    # The operands: bfloat16 for bfloat16 input, half otherwise. Every result is a value of the operand type;
    # float32 input gives what the same input rounded to fp16 gives.
    operand = "bfloat16" if c["dtype"] == "bfloat16" else "float16"
    assert torch.equal(got, got.to(FLOATING[operand]).double())
    if c["dtype"] == "float32":
        assert torch.equal(got, values_of(result, "rounded_input"))
    w = matrix_engine_weight(c, packed)
    x_operand = x.to(FLOATING[operand]).double()
    exact = x_operand @ w.T
    magnitude = x_operand.abs() @ w.abs().T
    # 64 exact products a block added in float and scaled, the blocks in float, each of the eight partials
    # rounded to the operand type and added in it (eight roundings), fp16 subnormal steps for each of them.
    relative = 8 * UNIT_ROUNDOFF[operand] + (c["k"] / 64 + 66) * UNIT_ROUNDOFF["float32"]
    floor = 16 * (2.0 ** -25 if operand == "float16" else 2.0 ** -134)
    assert within(got, exact, magnitude, relative, floor) <= 1


@pytest.mark.blas
@pytest.mark.parametrize("c", EXPANSION_CASES, ids=case_id)
def test_expansions(outcomes, c):
    results = outcomes[case_id(c)]
    assert results["identity"]["functions"] == c["functions"]
    assert results["random"]["functions"] == c["functions"]
    packed, x = weight_and_input(c)
    dense = oracle_dense(c["name"], packed, c["n"], c["k"], *c["dense"])
    exact = fmt.dequantize(c["name"], packed, c["n"], c["k"])
    assert (not torch.equal(dense, exact)) == c["rounds"]
    # The identity reads the dense weight back: every value as the row's roundings form it, in the input's type.
    assert same(values_of(results["identity"]).T, dense.to(FLOATING[c["dtype"]]).double())
    # Random rows: at::linear of that weight, bit for bit, which lies within k roundings of the exact product.
    got = values_of(results["random"])
    assert same(got, values_of(results["random"], "linear"))
    x64 = x.double()
    assert within(got, x64 @ dense.T, x64.abs() @ dense.abs().T, c["k"] * UNIT_ROUNDOFF[c["dtype"]], 2.0 ** -24) <= 1
