// Marks the library's exported C entry points: C linkage and default
// visibility, so that they leave the shared library built with hidden
// visibility. Every other symbol stays local.
#ifndef ZORVA_ZORVA_EXPORT_H
#define ZORVA_ZORVA_EXPORT_H

#ifdef __cplusplus
#define ZORVA_EXTERN_C extern "C"
#else
#define ZORVA_EXTERN_C
#endif

#define ZORVA_API ZORVA_EXTERN_C __attribute__((visibility("default")))

#endif  // ZORVA_ZORVA_EXPORT_H
