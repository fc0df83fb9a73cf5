"""The calls of the whole-or-nothing tests: the operators' forms that write a tensor of the caller's, and the
runs that refuse their allocations one by one or limit their address space, each returning a record that
JSON carries (they run in a worker process, see plugins/gpu_kind_worker.py)."""
import _testcapi
import torch

import morvex
import xpu_host
from entry_checks.calls import PARAMETERS, call
from memory_limits import KIB, MIB, limited
from oracle import formats as fmt


X = "xpu"


# ---------------------------------------------------------------- the calls

def randn(generator, *shape):
    return torch.randn(*shape, generator=generator)


def cache_buffer(generator, heads, positions, head_size):
    """A cache of `positions` positions viewed in a random buffer with room for one more."""
    return randn(generator, 1, heads, positions + 1, head_size).to(X)[:, :, :positions]


def fused_projection(generator, qtype, biases=False, value=True):
    """forward_qkv's (or without `value`, forward_qk's) arguments: one token of 1024 features into 8 query heads
    and 4 key and value heads of 128, written at position 5 of 16."""
    k, n_q, n_kv, heads = 1024, 1024, 512, 4
    seed = int(torch.randint(0, 2**31, (1,), generator=generator))
    arguments = dict(input=randn(generator, 1, k).to(X),
                     weight_q=fmt.random_weight(qtype, n_q, k, seed).to(X),
                     weight_k=fmt.random_weight(qtype, n_kv, k, seed + 1).to(X),
                     position_ids=torch.tensor([5]).to(X), cache_k=cache_buffer(generator, heads, 16, 128),
                     kv_seq_len=5, head_size=128, rope_base=10000.0)
    if not value:
        return dict(arguments, qtype=qtype)
    arguments.update(weight_v=fmt.random_weight(qtype, n_kv, k, seed + 2).to(X),
                     cache_v=cache_buffer(generator, heads, 16, 128), src_0_qtype=qtype, src_0_vtype=qtype)
    if biases:
        arguments.update(bias_q=randn(generator, n_q).to(X), bias_k=randn(generator, n_kv).to(X),
                         bias_v=randn(generator, n_kv).to(X))
    return arguments


def positions(generator, count):
    return torch.randint(0, 4096, (1, count), generator=generator).to(X)


def rotary(generator, with_key=True, cached=False):
    """Query [1, 8, 32, 128] and key [1, 2, 32, 128] (or x alone) with their positions or sine and cosine caches."""
    arguments = dict(query=randn(generator, 1, 8, 32, 128).to(X))
    if with_key:
        arguments["key"] = randn(generator, 1, 2, 32, 128).to(X)
    if cached:
        angles = randn(generator, 1, 1, 32, 128) * 100
        arguments.update(sin_cache=angles.sin().to(X), cos_cache=angles.cos().to(X))
    else:
        arguments["position_ids"] = positions(generator, 32)
    return arguments


def rotated_into(generator, arguments, outputs, pairs):
    """The rotary arguments with their outputs, (output, input) in `pairs`: random tensors of the inputs' shapes
    ("given"), the inputs ("in place"), or random tensors of one position to be resized ("resized")."""
    for output, input in pairs:
        shape = arguments[input].shape
        arguments[output] = arguments[input] if outputs == "in place" else torch.randn(
            shape if outputs == "given" else (*shape[:2], 1, shape[3]), generator=generator).to(X)
    return arguments


def q_and_k(generator, outputs):
    arguments = rotated_into(generator, rotary(generator), outputs, [("query_out", "query"), ("key_out", "key")])
    return dict(arguments, rope_base=10000.0)


def q_or_k(generator, outputs):
    arguments = rotary(generator, with_key=False)
    arguments["x"] = arguments.pop("query")
    return dict(rotated_into(generator, arguments, outputs, [("out", "x")]), backward=False)


def cache_freq(generator, outputs):
    return rotated_into(generator, rotary(generator, cached=True), outputs,
                        [("query_out", "query"), ("key_out", "key")])


def rotated_in_place(generator):
    return dict(rotary(generator), inv_freq=(10000.0 ** (-torch.arange(0, 128, 2) / 128)).to(X))


def codes(generator, *shape):
    return torch.randint(0, 256, shape, dtype=torch.uint8, generator=generator).to(X)


def rwkv_v4(generator):
    b, t, c = 2, 16, 1024
    return dict(time_decay=-randn(generator, c).exp().to(X), time_first=randn(generator, c).to(X),
                key=randn(generator, b, t, c).to(X), value=randn(generator, b, t, c).to(X),
                num_state=randn(generator, b, c).to(X), den_state=randn(generator, b, c).exp().to(X),
                max_state=randn(generator, b, c).to(X))


def rwkv_v5(generator):
    b, h, t = 2, 16, 8
    return dict(time_decay=torch.rand(h, 64, generator=generator).to(X), time_first=randn(generator, h, 64).to(X),
                receptance=randn(generator, b, h, t, 64).to(X), key=randn(generator, b, h, t, 64).to(X),
                value=randn(generator, b, h, t, 64).to(X), state=randn(generator, b, h, 64, 64).to(X))


Q_AND_K = "apply_rotary_embedding_half_q_and_k"
Q_OR_K = "apply_rotary_embedding_half_q_or_k"
CACHE_FREQ = "apply_rotary_embedding_half_q_and_k_cache_freq"

# form -> (operator, its arguments from a generator, the arguments it writes). Shapes give each launch many
# work-groups over the workers.
FORMS = {
    "forward_qkv": ("forward_qkv", lambda g: fused_projection(g, 2), ["cache_k", "cache_v"]),
    "forward_qkv_bias": ("forward_qkv_bias", lambda g: fused_projection(g, 2, biases=True), ["cache_k", "cache_v"]),
    "forward_qk": ("forward_qk", lambda g: fused_projection(g, 21, value=False), ["cache_k"]),
    "q_and_k": (Q_AND_K, lambda g: q_and_k(g, "given"), ["query_out", "key_out"]),
    "q_and_k in place": (Q_AND_K, lambda g: q_and_k(g, "in place"), ["query", "key"]),
    "q_and_k resized": (Q_AND_K, lambda g: q_and_k(g, "resized"), ["query_out", "key_out"]),
    "q_or_k": (Q_OR_K, lambda g: q_or_k(g, "given"), ["out"]),
    "q_or_k in place": (Q_OR_K, lambda g: q_or_k(g, "in place"), ["x"]),
    "q_or_k resized": (Q_OR_K, lambda g: q_or_k(g, "resized"), ["out"]),
    "cache_freq": (CACHE_FREQ, lambda g: cache_freq(g, "given"), ["query_out", "key_out"]),
    "cache_freq in place": (CACHE_FREQ, lambda g: cache_freq(g, "in place"), ["query", "key"]),
    "cache_freq resized": (CACHE_FREQ, lambda g: cache_freq(g, "resized"), ["query_out", "key_out"]),
    "rotary_half_inplaced": ("rotary_half_inplaced", rotated_in_place, ["query", "key"]),
    "rotary_two_inplaced": ("rotary_two_inplaced", rotated_in_place, ["query", "key"]),
    "bmm": ("bmm", lambda g: dict(A=randn(g, 16, 64, 64).to(X), B=randn(g, 16, 64, 64).to(X),
                                  C=randn(g, 16, 64, 64).to(X)), ["C"]),
    "quantize_key_value": ("quantize_key_value",
                           lambda g: dict(key=randn(g, 1, 8, 64, 128).to(X), value=randn(g, 1, 8, 64, 128).to(X),
                                          key_output=codes(g, 1, 8, 64, 128), value_output=codes(g, 1, 8, 64, 128)),
                           ["key_output", "value_output"]),
    "dequantize_key_value": ("dequantize_key_value",
                             lambda g: dict(key=codes(g, 1, 8, 64, 128), value=codes(g, 1, 8, 64, 128),
                                            key_output=randn(g, 1, 8, 64, 128).to(X),
                                            value_output=randn(g, 1, 8, 64, 128).to(X)),
                             ["key_output", "value_output"]),
    "rwkv_linear_attention_v4": ("rwkv_linear_attention_v4", rwkv_v4, ["num_state", "den_state", "max_state"]),
    "rwkv_linear_attention_v5": ("rwkv_linear_attention_v5", rwkv_v5, ["state"]),
}


def arguments_of(form):
    """The form's arguments, the same values at every ask (fresh tensors each time)."""
    return FORMS[form][1](torch.Generator().manual_seed(11))


def bits(tensor):
    """A tensor's elements as integers of their width, on the CPU: equal bits compare equal, NaNs among them."""
    integer = {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}[tensor.element_size()]
    return tensor.detach().cpu().contiguous().view(integer)


def memory_of(tensor):
    """What a written tensor's call may change: the buffer a cache is a view of, else the tensor."""
    return tensor._base if tensor._base is not None else tensor


def written_bits(form, arguments):
    return {name: bits(memory_of(arguments[name])) for name in FORMS[form][2]}


def changed(before, after):
    """{written argument: elements whose bits differ, or its shapes where it was resized}, for those that changed."""
    counts = {name: int((before[name] != after[name]).sum()) if before[name].shape == after[name].shape
              else f"resized from {list(before[name].shape)} to {list(after[name].shape)}" for name in before}
    return {name: count for name, count in counts.items() if count}


def result_bits(result):
    """The call's tensors (one, a list of them, or none) as bits."""
    if result is None:
        return []
    return [bits(t) for t in (result if isinstance(result, (list, tuple)) else [result])]


def attempt(form, arguments):
    """The form's call: the exception's type name and first line ("" when it returned) and what it returned."""
    try:
        result = call(FORMS[form][0], arguments)
        xpu_host.synchronize()
        return "", result
    except Exception as raised:
        return f"{type(raised).__name__}: {str(raised).splitlines()[0] if str(raised) else ''}", None


def reference(form):
    """The written arguments and the results of the form's call made without a refusal or a limit."""
    arguments = arguments_of(form)
    outcome, result = attempt(form, arguments)
    assert outcome == "", outcome
    return written_bits(form, arguments), result_bits(result)


def described(faults, step):
    """The faults of a case, a line each: the step, the arguments written and how many of their elements, and what
    the call raised."""
    return "\n".join(f"{fault[step]} {step}: {fault['changed']} written, {fault['outcome'][:100]}" for fault in faults)


def same(got, expected):
    written, results = got
    return written.keys() == expected[0].keys() and all(torch.equal(written[n], expected[0][n]) for n in written) \
        and len(results) == len(expected[1]) and all(torch.equal(a, b) for a, b in zip(results, expected[1]))


# ---------------------------------------------------------------- stepped refusals

def next_step(n):
    """Every allocation up to the 64th, then every 29th: a launch on fibers maps a stack per work-item."""
    return n + 1 if n < 64 else n + 29


def stepped_refusals(form):
    """The form's call with its n-th counted allocation refused, n = 1, 2, ... until a call meets no refusal:
    the steps whose call raised otherwise than MemoryError or changed a written argument, those that returned
    with a refusal made, how many were refused, and whether the calls that returned gave the results of the call
    made after them without a refusal (which must return). The call is the process's first launch: no worker holds
    stacks, buffers or form memory yet."""
    faults, absorbed, finals, refused, n = [], [], [], 0, 1
    while n < 100000:
        arguments = arguments_of(form)
        before = written_bits(form, arguments)
        xpu_host.synchronize()
        xpu_host._test_refuse_allocation(n)
        outcome, result = attempt(form, arguments)
        counted = xpu_host._test_allocations_counted()
        xpu_host._test_refuse_allocation(0)
        after, results = written_bits(form, arguments), result_bits(result)
        if outcome:
            refused += 1
            if not outcome.startswith("MemoryError") or changed(before, after):
                faults.append({"refused allocation": n, "outcome": outcome, "changed": changed(before, after)})
        elif counted >= n:
            absorbed.append(n)   # a refusal the call got past: its results are checked all the same
            finals.append((after, results))
        else:
            finals.append((after, results))
            break
        n = next_step(n)
    expected = reference(form)
    return {"faults": faults, "absorbed": absorbed, "refused": refused, "steps": n,
            "right": bool(finals) and all(same(final, expected) for final in finals)}


# ---------------------------------------------------------------- the interpreter's allocations refused

def called_with_python_refusal(function, given, n):
    """function(*given) with the n-th allocation of the interpreter's, counted from the call, refused: what it raised
    (None when it returned), what it returned, and whether the call met the refusal. A call that returned without
    meeting it leaves it to the next allocation, which the probe makes."""
    raised, result, met = None, None, True
    _testcapi.set_nomemory(n - 1, n)
    try:
        result = function(*given)
        try:
            bytearray(64)
        except MemoryError:
            met = False
    except Exception as exception:
        raised = exception
    finally:
        _testcapi.remove_mem_hooks()
    return raised, result, met


def python_stepped_refusals(form):
    """The form's call with the interpreter's n-th allocation refused, n = 1, 2, ... until a call returns without
    meeting the refusal; the same record as stepped_refusals."""
    operator, faults, absorbed, finals, refused, n = FORMS[form][0], [], [], [], 0, 1
    while n < 10000:
        arguments = arguments_of(form)
        before = written_bits(form, arguments)
        given = tuple(arguments[name] for name in PARAMETERS[operator])
        xpu_host.synchronize()
        raised, result, met = called_with_python_refusal(getattr(morvex, operator), given, n)
        xpu_host.synchronize()
        after, results = written_bits(form, arguments), result_bits(result)
        if raised is not None:
            refused += 1
            if not isinstance(raised, MemoryError) or changed(before, after):
                faults.append({"refused allocation": n, "outcome": f"{type(raised).__name__}: {raised}",
                               "changed": changed(before, after)})
        else:
            finals.append((after, results))
            if not met:
                break
            absorbed.append(n)
        n += 1
    expected = reference(form)
    return {"faults": faults, "absorbed": absorbed, "refused": refused, "steps": n,
            "right": bool(finals) and all(same(final, expected) for final in finals)}


# ---------------------------------------------------------------- an address-space sweep

# Headrooms: every 64 KiB up to 8 MiB, where a worker's stacks and buffers for one launch run out, every 8 MiB up to
# 512 MiB, where an operator's own allocations and every worker's do, then every 64 MiB up to 1.5 GiB: a launch of
# work-groups of 256 by work-item maps 256 stacks of 256 KiB for each of 15 workers.
HEADROOMS = ([64 * KIB * i for i in range(1, 129)] + [8 * MIB * i for i in range(2, 65)]
             + [64 * MIB * i for i in range(9, 25)])


def swept(form):
    """The form's call under each headroom in turn, up to the first it completes under: the headrooms whose call
    raised otherwise than MemoryError or changed a written argument, the headroom it completed under (None when
    none) and whether that call gave the results of the call made after it without a limit (which must return).
    The call is the process's first launch."""
    faults, completed = [], None
    for headroom in HEADROOMS:
        arguments = arguments_of(form)
        before = written_bits(form, arguments)
        xpu_host.synchronize()
        with limited(headroom):
            outcome, result = attempt(form, arguments)
        after, results = written_bits(form, arguments), result_bits(result)
        if outcome and (not outcome.startswith("MemoryError") or changed(before, after)):
            faults.append({"headroom KiB": headroom // KIB, "outcome": outcome, "changed": changed(before, after)})
        if not outcome:
            completed = (headroom, (after, results))
            break
    expected = reference(form)
    return {"faults": faults, "completed KiB": completed and completed[0] // KIB,
            "right": completed is not None and same(completed[1], expected)}


# ---------------------------------------------------------------- repeated calls under one limit

# The forms that write a tensor of the caller's in place or into outputs it was given (the resized outputs are the
# first launch's sweep's): the fused projections, RWKV, the rotary forms, the fp8 cache copies and bmm.
REPEATED = [form for form in FORMS if not form.endswith("resized")]
# Headrooms over the band where the call's own allocations, its launch's and its results' run out.
REPEATED_HEADROOMS = [64 * KIB, 192 * KIB, 512 * KIB, MIB, 2 * MIB, 4 * MIB, 8 * MIB]
# Calls made under each limit at most, and the times memory runs out under it (in a call or in a copy) that end its
# turn.
REPEATED_CALLS, REPEATED_RAISES = 400, 8


def copy_of(tensor):
    """A copy of a tensor the call writes; a view (a cache in its buffer) as the same view of a copy of its buffer."""
    if tensor._base is None:
        return tensor.clone()
    return tensor._base.clone().as_strided(tensor.shape, tensor.stride(), tensor.storage_offset())


def copies_of(form, arguments, count):
    """`count` sets of the form's arguments that share what the call only reads and each hold their own copy of
    what it writes; an argument that is a written tensor (an output given as its own input) is that copy."""
    sets = []
    for _ in range(count):
        copies = {id(arguments[name]): copy_of(arguments[name]) for name in FORMS[form][2]}
        sets.append({name: copies.get(id(value), value) for name, value in arguments.items()})
    return sets


def repeated(form):
    """The form's call made again and again under one address-space limit, for each headroom in turn: each call on
    a copy of the tensors it writes made under the limit, each copy and result kept, so that memory runs out again
    and again, in the copies and in the calls, until it has run out REPEATED_RAISES times. The calls that raised
    otherwise than MemoryError or changed what they write, those that returned another result than the call made
    without a limit, how many calls raised and returned, how often memory ran out, and whether the call made after
    the limits is right. A signal ends the process, and the case."""
    arguments = arguments_of(form)
    expected = reference(form)
    before = written_bits(form, arguments)
    faults, raised, returned, ran_out = [], 0, 0, 0
    for headroom in REPEATED_HEADROOMS:
        # Filled in place, and what a call raised kept as it is, so that nothing of the loop's own needs memory
        # between a call and its record.
        owns, raises, results = [None] * REPEATED_CALLS, [None] * REPEATED_CALLS, [None] * REPEATED_CALLS
        made, shortages = 0, 0
        xpu_host.synchronize()
        xpu_host.empty_cache()   # no block freed before the limit serves a call under it
        with limited(headroom):
            try:
                while made < REPEATED_CALLS and shortages < REPEATED_RAISES:
                    try:
                        own = copies_of(form, arguments, 1)[0]
                    except (MemoryError, RuntimeError):   # torch's refusals of memory for the copy
                        shortages += 1
                        continue
                    owns[made] = own
                    try:
                        results[made] = call(FORMS[form][0], own)
                        xpu_host.synchronize()
                    except Exception as refusal:
                        raises[made] = refusal
                        shortages += 1
                    made += 1
            except MemoryError:   # the loop's own objects: the turn ends
                pass
        outcomes = [f"{type(r).__name__}: {str(r).splitlines()[0] if str(r) else ''}" if r is not None
                    else "" for r in raises[:made]]
        made = [(own, result) for own, result in zip(owns[:made], results[:made])]
        del owns, raises, results
        for index, ((own, result), outcome) in enumerate(zip(made, outcomes)):
            after = written_bits(form, own)
            step = f"{headroom // KIB} KiB call {index}"
            if outcome and (not outcome.startswith("MemoryError") or changed(before, after)):
                faults.append({"call": step, "outcome": outcome, "changed": changed(before, after)})
            elif not outcome and not same((after, result_bits(result)), expected):
                faults.append({"call": step, "outcome": "returned a wrong result", "changed": {}})
        failed = sum(1 for outcome in outcomes if outcome)
        raised, returned, ran_out = raised + failed, returned + len(outcomes) - failed, ran_out + shortages
    return {"faults": faults, "raised": raised, "returned": returned, "ran out": ran_out,
            "right": same(reference(form), expected)}


# ---------------------------------------------------------------- the results' reserve given back

RESULTS = [form for form in FORMS if form.startswith(("forward_q", "bmm", "rwkv"))]


def without_result_reserve(form):
    """The form's call once a call before it has given back the reserve for its results' objects (the hook refused
    its last object), with the reserve's mapping refused: what it raised, whether it left what it writes as it was,
    and whether the call after it is right. The call given back the reserve must have returned all the same."""
    counting, giving_back, refused = arguments_of(form), arguments_of(form), arguments_of(form)
    attempt(form, arguments_of(form))   # the first launch's own allocations made
    xpu_host._test_refuse_allocation(10**9)
    attempt(form, counting)
    last = xpu_host._test_allocations_counted()
    xpu_host._test_refuse_allocation(last)
    gave_back, _ = attempt(form, giving_back)
    before = written_bits(form, refused)
    xpu_host._test_refuse_allocation(1)
    try:
        call(FORMS[form][0], refused)
        raised = None
    except MemoryError as refusal:
        raised = str(refusal).splitlines()
    xpu_host._test_refuse_allocation(0)
    after = written_bits(form, refused)
    final = arguments_of(form)
    outcome, result = attempt(form, final)
    return {"faults": [], "gave back": gave_back, "raised": raised, "changed": changed(before, after),
            "right": outcome == "" and same((written_bits(form, final), result_bits(result)), reference(form))}


def reserve_mapped_from_a_full_cache():
    """get_moe_indexes once a call before it has given back the reserve for its results' objects (the hook refused
    its last object), made with 64 MiB in the XPU cache under a limit 1 MiB above what the process holds, less than
    the reserve: what it raised, whether its result is right, and whether the cache gave its blocks back for the
    reserve. The call given back the reserve must have returned all the same."""
    selected = torch.zeros(2, 2, dtype=torch.int32)
    expected = morvex.get_moe_indexes(selected, 2)
    xpu_host._test_refuse_allocation(10**9)
    morvex.get_moe_indexes(selected, 2)
    last = xpu_host._test_allocations_counted()
    xpu_host._test_refuse_allocation(last)
    gave_back = morvex.get_moe_indexes(selected, 2)
    xpu_host._test_refuse_allocation(0)
    del gave_back
    xpu_host.empty_cache()
    cached = torch.empty(64 * MIB // 4, device=X)
    del cached
    full = xpu_host.memory_stats()["cached_bytes"]
    got = []
    with limited(MIB):
        try:
            got.append(morvex.get_moe_indexes(selected, 2))
            raised = None
        except MemoryError as refusal:
            raised = str(refusal).splitlines()
    return {"raised": raised, "right": got == [expected], "cache given back": full >= 64 * MIB and
            xpu_host.memory_stats()["cached_bytes"] < full}
