#!/usr/bin/python3
"""Writes the two networks of bench/detector_bench.cpp under bench/models/, whose
outputs hold about a hundred candidates above the benchmark's thresholds on a random
image:
- detector_stride_rows.onnx: the tiny stride-row network of
  tools/make_stride_rows_fixture.py with 80 classes (seeded weights, objectness bias
  -2, for input values 0 to 255), a 640 x 640 image into rows [1, 8400, 85];
- detector_background.onnx: a 160 x 160 image into scores [1, 3000, 21] (the input's
  own values to the power 360) and corner boxes [1, 3000, 4] (its values).
Run it again after changing it; the outputs are committed.

Needs Debian's python3-torch and python3-onnx."""

import io
import os

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

from make_stride_rows_fixture import StrideRows

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "models")


def ints(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def model(name, side, outputs):
    """outputs: (name, start, shape, power) slices of the flattened input."""
    count = 3 * side * side
    nodes = [helper.make_node("Reshape", ["x", "flat_shape"], ["flat"])]
    inits = [ints("flat_shape", [1, count]), ints("axis", [1]),
             numpy_helper.from_array(np.asarray(360.0, dtype=np.float32), "power")]
    infos = []
    for out, start, shape, power in outputs:
        length = int(np.prod(shape))
        inits += [ints(out + "_start", [start]), ints(out + "_end", [start + length]),
                  ints(out + "_shape", shape)]
        nodes += [helper.make_node("Slice", ["flat", out + "_start", out + "_end", "axis"],
                                   [out + "_flat"]),
                  helper.make_node("Reshape", [out + "_flat", out + "_shape"],
                                   [out + "_r" if power else out])]
        if power:
            nodes.append(helper.make_node("Pow", [out + "_r", "power"], [out]))
        infos.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, shape))
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, side, side])
    graph = helper.make_graph(nodes, name, [x], infos, inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(m)
    onnx.save(m, os.path.join(OUT, name + ".onnx"))


def stride_rows_network():
    torch.manual_seed(126)
    net = StrideRows(classes=80).eval()
    with torch.no_grad():
        for head in net.heads:
            head.weight.normal_(0.0, 0.3)
            head.bias.uniform_(-0.5, 0.5)
            head.bias[4] = -2.0
    buffer = io.BytesIO()
    torch.onnx.export(net, torch.zeros(1, 3, 640, 640), buffer, input_names=["images"],
                      output_names=["rows"], opset_version=13)
    onnx.save(onnx.load_from_string(buffer.getvalue()),
              os.path.join(OUT, "detector_stride_rows.onnx"))


def main():
    stride_rows_network()
    model("detector_background", 160,
          [("scores", 0, [1, 3000, 21], True), ("boxes", 63000, [1, 3000, 4], False)])


if __name__ == "__main__":
    main()
