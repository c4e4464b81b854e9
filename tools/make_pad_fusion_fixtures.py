#!/usr/bin/python3
"""Writes the small ONNX models that the Pad fusion tests read, under
tests/data/onnx/pad_fusion/<case>.onnx. Every model reads the float32 input "x"
([1, 3, 6, 6], rank-3 cases [1, 3, 8]) and starts with the layer "head" = Neg(x), so
that the pattern under test has a producing layer; the Pad is "p". Every node writes
one blob named like the node (the graph builder names a layer after its first
output). The tests run each model with fusion on and off and compare. Run it again
after changing it; the outputs are committed.

Cases: "up_*" useless Pad removal, "pc_*" Pad folding into a convolution, "pp_*" Pad
folding into an average pooling.

Needs the onnx and numpy Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "pad_fusion")
SHAPE = [1, 3, 6, 6]
SHAPE_1D = [1, 3, 8]
F32 = TensorProto.FLOAT


def node(op, inputs, name, **attrs):
    """A node writing one blob named like the node, so the layer has that name too."""
    return helper.make_node(op, inputs, [name], name=name, **attrs)


def head():
    return node("Neg", ["x"], "head")


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def write(case, nodes, outputs, inits=(), opset=17, shape=None):
    """outputs: names of float32 graph outputs (shapes left to inference)."""
    shape = SHAPE if shape is None else shape
    graph = helper.make_graph(nodes, case, [helper.make_tensor_value_info("x", F32, shape)], [],
                              initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    # The output shapes as shape inference finds them.
    inferred = {v.name: v for v in onnx.shape_inference.infer_shapes(model).graph.value_info}
    model.graph.output.extend(inferred[n] for n in outputs)
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, case + ".onnx"))


def pad_inputs(pads, value=None, source="head"):
    """Input-form Pad (opset 11 on): pads and the optional value as initializers."""
    inits = [const("pads", pads, np.int64)]
    inputs = [source, "pads"]
    if value is not None:
        inits.append(const("value", value))
        inputs.append("value")
    return inputs, inits


def pad11(pads, value=None, mode="constant", source="head"):
    inputs, inits = pad_inputs(pads, value, source)
    return node("Pad", inputs, "p", mode=mode), inits


def pad2(pads, value=0.0, mode="constant"):
    """Attribute-form Pad (opsets 2 to 10)."""
    return node("Pad", ["head"], "p", mode=mode, pads=pads, value=value)


def weights(out_channels=4, in_channels=3, kernel=(3, 3)):
    rng = np.random.default_rng(7)
    return const("w", rng.uniform(-1, 1, [out_channels, in_channels, *kernel]))


def useless():
    zero = [0] * 8
    # Pads all zero, mode constant with value 5: removed.
    p, inits = pad11(zero, 5.0)
    write("up_zero_constant", [head(), p, node("Neg", ["p"], "tail")], ["tail"], inits)
    for mode in ("reflect", "edge"):
        p, inits = pad11(zero, mode=mode)
        write("up_zero_" + mode, [head(), p, node("Neg", ["p"], "tail")], ["tail"], inits)
    # One pad of 1: kept.
    p, inits = pad11([0, 0, 1, 0, 0, 0, 0, 0])
    write("up_one_pad", [head(), p, node("Neg", ["p"], "tail")], ["tail"], inits)
    # Zero pads of the attribute form: removed.
    write("up_attribute_zero", [head(), pad2(zero), node("Neg", ["p"], "tail")], ["tail"],
          opset=10)
    # The Pad's output is a graph output: kept, the output keeps its writer.
    p, inits = pad11(zero)
    write("up_output", [head(), p], ["p"], inits)
    # The Pad reads the graph input directly (no producing layer): kept.
    p, inits = pad11(zero, source="x")
    write("up_graph_input", [p, node("Neg", ["p"], "tail")], ["tail"], inits)
    # Three readers of the Pad's output: all read head afterwards.
    p, inits = pad11(zero)
    write("up_three_readers", [head(), p] + [node("Neg", ["p"], "r%d" % i) for i in range(3)],
          ["r0", "r1", "r2"], inits)


def conv(source="p", pads=None, auto_pad=None, w="w"):
    attrs = {"kernel_shape": [3, 3]}
    if pads is not None:
        attrs["pads"] = pads
    if auto_pad is not None:
        attrs["auto_pad"] = auto_pad
    return node("Conv", [source, w], "conv", **attrs)


def pad_conv():
    spatial = [0, 0, 1, 2, 0, 0, 1, 2]

    def case(name, pads, value=None, mode="constant", conv_node=None, extra=(), outputs=("conv",),
             w=None):
        p, inits = pad11(pads, value, mode)
        write(name, [head(), p, conv_node or conv()] + list(extra), list(outputs),
              inits + [w or weights()])

    case("pc_basic", spatial, 0.0)
    case("pc_conv_padded", spatial, conv_node=conv(pads=[1, 1, 1, 1]))
    case("pc_asymmetric", [0, 0, 1, 0, 0, 0, 0, 0])
    case("pc_value_one", spatial, 1.0)
    case("pc_reflect", spatial, mode="reflect")
    case("pc_edge", spatial, mode="edge")
    case("pc_channel", [0, 1, 1, 1, 0, 1, 1, 1], w=weights(in_channels=5))
    case("pc_same_upper", spatial, conv_node=conv(auto_pad="SAME_UPPER"))
    case("pc_valid", spatial, conv_node=conv(auto_pad="VALID"))
    case("pc_shared", spatial, extra=[node("Neg", ["p"], "side")], outputs=("conv", "side"))
    case("pc_pad_output", spatial, outputs=("conv", "p"))
    case("pc_crop", [0, 0, -1, 1, 0, 0, 1, 1])
    # A one-dimensional convolution after a rank-3 Pad.
    p, inits = pad11([0, 0, 2, 0, 0, 3])
    write("pc_conv1d", [head(), p, node("Conv", ["p", "w"], "conv", kernel_shape=[3])], ["conv"],
          inits + [weights(kernel=(3,))], shape=SHAPE_1D)
    # The attribute form.
    write("pc_attribute", [head(), pad2(spatial), conv()], ["conv"], [weights()], opset=10)


def pool(op="AveragePool", source="p", **attrs):
    if op.startswith("Global"):
        return node(op, [source], "pool")
    attrs.setdefault("kernel_shape", [3, 3])
    return node(op, [source], "pool", **attrs)


def pad_pool():
    spatial = [0, 0, 1, 1, 0, 0, 1, 1]

    def case(name, pool_node, pad_node=None, extra=(), outputs=("pool",), opset=10, inits=()):
        write(name, [head(), pad_node or pad2(spatial), pool_node] + list(extra), list(outputs),
              list(inits), opset=opset)

    case("pp_avg", pool(count_include_pad=0))
    case("pp_avg_strided", pool(kernel_shape=[2, 3], strides=[2, 1]),
         pad_node=pad2([0, 0, 1, 2, 0, 0, 1, 0]))
    case("pp_max", pool("MaxPool"))
    case("pp_lp", pool("LpPool"))
    p, inits = pad11(spatial)
    case("pp_input_form", pool(), pad_node=p, opset=11, inits=inits)
    case("pp_avg_padded", pool(pads=[1, 1, 1, 1]))
    case("pp_valid", pool(auto_pad="VALID"))
    case("pp_same_upper", pool(auto_pad="SAME_UPPER"))
    case("pp_global", pool("GlobalAveragePool"))
    case("pp_value", pool(), pad_node=pad2(spatial, 0.5))
    case("pp_reflect", pool(), pad_node=pad2(spatial, mode="reflect"))
    case("pp_channel", pool(), pad_node=pad2([0, 1, 1, 1, 0, 1, 1, 1]))
    case("pp_crop", pool(), pad_node=pad2([0, 0, -1, 1, 0, 0, 1, 1]))
    case("pp_shared", pool(), extra=[node("Neg", ["p"], "side")], outputs=("pool", "side"))
    case("pp_pad_output", pool(), outputs=("pool", "p"))
    case("pp_ceil", pool(strides=[2, 2], ceil_mode=1))
    # A pad as wide as the window: the pooling drops a last window that lies in its
    # end pads, the Pad then pooling would keep it.
    case("pp_pad_as_wide_as_window", pool(), pad_node=pad2([0, 0, 1, 3, 0, 0, 1, 1]))
    # A one-dimensional pooling after a rank-3 Pad: pads [2] and [3].
    write("pp_1d", [head(), node("Pad", ["head"], "p", pads=[0, 0, 2, 0, 0, 3]),
                    pool(kernel_shape=[4])], ["pool"], opset=10, shape=SHAPE_1D)


def main():
    os.makedirs(OUT, exist_ok=True)
    useless()
    pad_conv()
    pad_pool()


if __name__ == "__main__":
    main()
