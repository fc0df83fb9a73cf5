"""An out= tensor that a call must resize, where the host has no memory for its new size, keeps its sizes, strides,
storage and elements, and the call raises PyTorch's OutOfMemoryError: on every path of the host layer that resizes
an XPU out tensor (the CPU fallback's kernels and composites on CPU aliases, which set the sizes before they grow
the storage; the backend's own kernels and the composites on XPU tensors, which resize through the XPU resize_).
Once the memory is there, the same call gives the CPU's values. Each case runs in a worker process under a limit on
its address space a little above what it holds; the worker must go on answering after it."""
import warnings

import pytest
import torch

import xpu_host
from memory_limits import SETTINGS, under_limit
from plugins.gpu_kind_worker import Call

ROWS, COLUMNS = 2048, 4096  # a float32 result of 32 MiB, twice the headroom
RESULT_BYTES = ROWS * COLUMNS * 4


def inputs():
    """Small integers, so that every product and sum below is exact in float32 whatever the order."""
    generator = torch.Generator().manual_seed(5)
    return {"x": torch.randint(-4, 5, (ROWS, COLUMNS), generator=generator).float(),
            "a": torch.randint(-4, 5, (ROWS, 64), generator=generator).float(),
            "b": torch.randint(-4, 5, (64, COLUMNS), generator=generator).float(),
            "rows": torch.arange(ROWS)}


# (case, its out tensors' element types, the call given the inputs and the out tensors, the headroom in MiB): the
# XPU allocator refuses the memory, for the CPU fallback's CPU kernels (which allocate XPU memory) as for the XPU
# resize_.
CASES = [
    # The fallback's structured CPU kernels, resized by their own resize_output.
    ("add", [torch.float32], lambda t, out: torch.add(t["x"], 1, out=out[0]), 16),
    ("mul", [torch.float32], lambda t, out: torch.mul(t["x"], t["x"], out=out[0]), 16),
    ("cat", [torch.float32], lambda t, out: torch.cat([t["x"][:1024], t["x"][1024:]], out=out[0]), 16),
    ("frexp, two out tensors", [torch.float32, torch.int32],
     lambda t, out: torch.frexp(t["x"], out=tuple(out)), 16),
    # The first resized, the second's memory refused: the first keeps its sizes too.
    ("frexp, the second out's resize refused", [torch.float32, torch.int32],
     lambda t, out: torch.frexp(t["x"], out=tuple(out)), 48),
    # A CPU kernel that resizes its out tensor itself.
    ("index_select", [torch.float32], lambda t, out: torch.index_select(t["x"], 0, t["rows"], out=out[0]), 16),
    # The CPU's composites on CPU aliases: stack's cat, ones' resize_ through the dispatcher, and roll's result
    # made (the headroom holds it) and then copied into the out tensor resized.
    ("stack", [torch.float32], lambda t, out: torch.stack([t["x"][:1024], t["x"][1024:]], out=out[0]), 16),
    ("ones", [torch.float32], lambda t, out: torch.ones(ROWS, COLUMNS, out=out[0]), 16),
    ("roll", [torch.float32], lambda t, out: torch.ops.aten.roll.out(t["x"], [1], [0], out=out[0]), 48),
    # The backend's matrix product and a composite on XPU tensors resize through the XPU resize_, as resize_ does.
    ("mm", [torch.float32], lambda t, out: torch.mm(t["a"], t["b"], out=out[0]), 16),
    ("kron", [torch.float32], lambda t, out: torch.kron(t["a"][:, :1], t["b"][:1], out=out[0]), 16),
    ("resize_", [torch.float32], lambda t, out: out[0].resize_(ROWS, COLUMNS), 16),
]

# The calls that write none of the elements their resize adds: those elements are uninitialised in the out tensor
# and in the CPU's alike, so that only the geometry and the elements kept are compared.
NEW_ELEMENTS_UNWRITTEN = {"resize_"}

# The out tensors given: empty, and three elements whose values must stay.
OUT_FORMS = {"empty": lambda dtype: torch.empty(0, dtype=dtype),
             "three elements": lambda dtype: torch.arange(1, 4).to(dtype)}


def geometry(tensor):
    return {"shape": list(tensor.shape), "strides": list(tensor.stride()), "offset": tensor.storage_offset(),
            "storage": [tensor.storage().data_ptr(), tensor.storage().nbytes()]}


def refused_out_resize(name, form):
    """The case's call under its limit with out tensors of `form`: what it raised (its first line), whether every
    out tensor kept its geometry and elements, then whether the call with the limit lifted gives the CPU's values.
    Over an out tensor left with sizes beyond its storage, reading it would end the process: its geometry is the
    answer then."""
    dtypes, call, headroom_mib = next(case[1:4] for case in CASES if case[0] == name)
    given = inputs()
    on_xpu = {key: tensor.to("xpu") for key, tensor in given.items()}
    outs = [OUT_FORMS[form](dtype).to("xpu") for dtype in dtypes]
    before = [(geometry(out), out.cpu()) for out in outs]
    xpu_host.empty_cache()  # a freed block of the size class would serve the resize within the limit
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "An output with one or more elements was resized"
        error, lines = under_limit(headroom_mib, lambda: call(on_xpu, outs))
        if [geometry(out) for out in outs] != [kept[0] for kept in before]:
            return {"error": error, "first": lines[:1], "kept": [geometry(out) for out in outs]}
        kept = all(torch.equal(out.cpu(), values) for out, (_, values) in zip(outs, before))
        returned = call(on_xpu, outs)
        expected = [OUT_FORMS[form](dtype) for dtype in dtypes]
        call(given, expected)
    returned = list(returned) if isinstance(returned, tuple) else [returned]
    compared = [len(values) if name in NEW_ELEMENTS_UNWRITTEN else None for _, values in before]
    return {"error": error, "first": lines[:1], "kept": kept,
            "after": all(got is out for got, out in zip(returned, outs)) and
            all(out.shape == want.shape and out.stride() == want.stride() and
                torch.equal(out.cpu().flatten()[:count], want.flatten()[:count])
                for out, want, count in zip(outs, expected, compared))}


REFUSAL = f"XPU out of memory: cannot allocate {RESULT_BYTES} bytes on xpu:0"


@pytest.mark.parametrize("checked", ["2", "0"], ids=["checked", "unchecked"])
@pytest.mark.parametrize("form", OUT_FORMS)
@pytest.mark.parametrize("name", [case[0] for case in CASES])
def test_an_out_resize_refused_leaves_the_out_tensor_as_it_was(name, form, checked, gpu_kind_worker):
    worker = gpu_kind_worker(dict(SETTINGS, XPU_HOST_CHECKED=checked))
    answer = worker.run({"case": Call(refused_out_resize, name, form)})["case"]
    assert answer.get("result") == {"error": "OutOfMemoryError", "first": [REFUSAL], "kept": True,
                                    "after": True}, answer


def refused_set_():
    """t.set_(storage, 0, (ROWS, COLUMNS)) of an empty XPU storage under a limit that cannot hold its growth: what it
    raised, whether t kept its geometry and elements and the storage its bytes, then the same call with the limit
    lifted."""
    t, source = torch.arange(1.0, 4.0).to("xpu"), torch.empty(0, device="xpu").storage().untyped()
    before = geometry(t)
    xpu_host.empty_cache()
    error, lines = under_limit(16, lambda: t.set_(source, 0, (ROWS, COLUMNS)))
    kept = geometry(t) == before and source.nbytes() == 0 and t.cpu().tolist() == [1.0, 2.0, 3.0]
    t.set_(source, 0, (ROWS, COLUMNS))
    return {"error": error, "first": lines[:1], "kept": kept,
            "after": list(t.shape) == [ROWS, COLUMNS] and t.storage().data_ptr() == source.data_ptr()}


@pytest.mark.parametrize("checked", ["2", "0"], ids=["checked", "unchecked"])
def test_a_set_whose_storage_growth_is_refused_leaves_the_tensor_as_it_was(checked, gpu_kind_worker):
    answer = gpu_kind_worker(dict(SETTINGS, XPU_HOST_CHECKED=checked)).run({"case": Call(refused_set_)})["case"]
    assert answer.get("result") == {"error": "OutOfMemoryError", "first": [REFUSAL], "kept": True,
                                    "after": True}, answer
