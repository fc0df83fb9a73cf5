"""XPU_HOST_WORK_GROUP_LOOPS=0 (every work-item on a fiber, bmm element by element) gives the work-group forms'
bits, NaN payloads included, where docs/operators.md says so: bmm, which keeps the first operand's NaN in each sum
and product of both forms, and the kernels whose NaN meets are float16 or bfloat16 operations that keep the first
NaN. Elsewhere (float operations) only the NaN payloads may differ: their positions and every other bit are kept.
Each call runs over NaN-bearing inputs (test_thread_count_bits) in a checked-mode worker of each setting."""

from linear_cases import DEVICE_NAMES, run_cases
from plugins.gpu_kind_worker import Call
from test_thread_count_bits import bmm_bits, differing, forward_new_bits, fused_bits

# (case name, call, whether the NaN payloads are kept too)
CASES = (
    [(f"bmm {batch}x{m}x{k}x{n}", Call(bmm_bits, batch, m, k, n), True)
     for batch, m, k, n in [(2, 64, 96, 80), (3, 7, 33, 53), (1, 5, 300, 700)]]
    + [(f"forward_new {name} float16 1x301x4096", Call(forward_new_bits, name, "float16", 1, 301, 4096), True)
       for name in ("q4_0", "nf4", "q8_0", "fp8_e5m2")]
    + [(f"forward_new {name} bfloat16 1x301x4096", Call(forward_new_bits, name, "bfloat16", 1, 301, 4096), True)
       for name in ("q4_1", "q4_k")]
    + [("forward_qkv q4_0 float16 k=1088", Call(fused_bits, "forward_qkv", "q4_0", "float16", 1088, 128), True)]
    + [(f"forward_new {name} float32 1x301x4096", Call(forward_new_bits, name, "float32", 1, 301, 4096), False)
       for name in ("q4_0", "q6_k")]
)


def nan_blind(result):
    """A float32 result's bit patterns with every NaN the positive quiet NaN."""
    def canonical(bits):
        return 0x7FC00000 if bits & 0x7F800000 == 0x7F800000 and bits & 0x7FFFFF else bits
    return {output: [canonical(bits) for bits in value["bits"]] for output, value in result.items()}


def test_the_work_items_give_the_work_group_forms_bits(gpu_kind_worker):
    results = []
    for loops in ("1", "0"):
        worker = gpu_kind_worker({"XPU_HOST_DEVICE_NAME": DEVICE_NAMES[0], "XPU_HOST_CHECKED": "1",
                                  "XPU_HOST_WORK_GROUP_LOOPS": loops})
        assert worker.startup["imported"], worker.startup
        results.append(run_cases(worker, {name: call for name, call, _ in CASES}))
    loops, items = results
    # Every case meets NaNs in its outputs, or it would show nothing of them.
    assert all(sum(output["nans"] for output in loops[name].values()) > 0 for name, _, _ in CASES)
    kept = {name: differing(loops[name], items[name]) for name, _, payloads in CASES if payloads}
    assert {name: found for name, found in kept.items() if found} == {}
    blind = {name: nan_blind(loops[name]) == nan_blind(items[name]) for name, _, payloads in CASES if not payloads}
    assert all(blind.values()), blind
