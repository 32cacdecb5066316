// The process's persistent key-value store: small values (cached
// configuration, bookkeeping, installation ids, server certificates) kept in
// one SQLite database file, grouped into tables named by their callers.
//
// Each table maps a key to a value of 1 to kMaxStoreValueSize bytes with a
// signed 64-bit `expired` number beside it; the store keeps that number and
// hands it back but never interprets it.
//
// Database layout: one SQLite table per store table, named exactly as the
// store table:
//
//   | column  | declared type        | holds                              |
//   |---------|----------------------|------------------------------------|
//   | key     | text, primary key    | the key                            |
//   | value   | text                 | the value bytes, written as a blob |
//   | expired | INTEGER              | the caller's number                |
//
// Table names and keys are data: table names are quoted as identifiers and
// keys bound as parameters, so no name changes what a statement does.
#ifndef ZP_COMMONS_KV_STORE_H
#define ZP_COMMONS_KV_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zorva::commons {

// Largest value the store accepts, and largest read capacity.
inline constexpr size_t kMaxStoreValueSize = 0x7FFFF;  // 524,287 bytes

// The store interface. Implementations are shared by every thread of the
// process and must be safe to call from any of them.
class IKeyValueStore {
 public:
  virtual ~IKeyValueStore();

  // True when `name` is not empty and does not contain "sqlite_master".
  // Every implementation refuses a database path, table name or key that is
  // not valid.
  static bool isValidStoreName(std::string_view name);

  // Opens the database at `path`, creating the file when missing. True when
  // it is open afterwards (also when it already was).
  virtual bool open(std::string_view path) = 0;
  // Closes the database and forgets every cached value; nothing when closed.
  virtual void close() = 0;
  // Creates the table when it does not exist. False when closed, for an
  // invalid name or when the database refuses.
  virtual bool touchTable(std::string_view table) = 0;
  // Deletes the table and all its values. False when closed, for an invalid
  // name or when the database refuses (the table then stays as it was).
  virtual bool dropTable(std::string_view table) = 0;
  // Stores `length` bytes at `data` under the key, replacing an earlier value.
  // Returns `length` once the database holds the value; 0 when closed, for an
  // invalid name, null data, a length outside 1..kMaxStoreValueSize, or a
  // database failure (the earlier value then stays).
  virtual size_t write(std::string_view table, std::string_view key, const void* data,
                       size_t length, int64_t expired) = 0;
  // With a null `buffer` or a `capacity` of 0: the stored value's full length
  // (0 when absent), nothing written. Otherwise copies min(length, capacity)
  // bytes into `buffer`, stores the value's `expired` through `expired` when
  // it is not null, and returns the count copied. 0 when the key is absent,
  // when closed, for an invalid name or a capacity above kMaxStoreValueSize.
  virtual size_t read(std::string_view table, std::string_view key, void* buffer, size_t capacity,
                      int64_t* expired) = 0;
  // Deletes the key's value; true also when there was none. False when
  // closed, for an invalid name or when the database refuses.
  virtual bool remove(std::string_view table, std::string_view key) = 0;
  // Stores the value only when the key holds none yet, in one step that
  // another connection to the same database cannot split; a value already
  // there (written by anyone) is kept. Afterwards `read` answers what the
  // database holds. True when the key holds a value afterwards. The default
  // (read, then write) suits stores that no other process shares.
  virtual bool writeIfAbsent(std::string_view table, std::string_view key, const void* data,
                             size_t length, int64_t expired);
};

// Typed accessors over any store. Integers are stored as their little-endian
// bytes. Each returns true when the whole value was stored or read.
bool writeInt32(IKeyValueStore& store, std::string_view table, std::string_view key, int32_t value,
                int64_t expired);
bool writeInt64(IKeyValueStore& store, std::string_view table, std::string_view key, int64_t value,
                int64_t expired);
// An empty text stores nothing and reports success.
bool writeString(IKeyValueStore& store, std::string_view table, std::string_view key,
                 std::string_view text, int64_t expired);
// `value` is changed only by a read that returned the full width.
bool readInt32(IKeyValueStore& store, std::string_view table, std::string_view key, int32_t& value,
               int64_t* expired = nullptr);
bool readInt64(IKeyValueStore& store, std::string_view table, std::string_view key, int64_t& value,
               int64_t* expired = nullptr);
// False (and `text` unchanged) when the key is absent.
bool readString(IKeyValueStore& store, std::string_view table, std::string_view key,
                std::string& text, int64_t* expired = nullptr);

// The store on one SQLite database file, with an in-memory mirror of every
// table it has touched: a table's rows are read from the database on its
// first use in a run, and reads after that are answered from the mirror.
//
// Thread-safe: every operation holds mu_ around its database and mirror
// work. The service environment owns one per process and shares it;
// constructing one directly (with a path of its own) is how tests and tools
// get a private store.
class KeyValueStore final : public IKeyValueStore {
 public:
  KeyValueStore();
  // Closes the database when still open.
  ~KeyValueStore() override;
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // IKeyValueStore
  bool open(std::string_view path) override;
  void close() override;
  bool touchTable(std::string_view table) override;
  bool dropTable(std::string_view table) override;
  size_t write(std::string_view table, std::string_view key, const void* data, size_t length,
               int64_t expired) override;
  size_t read(std::string_view table, std::string_view key, void* buffer, size_t capacity,
              int64_t* expired) override;
  bool remove(std::string_view table, std::string_view key) override;
  bool writeIfAbsent(std::string_view table, std::string_view key, const void* data,
                     size_t length, int64_t expired) override;

 private:
  struct StoredValue {
    std::vector<uint8_t> bytes;
    int64_t expired = 0;
  };
  using KeyMap = std::map<std::string, StoredValue, std::less<>>;

  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const;
  };
  using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

  // What the store knows of one table in this run.
  struct Table {
    // The mirror: the table's rows, once loaded.
    KeyMap rows;
    // Rows read from the database (or tried: a table whose rows cannot be
    // read stays empty for the rest of the run).
    bool loaded = false;
    // Known to exist: created or found by touchTable in this run.
    bool created = false;
    // Kept prepared across calls; SQLite prepares them again by itself when
    // the schema changes.
    StatementPtr replace;
    StatementPtr remove;
  };

  // The table's state, with its rows read from the database when they were
  // not yet. Requires mu_ and an open database.
  Table& loadTable(std::string_view table);
  // The statement in `slot`, prepared from `sql` when empty; null when it
  // cannot be prepared. Requires mu_.
  sqlite3_stmt* preparedStatement(StatementPtr& slot, const std::string& sql);

  std::mutex mu_;
  // Guarded by mu_.
  sqlite3* db_ = nullptr;
  std::map<std::string, Table, std::less<>> tables_;
};

// The store used when the database cannot be opened: every operation
// succeeds and nothing is kept. `write` returns the length; `read` returns
// the capacity and writes nothing (so the integer readers report success
// with the value unchanged, and readString reports absence).
class NullKeyValueStore final : public IKeyValueStore {
 public:
  // IKeyValueStore
  bool open(std::string_view path) override;
  void close() override;
  bool touchTable(std::string_view table) override;
  bool dropTable(std::string_view table) override;
  size_t write(std::string_view table, std::string_view key, const void* data, size_t length,
               int64_t expired) override;
  size_t read(std::string_view table, std::string_view key, void* buffer, size_t capacity,
              int64_t* expired) override;
  bool remove(std::string_view table, std::string_view key) override;
};

// One cached text value of a KvCache.
struct KvCacheEntry {
  std::string value;
  // Milliseconds on the xpal_tick_now clock after which the value is gone;
  // 0: never.
  uint64_t expiry = 0;
  // False marks a key known to be absent or expired.
  bool valid = false;
};

// A named section of text values with expiry times, layered over a store:
// the section name is the store table. Each key is read from the store at
// most once; absence is remembered for the life of the cache.
//
// Not thread-safe: each owner uses its cache from one queue.
class KvCache {
 public:
  KvCache(std::string section, std::shared_ptr<IKeyValueStore> store);
  ~KvCache();
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;

  // True with a non-empty section name and a store.
  bool isEnabled() const;
  // Sets the key's value, valid for `ttlMs` from now (0: forever), and writes
  // it through to the store when enabled. True when the value was new or
  // changed; false when only its expiry moved, or nothing changed (then
  // nothing is written).
  bool set(const std::string& key, const std::string& value, uint64_t ttlMs);
  // True with the value when the key holds a valid value that has not
  // expired: a value is valid before its expiry and gone from it on. An
  // expired value is removed from the store.
  bool get(const std::string& key, std::string& value);

 private:
  std::string section_;
  std::shared_ptr<IKeyValueStore> store_;
  std::unordered_map<std::string, KvCacheEntry> entries_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_KV_STORE_H
