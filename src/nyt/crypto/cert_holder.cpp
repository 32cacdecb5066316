/*
 * Shrinks certificate chains by naming certificates the peer already has and deflating the rest.
 * CertHolder keeps recently cached certificates under a mutex and writes them out through a
 * callback when a new one appears. The hashes it lists let CompressCertChain replace a known
 * certificate by 8 bytes, which DecompressCertChain resolves against its cached certificates. Both
 * directions collect the named certificates in chain order and must build the same zlib dictionary
 * from them. CompressedCertCache keeps finished results, so a repeated chain with the same hash
 * lists need not be compressed again.
 */
#include "nyt/crypto/cert_holder.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "nyt/base/logging.h"

namespace zorva::nyt {
namespace {

// These tags open the entries of a compressed chain and are part of the format: both ends must
// agree on the values.
constexpr uint8_t kCertEntryEnd = 0;
constexpr uint8_t kCertEntryCompressed = 1;
constexpr uint8_t kCertEntryCached = 2;
constexpr uint8_t kCertEntryCommon = 3;
// The largest length that fits the 2-byte prefix written by SerializeCachedCerts.
constexpr size_t kCertMaxPersisted = 65535;

// Lowest byte first: 258 in 2 bytes is written as 02 01.
void CertPutLe(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// The caller must have checked that the bytes from at onwards exist. The cast to uint8_t stops a
// byte of 0x80 or more from being sign-extended into the higher bits.
uint64_t CertGetLe(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return value;
}

std::string CertHashHex(uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  // Lowercase hex without leading zeros, as a number prints.
  const char* p = text;
  while (*p == '0' && p[1] != '\0') ++p;
  return p;
}

// Reversing the order puts the first named certificate closest to the end, just before the common
// substrings. Deflate reaches back over a limited window, so what stands last in the dictionary
// stays usable longest and costs least to refer to. Any change here must be made on both ends, or
// inflating fails.
std::string CertDictionary(const std::vector<std::string>& others_in_chain_order) {
  std::string dictionary;
  for (auto it = others_in_chain_order.rbegin(); it != others_in_chain_order.rend(); ++it) dictionary.append(*it);
  dictionary.append(reinterpret_cast<const char*>(kCommonCertSubstrings), kCommonCertSubstringsSize);
  return dictionary;
}

}  // namespace

// This is 64-bit FNV-1a: xor first, then multiply. The result is sent to peers and compared there,
// so it must not vary between builds or platforms.
uint64_t CertHash(std::string_view certificate) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : certificate) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string SerializeCachedCerts(const std::vector<std::string>& certificates) {
  std::string out;
  for (const auto& cert : certificates) {
    // Skipped certificates leave no trace in the output. A kept one of 3 bytes takes 5: 03 00 and
    // its content.
    if (cert.empty() || cert.size() > kCertMaxPersisted) continue;
    CertPutLe(&out, cert.size(), 2);
    out.append(cert);
  }
  return out;
}

// Collects into a local list, so out is untouched when a record is cut short. Empty input is valid
// and gives an empty list.
bool ParseCachedCerts(std::string_view bytes, std::vector<std::string>* out) {
  std::vector<std::string> certs;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) return false;
    const size_t length = CertGetLe(bytes, at, 2);
    at += 2;
    // Comparing with the bytes that remain, instead of adding length to at, cannot overflow.
    if (bytes.size() - at < length) return false;
    certs.emplace_back(bytes.substr(at, length));
    at += length;
  }
  *out = std::move(certs);
  return true;
}

CertHolder& CertHolder::GetInstance() {
  // Never destroyed: connections may still use it while the process exits.
  static CertHolder* holder = new CertHolder();
  return *holder;
}

void CertHolder::SetPersistCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  persist_ = std::move(callback);
}

// Parsing comes before the lock and before Clear, so malformed bytes leave the cache as it was.
// Nothing is persisted, since the content has just come from storage.
void CertHolder::LoadPersisted(std::string_view bytes) {
  std::vector<std::string> certs;
  if (!ParseCachedCerts(bytes, &certs)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Clear();
  Cache(certs);
}

void CertHolder::CacheAndPersist(const std::vector<std::string>& certificates) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Caching known certificates again changes their order but triggers no write.
  if (Cache(certificates)) Persist();
}

std::vector<std::string> CertHolder::GetCachedCerts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> certs;
  for (const auto& entry : entries_) certs.push_back(entry.second);
  return certs;
}

// Packs 8 bytes per certificate, the layout CompressCertChain expects in cached_hashes.
std::string CertHolder::GetCachedCertHashes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string hashes;
  for (const auto& entry : entries_) CertPutLe(&hashes, entry.first, 8);
  return hashes;
}

void CertHolder::ResetForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  index_.clear();
  persist_ = nullptr;
}

// Like Cache and Persist, this takes no lock: the caller must already hold mutex_, which cannot be
// locked twice by one thread.
bool CertHolder::Clear() {
  if (entries_.empty()) return false;
  entries_.clear();
  index_.clear();
  NYT_LOG(0) << "Clear cached certificates";
  return true;
}

bool CertHolder::Cache(const std::vector<std::string>& certificates) {
  bool seen_new = false;
  for (const auto& cert : certificates) {
    // Such a certificate still enters the memory cache; SerializeCachedCerts is what leaves it
    // out.
    if (cert.empty() || cert.size() > kCertMaxPersisted) {
      NYT_LOG(2) << "Caching a cert with invalid size (0 or too large), such cert will be ignored in persistence";
    }
    const uint64_t hash = CertHash(cert);
    auto it = index_.find(hash);
    // A known certificate is removed and appended again, which moves it to the back. The front is
    // therefore the one cached longest ago and the first to be evicted.
    if (it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    } else {
      seen_new = true;
    }
    entries_.emplace_back(hash, cert);
    index_[hash] = std::prev(entries_.end());
    if (entries_.size() > kCapacity) {
      // The index entry goes first because its key is read from the front element that pop_front
      // destroys.
      index_.erase(entries_.front().first);
      entries_.pop_front();
    }
    if (seen_new) {
      NYT_LOG(0) << "Cache certificate, hash: " << CertHashHex(hash);
    }
  }
  return seen_new;
}

void CertHolder::Persist() {
  if (!persist_) return;
  std::vector<std::string> certs;
  for (const auto& entry : entries_) certs.push_back(entry.second);
  const std::string bytes = SerializeCachedCerts(certs);
  NYT_LOG(0) << "Persist cached certificates, size: " << bytes.size();
  // The callback runs while mutex_ is held, so it must not call back into CertHolder.
  persist_(bytes);
}

// The result is the entry list with its end tag, then, if some certificate had to be compressed, a
// 4-byte plain length and a zlib stream. An empty string means failure, since even an empty chain
// yields the end tag.
std::string CompressCertChain(const std::vector<std::string>& chain, std::string_view common_set_hashes,
                              std::string_view cached_hashes, const CommonCertSets* common_sets) {
  // A list that is not a whole number of 8-byte hashes is ignored altogether, and certificates
  // fall through to the other two forms.
  const bool use_cached = !cached_hashes.empty() && cached_hashes.size() % 8 == 0;
  std::string entries;
  std::vector<std::string> others;
  std::vector<const std::string*> compressed;
  uint64_t uncompressed_length = 0;
  for (const auto& cert : chain) {
    const uint64_t hash = CertHash(cert);
    bool cached = false;
    if (use_cached) {
      for (size_t at = 0; at < cached_hashes.size(); at += 8) {
        if (CertGetLe(cached_hashes, at, 8) == hash) {
          cached = true;
          break;
        }
      }
    }
    uint64_t set_hash = 0;
    uint32_t index = 0;
    if (cached) {
      entries.push_back(static_cast<char>(kCertEntryCached));
      CertPutLe(&entries, hash, 8);
      others.push_back(cert);
    } else if (common_sets != nullptr && common_sets->MatchCert(cert, common_set_hashes, &set_hash, &index)) {
      entries.push_back(static_cast<char>(kCertEntryCommon));
      CertPutLe(&entries, set_hash, 8);
      CertPutLe(&entries, index, 4);
      others.push_back(cert);
    } else {
      entries.push_back(static_cast<char>(kCertEntryCompressed));
      compressed.push_back(&cert);
      // The 4 is the length prefix fed before the certificate: two of 1000 and 500 bytes make
      // 1508.
      uncompressed_length += 4 + cert.size();
    }
  }
  entries.push_back(static_cast<char>(kCertEntryEnd));
  // With one cached certificate and nothing to compress, the output is 10 bytes: tag, hash and end
  // tag.
  if (uncompressed_length == 0) return entries;
  // The plain length must fit its 4-byte field.
  if (uncompressed_length > UINT32_MAX) return {};

  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return {};
  // Built after the whole chain has been walked, because certificates named late in the chain
  // belong to it too.
  const std::string dictionary = CertDictionary(others);
  std::string out;
  bool ok = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) == Z_OK;
  if (ok) {
    // Output space is reserved for the worst case, so deflate need not be called in a loop to
    // drain it; the unused tail is cut off at the end.
    const size_t bound = deflateBound(&z, static_cast<uLong>(uncompressed_length));
    out = entries;
    CertPutLe(&out, uncompressed_length, 4);
    const size_t header = out.size();
    out.resize(header + bound);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + header);
    z.avail_out = static_cast<uInt>(bound);
    auto feed = [&](const void* data, size_t length) {
      z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
      z.avail_in = static_cast<uInt>(length);
      // Deflate may hold back output until Z_FINISH, so the test is whether the input was
      // consumed.
      return deflate(&z, Z_NO_FLUSH) == Z_OK && z.avail_in == 0;
    };
    for (const std::string* cert : compressed) {
      std::string length;
      CertPutLe(&length, cert->size(), 4);
      if (!feed(length.data(), length.size()) || !feed(cert->data(), cert->size())) {
        ok = false;
        break;
      }
    }
    ok = ok && deflate(&z, Z_FINISH) == Z_STREAM_END;
    if (ok) out.resize(header + (bound - z.avail_out));
  }
  deflateEnd(&z);
  return ok ? out : std::string();
}

// Reverses CompressCertChain. out is cleared first and filled on success alone, so a failure
// leaves it empty.
bool DecompressCertChain(std::string_view in, const std::vector<std::string>& cached_certs,
                         const CommonCertSets* common_sets, std::vector<std::string>* out) {
  out->clear();
  std::vector<std::string> chain;
  // Runs parallel to chain and marks the slots whose content comes later from the zlib stream.
  std::vector<bool> placeholder;
  std::vector<std::string> others;
  std::vector<uint64_t> cached_hashes;
  bool hashed = false;
  size_t at = 0;
  while (true) {
    if (at >= in.size()) return false;
    const auto type = static_cast<uint8_t>(in[at++]);
    if (type == kCertEntryEnd) break;
    if (type == kCertEntryCompressed) {
      chain.emplace_back();
      placeholder.push_back(true);
    } else if (type == kCertEntryCached) {
      if (in.size() - at < 8) return false;
      const uint64_t hash = CertGetLe(in, at, 8);
      at += 8;
      // Cached certificates are hashed once, when the first cached entry turns up; chains without
      // one skip the work.
      if (!hashed) {
        for (const auto& cert : cached_certs) cached_hashes.push_back(CertHash(cert));
        hashed = true;
      }
      size_t i = 0;
      while (i < cached_hashes.size() && cached_hashes[i] != hash) ++i;
      // A hash that matches nothing ends the call, as the certificate cannot be rebuilt.
      if (i == cached_hashes.size()) return false;
      chain.push_back(cached_certs[i]);
      placeholder.push_back(false);
      others.push_back(cached_certs[i]);
    } else if (type == kCertEntryCommon) {
      // 12 bytes are an 8-byte set hash and a 4-byte index.
      if (common_sets == nullptr || in.size() - at < 12) return false;
      std::string cert = common_sets->GetCert(CertGetLe(in, at, 8), static_cast<uint32_t>(CertGetLe(in, at + 8, 4)));
      at += 12;
      if (cert.empty()) return false;
      others.push_back(cert);
      chain.push_back(std::move(cert));
      placeholder.push_back(false);
    } else {
      return false;
    }
  }
  bool any_placeholder = false;
  for (bool p : placeholder) any_placeholder = any_placeholder || p;
  // Ending right after the entry list is valid if no slot still waits for content.
  if (at == in.size()) {
    if (any_placeholder) return false;
    *out = std::move(chain);
    return true;
  }
  if (in.size() - at < 4) return false;
  const size_t length = CertGetLe(in, at, 4);
  at += 4;
  // Checked before the buffer is allocated, so a stated length cannot demand more memory than the
  // limit.
  if (length > kMaxUncompressedCertChain) return false;
  std::string plain(length, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
  z.avail_in = static_cast<uInt>(in.size() - at);
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = static_cast<uInt>(length);
  int rc = inflate(&z, Z_FINISH);
  // Inflate stops here when the stream header says a dictionary was used. zlib compares the
  // checksum of the supplied one, so a differing set or order of named certificates is rejected.
  if (rc == Z_NEED_DICT) {
    const std::string dictionary = CertDictionary(others);
    if (inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK) {
      inflateEnd(&z);
      return false;
    }
    rc = inflate(&z, Z_FINISH);
  }
  // The stream must end, fill exactly the stated length and use up the input; a shorter result or
  // trailing bytes fail.
  const bool complete = rc == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  if (!complete) return false;
  size_t p = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    // Slots are filled in chain order, the order in which the compressor fed them.
    if (!placeholder[i]) continue;
    if (plain.size() - p < 4) return false;
    const size_t cert_length = CertGetLe(plain, p, 4);
    p += 4;
    if (plain.size() - p < cert_length) return false;
    chain[i] = plain.substr(p, cert_length);
    p += cert_length;
  }
  // Bytes left after the last slot mean that lengths and entries disagree.
  if (p != plain.size()) return false;
  *out = std::move(chain);
  return true;
}

// Hashes the chain by its address, not its content. The multipliers keep equal hash lists from
// cancelling out, as a plain xor of two equal values would give 0.
uint64_t CompressedCertCache::Key(const Chain& chain, std::string_view common_set_hashes,
                                  std::string_view cached_hashes) {
  const uint64_t a = std::hash<std::string_view>()(common_set_hashes);
  const uint64_t b = std::hash<std::string_view>()(cached_hashes);
  const uint64_t c = std::hash<const void*>()(chain.get());
  return a ^ (b * 0x9E3779B97F4A7C15ULL) ^ (c * 0xC2B2AE3D27D4EB4FULL);
}

const CompressedCertCache::Entry* CompressedCertCache::Get(const Chain& chain, std::string_view common_set_hashes,
                                                           std::string_view cached_hashes) {
  auto it = index_.find(Key(chain, common_set_hashes, cached_hashes));
  if (it == index_.end()) return nullptr;
  // Moves the entry to the back as most recently used; splice keeps the iterators in index_ valid.
  entries_.splice(entries_.end(), entries_, it->second);
  const Entry& entry = it->second->second;
  // Different inputs can share a key, so the full inputs are compared before a hit is reported.
  if (entry.chain != chain || entry.common_set_hashes != common_set_hashes || entry.cached_hashes != cached_hashes) {
    return nullptr;
  }
  // The pointer lasts until an Insert replaces or evicts this entry.
  return &entry;
}

void CompressedCertCache::Insert(const Chain& chain, std::string_view common_set_hashes,
                                 std::string_view cached_hashes, std::string compressed,
                                 std::vector<std::string> pieces) {
  const uint64_t key = Key(chain, common_set_hashes, cached_hashes);
  // An entry with the same key is replaced, even if it was made from other inputs, so index_ and
  // entries_ stay one to one.
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  }
  // The hash lists are copied because the entry outlives the caller's views.
  entries_.emplace_back(key, Entry{chain, std::string(common_set_hashes), std::string(cached_hashes),
                                   std::move(compressed), std::move(pieces)});
  index_[key] = std::prev(entries_.end());
  // Evicts from the least recently used end; with a capacity of 0 even the new entry goes at once.
  while (entries_.size() > capacity_) {
    index_.erase(entries_.front().first);
    entries_.pop_front();
  }
}

}  // namespace zorva::nyt
