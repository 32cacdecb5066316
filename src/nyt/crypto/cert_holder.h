// The client's process-wide cache of server certificates, its persisted
// form, and the compression of certificate chains for the handshake.
//
// Certificate hash: FNV-1a 64 over the certificate bytes.
//
// Persisted cache: per certificate, oldest first, u16 LE length + bytes;
// nothing else. Certificates of 0 or over 65535 bytes are left out.
//
// Compressed chain:
//   entries, one per certificate in chain order:
//     1                      the certificate is in the zlib part
//     2, u64 LE hash         the client holds it
//     3, u64 LE set hash, u32 LE index   from a common set (never written here)
//   0                        end of entries
//   only with a type-1 entry: u32 LE uncompressed length (at most 131072),
//   then a zlib stream of (u32 LE length, bytes) per type-1 certificate,
//   deflated against the dictionary: the certificates of the other entries,
//   last first, then kCommonCertSubstrings.
#ifndef ZP_NYT_CRYPTO_CERT_HOLDER_H
#define ZP_NYT_CRYPTO_CERT_HOLDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorva::nyt {

inline constexpr size_t kCommonCertSubstringsSize = 1484;
extern const uint8_t kCommonCertSubstrings[kCommonCertSubstringsSize];

inline constexpr size_t kMaxUncompressedCertChain = 128 * 1024;

uint64_t CertHash(std::string_view certificate);

// Sets of well-known certificates both sides hold. This system has none;
// the compressor and decompressor take one only to keep the wire form whole.
class CommonCertSets {
 public:
  virtual ~CommonCertSets() = default;
  // Whether a set named in `set_hashes` (u64 LE each) holds `certificate`.
  virtual bool MatchCert(std::string_view certificate, std::string_view set_hashes, uint64_t* set_hash,
                         uint32_t* index) const = 0;
  // Empty when unknown.
  virtual std::string GetCert(uint64_t set_hash, uint32_t index) const = 0;
};

// Every operation takes the holder's mutex. The persist callback runs with
// the mutex held and must not call back into the holder.
class CertHolder {
 public:
  static constexpr size_t kCapacity = 16;

  static CertHolder& GetInstance();

  void SetPersistCallback(std::function<void(const std::string&)> callback);
  // Replaces the cache with the persisted certificates only when the whole
  // input parses exactly; otherwise nothing changes. Persists nothing.
  void LoadPersisted(std::string_view bytes);
  // Caches the certificates (each becomes the newest); persists when one was
  // new.
  void CacheAndPersist(const std::vector<std::string>& certificates);
  // Oldest first.
  std::vector<std::string> GetCachedCerts() const;
  // 8 bytes per certificate, u64 LE hash, oldest first.
  std::string GetCachedCertHashes() const;
  const CommonCertSets* GetCommonCertSets() const { return nullptr; }

  // Empties the cache and drops the callback.
  void ResetForTest();

 private:
  CertHolder() = default;
  // With mutex_ held.
  bool Clear();
  bool Cache(const std::vector<std::string>& certificates);
  void Persist();

  mutable std::mutex mutex_;
  std::list<std::pair<uint64_t, std::string>> entries_;  // oldest first; guarded by mutex_
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, std::string>>::iterator> index_;  // guarded by mutex_
  std::function<void(const std::string&)> persist_;  // guarded by mutex_
};

// The persisted form; false when a certificate's length is out of range
// (such certificates are left out and the rest written).
std::string SerializeCachedCerts(const std::vector<std::string>& certificates);
// Exactly-parsing reader of the persisted form.
bool ParseCachedCerts(std::string_view bytes, std::vector<std::string>* out);

// Empty on any zlib failure.
std::string CompressCertChain(const std::vector<std::string>& chain, std::string_view common_set_hashes,
                              std::string_view cached_hashes, const CommonCertSets* common_sets);
// False on any malformed, truncated or oversized input; `out` then holds no
// certificates. Never allocates more than 128 KiB for the zlib part.
bool DecompressCertChain(std::string_view compressed, const std::vector<std::string>& cached_certs,
                         const CommonCertSets* common_sets, std::vector<std::string>* out);

// The server's recently compressed chains, by chain object and the client's
// two hash strings. Library thread only.
class CompressedCertCache {
 public:
  using Chain = std::shared_ptr<const std::vector<std::string>>;
  struct Entry {
    Chain chain;
    std::string common_set_hashes;
    std::string cached_hashes;
    std::string compressed;
    std::vector<std::string> pieces;
  };

  explicit CompressedCertCache(size_t capacity) : capacity_(capacity) {}
  // The entry for exactly this request (it becomes the newest), or null.
  const Entry* Get(const Chain& chain, std::string_view common_set_hashes, std::string_view cached_hashes);
  void Insert(const Chain& chain, std::string_view common_set_hashes, std::string_view cached_hashes,
              std::string compressed, std::vector<std::string> pieces);
  size_t size() const { return entries_.size(); }

 private:
  static uint64_t Key(const Chain& chain, std::string_view common_set_hashes, std::string_view cached_hashes);

  size_t capacity_;
  std::list<std::pair<uint64_t, Entry>> entries_;  // oldest first
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Entry>>::iterator> index_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_CERT_HOLDER_H
