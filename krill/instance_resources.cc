#include "krill/instance_resources.h"

#include <utility>

namespace krill {

InstanceResources::InstanceResources(const Krill::Config& config) : config(config) {}

InstanceResources::~InstanceResources() {
  if (flushQueue) flushQueue->Close();
  if (compactionQueue) compactionQueue->Close();
  flushQueue.reset();
  compactionQueue.reset();
  threadPool.reset();
  blockCache.reset();
  wal.reset();
  fileStats.clear();
}

void InstanceResources::EndInstance() {
  if (flushQueue) flushQueue->Close();
  if (compactionQueue) compactionQueue->Close();
  wal.reset();
  directoryLock.Unlock();
}

Status InstanceResources::JoinThreadPool() {
  std::shared_ptr<ThreadPool> pool;
  Status s = ThreadPool::Create(config.GroupName, static_cast<size_t>(config.NumFlushers),
                                static_cast<size_t>(config.NumCompactors), &pool);
  if (!s.IsOK()) return s;
  flushQueue = std::make_shared<TaskQueue>(pool->GetFlusherQueue());
  compactionQueue = std::make_shared<TaskQueue>(pool->GetCompactorQueue());
  // Work this instance queues runs on the pool's workers, which may be inside any
  // instance's callbacks: its waits for that work need one of them free.
  waitFor.UseWorkers(pool->CompactorThreads());
  threadPool = std::move(pool);
  return Status();
}

}  // namespace krill
