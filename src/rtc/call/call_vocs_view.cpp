/*
 * Adapts the call context to the narrow interface the edge-server lookup client works against.
 * Almost every method forwards straight to the context, so the view holds no state of its own and
 * each read gives the context's present value. Setters write through in the same way, which makes
 * a lookup's results visible to the rest of the call at once.
 */
#include "rtc/call/call_vocs_view.h"

#include "rtc/call/call_context.h"

namespace zorva::rtc {

const char* CallVocsView::getLogTag() const { return context_.getLogTag(); }
uint32_t CallVocsView::getLocalUid() const { return context_.getLocalUid(); }
std::string CallVocsView::getLocalUserAccount() const { return context_.getLocalUserAccount(); }
std::string CallVocsView::channelName() const { return context_.channelName(); }

// Comes from tokenOrAppId(), so callers must not assume that the text is a token.
std::string CallVocsView::token() const { return context_.tokenOrAppId(); }

std::string CallVocsView::callId() const { return context_.callId(); }
int CallVocsView::getConnectionId() const { return context_.getConnectionId(); }
int64_t CallVocsView::parameterStore() const { return context_.parameterStore(); }
int32_t CallVocsView::linkStatus() const { return context_.linkStatus(); }
void CallVocsView::setLinkStatus(int32_t status) { context_.setLinkStatus(status); }
bool CallVocsView::joined() const { return context_.joined(); }
int32_t CallVocsView::clientRole() const { return context_.clientRole(); }
int32_t CallVocsView::audioScenario() const { return context_.audioScenario(); }
uint32_t CallVocsView::reportBitrate() const { return context_.reportBitrate(); }
uint32_t CallVocsView::vendorId() const { return context_.vendorId(); }
void CallVocsView::setVendorId(uint32_t vid) { context_.setVendorId(vid); }
void CallVocsView::setEdgeLookupDone(int32_t value) { context_.setEdgeLookupDone(value); }
void CallVocsView::setEdgeLoginText(const std::string& text) { context_.setEdgeLoginText(text); }

void CallVocsView::setServerTime(uint64_t serverTsMs, uint64_t arrivalTickMs) {
  context_.setLookupServerTime(serverTsMs, arrivalTickMs);
}

int CallVocsView::elapsedSinceJoin() const { return context_.elapsedSinceJoin(); }
// Hands out the context's own configuration for writing, not a copy: changes take effect in the
// context directly.
ap::ApServerConfig& CallVocsView::apServerConfig() { return context_.mutableApServerConfig(); }

// Null unless the context's item is marked valid. The pointer leads into that item, so use it at
// once rather than keeping it.
const signal::VocsEventData* CallVocsView::preAllocatedEvent() const {
  const PreAllocatedItem& item = context_.preAllocatedItem();
  return item.valid ? &item.event : nullptr;
}

CallSignals& CallVocsView::callSignals() { return context_.callSignals(); }

}  // namespace zorva::rtc
