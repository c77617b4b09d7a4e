// The process-wide runtime record: the worker pool and the configured worker count. Built once,
// on first use, by whichever thread needs it first (a run, set_workers, effective_worker_count),
// and never torn down: pool threads outlive every static destructor that could free it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik {

class WorkerPool;

// Most threads one scoped call starts. The configured worker count itself has no bound and is
// reported as set; what it may not do is let a caller start an absurd number of threads.
inline constexpr uint64_t MAX_WORKERS = 1024;

struct RuntimeRecord {
  // The persistent pool; its maximum is the core count when the record was built.
  WorkerPool& pool;
  // The configured worker count; 0 means one worker per available core.
  std::atomic<uint64_t> workers{0};
};

// The process's record, built on the first call; concurrent first callers wait for the builder.
RuntimeRecord& runtime();

// The number of cores in the calling thread's CPU affinity set, or 0 when it cannot be read.
uint64_t available_cores();

// The worker count runs use: the configured count when it is not 0, else the available cores
// (asked afresh on every call), else 1. Always at least 1.
uint64_t effective_worker_count();

// Configures the worker count (0 restores one per available core).
void set_workers(uint64_t count);

}  // namespace tarvik
