#!/usr/bin/python3
"""Writes the small ONNX models that the channel-shuffle fusion tests read, under
tests/data/onnx/channel_shuffle_fusion/. Each model runs its float32 graph inputs
through Relu layers (a Reshape or Concat that reads a graph input has no producing
layer to start a match from), optionally a Concat, then a Reshape that splits axis 1
into [groups, channels / groups], a Transpose and a Reshape back, written as a
channel shuffle or slightly off. The tests build every model with the fusion passes
on and off, compare the outputs and check which layers the passes left.

The graph builder names a layer after its first output, so the fused layer of a
chain is "channelshuffle_fused_" + the name of the second Reshape's output. Run it
again after changing it; the outputs are committed. Needs the onnx and numpy Python
packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "channel_shuffle_fusion")

SWAP4 = [0, 2, 1, 3, 4]


def shape_const(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.int64), name)


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, name=outputs[0], **attributes)


def model(name, inputs, grouped, perm, out_shape, concat_axis=None, outputs=("y",),
          extra_readers=()):
    """Relu of every input; a Concat of them along concat_axis (or the one input); the
    shuffle chain to y. extra_readers: blobs that another Relu also reads."""
    nodes = [node("Relu", ["%si" % n], [n]) for n, _ in inputs]
    x = inputs[0][0]
    if concat_axis is not None:
        x = "cat"
        nodes.append(node("Concat", [n for n, _ in inputs], ["cat"], axis=concat_axis))
    nodes += [node("Reshape", [x, "s1"], ["grouped"]),
              node("Transpose", ["grouped"], ["moved"], perm=perm),
              node("Reshape", ["moved", "s2"], ["y"])]
    outs = list(outputs)
    for blob in extra_readers:
        nodes.append(node("Relu", [blob], [blob + "_read"]))
        outs.append(blob + "_read")
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info(n + "i", TensorProto.FLOAT, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outs],
        [shape_const("s1", grouped), shape_const("s2", out_shape)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(m, os.path.join(OUT, name + ".onnx"))


def main():
    os.makedirs(OUT, exist_ok=True)
    halves = [("a", [1, 6, 3, 4]), ("b", [1, 6, 3, 4])]
    # Fused with the Concat: two halves (ShuffleNet), the axis counted from the end,
    # three unequal inputs in 4 groups, a batch of 2.
    model("concat_halves", halves, [1, 2, 6, 3, 4], SWAP4, [1, 12, 3, 4], concat_axis=1)
    model("concat_negative_axis", halves, [1, 2, 6, 3, 4], SWAP4, [1, 12, 3, 4],
          concat_axis=-3)
    model("concat_unequal", [("a", [2, 1, 3, 4]), ("b", [2, 5, 3, 4]), ("c", [2, 6, 3, 4])],
          [2, 4, 3, 3, 4], SWAP4, [2, 12, 3, 4], concat_axis=1)
    # Fused without a Concat: a shuffle alone (3 axes, 3 groups); the Concat's output
    # read elsewhere too, a graph output, or a Concat along another axis stays.
    model("shuffle_alone", [("x", [2, 12, 5])], [2, 3, 4, 5], [0, 2, 1, 3], [2, 12, 5])
    model("concat_read_elsewhere", halves, [1, 2, 6, 3, 4], SWAP4, [1, 12, 3, 4],
          concat_axis=1, extra_readers=("cat",))
    model("concat_output", halves, [1, 2, 6, 3, 4], SWAP4, [1, 12, 3, 4], concat_axis=1,
          outputs=("y", "cat"))
    # Batch and channels left to the markers (0 copies, -1 infers): a matrix [N, C]
    # shuffled for any N and even C.
    model("markers", [("x", [2, 12])], [0, 2, -1], [0, 2, 1], [0, -1])
    model("concat_other_axis", [("a", [1, 6, 2, 4]), ("b", [1, 6, 1, 4])], [1, 2, 3, 3, 4],
          SWAP4, [1, 6, 3, 4], concat_axis=2)

    # Not fused.
    x = [("x", [1, 12, 3, 4])]
    # Another permutation: the last two axes swapped.
    model("other_perm", x, [1, 2, 6, 3, 4], [0, 1, 2, 4, 3], [1, 2, 6, 4, 3])
    # Back to another shape of the same count.
    model("other_out_shape", x, [1, 2, 6, 3, 4], SWAP4, [1, 12, 12])
    # The group count written as the infer marker -1, or the copy marker 0.
    model("infer_marker", x, [1, -1, 6, 3, 4], SWAP4, [1, 12, 3, 4])
    model("zero_marker", [("x", [1, 2, 3, 4])], [1, 0, 1, 3, 4], SWAP4, [1, 2, 3, 4])
    # One group: nothing moves.
    model("one_group", x, [1, 1, 12, 3, 4], SWAP4, [1, 12, 3, 4])
    # The batch axis split too: [1, 12, 3, 4] as [2, 2, 3, 3, 4].
    model("batch_split", x, [2, 2, 3, 3, 4], SWAP4, [1, 12, 3, 4])
    # An intermediate is a graph output.
    model("grouped_output", x, [1, 2, 6, 3, 4], SWAP4, [1, 12, 3, 4], outputs=("y", "grouped"))
    model("moved_output", x, [1, 2, 6, 3, 4], SWAP4, [1, 12, 3, 4], outputs=("y", "moved"))


if __name__ == "__main__":
    main()
