#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "krill/krill_impl.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"
#include "util/common.h"

namespace krill {
namespace {

// A holder of the kvstore being deleted may still look its id up: the deletion waits
// for it without holding the id's lock.
TEST(KVStoreRegistryConcurrent, DeleteWaitsForHoldersWithoutBlockingLookups) {
  test::TempDir dir;
  Krill krill(test::engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  Krill::Impl& impl = KrillTestAccess::Impl(krill);
  ASSERT_TRUE(krill.CreateKVStore(7, 1).IsOK());
  std::shared_ptr<KVStore> held = impl.getKVStore(7).second;

  Status deleted;
  std::thread deleter([&] { deleted = krill.DeleteKVStore(7, 1); });
  auto pending = [&] {
    std::lock_guard<std::shared_timed_mutex> lock(impl.kvstoreTableLock);
    return impl.pendingDeletes.contains(Krill::Impl::KVStoreKey{7, 1});
  };
  while (!pending()) std::this_thread::yield();

  EXPECT_FALSE(krill.KVStoreExists(7));
  EXPECT_EQ(krill.CreateKVStore(7, 1).String(),
            "Exists: KVStore ID:kvstore-7/rev-000000001 is being deleted;Unable to CreateKVStore");
  ASSERT_TRUE(krill.CreateKVStore(7, 2).IsOK());
  EXPECT_TRUE(Exists(dir.File("kvstore-7/rev-000000001")));

  held.reset();
  deleter.join();
  EXPECT_TRUE(deleted.IsOK()) << deleted.String();
  EXPECT_FALSE(Exists(dir.File("kvstore-7/rev-000000001")));
  EXPECT_EQ(krill.GetKVStoreRevision(7), 2u);
  EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace krill
