#!/usr/bin/python3
"""Writes the small ONNX models that the image task tests read, under
tests/data/onnx/image_task/: networks whose output 0 is their input, so that a
classifier's class list is the converted image itself. Run it again after changing
it; the outputs are committed.

Needs the onnx Python package (Debian: python3-onnx)."""

import os

import onnx
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "image_task")


def identity(name, shape, elem=TensorProto.FLOAT):
    """y = x (float32 output; a float16 input is cast)."""
    x = helper.make_tensor_value_info("x", elem, shape)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)
    if elem == TensorProto.FLOAT:
        node = helper.make_node("Identity", ["x"], ["y"], name="copy")
    else:
        node = helper.make_node("Cast", ["x"], ["y"], name="copy", to=TensorProto.FLOAT)
    graph = helper.make_graph([node], name, [x], [y])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def with_inner_blob():
    """x [1,3,2,2] -> Identity -> h -> Neg -> y: the inner blob h is the input."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 2, 2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 2, 2])
    nodes = [helper.make_node("Identity", ["x"], ["h"], name="inner"),
             helper.make_node("Neg", ["h"], ["y"], name="negate")]
    graph = helper.make_graph(nodes, "inner_blob", [x], [y])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, os.path.join(OUT, "inner_blob.onnx"))


def main():
    os.makedirs(OUT, exist_ok=True)
    identity("grey_row4", [1, 1, 1, 4])             # 4 scores from a 4x1 grey image
    identity("grey_row3", [1, 1, 1, 3])             # 3 scores
    identity("rgb_planar", [1, 3, 2, 2])            # planar colour, 12 scores
    identity("rgb_batch4", [4, 3, 2, 2])            # batch 4 of planar colour
    identity("rgb_interleaved", [1, 2, 2, 3])       # channels last: x = 3
    identity("four_channels", [1, 4, 2, 2])         # 4 planes: unsupported
    identity("rgb_planar_fp16", [1, 3, 2, 2], TensorProto.FLOAT16)
    with_inner_blob()


if __name__ == "__main__":
    main()
