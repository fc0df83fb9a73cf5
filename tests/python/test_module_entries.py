"""Argument checks and profiling records of the op entries of the linear, dequantise, bmm and rotary
operators, on the current device and, in a two-device worker, on device 1."""
import pytest
import torch

import morvex
from plugins.gpu_kind_worker import Call, entry_outcome


# Tensor makers, also used by the two-device worker.
def xpu(*shape, dtype=torch.float32, device="xpu"):
    return torch.empty(*shape, dtype=dtype, device=device)


def cpu(*shape, dtype=torch.float32):
    return torch.empty(*shape, dtype=dtype)


def strided(*shape, dtype=torch.float32, device="xpu"):
    """A non-contiguous XPU tensor: every other element of the last dimension."""
    full = xpu(*shape[:-1], 2 * shape[-1], dtype=dtype, device=device)
    return full[..., ::2]


def weight(device="xpu"):
    return xpu(34, dtype=torch.uint8, device=device)


def cpu_weight():
    return cpu(34, dtype=torch.uint8)


def strided_weight(device="xpu"):
    return strided(34, dtype=torch.uint8, device=device)


def index(device="xpu"):
    return xpu(1, 1, dtype=torch.int64, device=device)


def positions():
    return torch.zeros(1, 1, dtype=torch.int64)


def cache(device="xpu"):
    return xpu(1, 1, 4, 64, device=device)


def forward_qkv(input=None, weight_q=None, weight_k=None, weight_v=None, position_ids=None, cache_k=None,
                cache_v=None, device="xpu"):
    return morvex.forward_qkv(xpu(1, 64, device=device) if input is None else input,
                              weight(device) if weight_q is None else weight_q,
                              weight(device) if weight_k is None else weight_k,
                              weight(device) if weight_v is None else weight_v,
                              positions() if position_ids is None else position_ids,
                              cache(device) if cache_k is None else cache_k,
                              cache(device) if cache_v is None else cache_v, 2, 2, 0, 64)


def forward_qkv_bias(weight_v=None, bias=None, device="xpu"):
    bias = xpu(64, device=device) if bias is None else bias
    return morvex.forward_qkv_bias(xpu(1, 64, device=device), weight(device), weight(device),
                                   weight(device) if weight_v is None else weight_v, bias, bias, bias, positions(),
                                   cache(device), cache(device), 2, 2, 0, 64, 10000.0)


def forward_qk(weight_k=None, device="xpu"):
    return morvex.forward_qk(xpu(1, 64, device=device), weight(device),
                             weight(device) if weight_k is None else weight_k, positions(), cache(device), 21, 0,
                             64, 10000.0)


# (case, record the entry opens once its checks pass, call, message of the first failing check)
FAILING_CHECKS = [
    ("forward_new: CPU input", "vemra_qlinear_forward",
     lambda: morvex.forward_new(cpu(1, 64), weight(), 2, 0), "input must be a XPU tensor"),
    ("forward_new: non-contiguous input before CPU weight", "vemra_qlinear_forward",
     lambda: morvex.forward_new(strided(1, 64), cpu_weight(), 2, 0), "input must be contiguous"),
    ("forward_new: CPU weight", "vemra_qlinear_forward",
     lambda: morvex.forward_new(xpu(1, 64), cpu_weight(), 2, 0), "weights must be a XPU tensor"),
    ("forward_new: non-contiguous weight", "vemra_qlinear_forward",
     lambda: morvex.forward_new(xpu(1, 64), strided_weight(), 2, 0), "weights must be contiguous"),
    ("dequant: CPU input", "vemra_xpu_dequant",
     lambda: morvex.dequant(cpu(1, 64), weight(), 2), "input must be a XPU tensor"),
    ("dequant: CPU weight", "vemra_xpu_dequant",
     lambda: morvex.dequant(xpu(1, 64), cpu_weight(), 2), "weight must be a XPU tensor"),
    ("dequant: non-contiguous weight", "vemra_xpu_dequant",
     lambda: morvex.dequant(xpu(1, 64), strided_weight(), 2), "weight must be contiguous"),
    ("dequantize_rows: non-contiguous input", "vemra_dequantize_rows",
     lambda: morvex.dequantize_rows(strided(1, 2, dtype=torch.int64), weight(), 27, 256), "input must be contiguous"),
    ("dequantize_rows: CPU weight", "vemra_dequantize_rows",
     lambda: morvex.dequantize_rows(index(), cpu_weight(), 27, 256), "weight must be a XPU tensor"),
    ("forward_qkv: CPU input", "vemra_qkv_forward",
     lambda: forward_qkv(input=cpu(1, 64)), "input must be a XPU tensor"),
    ("forward_qkv: CPU weight_q", "vemra_qkv_forward",
     lambda: forward_qkv(weight_q=cpu_weight()), "weight_q must be a XPU tensor"),
    ("forward_qkv: non-contiguous weight_q before CPU weight_v", "vemra_qkv_forward",
     lambda: forward_qkv(weight_q=strided_weight(), weight_v=cpu_weight()), "weight_q must be contiguous"),
    ("forward_qkv: non-contiguous weight_k", "vemra_qkv_forward",
     lambda: forward_qkv(weight_k=strided_weight()), "weight_k must be contiguous"),
    ("forward_qkv: CPU weight_v", "vemra_qkv_forward",
     lambda: forward_qkv(weight_v=cpu_weight()), "weight_v must be a XPU tensor"),
    ("forward_qkv_bias: non-contiguous weight_v", "vemra_qkv_bias_forward",
     lambda: forward_qkv_bias(weight_v=strided_weight()), "weight_v must be contiguous"),
    ("forward_qk: CPU weight_k", "vemra_qk_forward",
     lambda: forward_qk(weight_k=cpu_weight()), "weight_k must be a XPU tensor"),
    ("bmm: non-contiguous A", "vemra_bmm",
     lambda: morvex.bmm(strided(1, 2, 2), xpu(1, 2, 2), xpu(1, 2, 2)), "A must be contiguous"),
    ("bmm: CPU B", "vemra_bmm",
     lambda: morvex.bmm(xpu(1, 2, 2), cpu(1, 2, 2), xpu(1, 2, 2)), "B must be a XPU tensor"),
    ("bmm: CPU C", "vemra_bmm",
     lambda: morvex.bmm(xpu(1, 2, 2), xpu(1, 2, 2), cpu(1, 2, 2)), "C must be a XPU tensor"),
    ("bmm: non-contiguous C", "vemra_bmm",
     lambda: morvex.bmm(xpu(1, 2, 2), xpu(1, 2, 2), strided(1, 2, 2)), "C must be contiguous"),
]


@pytest.mark.parametrize("record_name, call, message", [c[1:] for c in FAILING_CHECKS],
                         ids=[c[0] for c in FAILING_CHECKS])
def test_first_failing_check_raises_before_the_record(record_name, call, message):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value).splitlines()[0] == message
    assert not entry_outcome(record_name, call)["recorded"]


# Texts of every entry check: a call that passes the checks never raises one of them.
CHECK_MESSAGES = {f"{label} must be {condition}"
                  for label in ("input", "weights", "weight", "weight_q", "weight_k", "weight_v", "A", "B", "C")
                  for condition in ("a XPU tensor", "contiguous")}

# (case, record name, call) for calls whose entry checks pass, so the record is opened whatever follows.
PASSING_CHECKS = [
    ("forward_new", "vemra_qlinear_forward", lambda: morvex.forward_new(xpu(1, 64), weight(), 2, 0)),
    ("forward_qkv: CPU position_ids and caches are not checked", "vemra_qkv_forward",
     lambda: forward_qkv(cache_k=cpu(1, 1, 4, 64), cache_v=cpu(1, 1, 4, 64))),
    ("forward_qkv_bias: CPU biases are not checked", "vemra_qkv_bias_forward",
     lambda: forward_qkv_bias(bias=cpu(64))),
    ("forward_qk", "vemra_qk_forward", lambda: forward_qk()),
    ("dequant", "vemra_xpu_dequant", lambda: morvex.dequant(xpu(1, 64), weight(), 2)),
    ("dequantize_rows", "vemra_dequantize_rows",
     lambda: morvex.dequantize_rows(index(), xpu(144, dtype=torch.uint8), 27, 256)),
    ("bmm", "vemra_bmm", lambda: morvex.bmm(xpu(1, 2, 2), xpu(1, 2, 2), xpu(1, 2, 2))),
    ("rotary q and k: CPU tensors refused after the record opens", "vemra_rope_forward",
     lambda: morvex.apply_rotary_embedding_half_q_and_k(cpu(1, 1, 1, 64), cpu(1, 1, 1, 64), positions(),
                                                        cpu(1, 1, 1, 64), cpu(1, 1, 1, 64), 10000.0)),
    ("rotary q or k, forward: CPU tensors refused after the record opens", "vemra_rope_forward",
     lambda: morvex.apply_rotary_embedding_half_q_or_k(cpu(1, 1, 1, 64), positions(), cpu(1, 1, 1, 64), False)),
    ("rotary q or k, backward: CPU tensors refused after the record opens", "vemra_rope_backward",
     lambda: morvex.apply_rotary_embedding_half_q_or_k(cpu(1, 1, 1, 64), positions(), cpu(1, 1, 1, 64), True)),
    ("rotary with cached sin and cos: CPU tensors refused after the record opens", "vemra_rope_forward",
     lambda: morvex.apply_rotary_embedding_half_q_and_k_cache_freq(*[cpu(1, 1, 1, 64)] * 6)),
]


@pytest.mark.parametrize("record_name, call", [c[1:] for c in PASSING_CHECKS], ids=[c[0] for c in PASSING_CHECKS])
def test_passing_checks_open_the_record(record_name, call):
    outcome = entry_outcome(record_name, call)
    assert outcome["recorded"]
    assert outcome["message"] not in CHECK_MESSAGES


@pytest.mark.parametrize("backward, absent", [(True, "vemra_rope_forward"), (False, "vemra_rope_backward")])
def test_rotary_record_follows_the_direction(backward, absent):
    call = lambda: morvex.apply_rotary_embedding_half_q_or_k(cpu(1, 1, 1, 64), positions(), cpu(1, 1, 1, 64),
                                                             backward)
    assert not entry_outcome(absent, call)["recorded"]


# Two-device cases: (case, record name, call, expected first message line or None for "no check").
DEVICE_CASES = [
    ("forward_new on device 1", "vemra_qlinear_forward",
     lambda: morvex.forward_new(xpu(1, 64, device="xpu:1"), weight("xpu:1"), 2, 0), None),
    ("forward_qkv on device 1", "vemra_qkv_forward", lambda: forward_qkv(device="xpu:1"), None),
    ("forward_qkv_bias on device 1", "vemra_qkv_bias_forward", lambda: forward_qkv_bias(device="xpu:1"), None),
    ("forward_qk on device 1", "vemra_qk_forward", lambda: forward_qk(device="xpu:1"), None),
    ("dequant on device 1", "vemra_xpu_dequant",
     lambda: morvex.dequant(xpu(1, 64, device="xpu:1"), weight("xpu:1"), 2), None),
    ("dequant reads only the input's type and size", "vemra_xpu_dequant",
     lambda: morvex.dequant(xpu(1, 64), weight("xpu:1"), 2), None),
    ("dequantize_rows on device 1", "vemra_dequantize_rows",
     lambda: morvex.dequantize_rows(index("xpu:1"), xpu(144, dtype=torch.uint8, device="xpu:1"), 27, 256), None),
    ("bmm on device 1", "vemra_bmm",
     lambda: morvex.bmm(xpu(1, 2, 2, device="xpu:1"), xpu(1, 2, 2, device="xpu:1"), xpu(1, 2, 2, device="xpu:1")),
     None),
    ("forward_new: input and weight apart", "vemra_qlinear_forward",
     lambda: morvex.forward_new(xpu(1, 64), weight("xpu:1"), 2, 0),
     "input and weights must be on the same XPU device, got xpu:0 and xpu:1"),
    ("forward_qkv: weight_v apart", "vemra_qkv_forward", lambda: forward_qkv(weight_v=weight("xpu:1")),
     "input and weight_v must be on the same XPU device, got xpu:0 and xpu:1"),
    ("forward_qkv_bias: weight_v apart", "vemra_qkv_bias_forward", lambda: forward_qkv_bias(weight_v=weight("xpu:1")),
     "input and weight_v must be on the same XPU device, got xpu:0 and xpu:1"),
    ("forward_qk: weight_k apart", "vemra_qk_forward", lambda: forward_qk(weight_k=weight("xpu:1")),
     "input and weight_k must be on the same XPU device, got xpu:0 and xpu:1"),
    ("dequantize_rows: weight apart", "vemra_dequantize_rows",
     lambda: morvex.dequantize_rows(index("xpu:1"), xpu(144, dtype=torch.uint8), 27, 256),
     "input and weight must be on the same XPU device, got xpu:1 and xpu:0"),
    ("bmm: C apart", "vemra_bmm", lambda: morvex.bmm(xpu(1, 2, 2), xpu(1, 2, 2), xpu(1, 2, 2, device="xpu:1")),
     "A and C must be on the same XPU device, got xpu:0 and xpu:1"),
]


def device_outcome(case):
    """In the two-device worker: the entry outcome of the DEVICE_CASES call named `case`."""
    _, record, call, _ = next(row for row in DEVICE_CASES if row[0] == case)
    return entry_outcome(record, call)


@pytest.fixture(scope="module")
def device_outcomes(gpu_kind_worker):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "2"})
    assert worker.startup == {"imported": True}
    return worker.run({name: Call(device_outcome, name) for name, _, _, _ in DEVICE_CASES})


@pytest.mark.parametrize("name, message", [(c[0], c[3]) for c in DEVICE_CASES], ids=[c[0] for c in DEVICE_CASES])
def test_devices_of_the_tensors(device_outcomes, name, message):
    outcome = device_outcomes[name]["result"]
    assert outcome["recorded"], outcome
    if message is None:
        assert outcome["message"] not in CHECK_MESSAGES
        assert "same XPU device" not in (outcome["message"] or "")
    else:
        assert outcome["message"] == message
