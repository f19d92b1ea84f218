#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "chats/whatsapp_client.h"

struct sqlite3;

namespace chats::wa {

// An open SQLite database: the device store file. Opened from a data source text
// "file:PATH?opt=val&..." of which the option "_foreign_keys" (on/off, 1/0, true/false) turns
// foreign-key enforcement on or off; other options of that form go to SQLite as URI
// parameters. Close ends it; using it afterwards fails.
// Thread-safe (SQLite serialises access to one connection).
class SqlDB {
 public:
  // Only the driver "sqlite3" exists.
  static base::Result<std::shared_ptr<SqlDB>> Open(const std::string& driver,
                                                   const std::string& dsn);
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  // Runs statements that return no rows.
  base::Status Exec(const std::string& sql) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);
  // Runs `fn` with the connection, one caller at a time. Fails once the database is closed.
  base::Status With(const std::function<base::Status(sqlite3*)>& fn) EXCLUDES(mu_);

 private:
  explicit SqlDB(sqlite3* db) : db_(db) {}
  mutable base::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
};

class DeviceStore;

// The device-store container over one database: creates and migrates its tables and hands out
// the stored device. Thread-safe.
class Container {
 public:
  Container(std::shared_ptr<SqlDB> db, std::string dialect, std::shared_ptr<Logger> log);

  // Creates or migrates the tables. A file that holds tables of another layout, or is no
  // database at all, fails here.
  base::Status Upgrade();
  // The stored device, or a new empty one when none is stored.
  base::Result<std::shared_ptr<DeviceStore>> GetFirstDevice();

 private:
  std::shared_ptr<SqlDB> db_;
  std::string dialect_;
  std::shared_ptr<Logger> log_;
};

// The one device of a container: its identity in memory and in the database.
// Thread-safe.
class DeviceStore {
 public:
  DeviceStore(std::shared_ptr<SqlDB> db, Device device) : db_(std::move(db)), device_(std::move(device)) {}

  Device Get() const EXCLUDES(mu_);
  // Stores the identity (replacing any stored one).
  base::Status Save(const Device& device) EXCLUDES(mu_);
  // Removes the stored identity and every key of the link store; in memory the ID is cleared
  // on success.
  base::Status Delete() EXCLUDES(mu_);

  // The link store: opaque values by kind and id that the service endpoint keeps here (the
  // device's credentials and signal keys of a bridge to the network), so the device store
  // file holds the whole device.
  struct KeyEntry {
    std::string kind;
    std::string id;
    std::optional<std::string> value;  // nothing: remove the entry
  };
  // The values of `ids` of `kind` that are stored; all of the kind when `ids` is empty.
  base::Result<std::map<std::string, std::string>> GetKeys(
      const std::string& kind, const std::vector<std::string>& ids) const EXCLUDES(mu_);
  // Stores and removes entries, all or none.
  base::Status SetKeys(const std::vector<KeyEntry>& entries) EXCLUDES(mu_);
  // Removes every entry.
  base::Status ClearKeys() EXCLUDES(mu_);

 private:
  std::shared_ptr<SqlDB> db_;
  mutable base::Mutex mu_;
  Device device_ GUARDED_BY(mu_);
};

}  // namespace chats::wa
