"""torch.save, torch.load and pickling of XPU tensors. A saved object loads back with the bits, dtypes, shapes,
strides, storage offsets and storage sharing it was saved with, on the device map_location names (with none,
the XPU device each tensor was saved from), in the zip format and the legacy one, through a file and a buffer;
a file saved on the CPU loads to the XPU device, and a device this process does not have is refused, or where the
runtime did not start, every XPU location with the runtime's own error.

The reference for each loaded tensor is the saved tensor copied to the CPU; the storage sharing is compared
between tensors by storage identity."""
import io
import pickle
import subprocess
import sys

import pytest

from operator_database import bits
from plugins.gpu_kind_worker import Call

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")


def tensors_in(saved):
    """The tensors of a saved object in a fixed order: dicts in their order, lists and tuples in theirs."""
    if isinstance(saved, torch.Tensor):
        return [saved]
    if isinstance(saved, dict):
        return [tensor for value in saved.values() for tensor in tensors_in(value)]
    if isinstance(saved, (list, tuple)):
        return [tensor for value in saved for tensor in tensors_in(value)]
    return []


def skeleton(saved):
    """The object with each tensor replaced by a mark: what must come back besides the tensors."""
    if isinstance(saved, torch.Tensor):
        return "tensor"
    if isinstance(saved, dict):
        return {key: skeleton(value) for key, value in saved.items()}
    if isinstance(saved, (list, tuple)):
        return type(saved)(skeleton(value) for value in saved)
    return saved


def sharing(tensors):
    """For each tensor, the position of the first tensor on the same storage."""
    first = {}
    return [first.setdefault(tensor.storage()._cdata, position) for position, tensor in enumerate(tensors)]


def assert_loaded(loaded, saved, devices, shared):
    """`loaded` is `saved` with its tensors on `devices`, bit for bit, sharing storages as `shared` says."""
    assert skeleton(loaded) == skeleton(saved)
    loaded_tensors, saved_tensors = tensors_in(loaded), tensors_in(saved)
    assert [str(tensor.device) for tensor in loaded_tensors] == devices
    for got, expected in zip(loaded_tensors, saved_tensors):
        assert (got.dtype, got.shape, got.stride(), got.storage_offset(), got.requires_grad) == \
               (expected.dtype, expected.shape, expected.stride(), expected.storage_offset(), expected.requires_grad)
        assert got.storage().nbytes() == expected.storage().nbytes()
        assert torch.equal(bits(got), bits(expected))
    assert sharing(loaded_tensors) == shared


# ---- what is saved: each maker builds its object on the device it is given

def tensors_of_every_kind(device):
    values = torch.tensor([1.5, -0.0, float("inf"), -float("inf"), float("nan"), 3e-39, 65504.0, -2.25])
    values[4:5].view(torch.int32).bitwise_or_(0x5A5A5)  # a NaN with a payload
    kinds = {
        "float32": values.reshape(2, 4),
        "float16": values.half(),
        "bfloat16": values.bfloat16(),
        "float64": values.double() * 1e300,
        "complex64": torch.complex(values, values.flip(0)),
        "int64": torch.tensor([-2 ** 63, 2 ** 63 - 1, 0, -1]),
        "int32": torch.tensor([-2 ** 31, 2 ** 31 - 1, 7], dtype=torch.int32),
        "int16": torch.tensor([-2 ** 15, 2 ** 15 - 1], dtype=torch.int16),
        "int8": torch.arange(-128, 128, dtype=torch.int8),
        "uint8": torch.arange(256, dtype=torch.uint8),
        "bool": torch.tensor([True, False, True]),
        "zero-dimensional": torch.tensor(2.5),
        "empty": torch.empty(0, 3),
        "non-contiguous": torch.arange(12.0).reshape(3, 4).t(),
    }
    kinds = {name: tensor.to(device) for name, tensor in kinds.items()}
    kinds["requires grad"] = torch.ones(3, device=device, requires_grad=True)
    return kinds


def views_of_one_storage(device):
    base = torch.arange(24.0, device=device).reshape(4, 6)
    return {"base": base, "rows": base[1:3], "transposed": base.t(), "column": base[:, 2],
            "other": torch.full((2,), 7.0, device=device), "tail": base.reshape(-1)[17:]}


def module_state(device):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.BatchNorm1d(8), torch.nn.Linear(8, 2))
    return model.to(device).state_dict()


def optimizer_state(device):
    """A model's and its Adam's state after one step: the step counts stay CPU tensors."""
    torch.manual_seed(0)
    model = torch.nn.Linear(4, 3).to(device)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.1)
    model(torch.randn(5, 4).to(device)).square().sum().backward()
    optimizer.step()
    return {"model": model.state_dict(), "optimizer": optimizer.state_dict()}


SAVED = {
    "tensors of every kind": tensors_of_every_kind,
    "views of one storage": views_of_one_storage,
    "module state_dict": module_state,
    "optimizer state": optimizer_state,
}

FORMATS = {
    "zip, buffer": (True, "buffer"),
    "zip, file": (True, "file"),
    "legacy, buffer": (False, "buffer"),
    "legacy, file": (False, "file"),
}


def reloaded(saved, form, directory, **load_arguments):
    zipped, where = FORMATS[form]
    if where == "file":
        path = directory / "checkpoint.pt"
        torch.save(saved, path, _use_new_zipfile_serialization=zipped)
        return torch.load(path, **load_arguments)
    buffer = io.BytesIO()
    torch.save(saved, buffer, _use_new_zipfile_serialization=zipped)
    buffer.seek(0)
    return torch.load(buffer, **load_arguments)


@pytest.mark.parametrize("form", FORMATS)
@pytest.mark.parametrize("name", SAVED)
def test_saved_xpu_tensors_load_back_to_their_device(name, form, tmp_path):
    saved = SAVED[name]("xpu")
    tensors = tensors_in(saved)
    loaded = reloaded(saved, form, tmp_path)
    assert_loaded(loaded, saved, [str(tensor.device) for tensor in tensors], sharing(tensors))


# map_location: the form, then the device each tensor loads to by the device it was saved from.
ON_XPU = {"cpu": "xpu:0", "xpu:0": "xpu:0"}
ON_CPU = {"cpu": "cpu", "xpu:0": "cpu"}
WHERE_SAVED = {"cpu": "cpu", "xpu:0": "xpu:0"}
MAP_LOCATIONS = {
    "none": (None, WHERE_SAVED),
    "'cpu'": ("cpu", ON_CPU),
    "'xpu'": ("xpu", ON_XPU),
    "'xpu:0'": ("xpu:0", ON_XPU),
    "torch.device('xpu', 0)": (torch.device("xpu", 0), ON_XPU),
    "torch.device('cpu')": (torch.device("cpu"), ON_CPU),
    "dict to the CPU": ({"xpu:0": "cpu"}, ON_CPU),
    "dict to the XPU device": ({"cpu": "xpu:0"}, ON_XPU),
    "function keeping the CPU storage": (lambda storage, location: storage, ON_CPU),
    "function leaving it to the tags": (lambda storage, location: None, WHERE_SAVED),
}


def mixed_object(device):
    """XPU tensors sharing a storage beside the optimizer's CPU step counts."""
    return {"views": views_of_one_storage(device), "training": optimizer_state(device)}


@pytest.mark.parametrize("form", FORMATS)
@pytest.mark.parametrize("name", MAP_LOCATIONS)
def test_map_location_sends_each_storage_where_pytorch_defines(name, form, tmp_path):
    map_location, device_for = MAP_LOCATIONS[name]
    saved = mixed_object("xpu")
    tensors = tensors_in(saved)
    assert {str(tensor.device) for tensor in tensors} == {"cpu", "xpu:0"}
    loaded = reloaded(saved, form, tmp_path, map_location=map_location)
    assert_loaded(loaded, saved, [device_for[str(tensor.device)] for tensor in tensors], sharing(tensors))


CPU_TO_XPU = {
    "'xpu'": "xpu",
    "'xpu:0'": "xpu:0",
    "torch.device('xpu')": torch.device("xpu"),
    "dict": {"cpu": "xpu:0"},
}


@pytest.mark.parametrize("form", FORMATS)
@pytest.mark.parametrize("name", CPU_TO_XPU)
def test_a_file_saved_on_the_cpu_loads_to_the_xpu_device(name, form, tmp_path):
    saved = views_of_one_storage("cpu")
    tensors = tensors_in(saved)
    loaded = reloaded(saved, form, tmp_path, map_location=CPU_TO_XPU[name])
    assert_loaded(loaded, saved, ["xpu:0"] * len(tensors), sharing(tensors))


REFUSED = {
    "'xpu:7', saved on the XPU device": ("xpu", "xpu:7"),
    "torch.device('xpu', 7), saved on the XPU device": ("xpu", torch.device("xpu", 7)),
    "dict to xpu:7, saved on the XPU device": ("xpu", {"xpu:0": "xpu:7"}),
    "'xpu:7', saved on the CPU": ("cpu", "xpu:7"),
}


@pytest.mark.skipif(xpu_host.device_count() > 7, reason="the process has a device 7")
@pytest.mark.parametrize("form", FORMATS)
@pytest.mark.parametrize("name", REFUSED)
def test_a_device_the_process_does_not_have_is_refused(name, form, tmp_path):
    device, map_location = REFUSED[name]
    with pytest.raises(RuntimeError) as refused:
        reloaded(views_of_one_storage(device), form, tmp_path, map_location=map_location)
    assert str(refused.value) == (
        f"Attempting to deserialize object on XPU device 7 but xpu_host.device_count() is {xpu_host.device_count()}. "
        "Please use torch.load with map_location to map your storages to an existing device.")


@pytest.mark.parametrize("name", SAVED)
def test_pickled_xpu_tensors_come_back_on_their_device_sharing_as_on_the_cpu(name):
    # Pickling saves each tensor's storage apart, on the CPU too: the sharing to expect is the CPU's.
    saved = SAVED[name]("xpu")
    on_cpu = pickle.loads(pickle.dumps(SAVED[name]("cpu")))
    loaded = pickle.loads(pickle.dumps(saved))
    assert_loaded(loaded, saved, [str(tensor.device) for tensor in tensors_in(saved)], sharing(tensors_in(on_cpu)))


def test_a_file_saved_from_xpu_tensors_loads_on_the_cpu_without_the_xpu_device(tmp_path):
    path = tmp_path / "checkpoint.pt"
    torch.save({"w": torch.arange(4.0, device="xpu")}, path)
    script = ("import sys, torch\n"
              "print(torch.load(sys.argv[1], map_location='cpu')['w'].tolist())\n"
              "try:\n"
              "    torch.load(sys.argv[1])\n"
              "except RuntimeError as refused:\n"
              "    print(refused)\n")
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.splitlines()) == (0, [
        "[0.0, 1.0, 2.0, 3.0]",
        "don't know how to restore data location of torch.storage.UntypedStorage (tagged with xpu:0)"]), done.stderr


# ---- two devices, in a worker process that has them

@pytest.fixture(scope="module")
def two_devices(gpu_kind_worker):
    return gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "2"})


def two_devices_round_trip(saved_on, map_location):
    """Where a base tensor and a view of it saved on `saved_on` load to, whether they still share their storage,
    and the view's values."""
    base = torch.arange(6.0, device=saved_on)
    buffer = io.BytesIO()
    torch.save([base, base[2:]], buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, map_location=map_location)
    return [str(loaded[0].device), str(loaded[1].device), sharing(loaded), loaded[1].cpu().tolist()]


TWO_DEVICES = {
    "saved on xpu:1, no map_location": ("xpu:1", None, ["xpu:1", "xpu:1", [0, 0], [2.0, 3.0, 4.0, 5.0]]),
    "saved on xpu:1, dict to xpu:0": ("xpu:1", {"xpu:1": "xpu:0"}, ["xpu:0", "xpu:0", [0, 0], [2.0, 3.0, 4.0, 5.0]]),
    "saved on xpu:0, 'xpu:1'": ("xpu:0", "xpu:1", ["xpu:1", "xpu:1", [0, 0], [2.0, 3.0, 4.0, 5.0]]),
    "saved on the CPU, 'xpu:1'": ("cpu", "xpu:1", ["xpu:1", "xpu:1", [0, 0], [2.0, 3.0, 4.0, 5.0]]),
}


def test_storages_load_to_the_device_of_their_tag_or_map_location(two_devices):
    outcomes = two_devices.run({name: Call(two_devices_round_trip, saved_on, map_location)
                                for name, (saved_on, map_location, _) in TWO_DEVICES.items()})
    assert outcomes == {name: {"result": expected} for name, (_, _, expected) in TWO_DEVICES.items()}


def test_the_device_after_the_last_is_refused(two_devices):
    outcome = two_devices.run({"case": Call(two_devices_round_trip, "xpu:1", "xpu:2")})["case"]
    assert outcome == {"error": "RuntimeError", "message": (
        "Attempting to deserialize object on XPU device 2 but xpu_host.device_count() is 2. Please use torch.load "
        "with map_location to map your storages to an existing device.")}


# ---- a runtime that did not start, in a worker process for each setting that stops it

def allocate_on_xpu():
    torch.empty(1, device="xpu")


def load(path, map_location):
    torch.load(path, map_location=map_location)


# A setting out of its range, and the reason the runtime gives.
STOPPING_SETTINGS = {
    "XPU_HOST_THREADS=0": ({"XPU_HOST_THREADS": "0"},
                           'XPU_HOST_THREADS must be a whole number from 1 to 1024, got "0"'),
    "XPU_HOST_STACK_KB=8": ({"XPU_HOST_STACK_KB": "8"},
                            'XPU_HOST_STACK_KB must be a whole number from 16 to 1048576, got "8"'),
    "XPU_HOST_MAX_WORK_GROUP_SIZE=4097": ({"XPU_HOST_MAX_WORK_GROUP_SIZE": "4097"},
                                          'XPU_HOST_MAX_WORK_GROUP_SIZE must be a whole number from 1 to 4096, '
                                          'got "4097"'),
    "XPU_HOST_CHECKED=yes": ({"XPU_HOST_CHECKED": "yes"}, 'XPU_HOST_CHECKED must be 0, 1 or 2, got "yes"'),
}


def saved_files(directory):
    """Files of a tensor saved from the XPU device and from the CPU, in both formats: {(device, form): path}."""
    paths = {}
    for device in ("xpu", "cpu"):
        for form, zipped in (("zip", True), ("legacy", False)):
            paths[device, form] = str(directory / f"{device} {form}.pt")
            torch.save(torch.arange(4.0, device=device), paths[device, form], _use_new_zipfile_serialization=zipped)
    return paths


@pytest.mark.parametrize("name", STOPPING_SETTINGS)
def test_a_runtime_that_did_not_start_refuses_loading_to_xpu_with_its_own_error(name, gpu_kind_worker, tmp_path):
    settings, reason = STOPPING_SETTINGS[name]
    paths = saved_files(tmp_path)
    cases = {"torch.empty(1, device='xpu')": Call(allocate_on_xpu)}
    for form in ("zip", "legacy"):
        cases[f"saved from xpu, {form}"] = Call(load, paths["xpu", form], None)
        cases[f"saved on the CPU, map_location='xpu:0', {form}"] = Call(load, paths["cpu", form], "xpu:0")
        cases[f"saved on the CPU, map_location='xpu', {form}"] = Call(load, paths["cpu", form], "xpu")
    refused = {"error": "RuntimeError", "message": f"the XPU runtime did not start: {reason}"}
    assert gpu_kind_worker(settings).run(cases) == {case: refused for case in cases}


# Every XPU location, the current device's included, refused with the one text of an allocation there, which
# names the setting.
def test_a_started_runtime_without_devices_refuses_loading_to_xpu_naming_the_setting(gpu_kind_worker, tmp_path):
    paths = saved_files(tmp_path)
    cases = {"torch.empty(1, device='xpu')": Call(allocate_on_xpu)}
    for form in ("zip", "legacy"):
        cases[f"saved from xpu, {form}"] = Call(load, paths["xpu", form], None)
        cases[f"saved on the CPU, map_location='xpu:0', {form}"] = Call(load, paths["cpu", form], "xpu:0")
        cases[f"saved on the CPU, map_location='xpu:3', {form}"] = Call(load, paths["cpu", form], "xpu:3")
        cases[f"saved on the CPU, map_location='xpu', {form}"] = Call(load, paths["cpu", form], "xpu")
    refused = {"error": "RuntimeError", "message": "no XPU device is present (XPU_HOST_DEVICE_COUNT=0)"}
    assert gpu_kind_worker({"XPU_HOST_DEVICE_COUNT": "0"}).run(cases) == {case: refused for case in cases}
