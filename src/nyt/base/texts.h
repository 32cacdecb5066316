// Fixed texts of the transport's enumerations, for log lines and event
// reports. A number outside a table gives the table's fallback text.
#ifndef ZP_NYT_BASE_TEXTS_H
#define ZP_NYT_BASE_TEXTS_H

#include <cstdint>
#include <string>

namespace zorva::nyt {

std::string PerspectiveToString(int perspective);
std::string SourceToString(int source);
std::string AddressChangeTypeToString(int type);
// Codes above 7 print as their decimal number.
std::string nytErrorCodeToString(uint16_t code);
std::string nytParseErrorToString(uint16_t code);
std::string ReinjectionStrategyToString(uint8_t strategy);
std::string PathSchedulingStrategyToString(uint8_t strategy);
std::string FrameTypeToString(uint8_t type);

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_TEXTS_H
