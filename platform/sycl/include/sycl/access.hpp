// Fence spaces of barriers and the memory scopes of group barriers.
#pragma once

namespace sycl {
namespace access {
enum class fence_space : int { local_space = 0, global_space = 1, global_and_local = 2 };
}  // namespace access

enum class memory_scope : int { work_item, sub_group, work_group, device, system };
}  // namespace sycl
