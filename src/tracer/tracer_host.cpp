/*
 * Publishes one process-wide host pointer with release and acquire ordering, so a thread that
 * loads it sees the host's earlier setup.
 */
#include "tracer/tracer_host.h"

#include <atomic>

namespace zorva::tracer {

namespace {

std::atomic<ITracerHost*> g_host{nullptr};

}  // namespace

void setTracerHost(ITracerHost* host) { g_host.store(host, std::memory_order_release); }

ITracerHost* tracerHost() { return g_host.load(std::memory_order_acquire); }

}  // namespace zorva::tracer
