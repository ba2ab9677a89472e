#pragma once

#include "libkrill/slice.h"
#include "libkrill/stats.h"
#include "libkrill/status.h"
#include "lsm/common.h"

namespace krill {

// The one cursor through which every ordered source of key/value pairs is read: blocks,
// table files, memory tables, merges of these and the versioned-key adaptor.
//
// An iterator is used by one thread at a time. Slices returned by GetKey and GetValue
// stay valid until the iterator moves or is destroyed, and are meaningful only while
// Valid() is true.
class Iterator {
 public:
  Iterator() = default;
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  virtual void SeekFirst() = 0;
  // Positions on the first pair whose key is not below `key` under the iterator's
  // comparator (block iterators and the versioned-key adaptor have their own rules).
  virtual void Seek(const Slice& key) = 0;
  // Positioned on a pair and no error met.
  virtual bool Valid() = 0;
  virtual void Next() = 0;
  virtual Slice GetKey() = 0;
  virtual Slice GetValue() = 0;
  // OK, or the first error met.
  virtual Status GetStatus() = 0;
  virtual ~Iterator() = default;
  // A point-lookup positioning that may confine the iterator to one block; only table
  // iterators act on it.
  virtual void Find(const Slice& key, ReadBuffer* buf) {
    (void)key;
    (void)buf;
  }
  // Whether blocks read from now on may enter the block cache; only table iterators
  // act on it.
  virtual void SetCachingMode(bool cache) { (void)cache; }

  // Table reads made by this iterator; composite readers read it directly.
  ReaderStats Stats;
};

}  // namespace krill
