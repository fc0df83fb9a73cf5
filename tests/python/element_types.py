"""The element types the tests name, and the sets of them that operators take. A set maps each type's name to
its torch dtype: iterated (or given to pytest.mark.parametrize) it yields the names, which workers can carry;
indexed by a name it gives the dtype."""
import torch

# Every element type a test names.
TYPES = {"float64": torch.float64, "float32": torch.float32, "float16": torch.float16, "bfloat16": torch.bfloat16,
         "int64": torch.int64, "uint8": torch.uint8, "bool": torch.bool}

# The floating types: what the linear, dequantise, fused, norm and rotary-position operators take.
FLOATING = {name: TYPES[name] for name in ("float64", "float32", "float16", "bfloat16")}
# float32 and float16: what attention, the caches, RWKV, the batch kernels and in-place rotary take.
FLOAT32_AND_FLOAT16 = {name: TYPES[name] for name in ("float32", "float16")}
# float32 and the 16-bit floating types: the inputs of the matrix-engine path.
FLOAT32_AND_16_BIT = {name: TYPES[name] for name in ("float32", "float16", "bfloat16")}

# The unit roundoff of each floating type (half the distance from 1 to the next value).
UNIT_ROUNDOFF = {"float64": 2.0 ** -53, "float32": 2.0 ** -24, "float16": 2.0 ** -11, "bfloat16": 2.0 ** -8}
ELEMENT_BYTES = {"float64": 8, "float32": 4, "float16": 2, "bfloat16": 2}
