#!/usr/bin/python3
"""Writes the small ONNX models that the root-mean-square normalization fusion tests
read, under tests/data/onnx/rms_fusion/. Each model feeds a float32 graph input
through a Relu (so that x has a producing layer to start a match from), then writes
out x * (1 / sqrt(ReduceMean(x * x) + eps)) followed by a multiplication with a
learned weight, as Llama-style decoders do, or a variant of it that must or must not
be fused. The tests build every model with the fusion passes on and off, compare the
outputs and check which layers the passes left.

The graph builder names a layer after its first output, so the fused layer is
"root_mean_square_normalization_fused_normed" ("..._y" in the benchmark's model, which
has no weight). Run it again after changing it; the
outputs are committed. Needs the onnx and numpy Python packages (Debian:
python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "rms_fusion")

SHAPE = [2, 3, 16]


def const(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name)


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, name=outputs[0], **attributes)


def save(name, eps=(1e-6,), one=(1.0,), square="mul", axes=(-1,), keepdims=1,
         eps_shape=None, one_shape=None, shape=SHAPE, weighted=True):
    rng = np.random.default_rng(7)
    weight = rng.uniform(0.5, 1.5, shape[-1]).astype(np.float32)
    squared = ([node("Mul", ["x", "x"], ["squared"])] if square == "mul" else
               [node("Pow", ["x", "two"], ["squared"])])
    nodes = [node("Relu", ["input"], ["x"])] + squared + [
        node("ReduceMean", ["squared"], ["mean"], axes=list(axes), keepdims=keepdims),
        node("Add", ["mean", "eps"], ["sum"]),
        node("Sqrt", ["sum"], ["root"]),
        node("Div", ["one", "root"], ["inverse"]),
        node("Mul", ["x", "inverse"], ["normed" if weighted else "y"]),
    ] + ([node("Mul", ["normed", "weight"], ["y"])] if weighted else [])
    initializers = [
        numpy_helper.from_array(np.asarray(eps, dtype=np.float32).reshape(eps_shape or [len(eps)]),
                                "eps"),
        numpy_helper.from_array(np.asarray(one, dtype=np.float32).reshape(one_shape or [len(one)]),
                                "one"),
    ] + ([const("weight", weight)] if weighted else [])
    if square == "pow":
        initializers.append(const("two", [2.0]))
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def main():
    os.makedirs(OUT, exist_ok=True)
    save("llama")                                    # fused
    save("pow_square", square="pow")                 # fused once Pow(x, 2) is x * x
    save("scalar_constants", eps_shape=[], one_shape=[])  # fused: rank-0 single values
    save("two_axes", axes=(1, 2))                    # fused over both axes
    # kept: eps or the dividend of two elements (one per sample, broadcast along the rest)
    save("eps_two_values", eps=(1e-6, 1e-6), eps_shape=[2, 1, 1])
    save("one_two_values", one=(1.0, 1.0), one_shape=[2, 1, 1])
    save("eps_too_large", eps=(0.002,))              # kept: eps not near 0
    # kept: the mean drops its axis, so the product broadcasts it along the rows
    save("mean_without_keepdims", keepdims=0, axes=(1,), shape=[4, 4])
    # bench/rms_norm_bench.cpp: the chain alone at the benchmark's size
    save("bench_1x512x4096", shape=[1, 512, 4096], weighted=False)
    # ... and the Relu alone, the part of the chain's model that is not the chain
    relu = helper.make_graph(
        [node("Relu", ["input"], ["y"])], "bench_relu_1x512x4096",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 512, 4096])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    onnx.save(helper.make_model(relu, opset_imports=[helper.make_opsetid("", 13)]),
              os.path.join(OUT, "bench_relu_1x512x4096.onnx"))


if __name__ == "__main__":
    main()
