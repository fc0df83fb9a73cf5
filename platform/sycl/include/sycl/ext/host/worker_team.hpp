// Whether the calling thread leads a team of the runtime's worker threads. The team is the thread's OpenMP team,
// which stays with the thread between launches and serves its other OpenMP regions too: a child process forked on
// the thread has none of the team's threads, and an OpenMP region of more than one thread there waits for them
// forever.
#pragma once

namespace sycl {
namespace ext {
namespace host {

// Whether the calling thread has led a team of more than one of the runtime's workers; in a forked child, whether
// the thread that forked it had.
bool leads_worker_team() noexcept;

}  // namespace host
}  // namespace ext
}  // namespace sycl
