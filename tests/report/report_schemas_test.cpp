// The report schemas as generated (packages, labels, header blocks, unused
// numbers), the envelope step and its edge cases, hostile bytes, and a peer
// check of all types against an independent encoder and decoder (protoc).
#include "fakes/report_schemas.h"

#include <gtest/gtest.h>
#include <protobuf-c/protobuf-c.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/protobuf_message.h"
#include "fakes/proto_peer.h"
#include "fakes/report_capture.h"
#include "report/report_envelope.h"

namespace zorva::report::report_schemas_test {

// ---- helpers over the generated descriptors ----------------------------------------------

const ProtobufCMessageDescriptor* schemaType(std::string_view fullName) {
  // Linear search over the full name, package included. A wrong name gives null, so callers that
  // look up a type from a list assert on the result before reading its fields.
  for (const ProtobufCMessageDescriptor* d : fakes::reportSchemaTypes()) {
    if (fullName == d->name) return d;
  }
  return nullptr;
}

// Taking ints lets byte values above 0x7f be written plainly, without a cast at each call.
// Appending byte by byte keeps zero bytes, which a C string would end at.
std::string schemaBytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Packs in two library passes: the first computes the size that the string is given, the second
// writes into it. The pack call checks no bounds, so both passes must agree on the length; the
// expectation states that. A message holding only default values gives an empty string.
std::string schemaPack(const ProtobufCMessage* m) {
  std::string out(protobuf_c_message_get_packed_size(m), '\0');
  const size_t n = protobuf_c_message_pack(m, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(out.size(), n);
  return out;
}

// Frees a message that the library itself allocated. The null allocator here has to match the null
// allocator in schemaUnpack. Messages from SchemaPool must not come here, because their memory
// belongs to the pool and not to the library.
struct SchemaUnpackedDeleter {
  void operator()(ProtobufCMessage* m) const { protobuf_c_message_free_unpacked(m, nullptr); }
};
using SchemaUnpacked = std::unique_ptr<ProtobufCMessage, SchemaUnpackedDeleter>;

// Gives null when the bytes do not parse, and the deleter is then not run. Empty input is no
// failure: it unpacks to a message with its default values.
SchemaUnpacked schemaUnpack(const ProtobufCMessageDescriptor& d, std::string_view bytes) {
  return SchemaUnpacked(protobuf_c_message_unpack(&d, nullptr, bytes.size(),
                                                  reinterpret_cast<const uint8_t*>(bytes.data())));
}

// Reaches a field of a generated struct through the offset its descriptor records, so one loop can
// serve all types. Nothing checks T: it has to be the C type protobuf-c uses for that field, such
// as char* for a string or size_t for the count of a repeated field.
template <class T>
T& schemaMember(void* message, unsigned offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(message) + offset);
}
// The same access for a message that must not be changed; schemaText reads through this one.
template <class T>
const T& schemaMember(const void* message, unsigned offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(message) + offset);
}

// Memory of messages built in the tests: everything lives until the pool
// dies, so the built messages are never handed to free_unpacked.
class SchemaPool {
 public:
  // Hands out a zeroed block. The vector owns pointers to blocks, so when it grows only the
  // pointers move and addresses given out earlier stay valid. That matters because the built
  // messages point into one another.
  void* take(size_t n) {
    blocks_.push_back(std::make_unique<std::byte[]>(n));
    std::memset(blocks_.back().get(), 0, n);
    return blocks_.back().get();
  }
  // Copies by length and takes one byte more. That byte stays zero from take and ends the C
  // string. Zero bytes inside the text are copied too, which is why binary can build on this.
  char* text(std::string_view s) {
    char* p = static_cast<char*>(take(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  // The length leaves out the extra zero byte that text appends, so it never reaches the packed
  // output. An empty value gets length 0 with a pointer that is still valid.
  ProtobufCBinaryData binary(std::string_view s) {
    return {s.size(), reinterpret_cast<uint8_t*>(text(s))};
  }
  // The init call comes before any field is set: it stores the descriptor that packing and
  // schemaText read from the message, and it gives the fields their defaults. The block must have
  // the descriptor's sizeof_message, since the generated struct is larger than its
  // ProtobufCMessage base.
  ProtobufCMessage* make(const ProtobufCMessageDescriptor& d) {
    auto* m = static_cast<ProtobufCMessage*>(take(d.sizeof_message));
    d.message_init(m);
    return m;
  }

 private:
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

// The values of a message with every field set: negative int32s, 64-bit
// values beyond 32 bits (negative ones too), a uint32 above 2^31, true bools,
// strings of the field's name, bytes with NUL and high bytes, nested messages
// filled the same way, and two or three elements for repeated fields.
int32_t schemaInt32(unsigned k, int salt) { return -static_cast<int32_t>(1000 + 37 * k + salt); }
// Even field indexes give positive values and odd ones negative. With salt 1, index 2 gives
// 8589934592 + 2000 + 1 = 8589936593, and index 3 gives -8589937593. Cutting either to 32 bits
// would change it.
int64_t schemaInt64(unsigned k, int salt) {
  const int64_t v = (int64_t{1} << 33) + 1000 * static_cast<int64_t>(k) + salt;
  return k % 2 == 0 ? v : -v;
}
// Read as a signed 32-bit number, 3000000000 would come out as -1294967296, so a mix-up of the two
// types shows in the text. The value depends on the index alone, not on the salt.
uint32_t schemaUint32(unsigned k) { return 3000000000u + k; }
// Field "sid" with salt 3 and element 0 gives "v sid-3.0". Field name, message and list position
// are all in the value, so a swapped field or a reordered list shows up as a difference.
std::string schemaString(const ProtobufCFieldDescriptor& f, int salt, size_t element) {
  return std::string("v ") + f.name + "-" + std::to_string(salt) + "." + std::to_string(element);
}
// The literal needs its explicit length of 4, because it holds a zero byte. Index 12 and element 1
// give the six bytes 62 00 ff 0a 32 01. Element 0 ends in a zero byte, so code that stops at a
// zero or trims the end loses data visibly.
std::string schemaBinary(unsigned k, size_t element) {
  return std::string("b\0\xff\n", 4) + static_cast<char>('0' + k % 10) + static_cast<char>(element);
}

// Walks the descriptor and recurses into nested messages, drawing all memory from the pool.
// Changing the salt on the way down gives nested messages values unlike their parent's. Singular
// nested messages are filled too, so a type that contained itself, directly or through others,
// would recurse without end.
ProtobufCMessage* schemaFill(const ProtobufCMessageDescriptor& d, SchemaPool& pool, int salt) {
  ProtobufCMessage* m = pool.make(d);
  for (unsigned k = 0; k < d.n_fields; ++k) {
    const ProtobufCFieldDescriptor& f = d.fields[k];
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      const size_t n = f.type == PROTOBUF_C_TYPE_MESSAGE ? 2 : 3;
      // A repeated field is a count at quantifier_offset and a pointer to an array at offset. Both
      // have to be set: the count tells the packer how many elements to read through the pointer.
      schemaMember<size_t>(m, f.quantifier_offset) = n;
      if (f.type == PROTOBUF_C_TYPE_STRING) {
        auto* items = static_cast<char**>(pool.take(n * sizeof(char*)));
        for (size_t i = 0; i < n; ++i) items[i] = pool.text(schemaString(f, salt, i));
        schemaMember<char**>(m, f.offset) = items;
      } else if (f.type == PROTOBUF_C_TYPE_BYTES) {
        auto* items = static_cast<ProtobufCBinaryData*>(pool.take(n * sizeof(ProtobufCBinaryData)));
        for (size_t i = 0; i < n; ++i) items[i] = pool.binary(schemaBinary(k, i));
        schemaMember<ProtobufCBinaryData*>(m, f.offset) = items;
      } else {
        // Whatever is neither string nor bytes is taken to be a message here, and only a message
        // field has a message descriptor to follow. A repeated number would need a branch of its
        // own; the list of repeated fields checked in ReportSchemas shows that there is none.
        auto* items = static_cast<ProtobufCMessage**>(pool.take(n * sizeof(ProtobufCMessage*)));
        const auto& inner = *static_cast<const ProtobufCMessageDescriptor*>(f.descriptor);
        // The elements get salts 10 apart: with salt 5 the two items are filled with 15 and 25.
        // Swapped or doubled elements therefore differ in the text.
        for (size_t i = 0; i < n; ++i)
          items[i] = schemaFill(inner, pool, salt + 10 * static_cast<int>(i + 1));
        schemaMember<ProtobufCMessage**>(m, f.offset) = items;
      }
      continue;
    }
    switch (f.type) {
      case PROTOBUF_C_TYPE_INT32:
        schemaMember<int32_t>(m, f.offset) = schemaInt32(k, salt);
        break;
      case PROTOBUF_C_TYPE_INT64:
        schemaMember<int64_t>(m, f.offset) = schemaInt64(k, salt);
        break;
      case PROTOBUF_C_TYPE_UINT32:
        schemaMember<uint32_t>(m, f.offset) = schemaUint32(k);
        break;
      case PROTOBUF_C_TYPE_BOOL:
        // protobuf_c_boolean is an int in protobuf-c, not a C++ bool. Writing through a bool would
        // touch only one byte of the field.
        schemaMember<protobuf_c_boolean>(m, f.offset) = 1;
        break;
      case PROTOBUF_C_TYPE_STRING:
        schemaMember<char*>(m, f.offset) = pool.text(schemaString(f, salt, 0));
        break;
      case PROTOBUF_C_TYPE_BYTES:
        schemaMember<ProtobufCBinaryData>(m, f.offset) = pool.binary(schemaBinary(k, 0));
        break;
      case PROTOBUF_C_TYPE_MESSAGE:
        schemaMember<ProtobufCMessage*>(m, f.offset) = schemaFill(
            *static_cast<const ProtobufCMessageDescriptor*>(f.descriptor), pool, salt + 1);
        break;
      // Records a failure and goes on, leaving the field at its default. A schema that starts to
      // use another type is reported here by name and needs a case in this switch and in
      // schemaText.
      default:
        ADD_FAILURE() << d.name << "." << f.name << " has a type the schemas do not use";
    }
  }
  return m;
}

// The escaping protoc's text format applies to string and bytes values.
std::string schemaEscape(const char* data, size_t len) {
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    // The unsigned copy keeps bytes from 0x80 up positive. As a negative char, 0xff would print as
    // a long octal number instead of \377.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Bytes outside printable ASCII become a backslash and exactly three octal digits: 0x01
        // gives \001. With the fixed width, a digit that follows in the data cannot be read as
        // part of the escape. Five of the buffer's eight bytes are used, the ending zero included.
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// A message in protoc's text format, zero singular fields left out as
// protoc does for proto3.
void schemaText(const ProtobufCMessage* m, const std::string& indent, std::string& out) {
  // The descriptor comes from the message itself, so the caller names no type. Only declared
  // fields are visited; unknown fields that the unpacker kept do not appear in the text.
  const ProtobufCMessageDescriptor& d = *m->descriptor;
  for (unsigned k = 0; k < d.n_fields; ++k) {
    const ProtobufCFieldDescriptor& f = d.fields[k];
    // Prints one value, element `at` of an array starting at `base`. A singular field is passed as
    // the address of the field with index 0, which makes it an array of one, so both kinds share
    // the same switch.
    const auto scalar = [&](const void* base, size_t at) {
      const std::string head = indent + f.name;
      switch (f.type) {
        case PROTOBUF_C_TYPE_INT32: {
          const int32_t v = static_cast<const int32_t*>(base)[at];
          if (v != 0 || f.label == PROTOBUF_C_LABEL_REPEATED)
            out += head + ": " + std::to_string(v) + "\n";
          break;
        }
        case PROTOBUF_C_TYPE_INT64: {
          const int64_t v = static_cast<const int64_t*>(base)[at];
          if (v != 0) out += head + ": " + std::to_string(v) + "\n";
          break;
        }
        case PROTOBUF_C_TYPE_UINT32: {
          const uint32_t v = static_cast<const uint32_t*>(base)[at];
          if (v != 0) out += head + ": " + std::to_string(v) + "\n";
          break;
        }
        case PROTOBUF_C_TYPE_BOOL:
          if (static_cast<const protobuf_c_boolean*>(base)[at]) out += head + ": true\n";
          break;
        case PROTOBUF_C_TYPE_STRING: {
          const char* s = static_cast<char* const*>(base)[at];
          // An empty element of a list is written as "", since leaving it out would change the
          // number of elements. A singular empty string is a proto3 default and is left out. List
          // elements must not be null, because strlen runs on them.
          if (f.label == PROTOBUF_C_LABEL_REPEATED || (s != nullptr && *s != '\0')) {
            out += head + ": \"" + schemaEscape(s, std::strlen(s)) + "\"\n";
          }
          break;
        }
        case PROTOBUF_C_TYPE_BYTES: {
          const ProtobufCBinaryData& b = static_cast<const ProtobufCBinaryData*>(base)[at];
          // The same rule for bytes: a list keeps its empty elements, a singular empty value is
          // dropped. Length decides, not content, so a value of one zero byte is printed.
          if (f.label == PROTOBUF_C_LABEL_REPEATED || b.len != 0) {
            out +=
                head + ": \"" + schemaEscape(reinterpret_cast<const char*>(b.data), b.len) + "\"\n";
          }
          break;
        }
        case PROTOBUF_C_TYPE_MESSAGE: {
          const ProtobufCMessage* inner = static_cast<ProtobufCMessage* const*>(base)[at];
          // Null means the nested message is absent. One that is present but has only defaults
          // still prints its braces with nothing between them, so comparing texts tells the two
          // apart.
          if (inner == nullptr) break;
          out += head + " {\n";
          schemaText(inner, indent + "  ", out);
          out += indent + "}\n";
          break;
        }
        default:
          break;
      }
    };
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      // For an empty list the pointer may be null. The loop then runs zero times and does not read
      // it.
      const size_t n = schemaMember<size_t>(m, f.quantifier_offset);
      const void* items = schemaMember<void*>(m, f.offset);
      for (size_t i = 0; i < n; ++i) scalar(items, i);
    } else {
      scalar(static_cast<const char*>(static_cast<const void*>(m)) + f.offset, 0);
    }
  }
}

// The tests compare messages through this text. The structs hold pointers, so comparing their
// memory would say nothing about equal content, and a text difference names the field.
std::string schemaText(const ProtobufCMessage* m) {
  std::string out;
  schemaText(m, "", out);
  return out;
}

// Every string and bytes field name of `d` (the wrapper's keys).
std::vector<std::string> schemaTextFieldNames(const ProtobufCMessageDescriptor& d) {
  std::vector<std::string> names;
  for (unsigned k = 0; k < d.n_fields; ++k) {
    const ProtobufCFieldDescriptor& f = d.fields[k];
    // The label is not looked at, so repeated string and bytes fields are listed along with the
    // singular ones.
    if (f.type == PROTOBUF_C_TYPE_STRING || f.type == PROTOBUF_C_TYPE_BYTES)
      names.emplace_back(f.name);
  }
  return names;
}

// ---- ReportSchemas: the structure protoc-c generated --------------------------------------

TEST(ReportSchemas, SixPackagesHoldTheir122Types) {
  std::map<std::string, int> perPackage;
  std::set<std::string> fullNames;
  for (const ProtobufCMessageDescriptor* d : fakes::reportSchemaTypes()) {
    ++perPackage[d->package_name];
    // insert reports false for a name already in the set, so a type listed twice is named in the
    // failure instead of just disturbing the totals.
    EXPECT_TRUE(fullNames.insert(d->name).second) << d->name << " is defined twice";
    EXPECT_EQ(std::string(d->package_name) + "." + d->short_name, d->name);
  }
  const std::map<std::string, int> want{{"zorva.pb.vosdk", 88},          {"zorva.pb.pyxsdk", 27},
                                        {"zorva.pb.metering_report", 3}, {"zorva.pb.message", 1},
                                        {"zorva.pb.counter", 2},         {"zorva.pb.cache", 1}};
  // Comparing whole maps catches an unexpected package as well as a missing one or a wrong count.
  // The counts add up to the total checked next: 88 + 27 + 3 + 1 + 2 + 1 = 122.
  EXPECT_EQ(want, perPackage);
  EXPECT_EQ(122u, fakes::reportSchemaTypes().size());
  // The four names both the engine and the messaging client use, with
  // other fields.
  for (const char* shared : {"Session", "ConnectionStateChange", "RenewToken", "RenewTokenRes"}) {
    const ProtobufCMessageDescriptor* engine = schemaType(std::string("zorva.pb.vosdk.") + shared);
    const ProtobufCMessageDescriptor* messaging =
        schemaType(std::string("zorva.pb.pyxsdk.") + shared);
    ASSERT_NE(nullptr, engine) << shared;
    ASSERT_NE(nullptr, messaging) << shared;
    // The field count stands in for the field list here: two different counts prove two different
    // definitions, whatever the names say.
    EXPECT_NE(engine->n_fields, messaging->n_fields) << shared;
  }
}

TEST(ReportSchemas, OnlyTheEightListedFieldsRepeatAndOnlyTheListedTypesOccur) {
  std::set<std::string> repeated;
  for (const ProtobufCMessageDescriptor* d : fakes::reportSchemaTypes()) {
    // Starting at 0 forces the first number to be at least 1, and the strict comparison also
    // refuses a number used twice. Rising order matters beyond this test: schemaPack and
    // schemaText both follow descriptor order, and their results are compared with protoc's, which
    // goes by field number.
    unsigned previous = 0;
    for (unsigned k = 0; k < d->n_fields; ++k) {
      const ProtobufCFieldDescriptor& f = d->fields[k];
      EXPECT_GT(f.id, previous) << d->name << "." << f.name << " out of order";
      previous = f.id;
      EXPECT_TRUE(f.label == PROTOBUF_C_LABEL_NONE || f.label == PROTOBUF_C_LABEL_REPEATED)
          << d->name << "." << f.name;
      // No explicit defaults: a string's is the shared empty string.
      if (f.type == PROTOBUF_C_TYPE_STRING) {
        // This compares addresses, not text. Generated code points a string field without a
        // default of its own at the library's one shared empty string, so a declared default would
        // be another pointer.
        EXPECT_EQ(static_cast<const void*>(&protobuf_c_empty_string), f.default_value)
            << d->name << "." << f.name;
      } else {
        EXPECT_EQ(nullptr, f.default_value) << d->name << "." << f.name;
      }
      // The absence of oneofs is what lets schemaFill set each field in turn. Members of a oneof
      // share storage and need a selector, so filling them one after another would overwrite the
      // earlier ones.
      EXPECT_EQ(0u, f.flags & (PROTOBUF_C_FIELD_FLAG_PACKED | PROTOBUF_C_FIELD_FLAG_DEPRECATED |
                               PROTOBUF_C_FIELD_FLAG_ONEOF))
          << d->name << "." << f.name;
      // These seven are the types schemaFill and schemaText have a case for. Allowing another one
      // here means extending both.
      const std::set<ProtobufCType> allowed{PROTOBUF_C_TYPE_INT32,  PROTOBUF_C_TYPE_INT64,
                                            PROTOBUF_C_TYPE_UINT32, PROTOBUF_C_TYPE_BOOL,
                                            PROTOBUF_C_TYPE_STRING, PROTOBUF_C_TYPE_BYTES,
                                            PROTOBUF_C_TYPE_MESSAGE};
      EXPECT_TRUE(allowed.count(f.type)) << d->name << "." << f.name;
      if (f.label == PROTOBUF_C_LABEL_REPEATED) {
        // An entry reads type, field and element kind, such as
        // "zorva.pb.counter.Counter.items:CounterItem". A repeated field of any other kind would
        // be labelled bytes, but its entry would still be missing from the wanted set and fail the
        // comparison.
        std::string entry = std::string(d->name) + "." + f.name + ":";
        entry += f.type == PROTOBUF_C_TYPE_MESSAGE
                     ? static_cast<const ProtobufCMessageDescriptor*>(f.descriptor)->short_name
                     : (f.type == PROTOBUF_C_TYPE_STRING ? "string" : "bytes");
        repeated.insert(entry);
      }
    }
  }
  const std::set<std::string> want{
      "zorva.pb.vosdk.Vocs.serverIpList:string",
      "zorva.pb.vosdk.APEvent.serverIpList:string",
      "zorva.pb.vosdk.Vos.vosList:string",
      "zorva.pb.vosdk.PPrivilegeWillExpire.privilegeExpireInfos:PrivilegeExpireInfo",
      "zorva.pb.vosdk.RtcInvocationGroup.RIitems:RtcInvocation",
      "zorva.pb.vosdk.RtcFeatureStatsGroup.RFSitems:RtcFeatureStats",
      "zorva.pb.counter.Counter.items:CounterItem",
      "zorva.pb.cache.ReportCacheDocument.reportCacheList:bytes",
  };
  EXPECT_EQ(want, repeated);
}

// One expected field at the start of a message: its number on the wire, its exact name and its
// type.
struct SchemaHeaderField {
  unsigned id;
  const char* name;
  ProtobufCType type;
};

// Compares the first fields of each named type with the header, position by position. The header
// has to be non-empty and in number order, as descriptor fields are. The function returns void
// because the fatal ASSERT macros need that; such a failure leaves this helper, not the test that
// called it.
void schemaExpectHeader(const char* package, const std::vector<const char*>& names,
                        const std::vector<SchemaHeaderField>& header) {
  for (const char* name : names) {
    const ProtobufCMessageDescriptor* d = schemaType(std::string(package) + "." + name);
    ASSERT_NE(nullptr, d) << name;
    ASSERT_GE(d->n_fields, header.size()) << name;
    for (size_t i = 0; i < header.size(); ++i) {
      EXPECT_EQ(header[i].id, d->fields[i].id) << name << " field " << i;
      EXPECT_STREQ(header[i].name, d->fields[i].name) << name << " field " << i;
      EXPECT_EQ(header[i].type, d->fields[i].type) << name << " field " << i;
    }
    // The event's own fields must be numbered after the header: from 10 up for the engine's nine
    // header fields, from 5 up for the messaging client's four. A type with the header alone has
    // no further field to look at.
    if (d->n_fields > header.size()) {
      EXPECT_GT(d->fields[header.size()].id, header.back().id) << name;
    }
  }
}

TEST(ReportSchemas, EventHeaderBlocksAreIdentical) {
  const std::vector<const char*> engine{"Session",
                                        "Quit",
                                        "Vocs",
                                        "Vos",
                                        "FirstAudioPacketSent",
                                        "FirstAudioPacketReceived",
                                        "AudioSendingStopped",
                                        "AudioDisabled",
                                        "AudioEnabled",
                                        "PeerOnlineStatus",
                                        "PeerOfflineStatus",
                                        "AudioMutePeerStatus",
                                        "VideoMutePeerStatus",
                                        "AudioMuteAllStatus",
                                        "VideoMuteAllStatus",
                                        "RenewToken",
                                        "RenewTokenRes",
                                        "Rating",
                                        "VideoBandwidthAggressiveLevel",
                                        "AppSetMinPlayoutDelay",
                                        "AppSetVideoStartBitRate",
                                        "SendVideoPaced",
                                        "ABTest",
                                        "NetworkInformation",
                                        "DnsParserInfo",
                                        "ConnectionStateChange",
                                        "SwitchVideoStream",
                                        "DeviceStateChange",
                                        "AudioDiagState",
                                        "MaxVideoPayloadSet",
                                        "FirstDataPacketSent",
                                        "FirstDataPacketReceived",
                                        "Error",
                                        "DefaultPeerStatus",
                                        "APEvent",
                                        "ReportStats",
                                        "PPrivilegeWillExpire",
                                        "RemoteFallbackStatus",
                                        "APWorkerEvent"};
  // A name entered twice would be checked twice and hide a missing one. Counting distinct names
  // makes sure that 39 different types are covered.
  ASSERT_EQ(39u, std::set<std::string>(engine.begin(), engine.end()).size());
  schemaExpectHeader("zorva.pb.vosdk", engine,
                     {{1, "sid", PROTOBUF_C_TYPE_STRING},
                      {2, "cname", PROTOBUF_C_TYPE_STRING},
                      {3, "cid", PROTOBUF_C_TYPE_INT64},
                      {4, "lts", PROTOBUF_C_TYPE_INT64},
                      {5, "ip", PROTOBUF_C_TYPE_STRING},
                      {6, "uid", PROTOBUF_C_TYPE_INT64},
                      {7, "success", PROTOBUF_C_TYPE_BOOL},
                      {8, "elapse", PROTOBUF_C_TYPE_INT64},
                      {9, "peer", PROTOBUF_C_TYPE_INT64}});
  // Three of them are the header alone.
  for (const char* bare : {"AudioDisabled", "AudioEnabled", "PeerOnlineStatus"}) {
    EXPECT_EQ(9u, schemaType(std::string("zorva.pb.vosdk.") + bare)->n_fields) << bare;
  }
  const std::vector<const char*> messaging{"Session",   "Logout",           "ApRequest",
                                           "ApEvent",   "LinkLoginRequest", "Link",
                                           "ChnJoin",   "ChnJoinRes",       "ChnLeave",
                                           "KickedOff", "LinkTcpEvent",     "ConnectionStateChange",
                                           "RenewToken"};
  ASSERT_EQ(13u, std::set<std::string>(messaging.begin(), messaging.end()).size());
  // This header is not a shortened engine header. Here lts is number 3 and elapse 4, against 4 and
  // 8 there, and the user is a string instead of an int64. Shared code cannot set these fields by
  // number.
  schemaExpectHeader("zorva.pb.pyxsdk", messaging,
                     {{1, "sid", PROTOBUF_C_TYPE_STRING},
                      {2, "userId", PROTOBUF_C_TYPE_STRING},
                      {3, "lts", PROTOBUF_C_TYPE_INT64},
                      {4, "elapse", PROTOBUF_C_TYPE_INT64}});
}

TEST(ReportSchemas, UnusedNumbersAreAbsentAndTheirNeighboursPresent) {
  // For the gaps, `present` holds the numbers around the absent ones. Checking both sides keeps a
  // shifted numbering from passing: a gap at 46 counts only when 45 and 47 are in use.
  struct Case {
    const char* type;
    std::vector<unsigned> absent;
    std::vector<unsigned> present;
  };
  const Case cases[] = {
      {"zorva.pb.vosdk.Session",
       {46, 48, 51, 52, 55, 57, 58, 61},
       {45, 47, 49, 50, 53, 54, 56, 59, 60, 62}},
      {"zorva.pb.pyxsdk.ApEvent", {5}, {4, 6}},
      {"zorva.pb.pyxsdk.SyncSubscribeEvent", {6, 7, 10, 11}, {5, 8, 9, 12, 16, 17}},
      {"zorva.pb.pyxsdk.SyncOperateEvent", {}, {6, 7}},
      {"zorva.pb.vosdk.CmrStartChannelRelayResponse", {6, 7, 8}, {5, 9}},
      {"zorva.pb.vosdk.CmrChannelMediaRelayEvent", {5, 7, 8}, {4, 6, 9}},
      {"zorva.pb.vosdk.CmrStopChannelRelayRequest", {7, 8}, {6, 9}},
      {"zorva.pb.vosdk.MarketplaceExtensionInfo", {3}, {2, 4}},
  };
  for (const Case& c : cases) {
    const ProtobufCMessageDescriptor* d = schemaType(c.type);
    ASSERT_NE(nullptr, d) << c.type;
    // The library's lookup by number gives null for a number no field has. Giving such a number to
    // a new field would make a reader's unknown field suddenly mean something, so a filled gap has
    // to fail here.
    for (unsigned n : c.absent)
      EXPECT_EQ(nullptr, protobuf_c_message_descriptor_get_field(d, n)) << c.type << " " << n;
    for (unsigned n : c.present)
      EXPECT_NE(nullptr, protobuf_c_message_descriptor_get_field(d, n)) << c.type << " " << n;
  }
  // requestts and replyts sit at 16 and 17 in the subscribe event, at 6 and
  // 7 in the operate event.
  const struct {
    const char* type;
    unsigned id;
    const char* name;
  } placed[] = {{"zorva.pb.pyxsdk.SyncSubscribeEvent", 16, "requestts"},
                {"zorva.pb.pyxsdk.SyncSubscribeEvent", 17, "replyts"},
                {"zorva.pb.pyxsdk.SyncOperateEvent", 6, "requestts"},
                {"zorva.pb.pyxsdk.SyncOperateEvent", 7, "replyts"},
                {"zorva.pb.vosdk.PublishDataChannel", 7, "elapse"},
                {"zorva.pb.vosdk.UnpublishDataChannel", 8, "elapse"},
                {"zorva.pb.vosdk.PublishDataChannel", 10, "uid"},
                {"zorva.pb.vosdk.UnpublishDataChannel", 7, "uid"}};
  // The same name has different numbers in related types, and the same number different names: 7
  // is elapse in PublishDataChannel but uid in UnpublishDataChannel. Looking up by number and
  // comparing the name catches a swap that a mere presence check would let through.
  for (const auto& p : placed) {
    const ProtobufCFieldDescriptor* f =
        protobuf_c_message_descriptor_get_field(schemaType(p.type), p.id);
    ASSERT_NE(nullptr, f) << p.type << " " << p.id;
    EXPECT_STREQ(p.name, f->name) << p.type << " " << p.id;
  }
}

TEST(ReportSchemas, FieldNamesAreUniqueWithCaseIgnoredAndUnevenSpellingsKept) {
  for (const ProtobufCMessageDescriptor* d : fakes::reportSchemaTypes()) {
    // The wrapper finds a field by name with case ignored, so two names in one message that differ
    // only in case would be ambiguous. The set is new for each type: different types may use
    // userId and userid side by side.
    std::set<std::string> folded;
    for (unsigned k = 0; k < d->n_fields; ++k) {
      std::string n = d->fields[k].name;
      // The lambda takes unsigned char because toupper is undefined for negative values other than
      // EOF, and a plain char may be negative.
      std::transform(n.begin(), n.end(), n.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      EXPECT_TRUE(folded.insert(n).second) << d->name << "." << d->fields[k].name;
    }
  }
  const struct {
    const char* type;
    unsigned id;
    const char* name;
  } spelled[] = {{"zorva.pb.vosdk.Capabilities", 6, "negotied"},
                 {"zorva.pb.vosdk.RenewTokenRes", 10, "res_code"},
                 {"zorva.pb.vosdk.DeviceStateChange", 11, "StateType"},
                 {"zorva.pb.pyxsdk.PyxSdkMessageCount", 53, "unknowerrorcount"},
                 {"zorva.pb.pyxsdk.PyxSdkMessageCount", 57, "userid"},
                 {"zorva.pb.pyxsdk.LinkStateChange", 4, "userid"},
                 {"zorva.pb.pyxsdk.LoginResult", 6, "userId"},
                 {"zorva.pb.vosdk.RtcInvocationGroup", 6, "RIitems"},
                 {"zorva.pb.vosdk.UserAnalytics", 3, "reportId"}};
  // The uneven spellings are part of the schema. Tidying one leaves the binary form as it is,
  // since that carries numbers only, but breaks the text format and any code that uses the name.
  for (const auto& s : spelled) {
    const ProtobufCMessageDescriptor* d = schemaType(s.type);
    ASSERT_NE(nullptr, d) << s.type;
    const ProtobufCFieldDescriptor* f = protobuf_c_message_descriptor_get_field(d, s.id);
    ASSERT_NE(nullptr, f) << s.type << " " << s.id;
    EXPECT_STREQ(s.name, f->name) << s.type;
  }
  for (const char* name :
       {"zorva.pb.vosdk.PPrivilegeWillExpire", "zorva.pb.vosdk.XLAPeerFirstAudioFrame",
        "zorva.pb.vosdk.XLAPeerFirstVideoFrame", "zorva.pb.vosdk.XlaJoinChannelTimeout"}) {
    EXPECT_NE(nullptr, schemaType(name)) << name;
  }
}

// ---- ReportEnvelope: the envelope step and the encoding edge cases -----------------------

TEST(ReportEnvelope, EnvelopeTable) {
  struct Case {
    const char* what;
    int32_t id;
    std::string inner;
    std::string body;
  };
  // Key 0x08 is field 1 as a varint, key 0x12 is field 2 with a length. Id 10118 is 79 * 128 + 6,
  // so its low seven bits go first with the continuation bit, 0x86, and then 79, which is 0x4f. A
  // zero id and an empty message are proto3 defaults and take no bytes.
  const Case cases[] = {
      {"id 0, no message: nothing", 0, "", ""},
      {"a zero message: the id alone", 4, "", schemaBytes({0x08, 0x04})},
      {"counter id", kCounterReportId, "x", schemaBytes({0x08, 0x01, 0x12, 0x01, 'x'})},
      {"two-byte id", 10118, "ab", schemaBytes({0x08, 0x86, 0x4f, 0x12, 0x02, 'a', 'b'})},
      {"no id, a message", 0, "ab", schemaBytes({0x12, 0x02, 'a', 'b'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Old content in the output string shows that packEnvelope replaces it and does not append.
    // This counts most in the first case, where the right result is an empty string.
    std::string body = "stale";
    packEnvelope(c.id, c.inner, body);
    EXPECT_EQ(c.body, body);
    // The way back has to work for the empty body too: it is a valid envelope with id 0 and an
    // empty message, not a parse failure.
    const std::optional<ReportEnvelope> back = unpackEnvelope(body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(c.id, back->id);
    EXPECT_EQ(c.inner, back->msg);
  }
}

TEST(ReportEnvelope, AWrapperMessageThatPacksToNothingGivesAnEmptyMsg) {
  commons::ProtobufMessage quit(zorva__pb__vosdk__quit__descriptor);
  EXPECT_EQ(schemaBytes({0x08, 0x04}), packReport(4, quit));
  // A filled message, then cleared: no stale bytes reach the envelope.
  quit.record<Zorva__Pb__Vosdk__Quit>().uid = 7;
  // sid is set after uid and yet comes first in the bytes below, because fields are written by
  // number. In the expected envelope 0x12 0x05 announces five inner bytes: 0a 01 's' for sid and
  // 30 07 for uid.
  ASSERT_TRUE(quit.setField("sid", "s"));
  EXPECT_EQ(schemaBytes({0x08, 0x04, 0x12, 0x05, 0x0a, 0x01, 's', 0x30, 0x07}),
            packReport(4, quit));
  quit.clear();
  EXPECT_EQ(schemaBytes({0x08, 0x04}), packReport(4, quit));
}

TEST(ReportEnvelope, CounterReportGoesInEnvelopeOne) {
  SchemaPool pool;
  // The array of pointers comes from the pool as well. The items and the array that lists them
  // then live equally long, and none of it belongs to the wrapper.
  auto* items = static_cast<Zorva__Pb__Counter__CounterItem**>(pool.take(3 * sizeof(void*)));
  for (int i = 0; i < 3; ++i) {
    auto* item = reinterpret_cast<Zorva__Pb__Counter__CounterItem*>(
        pool.make(zorva__pb__counter__counter_item__descriptor));
    item->lts = 1000 + i;
    item->id = 5001 + i;
    // The three values 0, 1 and -1 cover three lengths: no bytes at all, one byte and ten bytes.
    // This is why the items below have lengths 6, 8 and 17.
    item->value = i == 2 ? -1 : i;
    items[i] = item;
  }
  commons::ProtobufMessage counter(zorva__pb__counter__counter__descriptor);
  ASSERT_TRUE(counter.setField("sid", "S"));
  // The wrapper is not copied into here: its struct just points at the pool's array, so count and
  // pointer have to be taken out again before the wrapper is destroyed.
  counter.record<Zorva__Pb__Counter__Counter>().n_items = 3;
  counter.record<Zorva__Pb__Counter__Counter>().items = items;
  const std::string inner = counter.serializeToString();
  // sid, then three items in list order; peer 0 stays out.
  const std::string want =
      schemaBytes({0x0a, 0x01, 'S'}) +
      schemaBytes({0x1a, 0x06, 0x08, 0xe8, 0x07, 0x10, 0x89, 0x27}) +
      schemaBytes({0x1a, 0x08, 0x08, 0xe9, 0x07, 0x10, 0x8a, 0x27, 0x18, 0x01}) +
      schemaBytes({0x1a, 0x11, 0x08, 0xea, 0x07, 0x10, 0x8b, 0x27, 0x18, 0xff, 0xff, 0xff, 0xff,
                   0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  EXPECT_EQ(want, inner);
  const std::string body = packCounterEnvelope(counter);
  const std::optional<ReportEnvelope> back = unpackEnvelope(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(1, back->id);
  EXPECT_EQ(inner, back->msg);
  // The wrapper never frees what the test's pool owns.
  counter.record<Zorva__Pb__Counter__Counter>().n_items = 0;
  counter.record<Zorva__Pb__Counter__Counter>().items = nullptr;
  // Only a counter report goes into envelope 1.
  commons::ProtobufMessage other(zorva__pb__vosdk__quit__descriptor);
  // The refusal is an empty string and not an envelope with an empty message, which would be 08
  // 01.
  EXPECT_EQ("", packCounterEnvelope(other));
}

TEST(ReportEnvelope, EncodingEdgeCases) {
  SchemaPool pool;
  struct Case {
    const char* what;
    const ProtobufCMessage* message;
    std::string bytes;
  };
  // The cases hold plain pointers to messages in the pool. The pool is declared earlier in the
  // test and so outlives them.
  std::vector<Case> cases;

  auto* error =
      reinterpret_cast<Zorva__Pb__Vosdk__Error*>(pool.make(zorva__pb__vosdk__error__descriptor));
  cases.push_back({"all fields zero: nothing", &error->base, ""});
  auto* err2 =
      reinterpret_cast<Zorva__Pb__Vosdk__Error*>(pool.make(zorva__pb__vosdk__error__descriptor));
  // A negative int32 is widened to 64 bits before it is written as a varint, and 64 bits take ten
  // groups of seven. Key 0x50 is field 10. This is normal protobuf encoding; a reader that expects
  // at most five bytes for an int32 would lose its place.
  err2->errorno = -11016;
  cases.push_back(
      {"-11016 takes ten bytes", &err2->base,
       schemaBytes({0x50, 0xf8, 0xa9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})});

  auto* mute = reinterpret_cast<Zorva__Pb__Vosdk__AudioMutePeerStatus*>(
      pool.make(zorva__pb__vosdk__audio_mute_peer_status__descriptor));
  cases.push_back({"bool false is not written", &mute->base, ""});
  auto* muted = reinterpret_cast<Zorva__Pb__Vosdk__AudioMutePeerStatus*>(
      pool.make(zorva__pb__vosdk__audio_mute_peer_status__descriptor));
  muted->muted = 1;
  cases.push_back({"bool true is key and 1", &muted->base, schemaBytes({0x50, 0x01})});

  auto* vocs =
      reinterpret_cast<Zorva__Pb__Vosdk__Vocs*>(pool.make(zorva__pb__vosdk__vocs__descriptor));
  cases.push_back({"no server list: nothing", &vocs->base, ""});
  auto* vocs3 =
      reinterpret_cast<Zorva__Pb__Vosdk__Vocs*>(pool.make(zorva__pb__vosdk__vocs__descriptor));
  // This array lives on the stack, only the strings are in the pool. It has to stay in scope until
  // the loop at the end has packed the message.
  char* addrs[] = {pool.text("a"), pool.text("bb"), pool.text("c")};
  vocs3->n_serveriplist = 3;
  vocs3->serveriplist = addrs;
  // Each string carries its own key, 0x7a for field 15 with a length; strings have no packed form.
  // Unpacking collects the repeated keys into one list in the order they arrive.
  cases.push_back({"three servers: three keys in order", &vocs3->base,
                   schemaBytes({0x7a, 0x01, 'a', 0x7a, 0x02, 'b', 'b', 0x7a, 0x01, 'c'})});

  auto* join = reinterpret_cast<Zorva__Pb__Pyxsdk__ChnJoin*>(
      pool.make(zorva__pb__pyxsdk__chn_join__descriptor));
  cases.push_back({"ChnJoin without index: nothing", &join->base, ""});
  auto* joinIdx = reinterpret_cast<Zorva__Pb__Pyxsdk__ChnJoin*>(
      pool.make(zorva__pb__pyxsdk__chn_join__descriptor));
  // For a nested message the pointer itself marks presence. Set to a message with only defaults,
  // it writes key 0x2a and length 0, while the null pointer in the case before writes nothing.
  joinIdx->index = reinterpret_cast<Zorva__Pb__Pyxsdk__CommonIndex*>(
      pool.make(zorva__pb__pyxsdk__common_index__descriptor));
  cases.push_back(
      {"present empty nested: key and length 0", &joinIdx->base, schemaBytes({0x2a, 0x00})});

  auto* topic = reinterpret_cast<Zorva__Pb__Pyxsdk__TopicMetadata*>(
      pool.make(zorva__pb__pyxsdk__topic_metadata__descriptor));
  topic->topic = pool.text("t");
  cases.push_back({"one-letter topic: three bytes", &topic->base, schemaBytes({0x0a, 0x01, 't'})});

  auto* count = reinterpret_cast<Zorva__Pb__Pyxsdk__PyxSdkMessageCount*>(
      pool.make(zorva__pb__pyxsdk__pyx_sdk_message_count__descriptor));
  // Numbers up to 15 fit a one-byte key, higher ones do not. Field 6 has key 0x30; field 55 gives
  // 55 * 8 = 440, written as b8 03. The unset numbers in between cost nothing.
  count->sentcount = 2;
  count->timeoutcount = 1;
  cases.push_back({"sparse message count: fields 6 and 55", &count->base,
                   schemaBytes({0x30, 0x02, 0xb8, 0x03, 0x01})});

  auto* metering = reinterpret_cast<Zorva__Pb__MeteringReport__MeteringReport*>(
      pool.make(zorva__pb__metering_report__metering_report__descriptor));
  // Fields 3 and 4 are never assigned and stay null, so the output goes from key 0x12 for field 2
  // straight to key 0x2a for field 5.
  metering->lts = 1;
  metering->dimension = reinterpret_cast<Zorva__Pb__MeteringReport__MeteringDimension*>(
      pool.make(zorva__pb__metering_report__metering_dimension__descriptor));
  metering->dimension->vid = 9;
  metering->aiaecv1 = reinterpret_cast<Zorva__Pb__MeteringReport__MeteringItem*>(
      pool.make(zorva__pb__metering_report__metering_item__descriptor));
  metering->aiaecv1->value = 1;
  cases.push_back({"metering with only the third feature: fields 1, 2 and 5", &metering->base,
                   schemaBytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x09, 0x2a, 0x02, 0x08, 0x01})});

  auto* group = reinterpret_cast<Zorva__Pb__Vosdk__RtcInvocationGroup*>(
      pool.make(zorva__pb__vosdk__rtc_invocation_group__descriptor));
  // A count of zero writes no trace of the list, not even a key. On the wire, an empty list and a
  // list never set are the same.
  group->lts = 5;
  cases.push_back(
      {"invocation group without items: its header", &group->base, schemaBytes({0x08, 0x05})});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes, schemaPack(c.message));
    // Unpacking starts from the handwritten bytes and not from schemaPack's output, so a mistake
    // made the same way in both directions cannot cancel itself out.
    SchemaUnpacked back = schemaUnpack(*c.message->descriptor, c.bytes);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(schemaText(c.message), schemaText(back.get()));
  }
  // A present empty nested message unpacks as present.
  SchemaUnpacked back =
      schemaUnpack(zorva__pb__pyxsdk__chn_join__descriptor, schemaBytes({0x2a, 0x00}));
  ASSERT_NE(nullptr, back);
  EXPECT_NE(nullptr, reinterpret_cast<Zorva__Pb__Pyxsdk__ChnJoin*>(back.get())->index);
}

TEST(ReportEnvelope, UnknownFieldsBetweenKnownOnesAreSkipped) {
  // Message: id 7, an unknown varint (5), an unknown length-delimited field
  // (9), then msg; Item: value, unknown 64-bit and 32-bit fields, tsDelta.
  const std::optional<ReportEnvelope> env = unpackEnvelope(
      schemaBytes({0x08, 0x07, 0x28, 0x96, 0x01, 0x4a, 0x02, 'z', 'z', 0x12, 0x01, 'm'}));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(7, env->id);
  EXPECT_EQ("m", env->msg);
  // Key 0x19 is field 3 with eight fixed bytes and key 0x25 is field 4 with four. The unpacker has
  // to skip exactly that many: one byte off, and 0x10 0x04 would no longer be read as field 2 with
  // the value 4.
  SchemaUnpacked item = schemaUnpack(
      zorva__pb__vosdk__item__descriptor,
      schemaBytes({0x08, 0x03, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4, 0x10, 0x04}));
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(3, reinterpret_cast<Zorva__Pb__Vosdk__Item*>(item.get())->value);
  EXPECT_EQ(4, reinterpret_cast<Zorva__Pb__Vosdk__Item*>(item.get())->tsdelta);
}

TEST(ReportEnvelope, NamesFindTheirFieldWithCaseIgnored) {
  commons::ProtobufMessage analytics(zorva__pb__vosdk__user_analytics__descriptor);
  // The lookup ignores case but returns the schema's own descriptor, so the name that comes back
  // is spelled reportId.
  const ProtobufCFieldDescriptor* f = analytics.textField("reportid");
  ASSERT_NE(nullptr, f);
  EXPECT_STREQ("reportId", f->name);
  // Case is the only thing ignored. One letter more, one letter less, an added underscore and an
  // empty name all have to miss, which rules out matching on a prefix.
  for (const char* wrong : {"reportids", "reporti", "report_id", ""})
    EXPECT_EQ(nullptr, analytics.textField(wrong)) << wrong;
  ASSERT_TRUE(analytics.setField("REPORTID", "r1"));
  EXPECT_EQ(schemaBytes({0x1a, 0x02, 'r', '1'}), analytics.serializeToString());
  // userId and userid are distinct names in distinct messages, each found
  // either way.
  commons::ProtobufMessage link(zorva__pb__pyxsdk__link_state_change__descriptor);
  ASSERT_NE(nullptr, link.textField("userId"));
  EXPECT_STREQ("userid", link.textField("userId")->name);
  commons::ProtobufMessage cache(zorva__pb__cache__report_cache_document__descriptor);
  // A repeated field is not a singular string field.
  EXPECT_EQ(nullptr, cache.textField("reportcachelist"));
}

TEST(ReportEnvelope, CaptureUnwrapsPlainAndCompressedBodies) {
  fakes::ReportCapture capture;
  const std::string body = packEnvelope(164, "inner");
  EXPECT_EQ(0, capture.reportPayload(body, 0, kReportKindEvent));
  // The frame is first given the largest size zstd could need for this input, then cut to the size
  // actually written. Bytes left behind the frame would become part of the reported payload.
  std::string frame(ZSTD_compressBound(body.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), body.data(), body.size(), 1));
  // The capture returns whatever result is set, and it still records the report. A test can thus
  // play a failing sender and look at what was sent.
  capture.result = -2;
  EXPECT_EQ(-2, capture.reportPayload(frame, 50, kReportKindCompressedEvent));
  // A lone key byte: field 1 with a length, but no length follows. The body does not parse, yet
  // the report is recorded, with an empty envelope as the last check shows.
  capture.reportPayload("\x0a", 0, kReportKindEvent);
  ASSERT_EQ(3u, capture.reports().size());
  // The plain and the compressed report give the same message, in the order they came in. The
  // outer parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ((std::vector<std::string>{"inner", "inner"}), capture.messagesWithId(164));
  EXPECT_EQ(50, capture.reports()[1].level);
  EXPECT_FALSE(capture.reports()[2].envelope.has_value());
}

// ---- Bad input ---------------------------------------------------------------------------

// Every full message, packed; the golden set of the bad-input and peer
// checks.
struct SchemaGolden {
  // `type` and `bytes` stand on their own, but `message` points into the pool passed to
  // schemaGoldens, so the pool has to outlive the list.
  const ProtobufCMessageDescriptor* type;
  const ProtobufCMessage* message;
  std::string bytes;
};

std::vector<SchemaGolden> schemaGoldens(SchemaPool& pool) {
  std::vector<SchemaGolden> out;
  // Each type gets the next salt, so two types with the same fields still hold different strings.
  // The list keeps the order of reportSchemaTypes, which the peer check turns into field numbers.
  int salt = 0;
  for (const ProtobufCMessageDescriptor* d : fakes::reportSchemaTypes()) {
    const ProtobufCMessage* m = schemaFill(*d, pool, salt++);
    out.push_back({d, m, schemaPack(m)});
  }
  return out;
}

// Where each top-level field of `bytes` ends (a prefix ending there is a
// whole, shorter message).
std::set<size_t> schemaFieldEnds(std::string_view bytes) {
  // Position 0 counts as an end because the empty prefix is a valid, empty message. For 08 04 12
  // 02 'a' 'b' the result is 0, 2 and 6.
  std::set<size_t> ends{0};
  size_t at = 0;
  // Adds seven bits per byte, lowest group first, until a byte without the high bit. It gives
  // false when the input ends inside the number or when 64 bits are used up, and the scan then
  // stops.
  const auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const uint8_t b = static_cast<uint8_t>(bytes[at++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (at < bytes.size()) {
    uint64_t key = 0;
    uint64_t v = 0;
    if (!varint(key)) break;
    // Varints and length-delimited values are the only wire types the schemas' field types
    // produce. At anything else the scan stops early, and the caller notices because the full
    // length is missing from the set.
    if ((key & 7) == 0) {
      if (!varint(v)) break;
    } else if ((key & 7) == 2) {
      if (!varint(v)) break;
      at += v;
    } else {
      break;
    }
    ends.insert(at);
  }
  return ends;
}

TEST(ReportEnvelope, HostileBytesUnpackToNoMessage) {
  SchemaPool pool;
  const std::vector<SchemaGolden> goldens = schemaGoldens(pool);
  for (const SchemaGolden& g : goldens) {
    SCOPED_TRACE(g.type->name);
    // Every strict prefix: cut inside a field, no message; cut between
    // fields, the message of the fields before the cut.
    const std::set<size_t> ends = schemaFieldEnds(g.bytes);
    // Makes sure the scan got through the whole golden message. If it had stopped early, valid
    // cuts behind that point would wrongly be expected to fail.
    ASSERT_TRUE(ends.count(g.bytes.size()));
    for (size_t n = 0; n < g.bytes.size(); ++n) {
      SchemaUnpacked m = schemaUnpack(*g.type, std::string_view(g.bytes).substr(0, n));
      if (ends.count(n)) {
        ASSERT_NE(nullptr, m) << "prefix " << n;
        // Parsing alone is not enough: packing the result again has to give the same prefix, so no
        // field before the cut was lost or altered. A cut between two elements of a repeated field
        // is also valid and leaves a shorter list.
        EXPECT_EQ(g.bytes.substr(0, n), schemaPack(m.get())) << "prefix " << n;
      } else {
        EXPECT_EQ(nullptr, m) << "prefix " << n;
      }
    }
    // A known field under the other wire type. Bools are left out: the
    // unpacker takes any non-zero byte of a bool field as true whatever its
    // wire type, and that is the library's reading, kept for the peers.
    for (unsigned k = 0; k < g.type->n_fields; ++k) {
      const ProtobufCFieldDescriptor& f = g.type->fields[k];
      if (f.type == PROTOBUF_C_TYPE_BOOL) continue;
      const bool delimited = f.type == PROTOBUF_C_TYPE_STRING || f.type == PROTOBUF_C_TYPE_BYTES ||
                             f.type == PROTOBUF_C_TYPE_MESSAGE;
      // Builds the key with the field's real number and the wrong wire type: 0, a varint, for a
      // field that should have a length, and 2, a length, for a number.
      const int key = static_cast<int>(f.id << 3) | (delimited ? 0 : 2);
      std::string bad;
      // Writes the key as a varint, which takes two bytes from field 16 on: a string field
      // numbered 16 gives 16 * 8 = 128, written as 80 01.
      for (unsigned v = static_cast<unsigned>(key);; v >>= 7) {
        bad.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80) break;
      }
      // The payload fits the wrong wire type: the value 1 as a varint, or length 1 and the letter
      // z. The input is thus complete and well formed, and only the mismatch with the schema can
      // be the reason for refusing it.
      bad += delimited ? std::string("\x01", 1) : std::string("\x01z", 2);
      EXPECT_EQ(nullptr, schemaUnpack(*g.type, bad)) << f.name;
    }
  }
  // Lengths past the end and beyond 2^31.
  for (const std::string& bad :
       {schemaBytes({0x12, 0x05, 'a'}), schemaBytes({0x12, 0x80, 0x80, 0x80, 0x80, 0x08, 'a'}),
        schemaBytes({0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})}) {
    // The three lengths are 5 with a single byte behind it, 2^31, and 2^64 - 1. The last two would
    // turn negative or wrap around in careless arithmetic. Both the envelope step and the wrapper
    // have to refuse them, and the wrapper must not keep a part of the message.
    EXPECT_FALSE(unpackEnvelope(bad).has_value());
    commons::ProtobufMessage wrapper(zorva__pb__message__message__descriptor);
    EXPECT_FALSE(wrapper.parseFromString(bad));
    EXPECT_EQ("", wrapper.field("msg"));
  }
}

// Sets aside the unknown fields of `m` and of the messages nested in it;
// `kept` gives them back before the message is freed.
void schemaHideUnknown(ProtobufCMessage* m,
                       std::vector<std::pair<ProtobufCMessage*, unsigned>>& kept) {
  // The count is noted before it is set to zero. Only the count changes, the array of unknown
  // fields stays in place. Packing then writes known fields alone, but freeing goes by this count
  // too, so without restoring it the unknown fields would leak.
  kept.emplace_back(m, m->n_unknown_fields);
  m->n_unknown_fields = 0;
  const ProtobufCMessageDescriptor& d = *m->descriptor;
  for (unsigned k = 0; k < d.n_fields; ++k) {
    const ProtobufCFieldDescriptor& f = d.fields[k];
    if (f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      const size_t n = schemaMember<size_t>(m, f.quantifier_offset);
      ProtobufCMessage** items = schemaMember<ProtobufCMessage**>(m, f.offset);
      for (size_t i = 0; i < n; ++i) schemaHideUnknown(items[i], kept);
    } else if (ProtobufCMessage* inner = schemaMember<ProtobufCMessage*>(m, f.offset)) {
      schemaHideUnknown(inner, kept);
    }
  }
}

TEST(ReportEnvelope, SeededRandomBytesNeverCrashOrLeak) {
  // The fixed seed gives the same bytes on each run with a given standard library, so a failure
  // can be repeated. Adding a draw from rng anywhere changes all the inputs after it.
  std::mt19937 rng(1301);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(1, 48);
  SchemaPool pool;
  const std::vector<SchemaGolden> goldens = schemaGoldens(pool);
  size_t parsed = 0;
  for (const SchemaGolden& g : goldens) {
    // One wrapper serves all 40 rounds of a type. A parse that fails after one that succeeded
    // would therefore reveal fields left over from the earlier message.
    commons::ProtobufMessage wrapper(*g.type);
    const std::vector<std::string> names = schemaTextFieldNames(*g.type);
    for (int round = 0; round < 40; ++round) {
      std::string bytes;
      // Even rounds use 1 to 48 random bytes, which are mostly refused early. Odd rounds start
      // from a valid message and so get deeper into the parser before they meet a changed byte.
      if (round % 2 == 0) {
        for (int i = length(rng); i > 0; --i) bytes.push_back(static_cast<char>(byte(rng)));
      } else {
        // A golden message with a few bytes flipped.
        bytes = g.bytes;
        // The remainder needs a message that is not empty. Two draws may hit the same place or put
        // back the same byte, so a round changes three bytes at most and possibly none.
        for (int i = 0; i < 3; ++i) bytes[rng() % bytes.size()] = static_cast<char>(byte(rng));
      }
      SchemaUnpacked m = schemaUnpack(*g.type, bytes);
      const bool ok = wrapper.parseFromString(bytes);
      // The library called directly and the wrapper have to agree on the same bytes, whichever way
      // it goes.
      EXPECT_EQ(m != nullptr, ok);
      if (m) {
        ++parsed;
        // What parses packs back to bytes that parse to the same message
        // (its known fields: the unpacker keeps an overlong key of field
        // number 0 as an unknown field, and refuses it once repacked).
        std::vector<std::pair<ProtobufCMessage*, unsigned>> kept;
        schemaHideUnknown(m.get(), kept);
        const std::string repacked = schemaPack(m.get());
        // The counts go back right after packing and before any assertion can leave the test,
        // because leaving it frees the message.
        for (const auto& [message, unknown] : kept) message->n_unknown_fields = unknown;
        SchemaUnpacked again = schemaUnpack(*g.type, repacked);
        ASSERT_NE(nullptr, again);
        EXPECT_EQ(schemaText(m.get()), schemaText(again.get()));
      } else {
        for (const std::string& name : names) EXPECT_EQ("", wrapper.field(name)) << name;
      }
    }
  }
  // Guards against a run in which nothing parsed and the round-trip checks were never reached.
  EXPECT_GT(parsed, 0u);
}

// ---- ReportSchemaPeerCheck: protoc reads our bytes and we read its bytes ----------------

// A scratch folder for the container schema, removed at the end.
class SchemaPeerDir {
 public:
  // mkdtemp replaces the six X in place, so the template must be a writable array and not a string
  // literal. If it fails, the path stays empty, which the test checks before it uses the folder.
  SchemaPeerDir() {
    char tmpl[] = "/tmp/zp_report_peer_XXXXXX";
    if (const char* d = mkdtemp(tmpl)) dir_ = d;
  }
  // rmdir removes only an empty folder, so the file has to go first. Its name is the one the peer
  // check writes; a test that puts another file here must also remove it here. An empty path means
  // no folder was made.
  ~SchemaPeerDir() {
    if (dir_.empty()) return;
    std::remove((dir_ + "/report_peer_check.proto").c_str());
    rmdir(dir_.c_str());
  }
  // A copy would own the same folder, and the first of the two to be destroyed would remove it
  // under the other.
  SchemaPeerDir(const SchemaPeerDir&) = delete;
  SchemaPeerDir& operator=(const SchemaPeerDir&) = delete;
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// Seven bits per byte, lowest group first, with the high bit set on all but the last byte. 300
// becomes ac 02, and 0 is a single zero byte.
void schemaPutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// All 122 types go to protoc in one message per direction: a container
// whose field N holds the N-th type.
TEST(ReportSchemaPeerCheck, EveryTypeWithEveryFieldSetMatchesProtocBothWays) {
  if (!fakes::ProtoPeer::available()) GTEST_SKIP() << "protoc not installed";
  SchemaPeerDir dir;
  ASSERT_FALSE(dir.path().empty());
  SchemaPool pool;
  const std::vector<SchemaGolden> goldens = schemaGoldens(pool);

  std::string schema = "syntax = \"proto3\";\npackage zp_peer_check;\n";
  for (const char* file :
       {"vosdk", "pyxsdk", "metering_report", "message", "counter", "report_cache"}) {
    schema += std::string("import \"") + file + ".proto\";\n";
  }
  schema += "message AllReports {\n";
  std::string bytes;
  std::string text;
  for (size_t i = 0; i < goldens.size(); ++i) {
    // Field numbers start at 1 because protobuf has no field 0. The same number is used in the
    // schema, the key and the text, which ties the three forms of a type together.
    const unsigned number = static_cast<unsigned>(i + 1);
    // The leading dot makes the type name absolute. Without it protoc would first look the name up
    // relative to the container's own package.
    schema += "  ." + std::string(goldens[i].type->name) + " t" + std::to_string(number) + " = " +
              std::to_string(number) + ";\n";
    // A nested message is its key, its length and its packed bytes, so the container is assembled
    // without a descriptor for it. The last type, number 122, has key 122 * 8 + 2 = 978, written
    // as d2 07.
    schemaPutVarint(bytes, (number << 3) | 2);
    schemaPutVarint(bytes, goldens[i].bytes.size());
    bytes += goldens[i].bytes;
    text += "t" + std::to_string(number) + " {\n";
    schemaText(goldens[i].message, "  ", text);
    text += "}\n";
  }
  schema += "}\n";
  // The stream is a temporary and closes at the end of this statement, so the schema is fully on
  // disk before protoc is started.
  std::ofstream(dir.path() + "/report_peer_check.proto") << schema;

  // Two import folders are needed: the scratch folder for the container and the schema folder for
  // the files it imports.
  fakes::ProtoPeer peer({dir.path(), fakes::ProtoPeer::schemaDir()});
  const std::optional<std::string> decoded =
      peer.decode("zp_peer_check.AllReports", "report_peer_check.proto", bytes);
  ASSERT_TRUE(decoded.has_value()) << peer.lastError();
  EXPECT_EQ(text, *decoded);

  // protoc gets the text built here and not its own decoded output, so this direction does not
  // rest on the one before.
  const std::optional<std::string> encoded =
      peer.encode("zp_peer_check.AllReports", "report_peer_check.proto", text);
  ASSERT_TRUE(encoded.has_value()) << peer.lastError();
  EXPECT_EQ(bytes, *encoded);

  // We read protoc's bytes back, type by type.
  size_t at = 0;
  // Reads key and length from the shared position `at` and moves it on. It cannot report an input
  // that ends too early; the bounds check below covers the length it returns.
  const auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; at < encoded->size(); shift += 7) {
      const uint8_t b = static_cast<uint8_t>((*encoded)[at++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  for (const SchemaGolden& g : goldens) {
    SCOPED_TRACE(g.type->name);
    // The key is read only to step over it. Which type comes next follows from the order of the
    // goldens, the same order the container was built in.
    varint();
    const size_t len = varint();
    // This has to be fatal: a length past the end would make the rest of the loop read from wrong
    // positions.
    ASSERT_LE(at + len, encoded->size());
    SchemaUnpacked m = schemaUnpack(*g.type, std::string_view(*encoded).substr(at, len));
    at += len;
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(schemaText(g.message), schemaText(m.get()));
    EXPECT_EQ(g.bytes, schemaPack(m.get()));
  }
  // Nothing may be left over: protoc wrote the listed types and no further field.
  EXPECT_EQ(encoded->size(), at);
}

TEST(ReportSchemaPeerCheck, EnvelopeEdgeCasesAsProtocReadsThem) {
  if (!fakes::ProtoPeer::available()) GTEST_SKIP() << "protoc not installed";
  fakes::ProtoPeer peer;
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {packEnvelope(4, ""), "id: 4\n"},
      {packEnvelope(-11016, "a\x01"), "id: -11016\nmsg: \"a\\001\"\n"},
  };
  for (const Case& c : cases) {
    // A failed run shows up as "<failed>" in the comparison. An empty string would not do as the
    // stand-by value, because the first case expects exactly that.
    EXPECT_EQ(c.text,
              peer.decode("zorva.pb.message.Message", "message.proto", c.body).value_or("<failed>"))
        << peer.lastError();
    EXPECT_EQ(c.body,
              peer.encode("zorva.pb.message.Message", "message.proto", c.text).value_or("<failed>"))
        << peer.lastError();
  }
  // protoc refuses what does not parse.
  EXPECT_FALSE(
      peer.decode("zorva.pb.message.Message", "message.proto", schemaBytes({0x12, 0x05, 'a'}))
          .has_value());
}

TEST(ReportSchemaPeerCheck, APeerThatFailsOrOverrunsGivesNothing) {
  if (!fakes::ProtoPeer::available()) GTEST_SKIP() << "protoc not installed";
  // protoc stops at the missing schema before reading its input: the
  // unread megabyte must not end this process.
  const std::string big(1 << 20, 'x');
  fakes::ProtoPeer peer;
  // The big input is not a valid message either, but protoc does not get that far: the schema file
  // is looked up first.
  EXPECT_FALSE(peer.decode("zorva.pb.message.Message", "no_such_schema.proto", big).has_value());
  EXPECT_FALSE(peer.lastError().empty());
  // Two more ways to fail, with a schema that exists: a type the file does not define and, next, a
  // text naming a field the type does not have. Both must give nothing instead of partial bytes.
  EXPECT_FALSE(peer.encode("zorva.pb.message.NoSuchType", "message.proto", "id: 1\n").has_value());
  EXPECT_FALSE(
      peer.encode("zorva.pb.message.Message", "message.proto", "nosuchfield: 1\n").has_value());
  // A run past its time limit is stopped and gives nothing.
  fakes::ProtoPeer hurried({fakes::ProtoPeer::schemaDir()}, std::chrono::milliseconds(0));
  // With a limit of zero milliseconds the run is over time from the start, so the test does not
  // depend on how fast protoc is. The error text is then checked to tell this end from an ordinary
  // parse failure, which the same input could also cause.
  EXPECT_FALSE(hurried.decode("zorva.pb.message.Message", "message.proto", big).has_value());
  EXPECT_NE(std::string::npos, hurried.lastError().find("time limit")) << hurried.lastError();
}

}  // namespace zorva::report::report_schemas_test
