/* The network C interface of libnodra.

   Every function that returns int returns a status code: 0 on success, a negative
   code on failure (nodraGetStatusString gives its message). No function lets an
   exception escape. */
#ifndef NODRA_H
#define NODRA_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "nodra/nodra_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handle of one network, made by nodraCreate and released by nodraDestroy. */
typedef struct NODRANetwork NODRANetwork;

/* Environment types. */
#define NODRA_ENVIRONMENT_CPU 0
#define NODRA_ENVIRONMENT_CPU_BLAS 1
#define NODRA_ENVIRONMENT_ACCELERATOR 2

/* Environment backends; an accelerator environment has its plug-in's provider id. */
#define NODRA_BACKEND_CPU 0
#define NODRA_BACKEND_BLAS 1

/* Environment property: the accelerator device computes in half precision. */
#define NODRA_ENVIRONMENT_PROPERTY_FP16 2u

/* The environment record version that nodraGetEnvironment fills. */
#define NODRA_ENVIRONMENT_VERSION 1u

/* One execution environment: the CPU, the CPU with the BLAS plug-in, or one device
   record of an accelerator plug-in. */
typedef struct _NODRAEnvironment {
    int32_t id;          /* position in the list; the env_id of nodraCreate */
    int32_t type;        /* NODRA_ENVIRONMENT_* */
    int32_t backend;     /* NODRA_BACKEND_*, else the plug-in's provider id */
    const char* name;    /* "CPU", "CPU-" + BLAS module name, or the device text;
                            valid until the process ends */
    uint32_t properties; /* the device record's flags (NODRA_ENVIRONMENT_PROPERTY_*) */
} NODRAEnvironment;

/* Message of a status code; "Unknown status code." for a code outside the table.
   The text has static lifetime. */
NODRA_API const char* nodraGetStatusString(int32_t code);

/* The number of execution environments (at least 1: the CPU). The list is built
   once per process, on first use. */
NODRA_API int nodraGetEnvironmentCount(unsigned* count);

/* Fills *env with environment `index`; version must be NODRA_ENVIRONMENT_VERSION
   (else -3); an index past the list gives -1. */
NODRA_API int nodraGetEnvironment(NODRAEnvironment* env, unsigned index, unsigned version);

/* Creates a network on environment env_id (-1: the CPU) with num_thread threads
   (0: one per logical processor; at most 32). *net is NULL unless 0 is returned. */
NODRA_API int nodraCreate(NODRANetwork** net, int env_id, unsigned num_thread);

/* Releases a network made by nodraCreate; NULL or any other object gives -1. */
NODRA_API int nodraDestroy(NODRANetwork* net);

/* Asks every loaded accelerator plug-in to release its process-wide resources.
   Refused with -7 while any network exists. */
NODRA_API int nodraFinalize(void);

/* Sets the process-wide temporary cache directory (UTF-8, or wide characters),
   which accelerator plug-ins also receive; NULL or an empty text unsets it. A text
   that is not valid UTF-8 (or not valid Unicode) gives -1. */
NODRA_API int nodraSetTemporaryCachePathA(const char* path);
NODRA_API int nodraSetTemporaryCachePathW(const wchar_t* path);

#ifdef __cplusplus
}
#endif

#endif
