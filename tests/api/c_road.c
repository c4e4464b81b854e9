/* The road of one prediction through the C header, compiled as C: create, open (path,
   memory, callbacks by path, callbacks over a host-opened file), predict, output
   shape, blob data, destroy; on a model without nodes and on a one-layer model of a
   test layer (unless built without the test layers, against the shared library). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nodra/nodra.h"

#ifndef NODRA_ROAD_SHARED_ONLY
#include "api/api_test_layers.h"
#endif

/* Failures are counted instead of ending the run, so later checks still report; main turns the
   count into the exit status. */
static int failures = 0;

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,    \
                    #condition);                                                \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

/* The call runs once, into status_, although its result is both tested and printed. */
#define CHECK_OK(call)                                                          \
    do {                                                                        \
        int status_ = (call);                                                   \
        if (status_ != 0) {                                                     \
            fprintf(stderr, "%s:%d: %s gave %d\n", __FILE__, __LINE__, #call,   \
                    status_);                                                   \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

/* ---- host file callbacks over stdio */

static int closes = 0;

/* A failed fopen hands NULL on to the library as the file handle. Binary mode keeps the bytes
   untranslated on platforms with a text mode. */
static void* hostOpen(void* user, const char* path) {
    (void)user;
    return fopen(path, "rb");
}

/* A short count is passed on as it is, and 0 means the end of the file. Only a read that got
   nothing and set the stream's error flag gives -1. */
static long long hostRead(void* user, void* file, void* buffer, unsigned long long size) {
    size_t got;
    (void)user;
    got = fread(buffer, 1, (size_t)size, (FILE*)file);
    if (got == 0 && ferror((FILE*)file)) return -1;
    return (long long)got;
}

/* Any origin other than set and current is taken as the end. The result is the new position, not
   the 0 that fseek returns. */
static long long hostSeek(void* user, void* file, long long offset, int origin) {
    int whence = origin == NODRA_SEEK_SET ? SEEK_SET : origin == NODRA_SEEK_CUR ? SEEK_CUR : SEEK_END;
    (void)user;
    if (fseek((FILE*)file, (long)offset, whence) != 0) return -1;
    return (long long)ftell((FILE*)file);
}

/* The count lets road check that an open through callbacks closes its file exactly once. */
static void hostClose(void* user, void* file) {
    (void)user;
    ++closes;
    fclose((FILE*)file);
}

/* None of the four callbacks reads its user argument, so NULL serves. */
static const NODRAFileCallbacks kCallbacks = {NODRA_FILE_CALLBACKS_VERSION, NULL, hostOpen,
                                              hostRead, hostSeek, hostClose};

/* Loads a whole file into a block that the caller frees. NULL means that the file did not open,
   memory ran out or the read fell short; the size then has no meaning, and after a failed open it
   is not even written. */
static unsigned char* readFile(const char* path, unsigned long long* size) {
    FILE* file = fopen(path, "rb");
    unsigned char* data;
    long length;
    if (!file) return NULL;
    fseek(file, 0, SEEK_END);
    length = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* An empty file still asks for one byte, since malloc(0) may return NULL and would look like a
       failure. */
    data = (unsigned char*)malloc(length > 0 ? (size_t)length : 1);
    if (data && fread(data, 1, (size_t)length, file) != (size_t)length) {
        free(data);
        data = NULL;
    }
    fclose(file);
    *size = (unsigned long long)length;
    return data;
}

/* ---- the road */

enum OpenForm { kPath, kMemory, kCallbacksByPath, kCallbacksOverFile, kFormCount };

/* Returns the library's status, or -2 when the test itself could not read or open the file. */
static int openModel(NODRANetwork* net, const char* path, enum OpenForm form) {
    switch (form) {
        case kPath:
            return nodraOpenWeightFileA(net, path);
        case kMemory: {
            unsigned long long size = 0;
            unsigned char* data = readFile(path, &size);
            int status;
            if (!data) return -2;
            status = nodraOpenWeightMem(net, data, size);
            free(data); /* the graph keeps nothing of the block */
            return status;
        }
        case kCallbacksByPath:
            return nodraOpenWeightFileEx(net, path, &kCallbacks);
        case kCallbacksOverFile: {
            FILE* file = fopen(path, "rb");
            if (!file) return -2;
            /* The stream now belongs to the library, which ends it through hostClose; closing it
               here as well would be a double close. */
            return nodraOpenWeightEx(net, &kCallbacks, file);
        }
        default:
            return -1;
    }
}

/* Runs one model: input x [1,*] filled with a pattern; output = input + added. */
static void road(const char* path, enum OpenForm form, float added, unsigned expectedCount) {
    NODRANetwork* net = NULL;
    NODRAShape input, output;
    unsigned inputs = 0, outputs = 0, outputBlob = 0, i;
    float* src;
    float* dest;
    float* blob;
    int closesBefore = closes;

    CHECK_OK(nodraCreate(&net, -1, 1));
    /* The failed creation is already counted, and nothing below works without a network. */
    if (!net) return;
    CHECK_OK(openModel(net, path, form));
    /* The close is expected by the time the open call returns, not at nodraDestroy. */
    if (form == kCallbacksByPath || form == kCallbacksOverFile) CHECK(closes == closesBefore + 1);

    CHECK_OK(nodraGetInputBlobCount(net, &inputs));
    CHECK_OK(nodraGetOutputBlobCount(net, &outputs));
    CHECK(inputs == 1 && outputs == 1);
    CHECK_OK(nodraGetInputShape(net, &input, NODRA_SHAPE_VERSION));
    /* Ties the model's input to the buffer sizes used below, which all come from expectedCount. */
    CHECK(input.x * input.y * input.z * input.w == expectedCount);

    src = (float*)malloc(expectedCount * sizeof(float));
    dest = (float*)malloc(expectedCount * sizeof(float));
    blob = (float*)malloc(expectedCount * sizeof(float));
    /* Runs from -1.0 in steps of 0.5, up to 4.5 for 12 elements. These values and their sums with
       0 or 1 are exact in float, so the results can be compared with ==. */
    for (i = 0; i < expectedCount; ++i) src[i] = (float)i * 0.5f - 1.0f;

    CHECK_OK(nodraPredict(net, dest, expectedCount, src, expectedCount));
    for (i = 0; i < expectedCount; ++i) CHECK(dest[i] == src[i] + added);

    CHECK_OK(nodraGetOutputShape(net, &output, NODRA_SHAPE_VERSION));
    CHECK(output.x == input.x && output.y == input.y && output.z == input.z &&
          output.w == input.w && output.dim == input.dim);

    /* An output index is not a blob index, so it is translated first. The blob must then hold the
       same values that nodraPredict copied to dest. */
    CHECK_OK(nodraGetBlobIndexByOutputIndex(net, &outputBlob, 0));
    CHECK_OK(nodraGetBlobData(net, blob, expectedCount, outputBlob));
    for (i = 0; i < expectedCount; ++i) CHECK(blob[i] == dest[i]);
    /* After a run without errors the detail is an empty string. */
    CHECK(strcmp(nodraGetErrorDetail(net), "") == 0);

    CHECK_OK(nodraDestroy(net));
    free(src);
    free(dest);
    free(blob);
}

int main(void) {
    int form;
    const char* identity = NODRA_TEST_DATA_DIR "/onnx/builder/identity.onnx";
#ifndef NODRA_ROAD_SHARED_ONLY
    const char* add = NODRA_TEST_DATA_DIR "/onnx/api/add.onnx";
    /* Must come before the first open of add.onnx, whose node type is known only through this
       registration. */
    api_test_register_layers();
#endif
    for (form = 0; form < kFormCount; ++form) {
        /* With no nodes the output is the input itself, hence 0 added. */
        road(identity, (enum OpenForm)form, 0.0f, 12);
#ifndef NODRA_ROAD_SHARED_ONLY
        road(add, (enum OpenForm)form, 1.0f, 12);
#endif
    }
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("the road passed\n");
    return 0;
}
