"""OpenVINO's per-layer times of one model of models.py, for reading beside
compare_layers.py (which times onnxruntime's layers) where OpenVINO is the faster peer.

Run with the benchmark venv's python from the release tree's bench-models folder, pinned:
  taskset -c 3-6 ortvenv/bin/python ../../../bench/models/ov_layers.py \
      mobilenet_v2.onnx mobilenet_v2.input.raw 4
The plug-in runs as in ov_worker.py (f32, THREADS threads, the latency hint) with its
performance counters on; each executed node's median over 50 predictions after 20
warm-up ones is printed in the plug-in's order, then their sum, in us.
"""

import collections
import sys

import numpy as np
import openvino as ov


def main():
    model, input_raw, threads = sys.argv[1:4]
    core = ov.Core()
    m = core.read_model(model)
    x = np.fromfile(input_raw, dtype=np.float32).reshape(
        tuple(m.inputs[0].get_partial_shape().to_shape()))
    compiled = core.compile_model(m, "CPU", {
        "INFERENCE_PRECISION_HINT": "f32",
        "INFERENCE_NUM_THREADS": str(int(threads)),
        "PERFORMANCE_HINT": "LATENCY",
        "PERF_COUNT": "YES",
    })
    request = compiled.create_infer_request()
    for _ in range(20):
        request.infer({0: x})
    times = collections.defaultdict(list)
    for _ in range(50):
        request.infer({0: x})
        for p in request.profiling_info:
            if p.status == p.Status.EXECUTED:
                times[(p.node_name, p.node_type, p.exec_type)].append(
                    p.real_time.total_seconds() * 1e6)
    total = 0.0
    for (name, node, kind), us in times.items():
        median = float(np.median(us))
        total += median
        print("%-60s %-16s %-24s %8.1f" % (name[:60], node, kind, median))
    print("sum %.1f" % total)


if __name__ == "__main__":
    main()
