/*
 * Exercises the key-value stores and the cache above them, then looks at the results from a second
 * side. Most store tests write through one store, restart it so that memory is given up, and read
 * back from the same file, while RawDb inspects or alters that file without passing through the
 * store. The cache tests stack a KvCache on a CountingStore on a real KeyValueStore, so an answer
 * from memory can be told from a call to the store. Their deadlines run on the virtual clock,
 * which has to be enabled before a value with a lifetime is set.
 */
#include "commons/kv_store.h"

#include <gtest/gtest.h>

#include "fakes/scratch_dir.h"
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons {
namespace {

// The largest value the store keeps, stated apart from the code's constant.
constexpr size_t kStoreValueLimit = 524287;


namespace fs = std::filesystem;

using zorva::testing::ScratchDir;

// Runs SQL on the database file through a connection of its own, as another
// program (or an earlier run) would.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    // The fatal ASSERT form returns from its function and cannot be used in a constructor, so a
    // failed open is recorded here and the test goes on.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  // SQLite refuses to close a connection that still has prepared statements, which is why tables()
  // and rowCount() finalize theirs before they return.
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // SQLite allocates the message, and it is streamed only when the check fails, so it must be
    // freed after this statement and not before. Freeing null is a no-op.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    sqlite3_stmt* st = nullptr;
    // The filter on type leaves out the index SQLite makes by itself for a text primary key, and
    // the ordering lets callers compare the result with a fixed list.
    sqlite3_prepare_v2(db_, "select name from sqlite_master where type = 'table' order by name", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The column pointer is valid only until the next step, so the bytes are copied at once,
      // with their count.
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    return names;
  }
  // The name goes into the statement as it stands, so the caller supplies the double quotes. A
  // result of -1 means the query failed, for example because there is no such table, and 0 means
  // an empty table.
  int64_t rowCount(const std::string& quotedTable) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db_, ("select count(*) from " + quotedTable).c_str(), -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Member order matters: path_ is built from dir_, so dir_ comes first, and destruction runs
// backwards, so store_ goes before the directory it works in.
class KeyValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.open(path_)); }

  // A fresh store on the same file: what the next run of the process sees.
  void restart() {
    // The close cannot be left out: open() on a store that is already open also returns true, and
    // the reads that follow would then say nothing about the file.
    store_.close();
    ASSERT_TRUE(store_.open(path_));
  }

  ScratchDir dir_;
  std::string path_ = dir_.file("zorva_pyx_cache.db");
  KeyValueStore store_;
};

TEST(KeyValueStoreOpenTest, NewDatabaseFileIsOwnerOnly) {
  ScratchDir dir;
  const std::string path = dir.file("fresh.db");
  KeyValueStore store;
  ASSERT_TRUE(store.open(path));
  ASSERT_TRUE(writeString(store, "t", "k", "v", 0));
  store.close();
  const auto perms = fs::status(path).permissions();
  // The comparison is exact within the nine permission bits: a file made as 0644 fails for its
  // extra read bits, and so does one its owner cannot write. Only 0600 passes.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Offered values do not replace one another, whichever connection wrote
// first; the mirror of the connection that lost answers the winner's value.
TEST_F(KeyValueStoreTest, WriteIfAbsentKeepsTheFirstValue) {
  // This second store has a mirror of its own. The read below happens before the first write, so
  // that mirror holds an outdated answer when its own offer is made.
  KeyValueStore other;
  ASSERT_TRUE(other.open(path_));
  std::string seen;
  ASSERT_FALSE(readString(other, "ids", "k", seen));  // other's mirror: no row
  ASSERT_TRUE(store_.writeIfAbsent("ids", "k", "first", 5, 7));
  // True means that the key now has a value, not that this one was stored. The offer of "second"
  // with expiry 9 loses to "first" with expiry 7, and the reads below must show both parts of the
  // winner.
  ASSERT_TRUE(other.writeIfAbsent("ids", "k", "second", 6, 9));
  int64_t expired = 0;
  ASSERT_TRUE(readString(other, "ids", "k", seen, &expired));
  EXPECT_EQ(seen, "first");
  EXPECT_EQ(expired, 7);
  EXPECT_FALSE(store_.writeIfAbsent("ids", "k", nullptr, 0, 0));
  EXPECT_FALSE(store_.writeIfAbsent("ids", "sqlite_master", "x", 1, 0));
  RawDb raw(path_);
  EXPECT_EQ(raw.rowCount("\"ids\""), 1);
}

TEST_F(KeyValueStoreTest, TypedValuesSurviveReopening) {
  ASSERT_TRUE(writeInt32(store_, "global/a", "i32", -123456, 7));
  // INT64_MIN + 5 needs all 64 bits. A detour through a double would round it to INT64_MIN and be
  // caught here.
  ASSERT_TRUE(writeInt64(store_, "global/a", "i64", INT64_MIN + 5, -1));
  // The length 3 is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  ASSERT_TRUE(writeString(store_, "global/b", "text", std::string("a\0b", 3), INT64_MAX));
  // The first pass reads from the store that did the writing. The restart at its end makes the
  // second pass depend on what reached the file.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    int32_t i32 = 0;
    int64_t i64 = 0;
    std::string text;
    int64_t expired = 0;
    EXPECT_TRUE(readInt32(store_, "global/a", "i32", i32, &expired));
    EXPECT_EQ(i32, -123456);
    EXPECT_EQ(expired, 7);
    EXPECT_TRUE(readInt64(store_, "global/a", "i64", i64, &expired));
    EXPECT_EQ(i64, INT64_MIN + 5);
    EXPECT_EQ(expired, -1);  // kept bit for bit, even negative
    EXPECT_TRUE(readString(store_, "global/b", "text", text, &expired));
    EXPECT_EQ(text, std::string("a\0b", 3));
    EXPECT_EQ(expired, INT64_MAX);
    restart();
  }
  // Another store instance on the same file sees the same values.
  store_.close();
  KeyValueStore other;
  ASSERT_TRUE(other.open(path_));
  int32_t i32 = 0;
  EXPECT_TRUE(readInt32(other, "global/a", "i32", i32));
  EXPECT_EQ(i32, -123456);
}

TEST_F(KeyValueStoreTest, ValueSizeLimits) {
  // One buffer of 524288 bytes serves every case; each case offers a prefix of it, so the length
  // alone decides the outcome.
  const std::vector<uint8_t> big(kStoreValueLimit + 1, 0x5a);
  struct Case {
    size_t length;
    size_t expected;
  } cases[] = {
      {kStoreValueLimit, kStoreValueLimit}, {kStoreValueLimit + 1, 0}, {0, 0}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // write() answers the number of bytes stored, or 0 when it stores nothing. The length is part
    // of the key, as in "k1" or "k0", so one case cannot hide the result of another.
    EXPECT_EQ(store_.write("t", "k" + std::to_string(c.length), big.data(), c.length, 0),
              c.expected);
  }
  // A null pointer with a length of 4 has to be turned down before anything is copied from it.
  EXPECT_EQ(store_.write("t", "null", nullptr, 4, 0), 0u);
  restart();
  // Without a buffer, read() answers the stored length, so the largest value can be checked
  // without copying it.
  EXPECT_EQ(store_.read("t", "k" + std::to_string(kStoreValueLimit), nullptr, 0, nullptr),
            kStoreValueLimit);
  std::string text;
  EXPECT_TRUE(readString(store_, "t", "k" + std::to_string(kStoreValueLimit), text));
  EXPECT_EQ(text, std::string(kStoreValueLimit, 0x5a));
  EXPECT_EQ(store_.read("t", "k" + std::to_string(kStoreValueLimit + 1), nullptr, 0, nullptr),
            0u);
  EXPECT_EQ(store_.read("t", "k0", nullptr, 0, nullptr), 0u);
  // A read capacity above the limit is refused outright.
  std::vector<uint8_t> buffer(kStoreValueLimit + 1);
  // The value "k1" is one byte long, yet a capacity of 524288 gets 0. With a capacity of 524287,
  // the next line gets the byte from the same buffer.
  EXPECT_EQ(store_.read("t", "k1", buffer.data(), buffer.size(), nullptr), 0u);
  EXPECT_EQ(store_.read("t", "k1", buffer.data(), kStoreValueLimit, nullptr), 1u);
}

TEST_F(KeyValueStoreTest, ReadWithoutBufferOrIntoShortBuffer) {
  ASSERT_EQ(store_.write("t", "k", "abcdef", 6, 42), 6u);
  // The odd start value shows whether a call wrote to the expiry at all; a start of 0 could be
  // mistaken for a stored 0.
  int64_t expired = -7;
  EXPECT_EQ(store_.read("t", "k", nullptr, 100, &expired), 6u);
  EXPECT_EQ(expired, -7);  // untouched without a buffer
  char small[4] = {'x', 'x', 'x', 'x'};
  // A capacity of 0 counts as having no buffer, even with a valid pointer: the answer is the full
  // length 6 and nothing is written.
  EXPECT_EQ(store_.read("t", "k", small, 0, &expired), 6u);
  EXPECT_EQ(expired, -7);
  // With a short buffer the answer is the number of bytes copied, 3, and not the full length 6. A
  // caller who needs the full length must ask without a buffer first. The fourth byte stays 'x'
  // because no terminator is added.
  EXPECT_EQ(store_.read("t", "k", small, 3, &expired), 3u);
  EXPECT_EQ(std::string(small, 4), "abcx");
  EXPECT_EQ(expired, 42);
  EXPECT_EQ(store_.read("t", "absent", small, 3, &expired), 0u);
  std::string text = "keep";
  // A failed read leaves the caller's string alone, so a default set beforehand survives.
  EXPECT_FALSE(readString(store_, "t", "absent", text));
  EXPECT_EQ(text, "keep");
}

TEST_F(KeyValueStoreTest, SecondWriteReplacesTheRow) {
  ASSERT_EQ(store_.write("t", "k", "one", 3, 1), 3u);
  ASSERT_EQ(store_.write("t", "k", "second", 6, 2), 6u);
  // After the restart the value can come only from the file, so this also shows that the
  // replacement was saved and not just mirrored.
  restart();
  std::string text;
  int64_t expired = 0;
  EXPECT_TRUE(readString(store_, "t", "k", text, &expired));
  EXPECT_EQ(text, "second");
  EXPECT_EQ(expired, 2);
  RawDb raw(path_);
  EXPECT_EQ(raw.rowCount("\"t\""), 1);
}

TEST_F(KeyValueStoreTest, WriteAfterRestartKeepsEarlierKeysOfTheTable) {
  ASSERT_TRUE(writeString(store_, "t", "old", "from the last run", 0));
  restart();
  // The first use of the table in this run is a write. A store that then took its mirror, holding
  // just "new", for the whole table would no longer find "old".
  ASSERT_TRUE(writeString(store_, "t", "new", "this run", 0));
  std::string text;
  EXPECT_TRUE(readString(store_, "t", "old", text));
  EXPECT_EQ(text, "from the last run");
}

TEST_F(KeyValueStoreTest, EmptyStringStoresNothingAndSucceeds) {
  EXPECT_TRUE(writeString(store_, "t", "k", "", 0));
  // The size query gives 0, the same answer as for a key that was never written, so a reader
  // cannot tell an empty string from an absent one.
  EXPECT_EQ(store_.read("t", "k", nullptr, 0, nullptr), 0u);
}

TEST_F(KeyValueStoreTest, RemoveAndDropTable) {
  ASSERT_TRUE(writeString(store_, "t", "a", "1", 0));
  ASSERT_TRUE(writeString(store_, "t", "b", "2", 0));
  ASSERT_TRUE(writeString(store_, "u", "a", "3", 0));
  EXPECT_TRUE(store_.remove("t", "a"));
  EXPECT_TRUE(store_.remove("t", "a"));  // already gone: still fine
  EXPECT_TRUE(store_.dropTable("u"));
  EXPECT_TRUE(store_.dropTable("u"));
  std::string text;
  // These reads come before the restart, so they check that the removals reached the mirror. The
  // same questions after the restart check the file.
  EXPECT_FALSE(readString(store_, "t", "a", text));
  EXPECT_FALSE(readString(store_, "u", "a", text));
  restart();
  EXPECT_FALSE(readString(store_, "t", "a", text));
  EXPECT_TRUE(readString(store_, "t", "b", text));
  EXPECT_FALSE(readString(store_, "u", "a", text));
  RawDb raw(path_);
  EXPECT_EQ(raw.tables(), std::vector<std::string>{"t"});
  // A table that never existed has no row to delete.
  EXPECT_FALSE(store_.remove("never", "a"));
}

// Names chosen by callers are data: whatever they hold, they name one table
// or one key, and a statement never does anything else.
TEST_F(KeyValueStoreTest, HostileTableNamesAndKeysAreData) {
  ASSERT_TRUE(writeString(store_, "victim", "k", "intact", 0));
  // Each entry would change the meaning of a statement, or break it, if it were pasted in with the
  // wrong quoting: closing double quotes, single quotes, other bracket styles, comment marks,
  // format marks and bytes outside ASCII.
  const std::vector<std::string> names = {
      "x\"; drop table \"victim\"; --",
      "\"",
      "\"\"",
      "a'b",
      "t (key text primary key, value text, expired INTEGER); drop table victim; --",
      "semi;colon",
      "[bracket]",
      "`tick`",
      "victim\" where 1=1; --",
      "percent %s %n",
      "spaces in name",
      "\xc3\xa9t\xc3\xa9",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(writeString(store_, name, name, "table " + name, 9));
    // Every name is used in both roles, as a table above and as a key of "victim" here, because
    // the two reach the database in different places of a statement.
    EXPECT_TRUE(writeString(store_, "victim", name, "key " + name, 0));
  }
  restart();
  std::string text;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    int64_t expired = 0;
    ASSERT_TRUE(readString(store_, name, name, text, &expired));
    EXPECT_EQ(text, "table " + name);
    EXPECT_EQ(expired, 9);
    ASSERT_TRUE(readString(store_, "victim", name, text));
    EXPECT_EQ(text, "key " + name);
  }
  ASSERT_TRUE(readString(store_, "victim", "k", text));
  EXPECT_EQ(text, "intact");
  {
    RawDb raw(path_);
    // The 12 names and "victim" make 13 tables. A name that ran as SQL, or two names that ended up
    // in one table, would change the count.
    EXPECT_EQ(raw.tables().size(), names.size() + 1);
    // Also 13: one row for each of the 12 names used as a key, plus the row "k".
    EXPECT_EQ(raw.rowCount("\"victim\""), static_cast<int64_t>(names.size() + 1));
  }
  // Removing and dropping by hostile names touches only what they name.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(store_.remove("victim", name));
    EXPECT_TRUE(store_.dropTable(name));
  }
  restart();
  ASSERT_TRUE(readString(store_, "victim", "k", text));
  EXPECT_EQ(text, "intact");
  RawDb raw(path_);
  EXPECT_EQ(raw.tables(), std::vector<std::string>{"victim"});
  // The count is back to the single row "k", so each removal took its own row and the drops left
  // this table alone.
  EXPECT_EQ(raw.rowCount("\"victim\""), 1);
}

TEST_F(KeyValueStoreTest, NameCutShortByNulFails) {
  // The length 23 carries the NUL and the text behind it into the name. Without it the string
  // would be plain "t", a valid name, and the writes below would rightly succeed.
  const std::string table("t\0\"; drop table \"victim", 23);
  ASSERT_TRUE(writeString(store_, "victim", "k", "intact", 0));
  EXPECT_FALSE(writeString(store_, table, "k", "v", 0));
  EXPECT_FALSE(store_.dropTable(table));
  restart();
  std::string text;
  EXPECT_TRUE(readString(store_, "victim", "k", text));
}

TEST_F(KeyValueStoreTest, NamesHoldingSqliteMasterAreRefusedEverywhere) {
  ASSERT_TRUE(writeString(store_, "t", "k", "v", 0));
  // The match is on part of the name, so "xsqlite_mastery" is refused along with the exact word.
  // The empty name falls under the same refusal.
  for (const std::string bad : {"sqlite_master", "xsqlite_mastery", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(store_.touchTable(bad));
    EXPECT_FALSE(store_.dropTable(bad));
    EXPECT_EQ(store_.write(bad, "k", "v", 1, 0), 0u);
    EXPECT_EQ(store_.write("t", bad, "v", 1, 0), 0u);
    EXPECT_EQ(store_.read(bad, "k", nullptr, 0, nullptr), 0u);
    EXPECT_EQ(store_.read("t", bad, nullptr, 0, nullptr), 0u);
    EXPECT_FALSE(store_.remove(bad, "k"));
    EXPECT_FALSE(store_.remove("t", bad));
    KeyValueStore other;
    // The rule covers the path of the database as well as tables and keys.
    EXPECT_FALSE(other.open(bad));
  }
  // Names SQLite keeps for itself fail in the database, not by a crash.
  EXPECT_FALSE(store_.touchTable("sqlite_sequence"));
  // This name does not contain "sqlite_master", so it passes the rule tested above. SQLite itself
  // reserves the prefix "sqlite_" and refuses to create the table.
  EXPECT_EQ(store_.write("sqlite_x", "k", "v", 1, 0), 0u);
}

TEST_F(KeyValueStoreTest, WriteRefusedByTheDatabaseIsAFailure) {
  // This write has to come first: it creates the table, and a trigger can be attached only to a
  // table that exists.
  ASSERT_TRUE(writeString(store_, "t", "k", "old", 5));
  {
    // Another connection makes every change of the table fail.
    RawDb raw(path_);
    // The trigger fires before each insert and aborts it, so the database turns the row down while
    // the connection and the file stay in order.
    raw.exec(
        "create trigger no_replace before insert on \"t\" begin select raise(abort, 'refused'); "
        "end;");
  }
  EXPECT_EQ(store_.write("t", "k", "new", 3, 6), 0u);
  EXPECT_FALSE(writeString(store_, "t", "fresh", "x", 0));
  std::string text;
  int64_t expired = 0;
  // If the mirror were changed before the database had accepted the row, this would answer "new"
  // with expiry 6 until the next restart.
  EXPECT_TRUE(readString(store_, "t", "k", text, &expired));
  EXPECT_EQ(text, "old");  // the mirror answers what the database holds
  EXPECT_EQ(expired, 5);
  EXPECT_FALSE(readString(store_, "t", "fresh", text));
  restart();
  EXPECT_TRUE(readString(store_, "t", "k", text));
  EXPECT_EQ(text, "old");
}

TEST_F(KeyValueStoreTest, LoadingStopsAtARowWithoutValue) {
  {
    // The table is filled before store_ first uses it, so the rows are met while the table is
    // being loaded and not through the store's own writes.
    RawDb raw(path_);
    raw.exec("create table \"t\" (key text primary key, value text, expired INTEGER);");
    // The value is given as a blob whose one byte, 0x41, is the letter "A" that the read below
    // expects.
    raw.exec("insert into \"t\" values ('a', x'41', 1);");
    raw.exec("insert into \"t\" values ('b', NULL, 2);");
  }
  std::string text;
  EXPECT_TRUE(readString(store_, "t", "a", text));
  EXPECT_EQ(text, "A");
  // The row exists in the file, but a NULL value is reported like a missing key. Row "a", loaded
  // before it, stays readable.
  EXPECT_FALSE(readString(store_, "t", "b", text));
}

TEST_F(KeyValueStoreTest, ClosedStoreRefusesEverything) {
  ASSERT_TRUE(writeString(store_, "t", "k", "v", 0));
  store_.close();
  store_.close();  // twice is fine
  std::string text;
  EXPECT_FALSE(readString(store_, "t", "k", text));
  EXPECT_EQ(store_.write("t", "k", "v", 1, 0), 0u);
  EXPECT_FALSE(store_.touchTable("t"));
  EXPECT_FALSE(store_.dropTable("t"));
  EXPECT_FALSE(store_.remove("t", "k"));
  // The same object can be opened again after a close, and the last read shows that it finds the
  // row written before.
  ASSERT_TRUE(store_.open(path_));
  EXPECT_TRUE(store_.open(path_));  // already open
  EXPECT_TRUE(readString(store_, "t", "k", text));
}

TEST(KeyValueStoreOpenTest, UnopenablePathFails) {
  ScratchDir dir;
  KeyValueStore store;
  EXPECT_FALSE(store.open(dir.file("missing/dir/zorva_pyx_cache.db")));
  EXPECT_FALSE(store.open(dir.file("")));  // a directory
  // After failed opens the store behaves like a closed one: the write answers 0.
  EXPECT_EQ(store.write("t", "k", "v", 1, 0), 0u);
}

// A file that is not a database, or no longer a whole one, never crashes the
// store: a damaged header or schema is refused at open (the null store then
// takes over); damaged table pages fail the operations that reach them.
TEST(KeyValueStoreOpenTest, GarbageOrTruncatedDatabaseFile) {
  ScratchDir dir;
  const std::string good = dir.file("good.db");
  {
    // The block ends the store, and with it the connection, before the file is copied below, so
    // the copy is taken from a database nobody is using.
    KeyValueStore store;
    ASSERT_TRUE(store.open(good));
    for (int i = 0; i < 200; ++i) {
      // The 200 values of 300 bytes make 60,000 bytes, spread over seven tables and many pages.
      // For i = 10 the row is "k10" in "t3", holding 300 times the letter 'k'.
      ASSERT_TRUE(writeString(store, "t" + std::to_string(i % 7), "k" + std::to_string(i),
                              std::string(300, static_cast<char>('a' + i % 26)), i));
    }
  }
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string garbage;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 8192; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    garbage.push_back(static_cast<char>(x >> 24));
  }
  std::string scribbled = bytes;
  // The first 100 bytes are the database header and stay whole, so the refusal must come from the
  // damaged schema behind them. XOR with a nonzero value changes every byte it touches.
  for (size_t i = 100; i < scribbled.size(); i += 7) scribbled[i] ^= 0x5a;
  std::string tailScribbled = bytes;
  // Damage is limited to the last 2000 bytes, away from the header and schema at the front, so
  // this copy still opens. The 60,000 bytes of values keep the subtraction from going below zero.
  for (size_t i = tailScribbled.size() - 2000; i < tailScribbled.size(); i += 3) {
    tailScribbled[i] ^= 0xa5;
  }
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
  } cases[] = {
      {"garbage.db", garbage, false},
      {"text.db", "this is not a database\n", false},
      {"half.db", bytes.substr(0, bytes.size() / 2), false},
      {"header.db", bytes.substr(0, 100), false},
      {"scribbled.db", scribbled, false},
      {"tail_scribbled.db", tailScribbled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    {
      // The inner block closes the stream, which flushes it; otherwise the store could open a file
      // that is still partly in memory.
      std::ofstream out(path, std::ios::binary);
      out << c.bytes;
    }
    KeyValueStore store;
    ASSERT_EQ(store.open(path), c.opens);
    if (!c.opens) continue;
    // SQLite does not checksum pages, so a damaged row may read back
    // altered; the store only has to stay within its bounds.
    std::string text;
    for (int i = 0; i < 200; ++i) {
      // Whether a row is found is left open, since the damage decides that. The loop asks for the
      // same 200 pairs of table and key that were written above.
      if (readString(store, "t" + std::to_string(i % 7), "k" + std::to_string(i), text)) {
        EXPECT_LE(text.size(), kStoreValueLimit);
      }
    }
    // The results are ignored on purpose: on damaged pages these calls may succeed or fail, but
    // they have to return.
    writeString(store, "t1", "new", "value", 0);
    store.remove("t1", "k1");
    store.dropTable("t2");
  }
}

TEST(KeyValueStoreOpenTest, GarbageFileIsRefusedAtOpen) {
  ScratchDir dir;
  const std::string path = dir.file("garbage.db");
  {
    std::ofstream out(path, std::ios::binary);
    // A SQLite file starts with a fixed header string, which this repeated byte cannot match, so
    // the length of a plausible page does not help it.
    out << std::string(4096, '\x7f');
  }
  KeyValueStore store;
  EXPECT_FALSE(store.open(path));
}

// Two threads share one store, as the queues of the process do.
TEST_F(KeyValueStoreTest, TwoThreadsShareTheStore) {
  constexpr int kRounds = 300;
  // Each thread has a table of its own and also writes to a common one, with its id in the key, so
  // the threads meet in the store without overwriting each other's rows.
  auto worker = [this](int id) {
    const std::string mine = "thread" + std::to_string(id);
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "k" + std::to_string(i);
      // The value tells both round and thread: round 12 of thread 1 writes 121, so a mix-up
      // between the two tables shows in the check below.
      EXPECT_TRUE(writeInt32(store_, mine, key, i * 10 + id, i));
      EXPECT_TRUE(writeInt32(store_, "shared", key + "_" + std::to_string(id), i, 0));
      int32_t value = -1;
      EXPECT_TRUE(readInt32(store_, mine, key, value));
      EXPECT_EQ(value, i * 10 + id);
      if (i % 3 == 0) {
        EXPECT_TRUE(store_.remove(mine, key));
      }
      std::string text;
      // The result is ignored because the other thread may not have written its first row yet. The
      // call is there to read a row while its owner is at work.
      readString(store_, "shared", "k0_" + std::to_string(1 - id), text);
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  // Both threads must be done before the restart, because a closed store refuses writes and their
  // checks would fail.
  a.join();
  b.join();
  restart();
  for (int id = 0; id < 2; ++id) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "k" + std::to_string(i);
      int32_t value = -1;
      // Every third key, from 0 to 297, was removed by its thread, so 100 of the 300 are gone and
      // 200 remain. The shared table loses none.
      EXPECT_EQ(readInt32(store_, "thread" + std::to_string(id), key, value), i % 3 != 0);
      ASSERT_TRUE(readInt32(store_, "shared", key + "_" + std::to_string(id), value));
      EXPECT_EQ(value, i);
    }
  }
}

TEST(NullKeyValueStoreTest, SucceedsAndKeepsNothing) {
  NullKeyValueStore store;
  EXPECT_TRUE(store.open("anything"));
  EXPECT_TRUE(store.touchTable("t"));
  EXPECT_TRUE(store.dropTable("t"));
  EXPECT_TRUE(store.remove("t", "k"));
  EXPECT_EQ(store.write("t", "k", "abc", 3, 0), 3u);
  EXPECT_TRUE(writeInt32(store, "t", "k", 5, 0));
  int32_t i32 = 77;
  // The numeric readers report success without touching the value, so a caller has to set its
  // default before reading. The string reader further down reports failure instead.
  EXPECT_TRUE(readInt32(store, "t", "k", i32));
  EXPECT_EQ(i32, 77);  // success, value unchanged
  int64_t i64 = 78;
  EXPECT_TRUE(readInt64(store, "t", "k", i64));
  EXPECT_EQ(i64, 78);
  std::string text = "keep";
  EXPECT_FALSE(readString(store, "t", "k", text));
  EXPECT_EQ(text, "keep");
  store.close();
}

// ---- KvCache ------------------------------------------------------------------

// Counts the store calls a cache makes.
class CountingStore final : public IKeyValueStore {
 public:
  explicit CountingStore(std::shared_ptr<IKeyValueStore> inner) : inner_(std::move(inner)) {}
  bool open(std::string_view path) override { return inner_->open(path); }
  void close() override { inner_->close(); }
  bool touchTable(std::string_view t) override { return inner_->touchTable(t); }
  bool dropTable(std::string_view t) override { return inner_->dropTable(t); }
  size_t write(std::string_view t, std::string_view k, const void* d, size_t n,
               int64_t e) override {
    // The call is counted before it is passed on, so one that the inner store refuses counts too.
    ++writes;
    return inner_->write(t, k, d, n, e);
  }
  size_t read(std::string_view t, std::string_view k, void* b, size_t c, int64_t* e) override {
    ++reads;
    return inner_->read(t, k, b, c, e);
  }
  bool remove(std::string_view t, std::string_view k) override {
    ++removes;
    return inner_->remove(t, k);
  }

  // These are plain integers without a lock, which suits cache tests that run on one thread.
  int writes = 0;
  int reads = 0;
  int removes = 0;

 private:
  std::shared_ptr<IKeyValueStore> inner_;
};

class KvCacheTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 1'000'000;

  void SetUp() override {
    // Deadlines are counted from the first number: a value set now with a lifetime of 500 is
    // stored with expiry 1,000,500.
    xpal_vclock_enable(kStart, 1'700'000'000'000);
    ASSERT_TRUE(sqlite_->open(dir_.file("zorva_pyx_cache.db")));
  }
  void TearDown() override { xpal_vclock_disable(); }

  ScratchDir dir_;
  std::shared_ptr<KeyValueStore> sqlite_ = std::make_shared<KeyValueStore>();
  // It wraps the same store that sqlite_ points to. A test can therefore read or write through
  // sqlite_ without changing the counts.
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>(sqlite_);
};

TEST_F(KvCacheTest, EnabledOnlyWithSectionAndStore) {
  EXPECT_TRUE(KvCache("global/report", store_).isEnabled());
  // An empty section disables the cache even though a store is there.
  EXPECT_FALSE(KvCache("", store_).isEnabled());
  KvCache detached("global/report", nullptr);
  EXPECT_FALSE(detached.isEnabled());
  // Without a store the cache still answers from memory.
  EXPECT_TRUE(detached.set("k", "v", 0));
  std::string value;
  EXPECT_TRUE(detached.get("k", value));
  EXPECT_EQ(value, "v");
  EXPECT_FALSE(detached.get("other", value));
}

TEST_F(KvCacheTest, SameValueTwiceWritesOnce) {
  KvCache cache("global/report", store_);
  EXPECT_TRUE(cache.set("k", "v", 0));
  // The result of set() tells whether the value changed, not whether it was written: a repeat is
  // false with no write, and a new expiry alone is false with one write.
  EXPECT_FALSE(cache.set("k", "v", 0));
  EXPECT_EQ(store_->writes, 1);
  // Same value, new expiry: written, but not a change of value.
  EXPECT_FALSE(cache.set("k", "v", 500));
  EXPECT_EQ(store_->writes, 2);
  EXPECT_TRUE(cache.set("k", "w", 500));
  EXPECT_EQ(store_->writes, 3);
  std::string stored;
  int64_t expired = 0;
  ASSERT_TRUE(readString(*sqlite_, "global/report", "k", stored, &expired));
  EXPECT_EQ(stored, "w");
  // The store holds a point in time and not the lifetime: 1,000,000 + 500 = 1,000,500.
  EXPECT_EQ(expired, static_cast<int64_t>(kStart + 500));
}

TEST_F(KvCacheTest, ValueExpiresAtItsDeadline) {
  constexpr uint64_t kTtl = 3000;
  {
    KvCache cache("global/tds", store_);
    ASSERT_TRUE(cache.set("k", "v", kTtl));
    std::string value;
    // At 2999 of 3000 the value is still served. The deadline itself is already too late, as the
    // next single step shows.
    xpal_vclock_advance(kTtl - 1);
    EXPECT_TRUE(cache.get("k", value));
    EXPECT_EQ(value, "v");
    xpal_vclock_advance(1);
    value.clear();
    EXPECT_FALSE(cache.get("k", value));
    EXPECT_TRUE(value.empty());
    // The lookup that finds the value expired also removes its row, so expired rows are cleaned up
    // by reading them.
    EXPECT_EQ(store_->removes, 1);
    EXPECT_FALSE(cache.get("k", value));
    EXPECT_EQ(store_->removes, 1);  // known expired: no second removal
  }
  std::string stored;
  // Read past the cache, to show that the row itself is gone and not merely hidden.
  EXPECT_FALSE(readString(*sqlite_, "global/tds", "k", stored));
}

TEST_F(KvCacheTest, ExpiryStoredWithTheValueHoldsInTheNextRun) {
  constexpr uint64_t kTtl = 10'000;
  {
    KvCache cache("global/tds", store_);
    ASSERT_TRUE(cache.set("forever", "f", 0));
    ASSERT_TRUE(cache.set("soon", "s", kTtl));
  }
  // This cache starts with nothing in memory, so the deadline it keeps can come only from the
  // expiry stored in the row.
  KvCache next("global/tds", store_);
  std::string value;
  xpal_vclock_advance(kTtl - 1);
  EXPECT_TRUE(next.get("soon", value));
  EXPECT_EQ(value, "s");
  xpal_vclock_advance(1);
  EXPECT_FALSE(next.get("soon", value));
  // A lifetime of 0 means no deadline, so even a very long wait leaves "forever" in place.
  xpal_vclock_advance(1'000'000'000);
  EXPECT_TRUE(next.get("forever", value));
  EXPECT_EQ(value, "f");
}

TEST_F(KvCacheTest, AbsentKeyIsReadFromTheStoreOnce) {
  KvCache cache("global/diag/uuids", store_);
  std::string value;
  EXPECT_FALSE(cache.get("absent", value));
  // The count is remembered and not compared with a fixed number, because what matters is that it
  // stops growing, not how many reads one lookup takes.
  const int reads = store_->reads;
  EXPECT_GT(reads, 0);
  // Even once the store holds it, the cache remembers the absence.
  ASSERT_TRUE(writeString(*sqlite_, "global/diag/uuids", "absent", "late", 0));
  EXPECT_FALSE(cache.get("absent", value));
  EXPECT_FALSE(cache.get("absent", value));
  EXPECT_EQ(store_->reads, reads);
  // Setting it makes it known.
  EXPECT_TRUE(cache.set("absent", "now", 0));
  EXPECT_TRUE(cache.get("absent", value));
  EXPECT_EQ(value, "now");
}

}  // namespace
}  // namespace zorva::commons
