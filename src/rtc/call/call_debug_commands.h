// The diagnostic requests that arrive as connection parameters, turned into
// DebugCommand records, and the reading of the optional local configuration
// file "zorvasdk.json". Both take outside input: every document shape is
// accepted without a crash, a wrong one gives the documented empty values.
//
// Threading: any thread; nothing here keeps state.
#ifndef ZP_RTC_CALL_CALL_DEBUG_COMMANDS_H
#define ZP_RTC_CALL_CALL_DEBUG_COMMANDS_H

#include <cstddef>
#include <string>

#include "rtc/call/call_signals.h"

namespace zorva::commons {
class JsonValue;
}

namespace zorva::rtc {

inline constexpr char kCallConfigFileName[] = "zorvasdk.json";
// A larger configuration file is refused like an unparsable one.
inline constexpr size_t kCallConfigFileMaxBytes = 1024 * 1024;

// "rtc.debug.command": the document's "command" and "uuid" texts; for
// "collect.log" nothing more, otherwise every member of its "parameters"
// object with a non-empty name, as text (a later member of the same name
// wins). A document that is not an object gives an empty command.
DebugCommand makeDebugCommand(const commons::JsonValue& document);
// "che.audio.frame_dump": defaults for every absent or empty text.
DebugCommand makeFrameDumpCommand(const commons::JsonValue& document);
// "che.audio.apm_dump".
DebugCommand makeApmDumpCommand(bool on);
// "che.audio.enable.predump".
DebugCommand makePredumpEnableCommand(const commons::JsonValue& document);
// "che.audio.start.predump" and "che.audio.neteq.start_predump".
DebugCommand makePredumpStartCommand(bool neteq, bool enable);
// A command without parameters.
DebugCommand makePlainDebugCommand(const std::string& command, const std::string& uuid);

// Whether a document member's text is a command's "collect.log" request.
bool isCollectLogCommand(const DebugCommand& command);

// Parses `text` (the whole file) as one JSON object. False for text that is
// not exactly one object, or larger than kCallConfigFileMaxBytes.
bool parseCallConfigText(const std::string& text, commons::JsonValue& out);
// Reads "zorvasdk.json" of `directory` whole and parses it. False when it is
// missing, unreadable, too large or not one JSON object.
bool readCallConfigFile(const std::string& directory, commons::JsonValue& out);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_DEBUG_COMMANDS_H
