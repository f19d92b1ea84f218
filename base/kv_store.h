#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct MDB_env;
struct MDB_txn;
struct MDB_cursor;

namespace base {

class KvTxn;

// One key/value entry seen through a cursor or a Get. The views point into the store's
// memory map and stay valid until the transaction ends or, in a write transaction, until the
// next change made in it.
struct KvEntry {
  std::string_view key;
  std::string_view value;
};

// Walks the entries of one bucket in byte order of their keys (nested buckets are not
// entries). Valid only inside its transaction. Not thread-safe.
class KvCursor {
 public:
  ~KvCursor();
  KvCursor(KvCursor&&) noexcept;
  KvCursor& operator=(KvCursor&&) = delete;
  KvCursor(const KvCursor&) = delete;

  // Each move returns the entry at the new position, or nothing past either end.
  std::optional<KvEntry> First();
  std::optional<KvEntry> Last();
  std::optional<KvEntry> Seek(std::string_view key);  // first key not less than `key`
  std::optional<KvEntry> Next();
  std::optional<KvEntry> Prev();

 private:
  friend class KvBucket;
  KvCursor(MDB_cursor* c, std::string entry_prefix, std::string end_key);
  std::optional<KvEntry> At(int op, std::string_view key);

  MDB_cursor* cursor_;
  std::string entry_prefix_;
  std::string end_key_;  // the first key after the bucket's entries
};

// A bucket: a named set of ordered entries, which may hold nested buckets. Bucket names are
// non-empty and free of control characters. Valid only inside its transaction; not
// thread-safe.
class KvBucket {
 public:
  std::optional<KvEntry> Get(std::string_view key) const;
  // REQUIRES: a write transaction.
  Status Put(std::string_view key, std::string_view value);
  // Deleting an absent key succeeds. REQUIRES: a write transaction.
  Status Delete(std::string_view key);

  // The bucket's next sequence number (1, 2, 3, ...). Numbers are kept in the file and never
  // given twice once their transaction commits. REQUIRES: a write transaction.
  Result<std::uint64_t> NextSequence();
  std::uint64_t Sequence() const;

  // The number of entries (nested buckets not counted); walks the bucket.
  std::size_t Count() const;
  KvCursor Cursor() const;

  std::optional<KvBucket> Bucket(std::string_view name) const;
  // REQUIRES: a write transaction.
  Result<KvBucket> CreateBucketIfNotExists(std::string_view name);

 private:
  friend class KvTxn;
  KvBucket(KvTxn* txn, std::string prefix) : txn_(txn), prefix_(std::move(prefix)) {}

  KvTxn* txn_;
  std::string prefix_;  // the encoded path of the bucket
};

// A read or write transaction, handed to the function given to View or Update.
class KvTxn {
 public:
  bool Writable() const { return writable_; }

  std::optional<KvBucket> Bucket(std::string_view name);
  // REQUIRES: a write transaction.
  Result<KvBucket> CreateBucketIfNotExists(std::string_view name);

  // A bucket path: names separated by "/", each nested in the one before.
  // BucketPath gives nothing when a bucket on the path is missing and names it in `missing`.
  std::optional<KvBucket> BucketPath(std::string_view path, std::string* missing = nullptr);
  Result<KvBucket> CreateBucketPath(std::string_view path);

 private:
  friend class KvStore;
  friend class KvBucket;
  KvTxn(MDB_txn* txn, unsigned dbi, bool writable) : txn_(txn), dbi_(dbi), writable_(writable) {}

  MDB_txn* txn_;
  unsigned dbi_;
  bool writable_;
};

// One store file, opened once per process. The file is created with mode 0600; an exclusive
// lock on it keeps other processes out for as long as the store is open.
// Thread-safe: read transactions run beside the writes. Writes from several threads share
// one commit (one disk sync): the thread that finds none running writes every change that
// waits, each in a nested transaction of its own, then commits them together; each caller
// returns once that commit is on disk.
class KvStore {
 public:
  struct Options {
    // How long to wait for another process to release the file.
    std::chrono::milliseconds lock_timeout{3000};
    // Address space reserved for the file; the file grows within it as data is written.
    std::size_t map_size = std::size_t{8} << 30;
    // Called once when the file is found locked by someone else, before waiting.
    std::function<void()> on_lock_wait;
  };

  // Opens or creates the store at `path`. On a lock not released in time the error text is
  // "timeout".
  static Result<std::unique_ptr<KvStore>> Open(const std::string& path, Options options);
  static Result<std::unique_ptr<KvStore>> Open(const std::string& path) {
    return Open(path, Options());
  }
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // Runs `fn` in a read transaction and returns its status.
  Status View(const std::function<Status(KvTxn&)>& fn) const;
  // Runs `fn` in a write transaction, committed when `fn` succeeds and discarded otherwise;
  // returns once the commit is on disk. `fn` may run on another caller's thread, while this
  // one waits; an exception out of it is thrown here. `fn` must not call Update itself.
  Status Update(const std::function<Status(KvTxn&)>& fn);

  const std::string& Path() const { return path_; }

  // For tests: the batches committed so far, and the writes waiting for a commit to start.
  std::uint64_t TEST_Commits() const;
  std::size_t TEST_Waiting() const;

 private:
  struct Writes;
  struct Write;
  KvStore(std::string path, int lock_fd, MDB_env* env, unsigned dbi);
  // Writes the batch in one transaction and commits it; sets each write's outcome. False
  // when nothing was committed.
  bool commit(const std::vector<Write*>& batch);

  std::string path_;
  int lock_fd_;
  MDB_env* env_;
  unsigned dbi_;
  std::unique_ptr<Writes> writes_;
};

}  // namespace base
