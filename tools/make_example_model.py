#!/usr/bin/python3
"""Writes the small ONNX model that the example program runs (examples/models/tiny_net.onnx).
Run it again after changing it; the output is committed.

The model grows with the engine: it holds only operators the engine builds. Today that
is none, so the graph hands its input straight out as its output.

Needs the onnx Python package (Debian: python3-onnx)."""

import os

import onnx
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "models",
                   "tiny_net.onnx")


def model():
    image = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 8, 8])
    graph = helper.make_graph([], "tiny_net", [image], [image])
    m = helper.make_model(graph, producer_name="nodra tools/make_example_model.py",
                          opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


if __name__ == "__main__":
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    onnx.save(model(), OUT)
    print("wrote", os.path.normpath(OUT), os.path.getsize(OUT), "bytes")
