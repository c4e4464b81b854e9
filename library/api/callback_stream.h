// A seekable input stream that reads a host file through the host's callbacks
// (NODRAFileCallbacks), in blocks of 65536 bytes. The stream owns the file and
// closes it through the close callback when it goes.
#pragma once

#include <istream>
#include <memory>

#include "nodra/nodra.h"

namespace nodra {

// Checks the record: null gives NodraInvalidArgument, a version other than
// NODRA_FILE_CALLBACKS_VERSION NodraInvalidVersion, a missing read or seek callback
// NodraInvalidArgument.
void checkFileCallbacks(const NODRAFileCallbacks* callbacks);

// A stream over `file`, which it takes over (closed when the stream goes). The
// callbacks must have passed checkFileCallbacks; the record is copied.
std::shared_ptr<std::istream> makeCallbackStream(const NODRAFileCallbacks& callbacks, void* file);

// Opens `path` (UTF-8) with the open callback and makes a stream over it; a failed
// open gives NodraErrorFileAPI "Cannot open file".
std::shared_ptr<std::istream> openCallbackStream(const NODRAFileCallbacks& callbacks,
                                                 const char* path);

// Closes a file the engine took over but could not wrap in a stream.
void closeCallbackFile(const NODRAFileCallbacks* callbacks, void* file) noexcept;

}  // namespace nodra
