#!/usr/bin/python3
"""Writes the Gelu and Mish models (opsets 18 and 20) that the activation layer tests
read, under tests/data/onnx/activation/, each with a text file of its input and the
expected output (numpy, double precision, rounded to float32):

    <name>.onnx   y = Op(x), x float32 [2, 3, 7]
    <name>.txt    "x" line and "y" line, the values in 9 significant digits

Run it again after changing it; the outputs are committed. Needs the onnx and numpy
Python packages (Debian: python3-onnx, python3-numpy)."""

import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "activation")
SHAPE = [2, 3, 7]


def erf(v):
    return np.vectorize(math.erf)(v)


def gelu_erf(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def mish(x):
    return x * np.tanh(np.log1p(np.exp(x)))


def write(name, op, opset, attributes, function, x):
    node = helper.make_node(op, ["x"], ["y"], **attributes)
    graph = helper.make_graph(
        [node], name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    # No checker: the onnx package may predate these opsets.
    onnx.save(model, os.path.join(OUT, name + ".onnx"))
    x = x.astype(np.float32)
    y = function(x.astype(np.float64)).astype(np.float32)
    with open(os.path.join(OUT, name + ".txt"), "w") as out:
        out.write("x " + " ".join("%.9g" % v for v in x.ravel()) + "\n")
        out.write("y " + " ".join("%.9g" % v for v in y.ravel()) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(20)
    count = int(np.prod(SHAPE))
    x = rng.uniform(-6.0, 6.0, count)
    # Far values: Mish(25) is 25 and Mish(-25) about 0.
    x[:4] = [25.0, -25.0, 0.0, -0.5]
    x = x.reshape(SHAPE)
    for opset in (18, 20):
        write("mish_opset%d" % opset, "Mish", opset, {}, mish, x)
    # Gelu entered the standard at opset 20; the engine takes it from 18 on.
    write("gelu_opset18", "Gelu", 18, {}, gelu_erf, x)
    write("gelu_opset20", "Gelu", 20, {}, gelu_erf, x)
    write("gelu_none_opset20", "Gelu", 20, {"approximate": "none"}, gelu_erf, x)
    write("gelu_tanh_opset20", "Gelu", 20, {"approximate": "tanh"}, gelu_tanh, x)


if __name__ == "__main__":
    main()
