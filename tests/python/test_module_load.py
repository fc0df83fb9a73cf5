"""Loading the module on each class of GPU, and without any device. The workers import this module, the one
without a device too: the functions import morvex themselves."""
import subprocess
import sys

import pytest

from plugins.gpu_kind_worker import Call, Worker, entry_outcome

# (gpu_kind, device name that selects it, sub-group size of the q4_0 dequantiser chosen on that kind)
GPU_KINDS = [
    (0, "Host XPU (Data Center GPU Max class)", 32),
    (1, "Host XPU (Arc(TM) A class)", 16),
    (2, "Host XPU (Data Center GPU Flex class)", 16),
    (3, "Host XPU", 16),
    (4, "Host XPU (Arc(TM) B class)", 16),
    (5, "Host XPU (UHD class)", 16),
]


def function_count():
    import morvex
    return len([name for name in vars(morvex) if not name.startswith("__")])


def entry_check():
    import morvex
    import torch
    return entry_outcome("vemra_qlinear_forward", lambda: morvex.forward_new(
        torch.empty(1, 64), torch.empty(34, dtype=torch.uint8, device="xpu"), 2, 0))


def dequantiser_sub_group():
    """dequant picks its kernel by the gpu_kind stored at load: the launch shows which one it took."""
    import morvex
    import torch
    import xpu_host
    xpu_host.clear_launch_log()
    morvex.dequant(torch.empty(1, 64, device="xpu"), torch.zeros(34, dtype=torch.uint8, device="xpu"), 2)
    return [launch["sub_group_size"] for launch in xpu_host.launch_log()]


KIND_CASES = {"function count": Call(function_count), "entry check": Call(entry_check),
              "dequantiser sub-group": Call(dequantiser_sub_group)}


@pytest.mark.parametrize("kind, device_name, sub_group_size", GPU_KINDS, ids=[f"kind {k[0]}" for k in GPU_KINDS])
def test_each_gpu_kind_imports_cleanly(gpu_kind_worker, kind, device_name, sub_group_size):
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": device_name})
    assert worker.startup == {"imported": True}
    outcomes = worker.run(KIND_CASES)
    assert outcomes["function count"] == {"result": 29}
    assert outcomes["entry check"] == {"result": {"recorded": False, "message": "input must be a XPU tensor"}}
    dequantiser = outcomes["dequantiser sub-group"]
    if "not built yet" in dequantiser.get("message", ""):
        pytest.skip("dequant is not built yet")
    assert dequantiser == {"result": [sub_group_size]}


def test_import_without_a_device_raises_import_error():
    # A worker of its own: closing it here must not end the shared one other modules use.
    worker = Worker({"XPU_HOST_DEVICE_COUNT": "0"})
    assert worker.startup["imported"] is False
    assert worker.startup["error"] == "ImportError"
    assert worker.startup["message"] == "no XPU device is present (XPU_HOST_DEVICE_COUNT=0)"
    # The process survived the failed load and still runs Python.
    assert worker.run({"alive": Call(one_plus_one)}) == {"alive": {"result": 2}}
    assert worker.close() == 0


def one_plus_one():
    return 1 + 1


# glibc keeps a little spare room in the static TLS block for libraries loaded after the start that use the
# initial-exec model (libraries built for speed do). The module's own libraries must leave that room to them: a
# library holding `room` bytes of such thread-locals loads, before morvex is imported or after.
STATIC_TLS_CASES = [
    (1024, "import torch; load(); import morvex"),
    (1280, "import torch, morvex; load()"),
]


@pytest.mark.parametrize("room, statements", STATIC_TLS_CASES, ids=[s for _, s in STATIC_TLS_CASES])
def test_libraries_with_initial_exec_thread_locals_load_beside_the_module(tmp_path, room, statements):
    source = tmp_path / "room.c"
    source.write_text(f'__thread char room[{room}] __attribute__((tls_model("initial-exec")));\n'
                      "char* room_of_this_thread(void) { return room; }\n")
    library = tmp_path / "libroom.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    program = f"import ctypes\nload = lambda: ctypes.CDLL({str(library)!r}).room_of_this_thread()\n{statements}\n"
    ran = subprocess.run([sys.executable, "-c", program + "print('loaded')"], capture_output=True, text=True,
                         timeout=600)
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "loaded\n", "")
