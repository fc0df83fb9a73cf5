"""The launch log lists every kernel submitted to an XPU queue; xpu::profiler_record marks an
entry recorded and shows its name in an active PyTorch profiler; XPU_HOST_STATS=1 heads each launch's line on
standard error as its entry names it."""
import json
import os
import subprocess
import sys

import pytest

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")


@pytest.fixture
def log():
    xpu_host.clear_launch_log()
    yield
    xpu_host.clear_launch_log()


def ids_tensor(elements):
    return torch.full((elements,), -1, dtype=torch.int32, device="xpu")


# (work-items, work-group size, local memory bytes, record name, wait before recording)
SUBMISSIONS = [(64, 16, 0, "first kernel", False), (96, 32, 256, "waited kernel", True),
               (16, 16, 1000, None, False), (48, 16, 0, None, True)]


@pytest.mark.parametrize("items, local_size, local_memory, name, wait", SUBMISSIONS)
def test_submission_appears_with_its_launch(log, items, local_size, local_memory, name, wait):
    out = ids_tensor(items)
    xpu_host._test_submit_kernel(out, local_size, local_memory, name, wait)
    assert torch.equal(out.cpu(), torch.arange(items, dtype=torch.int32))
    (entry,) = xpu_host.launch_log()
    assert entry["name"] == name
    assert entry["recorded"] == (name is not None)
    assert entry["waited"] == (wait and name is not None)
    assert entry["file"].endswith("test_hooks.cpp")
    assert entry["function"] == "submit_test_kernel"
    assert entry["device"] == 0
    assert entry["global_range"] == [items] and entry["local_range"] == [local_size]
    assert entry["sub_group_size"] == 16
    assert entry["local_memory_bytes"] == local_memory
    assert entry["duration"] >= 0


def test_entries_keep_submission_order_and_clear(log):
    out = ids_tensor(32)
    for name in ("a", None, "c"):
        xpu_host._test_submit_kernel(out, 16, name=name)
    entries = xpu_host.launch_log()
    assert [entry["name"] for entry in entries] == ["a", None, "c"]
    sequences = [entry["sequence"] for entry in entries]
    assert sequences == sorted(sequences) and len(set(sequences)) == 3
    xpu_host.clear_launch_log()
    assert xpu_host.launch_log() == []


def test_host_operators_submit_no_kernels(log):
    x = torch.randn(8, 8, device="xpu")
    torch.mm(x, x).sum().item()
    assert xpu_host.launch_log() == []


@pytest.mark.parametrize("name", ["dpcpp_kernel", "rms norm"])
def test_profiler_shows_the_record_name(log, name):
    out = ids_tensor(32)
    with torch.autograd.profiler.profile() as profile:
        xpu_host._test_submit_kernel(out, 16, name=name)
        xpu_host._test_submit_kernel(out, 16)
    names = [event.name for event in profile.function_events]
    assert names.count(name) == 1


def test_record_without_profiler_only_marks_the_log(log):
    out = ids_tensor(16)
    xpu_host._test_submit_kernel(out, 16, name="quiet")
    assert xpu_host.launch_log()[0]["recorded"]


# ---- XPU_HOST_STATS=1: a line a launch, headed as its log entry names it

# A new interpreter with the statistics on makes each operator's valid call; before each call it writes the
# operator on standard error, and after it the call's log entries on standard output.
STATISTICS_PROGRAM = """
import json, sys
sys.path.insert(0, {tests!r})
import xpu_host
from entry_checks.calls import OPERATORS, call
for operator, (arguments, _) in OPERATORS.items():
    made = arguments()
    xpu_host.clear_launch_log()
    print("operator", operator, file=sys.stderr, flush=True)
    call(operator, made)
    entries = [(entry["name"], entry["function"], entry["file"]) for entry in xpu_host.launch_log()]
    print(json.dumps([operator, entries]), flush=True)
"""


def test_statistics_lines_name_each_launch_as_its_log_entry():
    tests = os.path.dirname(os.path.abspath(__file__))
    environment = dict(os.environ, XPU_HOST_STATS="1", XPU_HOST_THREADS="2")
    ran = subprocess.run([sys.executable, "-c", STATISTICS_PROGRAM.format(tests=tests)], env=environment,
                         capture_output=True, text=True, timeout=600)
    assert ran.returncode == 0, ran.stderr
    heads = {}
    for line in ran.stderr.splitlines():
        if line.startswith("operator "):
            operator = line.split()[1]
            heads[operator] = []
        elif line.startswith("xpu_host stats: "):
            heads[operator].append(line[len("xpu_host stats: "):line.index("): ") + 1])
    launched = {operator: entries for operator, entries in map(json.loads, ran.stdout.splitlines())}
    expected = {operator: [f"{name} ({function}, {file}:" if name is not None else f"{function} ({file}:"
                           for name, function, file in entries]
                for operator, entries in launched.items()}
    assert {operator: [head[:head.rindex(":") + 1] for head in lines] for operator, lines in heads.items()} == expected
    # The launches of the shared launcher are told apart by their records: the operator, not the launcher.
    assert {operator: [name for name, function, _ in entries if function == "submit_kernel"]
            for operator, entries in launched.items() if any(function == "submit_kernel" for _, function, _ in entries)
            } == {"sdp": ["sdp"], "sdp_fp8": ["sdp fp8"], "sdp_causal": ["sdp causal"],
                  "sdp_fp8_causal": ["sdp fp8 causal"], "rotary_half_inplaced": ["rotary half"],
                  "rotary_two_inplaced": ["rotary every two"], "quantize_key_value": ["quantize kv cache"],
                  "dequantize_key_value": ["dequantize kv cache"], "query_key_fp8_matmul": ["query key fp8 matmul"],
                  "attn_value_fp8_matmul": ["attn value fp8 matmul"]}
