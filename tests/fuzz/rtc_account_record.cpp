// A peer's account-sync record and the server's internal messages as
// arbitrary bytes, through the user-account manager and the internal-uri
// receiver: every record is consumed, a registered account is one the
// record carried, and nothing reaches the application.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/call/data_stream_handler.h"
#include "rtc/call/user_account_manager.h"
#include "xpal/xpal.h"

namespace {

// Gives the account manager a call with fixed answers. Both signals are members, so the references
// handed out stay valid as long as this object lives.
class FuzzAccountCall : public zorva::rtc::UserAccountCallView {
 public:
  int32_t clientRole() const override { return 2; }
  bool stringUidMode() const override { return true; }
  int64_t parameterStore() const override { return 0; }
  zorva::base::Signal<uint32_t, const std::string&>& userInfoSignal() override { return info; }
  zorva::base::Signal<int>& joinSuccessSignal() override { return join; }
  zorva::base::Signal<uint32_t, const std::string&> info;
  zorva::base::Signal<int> join;
};

// The receivers, the event handler and the stream table are all null, so the internal-uri receiver
// gets no engine event handler from this call.
class FuzzStreamCall : public zorva::rtc::DataStreamCallView {
 public:
  zorva::rtc::DataStreamReceiver* packetEncryptionReceiver() override { return nullptr; }
  zorva::rtc::DataStreamReceiver* localUserReceiver() override { return nullptr; }
  zorva::rtc::IEngineEventHandler* engineEventHandler() override { return nullptr; }
  zorva::rtc::LocalDataStreamTable* localDataStreams() override { return nullptr; }
  int32_t elapsedSinceJoinMs() const override { return 0; }
  zorva::base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return first; }
  zorva::base::Signal<uint16_t> first;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Declared before the manager, so it is destroyed after it.
  FuzzAccountCall call;
  zorva::rtc::UserAccountManager manager(call, false);
  // The local uid 1 differs from the record's uid 5, which makes the record a peer's.
  manager.setLocalUser(1, "me");
  zorva::rtc::DataStreamPacket record;
  record.uid = 5;
  record.streamWord = zorva::rtc::kStreamWordAccountSync;
  record.payload = bytes;
  // The result must be 1 for any bytes, empty input included; whether an account was registered is
  // judged separately below.
  if (manager.onDataStreamPacket(record) != 1) std::abort();
  if (manager.isUserSynced(5)) {
    const std::string account = manager.getUserAccountByUid(5);
    // The account must be 1 to 255 bytes long and stand as one unbroken run in the input, so an
    // invented or altered text aborts.
    if (account.empty() || account.size() > 255 || bytes.find(account) == std::string::npos) {
      std::abort();
    }
  }

  FuzzStreamCall stream_call;
  zorva::rtc::InternalUriHandler internal(stream_call);
  zorva::rtc::DataStreamPacket message;
  // The first byte picks a value from 0 to 3 and also stays in the payload: 7 gives 7 % 4 = 3.
  // Empty input takes 2, without reading data[0].
  message.streamWord = zorva::rtc::kStreamWordInternal | (size > 0 ? data[0] % 4 : 2);
  message.payload = bytes;
  if (internal.onDataStreamPacket(message) != 1) std::abort();
  return 0;
}
