#!/usr/bin/python3
"""Writes the small ONNX models that the depth-to-space fusion tests read, under
tests/data/onnx/depth_to_space_fusion/. Each model feeds a float32 graph input through
a Relu (a Reshape that reads a graph input has no producing layer to start a match
from), then a Reshape to six axes, a Transpose and a Reshape back to four axes,
written in one of the two channel orders or slightly off. The tests build every
model with the fusion passes on and off, compare the outputs and check which layers
the passes left.

The graph builder names a layer after its first output, so the fused layer of a
chain is "depthtospace_fused_" + the name of the second Reshape's output. Run it
again after changing it; the outputs are committed. Needs the onnx and numpy Python
packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "depth_to_space_fusion")

DCR = [0, 3, 4, 1, 5, 2]
CRD = [0, 1, 4, 2, 5, 3]


def shape_const(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def save(name, nodes, inputs, outputs, initializers=(), opset=13):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outputs],
        list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, name=outputs[0], **attributes)


def chain(x, six_shape, perm, out_shape, y, tag=""):
    """Reshape x to six axes, Transpose, Reshape to out_shape: nodes and shape constants."""
    s1, s2 = "s1" + tag, "s2" + tag
    nodes = [node("Reshape", [x, s1], ["six" + tag]),
             node("Transpose", ["six" + tag], ["moved" + tag], perm=perm),
             node("Reshape", ["moved" + tag, s2], [y])]
    return nodes, [shape_const(s1, six_shape), shape_const(s2, out_shape)]


def model(name, shape, six_shape, perm, out_shape, outputs=("y",)):
    nodes, consts = chain("x", six_shape, perm, out_shape, "y")
    save(name, [node("Relu", ["xi"], ["x"])] + nodes, [("xi", shape)], list(outputs), consts)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Fused: the two orders, a batch of 3 with block size 3.
    model("d2s_crd", [1, 16, 8, 8], [1, 4, 2, 2, 8, 8], CRD, [1, 4, 16, 16])
    model("d2s_dcr", [1, 16, 8, 8], [1, 2, 2, 4, 8, 8], DCR, [1, 4, 16, 16])
    model("d2s_crd_batch3", [3, 18, 4, 5], [3, 2, 3, 3, 4, 5], CRD, [3, 2, 12, 15])
    model("d2s_dcr_batch3", [3, 18, 4, 5], [3, 3, 3, 2, 4, 5], DCR, [3, 2, 12, 15])
    # A DCR chain, then a CRD chain on its result: one layer of each order.
    first, c1 = chain("x", [1, 2, 2, 4, 8, 8], DCR, [1, 4, 16, 16], "mid", "_a")
    second, c2 = chain("mid", [1, 1, 2, 2, 16, 16], CRD, [1, 1, 32, 32], "y", "_b")
    save("d2s_dcr_then_crd", [node("Relu", ["xi"], ["x"])] + first + second,
         [("xi", [1, 16, 8, 8])], ["y"], c1 + c2)

    # Not fused.
    # Same element count, but not the depth-to-space layout: [1, 4, 8, 32].
    model("d2s_mismatch", [1, 16, 8, 8], [1, 4, 2, 2, 8, 8], CRD, [1, 4, 8, 32])
    # A three-entry second target shape.
    model("d2s_three_entries", [1, 16, 8, 8], [1, 4, 2, 2, 8, 8], CRD, [1, 4, 256])
    # Another permutation of six axes.
    model("d2s_other_perm", [1, 16, 8, 8], [1, 4, 2, 2, 8, 8], [0, 1, 2, 4, 3, 5],
          [1, 4, 16, 16])
    # The block size written as the copy marker 0 (it copies input axis 2, here 2).
    model("d2s_zero_marker", [1, 16, 2, 8], [1, 4, 0, 2, 2, 8], CRD, [1, 4, 4, 16])
    # Block size 1: the chain moves nothing; a DepthToSpace would refuse it.
    model("d2s_block_one", [1, 4, 8, 8], [1, 4, 1, 1, 8, 8], CRD, [1, 4, 8, 8])
    # The first order's shape with the second order's permutation.
    model("d2s_order_mismatch", [1, 16, 8, 8], [1, 2, 2, 4, 8, 8], CRD, [1, 4, 16, 16])
    # The six-axis blob, or the transposed one, is a graph output.
    model("d2s_six_output", [1, 16, 8, 8], [1, 4, 2, 2, 8, 8], CRD, [1, 4, 16, 16],
          ("y", "six"))
    model("d2s_moved_output", [1, 16, 8, 8], [1, 4, 2, 2, 8, 8], CRD, [1, 4, 16, 16],
          ("y", "moved"))


if __name__ == "__main__":
    main()
