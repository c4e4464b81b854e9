#!/usr/bin/python3
"""Writes the fixtures of the run command's tests (tests/data/onnx/run): a model with
two inputs and two outputs, input files for it, and the outputs it must give.

two_inputs.onnx: a float32 ["N", 3] (N dynamic), b float32 [1, 3];
                 sum = a + b, prod = a * b (both ["N", 3]).
a.raw, b.raw:    raw little-endian float32 inputs, a of shape [2, 3], b of [1, 3].
sum.raw, prod.raw: the exact float32 results for those inputs.

Needs the onnx and numpy Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "run")


def two_inputs():
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, ["N", 3])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 3])
    total = helper.make_tensor_value_info("sum", TensorProto.FLOAT, ["N", 3])
    prod = helper.make_tensor_value_info("prod", TensorProto.FLOAT, ["N", 3])
    nodes = [helper.make_node("Add", ["a", "b"], ["sum"], name="add"),
             helper.make_node("Mul", ["a", "b"], ["prod"], name="mul")]
    graph = helper.make_graph(nodes, "two_inputs", [a, b], [total, prod])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def main():
    os.makedirs(OUT, exist_ok=True)
    onnx.save(two_inputs(), os.path.join(OUT, "two_inputs.onnx"))
    a = np.array([[1.5, -2.0, 0.25], [3.0, 0.5, -1.0]], dtype=np.float32)
    b = np.array([[2.0, 0.75, -4.0]], dtype=np.float32)
    for name, value in (("a", a), ("b", b), ("sum", a + b), ("prod", a * b)):
        value.astype("<f4").tofile(os.path.join(OUT, name + ".raw"))


if __name__ == "__main__":
    main()
