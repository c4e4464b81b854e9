#!/usr/bin/python3
"""Writes the small ONNX models that the tests of the convolution folding passes
(constant multiplication, constant addition and batch normalization folded into a
convolution's weight and bias) read, under tests/data/onnx/conv_fold/.

Every model takes the float32 graph input "x" (some also a second, variable input)
and is built twice by the tests, with and without the fusion passes; the outputs
must agree and the layer list after fusion must be the one the test expects. A
layer takes the name of its node's first output, so outputs are named after their
nodes.

Run it again after changing it; the outputs are committed. Needs the onnx and numpy
Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "conv_fold")
OPSET = 13
RNG = np.random.default_rng(21)

CIN = 4
COUT = 6


def rand(*dims, low=-1.0, high=1.0):
    return RNG.uniform(low, high, dims).astype(np.float32)


class Model:
    def __init__(self, name, x_dims=(2, CIN, 5, 5)):
        self.name = name
        self.nodes = []
        self.initializers = []
        self.inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x_dims))]
        self.outputs = []

    def const(self, name, value):
        self.initializers.append(numpy_helper.from_array(np.asarray(value, np.float32), name))
        return name

    def variable(self, name, dims):
        self.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(dims)))
        return name

    def node(self, op, name, inputs, outputs, **attributes):
        self.nodes.append(helper.make_node(op, inputs, outputs, name=name, **attributes))
        return outputs[0]

    def conv(self, name, x, out, cin=CIN, cout=COUT, kernel=(3, 3), group=1, bias=True,
             weight=None, bias_name=None):
        w = weight or self.const(name + "_w", rand(cout, cin // group, *kernel))
        inputs = [x, w]
        if bias:
            inputs.append(bias_name or self.const(name + "_b", rand(cout)))
        pads = [1] * (2 * len(kernel))
        return self.node("Conv", name, inputs, [out], group=group, pads=pads)

    def bn(self, name, x, out, channels=COUT, mean=None):
        scale = self.const(name + "_scale", rand(channels, low=0.5, high=2.0))
        beta = self.const(name + "_beta", rand(channels))
        mean = mean or self.const(name + "_mean", rand(channels))
        var = self.const(name + "_var", rand(channels, low=0.2, high=3.0))
        return self.node("BatchNormalization", name, [x, scale, beta, mean, var], [out],
                         epsilon=1e-3)

    def output(self, name):
        self.outputs.append(name)

    def save(self):
        # The output types and shapes come from shape inference over the graph.
        probe = helper.make_model(
            helper.make_graph(self.nodes, self.name, self.inputs,
                              [helper.make_empty_tensor_value_info(n) for n in self.outputs],
                              self.initializers),
            opset_imports=[helper.make_opsetid("", OPSET)])
        inferred = onnx.shape_inference.infer_shapes(probe).graph
        known = {v.name: v for v in list(inferred.value_info) + list(inferred.input)}
        outputs = [known[n] for n in self.outputs]
        graph = helper.make_graph(self.nodes, self.name, self.inputs, outputs,
                                  self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(OUT, self.name + ".onnx"))


def conv_then(name, op, constant, first=False, bias=True, group=1, kernel=(3, 3),
              x_dims=(2, CIN, 5, 5)):
    """x -> conv -> op(conv, constant) -> y; the constant first when `first`."""
    m = Model(name, x_dims)
    c = m.conv("conv", "x", "conv", bias=bias, group=group, kernel=kernel)
    k = m.const("k", constant)
    m.node(op, "op", [k, c] if first else [c, k], ["op"])
    m.output("op")
    m.save()


def batch_norm_models():
    for name, kwargs in (("bn_bias", {}), ("bn_nobias", {"bias": False}),
                         ("bn_grouped", {"group": 2}),
                         ("bn_depthwise", {"cin": COUT, "group": COUT, "bias": False}),
                         ("bn_conv1d", {"kernel": (3,)}), ("bn_conv3d", {"kernel": (1, 3, 3)})):
        dims = {"bn_depthwise": (2, COUT, 5, 5), "bn_conv1d": (2, CIN, 7),
                "bn_conv3d": (1, CIN, 3, 4, 4)}.get(name, (2, CIN, 5, 5))
        m = Model(name, dims)
        m.conv("conv", "x", "conv", **kwargs)
        m.bn("bn", "conv", "bn")
        m.output("bn")
        m.save()

    # Two convolutions share one weight; only the first is followed by a
    # batch normalization.
    m = Model("bn_shared_weight")
    w = m.const("w", rand(COUT, CIN, 3, 3))
    m.conv("conv_a", "x", "conv_a", weight=w)
    m.conv("conv_b", "x", "conv_b", weight=w)
    m.bn("bn", "conv_a", "bn")
    m.output("bn")
    m.output("conv_b")
    m.save()

    # The convolution's output has a second reader.
    m = Model("bn_two_readers")
    m.conv("conv", "x", "conv")
    m.bn("bn", "conv", "bn")
    m.node("Relu", "relu", ["conv"], ["relu"])
    m.output("bn")
    m.output("relu")
    m.save()

    # The convolution's output is a graph output itself.
    m = Model("bn_conv_output_is_output")
    m.conv("conv", "x", "conv")
    m.bn("bn", "conv", "bn")
    m.output("bn")
    m.output("conv")
    m.save()

    # Statistics, weight or bias that are not constants.
    m = Model("bn_variable_mean")
    m.conv("conv", "x", "conv")
    m.bn("bn", "conv", "bn", mean=m.variable("mean", [COUT]))
    m.output("bn")
    m.save()

    m = Model("bn_variable_weight")
    m.conv("conv", "x", "conv", weight=m.variable("w", [COUT, CIN, 3, 3]))
    m.bn("bn", "conv", "bn")
    m.output("bn")
    m.save()

    m = Model("bn_variable_bias")
    m.conv("conv", "x", "conv", bias_name=m.variable("b", [COUT]))
    m.bn("bn", "conv", "bn")
    m.output("bn")
    m.save()

    # An initializer already holds the name a new weight would take.
    m = Model("bn_name_taken")
    m.conv("conv", "x", "conv")
    m.bn("bn", "conv", "bn")
    taken = m.const("conv_cw_fuser_created", rand(1))
    m.node("Add", "other", ["x", taken], ["other"])
    m.output("bn")
    m.output("other")
    m.save()


def mul_models():
    conv_then("mul_channel4", "Mul", rand(1, COUT, 1, 1))
    conv_then("mul_channel3_first", "Mul", rand(COUT, 1, 1), first=True, bias=False)
    conv_then("mul_grouped", "Mul", rand(1, COUT, 1, 1), group=2)
    conv_then("mul_conv1d", "Mul", rand(COUT, 1), kernel=(3,), x_dims=(2, CIN, 7))
    conv_then("mul_scalar0", "Mul", np.float32(-1.5))
    conv_then("mul_scalar4_first", "Mul", rand(1, 1, 1, 1), first=True)
    conv_then("mul_scalar5", "Mul", rand(1, 1, 1, 1, 1))
    # [C] runs along the last axis (of extent C here), not along the channels.
    conv_then("mul_vector", "Mul", rand(COUT), x_dims=(2, CIN, 5, COUT))
    conv_then("mul_spatial", "Mul", rand(1, COUT, 5, 5))
    conv_then("mul_batch", "Mul", rand(2, COUT, 1, 1))

    m = Model("mul_variable")
    c = m.conv("conv", "x", "conv")
    m.node("Mul", "op", [c, m.variable("s", [1, COUT, 1, 1])], ["op"])
    m.output("op")
    m.save()

    m = Model("mul_two_readers")
    c = m.conv("conv", "x", "conv")
    m.node("Mul", "op", [c, m.const("k", rand(1, COUT, 1, 1))], ["op"])
    m.node("Relu", "relu", [c], ["relu"])
    m.output("op")
    m.output("relu")
    m.save()


def add_models():
    conv_then("add_channel4", "Add", rand(1, COUT, 1, 1))
    conv_then("add_channel3_first_nobias", "Add", rand(COUT, 1, 1), first=True, bias=False)
    conv_then("add_grouped_first", "Add", rand(1, COUT, 1, 1), first=True, group=2)
    conv_then("add_scalar", "Add", np.float32(0.25))
    conv_then("add_vector", "Add", rand(COUT), x_dims=(2, CIN, 5, COUT))
    conv_then("add_spatial", "Add", rand(1, COUT, 5, 5))

    m = Model("add_two_readers")
    c = m.conv("conv", "x", "conv")
    m.node("Add", "op", [c, m.const("k", rand(1, COUT, 1, 1))], ["op"])
    m.node("Relu", "relu", [c], ["relu"])
    m.output("op")
    m.output("relu")
    m.save()


def chain_models():
    # Every fold in one model: conv -> Mul -> Add -> BatchNormalization -> Relu.
    m = Model("chain")
    m.conv("conv", "x", "conv", bias=False)
    m.node("Mul", "mul", ["conv", m.const("k_mul", rand(1, COUT, 1, 1))], ["mul"])
    m.node("Add", "add", [m.const("k_add", rand(COUT, 1, 1)), "mul"], ["add"])
    m.bn("bn", "add", "bn")
    m.node("Relu", "relu", ["bn"], ["relu"])
    m.output("relu")
    m.save()

    # A graph output in the middle: the Add folds and the convolution writes
    # "add"; the Mul after it must stay, or "add" would lose its value.
    m = Model("output_in_middle")
    m.conv("conv", "x", "conv")
    m.node("Add", "add", ["conv", m.const("k_add", rand(1, COUT, 1, 1))], ["add"])
    m.node("Mul", "mul", ["add", m.const("k_mul", rand(1, COUT, 1, 1))], ["mul"])
    m.output("add")
    m.output("mul")
    m.save()


def main():
    os.makedirs(OUT, exist_ok=True)
    batch_norm_models()
    mul_models()
    add_models()
    chain_models()


if __name__ == "__main__":
    main()
