"""mlp_forward_xpu: out[n] = act(x · gate_n) × (x · up_n) for one input row, one launch.

- every format, element type and activation code against a float64 reference act(g)·u, on the tables of GPU
  kind 0 (sub-group 32, two rows a work-group), kind 5 (sub-group 16, eight rows for q4_0 and fp6) and kinds
  1 to 4 (sub-group 16, two rows; kind 3 too for the fp4 and fp8_e5m2 builds that kind 5 shares): the oracle's
  weights as the fused readers take them (fp8_e5m2 as the plain E5M2 value times its block scale, iq2_xxs
  against the input's q8_1 records), SiLU and the tanh GELU from their definitions; row counts that leave the
  last work-group short (nothing is written past out[N - 1] in checked mode) and N = 0;
- values the activation forms give (gate sums near 1 to 3, SiLU of -100, overflow, NaN, float64 beyond the
  float range);
- the launch log, the refused formats, sizes and element types, and the refused operands that would make a
  kernel read outside its tensors.

Every case runs in a checked-mode worker presenting the GPU kind.
"""
import functools
import math

import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import ELEMENT_BYTES, FLOATING as DTYPES, UNIT_ROUNDOFF
from linear_cases import random_input, run_cases, run_errors
from oracle import formats as fmt
from oracle import fused
from plugins.gpu_kind_worker import Call, entry_outcome

FORMATS = {"q4_0": 2, "fp4": 16, "fp8_e5m2": 19, "iq2_xxs": 21, "fp6": 29}
STATE_SIZES = {name: [64, 576, 1088, 4160] for name in FORMATS}
STATE_SIZES["iq2_xxs"] = [256, 512, 1024]
# Rows of a work-group: 2, or 8 for q4_0 and fp6 on GPU kind 5.
ROWS = {(kind, name): 8 if kind == 5 and name in ("q4_0", "fp6") else 2 for kind in range(6) for name in FORMATS}
ROW_COUNTS = [1, 7, 12, 13, 0]
ACTS = [0, 1, -1, 7]


@functools.lru_cache(maxsize=None)
def random_weights(name, n, k):
    """The gate and up weights of a shape (the same for every case of that shape) with their references."""
    gate, up = fmt.random_weight(name, n, k, k), fmt.random_weight(name, n, k, k + 1)
    return gate, up


@functools.lru_cache(maxsize=None)
def reference_weights(name, n, k, scale_dtype):
    return [(fused.fused_weight(name, w, n, k, scale_dtype=scale_dtype), fused.term_magnitudes(name, w, n, k))
            for w in random_weights(name, n, k)]


def mlp(name, x, gate, up, n, k, act, batch_size=1):
    out = morvex.mlp_forward_xpu(x.to("xpu"), gate.to("xpu"), up.to("xpu"), batch_size, k, n, act, FORMATS[name])
    xpu_host.synchronize()
    return out.cpu()


def mlp_case(name, dtype, k, n, act, seed):
    """A call against act(g)·u in float64: the output's shape and its largest excess over the tolerance."""
    x = random_input(1, k, dtype, seed)
    gate, up = random_weights(name, n, k)
    out = mlp(name, x, gate, up, n, k, act)
    scale_dtype = DTYPES[dtype] if dtype in ("float16", "bfloat16") and name != "iq2_xxs" else None
    values = fmt.dequantize_q8_1(fmt.quantize_q8_1(x)).reshape(1, -1) if name == "iq2_xxs" else x.double()
    (w_gate, m_gate), (w_up, m_up) = reference_weights(name, n, k, scale_dtype)
    g, u = (values @ w_gate.T).numpy(), (values @ w_up.T).numpy()
    bound_g, bound_u = (values.abs() @ m_gate.T).numpy(), (values.abs() @ m_up.T).numpy()
    activated = fused.activation(act)(g)
    expected = activated * u
    # Sums: (24 + K/128) roundings of T of their bounds (and 8 of float where the block products are float
    # ones); the activation and the product: 8 roundings of float and one of T; the activation's slope is
    # below 1.2.
    growth = 24 + k / 128
    float_roundings = 8 * 2.0 ** -24
    sum_error = growth * UNIT_ROUNDOFF[dtype] + (float_roundings if name == "iq2_xxs" else 0)
    tolerance = (1.2 * np.abs(u) * (sum_error * bound_g + float_roundings * np.abs(g))
                 + np.abs(activated) * (sum_error * bound_u + float_roundings * np.abs(u))
                 + (UNIT_ROUNDOFF[dtype] + float_roundings) * np.abs(expected)
                 + (growth * 2.0 ** -24 if dtype == "float16" else 1e-300))
    ratio = np.nan_to_num(np.abs(out.double().numpy() - expected) / tolerance, nan=np.inf)
    return {"shape": list(out.shape), "excess": float(ratio.max()) if ratio.size else 0.0}


def mlp_cases(name):
    """Every element type and K; the row count and the activation code vary from case to case."""
    cases = {}
    for index, (dtype, k) in enumerate((d, k) for d in DTYPES for k in STATE_SIZES[name]):
        n, act = ROW_COUNTS[index % len(ROW_COUNTS)], ACTS[index % len(ACTS)]
        cases[f"{dtype} k={k} n={n} act={act}"] = Call(mlp_case, name, dtype, k, n, act, index)
    return cases


TABLES = [(kind, name) for kind in (0, 1, 5) for name in FORMATS if (kind, name) != (1, "iq2_xxs")]
TABLES += [(3, "fp4"), (3, "fp8_e5m2")]


@pytest.mark.parametrize("kind, name", TABLES)
def test_outputs_match_the_reference(kind_worker, kind, name):
    results = run_cases(kind_worker(kind), mlp_cases(name))
    for case, result in results.items():
        n = int(case.split("n=")[1].split()[0])
        assert result["shape"] == [1, n], case
        assert result["excess"] <= 1, (case, result)


# ---------------------------------------------------------------- values the activations give

def q4_0_rows(codes_and_scales, k=64):
    """A q4_0 weight whose row r is codes_and_scales[r] = (code of each column in a dict, others 8; scale)."""
    codes = [[row[0].get(j, 8) for j in range(k)] for row in codes_and_scales]
    return fmt.pack_q4_0(torch.tensor(codes), torch.tensor([[row[1]] * (k // 64) for row in codes_and_scales]))


def ones_row_gates(gates, act, dtype, kind_rows=None):
    """x of ones, gate row r with sum gates[r] (columns 0 .. j - 1 of code 9 at scale 0.5), up rows of 1."""
    gate = q4_0_rows([({j: 9 for j in range(int(2 * g))}, 0.5) for g in gates])
    up = q4_0_rows([({0: 9}, 1.0)] * len(gates))
    out = mlp("q4_0", torch.ones(1, 64, dtype=DTYPES[dtype]), gate, up, len(gates), 64, act)
    return out.double().reshape(-1).tolist()


def single(gate_row, up_row, x_values, dtype, act, name="q4_0"):
    """One output row from hand-made q4_0 rows and input."""
    out = mlp(name, torch.tensor([x_values], dtype=torch.float64).to(DTYPES[dtype]), q4_0_rows([gate_row]),
              q4_0_rows([up_row]), 1, len(x_values), act)
    return out


def nan_bits(dtype):
    """fp8_e5m2 gate code 0x7C (infinity) against an input of 0: the row's output bits."""
    gate = fmt.pack_fp8_e5m2(torch.tensor([[0x7C] + [0x3C] * 63]), torch.ones(1, 1))
    up = fmt.pack_fp8_e5m2(torch.tensor([[0x3C] * 64]), torch.ones(1, 1))
    out = mlp("fp8_e5m2", torch.zeros(1, 64, dtype=DTYPES[dtype]), gate, up, 1, 64, 0)
    return int(out.view(torch.int16).item()) & 0xFFFF


GATE_SUMS = [1.0, 1.5, 2.0, 2.5, 3.0]


def gelu_tanh(g):
    return 0.5 * g * (1.0 + math.tanh(0.7978846 * (g + 0.044715 * g ** 3)))


@pytest.mark.parametrize("kind", [0, 1, 5])
def test_gate_sums_near_one_to_three(kind_worker, kind):
    """Exact gate sums 1 to 3 and up sums 1: the tanh GELU of the sum (0.7978846 scales g + 0.044715·g³)."""
    cases = {f"{dtype} {act}": Call(ones_row_gates, GATE_SUMS, act, dtype)
             for dtype in ("float32", "float64") for act in (1, 0)}
    results = run_cases(kind_worker(kind), cases)
    for dtype in ("float32", "float64"):
        assert results[f"{dtype} 1"] == pytest.approx([gelu_tanh(g) for g in GATE_SUMS], rel=2 ** -20), dtype
        assert results[f"{dtype} 0"] == pytest.approx([g / (1 + math.exp(-g)) for g in GATE_SUMS], rel=2 ** -20)


def silu_of_minus_100(dtype):
    return str(single(({j: 0 for j in range(64)}, 100 / 512), ({0: 9}, 1.0), [1.0] * 64, dtype, 0).double().item())


# (case, call, expected result)
VALUE_FACTS = [
    # 64 codes 0 (value -8) at scale 100/512: the gate sum is -100; e^100 overflows float, the output is -0.
    *[(f"silu of -100 {dtype}", lambda dtype=dtype: silu_of_minus_100(dtype), "-0.0")
      for dtype in ("float64", "float32", "float16", "bfloat16")],
    ("half sums overflow", lambda: single(({j: 15 for j in range(64)}, 1.0), ({0: 9}, 1.0), [1000.0] * 64,
                                          "float16", 0).double().item(), math.inf),
    ("float sums do not", lambda: single(({j: 15 for j in range(64)}, 1.0), ({0: 9}, 1.0), [1.0] * 64,
                                         "float32", 0).double().item(), 448.0 * 1.0),
    ("bfloat16 NaN is 0x7FC0", lambda: nan_bits("bfloat16"), 0x7FC0),
    # A float64 gate sum of 1e39 becomes infinite in float before the activation.
    *[(f"float64 gate beyond float, act {act}",
       lambda act=act: single(({0: 9}, 1.0), ({1: 9}, 1.0), [1e39, 2.0] + [0.0] * 62, "float64", act).item(),
       math.inf) for act in (0, 1)],
]


def value_fact(case):
    return next(row[1] for row in VALUE_FACTS if row[0] == case)()


@pytest.mark.parametrize("kind", [0, 5])
def test_values_the_activations_give(kind_worker, kind):
    results = run_cases(kind_worker(kind), {case: Call(value_fact, case) for case, _, _ in VALUE_FACTS})
    for case, _, expected in VALUE_FACTS:
        assert results[case] == expected, case


# ---------------------------------------------------------------- launches

def launches(name, dtype, n, k):
    gate, up = random_weights(name, n, k)
    x = random_input(1, k, dtype, 0)
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    mlp(name, x, gate, up, n, k, 0)
    return [{field: entry[field] for field in ("name", "recorded", "file", "function", "global_range", "local_range",
                                                "sub_group_size", "local_memory_bytes", "waited")}
            for entry in xpu_host.launch_log() if entry["file"] == "mlp_xpu_kernel"]


KERNELS = {name: f"mlp_forward_{name}_kernel" for name in FORMATS}


def expected_launch(kind, name, dtype, n):
    entry = {"name": "dpcpp_kernel", "recorded": True, "file": "mlp_xpu_kernel", "function": KERNELS[name],
             "waited": False}
    if name == "iq2_xxs":
        entry.update(global_range=[(16 * n + 16) & ~31, 2], local_range=[32, 2], sub_group_size=32,
                     local_memory_bytes=128 * ELEMENT_BYTES[dtype])
        return entry
    work_group, rows = (64, 2) if kind == 0 else (32, ROWS[kind, name])
    entry.update(global_range=[-(-n // rows) * work_group], local_range=[work_group],
                 sub_group_size=work_group // 2, local_memory_bytes=2 * rows * work_group * ELEMENT_BYTES[dtype])
    return entry


@pytest.mark.parametrize("kind", [0, 1, 5])
def test_launch_log(kind_worker, kind):
    names = [name for name in FORMATS if not (name == "iq2_xxs" and kind == 1)]
    cases = {f"{name} {dtype} {n}": Call(launches, name, dtype, n, 256 if name == "iq2_xxs" else 64)
             for name in names for dtype in ("float32", "float16") for n in (4096, 13, 0)}
    results = run_cases(kind_worker(kind), cases)
    for name in names:
        for dtype in ("float32", "float16"):
            for n in (4096, 13, 0):
                assert results[f"{name} {dtype} {n}"] == [expected_launch(kind, name, dtype, n)], (name, dtype, n)


# ---------------------------------------------------------------- refusals

def refusal(name, k=64, n=4, batch_size=1, x=None, gate=None, up=None, qtype=None, rows=None):
    """The first line of the error of a call with the given changes to a valid one (weights of `rows` rows, n's by
    default)."""
    block = 256 if name == "iq2_xxs" else 64
    weights = random_weights(name, n if rows is None else rows, k if k > 0 and k % block == 0 else block)
    x = random_input(1, max(k, 0), "float32", 0).to("xpu") if x is None else x
    gate = weights[0].to("xpu") if gate is None else gate
    up = weights[1].to("xpu") if up is None else up
    try:
        morvex.mlp_forward_xpu(x, gate, up, batch_size, k, n, 0, FORMATS[name] if qtype is None else qtype)
    except RuntimeError as error:
        raise RuntimeError(str(error).splitlines()[0])
    raise AssertionError("the call returned")


def row_bytes(name, k):
    """The bytes of a weight row of k weights."""
    return k // fmt.BLOCK_ELEMS[FORMATS[name]] * fmt.BLOCK_BYTES[FORMATS[name]]


def int_input(k):
    return torch.ones(1, k, dtype=torch.int32, device="xpu")


# (case, format, call that makes the keyword arguments of refusal(), message)
REFUSALS = [
    ("batch 0", "q4_0", lambda: dict(batch_size=0), "batch_size == 1"),
    ("batch 2", "fp6", lambda: dict(batch_size=2), "batch_size == 1"),
    ("iq2_xxs batch 2", "iq2_xxs", lambda: dict(k=256, batch_size=2), "batch_size == 1"),
    *[(f"{name} k 24", name, lambda: dict(k=24), "24 must be a multiple of 16") for name in ("q4_0", "fp4", "fp6")],
    ("fp8_e5m2 k 100", "fp8_e5m2", lambda: dict(k=100), "100 must be a multiple of 8"),
    *[(f"{name} int32 input", name, lambda: dict(x=int_input(64)),
       f'"mlp_forward_{name}_xpu_t" not implemented for \'Int\'') for name in ("q4_0", "fp4", "fp8_e5m2", "fp6")],
    ("int32 input before k", "q4_0", lambda: dict(k=24, x=int_input(24)),
     '"mlp_forward_q4_0_xpu_t" not implemented for \'Int\''),
    ("iq2_xxs int32 input", "iq2_xxs", lambda: dict(k=256, x=int_input(256)),
     '"qlinear_forward_xpu" not implemented for \'Int\''),
    ("iq2_xxs k 320", "iq2_xxs", lambda: dict(k=320), "320 must be a multiple of 256"),
    *[(f"qtype {qtype}", "q4_0", lambda qtype=qtype: dict(qtype=qtype),
       f"mlp_forward_xpu: no fused MLP kernel for qtype {qtype} on GPU kind " "{kind}") for qtype in (3, 8, 0, -1, 30)],
    # Sizes and operands the kernels would read beyond.
    ("k 80", "q4_0", lambda: dict(k=80), "80 must be a multiple of 64"),
    ("fp8_e5m2 k 24", "fp8_e5m2", lambda: dict(k=24), "24 must be a multiple of 64"),
    ("negative k", "fp4", lambda: dict(k=-64), "state_size must not be negative, got -64"),
    ("iq2_xxs negative k", "iq2_xxs", lambda: dict(k=-256), "state_size must not be negative, got -256"),
    ("x on the CPU", "q4_0", lambda: dict(x=torch.ones(1, 64)), "x must be a XPU tensor"),
    ("strided x", "fp6", lambda: dict(x=torch.ones(1, 128, device="xpu")[:, ::2]), "x must be contiguous"),
    ("w_gate on the CPU", "fp8_e5m2", lambda: dict(gate=random_weights("fp8_e5m2", 4, 64)[0]),
     "w_gate must be a XPU tensor"),
    ("short x", "q4_0", lambda: dict(x=torch.ones(1, 32, device="xpu")),
     "x holds 32 values, fewer than state_size (64)"),
    ("iq2_xxs short x", "iq2_xxs", lambda: dict(k=256, x=torch.ones(1, 128, device="xpu")),
     "x holds 128 values, fewer than state_size (256)"),
    ("short w_up", "fp4", lambda: dict(up=random_weights("fp4", 2, 64)[1].to("xpu")),
     "w_up holds 68 bytes, fewer than the 136 of 4 rows of 64 weights"),
    ("iq2_xxs short w_gate", "iq2_xxs", lambda: dict(k=256, gate=random_weights("iq2_xxs", 3, 256)[0].to("xpu")),
     "w_gate holds 198 bytes, fewer than the 264 of 4 rows of 256 weights"),
    ("2-D w_gate", "q4_0", lambda: dict(gate=random_weights("q4_0", 4, 64)[0].to("xpu").view(4, 34)),
     "w_gate must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [4, 34]"),
    ("w_up of a partial block", "fp6", lambda: dict(up=torch.zeros(201, dtype=torch.uint8, device="xpu")),
     "w_up must hold whole 50-byte blocks, got 201 bytes"),
    # An output_size the weights do not hold is refused before the output (32 GiB of float32) is allocated.
    *[(f"{name} output_size 2^33 for weights of 32 rows", name, lambda k=k: dict(k=k, n=2 ** 33, rows=32),
       f"w_gate holds {32 * row_bytes(name, k)} bytes, fewer than the {2 ** 33 * row_bytes(name, k)} of 8589934592 "
       f"rows of {k} weights")
      for name, k in [("q4_0", 64), ("fp4", 64), ("fp8_e5m2", 64), ("fp6", 64), ("iq2_xxs", 256)]],
]


def refusal_case(case):
    """refusal() of the row of REFUSALS or LONG_WEIGHT_REFUSALS named `case`."""
    _, name, arguments, _ = next(row for row in REFUSALS + LONG_WEIGHT_REFUSALS if row[0] == case)
    return refusal(name, **arguments())


@pytest.mark.parametrize("kind", [0, 5])
def test_refusals(kind_worker, kind):
    results = run_errors(kind_worker(kind), {case: Call(refusal_case, case) for case, _, _, _ in REFUSALS})
    for case, _, _, message in REFUSALS:
        assert results[case] == ("RuntimeError", message.replace("{kind}", str(kind))), case


@pytest.mark.parametrize("kind", [1, 2, 3, 4])
def test_iq2_xxs_only_on_kinds_0_and_5(kind_worker, kind):
    outcome = run_errors(kind_worker(kind), {"iq2_xxs": Call(refusal, "iq2_xxs", k=256)})["iq2_xxs"]
    assert outcome == ("RuntimeError", f"mlp_forward_xpu: no fused MLP kernel for qtype 21 on GPU kind {kind}")


# ---------------------------------------------------------------- weights longer than N rows

# The planes after the codes lie where N and K put them, so a weight of more rows than output_size would have
# its scales read from its codes (NaN, inf); a weight of exactly N × K in the format's bytes (fp8_e5m2's block
# scales included) runs. (case, format, call that makes the keyword arguments of refusal(), message)
LONG_WEIGHT_REFUSALS = [
    ("q4_0 w_gate of 64 rows for 32", "q4_0", lambda: dict(n=32, gate=random_weights("q4_0", 64, 64)[0].to("xpu")),
     "w_gate holds 2176 bytes, more than the 1088 of 32 rows of 64 weights"),
    ("fp4 w_up one block longer", "fp4",
     lambda: dict(up=torch.cat([random_weights("fp4", 4, 64)[1], torch.zeros(34, dtype=torch.uint8)]).to("xpu")),
     "w_up holds 170 bytes, more than the 136 of 4 rows of 64 weights"),
    ("fp8_e5m2 w_up of 8 rows for 4", "fp8_e5m2", lambda: dict(up=random_weights("fp8_e5m2", 8, 64)[1].to("xpu")),
     "w_up holds 544 bytes, more than the 272 of 4 rows of 64 weights"),
    ("fp6 w_gate of 64 rows for 32", "fp6",
     lambda: dict(n=32, k=128, gate=random_weights("fp6", 64, 128)[0].to("xpu")),
     "w_gate holds 6400 bytes, more than the 3200 of 32 rows of 128 weights"),
    ("iq2_xxs w_up of 5 rows for 4", "iq2_xxs", lambda: dict(k=256, up=random_weights("iq2_xxs", 5, 256)[1].to("xpu")),
     "w_up holds 330 bytes, more than the 264 of 4 rows of 256 weights"),
]


@pytest.mark.parametrize("kind", [0, 5])
def test_weights_longer_than_the_rows_are_refused(kind_worker, kind):
    cases = {case: Call(refusal_case, case) for case, _, _, _ in LONG_WEIGHT_REFUSALS}
    results = run_errors(kind_worker(kind), cases)
    for case, _, _, message in LONG_WEIGHT_REFUSALS:
        assert results[case] == ("RuntimeError", message), case


def zero_k(name, dtype, n):
    """K = 0: no weights to read, every output act(0)·0."""
    out = mlp(name, torch.ones(1, 0, dtype=DTYPES[dtype]), torch.zeros(0, dtype=torch.uint8),
              torch.zeros(0, dtype=torch.uint8), n, 0, 1)
    return out.double().reshape(-1).tolist()


def test_zero_k_gives_zeros(kind_worker):
    cases = {f"{name} {dtype}": Call(zero_k, name, dtype, 7) for name in FORMATS for dtype in DTYPES}
    results = run_cases(kind_worker(5), cases)
    assert all(result == [0.0] * 7 for result in results.values()), results


def record(name, qtype):
    """Whether the call opened the profiling record "mlp_forward", and its error's first line."""
    gate, up = random_weights(name, 3, 256)
    x = random_input(1, 256, "float32", 0).to("xpu")
    return entry_outcome("mlp_forward", lambda: morvex.mlp_forward_xpu(x, gate.to("xpu"), up.to("xpu"), 1, 256, 3, 0,
                                                                        qtype))


def test_the_entry_opens_its_record(kind_worker):
    """The record spans the call, also one whose qtype is refused."""
    results = run_cases(kind_worker(0), {"call": Call(record, "q4_0", 2), "refused": Call(record, "q4_0", 3)})
    assert results["call"] == {"recorded": True, "message": None}
    assert results["refused"] == {"recorded": True, "message": "mlp_forward_xpu: no fused MLP kernel for qtype 3 on GPU "
                                                               "kind 0"}
