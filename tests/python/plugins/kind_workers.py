"""Workers presenting a GPU kind: the device name of each kind and the checked-mode workers of the linear tests
(kind_worker) and of the attention, cache and fp8 matmul tests (attention_worker)."""
import pytest

# One device name per GPU kind (the first matching needle decides: "Data Center GPU Max", "Arc(TM) A",
# "Arc(TM)", "UHD", then "Data Center GPU Flex" or nothing).
DEVICE_NAMES = {
    0: "Host XPU (Data Center GPU Max class)",
    1: "Host XPU (Arc(TM) A class)",
    2: "Host XPU (Data Center GPU Flex class)",
    3: "Host XPU",
    4: "Host XPU (Arc(TM) B class)",
    5: "Host XPU (UHD class)",
}


@pytest.fixture(scope="module")
def kind_worker(gpu_kind_worker):
    """kind_worker(kind) -> the checked-mode worker presenting a device of that GPU kind."""
    def worker(kind):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_CHECKED": "1",
                                   "XPU_HOST_THREADS": "4"})
        assert started.startup["imported"], started.startup
        return started
    return worker


@pytest.fixture(scope="module")
def attention_worker(gpu_kind_worker):
    """attention_worker(kind) -> the checked-mode worker presenting a device of that GPU kind. Its tensors are
    small: torch works on one thread, which keeps it quick on a machine shared with other work."""
    def worker(kind):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_CHECKED": "1",
                                   "XPU_HOST_THREADS": "4", "OMP_NUM_THREADS": "1"})
        assert started.startup["imported"], started.startup
        return started
    return worker
