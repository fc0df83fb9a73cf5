"""`import morvex` under a limit on the address space a little above what the process holds once torch is imported
ends in the module or an ImportError or MemoryError, never a signal: where the libraries' segments cannot be
mapped, where the backend's registrations with PyTorch's dispatcher or its thread-local state find no memory as the
libraries load, or the module's device queries as it initialises. Each import runs in a new interpreter."""
import concurrent.futures

from memory_limits import KIB, MIB, import_outcome


def test_an_import_under_a_sweep_of_headrooms_ends_in_no_signal():
    # The least headroom the import takes, to 64 KiB, searched from 0 (too little to map the libraries) and 64 MiB;
    # then a sweep of 32 KiB steps from 3 MiB below it, where the libraries are mapped and their initialisers run.
    outcomes = {}
    refused, imported = 0, 64 * MIB
    while imported - refused > 64 * KIB:
        middle = (refused + imported) // 2
        outcomes[middle] = import_outcome(middle)
        if outcomes[middle] == "imported":
            imported = middle
        else:
            refused = middle
    sweep = range(imported - 3 * MIB, imported + 256 * KIB, 32 * KIB)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes.update(zip(sweep, pool.map(import_outcome, sweep)))
    wrong = {headroom // KIB: outcome for headroom, outcome in sorted(outcomes.items())
             if outcome not in ("imported", "ImportError", "MemoryError")}
    assert wrong == {}, wrong
    assert {"imported", "ImportError"} <= set(outcomes.values()), outcomes
