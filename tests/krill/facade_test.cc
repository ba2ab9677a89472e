// The public boundary: what a host meets when it gets the calling order wrong or the
// engine meets something it cannot handle. No call may crash, throw or hang.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krill/krill_impl.h"
#include "krill/value.h"
#include "libkrill/krill.h"
#include "support/directory_image.h"
#include "support/fault_file.h"
#include "support/temp_dir.h"
#include "tests/krill/krill_test_util.h"

namespace krill {
namespace {

using test::engineConfig;
using test::metaOf;

// What a call that answers a value and no Status gave: Invalid "Krill is not open ..."
// when it is the documented safe answer, so that the table checks every method alike.
Status safeAnswer(bool isSafe) {
  return isSafe ? Status(Status::Invalid, "Krill is not open (safe answer)")
                : Status(Status::Error, "not the safe answer");
}

struct PublicCall {
  const char* name;
  std::function<Status(Krill&)> call;
};

std::vector<PublicCall> everyPublicCall() {
  const Slice key("k");
  return {
      {"CreateKVStore", [](Krill& k) { return k.CreateKVStore(0, 1); }},
      {"KVStoreExists", [](Krill& k) { return safeAnswer(!k.KVStoreExists(0)); }},
      {"GetKVStoreRevision", [](Krill& k) { return safeAnswer(k.GetKVStoreRevision(0) == 0); }},
      {"GetKVStoreList", [](Krill& k) { return safeAnswer(k.GetKVStoreList().empty()); }},
      {"SoftDeleteKVStore",
       [](Krill& k) {
         auto [s, revision] = k.SoftDeleteKVStore(0);
         EXPECT_EQ(revision, 0u);
         return s;
       }},
      {"DeleteKVStore", [](Krill& k) { return k.DeleteKVStore(0, 1); }},
      {"NewCommitBatch",
       [](Krill& k) {
         std::unique_ptr<Krill::CommitBatch> batch;
         Status s = k.NewCommitBatch(0, batch, 1);
         EXPECT_EQ(batch, nullptr);
         return s;
       }},
      {"ExecuteCommitBatch", [](Krill& k) { return k.ExecuteCommitBatch(nullptr); }},
      {"AbortCommitBatch", [](Krill& k) { return k.AbortCommitBatch(nullptr, false); }},
      {"Get",
       [key](Krill& k) {
         Krill::FetchBuffer keyBuf, seqBuf;
         Slice meta, value;
         bool found = true;
         Status s = k.Get(0, key, keyBuf, seqBuf, meta, value, found);
         EXPECT_FALSE(found);
         return s;
       }},
      {"Get at snapshots",
       [key](Krill& k) {
         Krill::FetchBuffer keyBuf, seqBuf;
         Slice meta, value;
         bool found = true;
         Status s = k.Get(0, key, nullptr, nullptr, keyBuf, seqBuf, meta, value, found, nullptr);
         EXPECT_FALSE(found);
         return s;
       }},
      {"KeyExists",
       [key](Krill& k) {
         Krill::FetchBuffer buf;
         Slice meta;
         bool found = false;
         return k.KeyExists(0, key, buf, meta, found);
       }},
      {"GetLocal",
       [key](Krill& k) {
         Krill::FetchBuffer buf;
         Slice value;
         bool found = false;
         return k.GetLocal(0, key, buf, value, found);
       }},
      {"GetAllLocal", [](Krill& k) { return k.GetAllLocal(0, [](Slice&, Slice&) { ADD_FAILURE(); }); }},
      {"GetRange",
       [](Krill& k) {
         return k.GetRange(0, Slice(), Slice(), [](Slice&, Slice&, Slice&) { ADD_FAILURE(); }, true, 0);
       }},
      {"GetMaxSeqno",
       [](Krill& k) {
         uint64_t seqno = 0;
         return k.GetMaxSeqno(0, seqno);
       }},
      {"NewSeqIterator", [](Krill& k) { return safeAnswer(k.NewSeqIterator(0) == nullptr); }},
      {"SyncCommitBatches", [](Krill& k) { return k.SyncCommitBatches(true); }},
      {"Sync", [](Krill& k) { return k.Sync(); }},
      {"NewPersistentSnapshot", [](Krill& k) { return k.NewPersistentSnapshot(0); }},
      {"GetRollbackPoint",
       [](Krill& k) {
         bool found = true;
         Krill::CommitPoint point;
         Status s = k.GetRollbackPoint(0, 1, found, point);
         EXPECT_FALSE(found);
         return s;
       }},
      {"Rollback", [](Krill& k) { return k.Rollback(0, 1, nullptr); }},
      {"CompactKVStore", [](Krill& k) { return k.CompactKVStore(0, Krill::StoreType::KeyIndex); }},
      {"UpdatePurgeSeqno", [](Krill& k) { return k.UpdatePurgeSeqno(0, 1); }},
      {"PurgeKVStore", [](Krill& k) { return k.PurgeKVStore(0, true); }},
      {"PurgeKVStore of a range", [key](Krill& k) { return k.PurgeKVStore(0, key, key, nullptr, true); }},
      {"GetStats",
       [](Krill& k) {
         Krill::KrillStats stats;
         stats.NGets = 7;
         k.GetStats(stats);
         return safeAnswer(stats.NGets == 0 && stats.MemoryQuota == 0);
       }},
      {"GetKVStoreStats", [](Krill& k) { return safeAnswer(k.GetKVStoreStats(0).is_null()); }},
  };
}

struct NotOpenCase {
  const char* name;
  // Makes the instance; a failed Open is part of making it.
  std::function<std::unique_ptr<Krill>(const test::TempDir&)> make;
  const char* wantMessage;
  // What a later Open answers: OK for an instance never opened.
  const char* wantOpen;
};

TEST(KrillNotOpen, EveryPublicMethodIsRefusedWithoutACrash) {
  const std::vector<NotOpenCase> cases = {
      {"never opened", [](const test::TempDir& dir) { return std::make_unique<Krill>(engineConfig(dir.Path())); },
       "Krill is not open: call Open first", ""},
      {"open refused before the log exists",
       [](const test::TempDir& dir) {
         // Kvstore directories without the instance's configuration file.
         std::filesystem::create_directories(dir.File("kvstore-0/rev-000000001"));
         auto krill = std::make_unique<Krill>(engineConfig(dir.Path()));
         EXPECT_EQ(krill->Open().ErrorCode(), Status::NotFound);
         return krill;
       },
       "Krill is not open: its Open failed", "Krill is already open"},
      {"open refused without GetSeqNum",
       [](const test::TempDir& dir) {
         Krill::Config config = engineConfig(dir.Path());
         config.GetSeqNum = nullptr;
         auto krill = std::make_unique<Krill>(config);
         EXPECT_EQ(krill->Open().ErrorCode(), Status::Invalid);
         return krill;
       },
       "Krill is not open: its Open failed", "Krill is already open"},
  };
  for (const NotOpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::unique_ptr<Krill> krill = c.make(dir);
    for (const PublicCall& call : everyPublicCall()) {
      SCOPED_TRACE(call.name);
      const Status s = call.call(*krill);
      EXPECT_EQ(s.ErrorCode(), Status::Invalid) << s;
      if (s.Message().find("safe answer") == std::string::npos) {
        EXPECT_EQ(s.Message(), c.wantMessage);
      }
    }
    // A quota may be set before Open; it changes no state Open needs.
    krill->SetMemoryQuota(1u << 20);
    EXPECT_EQ(krill->Open().Message(), c.wantOpen);
  }
}

TEST(KrillNotOpen, ARefusedSecondOpenLeavesTheInstanceOpen) {
  test::TempDir dir;
  Krill krill(engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  EXPECT_EQ(krill.Open().Message(), "Krill is already open");
  EXPECT_TRUE(krill.CreateKVStore(0, 1).IsOK());
  EXPECT_TRUE(krill.Sync().IsOK());
}

// ---- Settings Open refuses ------------------------------------------------------------

TEST(KrillOpen, RefusesSettingsThatWouldFailAtTheFirstUse) {
  struct Case {
    const char* name;
    std::function<void(Krill::Config&)> change;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no path", [](Krill::Config& c) { c.Path.clear(); }, "Krill::Open: Config::Path is empty"},
      {"no GetSeqNum", [](Krill::Config& c) { c.GetSeqNum = nullptr; }, "Krill::Open: Config::GetSeqNum is not set"},
      {"no GetSeqNum, read-only",
       [](Krill::Config& c) {
         c.GetSeqNum = nullptr;
         c.ReadOnly = true;
       },
       "Krill::Open: Config::GetSeqNum is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Krill::Config config = engineConfig(dir.File("db"));
    c.change(config);
    Krill krill(config);
    const Status s = krill.Open();
    EXPECT_EQ(s.ErrorCode(), Status::Invalid);
    EXPECT_EQ(s.Message(), c.want);
    // Refused before anything was written.
    EXPECT_FALSE(std::filesystem::exists(dir.File("db")));
  }
}

TEST(KrillOpen, ADirectoryThatCannotBeMadeIsAStatus) {
  test::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  for (const std::string& path : {dir.File("file"), dir.File("file/below")}) {
    SCOPED_TRACE(path);
    Krill krill(engineConfig(path));
    Status s;
    EXPECT_NO_THROW(s = krill.Open());
    // A failing system call, not a setting the host got wrong.
    EXPECT_EQ(s.ErrorCode(), Status::IOError) << s;
    EXPECT_EQ(s.Message().rfind("Error attempting to mkdirp:" + path + " ", 0), 0u) << s;
  }
}

// ---- Exceptions from inside the engine ---------------------------------------------------

TEST(KrillBoundary, AKVStoreDirectoryBlockedByAFileIsAStatus) {
  test::TempDir dir;
  Krill krill(engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  std::ofstream(dir.File("kvstore-3")) << "x";
  Status s;
  EXPECT_NO_THROW(s = krill.CreateKVStore(3, 1));
  EXPECT_EQ(s.ErrorCode(), Status::IOError) << s;
  std::unique_ptr<Krill::CommitBatch> batch;
  EXPECT_NO_THROW(s = krill.NewCommitBatch(3, batch, 1));
  EXPECT_EQ(s.ErrorCode(), Status::IOError) << s;
  // The instance goes on serving the other kvstores.
  ASSERT_TRUE(krill.NewCommitBatch(4, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("a", metaOf(1), "v").IsOK());
  ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  EXPECT_TRUE(krill.Sync().IsOK());
}

// Asking whether the replaced document was a tombstone needs IsTombstone, not set here:
// Invalid whatever the key holds, with no output written and nothing of the write
// applied, so the batch stays good to execute.
TEST(KrillBoundary, AMissingCallbackIsInvalid) {
  // What key "a" holds before the refused Set: nothing, a committed document (number
  // 1), or a document written earlier in the batch (number 1).
  enum class Before { Nothing, Committed, EarlierInBatch };
  struct Case {
    const char* name;
    Before before;
  };
  const std::vector<Case> cases = {
      {"a new key", Before::Nothing},
      {"a committed key", Before::Committed},
      {"a key set earlier in the batch", Before::EarlierInBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Krill krill(engineConfig(dir.Path()));
    ASSERT_TRUE(krill.Open().IsOK());
    if (c.before == Before::Committed) {
      ASSERT_TRUE(test::commitOne(krill, 0, "a", "before").IsOK());
    }
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
    if (c.before == Before::EarlierInBatch) {
      ASSERT_TRUE(batch->Set("a", metaOf(1), "before").IsOK());
    }
    const uint64_t seqno = 2;
    uint64_t maxBefore = 0;
    ASSERT_TRUE(krill.GetMaxSeqno(0, maxBefore).IsOK());

    bool found = true;
    bool isTombstone = true;
    Status s;
    EXPECT_NO_THROW(s = batch->Set("a", metaOf(seqno), "refused", &found, &isTombstone));
    EXPECT_EQ(s.ErrorCode(), Status::Invalid) << s;
    EXPECT_NE(s.Message().find("Krill::CommitBatch::Set"), std::string::npos) << s;
    EXPECT_NE(s.Message().find("Config::IsTombstone"), std::string::npos) << s;
    EXPECT_TRUE(found);
    EXPECT_TRUE(isTombstone);
    uint64_t maxAfter = 0;
    ASSERT_TRUE(krill.GetMaxSeqno(0, maxAfter).IsOK());
    EXPECT_EQ(maxAfter, maxBefore);

    // The refused number is still free, and the key holds what it held.
    ASSERT_TRUE(batch->Set("b", metaOf(seqno), "v").IsOK());
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
    test::Documents documents;
    ASSERT_TRUE(test::documentsOf(krill, 0, documents).IsOK());
    EXPECT_EQ(documents.count("b"), 1u);
    if (c.before == Before::Nothing) {
      EXPECT_EQ(documents.count("a"), 0u);
    } else {
      ASSERT_EQ(documents.count("a"), 1u);
      EXPECT_EQ(documents["a"], std::make_pair(uint64_t{1}, std::string("before")));
    }
  }
}

TEST(KrillBoundary, ExecutingABatchThatIsNotOpenIsInvalid) {
  test::TempDir dir;
  Krill krill(engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  EXPECT_EQ(krill.ExecuteCommitBatch(nullptr).ErrorCode(), Status::Invalid);
  // The failed execution did not keep the commit lock.
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
  EXPECT_TRUE(krill.AbortCommitBatch(std::move(batch), false).IsOK());
}

TEST(KrillBoundary, IndexesThatDisagreeEndAScanWithCorruption) {
  test::TempDir dir;
  Krill krill(engineConfig(dir.Path()));
  ASSERT_TRUE(krill.Open().IsOK());
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("a", metaOf(5), "v").IsOK());
  ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  // The key index is made to name an older version than the sequence index holds.
  auto [found, kvstore] = KrillTestAccess::Impl(krill).getKVStore(0);
  ASSERT_TRUE(found.IsOK());
  ASSERT_TRUE(kvstore->BeginTxn().IsOK());
  std::string record;
  encodeKeyIndexValue(record, metaOf(3), "v", true);
  ASSERT_TRUE(kvstore->keyIndex->Do(Operation::Update, "a", Slice(record)).IsOK());
  kvstore->EndTxn();
  kvstore->CreateSnapshot();

  std::unique_ptr<Krill::SeqIterator> it = krill.NewSeqIterator(0);
  ASSERT_NE(it, nullptr);
  it->Seek(4, UINT64_MAX);
  bool valid = true;
  EXPECT_NO_THROW(valid = it->Valid());
  EXPECT_FALSE(valid);
  EXPECT_EQ(it->GetStatus().ErrorCode(), Status::Corruption);
  EXPECT_NE(it->GetStatus().Message().find("found keyIndex seqno < seqIndex seqno (3 < 5)"), std::string::npos)
      << it->GetStatus();
  // Next on a failed scan is harmless; a new Seek starts over.
  it->Next();
  it->Seek(6, UINT64_MAX);
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetStatus().IsOK());
}

TEST(KrillBoundary, AnExceptionFromAHostCallbackIsTheHostsNamedFailure) {
  test::TempDir dir;
  test::CapturedLog log;
  Krill::Config config = engineConfig(dir.Path());
  config.ExternalSpdLogger = log.logger;
  // Metadata beginning with '!' makes the host's GetSeqNum throw.
  config.GetSeqNum = [read = config.GetSeqNum](const Slice& meta) {
    if (meta.size > 0 && meta.data[0] == '!') throw std::runtime_error("bad metadata");
    return read(meta);
  };
  Krill krill(config);
  ASSERT_TRUE(krill.Open().IsOK());
  auto commit = [&krill](uint64_t seqno) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set("k" + std::to_string(seqno), metaOf(seqno), "v").IsOK());
    ASSERT_TRUE(batch->SetLocal("local", "v").IsOK());
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
  };
  commit(1);
  ASSERT_TRUE(krill.NewPersistentSnapshot(0).IsOK());
  commit(2);

  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* want;
  };
  auto range = [&krill](std::function<void(Slice&, Slice&, Slice&)> callback) {
    return krill.GetRange(0, Slice(), Slice(), std::move(callback), true, 0);
  };
  const std::vector<Case> cases = {
      {"GetRange callback", [&] { return range([](Slice&, Slice&, Slice&) { throw std::runtime_error("boom"); }); },
       "Krill::GetRange: the GetRange callback threw: boom"},
      {"GetRange callback throwing no std::exception",
       [&] { return range([](Slice&, Slice&, Slice&) { throw 42; }); },
       "Krill::GetRange: the GetRange callback threw: an exception that is not a std::exception"},
      {"GetAllLocal callback",
       [&] { return krill.GetAllLocal(0, [](Slice&, Slice&) { throw std::runtime_error("boom"); }); },
       "Krill::GetAllLocal: the GetAllLocal callback threw: boom"},
      {"GetSeqNum while writing",
       [&] {
         std::unique_ptr<Krill::CommitBatch> batch;
         EXPECT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
         Status s = batch->Set("x", "!", "v");
         EXPECT_TRUE(krill.AbortCommitBatch(std::move(batch), false).IsOK());
         return s;
       },
       "Krill::CommitBatch::Set: Config::GetSeqNum threw: bad metadata"},
      // The rollback is done all the same; the callback failure is the answer.
      {"RollbackCallback",
       [&] {
         return krill.Rollback(0, 1,
                               [](const Slice&, uint64_t, std::shared_ptr<Snapshot>&, std::shared_ptr<Snapshot>&) {
                                 throw std::runtime_error("boom");
                               });
       },
       "Krill::Rollback: the RollbackCallback threw: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s;
    EXPECT_NO_THROW(s = c.call());
    // The host's own failure: not damaged data, not a wrong argument.
    EXPECT_EQ(s.ErrorCode(), Status::Error);
    EXPECT_EQ(s.Message(), c.want);
    EXPECT_NE(log.Text().find(std::string("[critical] ") + c.want), std::string::npos) << log.Text();
  }
  EXPECT_EQ(log.Text().find("[error]"), std::string::npos) << log.Text();
}

// A file the system will not open for want of handles is a failing system call: the
// open says so, and the files stay for a later try.
TEST(KrillBoundary, TooManyOpenFilesIsAnIOErrorAndRemovesNothing) {
  test::TempDir dir;
  auto injector = std::make_shared<test::FaultInjector>();
  Krill::Config config = engineConfig(dir.Path());
  config.FileConstructor = test::FaultFileConstructor(injector);
  {
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill.NewCommitBatch(0, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set("a", metaOf(1), "v").IsOK());
    ASSERT_TRUE(krill.ExecuteCommitBatch(std::move(batch)).IsOK());
    ASSERT_TRUE(krill.Sync().IsOK());
  }
  const Status tooManyOpenFiles(Status::TooManyOpenFiles, "open: Too many open files");
  for (const char* files : {"sstable.", "state."}) {
    SCOPED_TRACE(files);
    {
      injector->Clear();
      injector->OnlyPaths(files);
      injector->FailAlways(test::FaultInjector::Op::Open, tooManyOpenFiles);
      Krill krill(config);
      const Status s = krill.Open();
      EXPECT_EQ(s.ErrorCode(), Status::IOError) << s;
      EXPECT_NE(s.Message().find("Too many open files"), std::string::npos) << s;
    }
    injector->Clear();
    Krill krill(config);
    ASSERT_TRUE(krill.Open().IsOK());
    Krill::FetchBuffer keyBuf, seqBuf;
    Slice meta, value;
    bool found = false;
    ASSERT_TRUE(krill.Get(0, "a", keyBuf, seqBuf, meta, value, found).IsOK());
    EXPECT_TRUE(found);
  }
}

// ---- A read-only instance ------------------------------------------------------------------

// Kvstore 1 (one document, synced) is open in the reader; kvstore 3's trees are on disk,
// made by a writer after the reader opened; kvstore 5 has nothing. Every writing call,
// whichever of them it names, is refused with ReadOnly, and neither the disk nor what
// the reader shows changes.
TEST(KrillReadOnly, EveryWritingCallAnswersReadOnlyAndChangesNothing) {
  test::TempDir dir;
  {
    Krill writer(engineConfig(dir.Path()));
    ASSERT_TRUE(writer.Open().IsOK());
    ASSERT_TRUE(test::commitOne(writer, 1, "a", "v").IsOK());
    ASSERT_TRUE(writer.NewPersistentSnapshot(1).IsOK());
    ASSERT_TRUE(writer.Sync().IsOK());
  }
  Krill::Config config = engineConfig(dir.Path());
  config.ReadOnly = true;
  Krill reader(config);
  ASSERT_TRUE(reader.Open().IsOK());
  {
    Krill writer(engineConfig(dir.Path()));
    ASSERT_TRUE(writer.Open().IsOK());
    ASSERT_TRUE(writer.CreateKVStore(3, 1).IsOK());
    ASSERT_TRUE(writer.Sync().IsOK());
  }
  ASSERT_TRUE(std::filesystem::exists(dir.File("kvstore-3/rev-000000001/keyIndex/config.json")));
  const auto before = test::DirectoryImage(dir.Path());

  struct Call {
    std::string name;
    std::function<Status()> call;
  };
  std::vector<Call> calls;
  for (uint16_t id : {1, 3, 5}) {
    auto add = [&calls, id](const std::string& name, std::function<Status()> call) {
      calls.push_back({name + " of kvstore " + std::to_string(id), std::move(call)});
    };
    add("CreateKVStore at revision 1", [&reader, id] { return reader.CreateKVStore(id, 1); });
    add("CreateKVStore at revision 2", [&reader, id] { return reader.CreateKVStore(id, 2); });
    add("SoftDeleteKVStore", [&reader, id] { return reader.SoftDeleteKVStore(id).first; });
    add("DeleteKVStore", [&reader, id] { return reader.DeleteKVStore(id, 1); });
    add("NewCommitBatch", [&reader, id] {
      std::unique_ptr<Krill::CommitBatch> batch;
      Status s = reader.NewCommitBatch(id, batch, 1);
      EXPECT_EQ(batch, nullptr);
      return s;
    });
    add("NewPersistentSnapshot", [&reader, id] { return reader.NewPersistentSnapshot(id); });
    add("Rollback", [&reader, id] { return reader.Rollback(id, 0, nullptr); });
    for (Krill::StoreType type :
         {Krill::StoreType::KeyIndex, Krill::StoreType::SeqIndex, Krill::StoreType::LocalIndex}) {
      add("CompactKVStore", [&reader, id, type] { return reader.CompactKVStore(id, type); });
    }
    add("UpdatePurgeSeqno", [&reader, id] { return reader.UpdatePurgeSeqno(id, 10); });
    add("PurgeKVStore", [&reader, id] { return reader.PurgeKVStore(id, true); });
    add("PurgeKVStore of a range", [&reader, id] { return reader.PurgeKVStore(id, "a", "z", nullptr, true); });
  }
  // No batch can be opened here, so a batch's own writes (Set, Delete, SetLocal,
  // DeleteLocal) never reach a read-only instance; executing anything is refused.
  calls.push_back({"ExecuteCommitBatch", [&reader] { return reader.ExecuteCommitBatch(nullptr); }});
  calls.push_back({"SyncCommitBatches", [&reader] { return reader.SyncCommitBatches(false); }});
  calls.push_back({"SyncCommitBatches forced", [&reader] { return reader.SyncCommitBatches(true); }});
  calls.push_back({"Sync", [&reader] { return reader.Sync(); }});

  for (const Call& c : calls) {
    const Status s = c.call();
    EXPECT_EQ(s.ErrorCode(), Status::ReadOnly) << c.name << ": " << s;
  }
  // Dropping a batch writes nothing: there is none to drop.
  EXPECT_TRUE(reader.AbortCommitBatch(nullptr, false).IsOK());

  EXPECT_EQ(reader.GetKVStoreList(), (std::vector<uint16_t>{1}));
  test::Documents documents;
  ASSERT_TRUE(test::documentsOf(reader, 1, documents).IsOK());
  EXPECT_EQ(documents, (test::Documents{{"a", {1, "v"}}}));
  EXPECT_EQ(test::ImageDifference(before, test::DirectoryImage(dir.Path())), "");
}

// ---- Waits on what the calling thread itself holds --------------------------------------

// Kvstores 1 and 2 with one document each, a commit point of each, and kvstore 1's
// below its newest document, so that every call below has work to do.
class OwnHoldingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krill = std::make_unique<Krill>(engineConfig(dir.Path()));
    ASSERT_TRUE(krill->Open().IsOK());
    commit(1, "a", 1);
    commit(2, "a", 1);
    ASSERT_TRUE(krill->NewPersistentSnapshot(1).IsOK());
    ASSERT_TRUE(krill->NewPersistentSnapshot(2).IsOK());
    commit(1, "b", 2);
  }
  void commit(uint16_t id, const char* key, uint64_t seqno) {
    std::unique_ptr<Krill::CommitBatch> batch;
    ASSERT_TRUE(krill->NewCommitBatch(id, batch, 1).IsOK());
    ASSERT_TRUE(batch->Set(key, metaOf(seqno), "v").IsOK());
    ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  }

  struct RefusedCall {
    const char* name;
    std::function<Status(Krill&)> call;
    std::string want;
  };
  // The refusal of a call whose wait is for `held`, which this thread holds.
  static std::string refusedFor(const std::string& held) {
    return " would wait for ever, so it is refused: it waits for " + held +
           ", held by this thread; end what this thread holds, then call again";
  }
  static void expectRefused(Krill& krill, const std::vector<RefusedCall>& calls) {
    for (const RefusedCall& c : calls) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.call(krill).String(), "Invalid: " + c.want);
    }
  }

  test::TempDir dir;
  std::unique_ptr<Krill> krill;
};

TEST_F(OwnHoldingsTest, TheThreadHoldingTheOpenBatchIsRefusedWhatWouldWaitForIt) {
  const std::string release = ": this thread still holds an open batch; execute or abort it first";
  const std::vector<RefusedCall> calls = {
      {"SyncCommitBatches", [](Krill& k) { return k.SyncCommitBatches(true); }, "Krill::SyncCommitBatches" + release},
      {"Sync", [](Krill& k) { return k.Sync(); }, "Krill::Sync" + release},
      {"NewPersistentSnapshot", [](Krill& k) { return k.NewPersistentSnapshot(1); },
       "Krill::NewPersistentSnapshot" + release},
      {"Rollback", [](Krill& k) { return k.Rollback(1, 1, nullptr); }, "Krill::Rollback" + release},
      {"NewCommitBatch",
       [](Krill& k) {
         std::unique_ptr<Krill::CommitBatch> second;
         return k.NewCommitBatch(2, second, 1);
       },
       "Krill::NewCommitBatch" + release},
      {"DeleteKVStore of the batch's kvstore", [](Krill& k) { return k.DeleteKVStore(1, 1); },
       "Krill::DeleteKVStore" + refusedFor("the open batch on kvstore-1/rev-000000001")},
  };
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->Set("c", metaOf(3), "v").IsOK());
  expectRefused(*krill, calls);
  // Nothing changed, and what waits for nothing this thread holds goes on.
  EXPECT_TRUE(krill->KVStoreExists(1));
  EXPECT_TRUE(krill->DeleteKVStore(2, 1).IsOK());
  ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  EXPECT_TRUE(krill->Sync().IsOK());
  EXPECT_TRUE(krill->Rollback(1, 1, nullptr).IsOK());
  EXPECT_TRUE(krill->DeleteKVStore(1, 1).IsOK());
}

TEST_F(OwnHoldingsTest, TheThreadHoldingAnIteratorIsRefusedWhatWouldWaitForIt) {
  const std::string release = refusedFor("a SeqIterator of kvstore-1/rev-000000001");
  const std::vector<RefusedCall> calls = {
      {"DeleteKVStore", [](Krill& k) { return k.DeleteKVStore(1, 1); }, "Krill::DeleteKVStore" + release},
      {"Rollback", [](Krill& k) { return k.Rollback(1, 1, nullptr); }, "Krill::Rollback" + release},
  };
  for (const bool positioned : {false, true}) {
    SCOPED_TRACE(positioned ? "positioned" : "never positioned");
    std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(1);
    ASSERT_NE(it, nullptr);
    if (positioned) {
      it->Seek(0, UINT64_MAX);
      ASSERT_TRUE(it->Valid());
    }
    expectRefused(*krill, calls);
    EXPECT_TRUE(krill->KVStoreExists(1));
    if (positioned) {
      EXPECT_TRUE(it->Valid());
    }
  }
  // An iterator of another kvstore holds nothing of this one.
  std::unique_ptr<Krill::SeqIterator> other = krill->NewSeqIterator(2);
  EXPECT_TRUE(krill->Rollback(1, 1, nullptr).IsOK());
  // Soft-deleted first, the kvstore is still waited for through its iterator.
  std::unique_ptr<Krill::SeqIterator> it = krill->NewSeqIterator(1);
  ASSERT_TRUE(krill->SoftDeleteKVStore(1).first.IsOK());
  expectRefused(*krill, {calls[0]});
  it.reset();
  EXPECT_TRUE(krill->DeleteKVStore(1, 1).IsOK());
}

// An iterator a RollbackCallback makes reads the commit point's tables, not the memory
// tables the rollback waits for: kept past the callback, it holds nothing the rollback
// would wait for on its own thread.
TEST_F(OwnHoldingsTest, AnIteratorKeptFromTheRollbackCallbackIsNotWaitedFor) {
  std::unique_ptr<Krill::SeqIterator> kept;
  const Status s = krill->Rollback(1, 1, [&](const Slice&, uint64_t, std::shared_ptr<Snapshot>&,
                                             std::shared_ptr<Snapshot>&) { kept = krill->NewSeqIterator(1); });
  ASSERT_TRUE(s.IsOK()) << s.String();
  ASSERT_NE(kept, nullptr);
  kept.reset();
  uint64_t maxSeqno = 0;
  ASSERT_TRUE(krill->GetMaxSeqno(1, maxSeqno).IsOK());
  EXPECT_EQ(maxSeqno, 1u);
  commit(1, "c", 2);
}

// A scan's callback runs while the scan holds its kvstore: what would wait for that
// kvstore is refused from inside it, and goes on once the scan has returned.
TEST_F(OwnHoldingsTest, AScanCallbackIsRefusedWhatWouldWaitForItsScan) {
  std::unique_ptr<Krill::CommitBatch> batch;
  ASSERT_TRUE(krill->NewCommitBatch(1, batch, 1).IsOK());
  ASSERT_TRUE(batch->SetLocal("local", "v").IsOK());
  ASSERT_TRUE(krill->ExecuteCommitBatch(std::move(batch)).IsOK());
  const std::string inside = refusedFor("a GetRange or GetAllLocal scan of kvstore-1/rev-000000001 (in its callback)");
  const std::vector<RefusedCall> calls = {
      {"DeleteKVStore", [](Krill& k) { return k.DeleteKVStore(1, 1); }, "Krill::DeleteKVStore" + inside},
      {"Rollback", [](Krill& k) { return k.Rollback(1, 1, nullptr); }, "Krill::Rollback" + inside},
  };
  int called = 0;
  ASSERT_TRUE(krill
                  ->GetRange(1, Slice(), Slice(),
                             [&](Slice&, Slice&, Slice&) {
                               ++called;
                               expectRefused(*krill, calls);
                               // Another kvstore's scan holds nothing of this one.
                               EXPECT_TRUE(krill->Rollback(2, 1, nullptr).IsOK());
                             },
                             true, 0)
                  .IsOK());
  ASSERT_TRUE(krill->GetAllLocal(1, [&](Slice&, Slice&) {
                     ++called;
                     expectRefused(*krill, calls);
                   }).IsOK());
  EXPECT_EQ(called, 3);
  EXPECT_TRUE(krill->Rollback(1, 1, nullptr).IsOK());
  EXPECT_TRUE(krill->DeleteKVStore(1, 1).IsOK());
}

// ---- Slice ---------------------------------------------------------------------------------

TEST(SliceTest, ACStringLiteralConverts) {
  const Slice literal("key");
  EXPECT_EQ(literal.View(), "key");
  EXPECT_EQ(literal.size, 3u);
  const char* none = nullptr;
  EXPECT_EQ(Slice(none).size, 0u);
  // Where a Slice is expected, a literal is taken as it stands.
  auto size = [](const Slice& s) { return s.size; };
  EXPECT_EQ(size(""), 0u);
  EXPECT_EQ(size("abc"), 3u);
  const std::string text("a\0b", 3);
  EXPECT_EQ(Slice(text).size, 3u);
}

}  // namespace
}  // namespace krill
