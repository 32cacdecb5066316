// Reading stored messages page by page: the caller's options, the checks made
// on the caller's thread, and the query handed to the message manager
// (PyxMessageManager::getHistoryMessages, on the main queue).
#ifndef ZP_PYX_MESSAGE_MESSAGE_HISTORY_H
#define ZP_PYX_MESSAGE_MESSAGE_HISTORY_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/xpal_wrappers.h"
#include "zorva/pyx_history.h"

namespace zorva::pyx {

class PyxEventNotifier;
class PyxQpsLimiter;

// Channel types a history request may name.
inline constexpr int32_t kPyxHistoryChannelMessage = 1;
inline constexpr int32_t kPyxHistoryChannelUser = 3;
// The widest page a request may span, ms.
inline constexpr uint64_t kPyxHistoryMaxSpanMs = 86400000;

struct PyxHistoryQuery {
  uint64_t requestId = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  // The channel name, or the local user id.
  std::string channel;
  uint32_t count = 0;
  int32_t channelType = 0;
};

// The checks of a history call, in order, without the rate limit: fills
// `query` (request id included) and returns 0, or -10008 invalid name,
// -10019 channel type not 1 or 3, -15004 another user's history, -15002
// start and end both set and not end < start <= end + one day. A null or
// empty name with type 3 reads the local user's history. `countLimit` is
// the configured largest count per request.
int32_t checkHistoryRequest(const char* channel, int32_t channelType,
                            const PyxGetMessagesOptions& options, const std::string& localUserId,
                            uint32_t countLimit, uint64_t requestId, PyxHistoryQuery& query);

// What the history reader uses of the messaging context.
class IPyxHistoryHost {
 public:
  virtual ~IPyxHistoryHost() = default;
  // Constant after login; read on the caller's thread.
  virtual std::string localUserId() const = 0;
  // "pyx.history.msg_count_limit" (the global layer first); caller's thread.
  virtual uint32_t historyCountLimit() = 0;
  // Main queue: the message manager's getHistoryMessages.
  virtual int32_t getHistoryMessages(const PyxHistoryQuery& query) = 0;
  // Main queue.
  virtual PyxEventNotifier& notifier() = 0;
};

// The application's history reader. Every getMessages call ends with exactly
// one history result carrying its request id.
//
// Thread: getMessages on any application thread. Destroy on the main queue
// or after it stopped: tasks still queued then run free-only.
class PyxHistoryImpl final : public IPyxHistory {
 public:
  // `host` must outlive the reader; `limiter` is shared with the client.
  PyxHistoryImpl(IPyxHistoryHost& host, std::shared_ptr<PyxQpsLimiter> limiter);
  ~PyxHistoryImpl() override;
  PyxHistoryImpl(const PyxHistoryImpl&) = delete;
  PyxHistoryImpl& operator=(const PyxHistoryImpl&) = delete;

  // ---- IPyxHistory ----
  // Writes a new request id first; a refusal is answered from the task
  // "onGetMessagesFailed" on the main queue.
  void getMessages(const char* channel, int32_t channelType, const PyxGetMessagesOptions& options,
                   uint64_t& requestId) override;
  // The checks, the rate limit ("pyx.qps.get_messages", -10021) and the
  // request on the main queue: 0 or the refusal code.
  int32_t getMessagesInternal(const char* channel, int32_t channelType,
                              const PyxGetMessagesOptions& options, uint64_t requestId);

 private:
  IPyxHistoryHost& host_;
  std::shared_ptr<PyxQpsLimiter> limiter_;
  // Tasks are posted under this reference and dropped once it is gone.
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_MESSAGE_HISTORY_H
