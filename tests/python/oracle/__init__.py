"""Reference packers, unpackers and dequantisers of the packed weight formats, written from the
format definitions, for tests and benchmarks. Pure Python on the CPU (numpy and torch).

    from oracle import formats as fmt

Tables
    fmt.QTYPE          name -> qtype code of the seventeen formats (fmt.QTYPE_NAME the inverse)
    fmt.BLOCK_ELEMS    qtype code -> elements per block (codes 0..31, 0 where none)
    fmt.BLOCK_BYTES    qtype code -> bytes per block (codes 0..29); 9, 22 and 25 have sizes
                       but no format
    fmt.packed_size(qtype, n, k) -> bytes of a packed [n, k] weight

Whole weights (qtype is a code or a name)
    fmt.random_weight(qtype, n, k, seed=0) -> torch.uint8 1-D tensor: random codes without NaN
        or infinity and block scales that keep every value within about ±1, so that sums over
        K ~ 4096 stay finite in fp16. Fields that the format's value ignores (the scales of
        fp8_e5m2, the second field of q5_0) hold random values, so a reader that uses them
        is caught.
    fmt.dequantize(qtype, packed, n, k, scale_dtype=None, out_dtype=None)
        -> torch.float64 [n, k]: the value of every weight as its format defines it.
        fp8_e5m2 also takes block_scales=True: the value times its block's stored scale, as
        the matrix-engine (XMX) reader forms it.

Per format
    fmt.pack_<format>(codes, scales, ...) -> packed torch.uint8 tensor
    fmt.unpack_<format>(packed, n, k) -> (codes, scales, ...), the inverse
    Each function's docstring gives the record layout and the meaning of its fields. Codes are
    integer tensors [n, k] (the i-quants take per-run indices [n, k/8]); scales and other
    per-block fields are [n, k / block] in their stored type (float16 or float32; packers
    keep the bits of a tensor of that type and round other values to it). The 64-element
    formats follow blocks over the flat element order, so k need not be a multiple of 64
    when n·k is (nf3's dequantiser reads such weights); their per-block fields are then flat.
    Value helpers: fmt.decode_fp4, decode_fp6, decode_fp8_e4m3, decode_fp8_e5m2 (with
    low_byte=0 for the plain E5M2 value some fused readers use), NF4_TABLE, NF3_TABLE,
    IQ2XXS_GRID, KSIGNS_IQ2XS, KMASK_IQ2XS, IQ1S_GRID, iq2xxs_magnitudes, iq2xxs_signs,
    iq1s_values, pack_scales_and_mins / unpack_scales_and_mins (q4_k and q5_k).

Activations
    fmt.quantize_q8_1(x) -> torch.uint8 tensor of 36-byte q8_1 records, as the quantiser
        forms them (float32 arithmetic, butterfly sum, halves away from zero)
    fmt.unpack_q8_1(records) -> (d float16, s float16, codes int8 [m, 32])
    fmt.dequantize_q8_1(records) -> torch.float64, d · code

Rounding of readers with narrower arithmetic
    `dequantize` is exact by default. A reader that rounds is modelled from the same codes and
    scales with two options:
    - scale_dtype=T rounds every stored scale, offset and code-book value to T before use
      (the bfloat16 dequantisers round the fp16 scale to bfloat16 first; the fp16 nf4
      dequantiser rounds the code-book value to fp16);
    - out_dtype=T rounds every product and every sum of the value formula to T, in the order
      the formula forms them (q4_1 and q5_1: q·d, then + m). T may be a tuple of types
      applied in turn: out_dtype=(torch.float32, torch.float16) is a value formed in float32
      and then converted to fp16, as nf3's dequantiser does.
    A bfloat16 result is formed in float32 and then converted with PyTorch's rounding, as
    PyTorch's bfloat16 arithmetic does. The whole-weight kernels that compute in fp16 for
    fp32 output too are out_dtype=torch.float16 (with scale_dtype=torch.float16 for float32
    scales). The 256-element formats define their values in float32 arithmetic; their value
    is that float32 result, and out_dtype rounds it once more.
    fmt.round_to(values, dtype) rounds a float64 array the same way.
"""
