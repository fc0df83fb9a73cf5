#pragma once

// functorch's transforms (grad, vjp, jvp, vmap, functionalize) as a call meets them. While one is active the
// thread includes the keys of its layers, through which every tensor operation passes: the operation's outputs
// come back wrapped at the transform's level, tensors without data of their own. A call runs below those layers,
// as it runs below Python dispatch, so that the outputs it makes are plain tensors its kernels write; a tensor a
// transform wrapped holds no memory a kernel could read or write, and is refused by its parameter's name.
// Built with the module.

#include <ATen/ATen.h>
#include <c10/core/DispatchKeySet.h>
#include <c10/macros/Macros.h>

namespace bindings {

// The thread's keys of the transforms' layers: the front and back of functorch's layer stack, and the key of
// functionalization, included by torch._enable_functionalization as well.
constexpr c10::DispatchKeySet transform_layer_keys =
    c10::DispatchKeySet(c10::DispatchKey::FuncTorchDynamicLayerFrontMode) |
    c10::DispatchKeySet(c10::DispatchKey::FuncTorchDynamicLayerBackMode) |
    c10::DispatchKeySet(c10::DispatchKey::Functionalize);

// A wrapped tensor's keys: grad's, vjp's and jvp's wrapper, vmap's batched tensor (functorch's and the older
// one), functionalization's wrapper.
constexpr c10::DispatchKeySet transform_wrapper_keys =
    c10::DispatchKeySet(c10::DispatchKey::FuncTorchGradWrapper) |
    c10::DispatchKeySet(c10::DispatchKey::FuncTorchBatched) | c10::DispatchKeySet(c10::DispatchKey::Batched) |
    c10::DispatchKeySet(c10::DispatchKey::Functionalize);

// The refusal of a wrapped tensor, naming its parameter and the transform that wrapped it. Out of line.
[[noreturn]] void refuse_transform_wrapped(const at::Tensor& tensor, const char* name);

// Read from the tensor's keys alone, before any of its sizes: a wrapper of no elements is refused too.
inline void check_not_transform_wrapped(const at::Tensor& tensor, const char* name) {
  if (C10_UNLIKELY(tensor.unsafeGetTensorImpl()->key_set().has_any(transform_wrapper_keys))) {
    refuse_transform_wrapped(tensor, name);
  }
}

}  // namespace bindings
