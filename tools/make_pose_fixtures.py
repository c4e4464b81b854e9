#!/usr/bin/python3
"""Writes the small ONNX models that the pose estimator tests read, under
tests/data/onnx/pose/: networks whose output is a constant stack of confidence
planes (plus 0 x the sum of the input, so that the input is used and may take any
shape), and one whose output repeats its input plane by plane. Run it again after
changing it; the outputs are committed.

Needs the onnx and numpy Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "pose")


def save(nodes, name, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def constant_planes(name, planes, input_shape=(1, 3, 8, 8)):
    """y = planes + 0 x ReduceSum(x)."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, list(planes.shape))
    inits = [numpy_helper.from_array(planes.astype(np.float32), "planes"),
             numpy_helper.from_array(np.zeros([1], np.float32), "zero")]
    nodes = [helper.make_node("ReduceSum", ["x"], ["sum"], name="sum", keepdims=1),
             helper.make_node("Mul", ["sum", "zero"], ["nothing"], name="times_zero"),
             helper.make_node("Add", ["planes", "nothing"], ["y"], name="planes_out")]
    save(nodes, name, [x], [y], inits)


def pose_planes():
    """19 planes of 3 x 46, one case of the plane maximum each (the tests list them)."""
    p = np.zeros([1, 19, 3, 46], np.float32)
    p[0, 0] = 0.2                          # nothing above 0.2: no keypoint
    p[0, 1, 1, 3] = 0.9                    # equal maxima in rows 1 and 2: row 1 wins
    p[0, 1, 2, 0] = 0.9
    p[0, 2, 0, 10] = 0.7                   # equal maxima in one row: column 4 wins
    p[0, 2, 0, 4] = 0.7
    p[0, 3, 0, 0] = 0.5                    # top left
    p[0, 4, 2, 45] = 0.6                   # last column
    p[0, 5] = -1.0                         # all negative: no keypoint
    p[0, 6] = 0.2                          # just above 0.2
    p[0, 6, 1, 1] = 0.21
    for k in range(7, 19):                 # one maximum each at (k % 3, k)
        p[0, k, 1, 20] = 0.25
        p[0, k, k % 3, k] = 0.3 + 0.01 * k
    constant_planes("pose_planes", p)


def face_planes():
    """68 planes of 4 x 4: plane k peaks at 0.25 + 0.005 k, at value k % 16."""
    p = np.full([1, 68, 4, 4], 0.1, np.float32)
    for k in range(68):
        p[0, k].flat[k % 16] = 0.25 + 0.005 * k
    constant_planes("face_planes", p)


def repeated_input():
    """y = the input's three planes repeated 23 times (69 planes of 6 x 5)."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 6, 5])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 69, 6, 5])
    inits = [numpy_helper.from_array(np.array([1, 23, 1, 1], np.int64), "repeats")]
    nodes = [helper.make_node("Tile", ["x", "repeats"], ["y"], name="repeat")]
    save(nodes, "repeated_input", [x], [y], inits)


def main():
    os.makedirs(OUT, exist_ok=True)
    pose_planes()
    face_planes()
    constant_planes("planes_18", np.full([1, 18, 2, 2], 0.5, np.float32))  # one too few
    repeated_input()


if __name__ == "__main__":
    main()
