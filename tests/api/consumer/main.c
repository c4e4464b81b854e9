/* A program of another project that links the installed (or added) libnodra: it
   lists the environments, runs the model given as its argument once and prints
   the output's shape. Plain C over the public header. */
#include <stdio.h>
#include <stdlib.h>

#include <nodra/nodra.h>

/* Opens the model named by its argument, sizes both buffers from the shapes the library reports,
   runs it once on zeros and prints the output's value count. Once creation has been tried,
   failures leave through one exit that frees what exists. The result becomes 0 only after a
   successful run; a wrong argument count returns 2. */
int main(int argc, char** argv) {
    NODRANetwork* net = NULL;
    unsigned environments = 0, in_rank = 0, out_rank = 0, dims[8], i;
    unsigned long long in_count = 1, out_count = 1;
    float *input = NULL, *output = NULL;
    int status, result = 1;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer MODEL\n");
        return 2;
    }
    if (nodraGetEnvironmentCount(&environments) != NODRA_STATUS_SUCCESS || environments == 0) {
        fprintf(stderr, "consumer: no environment\n");
        return 1;
    }
    /* The chain stops at the first failure, leaving its code in status. The rank is tested before
       the shape is read because dims has 8 places. */
    if ((status = nodraCreate(&net, -1, 1)) != NODRA_STATUS_SUCCESS ||
        (status = nodraOpenWeightFileA(net, argv[1])) != NODRA_STATUS_SUCCESS ||
        (status = nodraGetInputDim(net, &in_rank)) != NODRA_STATUS_SUCCESS || in_rank > 8 ||
        (status = nodraGetInputShapeND(net, dims, 8)) != NODRA_STATUS_SUCCESS) {
        fprintf(stderr, "consumer: %d %s\n", status, nodraGetErrorDetail(net));
        goto done;
    }
    for (i = 0; i < in_rank; ++i) in_count *= dims[i];
    if ((status = nodraGetOutputDim(net, &out_rank)) != NODRA_STATUS_SUCCESS || out_rank > 8 ||
        (status = nodraGetOutputShapeND(net, dims, 8)) != NODRA_STATUS_SUCCESS) {
        fprintf(stderr, "consumer: %d %s\n", status, nodraGetErrorDetail(net));
        goto done;
    }
    /* dims now holds the output's shape, which is why in_count was multiplied out earlier. */
    for (i = 0; i < out_rank; ++i) out_count *= dims[i];
    input = (float*)calloc((size_t)in_count, sizeof(float));
    output = (float*)calloc((size_t)out_count, sizeof(float));
    if (!input || !output) goto done;
    status = nodraPredict(net, output, (unsigned)out_count, input, (unsigned)in_count);
    if (status != NODRA_STATUS_SUCCESS) {
        fprintf(stderr, "consumer: nodraPredict %d %s\n", status, nodraGetErrorDetail(net));
        goto done;
    }
    printf("consumer: %u environment(s), output of %llu values\n", environments, out_count);
    result = 0;
/* Both buffers start as NULL, which free accepts, so an early jump works. */
done:
    free(input);
    free(output);
    nodraDestroy(net);
    return result;
}
