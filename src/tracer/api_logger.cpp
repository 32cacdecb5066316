#include "tracer/api_logger.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/globals/process_globals.h"
#include "tracer/api_descriptor.h"
#include "tracer/api_param_hiding.h"
#include "tracer/tracer_records.h"
#include "xpal/xpal.h"

namespace zorva::tracer {

namespace {

// Descriptors the logger treats apart.
constexpr int32_t kEngineClass = 1;
constexpr int32_t kInitializeApi = 2;
constexpr int32_t kSetParametersByTdsApi = 269;
constexpr int32_t kReleaseInternalApi = 290;
constexpr int32_t kInsightClass = 0;
constexpr int32_t kInsightApi = 1;

constexpr const char* kInsightSid = "api_insight";
constexpr const char* kInsightRecordName = "API_INSIGHT::API_TIME_COST_TOO_MUCH";
// Its insight waits for the next "ApiLogger" task instead of a task of its own.
constexpr const char* kEngineInitializeName = "RtcEngine::initialize";
// Deferred lines and insight texts are cut at 255 characters.
constexpr size_t kBoundedTextSize = 256;
// Parameter texts and call lines shorter than this are formatted in one pass.
constexpr size_t kFormatBufferSize = 512;

struct PendingLine {
  int32_t userLevel = 0;
  std::string line;
};

// Process-wide state. Never destroyed: loggers may still open on other
// threads while the process exits.
struct LoggerState {
  std::atomic<uint64_t> sequence{0};
  // Guards lines and records; the flags are set and cleared under it and read
  // without it to skip the lock.
  std::mutex mutex;
  std::deque<PendingLine> lines;
  std::atomic<bool> hasLines{true};
  std::deque<ApiTraceRecord> records;
  std::atomic<bool> hasRecords{true};

  std::mutex sidMutex;
  std::string lastSid;  // guarded by sidMutex

  std::atomic<IApiReporterSource*> reporterSource{nullptr};
  std::atomic<IApiLogLineSink*> lineSink{nullptr};
};

LoggerState& state() {
  static LoggerState* s = new LoggerState;
  return *s;
}

thread_local int32_t t_apiCallDepth = 0;

void writeLine(int level, const std::string& line) {
  if (IApiLogLineSink* sink = state().lineSink.load(std::memory_order_acquire)) {
    sink->writeApiLine(level, line);
    return;
  }
  base::log(level, "%s", line.c_str());
}

int lineLevel(bool userLevel) { return userLevel ? base::kLogUserApi : base::kLogApi; }

// Formats `format` with `ap`; false (and `out` empty) for a null format, an
// empty result or a failed pass. One pass into a stack buffer covers the
// usual short parameter text (every public call formats one); only a longer
// text pays a second pass at its measured length.
bool formatText(const char* format, va_list ap, std::string& out) {
  out.clear();
  if (format == nullptr) return false;
  char first[kFormatBufferSize];
  va_list once;
  va_copy(once, ap);
  const int length = std::vsnprintf(first, sizeof(first), format, once);
  va_end(once);
  if (length < 1) return false;
  if (static_cast<size_t>(length) < sizeof(first)) {
    out.assign(first, static_cast<size_t>(length));
    return true;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  va_list again;
  va_copy(again, ap);
  const int written = std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  if (written < 1) return false;
  text.resize(std::min(static_cast<size_t>(written), static_cast<size_t>(length)));
  out = std::move(text);
  return true;
}

std::string indentation() { return std::string(std::max(t_apiCallDepth, 0) * 2, ' '); }

// "(%.8lu):%s %s(this:%p, %s)": the sequence with at least eight digits.
// `limit` 0: the whole line; else cut to limit - 1 characters.
std::string callLine(uint64_t seq, const std::string& indent, const std::string& name,
                     const void* object, const std::string& params, size_t limit = 0) {
  const char* shown = params.empty() ? "void" : params.c_str();
  const char* kFormat = "(%.8lu):%s %s(this:%p, %s)";
  const auto seqArg = static_cast<unsigned long>(seq);
  if (limit > 0) {
    std::string buf(limit, '\0');
    const int n = std::snprintf(buf.data(), buf.size(), kFormat, seqArg, indent.c_str(),
                                name.c_str(), object, shown);
    buf.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), limit - 1));
    return buf;
  }
  // As formatText: one pass for a line that fits the stack buffer.
  char first[kFormatBufferSize];
  const int n = std::snprintf(first, sizeof(first), kFormat, seqArg, indent.c_str(), name.c_str(),
                              object, shown);
  if (n < 1) return std::string();
  if (static_cast<size_t>(n) < sizeof(first)) return std::string(first, static_cast<size_t>(n));
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), kFormat, seqArg, indent.c_str(), name.c_str(), object,
                shown);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// callLine's head, "(%.8lu):" + indent + " " + name + "(this:%p, ", written
// by hand: it opens the line of every public call, and printf's general
// machinery cost that call more than the rest of its line. The length
// written, or -1 when it does not fit `size`.
int writeCallHead(char* out, size_t size, uint64_t seq, int indent, std::string_view name,
                  const void* object) {
  char digits[20];
  size_t nd = 0;
  for (uint64_t v = seq; v != 0 || nd < 8; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  // "(", "):", " ", "(this:", ", " and the pointer, at most "0x" and 16
  // digits.
  const size_t need = 1 + nd + 2 + static_cast<size_t>(indent) + 1 + name.size() + 6 + 18 + 2;
  if (need >= size) return -1;
  size_t n = 0;
  out[n++] = '(';
  while (nd > 0) out[n++] = digits[--nd];
  out[n++] = ')';
  out[n++] = ':';
  for (int i = 0; i < indent; ++i) out[n++] = ' ';
  out[n++] = ' ';
  std::memcpy(out + n, name.data(), name.size());
  n += name.size();
  std::memcpy(out + n, "(this:", 6);
  n += 6;
  // As printf's %p: "(nil)" for null, else 0x and lower-case hex digits.
  const auto address = reinterpret_cast<uintptr_t>(object);
  if (address == 0) {
    std::memcpy(out + n, "(nil)", 5);
    n += 5;
  } else {
    char hex[16];
    size_t nh = 0;
    for (uintptr_t v = address; v != 0; v >>= 4) hex[nh++] = "0123456789abcdef"[v & 0xf];
    out[n++] = '0';
    out[n++] = 'x';
    while (nh > 0) out[n++] = hex[--nh];
  }
  out[n++] = ',';
  out[n++] = ' ';
  return static_cast<int>(n);
}

// Writes the lines of deferred calls, oldest first, at their own levels.
void flushDeferredLines() {
  LoggerState& st = state();
  while (st.hasLines.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.lines.empty()) {
      st.hasLines.store(false, std::memory_order_release);
      break;
    }
    const PendingLine& line = st.lines.front();
    writeLine(lineLevel(line.userLevel > 0), line.line);
    st.lines.pop_front();
  }
}

// Whether the call is the application's own (written at level user api and
// reported), rather than one the library makes on its behalf.
bool isUserApiCall(int32_t level, int32_t deferred) {
  if (level < 1) return false;
  if (deferred != 0 || t_apiCallDepth != 0) return t_apiCallDepth == 0;
  const int current = xpal_mpq_this();
  if (current <= 0) return true;
  // An application callback calling back into the interface.
  return current == commons::getEventQueueId();
}

ApiTraceRecord makeRecord(const std::string& sid, int32_t classId, int32_t apiId, uint64_t seq,
                          std::string param, const std::string& name) {
  const auto now = static_cast<int64_t>(commons::currentTimeMs());
  ApiTraceRecord record;
  record.lts = now;
  record.kind = kTraceRecordInvocation;
  record.sid = sid;
  record.payload = std::make_unique<ApiInvocationRecord>();
  record.payload->lts = now;
  record.payload->classId = classId;
  record.payload->apiId = apiId;
  record.payload->seq = static_cast<int32_t>(static_cast<uint32_t>(seq));
  record.payload->param = std::move(param);
  record.payload->name = name;
  return record;
}

ITracerReporter* currentReporter() {
  IApiReporterSource* source = state().reporterSource.load(std::memory_order_acquire);
  return source ? source->apiReporter() : nullptr;
}

// Task "ApiLogger" (main queue): first the records of deferred calls, after a
// reset of the reporter, then the task's own.
void deliverCallRecord(const ApiTraceRecord& record) {
  ITracerReporter* reporter = currentReporter();
  if (!reporter) return;
  LoggerState& st = state();
  if (st.hasRecords.load(std::memory_order_acquire)) {
    reporter->reset();
    for (;;) {
      ApiTraceRecord pending;
      {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.records.empty()) {
          st.hasRecords.store(false, std::memory_order_release);
          break;
        }
        pending = std::move(st.records.front());
        st.records.pop_front();
      }
      reporter->addRecord(pending);
    }
  }
  reporter->addRecord(record);
}

// Posts `record` to the main queue; on refusal the record is dropped.
void postRecord(const char* taskName, ApiTraceRecord record, bool callRecord) {
  auto shared = std::make_shared<ApiTraceRecord>(std::move(record));
  base::postToQueue(xpal_mpq_main(), 0, 0, taskName, [shared, callRecord](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    if (callRecord) {
      deliverCallRecord(*shared);
    } else if (ITracerReporter* reporter = currentReporter()) {
      reporter->addRecord(*shared);
    }
  });
}

// The main queue's average and worst task pick-up times, or "" when the
// queue cannot tell.
std::string buildMpqMainInfo() {
  uint32_t avg = 0;
  uint32_t worst = 0;
  if (xpal_mpq_fwtime(xpal_mpq_main(), &avg, &worst) != 0) return std::string();
  return "\"avgPkup\":" + std::to_string(avg) + ", \"wstPkup\":" + std::to_string(worst);
}

}  // namespace

ApiLogger::ApiLogger(const char* signature, const void* object, const char* format, ...)
    : name_(commons::shortFunctionNameView(signature ? signature : "")),
      seq_(state().sequence.fetch_add(1)) {
  va_list ap;
  va_start(ap, format);
  openPlain(object, format, ap);
  va_end(ap);
}

ApiLogger::ApiLogger(const char* signature, const char* method, const void* object,
                     const char* format, ...)
    : classFormName_(std::string(commons::shortFunctionNameView(signature ? signature : "")) +
                     "->" + (method ? method : "")),
      seq_(state().sequence.fetch_add(1)) {
  name_ = classFormName_;
  va_list ap;
  va_start(ap, format);
  openPlain(object, format, ap);
  va_end(ap);
}

void ApiLogger::openPlain(const void* object, const char* format, va_list ap) {
  flushDeferredLines();
  // Every public call passes here, on the application's thread: the usual
  // line is formatted once, in place, the parameters straight after the
  // head, and handed to the log as it stands.
  if (format != nullptr && state().lineSink.load(std::memory_order_acquire) == nullptr) {
    char line[kFormatBufferSize];
    const int head = writeCallHead(line, sizeof(line), seq_, std::max(t_apiCallDepth, 0) * 2,
                                   name_, object);
    // Room after the parameters for ")" and the terminator.
    if (head > 0 && static_cast<size_t>(head) + 2 < sizeof(line)) {
      const size_t room = sizeof(line) - static_cast<size_t>(head) - 1;
      va_list once;
      va_copy(once, ap);
      const int length = std::vsnprintf(line + head, room, format, once);
      va_end(once);
      if (length > 0 && static_cast<size_t>(length) < room &&
          !mayHoldSecret(std::string_view(line + head, static_cast<size_t>(length)))) {
        const size_t end = static_cast<size_t>(head) + static_cast<size_t>(length);
        line[end] = ')';
        base::logLine(base::kLogApi, std::string_view(line, end + 1));
        ++t_apiCallDepth;
        return;
      }
    }
  }
  // A longer text, one that may hold a secret, or a test's sink.
  std::string params;
  formatText(format, ap, params);
  params = maskSecretParams(std::move(params));
  writeLine(base::kLogApi, callLine(seq_, indentation(), std::string(name_), object, params));
  ++t_apiCallDepth;
}

ApiLogger::ApiLogger(const char* signature, int32_t level, int32_t deferred, const char* sid,
                     const void* object, int32_t classId, int32_t apiId, ...)
    : name_(commons::shortFunctionNameView(signature ? signature : "")),
      seq_(state().sequence.fetch_add(1)) {
  LoggerState& st = state();
  bool userLevel = isUserApiCall(level, deferred);
  startMs_ = static_cast<int64_t>(commons::currentTimeMs());
  const ApiDescriptorTable& table = ApiDescriptorTable::instance();
  if (!table.find(classId, apiId, signature)) {
    ++t_apiCallDepth;
    return;
  }
  const ApiDescriptor& descriptor = table.classTable(classId).at(apiId);

  std::string params;
  if (!descriptor.paramFormat.empty()) {
    va_list ap;
    va_start(ap, apiId);
    formatText(descriptor.paramFormat.c_str(), ap, params);
    va_end(ap);
  }
  // Masked before either text is derived, so neither the line nor the record
  // can carry a secret the hide lists do not name.
  params = maskSecretParams(std::move(params));
  const std::string logText = applyLogHideList(params, descriptor.logHideList);

  const bool isInitialize = classId == kEngineClass && apiId == kInitializeApi;
  if (classId == kEngineClass && apiId == kReleaseInternalApi) userLevel = true;
  const std::string indent = indentation();

  if (deferred != 0) {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (seq_ == 0) st.lines.clear();
    if (isInitialize) {
      // Numbering starts again with the engine.
      st.lines.clear();
      seq_ = 0;
      st.sequence.store(1);
    }
    st.lines.push_back(
        {userLevel ? 1 : 0,
         callLine(seq_, indent, std::string(name_), object, logText, kBoundedTextSize)});
    st.hasLines.store(true, std::memory_order_release);
  } else {
    flushDeferredLines();
    writeLine(lineLevel(userLevel), callLine(seq_, indent, std::string(name_), object, logText));
  }

  if (userLevel || (classId == kEngineClass && apiId == kSetParametersByTdsApi)) {
    reported_ = true;
    insightName_ = std::string(name_);
    ApiTraceRecord record =
        makeRecord(sid ? sid : "", classId, apiId, seq_,
                   applyReportHideList(params, descriptor.reportHideList), std::string(name_));
    if (deferred != 0) {
      std::lock_guard<std::mutex> lock(st.mutex);
      if (seq_ == 0 || isInitialize) st.records.clear();
      st.records.push_back(std::move(record));
      st.hasRecords.store(true, std::memory_order_release);
    } else {
      postRecord("ApiLogger", std::move(record), true);
    }
  }
  ++t_apiCallDepth;
}

ApiLogger::~ApiLogger() {
  --t_apiCallDepth;
  if (!reported_) return;
  const auto cost = static_cast<int32_t>(static_cast<int64_t>(commons::currentTimeMs()) - startMs_);
  if (cost > 0) reportApiInsight();
}

void ApiLogger::reportApiInsight() {
  const auto cost = static_cast<int32_t>(static_cast<int64_t>(commons::currentTimeMs()) - startMs_);
  const std::string mpqMainInfo = buildMpqMainInfo();
  char text[kBoundedTextSize];
  std::snprintf(text, sizeof(text), "{\"funcName\":\"%s\", \"cost\":%d, \"mpqMainInfo\":{%s}}",
                insightName_.c_str(), cost, mpqMainInfo.c_str());
  ApiTraceRecord record =
      makeRecord(kInsightSid, kInsightClass, kInsightApi, seq_, text, kInsightRecordName);
  if (insightName_ == kEngineInitializeName) {
    LoggerState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.records.push_back(std::move(record));
    return;
  }
  postRecord("reportApiInsight", std::move(record), false);
}

std::string ApiLogger::lastSid() {
  LoggerState& st = state();
  std::lock_guard<std::mutex> lock(st.sidMutex);
  return st.lastSid;
}

void ApiLogger::setLastSid(const std::string& sid) {
  LoggerState& st = state();
  std::lock_guard<std::mutex> lock(st.sidMutex);
  st.lastSid = sid;
}

void ApiLogger::setReporterSource(IApiReporterSource* source) {
  state().reporterSource.store(source, std::memory_order_release);
}

void ApiLogger::setLineSinkForTest(IApiLogLineSink* sink) {
  state().lineSink.store(sink, std::memory_order_release);
}

void ApiLogger::resetForTest() {
  LoggerState& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.sequence.store(0);
  st.lines.clear();
  st.hasLines.store(true);
  st.records.clear();
  st.hasRecords.store(true);
  t_apiCallDepth = 0;
  std::lock_guard<std::mutex> sidLock(st.sidMutex);
  st.lastSid.clear();
}

}  // namespace zorva::tracer
