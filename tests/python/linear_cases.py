"""Helpers shared by the linear-layer tests: a table of cases run in a worker process that presents a GPU
kind's device name, and the result of one case."""


def run_table(gpu_kind_worker, device_name, setup, cases):
    """The outcomes of `cases` (name: source) in a worker presenting `device_name`, after running `setup`."""
    worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": device_name})
    assert worker.startup["imported"], worker.startup
    return worker.run(cases, setup=setup)


def result_of(outcome):
    assert "result" in outcome, outcome
    return outcome["result"]


def random_forward_cases(cases, dtypes, shapes):
    """random_forward sources for every (name, rows) case, element type and (n, k) shape, seeded with n·k and
    named "<name> <dtype> <rows> <n>x<k>"."""
    return {f"{name} {dtype} {rows} {n}x{k}":
            f"result = random_forward({name!r}, {dtype!r}, {rows}, {n}, {k}, seed={n * k})"
            for name, rows in cases for dtype in dtypes for n, k in shapes}
