/*
 * Flattens the structured members of report events into single named fields for a visitor, and
 * fills the same structures with test values. Each visit overload extends the member's name with
 * dots and passes the parts on to the overloads for plain values. The setTestValue overloads
 * thread one seed by reference through their calls, so the order of the calls is part of the
 * result wherever a call changes the seed.
 */
#include "rtc/events/report_events.h"

namespace zorva::report {

// The element's index becomes part of the name: for name "info", the second element gives
// "info.1.privilege", "info.1.remainingTime" and "info.1.expireTs". An empty vector visits
// nothing, so the field is then absent altogether.
void visitEventField(rtc::IEventFieldVisitor& v, const char* name,
                     const std::vector<PrivilegeExpireInfo>& value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string prefix = std::string(name) + "." + std::to_string(i) + ".";
    // The joined string is a temporary that dies at the end of this statement, so a visitor that
    // keeps the name must copy it.
    visitEventField(v, (prefix + "privilege").c_str(), value[i].privilege);
    visitEventField(v, (prefix + "remainingTime").c_str(), value[i].remainingTime);
    visitEventField(v, (prefix + "expireTs").c_str(), value[i].expireTs);
  }
}

void visitEventField(rtc::IEventFieldVisitor& v, const char* name, const CrashRecord& r) {
  // A single record needs no index: for name "crash" the first field is "crash.lstLts". The
  // literals are the names the visitor sees, so renaming a member does not change them.
  const std::string p = std::string(name) + ".";
  visitEventField(v, (p + "lstLts").c_str(), r.lstLts);
  visitEventField(v, (p + "lstCrashAddr").c_str(), r.lstCrashAddr);
  visitEventField(v, (p + "lstLdBegin").c_str(), r.lstLdBegin);
  visitEventField(v, (p + "lstLdEnd").c_str(), r.lstLdEnd);
  visitEventField(v, (p + "lstCrashUid").c_str(), r.lstCrashUid);
  visitEventField(v, (p + "isCallBackThreadException").c_str(), r.isCallBackThreadException);
  visitEventField(v, (p + "isDumpFile").c_str(), r.isDumpFile);
  visitEventField(v, (p + "dmpType").c_str(), r.dmpType);
  visitEventField(v, (p + "channelCount").c_str(), r.channelCount);
  visitEventField(v, (p + "cpuarch").c_str(), r.cpuarch);
}

void visitEventField(rtc::IEventFieldVisitor& v, const char* name, const CrashContextRecord& r) {
  const std::string p = std::string(name) + ".";
  visitEventField(v, (p + "sessionId").c_str(), r.sessionId);
  visitEventField(v, (p + "channelName").c_str(), r.channelName);
  visitEventField(v, (p + "networkType").c_str(), r.networkType);
  visitEventField(v, (p + "clientRole").c_str(), r.clientRole);
  visitEventField(v, (p + "serviceId").c_str(), r.serviceId);
  visitEventField(v, (p + "sdkVersion").c_str(), r.sdkVersion);
  visitEventField(v, (p + "deviceId").c_str(), r.deviceId);
  visitEventField(v, (p + "appId").c_str(), r.appId);
  visitEventField(v, (p + "moduleName").c_str(), r.moduleName);
  visitEventField(v, (p + "buildNo").c_str(), r.buildNo);
  visitEventField(v, (p + "appType").c_str(), r.appType);
  visitEventField(v, (p + "moduleBuildNo").c_str(), r.moduleBuildNo);
}

void setTestValue(std::vector<PrivilegeExpireInfo>& member, uint32_t& seed) {
  // Drops what the vector held and leaves two fresh elements, so a visit afterwards covers both
  // index 0 and index 1.
  member.assign(2, {});
  for (PrivilegeExpireInfo& p : member) {
    setTestValue(p.privilege, seed);
    setTestValue(p.remainingTime, seed);
    setTestValue(p.expireTs, seed);
  }
}

void setTestValue(CrashRecord& r, uint32_t& seed) {
  setTestValue(r.lstLts, seed);
  setTestValue(r.lstCrashAddr, seed);
  setTestValue(r.lstLdBegin, seed);
  setTestValue(r.lstLdEnd, seed);
  setTestValue(r.lstCrashUid, seed);
  setTestValue(r.isCallBackThreadException, seed);
  setTestValue(r.isDumpFile, seed);
  setTestValue(r.dmpType, seed);
  setTestValue(r.channelCount, seed);
  setTestValue(r.cpuarch, seed);
}

void setTestValue(CrashContextRecord& r, uint32_t& seed) {
  setTestValue(r.sessionId, seed);
  setTestValue(r.channelName, seed);
  setTestValue(r.networkType, seed);
  setTestValue(r.clientRole, seed);
  setTestValue(r.serviceId, seed);
  setTestValue(r.sdkVersion, seed);
  setTestValue(r.deviceId, seed);
  setTestValue(r.appId, seed);
  setTestValue(r.moduleName, seed);
  setTestValue(r.buildNo, seed);
  setTestValue(r.appType, seed);
  setTestValue(r.moduleBuildNo, seed);
  setTestValue(r.channelMode, seed);
  setTestValue(r.clientType, seed);
}

}  // namespace zorva::report
