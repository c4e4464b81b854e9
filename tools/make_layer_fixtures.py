#!/usr/bin/python3
"""Writes the small ONNX models that the layer tests run end to end
(tests/data/onnx/layers/). Run it again after changing it; the outputs are committed.

head_split.onnx: the head split of an attention block, without the matrix products:
x (2, 4, 6) -> Reshape to (batch, tokens, heads 2, 3) -> Transpose (0, 2, 1, 3) ->
Softmax over the last axis -> Transpose back -> Reshape to Shape(x). The final shape
comes from a Shape node, so constant folding must settle it before the Reshape runs.

self_attention.onnx: single-head-pair self attention without projections, queries,
keys and values all the split input: x (2, 4, 6) -> Reshape (2, 4, 2, 3) -> Transpose
to (2, 2, 4, 3) and to (2, 2, 3, 4) -> MatMul -> Softmax -> MatMul with the values ->
Transpose back -> Reshape to Shape(x).

conv_dynamic_width.onnx: one Conv, x (1, 3, 6, W) -> y (1, 4, 4, W), a 3x1 kernel with
weight and bias initializers (raw data, seed 3) and a dynamic width: at width 1 the
layer runs without its trailing axis, at other widths with it, so a width change makes
the layer read its weights again.

Needs the onnx Python package (Debian: python3-onnx)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "layers")


def head_split():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 4, 6])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4, 6])
    heads = helper.make_tensor("heads", TensorProto.INT64, [4], [0, 0, 2, -1])
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Reshape", ["x", "heads"], ["split"]),
        helper.make_node("Transpose", ["split"], ["by_head"], perm=[0, 2, 1, 3]),
        helper.make_node("Softmax", ["by_head"], ["scores"], axis=-1),
        helper.make_node("Transpose", ["scores"], ["by_token"], perm=[0, 2, 1, 3]),
        helper.make_node("Reshape", ["by_token", "x_shape"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "head_split", [x], [y], initializer=[heads])
    m = helper.make_model(graph, producer_name="nodra tools/make_layer_fixtures.py",
                          opset_imports=[helper.make_opsetid("", 14)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def self_attention():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 4, 6])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4, 6])
    heads = helper.make_tensor("heads", TensorProto.INT64, [4], [0, 0, 2, -1])
    nodes = [
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Reshape", ["x", "heads"], ["split"]),
        helper.make_node("Transpose", ["split"], ["q"], perm=[0, 2, 1, 3]),
        helper.make_node("Transpose", ["split"], ["k_t"], perm=[0, 2, 3, 1]),
        helper.make_node("MatMul", ["q", "k_t"], ["scores"]),
        helper.make_node("Softmax", ["scores"], ["weights"], axis=-1),
        helper.make_node("MatMul", ["weights", "q"], ["context"]),
        helper.make_node("Transpose", ["context"], ["by_token"], perm=[0, 2, 1, 3]),
        helper.make_node("Reshape", ["by_token", "x_shape"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "self_attention", [x], [y], initializer=[heads])
    m = helper.make_model(graph, producer_name="nodra tools/make_layer_fixtures.py",
                          opset_imports=[helper.make_opsetid("", 14)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def conv_dynamic_width():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 6, "W"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4, "W"])
    rng = np.random.default_rng(3)
    w = numpy_helper.from_array(rng.uniform(-1, 1, (4, 3, 3, 1)).astype(np.float32), "w")
    b = numpy_helper.from_array(rng.uniform(-1, 1, (4,)).astype(np.float32), "b")
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 1])]
    graph = helper.make_graph(nodes, "conv_dynamic_width", [x], [y], initializer=[w, b])
    m = helper.make_model(graph, producer_name="nodra tools/make_layer_fixtures.py",
                          opset_imports=[helper.make_opsetid("", 14)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    onnx.save(head_split(), os.path.join(OUT, "head_split.onnx"))
    onnx.save(self_attention(), os.path.join(OUT, "self_attention.onnx"))
    onnx.save(conv_dynamic_width(), os.path.join(OUT, "conv_dynamic_width.onnx"))
