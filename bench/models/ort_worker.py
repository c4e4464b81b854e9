"""Times one model in onnxruntime; run by run_models.py inside its virtual environment.

Arguments: MODEL INPUT_RAW SHAPE(d1,d2,..) THREADS WARMUP ITERATIONS OUTPUT_RAW.
Prints the median time of a prediction in ms on the last line of its output.
"""

import statistics
import sys
import time

import numpy as np
import onnxruntime as ort


def main():
    model, input_raw, shape, threads, warmup, iterations, output_raw = sys.argv[1:8]
    shape = tuple(int(d) for d in shape.split(","))
    x = np.fromfile(input_raw, dtype=np.float32).reshape(shape)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = int(threads)
    opts.inter_op_num_threads = 1
    opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
    name = sess.get_inputs()[0].name
    for _ in range(int(warmup)):
        out = sess.run(None, {name: x})
    times = []
    for _ in range(int(iterations)):
        start = time.perf_counter()
        out = sess.run(None, {name: x})
        times.append((time.perf_counter() - start) * 1000.0)
    np.asarray(out[0], dtype=np.float32).tofile(output_raw)
    print("median %.3f" % statistics.median(times))


if __name__ == "__main__":
    main()
