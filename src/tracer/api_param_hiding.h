// Text processing of a traced call's rendered parameters: the hide lists of
// its descriptor and the masking of secrets. Pure functions on texts of a few
// hundred characters; no state, no failure.
//
// The texts look like JSON objects rendered from a printf template: keys in
// double quotes followed by a colon, members separated by ", ", nested
// objects in braces, and an optional value that is not set written as the
// bare word empty.
#ifndef ZP_TRACER_API_PARAM_HIDING_H
#define ZP_TRACER_API_PARAM_HIDING_H

#include <string>
#include <string_view>
#include <vector>

namespace zorva::tracer {

// The entries of a ":"-separated hide list, exactly as written (not trimmed);
// empty entries are kept. "" gives one empty entry.
std::vector<std::string> splitHideList(const std::string& list);

// The log text: "void" when the list holds "ALL"; an object-valued parameter
// the list names is shown as {...}; one named with the prefix "[ignore]" is
// removed with its separator. Scalars are left alone. Each entry acts on the
// first occurrence of its key only.
std::string applyLogHideList(const std::string& params, const std::string& hideList);

// The report text: "{}" when the list holds "ALL"; else every named parameter
// is removed with its value and one separator, then every parameter whose
// value is the bare word empty (removeEmptyValues).
std::string applyReportHideList(const std::string& params, const std::string& hideList);

// Drops every member whose value is the bare word empty, with one separator.
std::string removeEmptyValues(const std::string& text);

// True for a parameter name that denotes a secret: one ending, in any case,
// in "token", "password", "passwd", "pwd", "secret", "salt", "auth",
// "credential(s)", "ticket", or in "key" after something else ("encryptionKey"; the
// bare "key" of a property is no secret).
bool isSecretParamName(std::string_view name);

// Masks the value of every secret-named parameter, in rendered JSON
// ("\"token\":\"abc\"") and in free "name:value" / "name=value" text alike:
// a quoted value keeps its quotes, an object or array is masked whole, a bare
// value runs to the next separator. Empty values, "empty" and "(null)" stay.
// Takes the text by value so that a caller handing it over pays no copy.
std::string maskSecretParams(std::string text);

// False only when maskSecretParams would give `text` back unchanged: no
// escape that could spell a name, and no word a secret name ends in. A cheap
// look that spares a text with no secret in it the copy the masking takes.
bool mayHoldSecret(std::string_view text);

}  // namespace zorva::tracer

#endif  // ZP_TRACER_API_PARAM_HIDING_H
