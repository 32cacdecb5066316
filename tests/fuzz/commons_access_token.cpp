// The access-token parsers over arbitrary text. Contracts: a fixed-form
// token's app id is part of its text; an app id taken from a token is one
// the token is for; both extractors agree on text without NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commons/access_token.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::commons;  // NOLINT: one target, one file
  const std::string token(reinterpret_cast<const char*>(data), size);
  FixedToken fixed;
  if (parseFixedToken(token, fixed)) {
    zorva::fuzz::check(token.find(fixed.appId) != std::string::npos, "fixed app id not in token");
  }
  TokenV5 v5;
  (void)parseTokenV5(token, v5);
  TokenV6 v6;
  (void)parseTokenV6(token, v6);
  TokenV7 v7;
  (void)parseTokenV7(token, v7, true);
  TokenV7 v7bare;
  (void)parseTokenV7(token, v7bare, false);
  const std::string appId = extractAppId(token);
  zorva::fuzz::check(appId == extractAppId(token.c_str()) || token.find('\0') != std::string::npos,
                     "the two extractors disagree");
  if (!appId.empty()) {
    zorva::fuzz::check(isTokenForAppId(appId, token), "token is not for the app id it carries");
  }
  (void)isTokenForAppId(std::string(32, '0'), token);
  return 0;
}
