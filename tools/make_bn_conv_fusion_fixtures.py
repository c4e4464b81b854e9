#!/usr/bin/python3
"""Writes the small models that the tests of the pass moving a batch normalization
with its clamp into the 1x1 convolution after it read, under
tests/data/onnx/bn_conv_fusion/. In most models x = a + b (two graph inputs, so that
x has a producing layer) feeds BatchNormalization -> an activation -> a convolution,
or a variant that the pass must leave as it is; the tests build every model with
fusion on and off and compare the outputs, so no expected values are stored.

Run it again after changing it; the outputs are committed. Needs the onnx and numpy
Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "bn_conv_fusion")
RNG = np.random.default_rng(20270101)


def value(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def node(op, inputs, output, **attributes):
    return helper.make_node(op, inputs, [output], name=output, **attributes)


def uniform(name, dims, lo=-0.5, hi=0.5):
    return numpy_helper.from_array(RNG.uniform(lo, hi, dims).astype(np.float32), name)


def bn(x, output, channels, prefix="bn"):
    """The normalization and its four parameters (scales of both signs)."""
    names = [prefix + "_scale", prefix + "_bias", prefix + "_mean", prefix + "_var"]
    params = [uniform(names[0], (channels,), -1.5, 1.5), uniform(names[1], (channels,)),
              uniform(names[2], (channels,), -0.3, 0.3), uniform(names[3], (channels,), 0.5, 1.5)]
    return node("BatchNormalization", [x] + names, output, epsilon=1e-5), params


def conv(x, output, cin, cout, kernel=1, bias=True, prefix="w", **attributes):
    group = attributes.get("group", 1)
    w = uniform(prefix, (cout, cin // group) + (kernel,) * attributes.pop("rank", 2))
    inits = [w]
    inputs = [x, prefix]
    if bias:
        inits.append(uniform(prefix + "_b", (cout,)))
        inputs.append(prefix + "_b")
    return node("Conv", inputs, output, **attributes), inits


def save(name, nodes, initializers, dims, outputs=("y",), inputs=("a", "b"), opset=13,
         source=True):
    """Writes the model; with `source` the first node is x = a + b."""
    if source:
        nodes = [node("Add", ["a", "b"], "x")] + nodes
    graph = helper.make_graph(nodes, name, [value(n, dims) for n in inputs],
                              [value(n, None) for n in outputs], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def main():
    os.makedirs(OUT, exist_ok=True)
    small = [2, 16, 6, 7]
    n, p = bn("x", "n", 16)
    relu = node("Relu", ["n"], "r")
    # Fused: Relu or Clip, a bias or none, an activation of the convolution's own, a
    # pool after it (DenseNet's transition), three spatial axes.
    c, w = conv("r", "y", 16, 8)
    save("relu_conv", [n, relu, c], p + w, small)
    c, w = conv("r", "c", 16, 8, bias=False)
    save("clip_conv_relu", [n, node("Clip", ["n"], "r", min=-0.25, max=0.5), c,
                            node("Relu", ["c"], "y")], p + w, small, opset=10)
    c, w = conv("r", "c", 16, 8)
    save("relu_conv_pool", [n, relu, c, node("AveragePool", ["c"], "y", kernel_shape=[2, 2],
                                             strides=[2, 2])], p + w, [2, 16, 6, 8])
    c, w = conv("r", "y", 8, 6, rank=3)
    n3, p3 = bn("x", "n", 8)
    save("relu_conv3d", [n3, relu, c], p3 + w, [1, 8, 3, 4, 5])
    # Two layers of a dense block: the second normalizes the concatenation of x and
    # the first layer's features; x is read by the first normalization and the
    # concatenation.
    c1, w1 = conv("r", "c1", 16, 8, prefix="w1")
    c2, w2 = conv("f1", "g1", 8, 4, kernel=3, prefix="w2", pads=[1, 1, 1, 1])
    n2, p2 = bn("cat", "n2", 20, prefix="bn2")
    c3, w3 = conv("r2", "y", 20, 8, prefix="w3")
    save("dense_block", [n, relu, c1, node("Relu", ["c1"], "f1"), c2,
                         node("Concat", ["x", "g1"], "cat", axis=1), n2,
                         node("Relu", ["n2"], "r2"), c3], p + w1 + w2 + p2 + w3, small)
    # Shapes for the forms that pack the input: 64 channels over 16 x 17 pixels
    # (the small-K tiles where the level has them), 320 over 7 x 7 (the transposed
    # products at AVX-512), 96 over 14 x 14 (the sgemm's tiled path).
    for name, dims, cout in (("relu_conv_wide", [1, 64, 16, 17], 32),
                             ("relu_conv_deep", [1, 320, 7, 7], 32),
                             ("relu_conv_mid", [1, 96, 14, 14], 128)):
        nn, pp = bn("x", "n", dims[1])
        c, w = conv("r", "y", dims[1], cout)
        save(name, [nn, relu, c], pp + w, dims)
    # On a graph input (one input, so that a test can give it a larger shape).
    c, w = conv("r", "y", 16, 8)
    nx, px = bn("a", "n", 16)
    save("relu_conv_graph_input", [nx, relu, c], px + w, small, inputs=("a",), source=False)

    # Left alone: a 3x3 kernel, stride 2, two groups, an activation that is no clamp,
    # no activation, the activation's output read by another layer too, by two
    # convolutions, or a graph output, a convolution that adds its own input
    # (the fused Add reads the normalized map as its addend), and parameters that
    # are a graph input.
    for name, attributes, kernel in (("relu_conv3x3", {"pads": [1, 1, 1, 1]}, 3),
                                     ("relu_conv_stride2", {"strides": [2, 2]}, 1),
                                     ("relu_conv_group2", {"group": 2}, 1)):
        c, w = conv("r", "y", 16, 8, kernel=kernel, **attributes)
        save(name, [n, relu, c], p + w, small)
    c, w = conv("r", "y", 16, 8)
    save("sigmoid_conv", [n, node("Sigmoid", ["n"], "r"), c], p + w, small)
    c, w = conv("n", "y", 16, 8)
    save("bn_conv", [n, c], p + w, small)
    c, w = conv("r", "y", 16, 8)
    save("relu_conv_shared", [n, relu, c, node("Sigmoid", ["r"], "s")], p + w, small,
         outputs=("y", "s"))
    c, w = conv("r", "y", 16, 8)
    c2, w2 = conv("r", "z", 16, 8, prefix="w2")
    save("relu_two_convs", [n, relu, c, c2], p + w + w2, small, outputs=("y", "z"))
    c, w = conv("r", "y", 16, 8)
    save("relu_output", [n, relu, c], p + w, small, outputs=("y", "r"))
    c, w = conv("r", "c", 16, 16)
    save("relu_conv_add_self", [n, relu, c, node("Add", ["c", "r"], "y")], p + w, small)
    nv = node("BatchNormalization", ["x", "s"] + ["bn_bias", "bn_mean", "bn_var"], "n",
              epsilon=1e-5)
    c, w = conv("r", "y", 16, 8)
    graph_params = [q for q in p if q.name != "bn_scale"]
    save("variable_scale", [nv, relu, c], graph_params + w, small)
    # The scale as a graph input of its own shape.
    model = onnx.load(os.path.join(OUT, "variable_scale.onnx"))
    model.graph.input.append(value("s", [16]))
    onnx.save(model, os.path.join(OUT, "variable_scale.onnx"))


if __name__ == "__main__":
    main()
