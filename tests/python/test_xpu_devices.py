"""XPU devices: their count, tensors on a second device, and what a missing device raises.

The device count is read once when the runtime starts, so cases for another count run in a
worker process started with that XPU_HOST_DEVICE_COUNT.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")

# Runs each snippet it reads (one JSON string a line) and answers with a JSON result line.
WORKER = """
import json, sys, traceback
import torch, xpu_host
for line in sys.stdin:
    try:
        exec(json.loads(line), {"torch": torch, "xpu_host": xpu_host})
        xpu_host.synchronize()
        print(json.dumps({"error": None}), flush=True)
    except BaseException:
        print(json.dumps({"error": traceback.format_exc()}), flush=True)
"""


class Worker:
    def __init__(self, device_count):
        environment = dict(os.environ, XPU_HOST_DEVICE_COUNT=str(device_count))
        self.process = subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=environment)

    def run(self, snippet):
        self.process.stdin.write(json.dumps(textwrap.dedent(snippet)) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        assert answer, "the worker process ended"
        error = json.loads(answer)["error"]
        assert error is None, error

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


@pytest.fixture(scope="module")
def two_devices():
    worker = Worker(device_count=2)
    yield worker
    worker.close()


@pytest.fixture(scope="module")
def no_device():
    worker = Worker(device_count=0)
    yield worker
    worker.close()


def test_device_count_follows_the_environment():
    assert xpu_host.device_count() == int(os.environ.get("XPU_HOST_DEVICE_COUNT", "1"))


def test_device_name_follows_the_environment():
    expected = os.environ.get("XPU_HOST_DEVICE_NAME", "Host XPU (Data Center GPU Max class)")
    assert xpu_host.device_name() == expected


TWO_DEVICE_CASES = {
    "count": "assert xpu_host.device_count() == 2",
    "create_on_second_device": """
        for make in (lambda: torch.randn(3, 4, device="xpu:1"),
                     lambda: torch.zeros(2, device="xpu:1"),
                     lambda: torch.empty_strided((2, 2), (1, 2), device="xpu:1")):
            assert make().device == torch.device("xpu", 1)
        """,
    "default_device_is_zero": "assert torch.ones(1, device='xpu').device == torch.device('xpu', 0)",
    "copies_between_devices": """
        cpu = torch.randn(5, 6)
        on_1 = cpu.to("xpu:0").to("xpu:1")
        assert on_1.device.index == 1 and torch.equal(on_1.cpu(), cpu)
        on_0 = torch.zeros(6, 5, device="xpu:0")
        on_0.copy_(on_1.t())
        assert on_0.device.index == 0 and torch.equal(on_0.cpu(), cpu.t())
        """,
    "results_stay_on_the_second_device": """
        x = torch.randn(4, 8, device="xpu:1")
        for result in (x + 1, x.sum(1), x[1:3].t(), x.sort(1).values, torch.cat([x, x]),
                       torch.nn.functional.linear(x, torch.randn(3, 8, device="xpu:1")),
                       torch.arange(5, device="xpu:1"), x.to(torch.float16)):
            assert result.device == torch.device("xpu", 1), result.device
        """,
    "out_argument_grows_on_its_device": """
        out = torch.empty(0, device="xpu:1")
        torch.add(torch.ones(100, device="xpu:1"), 1, out=out)
        assert out.device.index == 1 and out.storage().device.index == 1
        assert out.storage().nbytes() == 400
        """,
    "kernel_reaches_the_queue_of_its_device": """
        xpu_host.clear_launch_log()
        out = torch.zeros(32, dtype=torch.int32, device="xpu:1")
        xpu_host._test_submit_kernel(out, 16, name="on device 1")
        (entry,) = xpu_host.launch_log()
        assert entry["device"] == 1 and entry["name"] == "on device 1", entry
        assert torch.equal(out.cpu(), torch.arange(32, dtype=torch.int32))
        """,
    "mixed_devices_are_rejected": """
        import pytest
        with pytest.raises(RuntimeError, match="same device"):
            torch.mm(torch.ones(2, 2, device="xpu:0"), torch.ones(2, 2, device="xpu:1"))
        with pytest.raises(RuntimeError, match="same device"):
            torch.ones(2, device="xpu:0") * torch.ones(2, device="xpu:1")
        """,
    "device_past_the_last_is_rejected": """
        import pytest
        with pytest.raises(RuntimeError, match="XPU device index 2 is out of range"):
            torch.empty(1, device="xpu:2")
        with pytest.raises(RuntimeError, match="XPU device index 2 is out of range"):
            xpu_host.device_name(2)
        """,
    "both_devices_present_the_name": """
        assert xpu_host.device_name(0) == xpu_host.device_name(1) != ""
        """,
}


@pytest.mark.parametrize("snippet", TWO_DEVICE_CASES.values(), ids=TWO_DEVICE_CASES.keys())
def test_two_devices(two_devices, snippet):
    two_devices.run(snippet)


NO_DEVICE_CASES = {
    "count": "assert xpu_host.device_count() == 0",
    "allocation_raises": """
        import pytest
        with pytest.raises(RuntimeError, match="out of range: 0 XPU device"):
            torch.empty(2, device="xpu")
        """,
    "copy_raises": """
        import pytest
        with pytest.raises(RuntimeError, match="out of range"):
            torch.ones(2).to("xpu")
        """,
}


@pytest.mark.parametrize("snippet", NO_DEVICE_CASES.values(), ids=NO_DEVICE_CASES.keys())
def test_no_device(no_device, snippet):
    no_device.run(snippet)
