// Local state kept across runs: the cache manager with its two cache files
// (the report service's resend cache and the DNS answers), the installation
// and session ids, and the transport's server certificates. The ids and the
// certificates live in the key-value store.
#ifndef ZP_COMMONS_CACHE_MANAGER_H
#define ZP_COMMONS_CACHE_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/packet.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::commons {

class IKeyValueStore;

// Cache types, as the cache files and CacheManager::flush know them.
inline constexpr int kCacheTypeReport = 1;
inline constexpr int kCacheTypeDns = 2;
// flush only: the report cache, then the DNS cache.
inline constexpr int kCacheTypeAll = 3;

// Cache file, all integers little-endian:
//
//   | offset | size | field                                          |
//   |--------|------|------------------------------------------------|
//   | 0      | 4    | magic: "XWBT" (report) or "XJBT" (DNS)         |
//   | 4      | 4    | u32 version: 1 (report) or 2 (DNS)             |
//   | 8      | 8    | u64 length of the whole file, header included  |
//   | 16     | 8    | u64 checksum (see cacheFileChecksum)           |
//   | 24     | rest | the document's payload                         |
//
// File names: "zorvapyxreport.dat" (report), "zorvapyxdns.dat" (DNS).
inline constexpr size_t kCacheFileHeaderSize = 24;

// The checksum of a cache file image: the 64-bit sum of its 16-bit
// little-endian words at offsets 0, 2 ... 14 and 24, 26 ...; the checksum
// field (offsets 16 to 23) is skipped, and a last odd byte is added as it is.
// `image` shorter than the header sums what it has of the first 16 bytes.
uint64_t cacheFileChecksum(std::span<const uint8_t> image);

// One cached report of the report service: a signalling message (service 1,
// uri 7) whose fields follow the header in declaration order:
//   u64 payloadHash, u64 createdSeconds, string payload, u32 reportType,
//   u32 extra0, u32 extra1, u32 cacheType.
class ReportCacheEntry : public ::commons::packet {
 public:
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 7;

  ReportCacheEntry() : packet(kService, kUri) {}

  void marshall(::commons::packer& pk) const override;
  // Fields missing at the end of the bytes read as 0 or empty.
  void unmarshall(::commons::unpacker& up) override;

  uint64_t payloadHash = 0;     // 64-bit hash of the payload
  uint64_t createdSeconds = 0;  // wall-clock seconds when the report was made
  std::string payload;          // the report body
  uint32_t reportType = 0;
  uint32_t extra0 = 0;  // optional caller values, 0 when absent
  uint32_t extra1 = 0;
  uint32_t cacheType = 0;  // the report's cache class, 0 to 3
};

using ReportCacheEntries = std::map<int64_t, ReportCacheEntry>;

// Writes and reads the cache files of one directory. Stateless beyond the
// directory; safe from any thread (concurrent writes of one file must be
// serialised by the caller).
class CacheFileManager {
 public:
  // `cacheDir`: the directory of the cache files, normally the service
  // environment's cache directory.
  explicit CacheFileManager(std::string cacheDir);

  // Writes header and payload to the type's file, replacing it. False for an
  // unknown type or when the file cannot be written whole.
  bool flushToFile(int type, std::string_view payload) const;
  // The file's payload when the file is present, of the type and sound;
  // otherwise empty.
  std::string loadFromFile(int type) const;

  const std::string& directory() const { return cacheDir_; }

 private:
  std::string cacheDir_;
};

// The DNS answers: host name -> its address texts. Payload form: a framed
// message without service id and uri (length prefix, then the host count in
// the length form, then per host in ascending byte order: the host as a
// string, the count of addresses in the length form, each address as a
// string).
struct DnsCacheDocument {
  std::string Pack() const;
  // Replaces the hosts by those of the payload; an empty or damaged payload
  // keeps the hosts read before the damage (none for an empty one).
  void Unpack(std::string_view payload);

  std::map<std::string, std::vector<std::string>> hosts;
};

// The report service's resend cache. Payload form: the serialised
// ReportCacheDocument protobuf message, whose repeated bytes field
// "reportCacheList" holds each entry framed (length prefix included), in
// ascending key order.
struct ReportCacheDocument {
  std::string Pack() const;
  // Replaces the entries by those of the payload, keyed 0, 1, 2 ... in list
  // order; elements that are no report cache entry (uri other than 7) are
  // skipped. A payload that does not parse leaves the entries as they were.
  void Unpack(std::string_view payload);

  ReportCacheEntries entries;
};

// Owner of the two cache documents and their files. Each document sits
// behind its own mutex, so the calls below are safe from any thread; the
// flush timer runs on the xpal main queue. Files are written outside the
// document mutexes, and what the timer and a DNS answer write is written on
// the manager's own file queue ("cache_files"): a disk that blocks holds
// that queue, never the main queue that runs the transports of a call.
class CacheManager {
 public:
  // Loads both documents from their files in `cacheDir` (a missing or
  // damaged file gives an empty document).
  explicit CacheManager(std::string cacheDir);
  // Stops the flush timer, waits for the file queue and writes both
  // documents when they changed.
  ~CacheManager();
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Flush period of the timer.
  static constexpr uint32_t kFlushIntervalMs = 600'000;
  // The DNS cache keeps at most this many addresses per host, and trims
  // hosts from the lowest name upward beyond kMaxDnsHosts before adding one.
  static constexpr size_t kMaxDnsAddresses = 20;
  static constexpr size_t kMaxDnsHosts = 64;

  // Starts the periodic flush (kCacheTypeAll every kFlushIntervalMs) on the
  // main queue; true when a timer runs afterwards (also when one already
  // did), false when the main queue is not running. Call from the main queue.
  bool startFlushTimer();
  // Writes the document(s) of `type` (1, 2 or 3) when changed since their
  // last write; any other type is logged and ignored.
  void flush(int type);
  // Remembers the first kMaxDnsAddresses addresses of a host and has the
  // file queue write the DNS file when that changed the cache. Empty host or
  // list: ignored.
  void cacheDnsIpList(const std::string& host, const std::vector<std::string>& addresses);
  // The cached addresses of `host` into `addresses`; true when there are any.
  bool _getCachedDnsIpList(const std::string& host, std::vector<std::string>& addresses);
  // Swaps `entries` with the report document's entries and marks it changed:
  // the caller gets what the document held (at start-up, what the file held)
  // and the document keeps what the caller handed over.
  void exchangeReportEntries(ReportCacheEntries& entries);
  // The number of reports the report document holds, read under its mutex.
  size_t reportCacheCount() const;
  // Returns once the file queue has written what was handed to it before.
  void waitForFileQueueForTest();

 private:
  template <typename Document>
  struct Holder;

  template <typename Document>
  void flushHolder(Holder<Document>& holder);
  // flush(type) on the file queue; in place when the queue cannot be had.
  void flushOnFileQueue(int type);

  // Main queue only.
  std::unique_ptr<base::XpalTimer> timer_;
  std::mutex fileQueueMutex_;
  int fileQueue_ = 0;  // guarded by fileQueueMutex_; made on first use
  // Fixed after construction.
  const CacheFileManager files_;
  const std::unique_ptr<Holder<ReportCacheDocument>> report_;
  const std::unique_ptr<Holder<DnsCacheDocument>> dns_;
};

namespace detail {

// One persisted value of the IdCache: a text or a 32-bit integer under a key
// of the store. Not thread-safe.
template <typename T>
class StoreItem {
 public:
  StoreItem(std::shared_ptr<IKeyValueStore> store, std::string table, std::string key);
  // Writes what changed.
  ~StoreItem();
  StoreItem(const StoreItem&) = delete;
  StoreItem& operator=(const StoreItem&) = delete;

  // Reads the stored value; true when found. Without a store, false.
  bool load();
  // The value when there is a store and the item holds a value that was not
  // removed; else false with `out` reset to empty (0).
  bool get(T& out) const;
  // Takes a new value, to be written at the next flush. Without a store,
  // false.
  bool set(const T& value);
  // Marks a held value for removal at the next flush.
  void remove();
  // Removes the row (again at every flush while removed) or writes a changed
  // value.
  void flush();

 private:
  std::shared_ptr<IKeyValueStore> store_;
  std::string table_;
  std::string key_;
  T value_{};
  T stored_{};  // last read from or written to the store
  bool valid_ = false;
  bool changed_ = false;
  bool removed_ = false;
};

}  // namespace detail

// Identifiers of this installation and of the last call sessions, in table
// section + "/zorva_id" of the store. Not thread-safe: used from the main
// queue.
class IdCache {
 public:
  // Makes a fresh UUID text for a first run (the system information's
  // generator).
  using UuidSource = std::function<std::string()>;

  // Loads the four ids from `store` (may be null: every operation then
  // fails). `section` empty means "global". On a first run (no install id
  // stored) makes one with `makeUuid` and writes it at once.
  IdCache(std::shared_ptr<IKeyValueStore> store, const std::string& section,
          const UuidSource& makeUuid);
  // Writes what changed.
  ~IdCache();
  IdCache(const IdCache&) = delete;
  IdCache& operator=(const IdCache&) = delete;

  // Empty when there is no store.
  const std::string& installId() const { return installId_; }

  bool setLastSid(const std::string& sid);
  bool getLastSid(std::string& sid) const;
  void removeLastSid();
  bool setFailedSid(const std::string& sid);
  bool getFailedSid(std::string& sid) const;
  void removeFailedSid();
  void setVid(int32_t vid);
  // 0 when not loaded, not set or removed.
  int32_t getVid() const;

  // Writes install_id, last_sid, failed_sid and vid, in this order.
  void flush();

 private:
  std::string installId_;
  detail::StoreItem<std::string> installIdItem_;
  detail::StoreItem<std::string> lastSid_;
  detail::StoreItem<std::string> failedSid_;
  detail::StoreItem<int32_t> vid_;
};

// The universal transport's serialised server certificates, under table
// "/zorva_certs", key "nyt_server_certs" of the store. Not thread-safe: used
// from the main queue.
class ServerCertCache {
 public:
  // Larger certificate blobs are never written.
  static constexpr size_t kMaxCertsSize = 0x80000;

  // Loads the certificates from `store` (may be null).
  explicit ServerCertCache(std::shared_ptr<IKeyValueStore> store);
  // Writes the certificates when changed.
  ~ServerCertCache();
  ServerCertCache(const ServerCertCache&) = delete;
  ServerCertCache& operator=(const ServerCertCache&) = delete;

  std::string getCerts() const { return certs_; }
  void setCerts(std::string certs);
  // Writes the certificates when changed and not above kMaxCertsSize.
  void flush();

 private:
  std::shared_ptr<IKeyValueStore> store_;
  bool changed_ = false;
  std::string certs_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CACHE_MANAGER_H
