// The trace of the sync client's public calls never carries a ticket.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sync_client_fixture.h"
#include "tracer/api_logger.h"

namespace zorva::crdt_client::test {
namespace {

class SyncTicketTraceSink : public tracer::IApiLogLineSink {
 public:
  // The mutex covers both the append and the read, and all() hands out a copy, so a test can walk
  // the lines without holding the lock.
  void writeApiLine(int, const std::string& line) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(line);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(SyncClientTest, SetTicketTracesTheKeyButMasksTheTicket) {
  SyncTicketTraceSink sink;
  tracer::ApiLogger::setLineSinkForTest(&sink);
  EXPECT_EQ(client->setTicket("_pyx_ticket", "sEcReT-TiCkEt-42", 0), 0);
  // Runs the queued work while the sink is still set; the sink is a local, so it is taken out
  // before it goes out of scope.
  xpal_vclock_run_until_idle();
  tracer::ApiLogger::setLineSinkForTest(nullptr);
  // Without this flag the loop would also pass when no setTicket line was written.
  bool traced = false;
  for (const std::string& line : sink.all()) {
    EXPECT_EQ(line.find("sEcReT-TiCkEt-42"), std::string::npos) << line;
    if (line.find("setTicket") != std::string::npos) {
      traced = true;
      EXPECT_NE(line.find("_pyx_ticket"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace zorva::crdt_client::test
