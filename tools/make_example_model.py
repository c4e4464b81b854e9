#!/usr/bin/python3
"""Writes the small ONNX model that the example program runs (examples/models/tiny_net.onnx).
Run it again after changing it; the output is committed.

A tiny image classifier with fixed pseudo-random weights: two 3x3 convolutions (the
second followed by a batch normalization), ReLU, max pooling, global average pooling,
a fully connected layer and a softmax over 10 classes, on a 1x3x32x32 image.

Needs the onnx and numpy Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "models",
                   "tiny_net.onnx")


def model():
    rng = np.random.default_rng(20261217)

    def weight(name, shape, scale):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32),
                                       name)

    inits = [
        weight("conv1_w", [8, 3, 3, 3], 0.3), weight("conv1_b", [8], 0.1),
        weight("conv2_w", [16, 8, 3, 3], 0.15), weight("conv2_b", [16], 0.1),
        weight("bn_scale", [16], 0.2), weight("bn_bias", [16], 0.1),
        weight("bn_mean", [16], 0.1),
        numpy_helper.from_array(rng.uniform(0.5, 1.5, [16]).astype(np.float32), "bn_var"),
        weight("fc_w", [10, 16], 0.5), weight("fc_b", [10], 0.1),
    ]
    nodes = [
        helper.make_node("Conv", ["image", "conv1_w", "conv1_b"], ["conv1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv1"], ["relu1"]),
        helper.make_node("MaxPool", ["relu1"], ["pool1"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Conv", ["pool1", "conv2_w", "conv2_b"], ["conv2"], pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization",
                         ["conv2", "bn_scale", "bn_bias", "bn_mean", "bn_var"], ["bn2"]),
        helper.make_node("Relu", ["bn2"], ["relu2"]),
        helper.make_node("GlobalAveragePool", ["relu2"], ["gap"]),
        helper.make_node("Flatten", ["gap"], ["flat"]),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["logits"], transB=1),
        helper.make_node("Softmax", ["logits"], ["prob"], axis=1),
    ]
    image = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 32, 32])
    prob = helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 10])
    graph = helper.make_graph(nodes, "tiny_net", [image], [prob], initializer=inits)
    m = helper.make_model(graph, producer_name="nodra tools/make_example_model.py",
                          opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


if __name__ == "__main__":
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    onnx.save(model(), OUT)
    print("wrote", os.path.normpath(OUT), os.path.getsize(OUT), "bytes")
