"""XPU devices: their count, tensors on a second device, and what a missing device raises.

The device count is read once when the runtime starts, so cases for another count run in a
worker process started with that XPU_HOST_DEVICE_COUNT. The worker without a device imports this
module too: it imports no morvex.
"""
import os

import pytest

from plugins.gpu_kind_worker import Call

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")


@pytest.fixture(scope="module")
def two_devices(gpu_kind_worker):
    return gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "2"})


@pytest.fixture(scope="module")
def no_device(gpu_kind_worker):
    return gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "0"})


def synchronize():
    xpu_host.synchronize()


def run_in(worker, case):
    """Runs `case` in the worker, then synchronizes its devices (damage found in checked mode raises)."""
    outcomes = worker.run({"case": Call(case), "synchronize": Call(synchronize)})
    assert all("result" in outcome for outcome in outcomes.values()), outcomes


def test_device_count_follows_the_environment():
    assert xpu_host.device_count() == int(os.environ.get("XPU_HOST_DEVICE_COUNT", "1"))


def test_device_name_follows_the_environment():
    expected = os.environ.get("XPU_HOST_DEVICE_NAME", "Host XPU (Data Center GPU Max class)")
    assert xpu_host.device_name() == expected


def two_devices_count():
    assert xpu_host.device_count() == 2


def two_devices_create_on_second_device():
    for make in (lambda: torch.randn(3, 4, device="xpu:1"),
                 lambda: torch.zeros(2, device="xpu:1"),
                 lambda: torch.empty_strided((2, 2), (1, 2), device="xpu:1")):
        assert make().device == torch.device("xpu", 1)


def two_devices_default_device_is_zero():
    assert torch.ones(1, device="xpu").device == torch.device("xpu", 0)


def two_devices_copies_between_devices():
    cpu = torch.randn(5, 6)
    on_1 = cpu.to("xpu:0").to("xpu:1")
    assert on_1.device.index == 1 and torch.equal(on_1.cpu(), cpu)
    on_0 = torch.zeros(6, 5, device="xpu:0")
    on_0.copy_(on_1.t())
    assert on_0.device.index == 0 and torch.equal(on_0.cpu(), cpu.t())


def two_devices_results_stay_on_the_second_device():
    x = torch.randn(4, 8, device="xpu:1")
    for result in (x + 1, x.sum(1), x[1:3].t(), x.sort(1).values, torch.cat([x, x]),
                   torch.nn.functional.linear(x, torch.randn(3, 8, device="xpu:1")),
                   torch.arange(5, device="xpu:1"), x.to(torch.float16)):
        assert result.device == torch.device("xpu", 1), result.device


def two_devices_out_argument_grows_on_its_device():
    out = torch.empty(0, device="xpu:1")
    torch.add(torch.ones(100, device="xpu:1"), 1, out=out)
    assert out.device.index == 1 and out.storage().device.index == 1
    assert out.storage().nbytes() == 400


def two_devices_kernel_reaches_the_queue_of_its_device():
    xpu_host.clear_launch_log()
    out = torch.zeros(32, dtype=torch.int32, device="xpu:1")
    xpu_host._test_submit_kernel(out, 16, name="on device 1")
    (entry,) = xpu_host.launch_log()
    assert entry["device"] == 1 and entry["name"] == "on device 1", entry
    assert torch.equal(out.cpu(), torch.arange(32, dtype=torch.int32))


def two_devices_mixed_devices_are_rejected():
    with pytest.raises(RuntimeError, match="same device"):
        torch.mm(torch.ones(2, 2, device="xpu:0"), torch.ones(2, 2, device="xpu:1"))
    with pytest.raises(RuntimeError, match="same device"):
        torch.ones(2, device="xpu:0") * torch.ones(2, device="xpu:1")


def two_devices_device_past_the_last_is_rejected():
    with pytest.raises(RuntimeError, match="XPU device index 2 is out of range"):
        torch.empty(1, device="xpu:2")
    with pytest.raises(RuntimeError, match="XPU device index 2 is out of range"):
        xpu_host.device_name(2)
    # Indices that an 8-bit device index would wrap onto a present device.
    for index in (257, -255):
        with pytest.raises(RuntimeError, match=f"XPU device index {index} is out of range"):
            xpu_host.device_name(index)


def two_devices_both_devices_present_the_name():
    assert xpu_host.device_name(0) == xpu_host.device_name(1) != ""


TWO_DEVICE_CASES = {
    "count": two_devices_count,
    "create_on_second_device": two_devices_create_on_second_device,
    "default_device_is_zero": two_devices_default_device_is_zero,
    "copies_between_devices": two_devices_copies_between_devices,
    "results_stay_on_the_second_device": two_devices_results_stay_on_the_second_device,
    "out_argument_grows_on_its_device": two_devices_out_argument_grows_on_its_device,
    "kernel_reaches_the_queue_of_its_device": two_devices_kernel_reaches_the_queue_of_its_device,
    "mixed_devices_are_rejected": two_devices_mixed_devices_are_rejected,
    "device_past_the_last_is_rejected": two_devices_device_past_the_last_is_rejected,
    "both_devices_present_the_name": two_devices_both_devices_present_the_name,
}


@pytest.mark.parametrize("case", TWO_DEVICE_CASES.values(), ids=TWO_DEVICE_CASES.keys())
def test_two_devices(two_devices, case):
    run_in(two_devices, case)


def no_device_count():
    assert xpu_host.device_count() == 0


NO_DEVICE = "no XPU device is present (XPU_HOST_DEVICE_COUNT=0)"


def no_device_allocation_raises():
    with pytest.raises(RuntimeError) as raised:
        torch.empty(2, device="xpu")
    assert str(raised.value).splitlines()[0] == NO_DEVICE


def no_device_name_raises():
    with pytest.raises(RuntimeError) as raised:
        xpu_host.device_name(0)
    assert str(raised.value).splitlines()[0] == NO_DEVICE


def no_device_copy_raises():
    with pytest.raises(RuntimeError) as raised:
        torch.ones(2).to("xpu")
    assert str(raised.value).splitlines()[0] == NO_DEVICE


NO_DEVICE_CASES = {
    "count": no_device_count,
    "allocation_raises": no_device_allocation_raises,
    "device_name_raises": no_device_name_raises,
    "copy_raises": no_device_copy_raises,
}


@pytest.mark.parametrize("case", NO_DEVICE_CASES.values(), ids=NO_DEVICE_CASES.keys())
def test_no_device(no_device, case):
    run_in(no_device, case)
