// Temporary bodies of the network interface; replaced one by one.
#include "nodra/nodra.h"

// Answers -128 whatever the arguments are; neither the handle nor the path is read.
NODRA_API int nodraOpenStreamFileA(NODRANetwork* net, const char* path) { return -128; }
NODRA_API int nodraOpenStreamFileW(NODRANetwork* net, const wchar_t* path) { return -128; }
// The callbacks are neither called nor stored, so the caller's table need not outlive the call.
NODRA_API int nodraOpenStreamFileEx(NODRANetwork* net, const char* path, const NODRAFileCallbacks* callbacks) { return -128; }
// The file object is not touched and stays entirely with the caller.
NODRA_API int nodraOpenStreamEx(NODRANetwork* net, const NODRAFileCallbacks* callbacks, void* file) { return -128; }
// No reference to the data is kept, so the caller may release it as soon as the call returns.
NODRA_API int nodraOpenStreamMem(NODRANetwork* net, const void* data, unsigned long long size) { return -128; }
NODRA_API int nodraOpenWeightFileA(NODRANetwork* net, const char* path) { return -128; }
NODRA_API int nodraOpenWeightFileW(NODRANetwork* net, const wchar_t* path) { return -128; }
NODRA_API int nodraOpenWeightFileEx(NODRANetwork* net, const char* path, const NODRAFileCallbacks* callbacks) { return -128; }
NODRA_API int nodraOpenWeightEx(NODRANetwork* net, const NODRAFileCallbacks* callbacks, void* file) { return -128; }
NODRA_API int nodraOpenWeightMem(NODRANetwork* net, const void* data, unsigned long long size) { return -128; }
// The shape and version are not examined, so a null record gets the same status as a filled one.
NODRA_API int nodraSetInputShape(NODRANetwork* net, const NODRAShape* shape, unsigned version) { return -128; }
NODRA_API int nodraSetInputBlobShape(NODRANetwork* net, const NODRAShape* shape, unsigned blob_index, unsigned version) { return -128; }
// The record is left as the caller had it; test the status before reading any field.
NODRA_API int nodraGetInputShape(NODRANetwork* net, NODRAShape* shape, unsigned version) { return -128; }
NODRA_API int nodraGetOutputShape(NODRANetwork* net, NODRAShape* shape, unsigned version) { return -128; }
NODRA_API int nodraGetBlobShape(NODRANetwork* net, NODRAShape* shape, unsigned blob_index, unsigned version) { return -128; }
NODRA_API int nodraGetInputDim(NODRANetwork* net, unsigned* dim) { return -128; }
NODRA_API int nodraGetOutputDim(NODRANetwork* net, unsigned* dim) { return -128; }
NODRA_API int nodraGetBlobDim(NODRANetwork* net, unsigned* dim, unsigned blob_index) { return -128; }
// Nothing is written to dims, whatever the capacity, and the negative result must not be taken for
// a rank.
NODRA_API int nodraGetInputShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity) { return -128; }
NODRA_API int nodraGetOutputShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity) { return -128; }
NODRA_API int nodraGetBlobShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity, unsigned blob_index) { return -128; }
NODRA_API int nodraSetInputShapeND(NODRANetwork* net, const unsigned* dims, unsigned rank) { return -128; }
NODRA_API int nodraSetInputBlobShapeND(NODRANetwork* net, const unsigned* dims, unsigned rank, unsigned blob_index) { return -128; }
// The destination is not written and the source is not read, so dest keeps its earlier contents.
NODRA_API int nodraPredict(NODRANetwork* net, float* dest, unsigned dest_size, const float* src, unsigned src_size) { return -128; }
NODRA_API int nodraUpdate(NODRANetwork* net) { return -128; }
NODRA_API int nodraSetInputBlobData(NODRANetwork* net, const float* src, unsigned size, unsigned blob_index) { return -128; }
NODRA_API int nodraGetBlobData(NODRANetwork* net, float* dest, unsigned size, unsigned blob_index) { return -128; }
// Both outputs stay unwritten. fillInput0 starts with a null pointer and a byte count of 0, so
// after this call it still has no engine buffer to fill.
NODRA_API int nodraRefInputBlobBuffer(NODRANetwork* net, float** buffer, unsigned* byte_size, unsigned position) { return -128; }
NODRA_API int nodraRefOutputBlobBuffer(NODRANetwork* net, float** buffer, unsigned* byte_size, unsigned position) { return -128; }
// Neither handle is used, so passing the same network twice makes no difference.
NODRA_API int nodraCopyBlobData(NODRANetwork* dst, unsigned dst_blob_index, NODRANetwork* src, unsigned src_blob_index) { return -128; }
// The count is not set to 0; a caller that loops over blobs must check the status first.
NODRA_API int nodraGetInputBlobCount(NODRANetwork* net, unsigned* count) { return -128; }
NODRA_API int nodraGetOutputBlobCount(NODRANetwork* net, unsigned* count) { return -128; }
NODRA_API int nodraGetBlobCount(NODRANetwork* net, unsigned* count) { return -128; }
// The non-zero status makes NODRA_TASK_CALL in fillInput0 return -128 before nodraSetInputBlobData
// is reached; the index there keeps its starting value of 0.
NODRA_API int nodraGetBlobIndexByInputIndex(NODRANetwork* net, unsigned* blob_index, unsigned input_index) { return -128; }
NODRA_API int nodraGetBlobIndexByOutputIndex(NODRANetwork* net, unsigned* blob_index, unsigned output_index) { return -128; }
// The index is left alone, so an initial 0 must not be read as a match on blob 0.
NODRA_API int nodraFindBlobIndexByName(NODRANetwork* net, unsigned* blob_index, const char* name) { return -128; }
NODRA_API int nodraGetBlobNameLengthByIndex(NODRANetwork* net, unsigned blob_index, size_t* length) { return -128; }
// The buffer does not even receive a terminator, so it is not a string unless the caller made it
// one.
NODRA_API int nodraFindBlobNameByIndex(NODRANetwork* net, char* buffer, size_t buffer_size, unsigned blob_index) { return -128; }
NODRA_API int nodraGetSummaryLength(NODRANetwork* net, size_t* length) { return -128; }
NODRA_API int nodraSummary(NODRANetwork* net, char* buffer, size_t buffer_size) { return -128; }
NODRA_API int nodraSetProfileMode(NODRANetwork* net, int on) { return -128; }
NODRA_API int nodraEnablePrintMemoryUsage(NODRANetwork* net, int on) { return -128; }
// The mode bits are not checked, so known and unknown bits get the same answer.
NODRA_API int nodraSetMemoryMode(NODRANetwork* net, unsigned mode) { return -128; }
NODRA_API int nodraDisableLayerFusion(NODRANetwork* net) { return -128; }
NODRA_API int nodraSetForceCpuExecutionLayersFwdMatching(NODRANetwork* net, const char* prefix) { return -128; }
NODRA_API int nodraSetDnnPreloadFlag(NODRANetwork* net, int on) { return -128; }
// Returns a string literal, which has static storage: the pointer is never null, stays valid for
// the whole run and must not be freed.
NODRA_API const char* nodraGetErrorDetail(NODRANetwork* net) { return ""; }
NODRA_API int nodraEnableDebugLog(NODRANetwork* net, int on) { return -128; }
NODRA_API int nodraGetDebugLogLength(NODRANetwork* net, size_t* length) { return -128; }
// As with the other text readers here, the buffer is untouched and must not be printed after this
// status.
NODRA_API int nodraGetDebugLog(NODRANetwork* net, char* buffer, size_t buffer_size) { return -128; }
