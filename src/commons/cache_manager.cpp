/*
 * Keeps state across runs in two places: checksummed files for the report and DNS caches, and a
 * key-value store for ids and certificates. A change to a cached document sets a flag under its
 * mutex; a flush then packs the document, puts a header in front and replaces the file. Loading
 * takes the reverse path once, at construction, and a file that fails the header check counts as
 * no cache at all. Timer and DNS flushes go to a separate queue and fall back to the calling
 * thread when that queue cannot take them. The id and certificate classes have no locks; they hold
 * changes in memory until a flush or their destruction.
 */
#include "commons/cache_manager.h"

#include <fcntl.h>
#include <protobuf-c/protobuf-c.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/address.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/helpers.h"
#include "commons/kv_store.h"
#include "commons/proto/report_cache.pb-c.h"
#include "xpal/xpal.h"

namespace zorva::commons {
namespace {

constexpr const char kCmTag[] = "[CM]";
constexpr const char kCfmTag[] = "[CFM]";

std::string errorText(int error) { return std::generic_category().message(error); }

int elapsedMs(uint64_t since) { return static_cast<int>(xpal_tick_now() - since); }

// ---- cache files -------------------------------------------------------------

struct CacheTypeInfo {
  int type;
  const char* fileName;
  // Four raw characters without a terminator, so they are copied and compared by sizeof and must
  // not be used as a C string.
  char magic[4];
  // Must match exactly on load. Raising it after a payload format change makes files of the old
  // format be ignored instead of misread.
  uint32_t version;
};

// A further cache type needs a row here with its own magic and file name, and also a case in
// CacheManager::flush(), which does not consult this table.
constexpr CacheTypeInfo kCacheTypes[] = {
    {kCacheTypeReport, "zorvapyxreport.dat", {'X', 'W', 'B', 'T'}, 1},
    {kCacheTypeDns, "zorvapyxdns.dat", {'X', 'J', 'B', 'T'}, 2},
};

const CacheTypeInfo* findCacheType(int type) {
  for (const CacheTypeInfo& info : kCacheTypes) {
    if (info.type == type) return &info;
  }
  return nullptr;
}

// Byte positions within the header. The last field starts at 16 and takes 8 bytes, which gives the
// 24 of kCacheFileHeaderSize; the two must change together.
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kLengthOffset = 8;
constexpr size_t kChecksumOffset = 16;

// Lowest byte first, whatever the byte order of the machine: 0x0102 written with 4 bytes becomes
// 02 01 00 00. The caller guarantees room for `bytes` bytes.
void putLe(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLe(const uint8_t* at, size_t bytes) {
  uint64_t value = 0;
  // Widened before the shift: a uint8_t would be promoted to int, and shifting that by 32 or more
  // is undefined for the 8-byte fields.
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

bool checkHeader(std::span<const uint8_t> image, const CacheTypeInfo& info) {
  // Must come first, since the reads below go up to offset 23 without checking bounds themselves.
  if (image.size() < kCacheFileHeaderSize) return false;
  if (std::memcmp(image.data() + kMagicOffset, info.magic, sizeof(info.magic)) != 0) return false;
  if (getLe(image.data() + kVersionOffset, 4) != info.version) return false;
  // The stored length covers header and payload, so a file cut short or with bytes added at the
  // end is rejected here.
  if (getLe(image.data() + kLengthOffset, 8) != image.size()) return false;
  return getLe(image.data() + kChecksumOffset, 8) == cacheFileChecksum(image);
}

// Writes all of `data`; false (errno set) on any failure.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  // write() may take only part of the data, so the loop moves past what was taken and offers the
  // rest.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // Interrupted before anything was written: the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the rest of the file; false (errno set) on a read error.
bool readAll(int fd, std::string& out) {
  // The size only sets the step, not a limit on the file. A file of 40000 bytes typically arrives
  // as 16384, 16384 and 7232, and a final read of 0 marks the end.
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

// ---- report document's protobuf message ----------------------------------------

// The repeated bytes field called `name`, case ignored, of the message type:
// the first field whose name matches decides.
const ProtobufCFieldDescriptor* findBytesList(const ProtobufCMessageDescriptor& type,
                                              std::string_view name) {
  for (unsigned i = 0; i < type.n_fields; ++i) {
    const ProtobufCFieldDescriptor& field = type.fields[i];
    // The lengths are compared first so that strncasecmp covers both names whole; a mere prefix
    // does not match, and `name` needs no terminator.
    if (std::strlen(field.name) != name.size() ||
        ::strncasecmp(field.name, name.data(), name.size()) != 0) {
      continue;
    }
    // The callers reinterpret the field's memory as a count and an array of ProtobufCBinaryData,
    // which holds only for a repeated bytes field. One of another kind must therefore be reported
    // as not found.
    if (field.label != PROTOBUF_C_LABEL_REPEATED || field.type != PROTOBUF_C_TYPE_BYTES) {
      return nullptr;
    }
    return &field;
  }
  return nullptr;
}

// protobuf-c keeps the element count of a repeated field as a size_t at quantifier_offset. `field`
// must belong to the descriptor of `message` and come from findBytesList().
size_t& listCount(ProtobufCMessage* message, const ProtobufCFieldDescriptor& field) {
  return *reinterpret_cast<size_t*>(reinterpret_cast<char*>(message) + field.quantifier_offset);
}

// For a repeated field, `offset` locates the pointer to the element array, not the elements. The
// reference lets Pack() set it and Unpack() read it.
ProtobufCBinaryData*& listItems(ProtobufCMessage* message, const ProtobufCFieldDescriptor& field) {
  return *reinterpret_cast<ProtobufCBinaryData**>(reinterpret_cast<char*>(message) + field.offset);
}

constexpr std::string_view kReportListField = "reportcachelist";

struct UnpackedMessageDeleter {
  void operator()(ProtobufCMessage* message) const {
    // The null allocator selects protobuf-c's default one and has to match the null passed to
    // protobuf_c_message_unpack().
    protobuf_c_message_free_unpacked(message, nullptr);
  }
};

}  // namespace

// Used both to write and to verify a file, so any change here makes existing files fail their
// check.
uint64_t cacheFileChecksum(std::span<const uint8_t> image) {
  uint64_t sum = 0;
  const auto add = [&](size_t from, size_t to) {
    size_t i = from;
    // Pairs of bytes form words, low byte first. A 3-byte payload 01 02 03 adds 0x0201 and then,
    // through the odd-byte branch below, 0x03: 513 + 3 = 516.
    for (; i + 1 < to; i += 2) sum += static_cast<uint64_t>(image[i] | (image[i + 1] << 8));
    if (i < to) sum += image[i];
  };
  // The minimum keeps the sum inside an image shorter than 16 bytes.
  add(0, std::min(kChecksumOffset, image.size()));
  if (image.size() > kCacheFileHeaderSize) add(kCacheFileHeaderSize, image.size());
  return sum;
}

// ---- ReportCacheEntry --------------------------------------------------------------

void ReportCacheEntry::marshall(::commons::packer& pk) const {
  // The fields carry no tags, so their order is the format: unmarshall() must pop them in exactly
  // this order with the same widths. The base class part goes first.
  packet::marshall(pk);
  pk.pushUint64(payloadHash);
  pk.pushUint64(createdSeconds);
  pk.pushString(payload);
  pk.pushUint32(reportType);
  pk.pushUint32(extra0);
  pk.pushUint32(extra1);
  pk.pushUint32(cacheType);
}

void ReportCacheEntry::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  payloadHash = up.popUint64();
  createdSeconds = up.popUint64();
  payload = up.popString();
  reportType = up.popUint32();
  extra0 = up.popUint32();
  extra1 = up.popUint32();
  cacheType = up.popUint32();
}

// ---- CacheFileManager -------------------------------------------------------------

CacheFileManager::CacheFileManager(std::string cacheDir) : cacheDir_(std::move(cacheDir)) {}

bool CacheFileManager::flushToFile(int type, std::string_view payload) const {
  const CacheTypeInfo* info = findCacheType(type);
  if (info == nullptr) {
    base::log(base::kLogError, "%s: invalid cache type in flushToFile()", kCfmTag);
    return false;
  }
  std::vector<uint8_t> image(kCacheFileHeaderSize + payload.size());
  // The header is filled around the payload in memory so that the checksum can be taken over the
  // finished image.
  std::memcpy(image.data() + kMagicOffset, info->magic, sizeof(info->magic));
  putLe(image.data() + kVersionOffset, info->version, 4);
  putLe(image.data() + kLengthOffset, image.size(), 8);
  if (!payload.empty()) {
    std::memcpy(image.data() + kCacheFileHeaderSize, payload.data(), payload.size());
  }
  // Has to be the last field written, because the sum covers the magic, version, length and
  // payload set above. The sum skips its own field, so the zeros standing there do not matter.
  putLe(image.data() + kChecksumOffset, cacheFileChecksum(image), 8);

  const std::string path = joinPath(cacheDir_, info->fileName);
  // O_TRUNC drops the old content at once, so from here until the write completes there is no
  // earlier copy to fall back on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Copied at once, since building the path text and logging may overwrite errno.
    const int error = errno;
    base::log(base::kLogError,
              "%s: open cache file %s for write failed with error in flushToFile(): %s", kCfmTag,
              path.c_str(), errorText(error).c_str());
    return false;
  }
  // A short write leaves a file that fails its header check at the next
  // load; it must not be reported as written.
  bool ok = writeAll(fd, image.data(), image.size());
  int error = ok ? 0 : errno;
  // Some file systems report a write error only at close, so a failure here also counts as not
  // written. An earlier write error is kept, as it tells more about the cause.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    base::log(base::kLogError, "%s: write cache file %s failed with error in flushToFile(): %s",
              kCfmTag, path.c_str(), errorText(error).c_str());
  }
  return ok;
}

// An empty result stands for a missing, unreadable or rejected file and also for a sound file with
// an empty payload; the constructor of CacheManager treats them alike and leaves the document
// empty.
std::string CacheFileManager::loadFromFile(int type) const {
  const CacheTypeInfo* info = findCacheType(type);
  if (info == nullptr) {
    base::log(base::kLogError, "%s: invalid cache type in load()", kCfmTag);
    return {};
  }
  const std::string path = joinPath(cacheDir_, info->fileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the usual first run.
    const int error = errno;
    base::log(base::kLogDebug,
              "%s: open cache file %s for read failed with error in loadFromFile(): %s", kCfmTag,
              path.c_str(), errorText(error).c_str());
    return {};
  }
  std::string image;
  const bool read = readAll(fd, image);
  ::close(fd);
  if (!read || image.empty()) {
    base::log(base::kLogError, "%s: empty encoded string in loadFromFile()", kCfmTag);
    return {};
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(image.data()),
                                       image.size());
  if (!checkHeader(bytes, *info)) {
    base::log(base::kLogError, "%s: failed to check file header in decode()", kCfmTag);
    return {};
  }
  // An image of exactly 24 bytes is valid here: substr() at the end of the string gives an empty
  // payload.
  return image.substr(kCacheFileHeaderSize);
}

// ---- DnsCacheDocument -----------------------------------------------------------------

std::string DnsCacheDocument::Pack() const {
  const uint64_t start = xpal_tick_now();
  ::commons::packer pk;
  // Each count goes ahead of its items, because Unpack() has no other way to know where a host's
  // list ends.
  pk.pushLength(static_cast<uint32_t>(hosts.size()));
  for (const auto& [host, addresses] : hosts) {
    pk.pushString(host);
    pk.pushLength(static_cast<uint32_t>(addresses.size()));
    for (const std::string& address : addresses) pk.pushString(address);
  }
  // The bytes are taken only after pack() has succeeded; on failure the result is empty.
  if (!pk.pack()) return {};
  base::log(base::kLogInfo,
            "%s: succeeded to flush to Cache File Manager in DnsCacheDocument::Pack(), elapsed %d",
            kCmTag, elapsedMs(start));
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

void DnsCacheDocument::Unpack(std::string_view payload) {
  const uint64_t start = xpal_tick_now();
  hosts.clear();
  if (payload.empty()) {
    base::log(base::kLogInfo,
              "%s: fail to load from Cache File Manager in DnsCacheDocument::Unpack()", kCmTag);
    return;
  }
  ::commons::unpacker up(payload.data(), payload.size());
  up.rewind();
  const uint32_t count = up.popLength();
  // Every read is bounded by the bytes left: damaged counts end the loop at
  // the first read that does not fit, and a host is kept only when read whole.
  for (uint32_t i = 0; i < count && up.ok(); ++i) {
    std::string host = up.popString();
    const uint32_t n = up.popLength();
    std::vector<std::string> addresses;
    for (uint32_t j = 0; j < n && up.ok(); ++j) addresses.push_back(up.popString());
    if (!up.ok()) break;
    // emplace() keeps the first entry if a payload names the same host twice.
    hosts.emplace(std::move(host), std::move(addresses));
  }
  base::log(base::kLogInfo,
            "%s: succeeded to load from Cache File Manager in DnsCacheDocument::Unpack(), "
            "elapsed %d",
            kCmTag, elapsedMs(start));
}

// ---- ReportCacheDocument ----------------------------------------------------------------

std::string ReportCacheDocument::Pack() const {
  const uint64_t start = xpal_tick_now();
  Zorva__Pb__Cache__ReportCacheDocument message = ZORVA__PB__CACHE__REPORT_CACHE_DOCUMENT__INIT;
  // The field is looked up by name at run time, and its offsets are then used on the generated
  // struct.
  const ProtobufCFieldDescriptor* field = findBytesList(*message.base.descriptor, kReportListField);
  if (field == nullptr) {
    base::log(base::kLogError,
              "%s: failed to get protobuf string list in ReportCacheDocument::Pack()", kCmTag);
    return {};
  }
  std::vector<std::string> framed;
  framed.reserve(entries.size());
  ::commons::packer pk;
  // Only the entries are written, not their keys. After a reload the keys are numbered afresh from
  // 0, so nothing may rely on a key surviving a restart.
  for (const auto& [key, entry] : entries) {
    pk.reset();
    entry.pack(pk);
    // An entry too large for the framing cannot be stored; it is left out.
    if (pk.length() == 0) continue;
    framed.emplace_back(reinterpret_cast<const char*>(pk.message()), pk.length());
  }
  // These items only point into the strings of `framed`, so they are built once `framed` is
  // complete: growing it could move the strings and leave the pointers dangling.
  std::vector<ProtobufCBinaryData> items;
  items.reserve(framed.size());
  for (std::string& element : framed) {
    items.push_back({element.size(), reinterpret_cast<uint8_t*>(element.data())});
  }
  // The message borrows the array from `items` and lives on the stack, so it must not be given to
  // protobuf_c_message_free_unpacked().
  listCount(&message.base, *field) = items.size();
  listItems(&message.base, *field) = items.data();
  // The size is computed after the list is attached, since protobuf_c_message_pack() writes that
  // many bytes without being told the buffer's size.
  std::string payload(protobuf_c_message_get_packed_size(&message.base), '\0');
  protobuf_c_message_pack(&message.base, reinterpret_cast<uint8_t*>(payload.data()));
  base::log(base::kLogInfo,
            "%s: succeeded to flush to Cache File Manager in ReportCacheDocument::Pack()(), "
            "elapsed %d",
            kCmTag, elapsedMs(start));
  return payload;
}

void ReportCacheDocument::Unpack(std::string_view payload) {
  const uint64_t start = xpal_tick_now();
  std::unique_ptr<ProtobufCMessage, UnpackedMessageDeleter> message(
      protobuf_c_message_unpack(&zorva__pb__cache__report_cache_document__descriptor, nullptr,
                                payload.size(), reinterpret_cast<const uint8_t*>(payload.data())));
  if (!message) {
    const int error = errno;
    base::log(
        base::kLogError,
        "%s: failed to unpack instance for Report Cache Doc in ReportCacheDocument::Unpack(): "
        "%s",
        kCmTag, errorText(error).c_str());
    return;
  }
  const ProtobufCFieldDescriptor* field = findBytesList(*message->descriptor, kReportListField);
  if (field == nullptr) {
    base::log(base::kLogError,
              "%s: failed to get protobuf string list in ReportCacheDocument::Unpack()", kCmTag);
    return;
  }
  // Cleared only once the payload has parsed and the list field is found, so the early returns
  // above leave the old entries in place.
  entries.clear();
  const size_t count = listCount(message.get(), *field);
  const ProtobufCBinaryData* items = listItems(message.get(), *field);
  int64_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].len == 0) continue;
    ::commons::unpacker up(items[i].data, items[i].len);
    up.rewind();
    up.popUint16();  // service id
    const uint16_t uri = up.popUint16();
    if (uri != ReportCacheEntry::kUri) continue;
    // Reading the uri moved the position past the first fields, while unmarshall() expects to
    // begin at the start of the message.
    up.rewind();
    ReportCacheEntry entry;
    entry.unmarshall(up);
    // The key advances only for kept entries: of three elements whose second has a foreign uri,
    // the first and third get keys 0 and 1.
    entries.emplace(next++, std::move(entry));
  }
  base::log(base::kLogInfo,
            "%s: succeeded to load report cache in ReportCacheDocument::Unpack(), elapsed %d, "
            "total item %zu",
            kCmTag, elapsedMs(start), entries.size());
}

// ---- CacheManager -------------------------------------------------------------------------

template <typename Document>
struct CacheManager::Holder {
  explicit Holder(int cacheType) : type(cacheType) {}

  // Held across packing and writing, so that two flushes write the file one
  // after the other and in the order they packed.
  std::mutex writeMutex;
  // Guards document and changed.
  std::mutex mutex;
  Document document;
  bool changed = false;
  const int type;
  const bool enabled = true;
};

// Loading leaves `changed` false, so a document just read is not written back until something
// alters it.
CacheManager::CacheManager(std::string cacheDir)
    : files_(std::move(cacheDir)),
      report_(std::make_unique<Holder<ReportCacheDocument>>(kCacheTypeReport)),
      dns_(std::make_unique<Holder<DnsCacheDocument>>(kCacheTypeDns)) {
  const std::string reportPayload = files_.loadFromFile(kCacheTypeReport);
  if (!reportPayload.empty()) {
    std::lock_guard<std::mutex> lock(report_->mutex);
    report_->document.Unpack(reportPayload);
  }
  const std::string dnsPayload = files_.loadFromFile(kCacheTypeDns);
  if (!dnsPayload.empty()) {
    std::lock_guard<std::mutex> lock(dns_->mutex);
    dns_->document.Unpack(dnsPayload);
  }
}

CacheManager::~CacheManager() {
  // The timer goes first, as its callback uses this object and would hand more flushes to the
  // queue being shut down.
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  int queue = 0;
  {
    std::lock_guard<std::mutex> lock(fileQueueMutex_);
    // The value -1 differs from 0, so flushOnFileQueue() will not create a new queue after this;
    // it flushes in place instead.
    queue = std::exchange(fileQueue_, -1);
  }
  // Its pending writes still run; they use the documents below.
  if (queue > 0) xpal_mpq_destroy_wait(queue);
  // Catches changes that no queued flush has written, including the case where the queue was never
  // made.
  flush(kCacheTypeAll);
}

void CacheManager::flushOnFileQueue(int type) {
  int queue = 0;
  {
    std::lock_guard<std::mutex> lock(fileQueueMutex_);
    // Zero means not made yet. If creation returns 0 the next call tries again, while a negative
    // result stays and makes later calls flush in place.
    if (fileQueue_ == 0) fileQueue_ = xpal_mpq_create(0, 0, "cache_files", nullptr, nullptr, nullptr);
    queue = fileQueue_;
  }
  // The task holds a bare `this`, which is why the destructor waits for the queue before the
  // members go away. A result other than 0 is taken as not accepted, and the flush below runs on
  // the calling thread.
  if (queue > 0 &&
      base::runOnQueue(queue, 0, "flush", [this, type](uint64_t, void*) { flush(type); }) == 0) {
    return;
  }
  flush(type);
}

void CacheManager::waitForFileQueueForTest() {
  int queue = 0;
  {
    std::lock_guard<std::mutex> lock(fileQueueMutex_);
    queue = fileQueue_;
  }
  // An empty task called synchronously: it returns after the tasks queued ahead of it. Without a
  // queue there is nothing to wait for, because such flushes ran in place.
  if (queue > 0) base::callOnQueue(queue, 0, "wait", [](uint64_t, void*) {});
}

bool CacheManager::startFlushTimer() {
  if (timer_) return true;
  const int mainQueue = xpal_mpq_main();
  if (mainQueue <= 0) return false;
  // Every 600,000 ms, or ten minutes, the callback only hands the flush over, so that file writing
  // stays off the main queue while the file queue is available.
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { flushOnFileQueue(kCacheTypeAll); },
                                             kFlushIntervalMs, mainQueue, true);
  return true;
}

template <typename Document>
void CacheManager::flushHolder(Holder<Document>& holder) {
  if (!holder.enabled) return;
  std::lock_guard<std::mutex> writing(holder.writeMutex);
  std::string payload;
  {
    std::lock_guard<std::mutex> lock(holder.mutex);
    // An unchanged document costs two locks and no disk access, which makes it cheap to request a
    // flush too often.
    if (!holder.changed) return;
    payload = holder.document.Pack();
    // Cleared under the same lock as the packing. A change made while the file is being written
    // sets the flag again and is picked up by the next flush, not lost.
    holder.changed = false;
  }
  // A failed write is logged there; the next change writes again.
  files_.flushToFile(holder.type, payload);
}

void CacheManager::flush(int type) {
  switch (type) {
    case kCacheTypeReport:
      flushHolder(*report_);
      break;
    case kCacheTypeDns:
      flushHolder(*dns_);
      break;
    case kCacheTypeAll:
      flushHolder(*report_);
      flushHolder(*dns_);
      break;
    default:
      base::log(base::kLogError, "%s: unexpected cache type in flush()", kCmTag);
      break;
  }
}

void CacheManager::cacheDnsIpList(const std::string& host,
                                  const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  for (const std::string& address : addresses) {
    if (ip::isIpAddress(address)) {
      base::log(base::kLogDebug, "%s: %s dns '%s' ip '%s'", kCmTag, "queryDns result", host.c_str(),
                ip::addressToLogString(address).c_str());
    }
  }
  // With 25 addresses the first 20 are kept, in the order given; the log above still names those
  // left out.
  const size_t keep = std::min(addresses.size(), kMaxDnsAddresses);
  std::vector<std::string> list(addresses.begin(), addresses.begin() + keep);
  {
    std::lock_guard<std::mutex> lock(dns_->mutex);
    if (!host.empty()) {
      auto& hosts = dns_->document.hosts;
      while (hosts.size() > kMaxDnsHosts) hosts.erase(hosts.begin());
      const auto it = hosts.find(host);
      // Compared before the assignment below replaces the old list. The comparison respects order,
      // so the same addresses in another order count as a change.
      const bool changed = it == hosts.end() || it->second != list;
      hosts[host] = std::move(list);
      // Combined with the old value so that a repeated answer does not cancel an earlier change
      // still waiting to be written.
      dns_->changed = dns_->changed || changed;
    }
  }
  flushOnFileQueue(kCacheTypeDns);
}

size_t CacheManager::reportCacheCount() const {
  std::lock_guard<std::mutex> lock(report_->mutex);
  return report_->document.entries.size();
}

bool CacheManager::_getCachedDnsIpList(const std::string& host,
                                       std::vector<std::string>& addresses) {
  if (host.empty()) {
    base::log(base::kLogInfo, "%s: invalid arguments in _getCachedDnsIpList()", kCmTag);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(dns_->mutex);
    const auto& hosts = dns_->document.hosts;
    const auto it = hosts.find(host);
    if (it != hosts.end()) {
      // Copied out under the lock, so the logging below runs without holding up other users of the
      // cache.
      addresses = it->second;
    } else {
      addresses.clear();
    }
  }
  for (const std::string& address : addresses) {
    if (ip::isIpAddress(address)) {
      base::log(base::kLogDebug, "%s: %s dns '%s' ip '%s'", kCmTag, "Load from cache", host.c_str(),
                ip::addressToLogString(address).c_str());
    }
  }
  return !addresses.empty();
}

void CacheManager::exchangeReportEntries(ReportCacheEntries& entries) {
  std::lock_guard<std::mutex> lock(report_->mutex);
  // Swapping maps exchanges their contents without copying a report, which keeps the time under
  // the lock short.
  std::swap(entries, report_->document.entries);
  // Set without comparing, and no flush is requested here: the file follows at the next timer
  // flush, explicit flush or destruction.
  report_->changed = true;
}

// ---- IdCache items -------------------------------------------------------------------------

namespace detail {

template <typename T>
StoreItem<T>::StoreItem(std::shared_ptr<IKeyValueStore> store, std::string table, std::string key)
    : store_(std::move(store)), table_(std::move(table)), key_(std::move(key)) {}

template <typename T>
StoreItem<T>::~StoreItem() {
  flush();
}

template <typename T>
bool StoreItem<T>::load() {
  if (!store_) return false;
  // Read into a local first, so that a value not found leaves the item as it was.
  T read{};
  bool found;
  // Decided at compile time. Any type other than std::string takes the integer branch, here and in
  // flush().
  if constexpr (std::is_same_v<T, std::string>) {
    found = readString(*store_, table_, key_, read);
  } else {
    found = readInt32(*store_, table_, key_, read);
  }
  if (!found) return false;
  value_ = read;
  stored_ = read;
  changed_ = false;
  removed_ = false;
  valid_ = true;
  return true;
}

template <typename T>
bool StoreItem<T>::get(T& out) const {
  // Reset even when the call fails, so the caller never sees a leftover value; getVid() relies on
  // this for its 0.
  out = T{};
  if (!store_ || !valid_ || removed_) return false;
  out = value_;
  return true;
}

template <typename T>
bool StoreItem<T>::set(const T& value) {
  if (!store_) return false;
  removed_ = false;
  if (valid_) {
    value_ = value;
    // Measured against the stored value, not the previous one: loading "a", then setting "b" and
    // "a" again, leaves nothing to write.
    changed_ = value_ != stored_;
  } else {
    stored_ = T{};
    value_ = value;
    // With no value held there is nothing to compare with, so even a first value of 0 or empty
    // text is marked for writing.
    changed_ = true;
    valid_ = true;
  }
  return true;
}

template <typename T>
void StoreItem<T>::remove() {
  // An item that holds no value is left alone. The value itself stays in memory, hidden from get()
  // by the flag.
  if (valid_) removed_ = true;
}

template <typename T>
void StoreItem<T>::flush() {
  if (!store_ || !valid_) return;
  // Removal takes precedence over a pending change, so a value set and then removed is not
  // written.
  if (removed_) {
    store_->remove(table_, key_);
    return;
  }
  if (!changed_) return;
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(*store_, table_, key_, value_, 0);
  } else {
    writeInt32(*store_, table_, key_, value_, 0);
  }
  stored_ = value_;
  changed_ = false;
}

// The member definitions are visible only here, so these instantiations are what other users of
// the template link against.
template class StoreItem<std::string>;
template class StoreItem<int32_t>;

}  // namespace detail

// ---- IdCache --------------------------------------------------------------------------------

namespace {

std::string idTable(const std::string& section) {
  // An empty section gives "global/zorva_id", and "app" gives "app/zorva_id".
  return (section.empty() ? std::string("global") : section) + "/zorva_id";
}

}  // namespace

IdCache::IdCache(std::shared_ptr<IKeyValueStore> store, const std::string& section,
                 const UuidSource& makeUuid)
    : installIdItem_(store, idTable(section), "install_id"),
      lastSid_(store, idTable(section), "last_sid"),
      failedSid_(store, idTable(section), "failed_sid"),
      vid_(store, idTable(section), "vid") {
  installIdItem_.load();
  lastSid_.load();
  failedSid_.load();
  vid_.load();
  std::string id;
  if (!installIdItem_.get(id) && makeUuid && store) {
    // Another process sharing the database may be making its own id right
    // now: the first one stored wins and both read it back.
    const std::string made = makeUuid();
    // The steps depend on their order: the final load() takes the row as stored, which may hold
    // another process's id instead of `made`.
    const bool shared =
        !made.empty() &&
        store->writeIfAbsent(idTable(section), "install_id", made.data(), made.size(), 0) &&
        installIdItem_.load();
    // A store that keeps nothing (or refused the row) still gives this run
    // an id.
    if (!shared) {
      installIdItem_.set(made);
      installIdItem_.flush();
    }
  }
  // Kept as a copy for installId(). Without a store get() resets it to empty, even if `makeUuid`
  // was given.
  installIdItem_.get(installId_);
}

// Pending changes are written by the items' own destructors, which run in reverse order of
// declaration, so vid comes first and install_id last.
IdCache::~IdCache() = default;

bool IdCache::setLastSid(const std::string& sid) { return lastSid_.set(sid); }
bool IdCache::getLastSid(std::string& sid) const { return lastSid_.get(sid); }
void IdCache::removeLastSid() { lastSid_.remove(); }
bool IdCache::setFailedSid(const std::string& sid) { return failedSid_.set(sid); }
bool IdCache::getFailedSid(std::string& sid) const { return failedSid_.get(sid); }
void IdCache::removeFailedSid() { failedSid_.remove(); }
void IdCache::setVid(int32_t vid) { vid_.set(vid); }

int32_t IdCache::getVid() const {
  int32_t vid = 0;
  vid_.get(vid);
  return vid;
}

void IdCache::flush() {
  installIdItem_.flush();
  lastSid_.flush();
  failedSid_.flush();
  vid_.flush();
}

// ---- ServerCertCache -------------------------------------------------------------------------

namespace {
constexpr const char kCertsTable[] = "/zorva_certs";
constexpr const char kCertsKey[] = "nyt_server_certs";
}  // namespace

ServerCertCache::ServerCertCache(std::shared_ptr<IKeyValueStore> store) : store_(std::move(store)) {
  // Loading does not set changed_, so certificates just read are not written back.
  if (store_) readString(*store_, kCertsTable, kCertsKey, certs_);
  base::log(base::kLogInfo, "[cache-certs] load nyt certs size: %zu", certs_.size());
}

ServerCertCache::~ServerCertCache() { flush(); }

void ServerCertCache::setCerts(std::string certs) {
  certs_ = std::move(certs);
  // Set even for identical certificates. The size is not checked here, so an oversized blob is
  // still returned by getCerts() during this run.
  changed_ = true;
}

void ServerCertCache::flush() {
  if (!changed_ || !store_) return;
  // Cleared before the size check, so an oversized blob is reported once and not at each later
  // flush.
  changed_ = false;
  // The limit is 524288 bytes inclusive: a blob of exactly that size is written, one byte more is
  // not, and the row already in the store then stays.
  if (certs_.size() > kMaxCertsSize) {
    base::log(base::kLogWarning, "[cache-certs] fail to flush nyt certs with large size: %zu",
              certs_.size());
    return;
  }
  const bool ok = writeString(*store_, kCertsTable, kCertsKey, certs_, 0);
  base::log(base::kLogInfo, "[cache-certs] %s to flush nyt certs size: %zu",
            ok ? "success" : "fail", certs_.size());
}

}  // namespace zorva::commons
