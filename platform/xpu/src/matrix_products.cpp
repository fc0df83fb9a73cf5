// Matrix products on XPU tensors: mm, addmm, bmm and baddbmm. float64, float32 and the other
// types the CPU kernels take run the CPU kernel on aliases of the XPU memory; float16 and
// bfloat16 compute in float and round once into the result.

#include "aten_kernels.hpp"
#include "cpu_alias.hpp"

#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ExpandUtils.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/addmm.h>
#include <ATen/ops/baddbmm.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/mm.h>
#include <c10/util/strides.h>
#include <torch/library.h>

#include <initializer_list>
#include <vector>

namespace xpu {
namespace {

using operand_list = std::vector<at::Tensor>;

bool is_16_bit(c10::ScalarType type) { return type == at::kHalf || type == at::kBFloat16; }

void check_same_device(std::initializer_list<at::Tensor> tensors) {
  const c10::Device device = tensors.begin()->device();
  for (const at::Tensor& tensor : tensors) {
    TORCH_CHECK(tensor.device() == device,
                "Expected all tensors to be on the same device, but found at least two devices, ",
                device, " and ", tensor.device(), "!");
  }
}

void check_result_dtype(const at::Tensor& out, const at::Tensor& input) {
  TORCH_CHECK(out.scalar_type() == input.scalar_type(), "Expected out tensor to have dtype ",
              input.dtype(), ", but got ", out.dtype(), " instead");
}

void check_in_place_shape(const at::Tensor& self, at::IntArrayRef result_shape) {
  TORCH_CHECK(self.sizes() == result_shape, "bad in-place call: input tensor size ", self.sizes(),
              " and output tensor size ", result_shape, " should match");
}

// Float memory that the 16-bit products of one thread reuse for their widened operands and float
// result: a large product then writes memory it touched before instead of mapping and clearing new
// pages on every call. It grows to the largest product seen, up to kept_floats, and is kept until
// the thread ends; a product needing more gets memory of its own for the call.
class widening_buffer {
 public:
  static constexpr int64_t kept_floats = int64_t{64} << 20;  // 256 MiB

  // Room for `floats` floats; views of an earlier reserve() may be left dangling.
  at::Tensor reserve(int64_t floats) {
    const at::TensorOptions options = at::TensorOptions().dtype(at::kFloat);
    if (floats > kept_floats) return at::empty({floats}, options);
    if (storage_.numel() < floats) {
      storage_ = at::Tensor();
      storage_ = at::empty({floats}, options);
    }
    return storage_;
  }

 private:
  at::Tensor storage_;
};

// Operand regions start on 64-byte boundaries, as the CPU allocator's blocks do.
int64_t region_floats(const at::Tensor& tensor) { return (tensor.numel() + 15) / 16 * 16; }

// A float tensor laid out as tensor.to(at::kFloat) lays out its copy (the same strides for a tensor
// without overlap or gaps, else dense strides in the same order), over `floats` from `offset` on.
at::Tensor float_view(const at::Tensor& floats, int64_t offset, const at::Tensor& tensor) {
  if (tensor.is_non_overlapping_and_dense()) {
    return floats.as_strided(tensor.sizes(), tensor.strides(), offset);
  }
  return floats.as_strided(tensor.sizes(), at::infer_dense_strides(tensor.sizes(), tensor.strides()), offset);
}

// Runs `product(result, operands)`, a CPU matrix product writing into `result`, on the XPU
// operands. For 16-bit types the operands are widened to float first (before `out`, which may be
// one of them, is written), into the thread's widening buffer, and the float result is rounded
// into `out` once. The host memory of the widened operands and of the CPU product is the
// device's own.
template <class Product>
void compute_product(at::Tensor& out, std::initializer_list<at::Tensor> inputs, Product product) {
  with_device_memory([&] {
    cpu_alias_set aliases;
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    operand_list operands;
    for (const at::Tensor& input : inputs) operands.push_back(aliases.alias(input));
    at::Tensor out_alias = aliases.alias(out);
    if (!is_16_bit(out.scalar_type())) {
      product(out_alias, operands);
      return;
    }
    int64_t floats = region_floats(out_alias);
    for (const at::Tensor& operand : operands) floats += region_floats(operand);
    thread_local widening_buffer buffer;
    const at::Tensor storage = buffer.reserve(floats);
    int64_t offset = 0;
    for (at::Tensor& operand : operands) {
      at::Tensor widened = float_view(storage, offset, operand);
      widened.copy_(operand);
      offset += region_floats(operand);
      operand = std::move(widened);
    }
    at::Tensor result =
        storage.as_strided(out_alias.sizes(), c10::contiguous_strides(out_alias.sizes()), offset);
    product(result, operands);
    out_alias.copy_(result);
  });
}

void check_mm_arguments(const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(mat1.dim() == 2, "mat1 must be a matrix, got ", mat1.dim(), "-D tensor");
  TORCH_CHECK(mat2.dim() == 2, "mat2 must be a matrix, got ", mat2.dim(), "-D tensor");
  TORCH_CHECK(mat1.size(1) == mat2.size(0), "mat1 and mat2 shapes cannot be multiplied (",
              mat1.size(0), "x", mat1.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
  TORCH_CHECK(mat1.scalar_type() == mat2.scalar_type(),
              "expected mat1 and mat2 to have the same dtype, but got: ", mat1.dtype(), " != ",
              mat2.dtype());
}

void check_addmm_arguments(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2) {
  check_mm_arguments(mat1, mat2);
  TORCH_CHECK(self.scalar_type() == mat1.scalar_type(),
              "expected self and mat1 to have the same dtype, but got: ", self.dtype(), " != ",
              mat1.dtype());
  check_same_device({self, mat1, mat2});
}

void check_bmm_arguments(const at::Tensor& batch1, const at::Tensor& batch2) {
  TORCH_CHECK(batch1.dim() == 3, "batch1 must be a 3D tensor");
  TORCH_CHECK(batch2.dim() == 3, "batch2 must be a 3D tensor");
  TORCH_CHECK(batch1.size(0) == batch2.size(0),
              "batch1 and batch2 must have same number of batches, got ", batch1.size(0), " and ",
              batch2.size(0));
  TORCH_CHECK(batch1.size(2) == batch2.size(1), "Incompatible matrix sizes for bmm (",
              batch1.size(1), "x", batch1.size(2), " and ", batch2.size(1), "x", batch2.size(2),
              ")");
  TORCH_CHECK(batch1.scalar_type() == batch2.scalar_type(),
              "expected batch1 and batch2 to have the same dtype, but got: ", batch1.dtype(),
              " != ", batch2.dtype());
}

void check_baddbmm_arguments(const at::Tensor& self, const at::Tensor& batch1,
                             const at::Tensor& batch2) {
  check_bmm_arguments(batch1, batch2);
  TORCH_CHECK(self.scalar_type() == batch1.scalar_type(),
              "expected self and batch1 to have the same dtype, but got: ", self.dtype(), " != ",
              batch1.dtype());
  check_same_device({self, batch1, batch2});
}

std::vector<int64_t> mm_shape(const at::Tensor& mat1, const at::Tensor& mat2) {
  return {mat1.size(0), mat2.size(1)};
}

std::vector<int64_t> bmm_shape(const at::Tensor& batch1, const at::Tensor& batch2) {
  return {batch1.size(0), batch1.size(1), batch2.size(2)};
}

at::Tensor& mm_out(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  check_mm_arguments(self, mat2);
  check_same_device({self, mat2, out});
  check_result_dtype(out, self);
  at::native::resize_output(out, mm_shape(self, mat2));
  compute_product(out, {self, mat2}, [](at::Tensor& result, const operand_list& operands) {
    at::mm_out(result, operands[0], operands[1]);
  });
  return out;
}

at::Tensor mm(const at::Tensor& self, const at::Tensor& mat2) {
  check_mm_arguments(self, mat2);
  check_same_device({self, mat2});
  at::Tensor out = at::empty(mm_shape(self, mat2), self.options());
  return mm_out(self, mat2, out);
}

at::Tensor& addmm_out(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                      const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  check_addmm_arguments(self, mat1, mat2);
  check_same_device({mat1, out});
  check_result_dtype(out, mat1);
  at::native::resize_output(out, mm_shape(mat1, mat2));
  compute_product(out, {self, mat1, mat2}, [&](at::Tensor& result, const operand_list& operands) {
    at::addmm_out(result, operands[0], operands[1], operands[2], beta, alpha);
  });
  return out;
}

at::Tensor addmm(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                 const at::Scalar& beta, const at::Scalar& alpha) {
  check_addmm_arguments(self, mat1, mat2);
  at::Tensor out = at::empty(mm_shape(mat1, mat2), mat1.options());
  return addmm_out(self, mat1, mat2, beta, alpha, out);
}

at::Tensor& addmm_(at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                   const at::Scalar& beta, const at::Scalar& alpha) {
  check_addmm_arguments(self, mat1, mat2);
  check_in_place_shape(self, mm_shape(mat1, mat2));
  return addmm_out(self, mat1, mat2, beta, alpha, self);
}

at::Tensor& bmm_out(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  check_bmm_arguments(self, mat2);
  check_same_device({self, mat2, out});
  check_result_dtype(out, self);
  at::native::resize_output(out, bmm_shape(self, mat2));
  compute_product(out, {self, mat2}, [](at::Tensor& result, const operand_list& operands) {
    at::bmm_out(result, operands[0], operands[1]);
  });
  return out;
}

at::Tensor bmm(const at::Tensor& self, const at::Tensor& mat2) {
  check_bmm_arguments(self, mat2);
  check_same_device({self, mat2});
  at::Tensor out = at::empty(bmm_shape(self, mat2), self.options());
  return bmm_out(self, mat2, out);
}

at::Tensor& baddbmm_out(const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                        const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  check_baddbmm_arguments(self, batch1, batch2);
  check_same_device({batch1, out});
  check_result_dtype(out, batch1);
  at::native::resize_output(out, bmm_shape(batch1, batch2));
  compute_product(out, {self, batch1, batch2},
                  [&](at::Tensor& result, const operand_list& operands) {
                    at::baddbmm_out(result, operands[0], operands[1], operands[2], beta, alpha);
                  });
  return out;
}

at::Tensor baddbmm(const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                   const at::Scalar& beta, const at::Scalar& alpha) {
  check_baddbmm_arguments(self, batch1, batch2);
  at::Tensor out = at::empty(bmm_shape(batch1, batch2), batch1.options());
  return baddbmm_out(self, batch1, batch2, beta, alpha, out);
}

at::Tensor& baddbmm_(at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                     const at::Scalar& beta, const at::Scalar& alpha) {
  check_baddbmm_arguments(self, batch1, batch2);
  check_in_place_shape(self, bmm_shape(batch1, batch2));
  return baddbmm_out(self, batch1, batch2, beta, alpha, self);
}

}  // namespace

void register_matrix_products(torch::Library& m) {
  m.impl("mm", &mm);
  m.impl("mm.out", &mm_out);
  m.impl("addmm", &addmm);
  m.impl("addmm.out", &addmm_out);
  m.impl("addmm_", &addmm_);
  m.impl("bmm", &bmm);
  m.impl("bmm.out", &bmm_out);
  m.impl("baddbmm", &baddbmm);
  m.impl("baddbmm.out", &baddbmm_out);
  m.impl("baddbmm_", &baddbmm_);
}

}  // namespace xpu
