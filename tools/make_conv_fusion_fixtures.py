#!/usr/bin/python3
"""Writes the small models that the convolution fusion pass tests read, under
tests/data/onnx/conv_fusion/. Each model is a convolution with what follows or
surrounds it (an activation, a residual addition, a second convolution added to the
first); the tests build every model with fusion on and off and compare the outputs,
so no expected values are stored.

Run it again after changing it; the outputs are committed. Needs the onnx and numpy
Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "conv_fusion")
RNG = np.random.default_rng(20261217)


def const(name, dims, low=-1.0, high=1.0):
    values = RNG.uniform(low, high, size=dims).astype(np.float32)
    return numpy_helper.from_array(values, name)


def value(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def conv(inputs, output, pads=(1, 1, 1, 1), **attributes):
    return helper.make_node("Conv", inputs, [output], pads=list(pads), **attributes)


def save(name, nodes, inputs, outputs, initializers, opset=13):
    graph = helper.make_graph(nodes, name, [value(n, d) for n, d in inputs],
                              [value(n, None) for n in outputs], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    # No checker: the outputs carry no shapes.
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


X = [("x", [2, 3, 6, 6])]
W = lambda name="w": const(name, [4, 3, 3, 3])
B = lambda name="b": const(name, [4])


def activation_models():
    single = {
        "relu": (helper.make_node("Relu", ["c"], ["y"]), []),
        "leaky_relu": (helper.make_node("LeakyRelu", ["c"], ["y"], alpha=0.1), []),
        "sigmoid": (helper.make_node("Sigmoid", ["c"], ["y"]), []),
        "clip_inputs": (helper.make_node("Clip", ["c", "lo", "hi"], ["y"]),
                        [numpy_helper.from_array(np.array(-0.5, np.float32), "lo"),
                         numpy_helper.from_array(np.array(0.75, np.float32), "hi")]),
        "clip_max_only": (helper.make_node("Clip", ["c", "", "hi"], ["y"]),
                          [numpy_helper.from_array(np.array(0.25, np.float32), "hi")]),
        "prelu_channel": (helper.make_node("PRelu", ["c", "slope"], ["y"]),
                          [const("slope", [4, 1, 1], 0.0, 0.5)]),
        "prelu_scalar": (helper.make_node("PRelu", ["c", "slope"], ["y"]),
                         [const("slope", [1], 0.0, 0.5)]),
        "prelu_spatial": (helper.make_node("PRelu", ["c", "slope"], ["y"]),
                          [const("slope", [6, 6], 0.0, 0.5)]),
    }
    for name, (act, extra) in single.items():
        save("act_" + name, [conv(["x", "w", "b"], "c"), act], X, ["y"], [W(), B()] + extra)
    # Clip with attribute bounds (opset 6) after a convolution without bias.
    save("act_clip_attrs",
         [conv(["x", "w"], "c"), helper.make_node("Clip", ["c"], ["y"], min=-0.5, max=0.5)],
         X, ["y"], [W()], opset=6)
    # Bounds of another element type than the data: the Clip layer converts them on
    # every run, the convolution would not.
    save("act_clip_int_bounds",
         [conv(["x", "w", "b"], "c"), helper.make_node("Clip", ["c", "lo", "hi"], ["y"])],
         X, ["y"], [W(), B(), numpy_helper.from_array(np.array(-1, np.int64), "lo"),
                    numpy_helper.from_array(np.array(1, np.int64), "hi")])
    # A slope fed at run time.
    save("act_prelu_input_slope",
         [conv(["x", "w", "b"], "c"), helper.make_node("PRelu", ["c", "slope"], ["y"])],
         X + [("slope", [4, 1, 1])], ["y"], [W(), B()])
    # One-dimensional convolution: PRelu stays a layer.
    save("act_prelu_1d",
         [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1]),
          helper.make_node("PRelu", ["c", "slope"], ["y"])],
         [("x", [2, 3, 10])], ["y"], [const("w", [4, 3, 3]), B(), const("slope", [4, 1])])
    # The convolution's output has a second reader.
    save("act_two_readers",
         [conv(["x", "w", "b"], "c"), helper.make_node("Relu", ["c"], ["y"]),
          helper.make_node("Sigmoid", ["c"], ["y2"])], X, ["y", "y2"], [W(), B()])
    # The convolution's output is a graph output.
    save("act_conv_output",
         [conv(["x", "w", "b"], "c"), helper.make_node("Relu", ["c"], ["y"])],
         X, ["c", "y"], [W(), B()])
    # Two activations in a row: the second stays a layer.
    save("act_relu_sigmoid",
         [conv(["x", "w", "b"], "c"), helper.make_node("Relu", ["c"], ["r"]),
          helper.make_node("Sigmoid", ["r"], ["y"])], X, ["y"], [W(), B()])


def residual_models():
    S = [("x", [2, 4, 6, 6])]
    w = lambda: const("w", [4, 4, 3, 3])
    pre = helper.make_node("Sigmoid", ["x"], ["s"])
    save("add_residual", [pre, conv(["s", "w", "b"], "c"), helper.make_node("Add", ["c", "s"], ["y"])],
         S, ["y"], [w(), B()])
    save("add_residual_swapped",
         [pre, conv(["s", "w"], "c"), helper.make_node("Add", ["s", "c"], ["y"])], S, ["y"], [w()])
    # An addend that broadcasts onto the result without widening it.
    save("add_channel_addend",
         [pre, helper.make_node("Tanh", ["v"], ["t"]), conv(["s", "w", "b"], "c"),
          helper.make_node("Add", ["c", "t"], ["y"])],
         S + [("v", [4, 1, 1])], ["y"], [w(), B()])
    # An addend that would widen the result: [1,4,6,6] + [2,4,6,6].
    save("add_widening",
         [pre, helper.make_node("Tanh", ["v"], ["t"]), conv(["s", "w", "b"], "c"),
          helper.make_node("Add", ["c", "t"], ["y"])],
         [("x", [1, 4, 6, 6]), ("v", [2, 4, 6, 6])], ["y"], [w(), B()])
    save("add_constant",
         [pre, conv(["s", "w", "b"], "c"), helper.make_node("Add", ["c", "k"], ["y"])],
         S, ["y"], [w(), B(), const("k", [4, 6, 6])])
    save("add_same_operand",
         [pre, conv(["s", "w", "b"], "c"), helper.make_node("Add", ["c", "c"], ["y"])],
         S, ["y"], [w(), B()])
    # The data comes straight from a graph input: nothing produces the convolution's input.
    save("add_graph_input", [conv(["x", "w", "b"], "c"), helper.make_node("Add", ["c", "x"], ["y"])],
         S, ["y"], [w(), B()])
    save("add_after_relu",
         [pre, conv(["s", "w", "b"], "c"), helper.make_node("Relu", ["c"], ["r"]),
          helper.make_node("Add", ["r", "s"], ["y"])], S, ["y"], [w(), B()])
    save("add_two_readers",
         [pre, conv(["s", "w", "b"], "c"), helper.make_node("Add", ["c", "s"], ["y"]),
          helper.make_node("Tanh", ["c"], ["y2"])], S, ["y", "y2"], [w(), B()])


def parallel_models():
    pre = helper.make_node("Relu", ["x"], ["r"])
    add = helper.make_node("Add", ["c1", "c2"], ["y"])

    def pair(name, first, second, initializers, extra=(), outputs=("y",)):
        save(name, [pre, conv(*first[0], **first[1]), conv(*second[0], **second[1]), add]
             + list(extra), X, list(outputs), initializers)

    both = ((["r", "w1", "b1"], "c1"), {})
    pair("parallel", both, ((["r", "w2", "b2"], "c2"), {}),
         [W("w1"), B("b1"), W("w2"), B("b2")])
    pair("parallel_second_bias", ((["r", "w1"], "c1"), {}), ((["r", "w2", "b2"], "c2"), {}),
         [W("w1"), W("w2"), B("b2")])
    pair("parallel_first_bias", both, ((["r", "w2"], "c2"), {}), [W("w1"), B("b1"), W("w2")])
    pair("parallel_no_bias", ((["r", "w1"], "c1"), {}), ((["r", "w2"], "c2"), {}),
         [W("w1"), W("w2")])
    # Equal output shapes, different geometry.
    pair("parallel_pads", both, ((["r", "w2", "b2"], "c2"), {"pads": (2, 0, 0, 2)}),
         [W("w1"), B("b1"), W("w2"), B("b2")])
    pair("parallel_dilations", both,
         ((["r", "w2", "b2"], "c2"), {"pads": (2, 2, 2, 2), "dilations": [2, 2]}),
         [W("w1"), B("b1"), W("w2"), B("b2")])
    pair("parallel_kernels", both, ((["r", "w2", "b2"], "c2"), {"pads": (0, 0, 0, 0)}),
         [W("w1"), B("b1"), const("w2", [4, 3, 1, 1]), B("b2")])
    pair("parallel_strides", ((["r", "w1", "b1"], "c1"), {"strides": [2, 2]}),
         ((["r", "w2", "b2"], "c2"), {"strides": [3, 3], "pads": (2, 2, 2, 2)}),
         [W("w1"), B("b1"), W("w2"), B("b2")])
    # One convolution's output is read by a third layer too.
    pair("parallel_third_reader", both, ((["r", "w2", "b2"], "c2"), {}),
         [W("w1"), B("b1"), W("w2"), B("b2")],
         extra=[helper.make_node("Sigmoid", ["c2"], ["y2"])], outputs=("y", "y2"))
    # The merged convolution then takes the activation.
    pair("parallel_relu", both, ((["r", "w2", "b2"], "c2"), {}),
         [W("w1"), B("b1"), W("w2"), B("b2")],
         extra=[helper.make_node("Relu", ["y"], ["z"])], outputs=("z",))


def graph_output_models():
    """The convolution's output is a graph output: the passes leave it."""
    save("add_conv_output",
         [helper.make_node("Sigmoid", ["x"], ["s"]), conv(["s", "w", "b"], "c"),
          helper.make_node("Add", ["c", "s"], ["y"])],
         [("x", [2, 4, 6, 6])], ["c", "y"], [const("w", [4, 4, 3, 3]), B()])
    save("parallel_conv_output",
         [helper.make_node("Relu", ["x"], ["r"]), conv(["r", "w1", "b1"], "c1"),
          conv(["r", "w2", "b2"], "c2"), helper.make_node("Add", ["c1", "c2"], ["y"])],
         X, ["y", "c2"], [W("w1"), B("b1"), W("w2"), B("b2")])


def activation_after_add_models():
    """An activation after the residual addition (Conv -> Add -> activation). Written
    last, so that the random values of the models above stay as they were."""
    S = [("x", [2, 4, 6, 6])]
    w = lambda: const("w", [4, 4, 3, 3])
    pre = helper.make_node("Sigmoid", ["x"], ["s"])
    residual = lambda: [pre, conv(["s", "w", "b"], "c"), helper.make_node("Add", ["c", "s"], ["a"])]
    save("add_then_relu", residual() + [helper.make_node("Relu", ["a"], ["y"])], S, ["y"],
         [w(), B()])
    save("add_then_leaky_relu",
         residual() + [helper.make_node("LeakyRelu", ["a"], ["y"], alpha=0.2)], S, ["y"],
         [w(), B()])
    # Activations with inputs of their own stay layers.
    save("add_then_prelu", residual() + [helper.make_node("PRelu", ["a", "slope"], ["y"])], S,
         ["y"], [w(), B(), const("slope", [4, 1, 1])])
    # An addend that broadcasts (one value per channel): the layer adds it.
    save("add_channel_then_relu",
         [pre, helper.make_node("Tanh", ["v"], ["t"]), conv(["s", "w", "b"], "c"),
          helper.make_node("Add", ["c", "t"], ["a"]), helper.make_node("Relu", ["a"], ["y"])],
         S + [("v", [4, 1, 1])], ["y"], [w(), B()])


def main():
    os.makedirs(OUT, exist_ok=True)
    activation_models()
    residual_models()
    parallel_models()
    graph_output_models()
    activation_after_add_models()


if __name__ == "__main__":
    main()
