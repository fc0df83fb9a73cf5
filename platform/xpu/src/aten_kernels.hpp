#pragma once
// The XPU backend's kernels for ATen operators, registered in one order (aten_kernels.cpp): the
// platform's own kernels first, then the CPU kernel routes, which serve only operators that have no
// XPU kernel by then.

#include <torch/library.h>

namespace xpu {

void register_tensor_storage(torch::Library& library);     // tensor_storage.cpp
void register_tensor_views(torch::Library& library);       // tensor_views.cpp
void register_copies(torch::Library& library);             // copy.cpp
void register_fills(torch::Library& library);              // fill.cpp
void register_matrix_products(torch::Library& library);    // matrix_products.cpp
void register_device_composites(torch::Library& library);  // device_composites.cpp
void register_recurrent_cells(torch::Library& library);    // recurrent_cells.cpp
void register_cpu_kernel_routes(torch::Library& library);  // cpu_kernel_routes.cpp

}  // namespace xpu
