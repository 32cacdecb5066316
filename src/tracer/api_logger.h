// The scope every traced public method opens as its first statement. It
// writes one call line to the log (process-wide sequence number, indentation
// by the calls open on this thread, short method name, object, parameters)
// and, in its descriptor form, hands a trace record of the call to the API
// reporter on the main queue; a descriptor-form call that took 1 ms or more
// also yields an insight record when the scope ends.
//
// Thread: constructors and destructor run on the caller's thread, any
// thread; the logger never waits for the main queue. Records reach the
// reporter only in tasks on the main queue, in posting order.
//
// Secrets among the parameters (tokens, passwords, keys, salts) are masked in
// every line and record the logger makes.
#ifndef ZP_TRACER_API_LOGGER_H
#define ZP_TRACER_API_LOGGER_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorva::tracer {

class ITracerReporter;

// Where the logger's main-queue tasks find the API reporter. The process
// globals install theirs; the source must stay installed (or be removed and
// the main queue drained) for as long as it lives.
class IApiReporterSource {
 public:
  virtual ~IApiReporterSource() = default;
  // Main queue only: the process's API reporter, or null when there is none.
  virtual ITracerReporter* apiReporter() = 0;
};

// Receives the call lines in place of the log; for tests.
class IApiLogLineSink {
 public:
  virtual ~IApiLogLineSink() = default;
  // `level` is the api (0x10) or user api (0x1000) log level.
  virtual void writeApiLine(int level, const std::string& line) = 0;
};

class ApiLogger {
 public:
  // The object is a typed pointer (`this`); a bare nullptr there would not
  // tell the plain form from the class form.
  //
  // `signature` must outlive the logger (a __PRETTY_FUNCTION__ or a
  // literal): the name is a view into it.
  //
  // Plain form: the line names shortFunctionName(signature). `format` may be
  // null; a null format or one that renders nothing logs "void".
  ApiLogger(const char* signature, const void* object, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Class form: as the plain form, the line naming
  // shortFunctionName(signature) + "->" + `method`.
  ApiLogger(const char* signature, const char* method, const void* object, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Descriptor form: the parameters are rendered by the descriptor
  // (classId, apiId) with the trailing arguments, which must match its
  // template. `level` >= 1 asks for the application-level treatment;
  // `deferred` non-zero keeps the line and record until the next logger
  // writes directly. An unknown descriptor is neither logged nor reported.
  // `sid` may be null (empty).
  ApiLogger(const char* signature, int32_t level, int32_t deferred, const char* sid,
            const void* object, int32_t classId, int32_t apiId, ...);
  ~ApiLogger();

  ApiLogger(const ApiLogger&) = delete;
  ApiLogger& operator=(const ApiLogger&) = delete;

  std::string_view name() const { return name_; }
  uint64_t seq() const { return seq_; }

  // The sid of the last call begun in the process; written by call
  // management, read by the API reporter. Any thread.
  static std::string lastSid();
  static void setLastSid(const std::string& sid);

  // Installs the reporter source (null: none). Any thread.
  static void setReporterSource(IApiReporterSource* source);

  // Sends the call lines to `sink` instead of the log (null: the log again).
  static void setLineSinkForTest(IApiLogLineSink* sink);
  // Restores the process state of a fresh start: sequence 0, both pending
  // queues empty with their flags set, depth 0 on the calling thread.
  static void resetForTest();

 private:
  // The rest of the plain and class forms, after name and sequence.
  void openPlain(const void* object, const char* format, va_list ap);
  void reportApiInsight();

  // A view into the signature, or into classFormName_ for the class form.
  std::string_view name_;
  std::string classFormName_;
  uint64_t seq_ = 0;
  bool reported_ = false;
  int64_t startMs_ = 0;
  std::string insightName_;
};

}  // namespace zorva::tracer

#endif  // ZP_TRACER_API_LOGGER_H
