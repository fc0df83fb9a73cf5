#include "autograd_threads.hpp"

#include <c10/util/Exception.h>
#include <torch/csrc/autograd/engine.h>

#include <utility>

namespace xpu {
namespace {

using torch::autograd::Engine;

// What the engine keeps for the classes derived from it: its device queues, its start of the device threads, and
// the state of its threads for reentrant backwards, which that start makes first.
struct engine_state : Engine {
  static auto device_queues() { return &engine_state::device_ready_queues_; }
  static auto start() { return &engine_state::start_device_threads; }
  static auto reentrant_threads() { return &engine_state::thread_pool_shared_; }
};

}  // namespace

void start_autograd_device_threads() {
  Engine& engine = Engine::get_default_engine();
  // No backward yet: the first one starts the threads with the XPU devices among them.
  if (!(engine.*engine_state::reentrant_threads())) return;
  try {
    engine.initialize_device_threads_pool();  // returns once the first backward's start has ended
  } catch (const c10::Error&) {
    return;  // a child forked after a backward: its engine refuses every backward
  }
  // Only while no device has a queue can no backward be reading them.
  if (!(engine.*engine_state::device_queues()).empty()) return;
  // The engine's own start, which also makes a child forked after it refuse every backward; the reentrant
  // backwards' threads keep the state they have.
  auto reentrant = engine.*engine_state::reentrant_threads();
  (engine.*engine_state::start())();
  engine.*engine_state::reentrant_threads() = std::move(reentrant);
}

}  // namespace xpu
