#!/usr/bin/python3
"""Writes the small ONNX models that the network interface tests read, under
tests/data/onnx/api/. Run it again after changing it; the outputs are committed.

The op types TestAdd (output = input + 1), TestDnnAdd (the same on the accelerator
path) and TestThrow (raises when computed) are served by builders that the tests
register. The engine names an ONNX layer after its first output.

Needs the onnx Python package (Debian: python3-onnx)."""

import os

import onnx
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "api")


def save(model, name):
    onnx.save(model, os.path.join(OUT, name))


def model(graph):
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def add():
    """One layer: y = TestAdd(x), x [1,2,2,3]."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 2, 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 2, 3])
    node = helper.make_node("TestAdd", ["x"], ["y"], name="add1")
    return model(helper.make_graph([node], "add", [x], [y]))


def chain():
    """x ["N",3] (unsettled until set) -> TestDnnAdd -> h -> TestDnnAdd -> y."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])
    nodes = [helper.make_node("TestDnnAdd", ["x"], ["h"], name="cpu_first"),
             helper.make_node("TestDnnAdd", ["h"], ["y"], name="dnn_second")]
    return model(helper.make_graph(nodes, "chain", [x], [y]))


def throwing():
    """y = TestThrow(x), x [2]."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
    node = helper.make_node("TestThrow", ["x"], ["y"], name="boom")
    return model(helper.make_graph([node], "throwing", [x], [y]))


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, make in (("add", add), ("chain", chain), ("throwing", throwing)):
        save(make(), name + ".onnx")


if __name__ == "__main__":
    main()
