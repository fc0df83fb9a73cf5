"""`dequant`: the dense weight of every served format and element type against the oracle, the member
each GPU kind launches (its work-group size, sub-group size and wait), and the refused calls. Every case
runs in a worker process that presents the GPU kind's device name."""
import os

import pytest
import torch

import morvex
import xpu_host
from element_types import FLOATING, TYPES
from linear_cases import Call, result_of, run_table
from oracle import formats as fmt

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# How each dequantiser rounds, as (scale_dtype, out_dtype) of the oracle: the 16-bit readers round the
# product (and q4_1's sum) to their type; q8_0 rounds its float32 scale to fp16 first; bfloat16 readers
# round every scale and offset to bfloat16 first. fp8_e5m2 codes are exact in every type.
ROUNDING = {
    ("q4_0", "float16"): (None, torch.float16), ("q4_0", "bfloat16"): (torch.bfloat16, torch.bfloat16),
    ("q4_1", "float32"): (None, torch.float32), ("q4_1", "float16"): (None, torch.float16),
    ("q4_1", "bfloat16"): (torch.bfloat16, torch.bfloat16),
    ("q8_0", "float32"): (None, torch.float32), ("q8_0", "float16"): (torch.float16, torch.float16),
    ("q8_0", "bfloat16"): (torch.bfloat16, torch.bfloat16),
    ("fp4", "float16"): (None, torch.float16), ("fp4", "bfloat16"): (torch.bfloat16, torch.bfloat16),
}


def dequant_launches():
    return [{"function": e["function"], "local": e["local_range"][0], "global": e["global_range"][0],
             "sub_group_size": e["sub_group_size"], "waited": e["waited"], "name": e["name"]}
            for e in xpu_host.launch_log() if e["file"] == "linear_xpu_kernel"]


def dequantize(name, dtype, n, k, seed=0):
    """Runs dequant on a random weight; returns its launches and how many elements differ from the oracle."""
    qtype = fmt.QTYPE[name]
    packed = fmt.random_weight(qtype, n, k, seed=seed)
    scale_dtype, out_dtype = ROUNDING.get((name, dtype), (None, None))
    expected = fmt.dequantize(qtype, packed, n, k, scale_dtype=scale_dtype, out_dtype=out_dtype)
    xpu_host.clear_launch_log()
    dense = morvex.dequant(torch.empty(2, k, dtype=TYPES[dtype], device="xpu"), packed.to("xpu"), qtype)
    launches = dequant_launches()
    dense = dense.cpu()
    return {"shape": list(dense.shape), "dtype": str(dense.dtype).replace("torch.", ""),
             "mismatches": int((dense.double() != expected).sum()), "launches": launches}


def refusal(qtype, dtype, k, weight_bytes):
    """[error type, first line of its message] of a `dequant` call, or None when it returns."""
    try:
        morvex.dequant(torch.empty(1, k, dtype=TYPES[dtype], device="xpu"),
                       torch.zeros(weight_bytes, dtype=torch.uint8, device="xpu"), qtype)
    except Exception as error:
        return [type(error).__name__, str(error).splitlines()[0]]
    return None


FORMATS = ["q4_0", "q4_1", "q8_0", "fp4", "fp8_e5m2"]
# k = 64, 192 and 4160 leave one, three and 65 blocks per row; 1536 and 4096 give larger work-groups.
SHAPES = [(3, 64), (5, 192), (2, 1536), (2, 4096), (1, 4160)]


def value_cases():
    return {f"{name} {dtype} {n}x{k}": Call(dequantize, name, dtype, n, k, seed=n * k)
            for name in FORMATS for dtype in FLOATING for n, k in SHAPES}


@pytest.fixture(scope="module")
def values(gpu_kind_worker):
    """Outcomes of value_cases() on GPU kind 0 (sub-group-32 members) and kind 2 (sub-group-16 members)."""
    return {kind: run_table(gpu_kind_worker, kind, value_cases()) for kind in (0, 2)}


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("dtype", FLOATING)
@pytest.mark.parametrize("name", FORMATS)
def test_dense_weight_equals_the_oracle(values, kind, name, dtype, n, k):
    result = result_of(values[kind][f"{name} {dtype} {n}x{k}"])
    assert result["shape"] == [n, k]
    assert result["dtype"] == dtype
    assert result["mismatches"] == 0


# What docs/operators.md#dequant says of float32 output, and the formats whose float32 product it says rounds.
FLOAT32_SENTENCE = ("In float32, q8_0, nf4 and fp8_e4m3 round their product once and q4_1 its sum q·d + m (q·d is "
                    "exact, the sum too unless d and m lie far apart in magnitude); the values of q4_0, fp4, fp8_e5m2 "
                    "and iq2_xxs are exact.")
PRODUCT_ROUNDED_IN_FLOAT32 = {"q8_0", "nf4", "fp8_e4m3"}
SERVED = ["q4_0", "q4_1", "q8_0", "nf4", "fp8_e4m3", "fp4", "fp8_e5m2", "iq2_xxs"]
# A q4_1 block whose d (2^-10 · (1 + 2^-10)) lies far below its m (1025): 15·d + m needs 31 significant bits.
FAR_APART_Q4_1 = (torch.full((1, 64), 15), torch.full((1, 1), 2.0 ** -10 * (1 + 2.0 ** -10)), torch.full((1, 1), 1025.0))


def float32_values(name, n, k, packed=None):
    """`dequant` in float32 of a random weight (or of `packed`, a list of bytes): whether it equals the oracle's
    values with every product and sum rounded once to float32, and the share of its values off the exact ones."""
    packed = fmt.random_weight(name, n, k, seed=7) if packed is None else torch.tensor(packed, dtype=torch.uint8)
    dense = morvex.dequant(torch.empty(1, k, device="xpu"), packed.to("xpu"), fmt.QTYPE[name]).cpu().double()
    exact = fmt.dequantize(name, packed, n, k)
    rounded = fmt.dequantize(name, packed, n, k, out_dtype=torch.float32)
    return {"equals rounded": bool(torch.equal(dense, rounded)),
            "share off the exact value": float((dense != exact).double().mean())}


def operators_dequant_section():
    with open(os.path.join(ROOT, "docs", "operators.md"), encoding="utf-8") as text:
        section = text.read().split("### `dequant`\n", 1)[1].split("\n### ", 1)[0]
    return " ".join(section.split())


def test_float32_values_round_as_the_document_says(gpu_kind_worker):
    assert FLOAT32_SENTENCE in operators_dequant_section()
    n, k = 4, 256
    cases = {name: Call(float32_values, name, n, k) for name in SERVED}
    cases["q4_1 far apart"] = Call(float32_values, "q4_1", 1, 64, fmt.pack_q4_1(*FAR_APART_Q4_1).tolist())
    results = {name: result_of(outcome) for name, outcome in run_table(gpu_kind_worker, 0, cases).items()}
    assert all(result["equals rounded"] for result in results.values()), results
    for name in SERVED:
        # The rounded products differ from the exact value for most random weights; the other formats' values,
        # and q4_1's sums of random weights, are exact.
        assert (results[name]["share off the exact value"] > 0.3) == (name in PRODUCT_ROUNDED_IN_FLOAT32), name
    assert results["q4_1 far apart"]["share off the exact value"] == 1.0
    # q4_1's q·d is exact in float32: only its sum can round.
    codes, scales, _ = fmt.unpack_q4_1(fmt.random_weight("q4_1", n, k, seed=7), n, k)
    products = codes.double() * scales.double().repeat_interleave(64, dim=1)
    assert torch.equal(products, products.float().double())


# (format, member on GPU kind 0, values per work-item step; member on the other kinds, values per step)
MEMBERS = [
    ("q4_0", "qlinear_xpu_dequantize_kernel_q4_0_1x4", 4, "qlinear_xpu_dequantize_kernel_q4_0_1x2", 2),
    ("q4_1", "qlinear_xpu_dequantize_kernel_q4_1_1x4", 4, "qlinear_xpu_dequantize_kernel_q4_1_1x2", 2),
    ("q8_0", "qlinear_xpu_dequantize_kernel_q8_0_1x2", 2, "qlinear_xpu_dequantize_kernel_q8_0_1x1", 1),
    ("fp4", "qlinear_xpu_dequantize_kernel_fp4_1x4", 4, "qlinear_xpu_dequantize_kernel_fp4_1x2", 2),
    ("fp8_e5m2", "qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2", 2, "qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1", 1),
]


def expected_work_group_size(k, values_per_step):
    """The largest of 256, 128, 64, 32, 16 whose step (values_per_step of them per work-item) divides k and
    covers at least one 64-element block."""
    return next(size for size in (256, 128, 64, 32, 16)
                if size * values_per_step >= 64 and k % (size * values_per_step) == 0)


@pytest.mark.parametrize("kind", [0, 2])
@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("name, kind_0_member, kind_0_step, other_member, other_step", MEMBERS)
def test_member_and_launch_shape(values, kind, name, kind_0_member, kind_0_step, other_member, other_step, n, k):
    member, step = (kind_0_member, kind_0_step) if kind == 0 else (other_member, other_step)
    size = expected_work_group_size(k, step)
    launches = result_of(values[kind][f"{name} float32 {n}x{k}"])["launches"]
    assert launches == [{"function": member, "local": size, "global": size * n,
                         "sub_group_size": 32 if kind == 0 else 16,
                         # Only the q4_0 member of GPU kind 0 returns without waiting for its kernel.
                         "waited": member != "qlinear_xpu_dequantize_kernel_q4_0_1x4", "name": "dpcpp_kernel"}]


def test_known_work_group_sizes():
    # Values the launchers must choose, independent of the formula above.
    assert [expected_work_group_size(k, 4) for k in (64, 192, 1536, 4096, 11008)] == [16, 16, 128, 256, 64]
    assert [expected_work_group_size(k, 2) for k in (64, 192, 1536, 4096, 11008)] == [32, 32, 256, 256, 128]
    assert [expected_work_group_size(k, 1) for k in (64, 192, 1536, 4096, 11008)] == [64, 64, 256, 256, 256]


def dequantiser_of(name, dtype, n, k):
    return dequantize(name, dtype, n, k)["launches"][0]["function"]


@pytest.mark.parametrize("kind", [1, 3, 4, 5])
def test_every_other_kind_takes_the_sub_group_16_member(gpu_kind_worker, kind):
    outcome = run_table(gpu_kind_worker, kind, {"case": Call(dequantiser_of, "q8_0", "float16", 2, 128)})["case"]
    assert result_of(outcome) == "qlinear_xpu_dequantize_kernel_q8_0_1x1"


def scale_region_unread():
    """An fp8_e5m2 weight's scale region is read by no one: replacing it leaves the dense weight as it was."""
    packed = fmt.random_weight("fp8_e5m2", 4, 128, seed=3)
    changed = packed.clone()
    changed[4 * 128:] = torch.randint(0, 256, (changed.numel() - 4 * 128,), dtype=torch.uint8)
    x = torch.empty(1, 128, dtype=torch.float32, device="xpu")
    return bool(torch.equal(morvex.dequant(x, packed.to("xpu"), 19).cpu(),
                            morvex.dequant(x, changed.to("xpu"), 19).cpu()))


def rows_from_bytes():
    """n comes from the weight's byte count and k from the input."""
    weight = torch.zeros(34 * 64, dtype=torch.uint8, device="xpu")
    return [list(morvex.dequant(torch.empty(1, k, device="xpu"), weight, 2).shape) for k in (4096, 2048)]


def result_device_and_type():
    dense = morvex.dequant(torch.empty(1, 64, dtype=torch.bfloat16, device="xpu"),
                           torch.zeros(34, dtype=torch.uint8, device="xpu"), 2)
    return [dense.device.type, str(dense.dtype)]


def empty_weight_shape():
    dense = morvex.dequant(torch.empty(1, 64, device="xpu"), torch.zeros(0, dtype=torch.uint8, device="xpu"), 8)
    return list(dense.shape)


# (case, call, result)
LAYOUT_FACTS = [
    ("empty weight", empty_weight_shape, [0, 64]),
    ("fp8_e5m2 scale region", scale_region_unread, True),
    ("q4_0 rows from bytes", rows_from_bytes, [[1, 4096], [2, 2048]]),
    ("result on the weight's device in the input's type", result_device_and_type, ["xpu", "torch.bfloat16"]),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in LAYOUT_FACTS], ids=[c[0] for c in LAYOUT_FACTS])
def test_layout_facts(gpu_kind_worker, call, expected):
    assert result_of(run_table(gpu_kind_worker, 0, {"case": Call(call)})["case"]) == expected


# (case, qtype, dtype, k, weight bytes, GPU kinds, expected [exception type, first line of the message])
REFUSALS = [
    ("k not a multiple of 64", 2, "float32", 100, 25 * 34, (0,),
     ["RuntimeError", "100 must be a multiple of 64"]),
    ("k not a multiple of 64, sub-group 16", 19, "float16", 100, 25 * 68, (2,),
     ["RuntimeError", "100 must be a multiple of 64"]),
    ("int64 input", 2, "int64", 64, 34, (0,),
     ["RuntimeError", "\"qlinear_forward_xpu\" not implemented for 'Long'"]),
    ("qtype without a dequantiser", 6, "float32", 64, 44, (0,),
     ["RuntimeError", "dequant does not serve qtype 6: it expands q4_0 (2), q4_1 (3), q8_0 (8), nf4 (10), "
                      "fp8_e4m3 (15), fp4 (16), fp8_e5m2 (19) and iq2_xxs (21) weights"]),
    ("code without sizes", 0, "float32", 64, 34, (0,), ["RuntimeError", "dequant does not serve qtype 0"]),
    ("code with sizes but no format", 9, "float32", 64, 72, (0,), ["RuntimeError", "dequant does not serve qtype 9"]),
    ("code beyond the tables", 40, "float32", 64, 34, (0,), ["RuntimeError", "dequant does not serve qtype 40"]),
    ("negative code", -2, "float32", 64, 34, (0,), ["RuntimeError", "dequant does not serve qtype -2"]),
    ("k = 0", 2, "float32", 0, 34, (0,), ["RuntimeError", "input must have at least one column, got 0"]),
    ("blocks are not whole rows", 2, "float32", 128, 3 * 34, (0,),
     ["RuntimeError", "weight of qtype 2 holds 192 elements, which is not a whole number of rows of 128 elements"]),
]


@pytest.mark.parametrize("qtype, dtype, k, weight_bytes, kinds, expected", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
def test_refused_calls(gpu_kind_worker, qtype, dtype, k, weight_bytes, kinds, expected):
    for kind in kinds:
        outcome = run_table(gpu_kind_worker, kind, {"case": Call(refusal, qtype, dtype, k, weight_bytes)})["case"]
        refused = result_of(outcome)
        assert refused is not None, f"kind {kind} accepted the call"
        assert refused[0] == expected[0]
        assert refused[1].startswith(expected[1]), refused[1]


# The members of the formats whose dequantisers other source units supply: (qtype, dtype, k, weight bytes,
# member on GPU kind 0, member on the other kinds). The member shows in the launch log once it is built,
# and in its not-built error until then.
LATER_MEMBERS = [
    ("nf4", 10, "float32", 64, 34, "qlinear_xpu_dequantize_kernel_nf4_1x4", "qlinear_xpu_dequantize_kernel_nf4_1x2"),
    ("fp8_e4m3", 15, "float16", 64, 68, "qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2",
     "qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1"),
    ("iq2_xxs", 21, "bfloat16", 256, 66, "qlinear_xpu_dequantize_kernel_iq2_xxs",
     "qlinear_xpu_dequantize_kernel_iq2_xxs"),
]


def member_of(qtype, dtype, k, weight_bytes):
    """The dequantisers a call launched, or the member its not-built error names, or its error."""
    xpu_host.clear_launch_log()
    refused = refusal(qtype, dtype, k, weight_bytes)
    launched = [e["function"] for e in dequant_launches()]
    if refused is None:
        return launched
    if refused[1].endswith(" is not built yet"):
        return [refused[1][:-len(" is not built yet")]]
    return refused


@pytest.mark.parametrize("kind", [0, 5])
@pytest.mark.parametrize("qtype, dtype, k, weight_bytes, kind_0_member, other_member", [c[1:] for c in LATER_MEMBERS],
                         ids=[c[0] for c in LATER_MEMBERS])
def test_members_of_later_formats(gpu_kind_worker, kind, qtype, dtype, k, weight_bytes, kind_0_member, other_member):
    outcome = run_table(gpu_kind_worker, kind, {"case": Call(member_of, qtype, dtype, k, weight_bytes)})["case"]
    assert result_of(outcome) == [kind_0_member if kind == 0 else other_member]
