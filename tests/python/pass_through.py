"""A dispatch mode and a tensor subclass that pass every call through as it is: under them a call on xpu tensors
must do what it does on CPU tensors, autograd's graph included, since they sit between autograd and the kernels and
see every operator that autograd's kernels run."""
import torch
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._pytree import tree_flatten, tree_map


class PassThrough(TorchDispatchMode):
    """Runs every call it sees, and records its name in `seen`."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.seen.append(str(func))
        return func(*args, **(kwargs or {}))


class Wrapped(torch.Tensor):
    """A tensor holding another one (`held`), as subclasses wrapping a tensor do: every call runs on the held
    tensors, and its tensor results are wrapped."""

    # Results are wrapped by __torch_dispatch__ alone (torch.Tensor's __torch_function__ would cast them).
    __torch_function__ = torch._C._disabled_torch_function_impl

    @staticmethod
    def __new__(cls, held):
        wrapper = torch.Tensor._make_wrapper_subclass(cls, held.size(), strides=held.stride(), dtype=held.dtype,
                                                      device=held.device, requires_grad=held.requires_grad)
        wrapper.held = held
        return wrapper

    def __repr__(self):
        return f"Wrapped({self.held!r})"

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        given = [value for value in tree_flatten((args, kwargs))[0] if isinstance(value, torch.Tensor)]
        result = func(*tree_map(unwrapped, args), **tree_map(unwrapped, kwargs or {}))

        # An in-place or out= call returns the tensor it was given; every other result is wrapped.
        def rewrapped(value):
            if not isinstance(value, torch.Tensor):
                return value
            return next((tensor for tensor in given if unwrapped(tensor) is value), cls(value))
        return tree_map(rewrapped, result)


def unwrapped(value):
    return value.held if isinstance(value, Wrapped) else value
