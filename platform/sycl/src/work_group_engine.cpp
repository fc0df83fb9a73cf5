#include "work_group_engine.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <sycl/exception.hpp>
#include <sycl/ext/host/allocation_failures.hpp>

#include "settings.hpp"

namespace sycl {
namespace detail {

__thread std::byte* current_local_memory __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

namespace fcontext = boost::context::detail;
using state = work_group_state;

// Work-item 0 runs on the driver fiber, which also runs the group loop.
constexpr uint32_t driver = 0;

// Thrown into suspended work-items to unwind them when their group has failed.
struct fiber_cancelled {};

// Initial-exec: one load from the thread pointer, no call.
__attribute__((tls_model("initial-exec"))) thread_local work_group_state* current_state = nullptr;

[[noreturn]] void throw_divergent(const state& s) {
  throw sycl::exception(
      errc::runtime,
      "A barrier or group function was reached by only some work-items of work-group " +
          std::to_string(s.group) + "; every work-item of a group (or sub-group) must reach it.");
}

[[noreturn]] void throw_undeclared_barrier(const state& s) {
  throw sycl::exception(errc::invalid,
                        "A work-item of work-group " + std::to_string(s.group) +
                            " reached a barrier or group function, but its kernel declares barrier_free");
}

// Jumps to `target`; `own_slot` receives this side's context for a later resume. Returns
// when something resumes this side.
__attribute__((always_inline)) inline void switch_to(state& s, fiber_context* own_slot,
                                                     fiber_context target) {
  ++s.statistics.switches;
  const fcontext::transfer_t from = host_runtime::switch_fiber(target, own_slot);
  if (from.data != nullptr) *static_cast<fiber_context*>(from.data) = from.fctx;
}

[[noreturn]] void work_item_entry(fcontext::transfer_t from);
[[noreturn]] void driver_entry(fcontext::transfer_t from);

// Gives work-item `index` a fiber on its own stack, unless it has one parked already.
void create_fiber(state& s, uint32_t index) {
  state::work_item_fiber& item = s.items[index];
  if (item.created) return;
  auto& stacks = s.owner->stacks;
  while (stacks.size() <= index)
    stacks.emplace_back(host_runtime::runtime_settings().fiber_stack_bytes);
  // Stacks are page-aligned and equally sized, so their tops would all fall in one cache
  // set; a different 64-byte offset per work-item keeps the saved frames apart.
  const size_t offset = (index % 64) * 64;
  item.context = fcontext::make_fcontext(static_cast<char*>(stacks[index].top()) - offset,
                                         stacks[index].usable_bytes() - offset,
                                         index == driver ? &driver_entry : &work_item_entry);
  item.created = true;
}

inline bool runnable(const state& s, const state::work_item_fiber& item, uint32_t index) {
  switch (item.status) {
    case state::item_status::not_started: return true;
    case state::item_status::waiting_group: return s.group_generation >= item.wait_target;
    case state::item_status::waiting_sub_group:
      return s.sub_groups[index >> s.sub_group_shift].generation >= item.wait_target;
    default: return false;
  }
}

// Passes control to the next work-item that can run, round robin from `self`. With none
// left it is a deadlock: the driver is told (or, being the caller, returns to see it).
__attribute__((always_inline)) inline void switch_to_next(state& s, uint32_t self,
                                                          fiber_context* own_slot) {
  for (uint32_t step = 1; step < s.size; ++step) {
    uint32_t next = self + step;
    if (next >= s.size) next -= s.size;
    state::work_item_fiber& item = s.items[next];
    if (!runnable(s, item, next)) continue;
    if (item.status == state::item_status::not_started) {
      item.group_exchanges = 0;
      item.sub_group_exchanges = 0;
      ++s.statistics.fibers_started;
    }
    item.status = state::item_status::running;
    s.current = next;
    // The fiber after `next` is likely resumed next: start loading its saved frame now.
    const uint32_t after = next + 1 < s.size ? next + 1 : 0;
    __builtin_prefetch(s.items[after].context);
    __builtin_prefetch(static_cast<char*>(s.items[after].context) + 64);
    switch_to(s, own_slot, item.context);
    return;
  }
  if (s.result == state::outcome::running) s.result = state::outcome::deadlock;
  if (self != driver) switch_to(s, own_slot, s.items[driver].context);
}

// Ends work-item `self` (not the driver's) and parks its fiber until it runs another one.
void finish_work_item(state& s, uint32_t self) {
  state::work_item_fiber& item = s.items[self];
  item.status = state::item_status::finished;
  if (++s.finished_count == s.size && s.result == state::outcome::running)
    s.result = state::outcome::finished;
  if (s.result != state::outcome::running || s.cancelling)
    switch_to(s, &item.context, s.items[driver].context);
  else
    switch_to_next(s, self, &item.context);
}

void work_item_entry(fcontext::transfer_t from) {
  if (from.data != nullptr) *static_cast<fiber_context*>(from.data) = from.fctx;
  state& s = *current_state;
  for (;;) {
    const uint32_t self = s.current;
    try {
      s.kernel->run_work_items(&s, s.group, self, self + 1);
    } catch (const fiber_cancelled&) {
    } catch (...) {
      if (!s.error) s.error = std::current_exception();
      s.result = state::outcome::failed;
    }
    finish_work_item(s, self);
  }
}

// Before any other work-item starts, every one gets its fiber: a launch that cannot have its
// stacks fails in work-item 0, with nothing else begun.
void create_fibers(state& s) {
  if (s.fibers_ready >= s.size) return;
  for (uint32_t i = 1; i < s.size; ++i) create_fiber(s, i);
  s.fibers_ready = s.size;
}

// Work-item 0's first barrier or group function: the group continues as fibers.
void enter_fiber_mode(state& s) {
  create_fibers(s);
  s.current_mode = state::mode::fibers;
  ++s.statistics.fiber_groups;
  for (uint32_t i = 1; i < s.size; ++i) s.items[i].status = state::item_status::not_started;
  s.group_arrived = 0;
  s.group_generation = 0;
  for (uint32_t g = 0; g < s.sub_group_count; ++g) {
    const uint32_t first = g << s.sub_group_shift;
    const uint32_t remaining = s.size - first;
    s.sub_groups[g] = {0, 0, remaining < s.sub_group_size ? remaining : s.sub_group_size};
  }
}

__attribute__((always_inline)) inline void enter_sync(state& s) {
  if (s.cancelling) throw fiber_cancelled{};
  if (s.current_mode == state::mode::fibers) return;
  // Its work-items run on the worker's own stack, with no fibers to wait in.
  if (s.kernel->barrier_free) throw_undeclared_barrier(s);
  if (s.current_mode == state::mode::plain_loop) throw_divergent(s);
  enter_fiber_mode(s);
}

// After a wait: a failed or deadlocked group unwinds its work-items.
__attribute__((always_inline)) inline void leave_wait(const state& s) {
  if (s.cancelling || (s.result != state::outcome::running &&
                       s.result != state::outcome::finished))
    throw fiber_cancelled{};
}

// Folds the published values of `count` work-items into `result_slot`.
struct combine_request {
  combine_function combine;
  const void* operation;
  size_t bytes;
};

inline void combine_slots(const combine_request& request, const std::byte* first_slot,
                          uint32_t count, std::byte* result_slot) {
  std::memcpy(result_slot, first_slot, request.bytes);
  for (uint32_t i = 1; i < count; ++i)
    request.combine(request.operation, result_slot, first_slot + i * exchange_slot_bytes);
}

// Arrival of the current work-item at a work-group sync; the last to arrive releases the
// others and carries on without switching.
__attribute__((always_inline)) inline void arrive_group(state& s, const combine_request* request,
                                                        const std::byte* slots,
                                                        std::byte* result_slot) {
  const uint32_t self = s.current;
  if (++s.group_arrived == s.size) {
    if (request != nullptr) combine_slots(*request, slots, s.size, result_slot);
    s.group_arrived = 0;
    ++s.group_generation;
    return;
  }
  state::work_item_fiber& item = s.items[self];
  item.status = state::item_status::waiting_group;
  item.wait_target = s.group_generation + 1;
  switch_to_next(s, self, &item.context);
  leave_wait(s);
}

__attribute__((always_inline)) inline void arrive_sub_group(state& s,
                                                            const combine_request* request,
                                                            const std::byte* slots,
                                                            std::byte* result_slot) {
  const uint32_t self = s.current;
  state::sub_group_sync& sync = s.sub_groups[self >> s.sub_group_shift];
  if (++sync.arrived == sync.size) {
    if (request != nullptr) combine_slots(*request, slots, sync.size, result_slot);
    sync.arrived = 0;
    ++sync.generation;
    return;
  }
  state::work_item_fiber& item = s.items[self];
  item.status = state::item_status::waiting_sub_group;
  item.wait_target = sync.generation + 1;
  switch_to_next(s, self, &item.context);
  leave_wait(s);
}

// Publishes `value` in the current work-item's slot and waits for its group or sub-group.
// Returns the group's first slot; with a request, also the folded value's slot.
const std::byte* exchange(state& s, exchange_scope scope, const void* value, size_t bytes,
                          const combine_request* request, const std::byte** result) {
  enter_sync(s);
  const uint32_t self = s.current;
  state::work_item_fiber& item = s.items[self];
  const size_t slots_per_set = size_t(s.size) * exchange_slot_bytes;
  if (scope == exchange_scope::work_group) {
    const uint32_t parity = item.group_exchanges++ & 1;
    std::byte* first = s.group_slots.data() + parity * slots_per_set;
    std::memcpy(first + size_t(self) * exchange_slot_bytes, value, bytes);
    std::byte* result_slot =
        s.group_slots.data() + 2 * slots_per_set + parity * exchange_slot_bytes;
    arrive_group(s, request, first, result_slot);
    if (result != nullptr) *result = result_slot;
    return first;
  }
  const uint32_t sub_group = self >> s.sub_group_shift;
  const uint32_t parity = item.sub_group_exchanges++ & 1;
  std::byte* first = s.sub_group_slots.data() + parity * slots_per_set +
                     (size_t(sub_group) << s.sub_group_shift) * exchange_slot_bytes;
  std::memcpy(first + size_t(self - (sub_group << s.sub_group_shift)) * exchange_slot_bytes,
              value, bytes);
  std::byte* result_slot =
      s.sub_group_slots.data() + 2 * slots_per_set +
      (size_t(parity) * s.sub_group_count + sub_group) * exchange_slot_bytes;
  arrive_sub_group(s, request, first, result_slot);
  if (result != nullptr) *result = result_slot;
  return first;
}

// Resumes every suspended work-item so that it unwinds back to the driver.
void cancel_waiting(state& s) {
  s.cancelling = true;
  for (uint32_t i = 1; i < s.size; ++i) {
    state::work_item_fiber& item = s.items[i];
    if (item.status != state::item_status::waiting_group &&
        item.status != state::item_status::waiting_sub_group)
      continue;
    item.status = state::item_status::running;
    s.current = i;
    switch_to(s, &s.items[driver].context, item.context);
  }
  s.cancelling = false;
}

// Runs work-group `group` on the driver fiber; false when it failed (s.chunk_error).
bool run_group(state& s, size_t group) {
  ++s.statistics.work_groups;
  s.group = group;
  s.current_mode = state::mode::first_item;
  s.result = state::outcome::running;
  s.cancelling = false;
  s.current = driver;
  s.finished_count = 0;
  s.error = nullptr;
  state::work_item_fiber& first = s.items[driver];
  first.status = state::item_status::running;
  first.group_exchanges = 0;
  first.sub_group_exchanges = 0;
  try {
    s.kernel->run_work_items(&s, group, 0, 1);
  } catch (const fiber_cancelled&) {
  } catch (...) {
    if (!s.error) s.error = std::current_exception();
    if (s.result == state::outcome::running) s.result = state::outcome::failed;
  }

  if (s.current_mode == state::mode::first_item) {
    if (s.result != state::outcome::running) {
      s.chunk_error = s.error;
      return false;
    }
    // Work-item 0 reached no barrier or group function: a plain loop for the rest.
    s.current_mode = state::mode::plain_loop;
    try {
      s.kernel->run_work_items(&s, group, 1, s.size);
    } catch (...) {
      s.chunk_error = std::current_exception();
      return false;
    }
    return true;
  }

  first.status = state::item_status::finished;
  if (++s.finished_count == s.size && s.result == state::outcome::running)
    s.result = state::outcome::finished;
  // Let the others run; the last one to finish (or a failure) resumes the driver here.
  if (s.result == state::outcome::running) switch_to_next(s, driver, &first.context);
  if (s.result == state::outcome::finished) return true;
  if (s.result == state::outcome::deadlock) {
    try {
      throw_divergent(s);
    } catch (...) {
      s.error = std::current_exception();
    }
  }
  cancel_waiting(s);
  s.chunk_error = s.error;
  return false;
}

// Runs the groups of the current chunk, up to the first that fails (or until the launch has failed).
void run_chunk(state& s) {
  for (size_t group = s.chunk_first; group < s.chunk_last; ++group) {
    if (s.launch_failed->load(std::memory_order_relaxed) || !run_group(s, group)) break;
  }
}

void driver_entry(fcontext::transfer_t from) {
  if (from.data != nullptr) *static_cast<fiber_context*>(from.data) = from.fctx;
  state& s = *current_state;
  for (;;) {
    run_chunk(s);
    // Park until the next chunk.
    switch_to(s, &s.items[driver].context, s.host);
  }
}

}  // namespace

void group_barrier(work_group_state* group, exchange_scope scope) {
  state& s = *group;
  enter_sync(s);
  if (scope == exchange_scope::work_group)
    arrive_group(s, nullptr, nullptr, nullptr);
  else
    arrive_sub_group(s, nullptr, nullptr, nullptr);
}


const std::byte* group_exchange(work_group_state* group, exchange_scope scope, const void* value,
                                size_t bytes) {
  return exchange(*group, scope, value, bytes, nullptr, nullptr);
}

void group_reduce(work_group_state* group, exchange_scope scope, const void* value,
                  void* result, size_t bytes, combine_function combine, const void* operation) {
  const combine_request request{combine, operation, bytes};
  const std::byte* result_slot = nullptr;
  exchange(*group, scope, value, bytes, &request, &result_slot);
  std::memcpy(result, result_slot, bytes);
}

work_group_state* current_work_group() { return current_state; }

void scratch_space::block::grow(size_t wanted) {
  if (wanted <= bytes) return;
  // Whole pairs of lines: where one thread grows several workers' blocks (workers the team did not run), two blocks
  // that shared a pair the prefetcher fetches together would slow the writes of both.
  const size_t rounded = (wanted + 127) / 128 * 128;
  void* memory = ext::host::allocation_refused() ? nullptr : std::aligned_alloc(128, rounded);
  if (memory == nullptr) throw std::bad_alloc();
  std::free(data);
  data = memory;
  bytes = rounded;
}

void scratch_space::reserve(const ext::host::form_memory& declared) {
  run_.grow(declared.scratch_bytes);
  launch_.grow(declared.launch_bytes);
  declared_ = declared;
}

void scratch_space::refuse_undeclared(const char* what, size_t bytes, size_t declared) {
  throw sycl::exception(errc::invalid, "A work-group form asked for " + std::to_string(bytes) + " bytes of " + what +
                                           ", more than the " + std::to_string(declared) +
                                           " its memory_of_form declares for the launch");
}

}  // namespace detail

namespace host_runtime {

void trim_stacks(worker& w, size_t count) {
  if (w.stacks.size() <= count) return;
  for (size_t i = count; i < w.state.items.size(); ++i) w.state.items[i].created = false;
  w.state.fibers_ready = 0;
  w.stacks.erase(w.stacks.begin() + static_cast<std::ptrdiff_t>(count), w.stacks.end());
}

bool runs_by_work_items(const detail::work_group_kernel& kernel) {
  return !(kernel.has_work_group_form && runtime_settings().work_group_loops);
}

bool runs_on_worker_stack(const detail::work_group_kernel& kernel) {
  return kernel.work_group_size == 1 || kernel.barrier_free;
}

size_t fiber_stacks_needed(const detail::work_group_kernel& kernel) {
  return runs_by_work_items(kernel) && !runs_on_worker_stack(kernel) ? kernel.work_group_size : 0;
}

void make_room_for_fibers(const std::vector<std::unique_ptr<worker>>& workers, size_t taking_part, size_t needed) {
  size_t held_after = 0;
  for (size_t i = 0; i < workers.size(); ++i)
    held_after += i < taking_part ? std::max(workers[i]->stacks.size(), needed) : workers[i]->stacks.size();
  if (held_after <= fiber_stack_limit()) return;
  for (const auto& w : workers) trim_stacks(*w, needed);
}

namespace {

void grow_worker(worker& w, size_t size, size_t sub_group_count) {
  if (ext::host::allocation_refused()) throw std::bad_alloc();
  detail::work_group_state& s = w.state;
  if (s.items.size() < size) s.items.resize(size);
  if (s.sub_groups.size() < sub_group_count) s.sub_groups.resize(sub_group_count);
  const size_t group_bytes = (2 * size + 2) * detail::exchange_slot_bytes;
  if (s.group_slots.size() < group_bytes) s.group_slots.resize(group_bytes);
  const size_t sub_group_bytes = (2 * size + 2 * sub_group_count) * detail::exchange_slot_bytes;
  if (s.sub_group_slots.size() < sub_group_bytes) s.sub_group_slots.resize(sub_group_bytes);
  if (!w.local_memory) {
    void* memory = std::aligned_alloc(64, 2 * runtime_settings().local_memory_bytes);
    if (memory == nullptr) throw std::bad_alloc();
    w.local_memory.reset(static_cast<std::byte*>(memory));
  }
  w.sized_work_items = std::max(w.sized_work_items, size);
  w.sized_sub_groups = std::max(w.sized_sub_groups, sub_group_count);
}

}  // namespace

namespace {

ext::host::form_memory memory_of_form(const detail::work_group_kernel& kernel) {
  return runs_by_work_items(kernel) ? ext::host::form_memory{} : kernel.memory_of_form();
}

}  // namespace

bool size_workers(const std::vector<std::unique_ptr<worker>>& workers, size_t taking_part,
                  const detail::work_group_kernel& kernel) {
  const size_t size = kernel.work_group_size;
  const size_t sub_group_count = (size + kernel.sub_group_size - 1) >> __builtin_ctz(kernel.sub_group_size);
  const size_t stacks = fiber_stacks_needed(kernel);
  make_room_for_fibers(workers, taking_part, stacks);
  const ext::host::form_memory memory = memory_of_form(kernel);
  bool form_memory_grows = false;
  for (size_t i = 0; i < taking_part; ++i) {
    worker& w = *workers[i];
    if (size > w.sized_work_items || sub_group_count > w.sized_sub_groups) grow_worker(w, size, sub_group_count);
    while (w.stacks.size() < stacks) w.stacks.emplace_back(runtime_settings().fiber_stack_bytes);
    if (!w.scratch.declare(memory)) form_memory_grows = true;
  }
  return form_memory_grows;
}

void grow_form_memory(worker& w, const detail::work_group_kernel& kernel) { w.scratch.reserve(memory_of_form(kernel)); }

void prepare_worker(worker& w, const detail::work_group_kernel& kernel) {
  detail::work_group_state& s = w.state;
  s.kernel = &kernel;
  s.owner = &w;
  s.size = kernel.work_group_size;
  s.sub_group_size = kernel.sub_group_size;
  s.sub_group_shift = static_cast<uint32_t>(__builtin_ctz(kernel.sub_group_size));
  s.sub_group_count = (s.size + s.sub_group_size - 1) / s.sub_group_size;
  detail::current_local_memory = w.local_memory.get() + runtime_settings().local_memory_bytes;
  w.scratch.start_launch();
}

void run_work_groups(worker& w, size_t first, size_t last,
                     const std::atomic<bool>& launch_failed) {
  detail::work_group_state& s = w.state;
  if (!runs_by_work_items(*s.kernel)) {
    s.kernel->run_work_group_form(first, last, w.scratch);
    s.statistics.work_groups += last - first;
    s.statistics.loop_groups += last - first;
    return;
  }
  // Only code inside this worker's work-items sees it as the current work-group.
  struct current_group_scope {
    explicit current_group_scope(detail::work_group_state* state) {
      detail::current_state = state;
    }
    ~current_group_scope() { detail::current_state = nullptr; }
  } scope(&s);
  s.chunk_first = first;
  s.chunk_last = last;
  s.launch_failed = &launch_failed;
  s.chunk_error = nullptr;
  if (runs_on_worker_stack(*s.kernel)) {
    // A work-group of one work-item never waits for another (its barriers and group functions complete at
    // once), nor do the work-items of a kernel without barriers, so their groups run on this thread's stack,
    // without the driver fiber.
    detail::run_chunk(s);
  } else {
    detail::create_fiber(s, detail::driver);
    detail::switch_to(s, &s.host, s.items[detail::driver].context);
  }
  if (s.chunk_error) {
    std::exception_ptr error = s.chunk_error;
    s.chunk_error = nullptr;
    s.error = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace host_runtime
}  // namespace sycl
