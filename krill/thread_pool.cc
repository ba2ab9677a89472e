#include "krill/thread_pool.h"

#include <functional>
#include <utility>

namespace krill {

namespace {

// Thread names are cut to the platform's 15 characters.
constexpr size_t kMaxThreadName = 15;

std::string workerName(const char* role, size_t index, const std::string& group) {
  return ("kr:" + std::string(role) + ":" + std::to_string(index) + ":" + group).substr(0, kMaxThreadName);
}

// With `threads`, each worker enters its thread in its slot as it starts.
void startWorkers(TaskQueue* queue, const char* role, size_t count, const std::string& group,
                  std::vector<std::unique_ptr<TaskWorker>>* workers, std::vector<ThreadToken>* threads = nullptr) {
  if (threads) threads->assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    std::function<void()> onStart;
    if (threads) onStart = [slot = &(*threads)[i]] { *slot = ThisThreadToken(); };
    auto worker = std::make_unique<TaskWorker>(queue, workerName(role, i, group), nullptr, std::move(onStart));
    worker->Start();
    workers->push_back(std::move(worker));
  }
}

}  // namespace

std::mutex ThreadPool::mutex;
std::atomic<uint64_t> ThreadPool::numThreads{0};

std::unordered_map<std::string, std::weak_ptr<ThreadPool>>& ThreadPool::registry() {
  static auto* pools = new std::unordered_map<std::string, std::weak_ptr<ThreadPool>>();
  return *pools;
}

Status ThreadPool::Create(const std::string& name, size_t numFlushers, size_t numCompactors,
                          std::shared_ptr<ThreadPool>* pool) {
  if (numFlushers < 1) {
    return Status(Status::Invalid, "NumFlushers must be at least 1, got " + std::to_string(numFlushers));
  }
  if (numCompactors < 1) {
    return Status(Status::Invalid, "NumCompactors must be at least 1, got " + std::to_string(numCompactors));
  }
  std::shared_ptr<ThreadPool> result;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto& pools = registry();
    auto found = pools.find(name);
    if (found != pools.end()) result = found->second.lock();
    if (result == nullptr) {
      result.reset(new ThreadPool(name, numFlushers, numCompactors));
      pools[name] = result;
      numThreads += numFlushers + numCompactors;
    }
  }
  // Outside the lock: replacing the caller's old pointer may release the last
  // reference to a pool, whose destructor takes the lock.
  *pool = std::move(result);
  return Status();
}

ThreadPool::ThreadPool(std::string name, size_t numFlushers, size_t numCompactors) : name(std::move(name)) {
  startWorkers(&flusherQueue, "flusher", numFlushers, this->name, &flushers);
  startWorkers(&compactorQueue, "compactor", numCompactors, this->name, &compactors, &compactorThreads);
  compactorThreadSet = std::make_shared<const WaitForGraph::Workers>(compactorThreads);
}

ThreadPool::~ThreadPool() {
  std::lock_guard<std::mutex> lock(mutex);
  flusherQueue.Close();
  for (auto& worker : flushers) worker->Shutdown();
  compactorQueue.Close();
  for (auto& worker : compactors) worker->Shutdown();
  numThreads -= flushers.size() + compactors.size();
  // A Create that ran after our last reference went may have registered a new pool of
  // the group; only an expired entry is ours to remove.
  auto& pools = registry();
  auto found = pools.find(name);
  if (found != pools.end() && found->second.expired()) pools.erase(found);
}

}  // namespace krill
