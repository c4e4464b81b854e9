"""Times one model in onnxruntime; run by run_models.py inside its virtual environment.
(ov_worker.py times OpenVINO with the same arguments, warm-up and memory readings.)

Arguments: MODEL INPUT_RAW SHAPE(d1,d2,..) THREADS WARMUP ITERATIONS OUTPUT_RAW [PROFILE].
WARMUP is a count of untimed predictions, or COUNT:MS for more of them until MS
milliseconds have passed since the first one ended (nodra_run --warmup-time).
Prints the process's resident memory after the session opens, after the first
prediction and at its peak (VmRSS / VmHWM, as nodra_run --memory prints them),
then the median time of a prediction in ms on the last line of its output. With
PROFILE (a path), onnxruntime's own profile of every run (warm-up included) is
moved there: JSON events, one per node and run (compare_layers.py reads it).
"""

import os
import statistics
import sys
import time

import numpy as np


def status_mb(key):
    """A kB line of /proc/self/status (such as "VmRSS:") in MB; -1 where it cannot be read."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return -1.0


def time_runs(run, warmup, iterations):
    """Runs `run()` (a prediction returning the first output) WARMUP times untimed, then
    ITERATIONS times timed; returns (the last output, the median ms, resident MB after
    the first prediction)."""
    count, _, warm_ms = warmup.partition(":")
    count, warm_ms = int(count), float(warm_ms or 0)
    warmed, first_end, first_mb = 0, 0.0, -1.0
    while warmed < count or (warm_ms > 0 and (
            warmed == 0 or (time.perf_counter() - first_end) * 1000.0 < warm_ms)):
        out = run()
        if warmed == 0:
            first_end = time.perf_counter()
            first_mb = status_mb("VmRSS:")
        warmed += 1
    times = []
    for _ in range(int(iterations)):
        start = time.perf_counter()
        out = run()
        times.append((time.perf_counter() - start) * 1000.0)
        if first_mb < 0:
            first_mb = status_mb("VmRSS:")  # no warm-up
    return out, statistics.median(times), first_mb


def report(out, output_raw, open_mb, first_mb, ms):
    """Writes the output and prints the lines run_models.py reads."""
    np.asarray(out, dtype=np.float32).tofile(output_raw)
    print("resident memory [MB]: after open %.1f  after the first prediction %.1f  peak %.1f" % (
        open_mb, first_mb, status_mb("VmHWM:")))
    print("median %.3f" % ms)


def main():
    import onnxruntime as ort

    model, input_raw, shape, threads, warmup, iterations, output_raw = sys.argv[1:8]
    profile = sys.argv[8] if len(sys.argv) > 8 else None
    shape = tuple(int(d) for d in shape.split(","))
    x = np.fromfile(input_raw, dtype=np.float32).reshape(shape)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = int(threads)
    opts.inter_op_num_threads = 1
    opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    if profile:
        opts.enable_profiling = True
        opts.profile_file_prefix = profile
    sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
    open_mb = status_mb("VmRSS:")
    name = sess.get_inputs()[0].name
    out, ms, first_mb = time_runs(lambda: sess.run(None, {name: x})[0], warmup, iterations)
    if profile:
        os.replace(sess.end_profiling(), profile)
    report(out, output_raw, open_mb, first_mb, ms)


if __name__ == "__main__":
    main()
