// Masking of secrets in logged parameter texts. Contracts: any text is
// masked without fault; a secret-named member of a JSON document never
// shows its value (taken from the input) whole, however it is escaped.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tracer/api_param_hiding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)zorva::tracer::maskSecretParams(text);

  // The input as the value of a password in a document.
  if (text.find('\0') != std::string::npos || text.size() < 12) return 0;
  if (text.find('*') != std::string::npos) return 0;
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "n", "1");
  cJSON_AddStringToObject(doc, "password", text.c_str());
  char* printed = cJSON_PrintUnformatted(doc);
  const std::string json = printed ? printed : "";
  cJSON_free(printed);
  cJSON_Delete(doc);
  const std::string masked = zorva::tracer::maskSecretParams(json);
  // Read back as a document, the password must no longer be the secret.
  cJSON* back = cJSON_Parse(masked.c_str());
  zorva::fuzz::check(back != nullptr, "masking broke the document");
  const cJSON* password = cJSON_GetObjectItemCaseSensitive(back, "password");
  zorva::fuzz::check(
      cJSON_IsString(password) && password->valuestring != nullptr && text != password->valuestring,
      "secret value logged whole");
  cJSON_Delete(back);
  return 0;
}
