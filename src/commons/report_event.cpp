#include "commons/report_event.h"

namespace zorva::report {

void ReportEvent::visitFields(rtc::IEventFieldVisitor& visitor) const {
  visitEventField(visitor, "id", id);
  visitEventField(visitor, "sid", sid);
  visitEventField(visitor, "cname", cname);
  visitEventField(visitor, "ip", ip);
  visitEventField(visitor, "vid", vid);
  visitEventField(visitor, "cid", cid);
  visitEventField(visitor, "uid", uid);
  visitEventField(visitor, "lts", lts);
  visitEventField(visitor, "elapse", elapse);
  visitEventField(visitor, "peer", peer);
  visitOwnFields(visitor);
}

}  // namespace zorva::report
