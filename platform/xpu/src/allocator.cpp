#include "allocator.hpp"

#include "block_cache.hpp"
#include "device_guard.hpp"
#include "devices.hpp"
#include "fork_gate.hpp"

#include <xpu/xpu.hpp>

#include <sycl/ext/host/allocation_failures.hpp>
#include <sycl/ext/host/held_memory.hpp>

#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace xpu {
namespace {

constexpr size_t alignment = block_cache::alignment;
// Guard bands on both sides of a block in checked mode; the front band keeps the data aligned.
constexpr size_t guard_bytes = 64;

size_t round_up(size_t bytes, size_t multiple) { return (bytes + multiple - 1) / multiple * multiple; }

// XPU_HOST_CHECKED as the backend loaded, and whether it was set.
const char* const checked_variable = "XPU_HOST_CHECKED";
const bool checked_setting_given = std::getenv(checked_variable) != nullptr;
const std::string checked_setting = checked_setting_given ? std::getenv(checked_variable) : "";

// XPU_HOST_CHECKED=1 or 2: guard bytes around every block; 2 also ends each block's data (rounded up to the
// alignment) at a page without access, so that a read past the end faults. Unset or 0 runs unchecked; any other
// value, the empty one included, is -1, which keeps the runtime from starting (check_memory_settings).
int read_checked_mode() {
  if (!checked_setting_given || checked_setting == "0") return 0;
  return checked_setting == "1" ? 1 : checked_setting == "2" ? 2 : -1;
}

const int checked_level = read_checked_mode();
const bool checked = checked_level > 0;
const bool paged = checked_level == 2;
const size_t page_bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// A position-dependent pattern, so that shifted copies of a guard do not pass as intact.
uint8_t guard_pattern(size_t position) { return static_cast<uint8_t>(0x5A + 37 * position); }

void fill_guard(uint8_t* guard, size_t length = guard_bytes) {
  for (size_t i = 0; i < length; ++i) guard[i] = guard_pattern(i);
}

bool guard_intact(const uint8_t* guard, size_t length = guard_bytes) {
  for (size_t i = 0; i < length; ++i) {
    if (guard[i] != guard_pattern(i)) return false;
  }
  return true;
}

// The guard after a block's data: guard_bytes, or with pages the bytes up to the alignment, which end at
// the page without access.
size_t back_guard_bytes(size_t data_bytes) {
  return paged ? round_up(data_bytes, alignment) - data_bytes : guard_bytes;
}

// With pages, a block is a mapping of whole pages: the front guard and the data end where its last page
// begins, and that page has no access.
size_t mapped_bytes(size_t data_bytes) {
  return round_up(guard_bytes + round_up(data_bytes, alignment), page_bytes) + page_bytes;
}

uint8_t* mapping_of(uint8_t* block) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(block) / page_bytes * page_bytes);
}

// Live checked blocks (block start -> data bytes) and damage found at frees not yet raised.
struct checked_blocks {
  std::mutex mutex;
  std::unordered_map<uint8_t*, size_t> live;
  std::vector<std::string> pending_damage;
  size_t unrecorded_damage = 0;  // damaged blocks freed where their damage could not be recorded
};

// Never destroyed: blocks may be freed during process shutdown. A fork while another thread holds the
// registry would leave the child's copy locked for good, so the registry is held across fork and released
// on both sides, once the CPU kernels running on XPU memory, which may need it, have ended (fork_gate.hpp).
checked_blocks& blocks() {
  static checked_blocks* instance = [] {
    auto* created = new checked_blocks();
    pthread_atfork([] { close_cpu_kernels_for_fork(); instance->mutex.lock(); }, [] { instance->mutex.unlock(); },
                   [] { instance->mutex.unlock(); });
    return created;
  }();
  return *instance;
}

bool guards_intact(const uint8_t* block, size_t data_bytes) {
  return guard_intact(block) && guard_intact(block + guard_bytes + data_bytes, back_guard_bytes(data_bytes));
}

// Describes the damage of a block, or returns "" when both guards are intact.
std::string describe_damage(const uint8_t* block, size_t data_bytes) {
  const bool front = guard_intact(block);
  const bool back = guard_intact(block + guard_bytes + data_bytes, back_guard_bytes(data_bytes));
  if (front && back) return "";
  const char* where = !front && !back ? "before its start and past its end"
                      : !front        ? "before its start"
                                      : "past its end";
  return "XPU memory outside an allocation of " + std::to_string(data_bytes) +
         " bytes was overwritten " + where + " (guard bytes damaged)";
}

void raise_damage(std::vector<std::string> damage) {
  if (damage.empty()) return;
  std::string message;
  for (const std::string& line : damage) message += (message.empty() ? "" : "\n") + line;
  TORCH_CHECK(false, message);
}

// The unchecked mode's blocks come from a cache of freed blocks, XPU_HOST_CACHE_MB mebibytes at most
// (default 512; 0 gives every block back to the system when it is freed; any other text than digits, the empty
// one included, is refused by the first allocation, and by every one after it). Never destroyed, since blocks
// may be freed during process shutdown; held across fork like the checked registry.
constexpr size_t default_cache_mebibytes = 512;

size_t read_cache_limit() {
  const char* text = std::getenv("XPU_HOST_CACHE_MB");
  if (text == nullptr) return default_cache_mebibytes << 20;
  TORCH_CHECK(*text != '\0' && std::strspn(text, "0123456789") == std::strlen(text),
              "XPU_HOST_CACHE_MB must be a whole number of mebibytes, got \"", text, "\"");
  const unsigned long long mebibytes = std::strtoull(text, nullptr, 10);
  constexpr unsigned long long largest = std::numeric_limits<size_t>::max() >> 20;
  return static_cast<size_t>(mebibytes > largest ? largest : mebibytes) << 20;
}

// The cache once made, for the host's refusals, which must not make it (making it allocates, and reads the limit).
std::atomic<block_cache*> made_cache{nullptr};

block_cache& cache() {
  static block_cache* instance = [] {
    auto* created = new block_cache(read_cache_limit());
    pthread_atfork([] { close_cpu_kernels_for_fork(); instance->lock(); }, [] { instance->unlock(); },
                   [] { instance->unlock_in_child(); });
    made_cache.store(created, std::memory_order_release);
    return created;
  }();
  return *instance;
}

void free_unchecked(void* data) { cache().release(data); }

// The cache's count of blocks given back to the system (block_cache::given_back), read before a try of the host
// memory: 0 until the cache is made.
uint64_t cache_given_back() noexcept {
  block_cache* made = made_cache.load(std::memory_order_acquire);
  return made != nullptr ? made->given_back() : 0;
}

// Where the system refuses the host memory (a CPU tensor, the runtime's stacks and buffers, C++ `new`) to a try made
// when cache_given_back() was `since`: the cache's blocks go back to it, and memory is short for the cache from then
// on. Returns whether any went back since that try began, given back by this call or another thread's.
bool give_cache_back(uint64_t since) noexcept {
  block_cache* made = made_cache.load(std::memory_order_acquire);
  return made != nullptr && made->give_back_on_refusal(since);
}

const sycl::ext::host::held_memory_release runtime_release{&cache_given_back, &give_cache_back};

// The XPU device whose memory serves the CPU allocator on this thread while a device_memory_scope lives, plus one;
// 0 outside. In the runtime's thread-locals, so that a thread's first CPU allocation makes no thread-local block.
uint8_t& scoped_device() noexcept { return sycl::ext::host::thread_device_scope(); }

c10::DataPtr allocate_for_cpu_kernel(size_t bytes, c10::DeviceIndex index);
void free_raw_host_memory(void* data);
c10::DeleterFnPtr underlying_raw_deleter = nullptr;  // the raw deleter of the CPU allocator registered before

// PyTorch's CPU allocations go to the CPU allocator registered before the backend, except those of a thread in a
// device_memory_scope, which are XPU memory. Where the former is refused, the cache gives its blocks back and the
// allocation is tried again as long as blocks went back since the refused try began, so that blocks kept for reuse
// never cost a host tensor its memory.
struct host_allocator final : public c10::Allocator {
  c10::DataPtr allocate(size_t bytes) const override {
    if (const uint8_t scope = scoped_device(); scope != 0) {
      return allocate_for_cpu_kernel(bytes, static_cast<c10::DeviceIndex>(scope - 1));
    }
    for (;;) {
      const uint64_t since = cache_given_back();
      try {
        return underlying->allocate(bytes);
      } catch (const c10::Error& refusal) {
        if (!is_host_allocation_refusal(refusal) || !give_cache_back(since)) throw;
      } catch (const std::bad_alloc&) {
        if (!give_cache_back(since)) throw;
      }
    }
  }
  c10::DeleterFnPtr raw_deleter() const override { return &free_raw_host_memory; }

  c10::Allocator* underlying = nullptr;
};

// C++ `new` calls the new-handler while the system refuses it, and tries again each time the handler returns. The
// handler gives the cache back and returns where blocks went back since this thread's last refused `new` asked
// (the first refusal of a thread may so try once in vain); otherwise it calls the handler installed before it, or
// fails as `new` does without one. Allocates nothing; the thread's count is the runtime's, whose reading allocates
// nothing either.
std::atomic<std::new_handler> new_handler_before{nullptr};

void give_cache_back_to_new() {
  uint32_t& mark = sycl::ext::host::thread_refusal_mark();
  // The count at the last refusal, from its low 32 bits (2^32 give-backs between two refusals of a thread would at
  // worst fail one `new` a try early).
  const uint64_t now = cache_given_back();
  const bool went_back = give_cache_back(now - static_cast<uint32_t>(static_cast<uint32_t>(now) - mark));
  mark = static_cast<uint32_t>(cache_given_back());
  if (went_back) return;
  const std::new_handler before = new_handler_before.load(std::memory_order_acquire);
  if (before == nullptr) throw std::bad_alloc();
  before();
}

// Registered as the backend loads, in checked mode too (where the cache holds nothing to give back). Never
// destroyed, since CPU tensors may be allocated during process shutdown; a static object, so that registering it
// allocates nothing.
alignas(host_allocator) unsigned char host_allocator_storage[sizeof(host_allocator)];

const bool host_allocator_registered = [] {
  auto* host = new (host_allocator_storage) host_allocator();
  host->underlying = c10::GetAllocator(c10::DeviceType::CPU);
  underlying_raw_deleter = host->underlying->raw_deleter();
  c10::SetAllocator(c10::DeviceType::CPU, host);
  return true;
}();

// Outside checked mode (which caches nothing), registered as the backend loads: C++ `new` and the runtime's own
// memory give the cache back where the system refuses them, as PyTorch's CPU allocations do.
const bool host_refusals_give_cache_back = [] {
  if (checked) return false;
  sycl::ext::host::set_held_memory_release(&runtime_release);
  new_handler_before.store(std::set_new_handler(&give_cache_back_to_new), std::memory_order_release);
  return true;
}();

// Runs inside noexcept destructors and allocates nothing where memory has run out: damage is recorded and raised
// later, never thrown here; damage that cannot be recorded is counted, and reported by count. The block itself
// is freed after the registry is released.
void free_checked(void* context) noexcept {
  auto* block = static_cast<uint8_t*>(context);
  checked_blocks& state = blocks();
  size_t data_bytes = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.live.find(block);
    if (found != state.live.end()) {
      data_bytes = found->second;
      state.live.erase(found);
      if (!guards_intact(block, data_bytes)) {
        try {
          state.pending_damage.push_back(describe_damage(block, data_bytes));
        } catch (const std::bad_alloc&) {
          ++state.unrecorded_damage;
        }
      }
    }
  }
  if (paged) {
    munmap(mapping_of(block), mapped_bytes(data_bytes));
  } else {
    std::free(block);
  }
}

// `memory`, or the device's running out when the system gave none: c10::OutOfMemoryError, as
// PyTorch raises for a device out of memory, naming the request of `bytes` and the device.
void* require_memory(void* memory, size_t bytes, c10::Device device) {
  if (memory == nullptr) raise_device_out_of_memory(c10::str("XPU out of memory: cannot allocate ", bytes, " bytes on ", device));
  return memory;
}

// `bytes` plus `extra`, rounded up to the alignment; 0 when that does not fit in a size_t.
size_t padded_size(size_t bytes, size_t extra) {
  if (bytes > std::numeric_limits<size_t>::max() - extra - alignment) return 0;
  return round_up(bytes + extra, alignment);
}

// A mapping of mapped_bytes(bytes) whose last page has no access; returns the block (the front guard's
// start), or nullptr when the system gives none.
uint8_t* map_block(size_t bytes) {
  if (padded_size(bytes, guard_bytes + 2 * page_bytes) == 0) return nullptr;
  const size_t length = mapped_bytes(bytes);
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  uint8_t* last_page = static_cast<uint8_t*>(mapping) + length - page_bytes;
  if (mprotect(last_page, page_bytes, PROT_NONE) != 0) {
    munmap(mapping, length);
    return nullptr;
  }
  return last_page - round_up(bytes, alignment) - guard_bytes;
}

c10::DataPtr allocate_checked(size_t bytes, c10::Device device) {
  const size_t total = padded_size(bytes, 2 * guard_bytes);
  void* memory = paged ? map_block(bytes) : total == 0 ? nullptr : std::aligned_alloc(alignment, total);
  auto* block = static_cast<uint8_t*>(require_memory(memory, bytes, device));
  fill_guard(block);
  fill_guard(block + guard_bytes + bytes, back_guard_bytes(bytes));
  // The registry's entry is an allocation of its own, which the test hook counts: where it fails, the block goes
  // back before the device is out of memory.
  try {
    if (sycl::ext::host::allocation_refused()) throw std::bad_alloc();
    checked_blocks& state = blocks();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.live.emplace(block, bytes);
  } catch (const std::bad_alloc&) {
    if (paged) {
      munmap(mapping_of(block), mapped_bytes(bytes));
    } else {
      std::free(block);
    }
    require_memory(nullptr, bytes, device);
  }
  return c10::DataPtr(block + guard_bytes, block, &free_checked, device);
}

c10::DataPtr allocate_unchecked(size_t bytes, c10::Device device) {
  void* data = require_memory(cache().allocate(bytes), bytes, device);
  return c10::DataPtr(data, data, &free_unchecked, device);
}

// The XPU blocks that CPU kernels hold as CPU memory, by their data. A CPU kernel may take its memory through the CPU
// allocator's raw_allocate, which keeps the data alone and frees it through raw_deleter(): the raw deleter finds here
// whether the pointer is such a block. Never destroyed, and held across fork like the checked registry.
struct cpu_kernel_block_registry {
  std::mutex mutex;
  std::unordered_set<void*> held;
};

cpu_kernel_block_registry& cpu_kernel_blocks() {
  static cpu_kernel_block_registry* instance = [] {
    auto* created = new cpu_kernel_block_registry();
    pthread_atfork([] { close_cpu_kernels_for_fork(); instance->mutex.lock(); }, [] { instance->mutex.unlock(); },
                   [] { instance->mutex.unlock(); });
    return created;
  }();
  return *instance;
}

// Whether `data` was a CPU kernel's XPU block, which it no longer is. Allocates nothing.
bool forget_cpu_kernel_block(void* data) noexcept {
  cpu_kernel_block_registry& registry = cpu_kernel_blocks();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.held.erase(data) != 0;
}

// The XPU block behind a CPU kernel's data: the checked block starts its front guard before it.
void free_device_block_of(void* data) noexcept {
  if (checked) {
    free_checked(static_cast<uint8_t*>(data) - guard_bytes);
  } else {
    free_unchecked(data);
  }
}

// A CPU kernel's XPU block, its context its data, as raw_allocate requires.
void free_cpu_kernel_block(void* data) noexcept {
  forget_cpu_kernel_block(data);
  free_device_block_of(data);
}

// The CPU allocator's raw deleter: a CPU kernel's XPU block goes back to the device, other memory to the allocator
// registered before the backend.
void free_raw_host_memory(void* data) {
  if (data != nullptr && forget_cpu_kernel_block(data)) {
    free_device_block_of(data);
    return;
  }
  underlying_raw_deleter(data);
}

// XPU memory of device `index` as a CPU DataPtr, for a CPU kernel's allocation, registered so that the raw deleter
// knows it; where the registry has no room, the block goes back and the device is out of memory. An empty request
// has no memory in either mode.
c10::DataPtr allocate_for_cpu_kernel(size_t bytes, c10::DeviceIndex index) {
  if (bytes == 0) return c10::DataPtr(nullptr, c10::Device(c10::DeviceType::CPU));
  c10::DataPtr memory = allocate_on_device(bytes, index);
  void* data = memory.get();
  try {
    if (sycl::ext::host::allocation_refused()) throw std::bad_alloc();
    cpu_kernel_block_registry& registry = cpu_kernel_blocks();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.held.insert(data);
  } catch (const std::bad_alloc&) {
    memory.clear();
    require_memory(nullptr, bytes, c10::Device(c10::DeviceType::XPU, index));
  }
  memory.release_context();
  return c10::DataPtr(data, data, &free_cpu_kernel_block, c10::Device(c10::DeviceType::CPU));
}

// The count of damaged blocks freed while their damage could not be recorded, as a line of `damage` (the registry is
// locked).
void add_unrecorded(std::vector<std::string>& damage, checked_blocks& state) {
  if (state.unrecorded_damage == 0) return;
  damage.push_back("XPU memory outside " + std::to_string(state.unrecorded_damage) +
                   " freed allocations was overwritten (guard bytes damaged; freed as memory ran out)");
  state.unrecorded_damage = 0;
}

// Damage found at frees since the last report, then that of the live blocks, whose guards are restored so
// that each fault is reported once.
std::vector<std::string> collect_damage() {
  std::vector<std::string> damage;
  checked_blocks& state = blocks();
  std::lock_guard<std::mutex> lock(state.mutex);
  damage.swap(state.pending_damage);
  add_unrecorded(damage, state);
  for (const auto& [block, data_bytes] : state.live) {
    std::string found = describe_damage(block, data_bytes);
    if (found.empty()) continue;
    damage.push_back(std::move(found));
    fill_guard(block);
    fill_guard(block + guard_bytes + data_bytes, back_guard_bytes(data_bytes));
  }
  return damage;
}

// Checked mode's last look as the process exits: damage that no synchronize() reported goes to standard
// error, and the process ends with a failure status instead of the one it was exiting with.
constexpr int damage_exit_status = 1;

void report_damage_at_exit() {
  const std::vector<std::string> damage = collect_damage();
  if (damage.empty()) return;
  std::string report = "XPU checked mode: memory damage found at exit that no synchronize() reported:\n";
  for (const std::string& line : damage) report += line + "\n";
  std::fflush(nullptr);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  _exit(damage_exit_status);
}

const bool exit_check_registered = checked && std::atexit(&report_damage_at_exit) == 0;

struct xpu_memory_allocator final : public c10::Allocator {
  c10::DataPtr allocate(size_t bytes) const override {
    return allocate_on_device(bytes, current_device());
  }
  c10::DeleterFnPtr raw_deleter() const override { return checked ? nullptr : &free_unchecked; }
};

xpu_memory_allocator allocator_instance;

}  // namespace

c10::Allocator* xpu_allocator() { return &allocator_instance; }

at::Tensor zero_tensor(size_t bytes, caffe2::TypeMeta dtype, c10::DeviceIndex index) {
  c10::DataPtr nothing(nullptr, nullptr, [](void*) {}, c10::Device(c10::DeviceType::XPU, index));
  c10::Storage storage(c10::Storage::use_byte_size_t(), bytes, std::move(nothing), /*allocator=*/nullptr,
                       /*resizable=*/false);
  return at::detail::make_tensor<c10::TensorImpl>(
      std::move(storage), c10::DispatchKeySet({c10::DispatchKey::XPU, c10::DispatchKey::ZeroTensor}), dtype);
}

c10::DataPtr allocate_on_device(size_t bytes, c10::DeviceIndex index) {
  check_device_index(index);
  const c10::Device device(c10::DeviceType::XPU, index);
  if (!checked && bytes == 0) return c10::DataPtr(nullptr, device);
  // A request the test hook refuses fails as one the system refuses (a block reused from the cache too).
  if (sycl::ext::host::allocation_refused()) require_memory(nullptr, bytes, device);
  if (!checked) return allocate_unchecked(bytes, device);
  raise_pending_memory_damage();
  return allocate_checked(bytes, device);
}

device_memory_scope::device_memory_scope(c10::DeviceIndex index) : scope_(&scoped_device()), previous_(*scope_) {
  *scope_ = static_cast<uint8_t>(index + 1);
}

device_memory_scope::~device_memory_scope() { *scope_ = previous_; }

bool holds_device_memory(const c10::DataPtr& memory) {
  return memory.device().is_cpu() && memory.get_deleter() == &free_cpu_kernel_block;
}

c10::DataPtr take_device_memory(c10::DataPtr& memory, c10::DeviceIndex index) {
  void* data = memory.get();
  memory.release_context();
  memory = c10::DataPtr(nullptr, memory.device());
  forget_cpu_kernel_block(data);
  const c10::Device device(c10::DeviceType::XPU, index);
  if (!checked) return c10::DataPtr(data, data, &free_unchecked, device);
  return c10::DataPtr(data, static_cast<uint8_t*>(data) - guard_bytes, &free_checked, device);
}

void raise_device_out_of_memory(std::string message) {
  throw c10::OutOfMemoryError(std::move(message), std::string(), nullptr);
}

bool checked_mode() { return checked; }

void check_memory_settings() {
  if (checked_level < 0) {
    throw std::invalid_argument(std::string(checked_variable) + " must be 0, 1 or 2, got \"" + checked_setting +
                                "\"");
  }
}

size_t guard_bytes_after(size_t data_bytes) { return checked ? back_guard_bytes(data_bytes) : 0; }

bool is_host_allocation_refusal(const c10::Error& error) {
  // The CPU allocator's texts, as PyTorch's versions word them.
  for (const char* text :
       {"DefaultCPUAllocator: can't allocate memory", "DefaultCPUAllocator: not enough memory"}) {
    if (error.msg().find(text) != std::string::npos) return true;
  }
  return false;
}

void verify_memory_guards() {
  if (!checked) return;
  raise_damage(collect_damage());
}

void empty_cache() {
  if (!checked) cache().empty();
}

memory_statistics memory_stats() {
  if (checked) {
    checked_blocks& state = blocks();
    std::lock_guard<std::mutex> lock(state.mutex);
    size_t allocated = 0;
    for (const auto& [block, data_bytes] : state.live) allocated += data_bytes;
    return {allocated, 0, 0};
  }
  const block_cache::statistics current = cache().current();
  return {current.allocated_bytes, current.cached_bytes, current.limit_bytes};
}

void raise_pending_memory_damage() {
  if (!checked) return;
  std::vector<std::string> damage;
  {
    checked_blocks& state = blocks();
    std::lock_guard<std::mutex> lock(state.mutex);
    damage.swap(state.pending_damage);
    add_unrecorded(damage, state);
  }
  raise_damage(std::move(damage));
}

}  // namespace xpu

REGISTER_ALLOCATOR(c10::DeviceType::XPU, xpu::xpu_allocator());
