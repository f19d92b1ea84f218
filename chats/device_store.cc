#include "chats/device_store.h"

#include <sqlite3.h>

#include <vector>

#include "chats/wa_json.h"

namespace chats::wa {
namespace {

// The layout version this program writes. A store of a newer version is refused.
constexpr int kStoreVersion = 2;

const char* const kMigrations[] = {
    // version 1
    "CREATE TABLE device_store_version (version INTEGER NOT NULL);"
    "CREATE TABLE device (jid TEXT PRIMARY KEY, secret TEXT NOT NULL, platform TEXT NOT NULL,"
    "  business_name TEXT NOT NULL, push_name TEXT NOT NULL);"
    "CREATE TABLE device_props (jid TEXT NOT NULL REFERENCES device(jid) ON DELETE CASCADE,"
    "  os TEXT NOT NULL, version TEXT NOT NULL);"
    "INSERT INTO device_store_version (version) VALUES (1);",
    // version 2: the link store
    "CREATE TABLE link_keys (kind TEXT NOT NULL, id TEXT NOT NULL, value TEXT NOT NULL,"
    "  PRIMARY KEY (kind, id));"
    "UPDATE device_store_version SET version = 2;",
};

bool truthy(std::string_view v) { return v == "1" || v == "on" || v == "true" || v == "yes"; }

base::Error sqlError(sqlite3* db, std::string_view what) {
  return base::Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

base::Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return tl::unexpected(sqlError(db, "prepare"));
  }
  return Stmt(s);
}

std::string column(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

}  // namespace

base::Result<std::shared_ptr<SqlDB>> SqlDB::Open(const std::string& driver,
                                                 const std::string& dsn) {
  if (driver != "sqlite3") return base::Fail("sql: unknown driver \"" + driver + "\"");
  if (dsn.rfind("file:", 0) != 0) return base::Fail("data source is not a file URI");
  // Our own options are taken out; the rest is SQLite's URI.
  std::string uri = dsn;
  bool foreign_keys = false;
  std::size_t q = dsn.find('?');
  if (q != std::string::npos) {
    uri = dsn.substr(0, q);
    std::string rest;
    std::string_view params = std::string_view(dsn).substr(q + 1);
    while (!params.empty()) {
      std::size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? "" : params.substr(amp + 1);
      std::size_t eq = kv.find('=');
      std::string_view k = kv.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      if (k == "_foreign_keys" || k == "_fk") {
        foreign_keys = truthy(v);
      } else if (!kv.empty()) {
        rest += (rest.empty() ? "" : "&") + std::string(kv);
      }
    }
    if (!rest.empty()) uri += "?" + rest;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return base::Fail(msg);
  }
  sqlite3_busy_timeout(db, 3000);
  std::shared_ptr<SqlDB> out(new SqlDB(db));
  if (auto st = out->Exec(foreign_keys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;");
      !st) {
    return tl::unexpected(st.error());
  }
  return out;
}

SqlDB::~SqlDB() { Close(); }

base::Status SqlDB::Exec(const std::string& sql) {
  return With([&](sqlite3* db) -> base::Status {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
      return base::Fail(msg);
    }
    return base::Ok();
  });
}

base::Status SqlDB::With(const std::function<base::Status(sqlite3*)>& fn) {
  base::MutexLock lock(&mu_);
  if (db_ == nullptr) return base::Fail("sql: database is closed");
  return fn(db_);
}

void SqlDB::Close() {
  base::MutexLock lock(&mu_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SqlDB::Closed() const {
  base::MutexLock lock(&mu_);
  return db_ == nullptr;
}

Container::Container(std::shared_ptr<SqlDB> db, std::string dialect, std::shared_ptr<Logger> log)
    : db_(std::move(db)), dialect_(std::move(dialect)), log_(std::move(log)) {}

base::Status Container::Upgrade() {
  if (dialect_ != "sqlite3") return base::Fail("unsupported dialect \"" + dialect_ + "\"");
  return db_->With([&](sqlite3* db) -> base::Status {
    // What is in the file decides: nothing (a new store), our tables, or someone else's.
    auto tables = prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!tables) return tl::unexpected(tables.error());
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(tables->get())) == SQLITE_ROW) names.push_back(column(tables->get(), 0));
    if (rc != SQLITE_DONE) return tl::unexpected(sqlError(db, "read tables"));
    int version = 0;
    bool ours = false;
    for (const auto& n : names) ours = ours || n == "device_store_version";
    if (!names.empty() && !ours) {
      return base::Fail("the file holds tables of another program, not a device store");
    }
    if (ours) {
      auto v = prepare(db, "SELECT version FROM device_store_version");
      if (!v) return tl::unexpected(v.error());
      if (sqlite3_step(v->get()) == SQLITE_ROW) version = sqlite3_column_int(v->get(), 0);
      if (version < 1) return base::Fail("the device store has no version");
    }
    constexpr int kKnown = static_cast<int>(std::size(kMigrations));
    static_assert(kKnown == kStoreVersion);
    if (version > kKnown) {
      return base::Fail("the device store is of version " + std::to_string(version) +
                        ", newer than this program's " + std::to_string(kKnown));
    }
    for (int i = version; i < kKnown; ++i) {
      if (log_) log_->Infof("upgrading device store to version " + std::to_string(i + 1));
      char* err = nullptr;
      std::string sql = std::string("BEGIN;") + kMigrations[i] + "COMMIT;";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return base::Fail(msg);
      }
    }
    return base::Ok();
  });
}

base::Result<std::shared_ptr<DeviceStore>> Container::GetFirstDevice() {
  Device d;
  base::Status st = db_->With([&](sqlite3* db) -> base::Status {
    auto s = prepare(db, "SELECT jid, secret, platform, business_name, push_name FROM device "
                         "ORDER BY rowid LIMIT 1");
    if (!s) return tl::unexpected(s.error());
    int rc = sqlite3_step(s->get());
    if (rc == SQLITE_DONE) return base::Ok();
    if (rc != SQLITE_ROW) return tl::unexpected(sqlError(db, "read device"));
    auto jid = ParseJID(column(s->get(), 0));
    if (!jid) return tl::unexpected(jid.error());
    d.ID = *jid;
    d.Secret = column(s->get(), 1);
    d.Platform = column(s->get(), 2);
    d.BusinessName = column(s->get(), 3);
    d.PushName = column(s->get(), 4);
    return base::Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return std::make_shared<DeviceStore>(db_, std::move(d));
}

Device DeviceStore::Get() const {
  base::MutexLock lock(&mu_);
  return device_;
}

base::Status DeviceStore::Save(const Device& device) {
  if (!device.ID) return base::Fail("device has no identity");
  base::MutexLock lock(&mu_);
  base::Status st = db_->With([&](sqlite3* db) -> base::Status {
    if (sqlite3_exec(db, "BEGIN; DELETE FROM device;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      auto e = sqlError(db, "save device");
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return tl::unexpected(e);
    }
    auto fail = [&](std::string_view what) {
      auto e = sqlError(db, what);
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return tl::unexpected(e);
    };
    auto s = prepare(db, "INSERT INTO device (jid, secret, platform, business_name, push_name) "
                         "VALUES (?, ?, ?, ?, ?)");
    if (!s) return fail("save device");
    std::string jid = device.ID->String();
    const std::string* vals[] = {&jid, &device.Secret, &device.Platform, &device.BusinessName,
                                 &device.PushName};
    for (int i = 0; i < 5; ++i) {
      sqlite3_bind_text(s->get(), i + 1, vals[i]->c_str(), static_cast<int>(vals[i]->size()),
                        SQLITE_TRANSIENT);
    }
    if (sqlite3_step(s->get()) != SQLITE_DONE) return fail("save device");
    auto p = prepare(db, "INSERT INTO device_props (jid, os, version) VALUES (?, ?, ?)");
    if (!p) return fail("save device");
    DeviceProps props = GetDeviceProps();
    std::string version = std::to_string(props.Major) + "." + std::to_string(props.Minor) + "." +
                          std::to_string(props.Patch);
    sqlite3_bind_text(p->get(), 1, jid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(p->get(), 2, props.OS.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(p->get(), 3, version.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(p->get()) != SQLITE_DONE) return fail("save device");
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail("save device");
    }
    return base::Ok();
  });
  if (!st) return st;
  device_ = device;
  return base::Ok();
}

base::Status DeviceStore::Delete() {
  base::MutexLock lock(&mu_);
  base::Status st = db_->With([&](sqlite3* db) -> base::Status {
    // The device's properties go with it (foreign key, ON DELETE CASCADE), its keys too.
    if (sqlite3_exec(db, "BEGIN; DELETE FROM device; DELETE FROM link_keys; COMMIT;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      auto e = sqlError(db, "delete device");
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return tl::unexpected(e);
    }
    return base::Ok();
  });
  if (!st) return st;
  device_.ID.reset();
  device_.Secret.clear();
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> DeviceStore::GetKeys(
    const std::string& kind, const std::vector<std::string>& ids) const {
  std::map<std::string, std::string> out;
  base::Status st = db_->With([&](sqlite3* db) -> base::Status {
    auto s = prepare(db, ids.empty() ? "SELECT id, value FROM link_keys WHERE kind = ?"
                                     : "SELECT id, value FROM link_keys WHERE kind = ? AND id = ?");
    if (!s) return tl::unexpected(s.error());
    auto run = [&]() -> base::Status {
      int rc;
      while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        out[column(s->get(), 0)] = column(s->get(), 1);
      }
      if (rc != SQLITE_DONE) return tl::unexpected(sqlError(db, "read keys"));
      return base::Ok();
    };
    sqlite3_bind_text(s->get(), 1, kind.c_str(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
    if (ids.empty()) return run();
    for (const auto& id : ids) {
      sqlite3_reset(s->get());
      sqlite3_bind_text(s->get(), 2, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (base::Status r = run(); !r) return r;
    }
    return base::Ok();
  });
  if (!st) return tl::unexpected(st.error());
  return out;
}

base::Status DeviceStore::SetKeys(const std::vector<KeyEntry>& entries) {
  return db_->With([&](sqlite3* db) -> base::Status {
    auto fail = [&](std::string_view what) {
      auto e = sqlError(db, what);
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return tl::unexpected(e);
    };
    if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("store keys");
    auto put = prepare(db, "INSERT OR REPLACE INTO link_keys (kind, id, value) VALUES (?, ?, ?)");
    if (!put) return fail("store keys");
    auto del = prepare(db, "DELETE FROM link_keys WHERE kind = ? AND id = ?");
    if (!del) return fail("store keys");
    for (const auto& e : entries) {
      sqlite3_stmt* s = e.value ? put->get() : del->get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, e.kind.c_str(), static_cast<int>(e.kind.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, e.id.c_str(), static_cast<int>(e.id.size()), SQLITE_TRANSIENT);
      if (e.value) {
        sqlite3_bind_text(s, 3, e.value->c_str(), static_cast<int>(e.value->size()),
                          SQLITE_TRANSIENT);
      }
      if (sqlite3_step(s) != SQLITE_DONE) return fail("store keys");
    }
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("store keys");
    return base::Ok();
  });
}

base::Status DeviceStore::ClearKeys() {
  return db_->Exec("DELETE FROM link_keys;");
}

}  // namespace chats::wa
