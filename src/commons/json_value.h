// The one JSON type of the library: a thin handle over a cJSON tree that is
// either the owner of a whole tree or a non-owning view of one node inside a
// tree that another handle owns.
//
// Rules every caller relies on:
// - An empty value (no node) is not a JSON null; a JSON null is a node of type
//   kJsonNull. isValid() tells the two apart.
// - An owner frees its tree when destroyed, reassigned, reset or re-parsed. A
//   view never frees anything and stays usable only while its owner's tree is
//   unchanged at that place; nothing tracks this.
// - Member lookup by name compares ASCII letters case-insensitively, takes the
//   first match and finds nothing for a null or empty name. A member of
//   another type than the one asked for counts as absent.
// - A number node carries a double and a 32-bit integer that always agree:
//   the integer is the double truncated toward zero (clamped to the int range).
// - Nothing reports an error beyond its bool or default result.
//
// Thread: a tree and every handle on it belong to one thread at a time.
#ifndef ZP_COMMONS_JSON_VALUE_H
#define ZP_COMMONS_JSON_VALUE_H

#include <cstdint>
#include <string>

struct cJSON;

namespace zorva::commons {

// Type codes of a node. Callers switch on them directly, so the values are
// fixed.
enum JsonType : int {
  kJsonNone = -1,  // no node, or a node of a kind this type does not model
  kJsonFalse = 0,
  kJsonTrue = 1,
  kJsonNull = 2,
  kJsonNumber = 3,
  kJsonString = 4,
  kJsonArray = 5,
  kJsonObject = 6,
};

// The type code of `node`; kJsonNone for null.
int jsonTypeOf(const cJSON* node);

// A deep copy of `node` and everything below it, owned by the caller (free it
// with cJSON_Delete or hand it to a JsonValue). Null for null or when memory
// runs out.
cJSON* duplicateJsonNode(const cJSON* node);

class JsonValue {
 public:
  // Empty and owning.
  JsonValue();
  // Empty and owning, then parse(text).
  explicit JsonValue(const char* text);
  explicit JsonValue(const std::string& text);
  // Owning deep copy of the other's tree (an empty value stays empty).
  JsonValue(const JsonValue& other);
  // Takes the other's node and owns flag; the other becomes empty and not
  // owning.
  JsonValue(JsonValue&& other) noexcept;
  // Makes this an owner of a deep copy of the other's tree. Assigning into a
  // view therefore never writes into the viewed tree. No effect for
  // self-assignment or when this already owns the other's very node. The
  // copy is taken before this handle's old tree is freed, so the other may be
  // a view into that tree.
  JsonValue& operator=(const JsonValue& other);
  // Frees this handle's own tree, then takes the other's node and owns flag,
  // leaving the other empty and not owning (same guard as the copy). When
  // this owns a tree and the other is a view of a node inside it, that node is
  // unlinked from the tree and kept (now owned) while the rest is freed.
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // A handle over an existing node; `owns` false makes a view.
  static JsonValue wrap(cJSON* node, bool owns);

  // ---- whole value ----------------------------------------------------------

  // Frees an owned tree and becomes an empty owner; then, for a non-null,
  // non-empty text, parses its first JSON value (leading bytes up to 32 are
  // white space, whatever follows the value is ignored). A failed parse leaves
  // the value empty.
  void parse(const char* text);
  // parse(); true when a node resulted.
  bool parseText(const std::string& text);
  // Parses at most the first 65535 bytes of the file. False when it cannot be
  // opened, nothing could be read, or the parse yields no node.
  bool loadFromFile(const std::string& path);
  // Frees an owned tree, then owns `node` (which may be null).
  void reset(cJSON* node = nullptr);
  // An owner hands its node to the caller and becomes empty and not owning;
  // a view returns null and changes nothing.
  cJSON* release();
  void setNull();
  void setObject();
  void setArray();

  bool isValid() const { return node_ != nullptr; }
  bool owns() const { return owns_; }
  // The node (null when empty). The handle keeps ownership.
  cJSON* node() const { return node_; }
  // The node's type code, kJsonNone when empty.
  int type() const { return jsonTypeOf(node_); }

  // ---- members of an object ---------------------------------------------------

  // The first member called `name`, of any type / of type code `type`; null
  // when absent. The node stays in the tree.
  cJSON* findItem(const char* name) const;
  cJSON* findItem(const char* name, int type) const;
  // A view of the object (array) member; an empty view otherwise.
  JsonValue getObject(const char* name) const;
  JsonValue getArray(const char* name) const;
  bool has(const char* name) const;
  bool hasNumber(const char* name) const;
  int getInt(const char* name, int def) const;
  // The double truncated to a 64-bit integer and cut to its low 32 bits.
  uint32_t getUint(const char* name, uint32_t def) const;
  double getDouble(const char* name, double def) const;
  // Points into the tree; valid while the member is.
  const char* getString(const char* name, const char* def) const;
  bool getBool(const char* name, bool def) const;
  // True and `out` set when the member has the type; else `out` is untouched.
  bool tryGetInt(const char* name, int& out) const;
  bool tryGetUint(const char* name, uint32_t& out) const;
  bool tryGetString(const char* name, std::string& out) const;
  bool tryGetBool(const char* name, bool& out) const;

  // ---- the node itself --------------------------------------------------------

  int asInt(int def) const;
  uint32_t asUint(uint32_t def) const;
  double asDouble(double def) const;
  bool asBool(bool def) const;
  const char* asString(const char* def) const;
  bool isNumber() const;
  bool isString() const;
  bool isBool() const;
  bool isObject() const;
  bool isArray() const;
  // The node's member name within its parent object, or null. Not the string
  // value (that is asString).
  const char* rawString() const;
  // A string node gives its own text, unquoted and unescaped; other nodes are
  // printed as JSON, compact unless `formatted`; empty value: "".
  std::string toString(bool formatted = false) const;

  // ---- children ---------------------------------------------------------------

  // Children of the node (array elements or object members); 0 when empty.
  int arraySize() const;
  // A view of the index-th child (a negative index gives the first), or an
  // empty view.
  JsonValue arrayItem(int index) const;
  int getIntAt(int index, int def) const;
  const char* getStringAt(int index, const char* def) const;
  bool isStringAt(int index) const;
  bool isObjectAt(int index) const;
  // A view of the first child / of the next sibling, or an empty view.
  JsonValue children() const;
  JsonValue next() const;

  // ---- building and changing ----------------------------------------------------

  // On a node of the matching type these change it in place (also inside a
  // viewed tree); otherwise they reset() to a new node, so a view becomes the
  // owner of a detached node and the viewed tree keeps its old one.
  void setInt(int value);
  void setUint(uint32_t value);
  void setDouble(double value);
  void setBool(bool flag);
  // Always reset() with a new string node holding a copy of `text`.
  void setString(const char* text);

  // Named setters: nothing when the name is null or this value is empty. A
  // missing member is added at the end; an existing number member is updated
  // in place; a member of another type is replaced at its position by a new
  // node named as the caller spelled it.
  void setInt(const char* name, int value);
  void setInt(const std::string& name, int value);
  void setUint(const char* name, uint32_t value);
  void setDouble(const char* name, double value);
  // A member that already is the same bool is left alone.
  void setBool(const char* name, bool flag);
  // A null text removes and frees the member; otherwise the member, of any
  // type, is replaced by (or added as) a new string node.
  void setString(const char* name, const char* text);
  // Adds a deep copy of the other's tree under the name or replaces the
  // member with it. Nothing when either value is empty or the name is null.
  void setValue(const char* name, const JsonValue& other);
  // Appends `node` under `name` without looking for a member of that name,
  // taking ownership on success. False (the node stays the caller's) when
  // this value is empty or the name or node is null.
  bool addItem(const char* name, cJSON* node);
  // Appends `node` as the last child, taking ownership on success; false (the
  // node stays the caller's) when this value is empty or the node is null.
  bool append(cJSON* node);
  // Appends a new node; false for an empty value or a null text.
  bool appendString(const char* text);
  bool appendInt(int value);
  bool appendUint(uint32_t value);
  // Unlinks the member and hands it to the caller; null when absent.
  cJSON* detachItem(const char* name);
  // Unlinks and frees the member; true when it existed.
  bool removeItem(const char* name);

 private:
  JsonValue(cJSON* node, bool owns) : node_(node), owns_(owns) {}
  void freeOwned();
  // Adds `item` under `name`, or puts it in place of the first member of that
  // name. Takes `item` in any case.
  void putMember(const char* name, cJSON* item);
  void setNumberMember(const char* name, double value);
  // Appends a new `item` as the last child, freeing it when that fails.
  bool appendNode(cJSON* item);

  cJSON* node_ = nullptr;
  bool owns_ = true;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_JSON_VALUE_H
