/*
 * Keeps one process-wide adapter function and runs it on a service connection; the pointer is
 * loaded once into a local, so the null test and the call use the same adapter.
 */
#include "service/stream_connection.h"

#include <atomic>

#include "service/service_seams.h"

namespace zorva::service {
namespace {

std::atomic<StreamConnectionAdapter> g_streamConnectionAdapter{nullptr};

}  // namespace

void setStreamConnectionAdapter(StreamConnectionAdapter adapter) {
  g_streamConnectionAdapter.store(adapter);
}

std::unique_ptr<IStreamConnection> adaptStreamConnection(
    const zorva_refptr<IServiceConnection>& connection) {
  const StreamConnectionAdapter adapter = g_streamConnectionAdapter.load();
  if (adapter == nullptr || !connection) return nullptr;
  return adapter(connection);
}

}  // namespace zorva::service
