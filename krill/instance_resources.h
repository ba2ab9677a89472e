#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "krill/thread_pool.h"
#include "krill/wait_for.h"
#include "libkrill/krill.h"
#include "lsm/block_cache.h"
#include "lsm/worker.h"
#include "util/directory_lock.h"
#include "util/file_impl_stats.h"
#include "util/logging.h"
#include "wal/wal.h"

namespace krill {

// What an instance's kvstores use of the instance: the settings, the logger, the log,
// the block cache, the file-statistics shards and the instance's fronts on its group's
// thread pool. The instance and each of its kvstores share it, so a kvstore a host
// still holds (an iterator, a batch) when the instance is destroyed keeps it alive
// until the host lets go. What must end with the instance (the log, the directory
// lock, the fronts) ends in EndInstance, whoever still holds the rest.
//
// The instance's trees queue their work on `flushQueue` and `compactionQueue`, fronts
// on the pool's shared queues (lsm/worker.h). The destructor closes both fronts, which
// waits until every task this instance queued has run and its callables are destroyed,
// before anything those tasks touch is freed; other instances of the group keep
// working on the same pool.
//
// Thread-safety: set up by Krill's constructor and Open on one thread before any
// kvstore exists; read-only afterwards (the log, the cache and the shards carry their
// own locking). Must not be released for the last time on a pool worker: background
// tasks therefore never hold a kvstore by shared pointer.
class InstanceResources {
 public:
  explicit InstanceResources(const Krill::Config& config);
  // Closes the fronts, releases the pool (the group's last holder stops the workers),
  // then frees the block cache, then the log (which writes what is already queued for
  // its flusher), and last the file statistics those final writes still record into.
  ~InstanceResources();

  InstanceResources(const InstanceResources&) = delete;
  InstanceResources& operator=(const InstanceResources&) = delete;

  // Joins or creates the pool of the group and opens this instance's fronts on it.
  Status JoinThreadPool();

  // The instance's end, after it has closed its kvstores (KVStore::Close): closes the
  // fronts (waiting for the tasks queued on them), then the log (writing what is queued
  // for its flusher), then releases the directory lock. Whatever a host still holds
  // writes nothing into the directory afterwards, and another instance may open it at
  // once.
  void EndInstance();

  // A writable instance's hold on its data directory, taken by Open before anything is
  // written there and released by EndInstance.
  DirectoryLock directoryLock;
  // The instance's copy; Open installs the default comparator and file constructor.
  Krill::Config config;
  std::unique_ptr<Logger> logger;
  FileWithStats::Shards fileStats;
  std::unique_ptr<WAL> wal;
  // Only with EnableBlockCache.
  std::unique_ptr<BlockCache> blockCache;
  // Null in a read-only instance, and then so are the fronts.
  std::shared_ptr<ThreadPool> threadPool;
  std::shared_ptr<TaskQueue> flushQueue;
  std::shared_ptr<TaskQueue> compactionQueue;
  // Kvstore purgers started and not yet complete. Here rather than in the instance: a
  // purger's completion runs on a worker and may come after the instance is gone, while
  // a kvstore still held by the host keeps its key tree working.
  std::atomic<int32_t> activePurgers{0};
  // Who holds what and who waits for what among the threads using this instance and its
  // kvstores, entered in the process's record with every other instance's. Here, since
  // an iterator a host keeps past the instance still takes its hold out when it goes.
  WaitForGraph waitFor;
};

}  // namespace krill
