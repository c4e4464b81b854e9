/* Export macro of the C interface: the library is built with hidden visibility
   and exports only what is marked NODRA_API, by name. */
#ifndef NODRA_EXPORT_H
#define NODRA_EXPORT_H

#ifdef __cplusplus
#define NODRA_EXTERN_C extern "C"
#else
#define NODRA_EXTERN_C
#endif

#define NODRA_API NODRA_EXTERN_C __attribute__((visibility("default")))

#endif
