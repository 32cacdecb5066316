// The byte scrambler of the edge login and of the edge messages that carry
// hidden text (tokens, the login detail map). Every byte is XORed with one key
// byte; the same operation scrambles and unscrambles, with no state, padding
// or change of length. This hides text from a casual look at the traffic; it
// protects nothing against anyone who knows or guesses the key byte.
//
// The key byte is a process setting (kVosCipherDefaultKey unless changed with
// setVosCipherKey) that must match the edge servers; the test edge server
// reads the same setting.
//
// Threading: any thread; the key is read and written atomically.
#ifndef ZP_RTC_SIGNALING_VOS_CIPHER_H
#define ZP_RTC_SIGNALING_VOS_CIPHER_H

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::rtc {

// The default key byte: the one place that holds it.
inline constexpr uint8_t kVosCipherDefaultKey = 0xA7;

uint8_t vosCipherKey();
void setVosCipherKey(uint8_t key);

class VosCipher {
 public:
  // Clears `out` and appends each of the `len` bytes at `data` scrambled.
  // 0; -2 (and an error line) when data is null or len <= 0, `out` untouched.
  static int encrypt(const void* data, int len, std::string& out);
  // The same from a text into a byte vector (emptied first); -2 for an
  // empty text.
  static int encrypt(const std::string& text, std::vector<uint8_t>& out);
  // The inverse (the same operation); -2 and its own error line for an empty
  // text.
  static int decrypt(const std::string& text, std::vector<uint8_t>& out);
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CIPHER_H
