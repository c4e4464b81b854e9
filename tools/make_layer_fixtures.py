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

matmul_dynamic_rows.onnx: one MatMul, x (R, 16) times the initializer w (16, 12, raw
data, seed 5) -> y (R, 12), with a dynamic row count: each row count is another
product over the same packed w.

gemm_dynamic_rows.onnx: the same as one Gemm with transB, x (R, 16) times the
initializer w (12, 16, seed 6) plus the initializer c (12) -> y (R, 12).

Needs the onnx Python package (Debian: python3-onnx)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "layers")


def _model(graph):
    m = helper.make_model(graph, producer_name="nodra tools/make_layer_fixtures.py",
                          opset_imports=[helper.make_opsetid("", 14)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def _floats(rng, name, shape):
    """An initializer of uniform values in [-1, 1) drawn from rng."""
    return numpy_helper.from_array(rng.uniform(-1, 1, shape).astype(np.float32), name)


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
    return _model(graph)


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
    return _model(graph)


def _one_node(op, name, x_dims, y_dims, initializers, **attributes):
    """A graph of one node: op(x, *initializers) -> y."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, x_dims)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, y_dims)
    inputs = ["x"] + [t.name for t in initializers]
    nodes = [helper.make_node(op, inputs, ["y"], **attributes)]
    return _model(helper.make_graph(nodes, name, [x], [y], initializer=initializers))


def conv_dynamic_width():
    rng = np.random.default_rng(3)
    return _one_node("Conv", "conv_dynamic_width", [1, 3, 6, "W"], [1, 4, 4, "W"],
                     [_floats(rng, "w", (4, 3, 3, 1)), _floats(rng, "b", (4,))],
                     kernel_shape=[3, 1])


def matmul_dynamic_rows():
    rng = np.random.default_rng(5)
    return _one_node("MatMul", "matmul_dynamic_rows", ["R", 16], ["R", 12],
                     [_floats(rng, "w", (16, 12))])


def gemm_dynamic_rows():
    rng = np.random.default_rng(6)
    return _one_node("Gemm", "gemm_dynamic_rows", ["R", 16], ["R", 12],
                     [_floats(rng, "w", (12, 16)), _floats(rng, "c", (12,))], transB=1)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    onnx.save(head_split(), os.path.join(OUT, "head_split.onnx"))
    onnx.save(self_attention(), os.path.join(OUT, "self_attention.onnx"))
    onnx.save(conv_dynamic_width(), os.path.join(OUT, "conv_dynamic_width.onnx"))
    onnx.save(matmul_dynamic_rows(), os.path.join(OUT, "matmul_dynamic_rows.onnx"))
    onnx.save(gemm_dynamic_rows(), os.path.join(OUT, "gemm_dynamic_rows.onnx"))
