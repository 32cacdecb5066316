#include "commons/kv_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "base/log/log.h"
#include "xpal/xpal.h"

namespace zorva::commons {
namespace {

constexpr int kKvStoreBusyTimeoutMs = 2000;

// `name` as an SQL identifier: between double quotes, each embedded double
// quote doubled. Whatever the name holds, the result is one identifier.
std::string quoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Compiles exactly one statement into `*out`. Fails when SQLite refuses it or
// when the text holds anything after the first statement (which, with quoted
// identifiers, only a name cut short by a NUL byte can cause).
bool prepareOne(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** out) {
  *out = nullptr;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return false;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, out, &tail) !=
      SQLITE_OK) {
    return false;
  }
  if (*out == nullptr) return false;
  const char* const end = sql.data() + sql.size();
  for (; tail != nullptr && tail < end; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') {
      sqlite3_finalize(*out);
      *out = nullptr;
      return false;
    }
  }
  return true;
}

// One statement prepared for a single use, finalized on every path.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepare(sqlite3* db, std::string_view sql) {
    sqlite3_finalize(stmt_);
    return prepareOne(db, sql, 0, &stmt_);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Leaves a kept statement ready for its next use, whatever path is taken:
// reset, and no binding pointing at the caller's bytes.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  ~ResetOnExit() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Prepares and runs one statement that returns no rows. True when it ran to
// the end.
bool runStatement(sqlite3* db, std::string_view sql) {
  Statement st;
  if (!st.prepare(db, sql)) return false;
  return sqlite3_step(st.get()) == SQLITE_DONE;
}

// A PRAGMA may answer with rows (JOURNAL_MODE does); runs it to its end.
bool runPragma(sqlite3* db, std::string_view sql) {
  Statement st;
  if (!st.prepare(db, sql)) return false;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

bool bindKey(sqlite3_stmt* st, int index, std::string_view key) {
  return sqlite3_bind_text64(st, index, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8) ==
         SQLITE_OK;
}

}  // namespace

// ---- IKeyValueStore ----------------------------------------------------------

IKeyValueStore::~IKeyValueStore() = default;

bool IKeyValueStore::isValidStoreName(std::string_view name) {
  return !name.empty() && name.find("sqlite_master") == std::string_view::npos;
}

bool IKeyValueStore::writeIfAbsent(std::string_view table, std::string_view key, const void* data,
                                   size_t length, int64_t expired) {
  if (read(table, key, nullptr, 0, nullptr) > 0) return true;
  return write(table, key, data, length, expired) == length;
}

// ---- typed accessors -----------------------------------------------------------

bool writeInt32(IKeyValueStore& store, std::string_view table, std::string_view key, int32_t value,
                int64_t expired) {
  return store.write(table, key, &value, sizeof(value), expired) == sizeof(value);
}

bool writeInt64(IKeyValueStore& store, std::string_view table, std::string_view key, int64_t value,
                int64_t expired) {
  return store.write(table, key, &value, sizeof(value), expired) == sizeof(value);
}

bool writeString(IKeyValueStore& store, std::string_view table, std::string_view key,
                 std::string_view text, int64_t expired) {
  return store.write(table, key, text.data(), text.size(), expired) == text.size();
}

bool readInt32(IKeyValueStore& store, std::string_view table, std::string_view key, int32_t& value,
               int64_t* expired) {
  return store.read(table, key, &value, sizeof(value), expired) == sizeof(value);
}

bool readInt64(IKeyValueStore& store, std::string_view table, std::string_view key, int64_t& value,
               int64_t* expired) {
  return store.read(table, key, &value, sizeof(value), expired) == sizeof(value);
}

bool readString(IKeyValueStore& store, std::string_view table, std::string_view key,
                std::string& text, int64_t* expired) {
  const size_t length = store.read(table, key, nullptr, 0, nullptr);
  // A value the store could not hand back whole is not worth allocating for.
  if (length == 0 || length > kMaxStoreValueSize) return false;
  std::string buffer(length, '\0');
  const size_t got = store.read(table, key, buffer.data(), buffer.size(), expired);
  if (got == 0) return false;
  // Another thread may have stored a shorter value between the two reads.
  buffer.resize(got);
  text = std::move(buffer);
  return true;
}

// ---- KeyValueStore -------------------------------------------------------------

KeyValueStore::KeyValueStore() = default;

KeyValueStore::~KeyValueStore() { close(); }

bool KeyValueStore::open(std::string_view path) {
  if (!isValidStoreName(path)) return false;
  const std::string file(path);
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ != nullptr) return true;
  // The file holds ids and cached settings of this user: created readable by
  // its owner only. An existing file keeps the mode it has.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    base::log(base::kLogError, "[db] sqlite3_open failed, path:%s", file.c_str());
    sqlite3_close(db);
    return false;
  }
  static constexpr const char* kPragmas[] = {
      "PRAGMA TEMP_STORE = MEMORY;",
      "PRAGMA JOURNAL_MODE = OFF;",
      "PRAGMA SYNCHRONOUS = OFF;",
  };
  for (const char* pragma : kPragmas) {
    if (!runPragma(db, pragma)) {
      base::log(base::kLogCritical, "[db] %s fail, error %s", pragma, sqlite3_errmsg(db));
      sqlite3_close(db);
      return false;
    }
  }
  // Processes sharing the file wait for each other's writes instead of
  // failing at once.
  sqlite3_busy_timeout(db, kKvStoreBusyTimeoutMs);
  db_ = db;
  return true;
}

void KeyValueStore::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return;
  tables_.clear();  // finalizes the kept statements first
  sqlite3_close(db_);
  db_ = nullptr;
}

void KeyValueStore::StatementDeleter::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

bool KeyValueStore::touchTable(std::string_view table) {
  if (!isValidStoreName(table)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return false;
  if (const auto it = tables_.find(table); it != tables_.end() && it->second.created) {
    return true;
  }
  const std::string sql = "create table if not exists " + quoteIdentifier(table) +
                          " (key text primary key, value text, expired INTEGER);";
  if (!runStatement(db_, sql)) {
    base::log(base::kLogCritical, "[db] touch path fail, error %s", sqlite3_errmsg(db_));
    return false;
  }
  // Marks the table as existing; its rows are read at its first write, read
  // or remove.
  auto it = tables_.find(table);
  if (it == tables_.end()) it = tables_.emplace(std::string(table), Table{}).first;
  it->second.created = true;
  return true;
}

bool KeyValueStore::dropTable(std::string_view table) {
  if (!isValidStoreName(table)) return false;
  const std::string sql = "drop table if exists " + quoteIdentifier(table) + ";";
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return false;
  if (!runStatement(db_, sql)) {
    base::log(base::kLogCritical, "[db] drop path fail, error %s", sqlite3_errmsg(db_));
    return false;
  }
  if (const auto it = tables_.find(table); it != tables_.end()) tables_.erase(it);
  return true;
}

sqlite3_stmt* KeyValueStore::preparedStatement(StatementPtr& slot, const std::string& sql) {
  if (!slot) {
    sqlite3_stmt* statement = nullptr;
    if (!prepareOne(db_, sql, SQLITE_PREPARE_PERSISTENT, &statement)) return nullptr;
    slot.reset(statement);
  }
  return slot.get();
}

size_t KeyValueStore::write(std::string_view table, std::string_view key, const void* data,
                            size_t length, int64_t expired) {
  if (!isValidStoreName(table) || !isValidStoreName(key) || data == nullptr || length == 0 ||
      length > kMaxStoreValueSize) {
    return 0;
  }
  // Outside mu_, which is not recursive: touchTable takes it itself.
  if (!touchTable(table)) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return 0;
  Table& state = loadTable(table);
  sqlite3_stmt* st =
      preparedStatement(state.replace, "replace into " + quoteIdentifier(table) +
                                           " (key, value, expired) values (?, ?, ?);");
  if (st == nullptr) return 0;
  const ResetOnExit reset(st);
  // The caller's bytes are bound without a copy: they outlive the step.
  if (!bindKey(st, 1, key) ||
      sqlite3_bind_blob64(st, 2, data, length, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_int64(st, 3, expired) != SQLITE_OK) {
    return 0;
  }
  if (sqlite3_step(st) != SQLITE_DONE) {
    // A value the database did not take is not reported as stored, and the
    // mirror keeps answering what the database holds. The table may have
    // gone behind our back: the next write checks it again.
    state.created = false;
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  StoredValue& slot = state.rows[std::string(key)];
  slot.bytes.assign(bytes, bytes + length);
  slot.expired = expired;
  return length;
}

size_t KeyValueStore::read(std::string_view table, std::string_view key, void* buffer,
                           size_t capacity, int64_t* expired) {
  if (!isValidStoreName(table) || !isValidStoreName(key) || capacity > kMaxStoreValueSize) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return 0;
  const KeyMap& rows = loadTable(table).rows;
  const auto it = rows.find(key);
  if (it == rows.end()) return 0;
  const StoredValue& value = it->second;
  if (buffer == nullptr || capacity == 0) return value.bytes.size();
  const size_t n = std::min(capacity, value.bytes.size());
  std::memcpy(buffer, value.bytes.data(), n);
  if (expired != nullptr) *expired = value.expired;
  return n;
}

bool KeyValueStore::remove(std::string_view table, std::string_view key) {
  if (!isValidStoreName(table) || !isValidStoreName(key)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return false;
  Table& state = loadTable(table);
  sqlite3_stmt* st =
      preparedStatement(state.remove, "delete from " + quoteIdentifier(table) + " where key = ?;");
  bool ok = st != nullptr;
  if (ok) {
    const ResetOnExit reset(st);
    ok = bindKey(st, 1, key) && sqlite3_step(st) == SQLITE_DONE;
  }
  if (!ok) {
    base::log(base::kLogCritical, "[db] delete key in path fail, error %s", sqlite3_errmsg(db_));
    return false;
  }
  if (const auto it = state.rows.find(key); it != state.rows.end()) state.rows.erase(it);
  return true;
}

bool KeyValueStore::writeIfAbsent(std::string_view table, std::string_view key, const void* data,
                                  size_t length, int64_t expired) {
  if (!isValidStoreName(table) || !isValidStoreName(key) || data == nullptr || length == 0 ||
      length > kMaxStoreValueSize) {
    return false;
  }
  if (!touchTable(table)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return false;
  Table& state = loadTable(table);
  Statement insert;
  if (!insert.prepare(db_, "insert or ignore into " + quoteIdentifier(table) +
                               " (key, value, expired) values (?, ?, ?);") ||
      !bindKey(insert.get(), 1, key) ||
      sqlite3_bind_blob64(insert.get(), 2, data, length, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_int64(insert.get(), 3, expired) != SQLITE_OK ||
      sqlite3_step(insert.get()) != SQLITE_DONE) {
    base::log(base::kLogCritical, "[db] insert key in path fail, error %s", sqlite3_errmsg(db_));
    return false;
  }
  // The row may be another connection's: the mirror takes what the database
  // holds, not what was offered.
  Statement select;
  if (!select.prepare(db_,
                      "select value, expired from " + quoteIdentifier(table) + " where key = ?;") ||
      !bindKey(select.get(), 1, key) || sqlite3_step(select.get()) != SQLITE_ROW) {
    return false;
  }
  const auto* value = static_cast<const uint8_t*>(sqlite3_column_blob(select.get(), 0));
  const int valueLength = sqlite3_column_bytes(select.get(), 0);
  if (value == nullptr || valueLength <= 0) return false;
  StoredValue& slot = state.rows[std::string(key)];
  slot.bytes.assign(value, value + valueLength);
  slot.expired = sqlite3_column_int64(select.get(), 1);
  return true;
}

KeyValueStore::Table& KeyValueStore::loadTable(std::string_view table) {
  auto it = tables_.find(table);
  if (it == tables_.end()) it = tables_.emplace(std::string(table), Table{}).first;
  Table& state = it->second;
  if (state.loaded) return state;
  // Marked before querying: a table that cannot be read is not retried.
  state.loaded = true;
  Statement st;
  if (!st.prepare(db_, "select key, value, expired from " + quoteIdentifier(table) + ";")) {
    return state;
  }
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    const auto* key = sqlite3_column_text(st.get(), 0);
    const int keyLength = sqlite3_column_bytes(st.get(), 0);
    const auto* value = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 1));
    const int valueLength = sqlite3_column_bytes(st.get(), 1);
    if (key == nullptr || value == nullptr || valueLength <= 0) break;
    StoredValue stored;
    stored.bytes.assign(value, value + valueLength);
    stored.expired = sqlite3_column_int64(st.get(), 2);
    // A key already in the mirror keeps its value.
    state.rows.emplace(
        std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(keyLength)),
        std::move(stored));
  }
  return state;
}

// ---- NullKeyValueStore -----------------------------------------------------------

bool NullKeyValueStore::open(std::string_view) { return true; }

void NullKeyValueStore::close() {}

bool NullKeyValueStore::touchTable(std::string_view) { return true; }

bool NullKeyValueStore::dropTable(std::string_view) { return true; }

size_t NullKeyValueStore::write(std::string_view, std::string_view, const void*, size_t length,
                                int64_t) {
  return length;
}

size_t NullKeyValueStore::read(std::string_view, std::string_view, void*, size_t capacity,
                               int64_t*) {
  return capacity;
}

bool NullKeyValueStore::remove(std::string_view, std::string_view) { return true; }

// ---- KvCache ---------------------------------------------------------------------

KvCache::KvCache(std::string section, std::shared_ptr<IKeyValueStore> store)
    : section_(std::move(section)), store_(std::move(store)) {}

KvCache::~KvCache() = default;

bool KvCache::isEnabled() const { return !section_.empty() && store_ != nullptr; }

bool KvCache::set(const std::string& key, const std::string& value, uint64_t ttlMs) {
  const uint64_t expiry = ttlMs != 0 ? xpal_tick_now() + ttlMs : 0;
  const auto it = entries_.find(key);
  if (it != entries_.end() && it->second.valid && it->second.value == value) {
    if (it->second.expiry == expiry) return false;
    it->second.expiry = expiry;
    if (isEnabled()) writeString(*store_, section_, key, value, static_cast<int64_t>(expiry));
    return false;
  }
  entries_[key] = KvCacheEntry{value, expiry, true};
  if (isEnabled()) writeString(*store_, section_, key, value, static_cast<int64_t>(expiry));
  return true;
}

bool KvCache::get(const std::string& key, std::string& value) {
  const uint64_t now = xpal_tick_now();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (!isEnabled()) return false;
    std::string stored;
    int64_t expired = 0;
    if (!readString(*store_, section_, key, stored, &expired)) {
      entries_.emplace(key, KvCacheEntry{});
      return false;
    }
    it =
        entries_.emplace(key, KvCacheEntry{std::move(stored), static_cast<uint64_t>(expired), true})
            .first;
  }
  KvCacheEntry& entry = it->second;
  if (!entry.valid) return false;
  if (entry.expiry == 0 || now < entry.expiry) {
    value = entry.value;
    return true;
  }
  entry.valid = false;
  if (isEnabled()) store_->remove(section_, key);
  return false;
}

}  // namespace zorva::commons
