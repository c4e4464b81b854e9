/* nodra_run: opens an ONNX model, feeds its first input, predicts, and prints the
   output shape, the largest output values and the time per prediction.

     nodra_run MODEL [options]
       --input FILE      raw little-endian float32 values for the first input
                         (default: a deterministic pattern)
       --shape D1,D2,... the first input's shape (default: the model's)
       --iterations N    timed predictions (default 10)
       --threads N       worker threads (default 0: one per logical processor)
       --top K           largest output values to print (default 5)

   A plain C program over the public interface (include/nodra/nodra.h). */
#define _POSIX_C_SOURCE 199309L

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nodra/nodra.h"

#define MAX_RANK 16

static int fail(NODRANetwork* net, const char* what, int status) {
    const char* detail = net ? nodraGetErrorDetail(net) : "";
    fprintf(stderr, "nodra_run: %s failed: %d (%s)%s%s\n", what, status,
            nodraGetStatusString(status), detail[0] ? "\n  " : "", detail);
    return 1;
}

static void usage(void) {
    fprintf(stderr,
            "usage: nodra_run MODEL [--input FILE] [--shape D1,D2,...] [--iterations N]\n"
            "                 [--threads N] [--top K]\n");
}

/* A non-negative decimal no larger than max; -1 otherwise. */
static long parse_count(const char* text, long max) {
    char* end = NULL;
    long value;
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > max) return -1;
    return value;
}

/* Reads "D1,D2,..." into dims; returns the rank, or -1 for a malformed list. */
static int parse_shape(const char* text, unsigned* dims) {
    int rank = 0;
    while (*text) {
        char* end = NULL;
        unsigned long value;
        errno = 0;
        value = strtoul(text, &end, 10);
        if (errno != 0 || end == text || value == 0 || value > 0xFFFFFFFFul || rank == MAX_RANK) {
            return -1;
        }
        dims[rank++] = (unsigned)value;
        if (*end == ',') {
            ++end;
        } else if (*end != '\0') {
            return -1;
        }
        text = end;
    }
    return rank;
}

/* The element count of a shape, 0 when it does not fit the interface's sizes. */
static unsigned long long element_count(const unsigned* dims, unsigned rank) {
    unsigned long long count = 1;
    unsigned i;
    for (i = 0; i < rank; ++i) {
        if (dims[i] != 0 && count > 0xFFFFFFFFull / dims[i]) return 0;
        count *= dims[i];
    }
    return count;
}

static void print_shape(const char* label, const unsigned* dims, unsigned rank) {
    unsigned i;
    printf("%s [", label);
    for (i = 0; i < rank; ++i) printf(i ? ",%u" : "%u", dims[i]);
    printf("]\n");
}

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

/* Fills values from a raw float32 file that must hold exactly count values. */
static int read_input(const char* path, float* values, unsigned long long count) {
    FILE* file = fopen(path, "rb");
    long size;
    if (!file) {
        fprintf(stderr, "nodra_run: cannot open %s\n", path);
        return 1;
    }
    if (fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0 ||
        (unsigned long long)size != count * sizeof(float) || fseek(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "nodra_run: %s must hold %llu float32 values (%llu bytes)\n", path, count,
                count * (unsigned long long)sizeof(float));
        fclose(file);
        return 1;
    }
    if (count != 0 && fread(values, sizeof(float), (size_t)count, file) != count) {
        fprintf(stderr, "nodra_run: cannot read %s\n", path);
        fclose(file);
        return 1;
    }
    fclose(file);
    return 0;
}

int main(int argc, char** argv) {
    const char* model = NULL;
    const char* input_path = NULL;
    unsigned shape[MAX_RANK];
    int shape_rank = -1;
    long iterations = 10, threads = 0, top = 5;
    NODRANetwork* net = NULL;
    unsigned in_dims[MAX_RANK], out_dims[MAX_RANK], in_rank = 0, out_rank = 0;
    unsigned long long in_count, out_count, i;
    float *input = NULL, *output = NULL;
    int a, status, result = 1;
    long k;
    double start, elapsed;

    for (a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        const char* value = a + 1 < argc ? argv[a + 1] : NULL;
        if (strcmp(arg, "--input") == 0 && value) {
            input_path = value;
        } else if (strcmp(arg, "--shape") == 0 && value) {
            if ((shape_rank = parse_shape(value, shape)) < 0) {
                fprintf(stderr, "nodra_run: bad shape %s\n", value);
                return 2;
            }
        } else if (strcmp(arg, "--iterations") == 0 && value) {
            if ((iterations = parse_count(value, 1000000)) < 1) {
                fprintf(stderr, "nodra_run: --iterations takes 1 to 1000000\n");
                return 2;
            }
        } else if (strcmp(arg, "--threads") == 0 && value) {
            if ((threads = parse_count(value, 32)) < 0) {
                fprintf(stderr, "nodra_run: --threads takes 0 to 32\n");
                return 2;
            }
        } else if (strcmp(arg, "--top") == 0 && value) {
            if ((top = parse_count(value, 1000)) < 0) {
                fprintf(stderr, "nodra_run: --top takes 0 to 1000\n");
                return 2;
            }
        } else if (arg[0] != '-' && !model) {
            model = arg;
            continue;
        } else {
            usage();
            return 2;
        }
        ++a; /* the option's value */
    }
    if (!model) {
        usage();
        return 2;
    }

    if ((status = nodraCreate(&net, -1, (unsigned)threads)) != 0) {
        return fail(NULL, "nodraCreate", status);
    }
    if ((status = nodraOpenWeightFileA(net, model)) != 0) {
        fail(net, "opening the model", status);
        goto done;
    }
    if (shape_rank >= 0 && (status = nodraSetInputShapeND(net, shape, (unsigned)shape_rank)) != 0) {
        fail(net, "nodraSetInputShapeND", status);
        goto done;
    }
    if ((status = nodraGetInputDim(net, &in_rank)) != 0 || in_rank > MAX_RANK ||
        (status = nodraGetInputShapeND(net, in_dims, MAX_RANK)) != 0) {
        fail(net, "reading the input shape (give one with --shape)", status ? status : -5);
        goto done;
    }
    if ((status = nodraGetOutputDim(net, &out_rank)) != 0 || out_rank > MAX_RANK ||
        (status = nodraGetOutputShapeND(net, out_dims, MAX_RANK)) != 0) {
        fail(net, "reading the output shape", status ? status : -5);
        goto done;
    }
    in_count = element_count(in_dims, in_rank);
    out_count = element_count(out_dims, out_rank);
    if (in_count == 0 || out_count == 0) {
        fprintf(stderr, "nodra_run: empty or oversized input or output\n");
        goto done;
    }
    input = (float*)malloc((size_t)in_count * sizeof(float));
    output = (float*)malloc((size_t)out_count * sizeof(float));
    if (!input || !output) {
        fprintf(stderr, "nodra_run: out of memory\n");
        goto done;
    }
    if (input_path) {
        if (read_input(input_path, input, in_count) != 0) goto done;
    } else {
        /* A fixed pattern in [-0.5, 0.5): the same numbers on every run. */
        for (i = 0; i < in_count; ++i) input[i] = (float)((i * 37u) % 101u) / 101.0f - 0.5f;
    }
    print_shape("input", in_dims, in_rank);

    /* One prediction before timing, which also settles every buffer. */
    if ((status = nodraPredict(net, output, (unsigned)out_count, input, (unsigned)in_count)) != 0) {
        fail(net, "nodraPredict", status);
        goto done;
    }
    start = seconds_now();
    for (k = 0; k < iterations; ++k) {
        status = nodraPredict(net, output, (unsigned)out_count, input, (unsigned)in_count);
        if (status != 0) {
            fail(net, "nodraPredict", status);
            goto done;
        }
    }
    elapsed = seconds_now() - start;

    /* The output shape after the run. */
    if ((status = nodraGetOutputDim(net, &out_rank)) != 0 || out_rank > MAX_RANK ||
        (status = nodraGetOutputShapeND(net, out_dims, MAX_RANK)) != 0) {
        fail(net, "reading the output shape", status ? status : -5);
        goto done;
    }
    print_shape("output", out_dims, out_rank);

    /* The largest values, by repeated selection (each one found is marked NaN). */
    if ((unsigned long long)top > out_count) top = (long)out_count;
    printf("top %ld:", top);
    for (k = 0; k < top; ++k) {
        unsigned long long best = 0;
        int found = 0;
        for (i = 0; i < out_count; ++i) {
            if (isnan(output[i])) continue;
            if (!found || output[i] > output[best]) {
                best = i;
                found = 1;
            }
        }
        if (!found) break;
        printf(" [%llu]=%g", best, output[best]);
        output[best] = NAN; /* taken */
    }
    printf("\n");
    printf("time per prediction: %.3f ms (%ld runs, threads: ",
           elapsed * 1000.0 / (double)iterations, iterations);
    if (threads == 0) {
        printf("one per logical processor)\n");
    } else {
        printf("%ld)\n", threads);
    }
    result = 0;

done:
    free(input);
    free(output);
    nodraDestroy(net);
    return result;
}
