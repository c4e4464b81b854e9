"""Times one model in OpenVINO's CPU plug-in; run by run_models.py inside its virtual
environment, with ort_worker.py's arguments (no PROFILE) and output lines.

The plug-in runs in f32 (INFERENCE_PRECISION_HINT), on THREADS threads
(INFERENCE_NUM_THREADS) with the latency hint (one stream), the same input and
warm-up as the other engines.
"""

import sys

import numpy as np

import ort_worker


def main():
    import openvino as ov

    model, input_raw, shape, threads, warmup, iterations, output_raw = sys.argv[1:8]
    shape = tuple(int(d) for d in shape.split(","))
    x = np.fromfile(input_raw, dtype=np.float32).reshape(shape)
    core = ov.Core()
    compiled = core.compile_model(core.read_model(model), "CPU", {
        "INFERENCE_PRECISION_HINT": "f32",
        "INFERENCE_NUM_THREADS": str(int(threads)),
        "PERFORMANCE_HINT": "LATENCY",
    })
    request = compiled.create_infer_request()
    open_mb = ort_worker.status_mb("VmRSS:")

    def run():
        request.infer({0: x})
        return request.get_output_tensor(0).data

    out, ms, first_mb = ort_worker.time_runs(run, warmup, iterations)
    ort_worker.report(out, output_raw, open_mb, first_mb, ms)


if __name__ == "__main__":
    main()
