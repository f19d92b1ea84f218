#include "base/kv_store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace base {
namespace {

// Layout of the single LMDB database. A bucket's path is encoded as its names, each followed
// by a NUL byte (its prefix). Under a prefix P:
//   P \x01 key  an entry of the bucket
//   P \x02      the bucket's marker (present once the bucket exists)
//   P \x03      the bucket's sequence, 8 bytes big-endian
//   P name \0   the prefix of a nested bucket (names start at 0x20, after the tags)
constexpr char kEntryTag = '\x01';
constexpr char kMarkerTag = '\x02';
constexpr char kSequenceTag = '\x03';

MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

Error LmdbError(int rc) { return Error(mdb_strerror(rc)); }

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

std::string ChildPrefix(std::string_view parent, std::string_view name) {
  std::string p(parent);
  p.append(name);
  p.push_back('\0');
  return p;
}

std::string EncodeU64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

std::uint64_t DecodeU64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.size() != 8) return 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Takes an exclusive lock on `fd`, polling every 50 ms until `timeout` has passed.
Status LockFile(int fd, const KvStore::Options& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.lock_timeout;
  bool told = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(std::strerror(errno));
    if (!told && options.on_lock_wait) options.on_lock_wait();
    told = true;
    if (std::chrono::steady_clock::now() >= deadline) return Fail("timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// KvCursor

KvCursor::KvCursor(MDB_cursor* c, std::string entry_prefix, std::string end_key)
    : cursor_(c), entry_prefix_(std::move(entry_prefix)), end_key_(std::move(end_key)) {}

KvCursor::KvCursor(KvCursor&& o) noexcept
    : cursor_(std::exchange(o.cursor_, nullptr)),
      entry_prefix_(std::move(o.entry_prefix_)),
      end_key_(std::move(o.end_key_)) {}

KvCursor::~KvCursor() {
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
}

std::optional<KvEntry> KvCursor::At(int op, std::string_view key) {
  if (cursor_ == nullptr) return std::nullopt;
  MDB_val k = Val(key);
  MDB_val v{0, nullptr};
  if (mdb_cursor_get(cursor_, &k, &v, static_cast<MDB_cursor_op>(op)) != MDB_SUCCESS) {
    return std::nullopt;
  }
  std::string_view found = View(k);
  if (!found.starts_with(entry_prefix_)) return std::nullopt;
  return KvEntry{found.substr(entry_prefix_.size()), View(v)};
}

std::optional<KvEntry> KvCursor::First() { return Seek(""); }

std::optional<KvEntry> KvCursor::Seek(std::string_view key) {
  std::string full = entry_prefix_;
  full.append(key);
  return At(MDB_SET_RANGE, full);
}

std::optional<KvEntry> KvCursor::Last() {
  if (cursor_ == nullptr) return std::nullopt;
  MDB_val k = Val(end_key_);
  MDB_val v{0, nullptr};
  if (mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE) == MDB_SUCCESS) return At(MDB_PREV, "");
  return At(MDB_LAST, "");
}

std::optional<KvEntry> KvCursor::Next() { return At(MDB_NEXT, ""); }
std::optional<KvEntry> KvCursor::Prev() { return At(MDB_PREV, ""); }

// KvBucket

std::optional<KvEntry> KvBucket::Get(std::string_view key) const {
  std::string full = prefix_ + kEntryTag;
  full.append(key);
  MDB_val k = Val(full);
  MDB_val v{0, nullptr};
  if (mdb_get(txn_->txn_, txn_->dbi_, &k, &v) != MDB_SUCCESS) return std::nullopt;
  return KvEntry{key, View(v)};
}

Status KvBucket::Put(std::string_view key, std::string_view value) {
  if (!txn_->writable_) return Fail("transaction is read-only");
  std::string full = prefix_ + kEntryTag;
  full.append(key);
  MDB_val k = Val(full);
  MDB_val v = Val(value);
  if (int rc = mdb_put(txn_->txn_, txn_->dbi_, &k, &v, 0); rc != MDB_SUCCESS) {
    return tl::unexpected(LmdbError(rc));
  }
  return Ok();
}

Status KvBucket::Delete(std::string_view key) {
  if (!txn_->writable_) return Fail("transaction is read-only");
  std::string full = prefix_ + kEntryTag;
  full.append(key);
  MDB_val k = Val(full);
  int rc = mdb_del(txn_->txn_, txn_->dbi_, &k, nullptr);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return tl::unexpected(LmdbError(rc));
  return Ok();
}

std::uint64_t KvBucket::Sequence() const {
  std::string full = prefix_ + kSequenceTag;
  MDB_val k = Val(full);
  MDB_val v{0, nullptr};
  if (mdb_get(txn_->txn_, txn_->dbi_, &k, &v) != MDB_SUCCESS) return 0;
  return DecodeU64(View(v));
}

Result<std::uint64_t> KvBucket::NextSequence() {
  if (!txn_->writable_) return Fail("transaction is read-only");
  const std::uint64_t next = Sequence() + 1;
  const std::string full = prefix_ + kSequenceTag;
  const std::string encoded = EncodeU64(next);
  MDB_val k = Val(full);
  MDB_val v = Val(encoded);
  if (int rc = mdb_put(txn_->txn_, txn_->dbi_, &k, &v, 0); rc != MDB_SUCCESS) {
    return tl::unexpected(LmdbError(rc));
  }
  return next;
}

KvCursor KvBucket::Cursor() const {
  MDB_cursor* c = nullptr;
  if (mdb_cursor_open(txn_->txn_, txn_->dbi_, &c) != MDB_SUCCESS) c = nullptr;
  return KvCursor(c, prefix_ + kEntryTag, prefix_ + kMarkerTag);
}

std::size_t KvBucket::Count() const {
  std::size_t n = 0;
  KvCursor c = Cursor();
  for (auto e = c.First(); e; e = c.Next()) n++;
  return n;
}

std::optional<KvBucket> KvBucket::Bucket(std::string_view name) const {
  if (!ValidName(name)) return std::nullopt;
  std::string child = ChildPrefix(prefix_, name);
  std::string marker = child + kMarkerTag;
  MDB_val k = Val(marker);
  MDB_val v{0, nullptr};
  if (mdb_get(txn_->txn_, txn_->dbi_, &k, &v) != MDB_SUCCESS) return std::nullopt;
  return KvBucket(txn_, std::move(child));
}

Result<KvBucket> KvBucket::CreateBucketIfNotExists(std::string_view name) {
  if (!txn_->writable_) return Fail("transaction is read-only");
  if (!ValidName(name)) return Fail("invalid bucket name");
  if (auto b = Bucket(name)) return *b;
  std::string child = ChildPrefix(prefix_, name);
  std::string marker = child + kMarkerTag;
  MDB_val k = Val(marker);
  MDB_val v{0, nullptr};
  if (int rc = mdb_put(txn_->txn_, txn_->dbi_, &k, &v, 0); rc != MDB_SUCCESS) {
    return tl::unexpected(LmdbError(rc));
  }
  return KvBucket(txn_, std::move(child));
}

// KvTxn: the root is a bucket with the empty prefix that holds only buckets.

std::optional<KvBucket> KvTxn::Bucket(std::string_view name) {
  return KvBucket(this, "").Bucket(name);
}

Result<KvBucket> KvTxn::CreateBucketIfNotExists(std::string_view name) {
  return KvBucket(this, "").CreateBucketIfNotExists(name);
}

std::optional<KvBucket> KvTxn::BucketPath(std::string_view path, std::string* missing) {
  KvBucket b(this, "");
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash - start);
    auto child = b.Bucket(name);
    if (!child) {
      if (missing != nullptr) *missing = std::string(name);
      return std::nullopt;
    }
    b = std::move(*child);
    if (slash == std::string_view::npos) return b;
    start = slash + 1;
  }
}

Result<KvBucket> KvTxn::CreateBucketPath(std::string_view path) {
  KvBucket b(this, "");
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    auto child = b.CreateBucketIfNotExists(path.substr(start, slash - start));
    if (!child) return child;
    b = std::move(*child);
    if (slash == std::string_view::npos) return b;
    start = slash + 1;
  }
}

// KvStore

Result<std::unique_ptr<KvStore>> KvStore::Open(const std::string& path, Options options) {
  // Our own descriptor on the data file carries the inter-process lock. LMDB's lock file is
  // never opened here: closing any descriptor of it would drop LMDB's own locks.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(std::strerror(errno));
  if (auto st = LockFile(fd, options); !st) {
    ::close(fd);
    return tl::unexpected(st.error());
  }
  MDB_env* env = nullptr;
  auto fail = [&](int rc) -> Result<std::unique_ptr<KvStore>> {
    if (env != nullptr) mdb_env_close(env);
    ::close(fd);
    return tl::unexpected(LmdbError(rc));
  };
  if (int rc = mdb_env_create(&env); rc != MDB_SUCCESS) return fail(rc);
  if (int rc = mdb_env_set_mapsize(env, options.map_size); rc != MDB_SUCCESS) return fail(rc);
  if (int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
      rc != MDB_SUCCESS) {
    return fail(rc);
  }
  int dead = 0;
  mdb_reader_check(env, &dead);  // readers left behind by a killed process
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &txn); rc != MDB_SUCCESS) return fail(rc);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &dbi); rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return fail(rc);
  }
  if (int rc = mdb_txn_commit(txn); rc != MDB_SUCCESS) return fail(rc);
  return std::unique_ptr<KvStore>(new KvStore(path, fd, env, dbi));
}

KvStore::~KvStore() {
  mdb_env_close(env_);
  ::close(lock_fd_);
}

namespace {

struct TxnAborter {
  MDB_txn* txn;
  ~TxnAborter() {
    if (txn != nullptr) mdb_txn_abort(txn);
  }
};

}  // namespace

Status KvStore::View(const std::function<Status(KvTxn&)>& fn) const {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != MDB_SUCCESS) {
    return tl::unexpected(LmdbError(rc));
  }
  TxnAborter guard{txn};
  KvTxn t(txn, dbi_, false);
  return fn(t);
}

// One caller's change, from its call of Update to its answer.
struct KvStore::Write {
  const std::function<Status(KvTxn&)>* fn;
  Status result = Ok();
  std::exception_ptr error;  // thrown by fn
  bool done = false;         // under Writes::mu
};

struct KvStore::Writes {
  mutable Mutex mu;
  CondVar cv;
  std::deque<Write*> waiting GUARDED_BY(mu);
  bool writing GUARDED_BY(mu) = false;  // a caller is writing a batch
  std::uint64_t commits GUARDED_BY(mu) = 0;
};

KvStore::KvStore(std::string path, int lock_fd, MDB_env* env, unsigned dbi)
    : path_(std::move(path)), lock_fd_(lock_fd), env_(env), dbi_(dbi), writes_(new Writes) {}

Status KvStore::Update(const std::function<Status(KvTxn&)>& fn) {
  Write me{&fn, Ok(), nullptr, false};
  Writes& w = *writes_;
  std::vector<Write*> batch;
  {
    MutexLock lock(&w.mu);
    w.waiting.push_back(&me);
    while (!me.done && w.writing) w.cv.Wait(&w.mu);
    if (!me.done) {
      // Nobody writes: this caller writes every change that waits, its own among them.
      w.writing = true;
      batch.assign(w.waiting.begin(), w.waiting.end());
      w.waiting.clear();
    }
  }
  if (!batch.empty()) {
    const bool committed = commit(batch);
    {
      MutexLock lock(&w.mu);
      w.writing = false;
      if (committed) w.commits++;
      for (Write* b : batch) b->done = true;
    }
    w.cv.SignalAll();
  }
  if (me.error) std::rethrow_exception(me.error);
  return me.result;
}

bool KvStore::commit(const std::vector<Write*>& batch) {
  auto failAll = [&](int rc) {
    for (Write* b : batch) {
      if (b->result && !b->error) b->result = tl::unexpected(LmdbError(rc));
    }
    return false;
  };
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != MDB_SUCCESS) return failAll(rc);
  TxnAborter guard{txn};
  // Each change in a transaction of its own inside the batch's, so that one that fails is
  // discarded alone. A batch of one needs none.
  const bool nested = batch.size() > 1;
  for (Write* b : batch) {
    MDB_txn* own = txn;
    if (nested) {
      if (int rc = mdb_txn_begin(env_, txn, 0, &own); rc != MDB_SUCCESS) {
        b->result = tl::unexpected(LmdbError(rc));
        continue;
      }
    }
    KvTxn t(own, dbi_, true);
    try {
      b->result = (*b->fn)(t);
    } catch (...) {
      b->error = std::current_exception();
    }
    const bool keep = b->result && !b->error;
    if (!nested) {
      if (!keep) return false;  // the guard discards the transaction
      continue;
    }
    if (!keep) {
      mdb_txn_abort(own);
    } else if (int rc = mdb_txn_commit(own); rc != MDB_SUCCESS) {
      b->result = tl::unexpected(LmdbError(rc));
    }
  }
  guard.txn = nullptr;
  if (int rc = mdb_txn_commit(txn); rc != MDB_SUCCESS) return failAll(rc);
  return true;
}

std::uint64_t KvStore::TEST_Commits() const {
  MutexLock lock(&writes_->mu);
  return writes_->commits;
}

std::size_t KvStore::TEST_Waiting() const {
  MutexLock lock(&writes_->mu);
  return writes_->waiting.size();
}

}  // namespace base
