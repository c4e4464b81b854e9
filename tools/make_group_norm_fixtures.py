#!/usr/bin/python3
"""Writes the GroupNormalization models that the normalization layer tests read,
under tests/data/onnx/group_norm/, each with a text file of its inputs and the
expected output (numpy, double precision, rounded to float32):

    <name>.onnx   y = GroupNormalization(x, scale, bias), x float32 [2, 6, 3, 4],
                  num_groups 3; scale and bias per group (opset 18) or per channel (21)
    <name>.txt    "x", "scale", "bias" and "y" lines, values in 9 significant digits

Run it again after changing it; the outputs are committed. Needs the onnx and numpy
Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "group_norm")
SHAPE = [2, 6, 3, 4]
GROUPS = 3


def group_norm(x, scale, bias, epsilon, per_channel):
    n, c = x.shape[0], x.shape[1]
    blocks = x.reshape(n, GROUPS, -1)
    mean = blocks.mean(axis=2, keepdims=True)
    var = blocks.var(axis=2, keepdims=True)
    normalized = ((blocks - mean) / np.sqrt(var + epsilon)).reshape(x.shape)
    if per_channel:
        s, b = scale, bias
    else:
        s, b = np.repeat(scale, c // GROUPS), np.repeat(bias, c // GROUPS)
    shape = [1, c] + [1] * (x.ndim - 2)
    return normalized * s.reshape(shape) + b.reshape(shape)


def write(name, opset, attributes, epsilon, x, rng):
    per_channel = opset >= 21
    count = SHAPE[1] if per_channel else GROUPS
    scale = rng.uniform(0.5, 2.0, count).astype(np.float32)
    bias = rng.uniform(-1.0, 1.0, count).astype(np.float32)
    node = helper.make_node("GroupNormalization", ["x", "scale", "bias"], ["y"],
                            num_groups=GROUPS, **attributes)
    graph = helper.make_graph(
        [node], name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE),
         helper.make_tensor_value_info("scale", TensorProto.FLOAT, [count]),
         helper.make_tensor_value_info("bias", TensorProto.FLOAT, [count])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    # No checker: the onnx package may predate these opsets.
    onnx.save(model, os.path.join(OUT, name + ".onnx"))
    y = group_norm(x.astype(np.float64), scale.astype(np.float64), bias.astype(np.float64),
                   float(np.float32(epsilon)), per_channel).astype(np.float32)
    with open(os.path.join(OUT, name + ".txt"), "w") as out:
        for key, values in (("x", x), ("scale", scale), ("bias", bias), ("y", y)):
            out.write(key + " " + " ".join("%.9g" % v for v in values.ravel()) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(18)
    x = rng.uniform(-3.0, 5.0, SHAPE).astype(np.float32)
    write("group_norm_opset18", 18, {}, 1e-5, x, rng)
    write("group_norm_opset21", 21, {"epsilon": 1e-3}, 1e-3, x, rng)
    write("group_norm_opset21_stash11", 21, {"stash_type": 11}, 1e-5, x, rng)


if __name__ == "__main__":
    main()
