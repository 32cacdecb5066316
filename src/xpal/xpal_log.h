// The log hook of the operating-system layer: the layer's own diagnostic lines
// go to one function that the log service installs, or nowhere.
#ifndef ZP_XPAL_XPAL_LOG_H
#define ZP_XPAL_XPAL_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// Levels of the layer's lines, most severe first: 0 emergency, 1 alert,
// 2 critical, 3 error, 4 warning, 5 notice, 6 info, 7 debug.
enum {
  XPAL_LOG_EMERG = 0,
  XPAL_LOG_ALERT = 1,
  XPAL_LOG_CRIT = 2,
  XPAL_LOG_ERR = 3,
  XPAL_LOG_WARNING = 4,
  XPAL_LOG_NOTICE = 5,
  XPAL_LOG_INFO = 6,
  XPAL_LOG_DEBUG = 7,
};

// The hook: the level, a printf format and its arguments. It is called on the
// thread that logs and must not keep `ap` beyond the call.
typedef void (*xpal_vlog_fn)(int level, const char* format, va_list ap);

// Installs the hook; NULL switches the layer's lines off. The hook may be
// replaced at any time from any thread; a call that already read the old hook
// still runs it, so a hook must stay callable for the life of the process.
void xpal_set_vlog_func(xpal_vlog_fn fn);
// The installed hook, NULL when none.
xpal_vlog_fn xpal_get_vlog_func(void);

// Hands one line to the hook; nothing happens without one or with a NULL
// format.
void xpal_vlog(int level, const char* format, va_list ap);
void xpal_log(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif  // ZP_XPAL_XPAL_LOG_H
