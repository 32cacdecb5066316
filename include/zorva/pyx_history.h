// The stored messages of a message channel, or the client's own user
// history, read page by page. Get the one instance from
// IPyxClient::getHistory; it belongs to the client and has no reference
// count.
//
// getMessages writes a new request id into `requestId` before anything else,
// returns nothing, and is answered exactly once, with that id, through
// IPyxEventHandler::onGetHistoryMessagesResult: also when it is refused.
// Refusals: -10008 invalid channel name, -10019 channel type other than
// kPyxChannelMessage and kPyxChannelUser, -15004 another user's history,
// -15002 bad time range, -10021 rate limit, -10002 not logged in, -15005
// history not enabled for the app. A request the service does not answer in
// time ends with -15003; a service failure with -15001.
// Thread: any application thread. The order of the virtual operations is
// part of the binary interface and must not change.
#ifndef ZORVA_PYX_HISTORY_H
#define ZORVA_PYX_HISTORY_H

#include <cstdint>

#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {

struct PyxGetMessagesOptions {
  // Messages per page; 0, or more than the service's limit (100 unless
  // configured), asks for the limit.
  uint16_t messageCount = 0;
  // Newest end of the page, ms since the epoch; 0 for none.
  uint64_t start = 0;
  // Oldest end of the page, ms since the epoch; 0 for none. When both are
  // set, end must be below start and at most one day (86400000 ms) older.
  uint64_t end = 0;
};

class IPyxHistory {
 public:
  // channelType kPyxChannelMessage names a message channel; kPyxChannelUser
  // reads the client's own user history, where channelName may be null or ""
  // and otherwise must be the client's own user id. The next page starts at
  // the newStart of the previous result.
  virtual void getMessages(const char* channelName, int32_t channelType,
                           const PyxGetMessagesOptions& options, uint64_t& requestId) = 0;

 protected:
  virtual ~IPyxHistory() = default;
};

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_HISTORY_H
