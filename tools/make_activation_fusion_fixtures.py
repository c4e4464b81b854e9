#!/usr/bin/python3
"""Writes the small models that the GELU, hard-sigmoid, hard-swish and batch-norm
activation fusion pass tests read, under tests/data/onnx/activation_fusion/. In each model x = a + b (two
graph inputs, so that x has a producing layer and spans about [-4, 4]) feeds an
activation written out in element-wise layers, or a variant that must stay as it
is; the tests build every model with fusion on and off and compare the outputs, so
no expected values are stored.

Run it again after changing it; the outputs are committed. Needs the onnx and numpy
Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "activation_fusion")
DIMS = [2, 3, 4, 5]
SQRT2 = float(np.sqrt(np.float32(2.0)))


def scalar(name, v, dims=()):
    return numpy_helper.from_array(np.full(dims, v, np.float32), name)


def value(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def node(op, inputs, output, **attributes):
    return helper.make_node(op, inputs, [output], name=output, **attributes)


def save(name, nodes, initializers, outputs=("y",), inputs=("a", "b"), opset=13, source=True):
    """Writes the model; with `source` the first node is x = a + b."""
    if source:
        nodes = [node("Add", ["a", "b"], "x")] + nodes
    graph = helper.make_graph(nodes, name, [value(n, DIMS) for n in inputs],
                              [value(n, None) for n in outputs], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    # No checker: the outputs carry no shapes.
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def gelu_nodes(scale=("Div", "sqrt2"), x="x", add=("e", "one"), mul=("x", "d"),
               last=("m", "half"), first=None):
    """x / sqrt2 -> Erf -> + 1 -> * x -> * 0.5, operands in the given order."""
    nodes = [node(scale[0], [x, scale[1]] if scale[0] == "Div" or first is None else first, "s"),
             node("Erf", ["s"], "e"),
             node("Add", list(add), "d"),
             node("Mul", list(mul), "m"),
             node("Mul", list(last), "y")]
    return nodes


def gelu_models():
    consts = lambda sqrt2=SQRT2, one=1.0, half=0.5, dims=(): [
        scalar("sqrt2", sqrt2, dims), scalar("one", one, dims), scalar("half", half, dims)]
    save("gelu_div", gelu_nodes(), consts())
    save("gelu_mul", gelu_nodes(scale=("Mul", "inv")), consts() + [scalar("inv", 0.70710677)])
    # Every constant operand first, the product with x the other way round.
    save("gelu_operands_swapped",
         gelu_nodes(scale=("Mul", "inv"), first=["inv", "x"], add=("one", "e"), mul=("d", "x"),
                    last=("half", "m")),
         consts() + [scalar("inv", 0.70710677)])
    save("gelu_rank1_constants", gelu_nodes(), consts(dims=(1,)))
    save("gelu_near_constants", gelu_nodes(), consts(SQRT2 + 0.00015, 1.00015, 0.49985))
    # 9.3e-5 from 1/sqrt(2): within the tolerance.
    save("gelu_mul_near", gelu_nodes(scale=("Mul", "inv")), consts() + [scalar("inv", 0.7072)])
    # Refused: a factor off by more than 2e-4, sqrt2 as the dividend, the 0.5 applied
    # to x first, a half of two elements, a half of a higher rank than x.
    save("gelu_mul_off", gelu_nodes(scale=("Mul", "inv")), consts() + [scalar("inv", 0.7074)])
    save("gelu_add_off", gelu_nodes(), consts(one=1.0003))
    save("gelu_sqrt2_dividend",
         [node("Div", ["sqrt2", "x"], "s")] + gelu_nodes()[1:], consts())
    save("gelu_half_first",
         [node("Div", ["x", "sqrt2"], "s"), node("Erf", ["s"], "e"), node("Add", ["e", "one"], "d"),
          node("Mul", ["x", "half"], "h"), node("Mul", ["h", "d"], "y")], consts())
    save("gelu_half_two_elements", gelu_nodes(), consts()[:2] + [scalar("half", 0.5, (2, 1, 1, 1, 1))])
    save("gelu_half_wide", gelu_nodes(), consts()[:2] + [scalar("half", 0.5, (1, 1, 1, 1, 1))])
    # Refused: the product reads another blob than the scaling.
    save("gelu_other_factor",
         gelu_nodes(mul=("a", "d")), consts())
    # Graph outputs: an intermediate blocks the rewrite; x may be one.
    save("gelu_erf_output", gelu_nodes(), consts(), outputs=("y", "e"))
    save("gelu_x_output", gelu_nodes(), consts(), outputs=("y", "x"))
    # x read by another layer as well: fused, x stays.
    save("gelu_x_shared", gelu_nodes() + [node("Relu", ["x"], "r")], consts(), outputs=("y", "r"))
    # x straight from a graph input: no layer writes x, nothing to root the match at.
    save("gelu_graph_input", gelu_nodes(x="a", mul=("a", "d")), consts(), inputs=("a",),
         source=False)
    conv, weights = conv_source()
    save("gelu_after_conv", conv + gelu_nodes(), consts() + weights, inputs=("a",), source=False)
    # The name the fused layer would get is taken by another layer (ONNX layers are
    # named after their first output).
    save("gelu_name_taken",
         [node("Add", ["a", "b"], "gelu_fused_y")] +
         gelu_nodes(x="gelu_fused_y", mul=("gelu_fused_y", "d")), consts(), source=False)


def conv_source():
    """x = Conv(a): after the rewrite the convolution pass takes the new activation in."""
    rng = np.random.default_rng(20261217)
    w = numpy_helper.from_array(rng.uniform(-0.5, 0.5, (4, 3, 3, 3)).astype(np.float32), "w")
    bias = numpy_helper.from_array(rng.uniform(-0.5, 0.5, (4,)).astype(np.float32), "bias")
    return [node("Conv", ["a", "w", "bias"], "x", pads=[1, 1, 1, 1])], [w, bias]


def hard_sigmoid_nodes(clip_inputs=("c", "zero", "six"), last=("Div", ["k", "six"]), add=("x", "three"),
                       **clip_attributes):
    return [node("Add", list(add), "c"),
            node("Clip", list(clip_inputs), "k", **clip_attributes),
            node(last[0], last[1], "y")]


def hard_sigmoid_models():
    consts = lambda three=3.0, zero=0.0, six=6.0: [
        scalar("three", three), scalar("zero", zero), scalar("six", six)]
    save("hardsigmoid_div", hard_sigmoid_nodes(), consts())
    save("hardsigmoid_mul", hard_sigmoid_nodes(last=("Mul", ["k", "sixth"])),
         consts() + [scalar("sixth", 0.16666667)])
    save("hardsigmoid_operands_swapped",
         hard_sigmoid_nodes(add=("three", "x"), last=("Mul", ["sixth", "k"])),
         consts() + [scalar("sixth", 0.16666667)])
    save("hardsigmoid_clip_attributes",
         hard_sigmoid_nodes(clip_inputs=("c",), min=0.0, max=6.0), consts(), opset=10)
    save("hardsigmoid_add_near", hard_sigmoid_nodes(), consts(three=3.00005))
    # 3.3e-5 from 1/6: within the tolerance, although the result may reach 1.0002.
    save("hardsigmoid_mul_near", hard_sigmoid_nodes(last=("Mul", ["k", "sixth"])),
         consts() + [scalar("sixth", 0.1667)])
    # Refused: constants off by more than 1e-4, 6 as the dividend, other clip bounds,
    # a bound fed at run time.
    save("hardsigmoid_add_off", hard_sigmoid_nodes(), consts(three=3.0002))
    save("hardsigmoid_mul_off", hard_sigmoid_nodes(last=("Mul", ["k", "sixth"])),
         consts() + [scalar("sixth", 0.1668)])
    save("hardsigmoid_six_dividend", hard_sigmoid_nodes(last=("Div", ["six", "k"])), consts())
    save("hardsigmoid_clip_high",
         hard_sigmoid_nodes(clip_inputs=("c", "zero", "high")), consts() + [scalar("high", 6.5)])
    save("hardsigmoid_clip_low",
         hard_sigmoid_nodes(clip_inputs=("c", "low", "six")), consts() + [scalar("low", -1.0)])
    save("hardsigmoid_clip_attributes_high",
         hard_sigmoid_nodes(clip_inputs=("c",), min=0.0, max=6.5), consts(), opset=10)
    save("hardsigmoid_clip_max_omitted",
         hard_sigmoid_nodes(clip_inputs=("c", "zero")), consts())
    save("hardsigmoid_clip_bound_input",
         hard_sigmoid_nodes(clip_inputs=("c", "zero", "hi")), consts(), inputs=("a", "b", "hi"))
    save("hardsigmoid_three_wide", hard_sigmoid_nodes(),
         [scalar("three", 3.0, (1, 1, 1, 1, 1)), scalar("zero", 0.0), scalar("six", 6.0)])
    save("hardsigmoid_clip_output", hard_sigmoid_nodes(), consts(), outputs=("y", "k"))
    save("hardsigmoid_x_output", hard_sigmoid_nodes(), consts(), outputs=("y", "x"))


def hard_swish_models():
    consts = [scalar("three", 3.0), scalar("zero", 0.0), scalar("six", 6.0)]
    sixth = float(np.float32(1.0) / np.float32(6.0))
    save("hardswish_normal",
         [node("HardSigmoid", ["x"], "h", alpha=sixth, beta=0.5), node("Mul", ["x", "h"], "y")], [])
    save("hardswish_normal_swapped",
         [node("HardSigmoid", ["x"], "h", alpha=sixth, beta=0.5), node("Mul", ["h", "x"], "y")], [])
    # The ONNX default alpha 0.2 is another function.
    save("hardswish_default_alpha",
         [node("HardSigmoid", ["x"], "h"), node("Mul", ["x", "h"], "y")], [])
    save("hardswish_sigmoid_output",
         [node("HardSigmoid", ["x"], "h", alpha=sixth, beta=0.5), node("Mul", ["x", "h"], "y")], [],
         outputs=("y", "h"))
    # Spelled out, divided before the product: the hard-sigmoid pass first, then this one.
    save("hardswish_spelled_out",
         hard_sigmoid_nodes(last=("Div", ["k", "six"]))[:2] +
         [node("Div", ["k", "six"], "q"), node("Mul", ["x", "q"], "y")], consts)
    # Product before the division.
    subform = [node("Add", ["x", "three"], "c"), node("Clip", ["c", "zero", "six"], "k"),
               node("Mul", ["k", "x"], "m"), node("Div", ["m", "six"], "y")]
    save("hardswish_subform", subform, consts)
    save("hardswish_subform_clip_attributes",
         [subform[0], node("Clip", ["c"], "k", min=0.0, max=6.0)] + subform[2:], consts, opset=10)
    save("hardswish_subform_outputs", subform, consts, outputs=("y", "x"))
    # Refused: the product with another blob, 6 as the dividend, an intermediate output.
    save("hardswish_subform_other_factor",
         subform[:2] + [node("Mul", ["k", "a"], "m"), subform[3]], consts)
    save("hardswish_subform_six_dividend", subform[:3] + [node("Div", ["six", "m"], "y")], consts)
    save("hardswish_subform_product_output", subform, consts, outputs=("y", "m"))
    conv, weights = conv_source()
    save("hardswish_after_conv", conv + subform, consts + weights, inputs=("a",), source=False)
    save("hardswish_graph_input",
         [node("HardSigmoid", ["a"], "h", alpha=sixth, beta=0.5), node("Mul", ["a", "h"], "y")], [],
         inputs=("a",), source=False)


def batch_norm_models():
    """x -> BatchNormalization (per-channel factors over the 3 channels of DIMS) -> an
    activation, and the variants the pass must leave alone."""
    rng = np.random.default_rng(20261230)
    names = ["bn_scale", "bn_bias", "bn_mean", "bn_var"]

    def bn_params(channels):
        return [numpy_helper.from_array(rng.uniform(lo, hi, channels).astype(np.float32), name)
                for name, lo, hi in zip(names, (0.2, -0.5, -0.3, 0.5), (1.5, 0.5, 0.3, 1.5))]

    params = bn_params(DIMS[1])
    bn = node("BatchNormalization", ["x"] + names, "n", epsilon=1e-5)
    for name, act in (("relu", node("Relu", ["n"], "y")),
                      ("leaky_relu", node("LeakyRelu", ["n"], "y", alpha=0.1)),
                      ("sigmoid", node("Sigmoid", ["n"], "y")),
                      ("clip", node("Clip", ["n", "lo", "hi"], "y"))):
        extra = [scalar("lo", -0.5), scalar("hi", 0.75)] if name == "clip" else []
        save("bn_" + name, [bn, act], params + extra)
    # Clip with attribute bounds (opset 10): no inputs of its own, so it is fused.
    save("bn_clip_attrs", [bn, node("Clip", ["n"], "y", min=-0.25, max=0.5)], params, opset=10)
    save("bn_prelu", [bn, node("PRelu", ["n", "slope"], "y")], params + [scalar("slope", 0.25)])
    # On a graph input (one input, so that a test can give it a larger shape).
    save("bn_relu_graph_input", [bn, node("Relu", ["n"], "y")], params, inputs=("x",),
         source=False)
    # The normalization's output read twice, or a graph output.
    save("bn_relu_shared", [bn, node("Relu", ["n"], "y"), node("Sigmoid", ["n"], "s")], params,
         outputs=("y", "s"))
    save("bn_relu_output", [bn, node("Relu", ["n"], "y")], params, outputs=("y", "n"))
    # Two activations in a row: the second stays a layer.
    save("bn_relu_sigmoid", [bn, node("Relu", ["n"], "r"), node("Sigmoid", ["r"], "y")], params)
    # After a convolution the normalization folds into it, and the activation follows.
    conv, weights = conv_source()
    save("bn_relu_after_conv", conv + [bn, node("Relu", ["n"], "y")], bn_params(4) + weights,
         inputs=("a",), source=False)


def main():
    os.makedirs(OUT, exist_ok=True)
    gelu_models()
    hard_sigmoid_models()
    hard_swish_models()
    batch_norm_models()


if __name__ == "__main__":
    main()
