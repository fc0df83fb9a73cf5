"""Workers with the work-group forms (loops over a work-group's work-items) and without them
(XPU_HOST_WORK_GROUP_LOOPS=0, every work-item on a fiber), for the tests that compare the two bit for bit, and
how a launch's statistics show that it ran as loops."""
import pytest

from plugins.kind_workers import DEVICE_NAMES


@pytest.fixture(scope="module")
def loops_worker(gpu_kind_worker):
    """loops_worker(kind, loops) -> a worker presenting GPU kind `kind`, with the work-group forms or not."""
    def worker(kind, loops):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_THREADS": "4",
                                   "VEMRA_LLM_XMX_DISABLED": "1", "XPU_HOST_WORK_GROUP_LOOPS": "1" if loops else "0"})
        assert started.startup["imported"], started.startup
        return started
    return worker


@pytest.fixture(scope="module")
def kind_loops_worker(gpu_kind_worker):
    """kind_loops_worker(kind, loops) -> a worker presenting GPU kind `kind` as it is (the XMX path where the kind
    has one), with the work-group forms or not."""
    def worker(kind, loops):
        started = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[kind], "XPU_HOST_THREADS": "4",
                                   "XPU_HOST_WORK_GROUP_LOOPS": "1" if loops else "0"})
        assert started.startup["imported"], started.startup
        return started
    return worker


def all_loops(statistics):
    """Whether a launch ran every work-group as loops, none on fibers."""
    groups = statistics["work_groups"]
    return groups > 0 and statistics == {"work_groups": groups, "loop_groups": groups, "fiber_groups": 0,
                                         "fibers_started": 0, "switches": 0}
