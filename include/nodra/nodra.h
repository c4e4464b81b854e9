/* The network C interface of libnodra.

   Every function that returns int returns a status code: NODRA_STATUS_SUCCESS (0)
   on success, a negative NODRA_STATUS_... code on failure (nodraGetStatusString
   gives its message). No function lets an exception escape.

   Threads: calls on one network handle are serialised by the handle. Every function
   that takes a NODRANetwork*, nodraDestroy aside, holds that handle's lock for the
   whole call (nodraCopyBlobData holds both handles' locks), so several threads may
   call functions on one handle at once: each call runs whole, one after the other,
   and gets the result it would get alone. Calls on different handles run in
   parallel.
   The handle keeps one error detail, one call log and one set of results, so a
   thread that needs them must read them before another thread's call on the same
   handle replaces them (pointers returned by nodraGetErrorDetail and the Ref
   functions are valid until the next call on the handle, from any thread).
   nodraDestroy must be the last call on a handle: no call on it may run beside
   it or follow it. The process-wide functions nodraGetStatusString,
   nodraGetEnvironmentCount, nodraGetEnvironment, nodraCreate,
   nodraSetTemporaryCachePathA/W and nodraFinalize (which refuses with
   NODRA_STATUS_INVALID_STATE while a network exists) are safe at any time, from
   any thread. */
#ifndef NODRA_H
#define NODRA_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "nodra/nodra_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: NODRA_STATUS_ followed by the code's short name (the name in
   parentheses in nodraGetErrorDetail). */
#define NODRA_STATUS_SUCCESS 0
#define NODRA_STATUS_INVALID_ARGUMENT (-1)
#define NODRA_STATUS_ERROR_FILE_API (-2)
#define NODRA_STATUS_INVALID_VERSION (-3)
#define NODRA_STATUS_BROKEN_FILE (-4)
#define NODRA_STATUS_MEMORY_INSUFFICIENT (-5) /* also: a buffer or size too small */
#define NODRA_STATUS_THREAD_ERROR (-6)
#define NODRA_STATUS_INVALID_STATE (-7)
#define NODRA_STATUS_UNSUPPORTED_NETWORK (-9)
#define NODRA_STATUS_INVALID_LAYER (-10)
#define NODRA_STATUS_INVALID_PARAMETER_INFO_FILE (-11)
#define NODRA_STATUS_NOT_FOUND (-12)
#define NODRA_STATUS_GPU_UNSUPPORTED_LAYER (-13)
#define NODRA_STATUS_GPU_INTERNAL_ERROR (-14)
#define NODRA_STATUS_UNIMPLEMENTED (-15)
#define NODRA_STATUS_PERMISSION_DENIED (-16)
#define NODRA_STATUS_UNSETTLED_SHAPE (-18)
#define NODRA_STATUS_DATA_REMOVED (-19)
#define NODRA_STATUS_NDIMENSION_SHAPE (-23)
#define NODRA_STATUS_OTHER_ERROR (-128)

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
   (else NODRA_STATUS_INVALID_VERSION); an index past the list gives
   NODRA_STATUS_INVALID_ARGUMENT. */
NODRA_API int nodraGetEnvironment(NODRAEnvironment* env, unsigned index, unsigned version);

/* Creates a network on environment env_id (-1: the CPU) with num_thread threads
   (0: one per processor the process may run on; at most 32). *net is NULL unless 0 is returned. */
NODRA_API int nodraCreate(NODRANetwork** net, int env_id, unsigned num_thread);

/* Releases a network made by nodraCreate; NULL or any other object gives
   NODRA_STATUS_INVALID_ARGUMENT.

   Handles are checked against the set of live networks (made and not yet destroyed)
   before they are used: every function that takes a network gives
   NODRA_STATUS_INVALID_ARGUMENT (nodraGetErrorDetail gives "") for NULL, a destroyed
   network or any other pointer, without reading it. An address that the allocator
   hands out again to a network created later is that new network: a stale copy of a
   destroyed handle then addresses it. */
NODRA_API int nodraDestroy(NODRANetwork* net);

/* Asks every loaded accelerator plug-in to release its process-wide resources.
   Refused with NODRA_STATUS_INVALID_STATE while any network exists. */
NODRA_API int nodraFinalize(void);

/* Sets the process-wide temporary cache directory (UTF-8, or wide characters),
   which accelerator plug-ins also receive; NULL or an empty text unsets it. A text
   that is not valid UTF-8 (or not valid Unicode) gives NODRA_STATUS_INVALID_ARGUMENT. */
NODRA_API int nodraSetTemporaryCachePathA(const char* path);
NODRA_API int nodraSetTemporaryCachePathW(const wchar_t* path);

/* ---- Model opening ------------------------------------------------------------

   A network goes through three states: new (after nodraCreate), described (after
   a network description was opened with nodraOpenStream...) and built (after the
   weights were opened with nodraOpenWeight...; the handle then owns the graph).
   A binary ONNX model needs no description: opening it as the weights builds the
   graph at once. A call made in the wrong state (a second open, a query before
   the graph exists, a setting that only applies before the model once built) gives
   NODRA_STATUS_INVALID_STATE. A failed open leaves the handle in the state it had, so
   the host can retry.

   Model files are checked as they are read: a graph of more than 1000000 nodes (or
   initializers), a network description of more than 1000000 layers, a tensor of more than
   NODRA_MAX_RANK dimensions or of more elements than 64 bits count, and a stream that is no
   protobuf message from its first bytes are refused with NODRA_STATUS_BROKEN_FILE.

   The ...A functions take a UTF-8 path, the ...W functions a wide path (converted
   to UTF-8). A plain weight file is memory-mapped; files opened through callbacks
   and memory blocks are read as streams. */

/* The file callbacks record version. */
#define NODRA_FILE_CALLBACKS_VERSION 1u

/* Seek origins passed to NODRAFileCallbacks.seek. */
#define NODRA_SEEK_SET 0
#define NODRA_SEEK_CUR 1
#define NODRA_SEEK_END 2

/* Host file access. Every callback receives the record's user pointer first.
   open:  opens the file at the UTF-8 path; returns a file pointer, NULL on failure.
   read:  reads up to size bytes into buffer; returns the number of bytes read (0 at
          the end of the file), a negative value on failure.
   seek:  moves to offset from origin (NODRA_SEEK_*); returns the new position from
          the start of the file, a negative value on failure.
   close: closes the file; may be NULL.
   The engine may read the file again while it builds the graph; it closes it once
   it no longer needs it (also after a failed open). The callbacks run inside the
   opening call, which holds the network's lock: they must not call functions on
   the same network. */
typedef struct _NODRAFileCallbacks {
    uint32_t version; /* NODRA_FILE_CALLBACKS_VERSION */
    void* user;
    void* (*open)(void* user, const char* path);
    long long (*read)(void* user, void* file, void* buffer, unsigned long long size);
    long long (*seek)(void* user, void* file, long long offset, int origin);
    void (*close)(void* user, void* file);
} NODRAFileCallbacks;

/* Opens a network description (protobuf text) from a path, through callbacks (the
   ...FileEx form opens path with the callbacks; the ...Ex form reads a file the host
   opened, which the engine takes over and closes) or from a memory block (copied;
   the block may be released after the call). new -> described. */
NODRA_API int nodraOpenStreamFileA(NODRANetwork* net, const char* path);
NODRA_API int nodraOpenStreamFileW(NODRANetwork* net, const wchar_t* path);
NODRA_API int nodraOpenStreamFileEx(NODRANetwork* net, const char* path,
                                    const NODRAFileCallbacks* callbacks);
NODRA_API int nodraOpenStreamEx(NODRANetwork* net, const NODRAFileCallbacks* callbacks,
                                void* file);
NODRA_API int nodraOpenStreamMem(NODRANetwork* net, const void* data,
                                 unsigned long long size);

/* Sets the 32-byte key (key_size must be 32) that opens encrypted models; only while
   the network is new (NODRA_STATUS_INVALID_STATE afterwards). The key is copied and
   wiped when the network is destroyed; it enters no log or text of the library.
   Every open below reads an encrypted stream (one that begins with "NODRAENC") with
   it: without a key the open gives NODRA_STATUS_INVALID_STATE, a wrong key or a
   damaged stream NODRA_STATUS_BROKEN_FILE ("Model authentication failed."). Plain
   models open as usual with or without a key. A network any of whose streams was
   encrypted is protected: only its graph inputs and outputs may be named, sized or
   read, and its summary is refused. Every function that names, sizes or reads a
   blob by index (nodraGetBlobShape, nodraGetBlobDim, nodraGetBlobShapeND,
   nodraGetBlobData, nodraCopyBlobData, nodraGetBlobNameLengthByIndex,
   nodraFindBlobNameByIndex) gives NODRA_STATUS_PERMISSION_DENIED for an inner blob,
   and nodraFindBlobIndexByName for every name but those of graph inputs and outputs,
   whether a blob has it or not; the direct buffers reach only inputs and outputs. */
NODRA_API int nodraSetEncryptionKey(NODRANetwork* net, const void* key, unsigned key_size);

/* Opens the weights (or, without a description, a binary ONNX model) and builds the
   graph; same forms as the stream functions. new or described -> built. */
NODRA_API int nodraOpenWeightFileA(NODRANetwork* net, const char* path);
NODRA_API int nodraOpenWeightFileW(NODRANetwork* net, const wchar_t* path);
NODRA_API int nodraOpenWeightFileEx(NODRANetwork* net, const char* path,
                                    const NODRAFileCallbacks* callbacks);
NODRA_API int nodraOpenWeightEx(NODRANetwork* net, const NODRAFileCallbacks* callbacks,
                                void* file);
NODRA_API int nodraOpenWeightMem(NODRANetwork* net, const void* data,
                                 unsigned long long size);

/* ---- Shapes --------------------------------------------------------------------

   A shape record of version 1: x is the last dimension (the width of an image-like
   blob), y the one before it (height), z the one before that (channels), w the
   product of the leading dimensions (batch), dim the number of dimensions. Unused
   fields of a lower rank are 1.

   Getters: a null network or record gives NODRA_STATUS_INVALID_ARGUMENT, a version
   other than NODRA_SHAPE_VERSION NODRA_STATUS_INVALID_VERSION ("Invalid shape
   version."); an unsettled shape fills the record and then gives
   NODRA_STATUS_UNSETTLED_SHAPE; five or more dimensions give
   NODRA_STATUS_NDIMENSION_SHAPE (use the ND forms).
   The getters report the shapes the next run will have (after a new input shape
   too, before any run). Blob indices address the blob index table (see
   nodraGetBlobCount); input and output positions the graph's input and output
   lists. */

/* The shape record version. */
#define NODRA_SHAPE_VERSION 1u

typedef struct _NODRAShape {
    uint32_t x;
    uint32_t y;
    uint32_t z;
    uint32_t w;
    uint32_t dim;
} NODRAShape;

/* Sets the shape of graph input 0, or of the input blob blob_index. The record's
   dim (1 to 4) says how many of x, y, z, w make the shape. */
NODRA_API int nodraSetInputShape(NODRANetwork* net, const NODRAShape* shape, unsigned version);
NODRA_API int nodraSetInputBlobShape(NODRANetwork* net, const NODRAShape* shape,
                                     unsigned blob_index, unsigned version);

NODRA_API int nodraGetInputShape(NODRANetwork* net, NODRAShape* shape, unsigned version);
NODRA_API int nodraGetOutputShape(NODRANetwork* net, NODRAShape* shape, unsigned version);
NODRA_API int nodraGetBlobShape(NODRANetwork* net, NODRAShape* shape, unsigned blob_index,
                                unsigned version);

/* The rank of graph input 0, graph output 0 or a blob. */
NODRA_API int nodraGetInputDim(NODRANetwork* net, unsigned* dim);
NODRA_API int nodraGetOutputDim(NODRANetwork* net, unsigned* dim);
NODRA_API int nodraGetBlobDim(NODRANetwork* net, unsigned* dim, unsigned blob_index);

/* The largest rank the engine works with; shapes of a higher rank are refused, from
   the setters below (NODRA_STATUS_INVALID_ARGUMENT) and from model files
   (NODRA_STATUS_BROKEN_FILE). */
#define NODRA_MAX_RANK 32u

/* Shapes of any rank up to NODRA_MAX_RANK, outermost dimension first. Getters fill
   dims[0 .. rank-1]; a capacity below the rank gives NODRA_STATUS_MEMORY_INSUFFICIENT.
   Setters take rank dimensions (rank 0: a scalar); a rank above NODRA_MAX_RANK gives
   NODRA_STATUS_INVALID_ARGUMENT before dims is read. */
NODRA_API int nodraGetInputShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity);
NODRA_API int nodraGetOutputShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity);
NODRA_API int nodraGetBlobShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity,
                                  unsigned blob_index);
NODRA_API int nodraSetInputShapeND(NODRANetwork* net, const unsigned* dims, unsigned rank);
NODRA_API int nodraSetInputBlobShapeND(NODRANetwork* net, const unsigned* dims, unsigned rank,
                                       unsigned blob_index);

/* ---- Running and data ------------------------------------------------------------

   Sizes of float buffers are counts of floats; sizes reported by the Ref functions
   are bytes. */

/* Copies src into graph input 0, runs the graph and copies graph output 0 into dest.
   A src_size below the input's element count gives NODRA_STATUS_MEMORY_INSUFFICIENT
   "Unexpected src size.", a dest_size below the output's element count
   NODRA_STATUS_MEMORY_INSUFFICIENT "Unexpected dst size.". */
NODRA_API int nodraPredict(NODRANetwork* net, float* dest, unsigned dest_size, const float* src,
                           unsigned src_size);

/* Runs the graph on the inputs already set. */
NODRA_API int nodraUpdate(NODRANetwork* net);

/* Fills the input blob blob_index with size floats; a size below the blob's element
   count gives NODRA_STATUS_MEMORY_INSUFFICIENT "Unexpected src size was passed.". */
NODRA_API int nodraSetInputBlobData(NODRANetwork* net, const float* src, unsigned size,
                                    unsigned blob_index);

/* Copies blob blob_index into dest (size floats); NODRA_STATUS_INVALID_STATE before
   the network has run since its last change, NODRA_STATUS_PERMISSION_DENIED for an
   inner blob of a protected model. */
NODRA_API int nodraGetBlobData(NODRANetwork* net, float* dest, unsigned size,
                               unsigned blob_index);

/* The host address of graph input / output `position`'s float values and their size
   in bytes (byte_size may be NULL). An output is only available after a run.
   NODRA_STATUS_INVALID_STATE means direct access is refused: copy with nodraSetInputBlobData / nodraGetBlobData
   instead. A pointer stays valid until the next call on the network; values written
   through an input pointer are used by the next nodraUpdate. */
NODRA_API int nodraRefInputBlobBuffer(NODRANetwork* net, float** buffer, unsigned* byte_size,
                                      unsigned position);
NODRA_API int nodraRefOutputBlobBuffer(NODRANetwork* net, float** buffer, unsigned* byte_size,
                                       unsigned position);

/* Copies blob src_blob_index of network src into the input blob dst_blob_index of
   network dst; the shapes must be equal. A source blob that is not a graph input is
   only available once src has run (else NODRA_STATUS_INVALID_STATE); an inner blob
   of a protected model gives NODRA_STATUS_PERMISSION_DENIED. The error detail and the
   call log are dst's. */
NODRA_API int nodraCopyBlobData(NODRANetwork* dst, unsigned dst_blob_index, NODRANetwork* src,
                                unsigned src_blob_index);

/* ---- Blobs and names --------------------------------------------------------------

   Every blob of the graph has a blob index: its entry in the blob index table, which
   lists the graph's blobs by name (an input that is also an output has two entries).
   Graph inputs and outputs also have a position in the graph's input and output
   lists, in the order of the model. All of these need a built graph (else
   NODRA_STATUS_INVALID_STATE); a NULL out-pointer or name gives
   NODRA_STATUS_INVALID_ARGUMENT. Of a protected model (see nodraSetEncryptionKey)
   only graph inputs and outputs have names and shapes: inner blobs, and for
   nodraFindBlobIndexByName any other name, give NODRA_STATUS_PERMISSION_DENIED. */

/* The number of graph inputs and graph outputs: positions run from 0 to count-1. */
NODRA_API int nodraGetInputBlobCount(NODRANetwork* net, unsigned* count);
NODRA_API int nodraGetOutputBlobCount(NODRANetwork* net, unsigned* count);
/* The number of entries of the blob index table: every blob index below it is valid
   (an input that is also an output has two entries). */
NODRA_API int nodraGetBlobCount(NODRANetwork* net, unsigned* count);
/* The blob index of graph input / output position input_index / output_index; a
   position past the list gives NODRA_STATUS_INVALID_ARGUMENT. */
NODRA_API int nodraGetBlobIndexByInputIndex(NODRANetwork* net, unsigned* blob_index,
                                            unsigned input_index);
NODRA_API int nodraGetBlobIndexByOutputIndex(NODRANetwork* net, unsigned* blob_index,
                                             unsigned output_index);
/* The blob index of the blob called name (UTF-8, exact match);
   NODRA_STATUS_NOT_FOUND when no blob has that name. */
NODRA_API int nodraFindBlobIndexByName(NODRANetwork* net, unsigned* blob_index,
                                       const char* name);
/* strlen(name) + 1 of blob blob_index's name; an index past the table gives
   NODRA_STATUS_NOT_FOUND. */
NODRA_API int nodraGetBlobNameLengthByIndex(NODRANetwork* net, unsigned blob_index,
                                            size_t* length);
/* Copies the name with its terminating zero; a buffer shorter than that gives
   NODRA_STATUS_MEMORY_INSUFFICIENT, an index past the table NODRA_STATUS_NOT_FOUND. */
NODRA_API int nodraFindBlobNameByIndex(NODRANetwork* net, char* buffer, size_t buffer_size,
                                       unsigned blob_index);

/* ---- Summary and settings -------------------------------------------------------- */

/* strlen(summary) + 1 of the graph summary. */
NODRA_API int nodraGetSummaryLength(NODRANetwork* net, size_t* length);
/* Copies the summary with its terminating zero; a buffer shorter than that gives
   NODRA_STATUS_MEMORY_INSUFFICIENT. */
NODRA_API int nodraSummary(NODRANetwork* net, char* buffer, size_t buffer_size);

/* Profiling of every layer's time; the summary then has its profile columns. */
NODRA_API int nodraSetProfileMode(NODRANetwork* net, int on);
/* The summary then has its memory usage section. */
NODRA_API int nodraEnablePrintMemoryUsage(NODRANetwork* net, int on);

/* Memory modes (bits, combined with |): */
#define NODRA_MEMORY_RELEASE_CONSTANT_INPUTS 1u    /* release inputs only folded layers read */
#define NODRA_MEMORY_RELEASE_INITIALIZER_INPUTS 2u /* also graph inputs with an initializer */
#define NODRA_MEMORY_REUSE_INTERSTAGE 4u           /* release blobs after their last reader */
#define NODRA_MEMORY_REUSE_IN_PLACE 8u             /* in-place takeover and shared buffers */
#define NODRA_MEMORY_MAP_WEIGHTS_THROUGH_CACHE 16u /* weights mapped through the cache */
/* With NODRA_MEMORY_MAP_WEIGHTS_THROUGH_CACHE the floating-point model weights are
   converted once into the file "nodra-<32 hex digits>.wcache" (named by an XXH3-128
   of the weights) under the temporary cache directory, else the directory
   "nodra-weights-<uid>" of the system's temporary directory (created with mode
   0700), and read from a read-only mapping of it; later opens of the same weights,
   also from other processes, map the existing file. The directory is used only when
   it is the user's own and nobody else may write it. Its file "nodra-weights.secret"
   (random bytes, mode 0600, made on first use) keys the name and the checksum, so
   that weights made to hash like another model's cannot take its file; a secret
   that is not a private regular file of the user is not used, nor replaced, and
   the open goes on without the cache. A file is used only when it is a regular
   file of the user that nobody else may write and its content matches the XXH3-128
   checksum it carries; anything else at the name (a damaged or foreign file, a
   FIFO, socket, device or link) is passed over without waiting and replaced when
   the directory allows. The files are kept; the host may delete them
   at any time. When the file cannot be used or written the open still succeeds
   with the weights held as without the bit, with the same results. A protected
   model never writes one. */
/* Sets the memory mode; only before the graph is built (NODRA_STATUS_INVALID_STATE
   afterwards). Bits above the ones defined give NODRA_STATUS_INVALID_ARGUMENT.
   A network that never sets it runs in mode 1 | 4 on the CPU environments and in
   mode 1 on an accelerator. With bit 4 an inner blob gives up its data after its
   last reader, and reading it after the run gives NODRA_STATUS_DATA_REMOVED, unless
   the host named it: an inner blob looked up by nodraFindBlobIndexByName, or read by
   nodraGetBlobData or nodraCopyBlobData, keeps its data from the next run on. Mode 1
   keeps every blob. */
NODRA_API int nodraSetMemoryMode(NODRANetwork* net, unsigned mode);
/* Builds the graph without layer fusion; only before the graph is built. */
NODRA_API int nodraDisableLayerFusion(NODRANetwork* net);
/* Every layer whose name begins with prefix (UTF-8; empty: every layer) runs on the
   CPU. Before the graph is built the prefix is kept and also spares those layers from
   fusion; afterwards it applies to the built graph. */
NODRA_API int nodraSetForceCpuExecutionLayersFwdMatching(NODRANetwork* net, const char* prefix);
/* On an accelerator, float input data given through nodraSetInputBlobData and
   nodraPredict (and the inputs of sub-graphs) goes to the device at once, so that the
   layers reading it run there. Integer and bool inputs, and data written through
   nodraRefInputBlobBuffer, stay in host memory. */
NODRA_API int nodraSetDnnPreloadFlag(NODRANetwork* net, int on);

/* ---- Image conversion ---------------------------------------------------------------

   Host images are 8-bit pixels in one of the source formats below, described by their
   address, stride (bytes from one row to the next as stored, also for the bottom-up
   formats), width and height in pixels. A zero width, height or stride, or a stride
   below width x bytes per pixel, is refused with NODRA_STATUS_INVALID_ARGUMENT
   before the image is read. The alpha byte is never read. */

/* Source image formats. */
#define NODRA_SRC_IMAGE_RGBA 0u            /* R, G, B, A; top row first */
#define NODRA_SRC_IMAGE_BGRA 1u            /* B, G, R, A; top row first */
#define NODRA_SRC_IMAGE_RGB 2u             /* R, G, B; top row first */
#define NODRA_SRC_IMAGE_BGR 3u             /* B, G, R; top row first */
#define NODRA_SRC_IMAGE_RGBA_BOTTOM_UP 16u /* R, G, B, A; bottom row first */
#define NODRA_SRC_IMAGE_BGRA_BOTTOM_UP 17u /* B, G, R, A; bottom row first */

/* Network image formats: the colours of one destination pixel. */
#define NODRA_IMAGE_FORMAT_BGR 0u            /* 3 channels, blue first */
#define NODRA_IMAGE_FORMAT_RGB 1u            /* 3 channels, red first */
#define NODRA_IMAGE_FORMAT_GREY 2u           /* 1 channel: 0.3 R + 0.59 G + 0.11 B */
#define NODRA_IMAGE_FORMAT_GREY_EQUALIZED 3u /* 1 channel, histogram-equalised grey */

/* Channel codes: where the channels of a pixel go. A planar input shape record holds
   width x, height y, channels z; an interleaved one channels x, width y, height z. */
#define NODRA_IMAGE_CHANNEL_PLANAR 0u      /* one plane per channel */
#define NODRA_IMAGE_CHANNEL_INTERLEAVED 1u /* the values of one pixel side by side */

/* Range codes: a byte v of colour c becomes v x scale[c] + offset[c] in single
   precision (a grey value uses the green entry). */
#define NODRA_IMAGE_RANGE_0_255 0u      /* v */
#define NODRA_IMAGE_RANGE_SIGNED_128 1u /* v - 128 */
#define NODRA_IMAGE_RANGE_0_1 2u        /* v x 0.003921569 */
#define NODRA_IMAGE_RANGE_MINUS1_1 3u   /* v x 0.007843138 - 1 */
#define NODRA_IMAGE_RANGE_STANDARDIZED             \
    4u /* (v / 255 - mean) / deviation per colour: \
          means 0.485, 0.456, 0.406 (R, G, B),     \
          deviations 0.229, 0.224, 0.225 */

/* Converts a host image into dst_width x dst_height x (3 or 1) floats by
   nearest-neighbour sampling (destination row i takes source row
   i x src_height / dst_height, truncated; columns alike), laid out by dst_format,
   dst_channel and dst_range. A dst_format outside the network image formats gives
   NODRA_STATUS_INVALID_ARGUMENT before src is read; any other code that does not fit
   gives NODRA_STATUS_INVALID_ARGUMENT with nothing written. There is no network, so
   no error detail is kept. */
NODRA_API int nodraFormatConvert(float* dst, int dst_width, int dst_height, int dst_format,
                                 int dst_channel, int dst_range, const void* src, int src_stride,
                                 int src_width, int src_height, int src_format);

/* ---- Image classifier -------------------------------------------------------------

   A classifier wraps a network the host opened and keeps owning (destroy the
   classifier first): input 0 takes one image, output 0 holds one score per class.
   Compute converts the image into input 0 (by nearest-neighbour sampling, as
   nodraFormatConvert does), runs the network and keeps every class with its score,
   highest first. Handles are checked against the set of live classifiers: NULL, a
   destroyed classifier or any other pointer gives NODRA_STATUS_INVALID_ARGUMENT
   without being read. The classifier's own refusals are returned as statuses only;
   the network's error detail stays empty after them, while a failing network
   function called inside keeps its own detail. */

typedef struct NODRAClassifier NODRAClassifier;

/* The ClassifierClass record version that nodraClassifierGetClass fills. */
#define NODRA_CLASSIFIER_CLASS_VERSION 1u

typedef struct _ClassifierClass {
    uint32_t category; /* the score's position in output 0 for one image */
    float prob;        /* the output value as the network produced it */
} ClassifierClass;

/* Creates a classifier on net with a network image format, channel code and range
   code (NODRA_IMAGE_*); a code outside its table gives NODRA_STATUS_INVALID_ARGUMENT.
   *classifier is NULL unless 0 is returned. */
NODRA_API int nodraCreateClassifier(NODRAClassifier** classifier, NODRANetwork* net,
                                    unsigned format, unsigned channel, unsigned range);
/* Releases a classifier; NULL or any other pointer is ignored. */
NODRA_API void nodraDestroyClassifier(NODRAClassifier* classifier);
/* Classifies one host image (see Image conversion). An input of batch above 1 is set
   to batch 1 when the network takes it, else the first slot holds the image and the
   others zeros. An input whose channel count (z planar, x interleaved) is not 1 or 3
   gives NODRA_STATUS_UNSUPPORTED_NETWORK. The list keeps the first max_class_count
   classes (0: none). A compute that fails keeps the previous list. */
NODRA_API int nodraClassifierCompute(NODRAClassifier* classifier, const void* src,
                                     unsigned src_stride, unsigned src_width, unsigned src_height,
                                     unsigned src_format, unsigned max_class_count);
/* The number of classes in the list; NODRA_STATUS_INVALID_STATE while the network has
   no results. */
NODRA_API int nodraClassifierGetClassCount(NODRAClassifier* classifier, unsigned* count);
/* Copies class `index` of the list (highest score first); a version other than
   NODRA_CLASSIFIER_CLASS_VERSION gives NODRA_STATUS_INVALID_VERSION, an index past the
   list NODRA_STATUS_INVALID_ARGUMENT, no results NODRA_STATUS_INVALID_STATE. */
NODRA_API int nodraClassifierGetClass(NODRAClassifier* classifier, ClassifierClass* out,
                                      unsigned index, unsigned version);

/* ---- Object detector -------------------------------------------------------------

   A detector wraps a network the host opened and keeps owning (destroy the detector
   first). Compute prepares input 0 from one host image, runs the network and turns
   its outputs into object records by the output convention chosen at creation (the
   algorithm code). Boxes are fractions of the source image, not clamped. Handles are
   checked as the classifier's are; the detector's own refusals do not become the
   network's error detail, while a failing network function keeps its own. An input
   or output that does not fit the algorithm gives NODRA_STATUS_UNSUPPORTED_NETWORK. */

typedef struct NODRADetector NODRADetector;

/* Algorithm codes: the input preparation and the outputs each one reads.
   CELL_GRID: nearest-neighbour input; output 0 holds per cell C class probabilities,
   2 confidences and 2 boxes. ANCHOR_GRID: nearest; output 0 holds per anchor planes
   tx, ty, tw, th, objectness and C class scores (anchors: nodraDetectorSetAnchors).
   EVALUATION_GRAPH: centred letterbox into input 0 of the set size, the source height
   and width into input 1, iou and threshold into inputs 2 and 3 when the network has
   them; outputs boxes, scores and the network's own (batch, class, box) selections.
   CORNER_SCORES: centred letterbox; outputs boxes [N, 4] (corners, fractions of the
   input) and scores [N, C]. STRIDE_ROWS: top-left letterbox; output 0 rows of centre
   x, centre y, log width, log height, objectness and C scores over strides 8, 16 and
   32. BACKGROUND_SCORES: nearest; outputs scores [N, K] (class 0 the background) and
   boxes [N, 4] (corners, fractions of the image). */
#define NODRA_DETECTOR_CELL_GRID 0u
#define NODRA_DETECTOR_ANCHOR_GRID 1u
#define NODRA_DETECTOR_EVALUATION_GRAPH 2u
#define NODRA_DETECTOR_CORNER_SCORES 3u
#define NODRA_DETECTOR_STRIDE_ROWS 4u
#define NODRA_DETECTOR_BACKGROUND_SCORES 8u

/* The DetectorObject record version that nodraDetectorGetObject fills. */
#define NODRA_DETECTOR_OBJECT_VERSION 1u

typedef struct _DetectorObject {
    uint32_t category; /* class index */
    float prob;        /* the object's score */
    float x;           /* left edge, as a fraction of the source width */
    float y;           /* top edge, as a fraction of the source height */
    float w;           /* width, as a fraction of the source width */
    float h;           /* height, as a fraction of the source height */
} DetectorObject;

/* Creates a detector on net with the network image codes (NODRA_IMAGE_*), an
   algorithm code (NODRA_DETECTOR_*), the number of classes the outputs carry and
   flags (0 is the only value). Codes are tested in the order format, channel, range,
   algorithm, flags; the first outside its table gives NODRA_STATUS_INVALID_ARGUMENT.
   The input size starts at 416 x 416. *detector is NULL unless 0 is returned. */
NODRA_API int nodraCreateDetector(NODRADetector** detector, NODRANetwork* net, unsigned format,
                                  unsigned channel, unsigned range, unsigned algorithm,
                                  unsigned category_count, unsigned flags);
/* Releases a detector; NULL or any other pointer is ignored. */
NODRA_API void nodraDestroyDetector(NODRADetector* detector);
/* Detects objects in one host image (see Image conversion): threshold is the score
   threshold, iou the overlap above which a weaker box is suppressed. Input 0 must
   hold one image of 3 channels (planar: z, interleaved: x; else
   NODRA_STATUS_UNSUPPORTED_NETWORK). A successful compute replaces the list. */
NODRA_API int nodraDetectorCompute(NODRADetector* detector, const void* src, unsigned src_stride,
                                   unsigned src_width, unsigned src_height, unsigned src_format,
                                   float threshold, float iou);
/* As nodraDetectorCompute with input 0 loaded by the network's accelerator module
   from a graphics object (src: the engine's graphics-interop descriptor) of
   src_width x src_height pixels. A network without such a module gives
   NODRA_STATUS_INVALID_STATE before any layer runs. */
NODRA_API int nodraDetectorComputeWithGraphicsInterop(NODRADetector* detector, const void* src,
                                                      unsigned src_width, unsigned src_height,
                                                      float threshold, float iou);
/* The number of objects in the list; NODRA_STATUS_INVALID_STATE while the network has
   no results. */
NODRA_API int nodraDetectorGetObjectCount(NODRADetector* detector, unsigned* count);
/* Copies object `index` of the list; a version other than
   NODRA_DETECTOR_OBJECT_VERSION gives NODRA_STATUS_INVALID_VERSION, an index past the
   list NODRA_STATUS_INVALID_ARGUMENT, no results NODRA_STATUS_INVALID_STATE. */
NODRA_API int nodraDetectorGetObject(NODRADetector* detector, DetectorObject* out, unsigned index,
                                     unsigned version);
/* Keeps anchor_count (width, height) pairs in grid cells, read by
   NODRA_DETECTOR_ANCHOR_GRID; accepted on every algorithm. */
NODRA_API int nodraDetectorSetAnchors(NODRADetector* detector, const float* anchors,
                                      unsigned anchor_count);
/* The input size the network runs at: NODRA_DETECTOR_EVALUATION_GRAPH takes
   multiples of 32 (else NODRA_STATUS_INVALID_ARGUMENT), NODRA_DETECTOR_STRIDE_ROWS
   any size; other algorithms give NODRA_STATUS_INVALID_STATE. */
NODRA_API int nodraDetectorSetInputShape(NODRADetector* detector, unsigned width, unsigned height);

/* ---- Feature extractor ------------------------------------------------------------

   A feature extractor wraps a network the host opened and keeps owning (destroy the
   extractor first). Compute converts one host image into input 0, which must be one
   image of 3 channels (z planar, x interleaved; else
   NODRA_STATUS_UNSUPPORTED_NETWORK), runs the network and writes the unit-length
   vector of output 0, or of the named blob. Handles are checked as the classifier's
   are; the extractor's own refusals do not become the network's error detail. */

typedef struct NODRAFeatureExtractor NODRAFeatureExtractor;

/* Distance kinds of nodraFeatureExtractorMatch. */
#define NODRA_FEATURE_DISTANCE_L2_SQUARED 0u /* sum of (a[i] - b[i])^2, no square root */

/* Creates an extractor on net with a network image format, channel code and range
   code (NODRA_IMAGE_*); layer_name (UTF-8, copied) names the blob to read, NULL or ""
   output 0. *extractor is NULL unless 0 is returned. */
NODRA_API int nodraCreateFeatureExtractor(NODRAFeatureExtractor** extractor, NODRANetwork* net,
                                          unsigned format, unsigned channel, unsigned range,
                                          const char* layer_name);
/* Releases an extractor; NULL or any other pointer is ignored. */
NODRA_API void nodraDestroyFeatureExtractor(NODRAFeatureExtractor* extractor);
/* Writes the feature vector of a host image into dst; dst_size is in bytes and must
   equal the blob's (else NODRA_STATUS_INVALID_ARGUMENT with dst untouched). The vector
   is scaled to unit length; an all-zero vector stays zero. */
NODRA_API int nodraFeatureExtractorCompute(NODRAFeatureExtractor* extractor, float* dst,
                                           unsigned dst_size, const void* src, unsigned src_stride,
                                           unsigned src_width, unsigned src_height,
                                           unsigned src_format);
/* The distance of two vectors of a_size and b_size bytes (which must be equal) by
   distance_kind (NODRA_FEATURE_DISTANCE_*). */
NODRA_API int nodraFeatureExtractorMatch(NODRAFeatureExtractor* extractor, float* distance,
                                         unsigned distance_kind, const float* a, unsigned a_size,
                                         const float* b, unsigned b_size);

/* ---- Diagnostics ------------------------------------------------------------------ */

/* The detail of the last failed call on the network, "<function>: <code>(<short
   name>) <text>"; empty after a successful call; "" for NULL. Valid until the next
   call on the network. */
NODRA_API const char* nodraGetErrorDetail(NODRANetwork* net);

/* Keeps a log of the calls made on the network: one line per call with the function,
   its scalar arguments and its result (never data contents). Turning it on starts an
   empty log; off drops it. */
NODRA_API int nodraEnableDebugLog(NODRANetwork* net, int on);
/* strlen(log) + 1 (1 while the log is off or empty). */
NODRA_API int nodraGetDebugLogLength(NODRANetwork* net, size_t* length);
/* Copies the log with its terminating zero; a buffer shorter than that gives
   NODRA_STATUS_MEMORY_INSUFFICIENT. */
NODRA_API int nodraGetDebugLog(NODRANetwork* net, char* buffer, size_t buffer_size);

#ifdef __cplusplus
}
#endif

#endif
