// Registers the XPU kernels of ATen operators in the order aten_kernels.hpp gives.

#include "aten_kernels.hpp"
#include "load_registrations.hpp"

XPU_LIBRARY_IMPL(aten, XPU, m) {
  xpu::register_tensor_storage(m);
  xpu::register_tensor_views(m);
  xpu::register_copies(m);
  xpu::register_fills(m);
  xpu::register_matrix_products(m);
  xpu::register_device_composites(m);
  xpu::register_recurrent_cells(m);
  xpu::register_cpu_kernel_routes(m);
}
