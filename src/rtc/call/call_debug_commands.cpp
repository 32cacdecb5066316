/*
 * Turns diagnostic JSON documents and flags into DebugCommand records, and loads the optional
 * configuration file into a JsonValue. Each builder starts from makePlainDebugCommand and then
 * adds entries to the parameters map, where values are held as text. For the file,
 * readCallConfigFile gathers the bytes under the size limit and passes them to
 * parseCallConfigText, the one place that fills the output.
 */
#include "rtc/call/call_debug_commands.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>

#include "commons/helpers.h"
#include "commons/json_value.h"

namespace zorva::rtc {

namespace {

// A member's text the way the diagnostic documents are read: a string
// member's own text, empty for a missing member or one of another type.
std::string dbgText(const commons::JsonValue& document, const char* name) {
  if (!document.isObject()) return {};
  return document.getString(name, "");
}

// An empty text counts as absent, so "action": "" gives the fallback "start" just as a missing
// member does.
std::string dbgTextOr(const commons::JsonValue& document, const char* name, const char* fallback) {
  std::string text = dbgText(document, name);
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

DebugCommand makePlainDebugCommand(const std::string& command, const std::string& uuid) {
  DebugCommand out;
  out.command = command;
  out.uuid = uuid;
  return out;
}

bool isCollectLogCommand(const DebugCommand& command) { return command.command == "collect.log"; }

DebugCommand makeDebugCommand(const commons::JsonValue& document) {
  DebugCommand out = makePlainDebugCommand(dbgText(document, "command"), dbgText(document, "uuid"));
  // The uuid is already filled in here, so a log request keeps its id and loses only its
  // parameters.
  if (isCollectLogCommand(out)) return out;
  const commons::JsonValue parameters =
      document.isObject() ? document.getObject("parameters") : commons::JsonValue();
  for (commons::JsonValue member = parameters.children(); member.isValid();
       member = member.next()) {
    const char* name = member.rawString();
    if (name == nullptr || *name == '\0') continue;
    // A member that is not a string keeps its name with an empty text: {"a": 5} gives a parameter
    // "a" holding "".
    out.parameters[name] = member.isString() ? member.asString("") : std::string();
  }
  return out;
}

DebugCommand makeFrameDumpCommand(const commons::JsonValue& document) {
  DebugCommand out = makePlainDebugCommand("dump.audio.pcm", dbgTextOr(document, "uuid", "123456789"));
  out.parameters["location"] = dbgTextOr(document, "location", "all");
  out.parameters["max_size_bytes"] = dbgTextOr(document, "max_size_bytes", "120000000");
  out.parameters["action"] = dbgTextOr(document, "action", "start");
  out.parameters["duration"] = dbgTextOr(document, "duration", "1200000");
  return out;
}

DebugCommand makeApmDumpCommand(bool on) {
  DebugCommand out = makePlainDebugCommand("dump.audio.pcm", "apm");
  out.parameters["location"] = "apm";
  out.parameters["max_size_bytes"] = "120000000";
  out.parameters["action"] = on ? "start" : "stop";
  if (!on) out.parameters["duration"] = "500";
  return out;
}

// No defaults here: both keys are put in the map even when the document lacks them, then with
// empty texts.
DebugCommand makePredumpEnableCommand(const commons::JsonValue& document) {
  DebugCommand out = makePlainDebugCommand("enable.audio.predump", "apm");
  out.parameters["enable"] = dbgText(document, "enable");
  out.parameters["duration"] = dbgText(document, "duration");
  return out;
}

DebugCommand makePredumpStartCommand(bool neteq, bool enable) {
  DebugCommand out = neteq ? makePlainDebugCommand("start.neteq.predump", "predump")
                           : makePlainDebugCommand("start.audio.predump", "apm");
  out.parameters["enable"] = enable ? "true" : "false";
  return out;
}

bool parseCallConfigText(const std::string& text, commons::JsonValue& out) {
  // Cleared first, so that each false return leaves the caller an empty value and not an earlier
  // document.
  out.reset();
  if (text.size() > kCallConfigFileMaxBytes) return false;
  // The whole text must be the one object: trailing bytes other than white
  // space make the file unparsable.
  const char* end = nullptr;
  cJSON* root = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
  if (root == nullptr) return false;
  commons::JsonValue parsed = commons::JsonValue::wrap(root, true);
  const char* limit = text.data() + text.size();
  // The parser leaves end just past the object. "{} " followed by a newline passes, "{} x" is
  // refused, and trailing NUL bytes are tolerated too.
  for (; end != nullptr && end < limit; ++end) {
    if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n' && *end != '\0') return false;
  }
  if (!parsed.isObject()) return false;
  out = std::move(parsed);
  return true;
}

bool readCallConfigFile(const std::string& directory, commons::JsonValue& out) {
  out.reset();
  const std::string path = commons::joinPath(directory, kCallConfigFileName);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  std::string text;
  char buffer[16384];
  while (true) {
    const size_t n = std::fread(buffer, 1, sizeof(buffer), file.get());
    if (n == 0) break;
    text.append(buffer, n);
    // Checked after each block, so a huge file costs at most one buffer beyond the limit. A file
    // of exactly the limit still passes.
    if (text.size() > kCallConfigFileMaxBytes) return false;
  }
  // A read of 0 bytes means either end of file or an error; without this test a cut-off text would
  // be parsed as the whole file.
  if (std::ferror(file.get()) != 0) return false;
  return parseCallConfigText(text, out);
}

}  // namespace zorva::rtc
