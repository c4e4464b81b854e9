"""A log-mel front end as one ONNX model (opset 17), written with the onnx package.

input [1, samples, 1] (16 kHz audio) -> STFT with a periodic Hann window of 400
samples (25 ms) and a step of 160 (10 ms), one-sided [1, frames, 201, 2] ->
squared magnitude (Mul, ReduceSum over the last axis) -> MatMul with the [201, 80]
MelWeightMatrix (0 to 8 kHz) -> Log(x + 1e-6) -> output [1, frames, 80]. The
window and the mel matrix are operators on constants, so both engines compute them
once while the model is opened.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WINDOW = 400
STEP = 160
DFT = 400
BANDS = 80
RATE = 16000


def write(path, shape):
    def const(name, value, dtype):
        return numpy_helper.from_array(np.array(value, dtype=dtype), name)

    frames = (shape[1] - WINDOW) // STEP + 1
    initializers = [
        const("window_size", WINDOW, np.int64),
        const("frame_step", STEP, np.int64),
        const("bands", BANDS, np.int64),
        const("dft_length", DFT, np.int64),
        const("rate", RATE, np.int64),
        const("low", 0.0, np.float32),
        const("high", RATE / 2, np.float32),
        const("last_axis", [-1], np.int64),
        const("epsilon", 1e-6, np.float32),
    ]
    nodes = [
        helper.make_node("HannWindow", ["window_size"], ["window"]),
        helper.make_node("STFT", ["input", "frame_step", "window"], ["spectrum"]),
        helper.make_node("Mul", ["spectrum", "spectrum"], ["squares"]),
        helper.make_node("ReduceSum", ["squares", "last_axis"], ["power"], keepdims=0),
        helper.make_node("MelWeightMatrix", ["bands", "dft_length", "rate", "low", "high"],
                         ["mel_matrix"]),
        helper.make_node("MatMul", ["power", "mel_matrix"], ["mel"]),
        helper.make_node("Add", ["mel", "epsilon"], ["mel_floor"]),
        helper.make_node("Log", ["mel_floor"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "log_mel",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, list(shape))],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, frames, BANDS])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)
