"""forward_qkv, forward_qkv_bias and forward_qk: one token through the query, key and value weights in one launch,
the biases added, query and key rotated, key and value written into the caches at kv_seq_len.

- Q, K and V of every format, element type and GPU kind (0: sub-group 32, 1 and 5: sub-group 16) against a
  float64 reference: the oracle's weights as the fused readers take them (fp8_e5m2 as the plain E5M2 value
  times its block scale; iq2_xxs and q2_k against the input's q8_1 records), a float64 product, the biases,
  and the rotation whose angle pown(theta_base, i)·position is formed in float32 as the kernels form it;
- the caches sliced from a larger storage: only position kv_seq_len of the projections' heads changes, and
  the returned views alias the caches;
- values the format definitions give, rounding and overflow of the 16-bit types;
- the launch log, the refused formats, sizes and element types, and the refused operands that would make a
  kernel read or write outside its tensors or read scales from other bytes (weights of partial rows), and
  caches without room for the position after them; nothing is written then.

Every case runs in a checked-mode worker presenting the GPU kind.
"""
import functools
import struct

import numpy as np
import pytest
import torch

import morvex
import xpu_host
from element_types import ELEMENT_BYTES, FLOATING as DTYPES, UNIT_ROUNDOFF
from linear_cases import random_input, run_cases, run_errors
from oracle import formats as fmt
from oracle import fused, rotary
from plugins.gpu_kind_worker import Call

FORMATS = {"q4_0": 2, "fp4": 16, "fp8_e5m2": 19, "iq2_xxs": 21, "fp6": 29}
# K of whole blocks: 64 leaves most lanes idle, 576 and 1088 give tail lanes, 4160 a tail block; fp8_e5m2
# takes eight weights a lane (192: no full step on sub-group 32); iq2_xxs needs blocks of 256.
STATE_SIZES = {name: [64, 576, 1088, 4160] for name in FORMATS}
STATE_SIZES["fp8_e5m2"] = [64, 192, 576, 4160]
STATE_SIZES["iq2_xxs"] = [256, 512, 4352]


def value_format(name):
    return "q2_k" if name == "iq2_xxs" else name


@functools.lru_cache(maxsize=None)
def random_weights(name, n_q, n_kv, k):
    """The query, key and value weights of a shape (the same for every case of that shape)."""
    return (fmt.random_weight(name, n_q, k, k), fmt.random_weight(name, n_kv, k, k + 1),
            fmt.random_weight(value_format(name), n_kv, k, k + 2))


@functools.lru_cache(maxsize=None)
def reference_weight(qtype, packed_bytes, n, k, scale_dtype):
    """A packed weight as the fused readers take it and the magnitudes of its terms."""
    packed = torch.frombuffer(bytearray(packed_bytes), dtype=torch.uint8)
    return (fused.fused_weight(qtype, packed, n, k, scale_dtype=scale_dtype),
            fused.term_magnitudes(qtype, packed, n, k))


def random_tensor(shape, dtype, seed, scale=1.0):
    generator = torch.Generator().manual_seed(seed)
    return (scale * torch.randn(*shape, generator=generator, dtype=torch.float64)).to(DTYPES[dtype])


def operands(name, dtype="float32", k=64, n_q=256, n_kv=128, head_size=64, bias=False, position_ids=(5,),
             kv_seq_len=3, positions=4, seed=0):
    """A valid call: weights, input, biases, positions, and two caches [2, heads + 1, positions, head_size]
    sliced from storages [3, heads + 1, positions + 2, head_size] (batch 1 on, position 1 on), so each has a
    storage offset, a spare head and room for one more position."""
    heads = n_kv // head_size
    ops = {"name": name, "dtype": dtype, "k": k, "head_size": head_size, "kv_seq_len": kv_seq_len,
           "qtype": FORMATS[name], "vtype": 23 if name == "iq2_xxs" else FORMATS[name],
           "x": random_input(1, k, dtype, seed), "weights": list(random_weights(name, n_q, n_kv, k)),
           "biases": [random_tensor((n,), dtype, seed + 4 + c, 0.5) for c, n in enumerate((n_q, n_kv, n_kv))]
                     if bias else None,
           "position_ids": torch.tensor(list(position_ids), dtype=torch.int64)}
    ops["storages"] = [random_tensor((3, heads + 1, positions + 2, head_size), dtype, seed + 8 + c).to("xpu")
                       for c in range(2)]
    ops["caches"] = [storage[1:, :, 1:positions + 1] for storage in ops["storages"]]
    return ops


def call(ops, rope_base=None, entry=None):
    """forward_qkv (no biases) or forward_qkv_bias; rope_base None leaves forward_qkv's default."""
    x, (wq, wk, wv) = ops["x"].to("xpu"), [w.to("xpu") for w in ops["weights"]]
    positions = ops["position_ids"].to("xpu")
    cache_k, cache_v = ops["caches"]
    if ops["biases"] is None:
        extra = {} if rope_base is None else {"rope_base": rope_base}
        return morvex.forward_qkv(input=x, weight_q=wq, weight_k=wk, weight_v=wv, position_ids=positions,
                                  cache_k=cache_k, cache_v=cache_v, src_0_qtype=ops["qtype"],
                                  src_0_vtype=ops["vtype"], kv_seq_len=ops["kv_seq_len"],
                                  head_size=ops["head_size"], **extra)
    bq, bk, bv = [b.to("xpu") for b in ops["biases"]]
    return morvex.forward_qkv_bias(x, wq, wk, wv, bq, bk, bv, positions, cache_k, cache_v, ops["qtype"],
                                   ops["vtype"], ops["kv_seq_len"], ops["head_size"],
                                   10000.0 if rope_base is None else rope_base)


def kernel_input(name, x):
    """What the kernels multiply the weights with: the input, or for iq2_xxs its q8_1 records' values."""
    if name == "iq2_xxs":
        return fmt.dequantize_q8_1(fmt.quantize_q8_1(x)).reshape(1, -1)
    return x.double()


def references(ops, rope_base):
    """Per projection the float64 sums (plus bias), the bounds Σ|x·w| + |bias|, and the expected outputs [heads,
    head_size]: query and key rotated, the value as summed."""
    name, k, head_size = ops["name"], ops["k"], ops["head_size"]
    scale_dtype = DTYPES[ops["dtype"]] if ops["dtype"] in ("float16", "bfloat16") and name != "iq2_xxs" else None
    x = kernel_input(name, ops["x"])
    angles = rotary.ratio_angles(rotary.rope_ratio(head_size, rope_base), head_size, int(ops["position_ids"][0]))
    result = []
    for c, packed in enumerate(ops["weights"]):
        qtype = value_format(name) if c == 2 else name
        n = packed.numel() // fmt.BLOCK_BYTES[fmt.QTYPE[qtype]] * fmt.BLOCK_ELEMS[fmt.QTYPE[qtype]] // k
        w, magnitudes = reference_weight(qtype, packed.numpy().tobytes(), n, k, scale_dtype)
        sums = (x @ w.T).reshape(-1)
        bounds = (x.abs() @ magnitudes.T).reshape(-1)
        if ops["biases"] is not None:
            sums = sums + ops["biases"][c].double()
            bounds = bounds + ops["biases"][c].double().abs()
        rows = sums.numpy().reshape(-1, head_size)
        expected = rows if c == 2 else rotary.rotate(rows, np.cos(angles), np.sin(angles), "half")
        result.append((expected, bounds.numpy().reshape(-1, head_size)))
    return result


def excess(got, expected, bounds, dtype, k, rotated, float_products=False):
    """Largest |got - expected| over its tolerance (at most 1 passes, NaN fails): (24 + K/128) roundings of T
    of the pair's bounds, 8 more of float for query and key (the rotation is in float, also for float64) and
    where the block products are float ones (q8_1 records), plus fp16 subnormal steps."""
    got = np.asarray(got, dtype=np.float64)
    growth = 24 + k / 128
    half = bounds.shape[1] // 2
    pair = np.concatenate([bounds[:, :half] + bounds[:, half:]] * 2, axis=1) if rotated else bounds
    float_roundings = 8 * 2.0 ** -24 if rotated or float_products else 0
    tolerance = (growth * UNIT_ROUNDOFF[dtype] + float_roundings) * pair
    tolerance = tolerance + (growth * 2.0 ** -24 if dtype == "float16" else 1e-300)
    ratio = np.nan_to_num(np.abs(got - expected) / tolerance, nan=np.inf)
    return float(ratio.max()) if ratio.size else 0.0


def projection_case(name, dtype, k, rope_base=None, **options):
    """A call against its reference: the excess of Q, K and V, whether only position kv_seq_len of the
    projections' heads of batch 0 changed in the cache storages, whether the views alias the caches, shapes."""
    ops = operands(name, dtype, k, **options)
    before = [storage.cpu().clone() for storage in ops["storages"]]
    query, key_view, value_view = call(ops, rope_base)
    xpu_host.synchronize()
    kv_seq_len = ops["kv_seq_len"]
    expected = references(ops, 10000.0 if rope_base is None else rope_base)
    got = [query.cpu()[0, :, 0, :], key_view.cpu()[0, :, kv_seq_len, :], value_view.cpu()[0, :, kv_seq_len, :]]
    result = {"shapes": [list(query.shape), list(key_view.shape), list(value_view.shape)]}
    for c, label in enumerate("qkv"):
        rows, bounds = expected[c]
        result[label] = excess(got[c][:rows.shape[0]].double().numpy(), rows, bounds, dtype, k, c < 2,
                               name == "iq2_xxs")
    untouched, aliased = True, True
    for c, (storage, cache, view) in enumerate(zip(ops["storages"], ops["caches"], (key_view, value_view))):
        heads = expected[c + 1][0].shape[0]
        after = storage.cpu()
        changed = (after != before[c]) & ~(after.isnan() & before[c].isnan())
        changed[1, :heads, 1 + kv_seq_len, :] = False
        untouched = untouched and not bool(changed.any())
        aliased = aliased and (view.data_ptr() == cache.data_ptr() and view.stride() == cache.stride()
                               and view.shape[2] == cache.shape[2] + 1
                               and bool(torch.equal(storage.cpu()[1, :heads, 1 + kv_seq_len],
                                                    view.cpu()[0, :heads, kv_seq_len])))
    result["untouched"], result["aliased"] = untouched, aliased
    return result


def projection_cases(name):
    """Every element type and K, with and without biases; head size, positions, rope_base and kv_seq_len vary
    from case to case (position 0 is the identity, several position ids: the first is read; kv_seq_len equal
    to the cache's positions writes the view's last position)."""
    cases = {}
    for index, (dtype, k) in enumerate((d, k) for d in DTYPES for k in STATE_SIZES[name]):
        options = {"bias": index % 2 == 1, "seed": index, "head_size": 128 if index % 3 == 0 else 64,
                   "position_ids": [(0,), (7,), (40, 3, 9), (1000,)][index % 4],
                   "kv_seq_len": index % 5, "positions": 4}
        rope = None if index % 4 < 2 else 500000.0
        cases[f"{dtype} k={k}"] = Call(projection_case, name, dtype, k, rope_base=rope, **options)
    return cases


@pytest.mark.parametrize("name", FORMATS)
@pytest.mark.parametrize("kind", [0, 1, 5])
def test_projections_match_the_reference(kind_worker, kind, name):
    results = run_cases(kind_worker(kind), projection_cases(name))
    for case, result in results.items():
        assert result["q"] <= 1 and result["k"] <= 1 and result["v"] <= 1, (case, result)
        assert result["untouched"] and result["aliased"], (case, result)
        query_shape, key_shape, value_shape = result["shapes"]
        assert query_shape[0] == 1 and query_shape[2] == 1 and query_shape[1] * query_shape[3] == 256, case
        assert key_shape[:2] == [2, 128 // query_shape[3] + 1] and key_shape[2:] == [5, query_shape[3]], case
        assert value_shape == key_shape, case


# ---------------------------------------------------------------- values the formats give

def value_rows(name, value_weight, x_values, dtype, n_kv=2, head_size=2, vtype=None):
    """forward_qkv with random query and key weights and the hand-made value weight: the value rows."""
    k = len(x_values)
    ops = operands(name, dtype, k, n_q=n_kv, n_kv=n_kv, head_size=head_size, kv_seq_len=0)
    ops["weights"][2] = torch.tensor(value_weight, dtype=torch.uint8)
    ops["x"] = torch.tensor([x_values], dtype=torch.float64).to(DTYPES[dtype])
    if vtype is not None:
        ops["vtype"] = vtype
    _, _, value_view = call(ops)
    return value_view.cpu()[0, :n_kv // head_size, 0].reshape(-1).double().tolist()


def unit(k, column, value=1.0):
    x = [0.0] * k
    x[column] = value
    return x


def fp6_block(nibble_byte, nibble, pair_byte, pair, scale_bits=0x3C00):
    raw = [0] * 50
    raw[nibble_byte] = nibble
    raw[32 + pair_byte] = pair
    raw[48:50] = [scale_bits & 0xFF, scale_bits >> 8]
    return raw


def halves(*bits):
    return [byte for b in bits for byte in (b & 0xFF, b >> 8)]


def floats(*values):
    return list(struct.pack(f"<{len(values)}f", *values))


def two_blocks(codes, scale_bytes):
    """Two blocks (value rows of 64 weights) of a planar weight: the codes of both, then both scales."""
    return codes * 2 + scale_bytes * 2


# (case, element type, call of the value rows, expected value rows)
VALUE_FACTS = [
    ("fp4 code 0 is +0.03125 d", "float32",
     Call(value_rows, "fp4", two_blocks([0] * 32, halves(0x4000)), [1.0] * 64, "float32"),
     [64 * 0.03125 * 2.0] * 2),
    ("fp4 code 8 is -0.03125 d", "float16",
     Call(value_rows, "fp4", two_blocks([0x88] * 32, halves(0x3C00)), [1.0] * 64, "float16"),
     [-2.0] * 2),
    ("fp8_e5m2 0x3C is the scale", "float32",
     Call(value_rows, "fp8_e5m2", [0x3C] * 128 + floats(3.0, 3.0), unit(64, 5), "float32"), [3.0] * 2),
    ("fp8_e5m2 0x01 is 2^-16 of the scale", "float64",
     Call(value_rows, "fp8_e5m2", [0x01] * 128 + floats(3.0, 3.0), unit(64, 9), "float64"),
     [3.0 * 2.0 ** -16] * 2),
    ("fp6 element 5", "float32",
     Call(value_rows, "fp6", fp6_block(3, 0x0F, 3, 0x10)[:32] + [0] * 32 + fp6_block(3, 0x0F, 3, 0x10)[32:48]
          + [0] * 16 + [0x00, 0x3C] * 2, unit(64, 5), "float32"), [960 * 2.0 ** -17, 2.0 ** -17]),
    ("fp6 element 42", "float32",
     Call(value_rows, "fp6", fp6_block(20, 0xF0, 8, 0x04)[:32] + [0] * 32 + fp6_block(20, 0xF0, 8, 0x04)[32:48]
          + [0] * 16 + [0x00, 0x3C] * 2, unit(64, 42), "float32"), [960 * 2.0 ** -17, 2.0 ** -17]),
    ("fp6 element 42 is not element 43", "float32",
     Call(value_rows, "fp6", fp6_block(20, 0xF0, 8, 0x04)[:32] + [0] * 32 + fp6_block(20, 0xF0, 8, 0x04)[32:48]
          + [0] * 16 + [0x00, 0x3C] * 2, unit(64, 43), "float32"), [2.0 ** -17, 2.0 ** -17]),
    # q4_0 code 9 (value 1) with the fp16 scale 1 + 2^-10: bfloat16 rounds the scale to 1 first.
    ("bfloat16 rounds the scale", "bfloat16",
     Call(value_rows, "q4_0", two_blocks([0x99] * 32, halves(0x3C01)), [1.0] * 64, "bfloat16"),
     [64.0] * 2),
    ("float16 keeps the scale", "float16",
     Call(value_rows, "q4_0", two_blocks([0x99] * 32, halves(0x3C01)), [1.0] * 64, "float16"),
     [64.0625] * 2),
    # Code 15 (value 7) times 1000, 64 times: the half sums pass 65504.
    ("float16 sums overflow to infinity", "float16",
     Call(value_rows, "q4_0", two_blocks([0xFF] * 32, halves(0x3C00)), [1000.0] * 64, "float16"),
     [float("inf")] * 2),
    ("float32 sums do not", "float32",
     Call(value_rows, "q4_0", two_blocks([0xFF] * 32, halves(0x3C00)), [1000.0] * 64, "float32"),
     [448000.0] * 2),
]


@pytest.mark.parametrize("kind", [0, 1])
def test_values_the_formats_give(kind_worker, kind):
    results = run_cases(kind_worker(kind), {case: call for case, _, call, _ in VALUE_FACTS})
    for case, _, _, expected in VALUE_FACTS:
        assert results[case] == expected, case


def rotated_pair(dtype, position, head_size=2):
    """q4_0 query rows 1 and 0 of one head (sums 1 and 0 before the rotation): the rotated query."""
    ops = operands("q4_0", dtype, 64, n_q=head_size, n_kv=head_size, head_size=head_size, position_ids=(position,),
                   kv_seq_len=0)
    codes = [[9 if (r == 0 and j < 1) else 8 for j in range(64)] for r in range(head_size)]
    ops["weights"][0] = fmt.pack_q4_0(torch.tensor(codes), torch.ones(head_size, 1))
    ops["x"] = torch.ones(1, 64, dtype=DTYPES[dtype])
    query, _, _ = call(ops)
    return query.cpu().reshape(-1).double().tolist()


def test_rotation_of_a_unit_pair(kind_worker):
    """Row 0 = 1, row 1 = 0: pair 0 turns by the position itself (pown(theta_base, 0) = 1)."""
    import math
    cases = {f"{dtype} {position}": Call(rotated_pair, dtype, position)
             for dtype in ("float64", "float32") for position in (0, 1, 3)}
    results = run_cases(kind_worker(0), cases)
    for dtype in ("float64", "float32"):
        for position in (0, 1, 3):
            angle = float(position)
            got = results[f"{dtype} {position}"]
            assert got == pytest.approx([math.cos(angle), math.sin(angle)], abs=2 ** -22), (dtype, position)


# ---------------------------------------------------------------- launches

def launches(name, dtype="float16"):
    """The kernels of one call with n_q 4096, n_k = n_v 1024 and head_size 128."""
    k = 256 if name == "iq2_xxs" else 64
    ops = operands(name, dtype, k, n_q=4096, n_kv=1024, head_size=128, kv_seq_len=0)
    xpu_host.synchronize()
    xpu_host.clear_launch_log()
    call(ops)
    xpu_host.synchronize()
    return [{field: entry[field] for field in ("name", "recorded", "file", "function", "global_range", "local_range",
                                                "sub_group_size", "local_memory_bytes", "waited")}
            for entry in xpu_host.launch_log()]


KERNELS = {"q4_0": "qlinear_xpu_kernel_q4_0_2x16_qkv", "fp4": "qlinear_xpu_kernel_fp4_2x16_qkv",
           "fp8_e5m2": "qlinear_xpu_kernel_fp8_e5m2_2x8_qkv", "fp6": "qlinear_xpu_kernel_fp6_qkv",
           "iq2_xxs": "qlinear_xpu_kernel_iq2_xxs_qkv"}


def expected_launches(name, kind, dtype):
    sub_group = 32 if kind == 0 or name == "fp6" else 16
    if name == "iq2_xxs":
        quantiser = {"name": "dpcpp_kernel", "recorded": True, "file": "linear_xpu_kernel",
                     "function": "quantize_xpu_kernel_q8_1", "global_range": [256], "local_range": [256],
                     "sub_group_size": 32, "local_memory_bytes": 0, "waited": False}
        return [quantiser, {"name": "dpcpp_kernel", "recorded": True, "file": "linear_xpu_fused_qkv_kernel",
                            "function": KERNELS[name], "global_range": [65536, 3], "local_range": [32, 1],
                            "sub_group_size": 32, "local_memory_bytes": 64 * ELEMENT_BYTES[dtype], "waited": False}]
    work_group = 2 * sub_group
    return [{"name": "dpcpp_kernel", "recorded": True, "file": "linear_xpu_fused_qkv_kernel",
             "function": KERNELS[name], "global_range": [2048 * work_group, 3], "local_range": [work_group, 1],
             "sub_group_size": sub_group, "local_memory_bytes": 2 * work_group * ELEMENT_BYTES[dtype],
             "waited": False}]


@pytest.mark.parametrize("kind", [0, 1, 5])
def test_launch_log(kind_worker, kind):
    cases = {f"{name} {dtype}": Call(launches, name, dtype)
             for name in FORMATS for dtype in ("float32", "bfloat16")}
    results = run_cases(kind_worker(kind), cases)
    for name in FORMATS:
        for dtype in ("float32", "bfloat16"):
            assert results[f"{name} {dtype}"] == expected_launches(name, kind, dtype), (name, dtype)


# ---------------------------------------------------------------- refusals

def random_bytes(count, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return torch.randint(0, 256, (count,), generator=generator, dtype=torch.uint8)


def run_entry(ops, entry):
    """forward_qkv (or forward_qkv_bias) for entry "qkv", forward_qk for "qk": the returned tensors."""
    if entry == "qk":
        return morvex.forward_qk(ops["x"].to("xpu"), ops["weights"][0].to("xpu"), ops["weights"][1].to("xpu"),
                                 ops["position_ids"].to("xpu"), ops["caches"][0], ops["qtype"], ops["kv_seq_len"],
                                 ops["head_size"], 10000.0)
    return call(ops)


def bytes_of(tensor):
    return tensor.detach().cpu().contiguous().flatten().view(torch.uint8).clone()


def watched(ops):
    """What a refused call must leave as it was: the cache storages and the operands, on the device as the call
    takes them."""
    for key in ("x", "position_ids"):
        ops[key] = ops[key].to("xpu")
    ops["weights"] = [weight.to("xpu") for weight in ops["weights"]]
    if ops["biases"] is not None:
        ops["biases"] = [bias.to("xpu") for bias in ops["biases"]]
    return [*ops["storages"], ops["x"], ops["position_ids"], *ops["weights"], *(ops["biases"] or [])]


def raise_first_line(error, tensors, before):
    """The error again with the first line of its message, marked when a watched tensor changed."""
    xpu_host.synchronize()
    untouched = all(torch.equal(bytes_of(tensor), old) for tensor, old in zip(tensors, before))
    raise type(error)(str(error).splitlines()[0] + ("" if untouched else " [watched tensors changed]"))


def refusal(ops, change=None, entry="qkv"):
    """The first line of the error of the call after change(ops), marked when the cache storages or the operands
    changed."""
    if change is not None:
        change(ops)
    tensors = watched(ops)
    before = [bytes_of(tensor) for tensor in tensors]
    try:
        run_entry(ops, entry)
    except RuntimeError as error:
        raise_first_line(error, tensors, before)
    raise AssertionError("the call returned")


def set_(key, value):
    def change(ops):
        ops[key] = value
    return change


def set_weights(k, n=128, block_bytes=34, block_elements=64):
    """Weights of n rows of k (not a multiple of 64) whose byte count makes the entry's rows n."""
    def change(ops):
        ops["k"] = k
        ops["x"] = random_input(1, k, ops["dtype"], 1)
        ops["weights"] = [random_bytes(n * k // block_elements * block_bytes, c) for c in range(3)]
    return change


def with_cache(index, make):
    def change(ops):
        ops["caches"][index] = make(ops)
    return change


def with_bias(index, make):
    def change(ops):
        ops["biases"][index] = make(ops)
    return change


# (case, format, operands options, call that makes the change, expected message)
REFUSALS = [
    ("two input rows", "q4_0", {}, lambda: set_("x", random_input(2, 64, "float32", 1)), "batch_size == 1"),
    ("k 4100", "q4_0", {}, lambda: set_weights(4100), "4100 must be a multiple of 16"),
    ("fp4 k 4100", "fp4", {}, lambda: set_weights(4100), "4100 must be a multiple of 16"),
    ("fp6 k 4100", "fp6", {}, lambda: set_weights(4100, block_bytes=50), "4100 must be a multiple of 16"),
    ("fp8_e5m2 k 4100", "fp8_e5m2", {}, lambda: set_weights(4100, block_bytes=68), "4100 must be a multiple of 8"),
    ("iq2_xxs k 4352 + 64", "iq2_xxs", {"k": 256},
     lambda: set_weights(4416, n=256, block_bytes=66, block_elements=256), "4416 must be a multiple of 256"),
    ("q4_0 Long input", "q4_0", {}, lambda: set_("x", torch.ones(1, 64, dtype=torch.int64)),
     '"qlinear_xpu_kernel_q4_0_2x16_qkv" not implemented for \'Long\''),
    ("fp4 Long input", "fp4", {}, lambda: set_("x", torch.ones(1, 64, dtype=torch.int64)),
     '"qlinear_xpu_kernel_fp4_2x16_qkv" not implemented for \'Long\''),
    ("fp8_e5m2 Long input", "fp8_e5m2", {}, lambda: set_("x", torch.ones(1, 64, dtype=torch.int64)),
     '"qlinear_xpu_kernel_fp8_e5m2_2x8_qkv" not implemented for \'Long\''),
    ("fp6 Long input", "fp6", {}, lambda: set_("x", torch.ones(1, 64, dtype=torch.int64)),
     '"qlinear_xpu_kernel_fp6_qkv" not implemented for \'Long\''),
    ("iq2_xxs Long input", "iq2_xxs", {"k": 256}, lambda: set_("x", torch.ones(1, 256, dtype=torch.int64)),
     '"qlinear_forward_xpu" not implemented for \'Long\''),
    ("qtype -1", "q4_0", {}, lambda: set_("qtype", -1), "forward_qkv: no fused QKV kernel for qtype -1"),
    ("qtype 3", "q4_0", {}, lambda: set_("qtype", 3), "forward_qkv: no fused QKV kernel for qtype 3"),
    ("qtype 23", "q4_0", {}, lambda: set_("qtype", 23), "forward_qkv: no fused QKV kernel for qtype 23"),
    ("qtype 30", "q4_0", {}, lambda: set_("qtype", 30), "forward_qkv: no fused QKV kernel for qtype 30"),
    ("vtype 3", "q4_0", {}, lambda: set_("vtype", 3), "forward_qkv: no block size for the value weight's qtype 3"),
    ("vtype 22", "q4_0", {}, lambda: set_("vtype", 22), "forward_qkv: no block size for the value weight's qtype 22"),
    ("vtype 30", "q4_0", {}, lambda: set_("vtype", 30), "forward_qkv: no block size for the value weight's qtype 30"),
    # The value weight is read in the format of src_0_qtype (q2_k for iq2_xxs).
    ("vtype 16 with q4_0", "q4_0", {}, lambda: set_("vtype", 16),
     "forward_qkv: src_0_vtype must name the format weight_v is read in, 2 for qtype 2, got 16"),
    ("vtype 21 with iq2_xxs", "iq2_xxs", {"k": 256}, lambda: set_("vtype", 21),
     "forward_qkv: src_0_vtype must name the format weight_v is read in, 23 for qtype 21, got 21"),
    ("k 80 (not whole blocks)", "q4_0", {}, lambda: set_weights(80), "80 must be a multiple of 64"),
    ("fp8_e5m2 k 72", "fp8_e5m2", {}, lambda: set_weights(72, block_bytes=68), "72 must be a multiple of 64"),
    ("zero columns", "q4_0", {}, lambda: set_("x", torch.ones(1, 0)), "input must have at least one column, got 0"),
    ("head_size 0", "q4_0", {}, lambda: set_("head_size", 0), "head_size must be positive, got 0"),
    ("head_size -64", "fp4", {}, lambda: set_("head_size", -64), "head_size must be positive, got -64"),
    ("head_size odd", "q4_0", {}, lambda: set_("head_size", 63), "head_size must be even, got 63"),
    ("head_size 96", "fp6", {}, lambda: set_("head_size", 96),
     "head_size 96 must divide the rows of every projection, got 256"),
    ("iq2_xxs head_size 96", "iq2_xxs", {"k": 256}, lambda: set_("head_size", 96),
     "head_size 96 must divide the rows of every projection, got 256"),
    ("5-D cache", "q4_0", {}, lambda: with_cache(0, lambda ops: ops["caches"][0][..., None]),
     "cache_k must be a 4-D tensor [batch, heads, positions, head_size], got 5 dimensions"),
    ("cache on the CPU", "q4_0", {}, lambda: with_cache(1, lambda ops: ops["storages"][1].cpu()[1:, :, 1:5]),
     "input and cache_v must be on the same XPU device, got xpu:0 and cpu"),
    ("empty batch", "fp4", {}, lambda: with_cache(0, lambda ops: ops["storages"][0][:0, :, 1:5]),
     "cache_k must hold batch 0, got an empty batch dimension"),
    ("too few heads", "q4_0", {}, lambda: with_cache(1, lambda ops: ops["storages"][1][1:, :1, 1:5]),
     "cache_v holds 1 heads, fewer than the 2 of its projection"),
    ("iq2_xxs too few heads", "iq2_xxs", {"k": 256},
     lambda: with_cache(0, lambda ops: ops["storages"][0][1:, :1, 1:5]),
     "cache_k holds 1 heads, fewer than the 2 of its projection"),
    ("head dimension not head_size", "fp8_e5m2", {},
     lambda: with_cache(0, lambda ops: ops["storages"][0][1:, :, 1:5, :32]),
     "cache_k must have size(3) == head_size (64), got 32"),
    ("strided head dimension", "q4_0", {},
     lambda: with_cache(0, lambda ops: torch.zeros(2, 3, 64, 6, dtype=ops["caches"][0].dtype, device="xpu")
                        .transpose(2, 3)[:, :, :4]),
     "cache_k must have a contiguous last dimension"),
    ("kv_seq_len beyond the positions", "fp6", {}, lambda: set_("kv_seq_len", 5),
     "kv_seq_len must lie in [0, 4] of cache_k, got 5"),
    ("negative kv_seq_len", "q4_0", {}, lambda: set_("kv_seq_len", -1),
     "kv_seq_len must lie in [0, 4] of cache_k, got -1"),
    ("empty position_ids", "q4_0", {}, lambda: set_("position_ids", torch.zeros(0, dtype=torch.int64)),
     "position_ids must hold at least one element"),
    ("strided bias", "q4_0", {"bias": True}, lambda: with_bias(1, lambda ops: torch.zeros(256, device="xpu")[::2]),
     "bias_k must be contiguous"),
    ("short bias", "fp4", {"bias": True}, lambda: with_bias(2, lambda ops: torch.zeros(100)),
     "bias_v must hold one element per row (128), got 100"),
    ("iq2_xxs short bias", "iq2_xxs", {"bias": True, "k": 256}, lambda: with_bias(0, lambda ops: torch.zeros(255)),
     "bias_q must hold one element per row (256), got 255"),
]

QK_REFUSALS = [
    ("forward_qk qtype 2", "iq2_xxs", {"k": 256}, lambda: set_("qtype", 2),
     "forward_qk: no fused QK kernel for qtype 2"),
    ("forward_qk two rows", "iq2_xxs", {"k": 256}, lambda: set_("x", random_input(2, 256, "float32", 1)),
     "batch_size == 1"),
    ("forward_qk Long", "iq2_xxs", {"k": 256}, lambda: set_("x", torch.ones(1, 256, dtype=torch.int64)),
     '"qlinear_forward_xpu" not implemented for \'Long\''),
    ("forward_qk k 320", "iq2_xxs", {"k": 256},
     lambda: set_weights(320, n=256, block_bytes=66, block_elements=256), "320 must be a multiple of 256"),
    ("forward_qk head_size odd", "iq2_xxs", {"k": 256}, lambda: set_("head_size", 63),
     "head_size must be even, got 63"),
    ("forward_qk kv_seq_len", "iq2_xxs", {"k": 256}, lambda: set_("kv_seq_len", 9),
     "kv_seq_len must lie in [0, 4] of cache_k, got 9"),
]


def refusal_case(case):
    """refusal() of the row of REFUSALS (forward_qkv) or QK_REFUSALS (forward_qk) named `case`; its change is
    made by the row's call."""
    entry = "qk" if any(row[0] == case for row in QK_REFUSALS) else "qkv"
    _, name, options, change, _ = next(row for row in REFUSALS + QK_REFUSALS if row[0] == case)
    return refusal(operands(name, **options), change(), entry=entry)


@pytest.mark.parametrize("kind", [0, 5])
def test_refusals_write_nothing(kind_worker, kind):
    cases = {case: Call(refusal_case, case) for case, _, _, _, _ in REFUSALS + QK_REFUSALS}
    results = run_errors(kind_worker(kind), cases)
    for case, _, _, _, message in REFUSALS + QK_REFUSALS:
        assert results[case] == ("RuntimeError", message), case


# ---------------------------------------------------------------- weights and cache memory the kernels cannot use

# Caches of `heads` heads, S = 4 positions and head size 64 laid out in buffers. Refused: every written row
# must land in its own cache's memory, apart from the other cache and from the cache's other rows; where the
# call writes position S (kv_seq_len == S) through the view one position longer, that view too.

def layout_buffers(layout, heads, positions=4, head_size=64):
    """(shapes of the buffers, buffers -> [cache_k, cache_v] of shape [batch, heads, positions, head_size])."""
    H, S, D = heads, positions, head_size
    return {
        # Both caches back to back in one buffer: position S of a head is the next head's position 0, of the
        # last key head the value cache's (a spare slab after them keeps every view in its storage).
        "slabs": ([(3, 1, H, S, D)], lambda b: [b[0][0], b[0][1]]),
        "value slab first": ([(3, 1, H, S, D)], lambda b: [b[0][1], b[0][0]]),
        # Per head the key positions, then the value positions.
        "key and value per head": ([(1, H + 1, 2, S, D)], lambda b: [b[0][:, :H, 0], b[0][:, :H, 1]]),
        # Batches back to back: batch 0's last head runs into batch 1.
        "batches": ([(1, H, S + 1, D), (3, H, S, D)], lambda b: [b[0][:, :, :S], b[1][:2]]),
        "same cache": ([(1, H, S + 1, D)], lambda b: [b[0][:, :, :S], b[0][:, :, :S]]),
        "shifted by a position": ([(1, H, S + 2, D)], lambda b: [b[0][:, :, 1:S + 1], b[0][:, :, :S]]),
        "expanded key heads": ([(1, 1, S + 1, D), (1, H, S + 1, D)],
                               lambda b: [b[0][:, :, :S].expand(1, H, S, D), b[1][:, :, :S]]),
        "expanded value heads": ([(1, H, S + 1, D), (1, 1, S + 1, D)],
                                 lambda b: [b[0][:, :, :S], b[1][:, :, :S].expand(1, H, S, D)]),
        # Layouts that keep every row apart, also one position longer.
        "views of longer caches": ([(1, H, S + 3, D)] * 2, lambda b: [b[0][:, :, :S], b[1][:, :, :S]]),
        "permuted": ([(1, S + 3, H, D)] * 2, lambda b: [c.permute(0, 2, 1, 3)[:, :, :S] for c in b]),
        "interleaved key and value": ([(1, H, S + 1, 2, D)], lambda b: [b[0][:, :, :S, 0], b[0][:, :, :S, 1]]),
        "slabs with room": ([(2, 1, H, S + 1, D)], lambda b: [b[0][0][:, :, :S], b[0][1][:, :, :S]]),
    }[layout]


def with_layout(layout, heads, kv_seq_len):
    def change(ops):
        shapes, make = layout_buffers(layout, heads)
        ops["storages"] = [random_tensor(shape, ops["dtype"], 20 + i).to("xpu") for i, shape in enumerate(shapes)]
        ops["caches"] = make(ops["storages"])
        ops["kv_seq_len"] = kv_seq_len
    return change


def set_weight(index, make):
    def change(ops):
        ops["weights"][index] = make(ops["weights"][index])
    return change


def written_rows(outputs, heads, kv_seq_len):
    query, *views = outputs
    return [query.cpu()] + [view.cpu()[0, :heads, kv_seq_len] for view in views]


def layout_case(name, layout, heads, kv_seq_len, entry="qkv", **options):
    """The call with caches laid out as `layout` against the same call with the caches of operands(): whether
    the query and the written rows are equal, whether the buffers changed only there, whether the returned
    views alias the caches one position longer."""
    ops = operands(name, n_kv=heads * 64, kv_seq_len=kv_seq_len, **options)
    expected = written_rows(run_entry(ops, entry), heads, kv_seq_len)
    with_layout(layout, heads, kv_seq_len)(ops)
    before = [buffer.cpu().clone() for buffer in ops["storages"]]
    outputs = run_entry(ops, entry)
    xpu_host.synchronize()
    for cache, rows in zip(layout_buffers(layout, heads)[1](before), expected[1:]):
        grown = torch.as_strided(cache, (*cache.shape[:2], cache.shape[2] + 1, cache.shape[3]), cache.stride(),
                                 cache.storage_offset())
        grown[0, :heads, kv_seq_len] = rows
    return {"rows": all(torch.equal(got, row) for got, row in zip(written_rows(outputs, heads, kv_seq_len), expected)),
            "buffers": all(torch.equal(buffer.cpu(), old) for buffer, old in zip(ops["storages"], before)),
            "aliased": all(view.data_ptr() == cache.data_ptr() and view.stride() == cache.stride()
                           and view.shape[2] == cache.shape[2] + 1 for view, cache in zip(outputs[1:], ops["caches"]))}


def in_written_rows(cache, key, make, index=None):
    """Puts operand `key` (item `index` of that list) into the memory from head 0's written row (position
    kv_seq_len) of cache `cache` on: make(those bytes, ops) views it."""
    def change(ops):
        row = ops["caches"][cache][0, 0, ops["kv_seq_len"]]
        storage = ops["storages"][cache]
        start = (row.storage_offset() - storage.storage_offset()) * row.element_size()
        value = make(storage.flatten().view(torch.uint8)[start:], ops)
        if index is None:
            ops[key] = value
        else:
            ops[key][index] = value
    return change


def floats_from(memory, count):
    return memory.view(torch.float32)[:count]


# (case, format, operands options, call that makes the change, entry, expected message)
APART_REFUSALS = [
    # Packed weights: one-dimensional uint8 of whole blocks, at least one row (these were read as no rows, or
    # their partial block ignored, and the call returned).
    ("2-D weight_v", "q4_0", {"k": 576}, lambda: set_weight(2, lambda w: w.view(128, -1)), "qkv",
     "weight_v must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [128, 306]"),
    ("empty weight_k", "fp4", {}, lambda: set_weight(1, lambda w: w[:0]), "qkv",
     "weight_k must hold at least one row of 64 weights (34 bytes), got 0 bytes"),
    ("fp8_e5m2 weight_k shorter than a row", "fp8_e5m2", {"k": 128}, lambda: set_weight(1, lambda w: w[:68]), "qkv",
     "weight_k must hold at least one row of 128 weights (136 bytes), got 68 bytes"),
    ("weight_q with a partial block", "fp6", {"k": 128}, lambda: set_weight(0, lambda w: torch.cat([w, w[:10]])), "qkv",
     "weight_q must hold whole 50-byte blocks, got 25610 bytes"),
    ("iq2_xxs empty weight_v", "iq2_xxs", {"k": 256}, lambda: set_weight(2, lambda w: w[:0]), "qkv",
     "weight_v must hold at least one row of 256 weights (84 bytes), got 0 bytes"),
    ("forward_qk 2-D weight_k", "iq2_xxs", {"k": 512}, lambda: set_weight(1, lambda w: w.view(128, -1)), "qk",
     "weight_k must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [128, 132]"),
    # Caches that share memory or overlap themselves.
    ("cache_v is cache_k", "q4_0", {}, lambda: with_layout("same cache", 2, 3), "qkv",
     "cache_k and cache_v must not share memory"),
    ("cache_v one position before cache_k", "fp4", {}, lambda: with_layout("shifted by a position", 2, 3), "qkv",
     "cache_k and cache_v must not share memory"),
    ("expanded key heads", "q4_0", {}, lambda: with_layout("expanded key heads", 2, 3), "qkv",
     "cache_k must not overlap itself"),
    ("expanded value heads", "fp6", {}, lambda: with_layout("expanded value heads", 2, 3), "qkv",
     "cache_v must not overlap itself"),
    ("forward_qk expanded heads", "iq2_xxs", {"k": 256}, lambda: with_layout("expanded key heads", 2, 3), "qk",
     "cache_k must not overlap itself"),
    # Position S written through the view one position longer.
    ("slabs of one buffer", "q4_0", {}, lambda: with_layout("slabs", 2, 4), "qkv",
     "cache_k has no room for position 4 (kv_seq_len == cache_k.size(2)): one position longer it overlaps itself"),
    ("the last key head runs into cache_v", "fp8_e5m2", {"n_kv": 64}, lambda: with_layout("slabs", 1, 4), "qkv",
     "cache_k and cache_v have no room for position 4 (kv_seq_len): one position longer they share memory"),
    ("the last value head runs into cache_k", "q4_0", {"n_kv": 64}, lambda: with_layout("value slab first", 1, 4),
     "qkv",
     "cache_k and cache_v have no room for position 4 (kv_seq_len): one position longer they share memory"),
    ("key and value per head", "iq2_xxs", {"k": 256}, lambda: with_layout("key and value per head", 2, 4), "qkv",
     "cache_k and cache_v have no room for position 4 (kv_seq_len): one position longer they share memory"),
    ("batches of one buffer", "fp4", {"n_kv": 64}, lambda: with_layout("batches", 1, 4), "qkv",
     "cache_v has no room for position 4 (kv_seq_len == cache_v.size(2)): one position longer it overlaps itself"),
    ("forward_qk slabs of one buffer", "iq2_xxs", {"k": 256}, lambda: with_layout("slabs", 2, 4), "qk",
     "cache_k has no room for position 4 (kv_seq_len == cache_k.size(2)): one position longer it overlaps itself"),
    # Operands in the rows the call writes, which the kernels would read as they overwrite them.
    ("input in a written row of cache_k", "q4_0", {},
     lambda: in_written_rows(0, "x", lambda m, ops: floats_from(m, ops["k"]).view(1, -1)), "qkv",
     "cache_k and input must not share memory"),
    ("bias_v across a written row of cache_v", "fp4", {"bias": True},
     lambda: in_written_rows(1, "biases", lambda m, ops: floats_from(m, 128), index=2), "qkv",
     "cache_v and bias_v must not share memory"),
    ("weight_q over a written row of cache_v", "q4_0", {"n_q": 128},
     lambda: in_written_rows(1, "weights", lambda m, ops: m[:ops["weights"][0].numel()], index=0), "qkv",
     "cache_v and weight_q must not share memory"),
    ("position_ids in a written row of cache_k", "fp8_e5m2", {},
     lambda: in_written_rows(0, "position_ids", lambda m, ops: m.view(torch.int64)[:1]), "qkv",
     "cache_k and position_ids must not share memory"),
    ("forward_qk input in a written row", "iq2_xxs", {"k": 256},
     lambda: in_written_rows(0, "x", lambda m, ops: floats_from(m, ops["k"]).view(1, -1)), "qk",
     "cache_k and input must not share memory"),
]


def apart_refusal_case(case):
    """refusal() of the row of APART_REFUSALS named `case`; its change is made by the row's call."""
    _, name, options, change, entry, _ = next(row for row in APART_REFUSALS if row[0] == case)
    return refusal(operands(name, **options), change(), entry=entry)


@pytest.mark.parametrize("kind", [0, 5])
def test_weights_and_caches_that_do_not_keep_apart_are_refused(kind_worker, kind):
    cases = {case: Call(apart_refusal_case, case) for case, _, _, _, _, _ in APART_REFUSALS}
    results = run_errors(kind_worker(kind), cases)
    for case, _, _, _, _, message in APART_REFUSALS:
        assert results[case] == ("RuntimeError", message), case


# (case, format, layout, heads, kv_seq_len, options of layout_case)
KEPT_APART = [
    ("views of longer caches", "q4_0", "views of longer caches", 2, 4, {}),
    ("permuted", "fp4", "permuted", 2, 4, {}),
    ("permuted, bias", "fp6", "permuted", 2, 4, {"bias": True}),
    ("interleaved key and value", "fp8_e5m2", "interleaved key and value", 2, 4, {}),
    ("slabs with room", "iq2_xxs", "slabs with room", 2, 4, {"k": 256}),
    # Slabs without room take a position inside the caches.
    ("slabs, position inside", "q4_0", "slabs", 2, 3, {}),
    ("key and value per head, position inside", "fp4", "key and value per head", 2, 0, {}),
    ("forward_qk permuted", "iq2_xxs", "permuted", 2, 4, {"k": 256, "entry": "qk"}),
    ("forward_qk slabs, position inside", "iq2_xxs", "slabs", 2, 2, {"k": 256, "entry": "qk"}),
]


@pytest.mark.parametrize("kind", [0, 1])
def test_caches_kept_apart_are_written(kind_worker, kind):
    cases = {case: Call(layout_case, name, layout, heads, kv_seq_len, **options)
             for case, name, layout, heads, kv_seq_len, options in KEPT_APART}
    results = run_cases(kind_worker(kind), cases)
    for case, result in results.items():
        assert result == {"rows": True, "buffers": True, "aliased": True}, case


# ---------------------------------------------------------------- weights of partial rows

# A weight of whole blocks whose elements are not a whole number of rows of K is refused as forward_new refuses
# it: the planar formats find their scale planes from the row count, so such a weight would have its scales
# read from other bytes (a q4_0 key weight of 513 blocks for K 256, one block in front, gave key rows like
# [255.5, 364420.6, -346357.6]). The fused MLP and the batch path refuse the same weights as not the bytes
# of N rows. The weights here keep the row count a multiple of head_size, so that nothing before refuses them.

def with_blocks(index, count, front=False):
    """Weight `index` with `count` blocks of random bytes of its format added (in front or at the end)."""
    def change(ops):
        qtype = ops["vtype"] if index == 2 else ops["qtype"]
        extra = random_bytes(count * fmt.BLOCK_BYTES[qtype], 40 + index)
        weight = ops["weights"][index]
        ops["weights"][index] = torch.cat([extra, weight] if front else [weight, extra])
    return change


def both(*changes):
    def change(ops):
        for each in changes:
            each(ops)
    return change


def longer_weight(name, n, k, extra_blocks, seed):
    """A random weight of n rows of k with `extra_blocks` blocks of random bytes after it, on the device."""
    extra = random_bytes(extra_blocks * fmt.BLOCK_BYTES[fmt.QTYPE[name]], seed)
    return torch.cat([fmt.random_weight(name, n, k, seed), extra]).to("xpu")


def mlp_weight_refusal(name, n, k, extra_blocks):
    """mlp_forward_xpu with w_up `extra_blocks` blocks longer than N rows of K: the first line of its error,
    marked when x or a weight changed."""
    x = random_input(1, k, "float32", 0).to("xpu")
    tensors = [x, fmt.random_weight(name, n, k, 1).to("xpu"), longer_weight(name, n, k, extra_blocks, 2)]
    before = [bytes_of(tensor) for tensor in tensors]
    try:
        morvex.mlp_forward_xpu(x, tensors[1], tensors[2], 1, k, n, 0, fmt.QTYPE[name])
    except RuntimeError as error:
        raise_first_line(error, tensors, before)
    raise AssertionError("the call returned")


def batch_weight_refusal(name, n, k, extra_blocks):
    """batch_forward of two rows (GPU kind 0) with a weight `extra_blocks` blocks longer than N rows of K."""
    x = random_input(2, k, "float32", 0).to("xpu")
    tensors = [x, longer_weight(name, n, k, extra_blocks, 1)]
    before = [bytes_of(tensor) for tensor in tensors]
    try:
        morvex.batch_forward(x, tensors[1], 2, k, n, fmt.QTYPE[name], 0)
    except RuntimeError as error:
        raise_first_line(error, tensors, before)
    raise AssertionError("the call returned")


def partial_rows(qtype, elements, k, label):
    return f"{label} of qtype {qtype} holds {elements} elements, which is not a whole number of rows of {k} elements"


# (case, format, options, call that makes the change, entry, expected message); the mlp and batch rows take
# their options as the arguments of mlp_weight_refusal and batch_weight_refusal.
ADDED_CHECKS = [
    ("q4_0 weight_k of 513 blocks for K 256", "q4_0", {"k": 256}, lambda: with_blocks(1, 1, front=True), "qkv",
     partial_rows(2, 513 * 64, 256, "weight_k")),
    ("q4_0 weight_v a block longer, biases", "q4_0", {"k": 256, "bias": True}, lambda: with_blocks(2, 1), "qkv",
     partial_rows(2, 513 * 64, 256, "weight_v")),
    ("fp4 weight_q a block longer", "fp4", {"k": 128}, lambda: with_blocks(0, 1), "qkv",
     partial_rows(16, 513 * 64, 128, "weight_q")),
    # Appended to a weight_v whose caches are views of longer ones: it was read as its first 128 rows.
    ("fp4 weight_v a block longer, caches with room", "fp4", {"k": 128},
     lambda: both(with_layout("views of longer caches", 2, 4), with_blocks(2, 1)), "qkv",
     partial_rows(16, 257 * 64, 128, "weight_v")),
    ("fp8_e5m2 weight_v two blocks longer, biases", "fp8_e5m2", {"k": 192, "bias": True},
     lambda: with_blocks(2, 2), "qkv", partial_rows(19, 386 * 64, 192, "weight_v")),
    ("fp6 weight_k two blocks in front", "fp6", {"k": 192}, lambda: with_blocks(1, 2, front=True), "qkv",
     partial_rows(29, 386 * 64, 192, "weight_k")),
    ("iq2_xxs weight_q a block longer", "iq2_xxs", {"k": 512}, lambda: with_blocks(0, 1), "qkv",
     partial_rows(21, 513 * 256, 512, "weight_q")),
    ("q2_k weight_v a block longer", "iq2_xxs", {"k": 512, "bias": True}, lambda: with_blocks(2, 1), "qkv",
     partial_rows(23, 257 * 256, 512, "weight_v")),
    ("forward_qk weight_k a block in front", "iq2_xxs", {"k": 512}, lambda: with_blocks(1, 1, front=True), "qk",
     partial_rows(21, 257 * 256, 512, "weight_k")),
    ("mlp_forward_xpu w_up a block longer", "q4_0", {"n": 32, "k": 256, "extra_blocks": 1}, None, "mlp",
     "w_up holds 4386 bytes, more than the 4352 of 32 rows of 256 weights"),
    ("batch_forward weight a block longer", "fp4", {"n": 32, "k": 256, "extra_blocks": 1}, None, "batch",
     "weight holds 129 blocks, more than the 128 of output_size × state_size = 32 × 256 weights"),
]


def added_check_case(case):
    """The refusal of the row of ADDED_CHECKS named `case`."""
    _, name, options, change, entry, _ = next(row for row in ADDED_CHECKS if row[0] == case)
    if entry == "mlp":
        return mlp_weight_refusal(name, **options)
    if entry == "batch":
        return batch_weight_refusal(name, **options)
    return refusal(operands(name, **options), change(), entry=entry)


@pytest.mark.parametrize("kind", [0, 5])
def test_weights_of_partial_rows_are_refused(kind_worker, kind):
    results = run_errors(kind_worker(kind), {case: Call(added_check_case, case) for case, *_ in ADDED_CHECKS})
    for case, *_, message in ADDED_CHECKS:
        assert results[case] == ("RuntimeError", message), case


# ---------------------------------------------------------------- caches without room for one more position

# Every call returns its caches one position longer, so their storage must hold the position after size(2),
# whatever kv_seq_len is. Where it does not, PyTorch's as_strided refuses the view: its text stays the first
# line, and the next names the cache. (case, format, options, call that makes the change, entry, cache)

def exact_cache(index, heads=2, positions=4, first_head=0):
    """Cache `index` as heads first_head on of a buffer [1, first_head + heads, positions, 64]: its last head
    ends where the buffer does."""
    def change(ops):
        buffer = random_tensor((1, first_head + heads, positions, 64), ops["dtype"], 30 + index).to("xpu")
        ops["storages"][index] = buffer
        ops["caches"][index] = buffer[:, first_head:]
    return change


ENTRY_CHECKS = [
    ("cache_k of 4 positions, kv_seq_len 4", "q4_0", {}, lambda: both(exact_cache(0), set_("kv_seq_len", 4)), "qkv",
     "cache_k"),
    ("cache_k of 4 positions, kv_seq_len 1", "fp8_e5m2", {}, lambda: both(exact_cache(0), set_("kv_seq_len", 1)),
     "qkv", "cache_k"),
    ("cache_v of 4 positions, kv_seq_len 0", "fp6", {"bias": True},
     lambda: both(exact_cache(1), set_("kv_seq_len", 0)), "qkv", "cache_v"),
    ("cache_v the last two heads of four", "fp4", {}, lambda: both(exact_cache(1, first_head=2), set_("kv_seq_len", 2)),
     "qkv", "cache_v"),
    ("iq2_xxs cache_k the last two heads of three", "iq2_xxs", {"k": 256},
     lambda: both(exact_cache(0, first_head=1), set_("kv_seq_len", 4)), "qkv", "cache_k"),
    ("forward_qk cache_k of 4 positions, kv_seq_len 3", "iq2_xxs", {"k": 256},
     lambda: both(exact_cache(0), set_("kv_seq_len", 3)), "qk", "cache_k"),
]


def entry_check_case(case):
    """The row of ENTRY_CHECKS named `case`: the error's type and first two lines, the text as_strided gives for
    the cache one position longer, and whether the watched tensors stayed as they were."""
    _, name, options, change, entry, label = next(row for row in ENTRY_CHECKS if row[0] == case)
    ops = operands(name, **options)
    change()(ops)
    cache = ops["caches"][0 if label == "cache_k" else 1]
    try:
        cache.as_strided((*cache.shape[:2], cache.shape[2] + 1, cache.shape[3]), cache.stride())
        as_strided = None
    except RuntimeError as error:
        as_strided = str(error).splitlines()[0]
    tensors = watched(ops)
    before = [bytes_of(tensor) for tensor in tensors]
    try:
        run_entry(ops, entry)
    except Exception as error:  # its type is part of the outcome
        xpu_host.synchronize()
        return {"type": type(error).__name__, "lines": str(error).splitlines()[:2], "as_strided": as_strided,
                "untouched": all(torch.equal(bytes_of(tensor), old) for tensor, old in zip(tensors, before))}
    raise AssertionError("the call returned")


@pytest.mark.parametrize("kind", [0, 5])
def test_caches_without_room_for_one_more_position(kind_worker, kind):
    results = run_cases(kind_worker(kind), {case: Call(entry_check_case, case) for case, *_ in ENTRY_CHECKS})
    for case, *_, label in ENTRY_CHECKS:
        result = results[case]
        assert result["as_strided"] is not None and result["as_strided"].startswith("setStorage: "), case
        assert result["type"] == "RuntimeError" and result["untouched"], (case, result)
        assert result["lines"] == [result["as_strided"],
                                   f"{label} has no room in its storage for position 4, the one after its size(2): a "
                                   "cache must be a view of a buffer with a free position after it, whatever "
                                   "kv_seq_len is"], case


# ---------------------------------------------------------------- forward_qk

def qk_case(dtype, k, head_size=64, position_ids=(3,), kv_seq_len=2, seed=0):
    """forward_qk against the reference: the query and key excess and the cache storage check."""
    ops = operands("iq2_xxs", dtype, k, head_size=head_size, position_ids=position_ids, kv_seq_len=kv_seq_len,
                   seed=seed)
    before = ops["storages"][0].cpu().clone()
    xpu_host.clear_launch_log()
    query, key_view = morvex.forward_qk(ops["x"].to("xpu"), ops["weights"][0].to("xpu"), ops["weights"][1].to("xpu"),
                                        ops["position_ids"].to("xpu"), ops["caches"][0], 21, kv_seq_len, head_size,
                                        10000.0)
    xpu_host.synchronize()
    expected = references(ops, 10000.0)
    heads = expected[1][0].shape[0]
    after = ops["storages"][0].cpu()
    changed = (after != before)
    changed[1, :heads, 1 + kv_seq_len] = False
    launches = [[e["function"], e["global_range"], e["local_range"], e["sub_group_size"], e["local_memory_bytes"]]
                for e in xpu_host.launch_log()]
    return {"q": excess(query.cpu()[0, :, 0].double().numpy(), *expected[0], dtype, k, True),
            "k": excess(key_view.cpu()[0, :heads, kv_seq_len].double().numpy(), *expected[1], dtype, k, True),
            "untouched": not bool(changed.any()), "view": list(key_view.shape),
            "aliased": key_view.data_ptr() == ops["caches"][0].data_ptr(), "launches": launches}


@pytest.mark.parametrize("kind", [0, 1, 5])
def test_forward_qk(kind_worker, kind):
    cases = {f"{dtype} {k}": Call(qk_case, dtype, k, head_size=hs, position_ids=pos, seed=i)
             for i, (dtype, k, hs, pos) in enumerate((d, k, 64 if k != 512 else 128, (0,) if k == 256 else (11, 4))
                                                     for d in DTYPES for k in STATE_SIZES["iq2_xxs"])}
    results = run_cases(kind_worker(kind), cases)
    for case, result in results.items():
        dtype, k = case.split()
        assert result["q"] <= 1 and result["k"] <= 1, (case, result)
        assert result["untouched"] and result["aliased"] and result["view"][2] == 5, (case, result)
        element = {"float64": 8, "float32": 4, "float16": 2, "bfloat16": 2}[dtype]
        assert result["launches"] == [["quantize_xpu_kernel_q8_1", [int(k)], [256], 32, 0],
                                      ["qlinear_xpu_kernel_iq2_xxs_qk", [256 * 16, 2], [32, 1], 32, 64 * element]]
