"""The launch log lists every kernel submitted to an XPU queue; xpu::profiler_record marks an
entry recorded and shows its name in an active PyTorch profiler."""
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
