/* The network C interface of libnodra. */
#ifndef NODRA_H
#define NODRA_H

#include <stdint.h>

#include "nodra/nodra_export.h"

/* Message of a status code; "Unknown status code." for a code outside the table.
   The text has static lifetime. */
NODRA_API const char* nodraGetStatusString(int32_t code);

#endif
