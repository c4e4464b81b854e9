#!/usr/bin/python3
"""Writes the small ONNX models that the pose estimator tests read, under
tests/data/onnx/pose/: networks whose output is a constant stack of confidence
planes (plus 0 x the sum of the input, so that the input is used and may take any
shape), one whose output repeats its input plane by plane, and for the multi-person
algorithms: networks of four outputs (heat planes third, part-affinity planes
fourth) whose maps, at the network's input size, hold chosen people (a heat value
at each part, the limb's unit vector painted along each limb), and small two-branch
convolution networks of stride 8 with seeded random weights (torch). Run it again
after changing it; the outputs are committed.

Needs the onnx, numpy and torch Python packages (Debian: python3-onnx,
python3-numpy, python3-torch)."""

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


# The limbs of the multi-person maps: from-part, to-part, x plane, y plane.
LIMBS = [(1, 2, 12, 13), (1, 5, 20, 21), (2, 3, 14, 15), (3, 4, 16, 17), (5, 6, 22, 23),
         (6, 7, 24, 25), (1, 8, 0, 1), (8, 9, 2, 3), (9, 10, 4, 5), (1, 11, 6, 7),
         (11, 12, 8, 9), (12, 13, 10, 11), (1, 0, 28, 29), (0, 14, 30, 31), (14, 16, 34, 35),
         (0, 15, 32, 33), (15, 17, 36, 37), (2, 16, 18, 19), (5, 17, 26, 27)]

# Network parts (column, row) of the people on 96 x 64 maps; tests/pose reads the same.
PERSON_A = [(30, 12), (30, 22), (22, 22), (20, 32), (18, 42), (38, 22), (40, 32), (42, 42),
            (25, 40), (25, 50), (25, 60), (35, 40), (35, 50), (35, 60), (28, 9), (32, 9),
            (25, 11), (35, 11)]
# A second person whose right forearm crosses the first one's left forearm.
PERSON_B = [(66, 12), (66, 22), (58, 22), (50, 30), (36, 40), (74, 22), (76, 32), (78, 42),
            (61, 40), (61, 50), (61, 60), (71, 40), (71, 50), (71, 60), (64, 9), (68, 9),
            (61, 11), (71, 11)]


def people_maps(people, width, height, heat_planes=19):
    heat = np.zeros([1, heat_planes, height, width], np.float32)
    paf = np.zeros([1, 38, height, width], np.float32)
    for parts in people:
        for p, (x, y) in enumerate(parts):
            heat[0, p, y, x] = 0.9
        for a, b, px, py in LIMBS:
            (ax, ay), (bx, by) = parts[a], parts[b]
            dx, dy = bx - ax, by - ay
            norm = np.hypot(dx, dy)
            for k in range(101):
                x = int(np.floor(ax + dx * k / 100 + 0.5))
                y = int(np.floor(ay + dy * k / 100 + 0.5))
                paf[0, px, y, x] = dx / norm
                paf[0, py, y, x] = dy / norm
    return heat, paf


def sparse(name, values):
    """A node that makes `values` from its non-zero entries (ConstantOfShape, ScatterND)."""
    at = np.argwhere(values != 0).astype(np.int64)
    inits = [numpy_helper.from_array(np.array(values.shape, np.int64), name + "_shape"),
             numpy_helper.from_array(at, name + "_at"),
             numpy_helper.from_array(values[tuple(at.T)].astype(np.float32), name + "_values")]
    nodes = [helper.make_node("ConstantOfShape", [name + "_shape"], [name + "_zeros"],
                              name=name + "_zeros",
                              value=numpy_helper.from_array(np.zeros([1], np.float32))),
             helper.make_node("ScatterND", [name + "_zeros", name + "_at", name + "_values"],
                              [name + "_planes"], name=name + "_scatter")]
    return nodes, inits


def four_output_maps(name, heat, paf, input_hw):
    """Outputs 0 and 1: 0 x the input's sum; output 2 the heat planes, 3 the
    part-affinity planes, each plus 0 x the sum."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, *input_hw])
    nodes = [helper.make_node("ReduceSum", ["x"], ["sum"], name="sum", keepdims=1),
             helper.make_node("Mul", ["sum", "zero"], ["nothing"], name="times_zero"),
             helper.make_node("Identity", ["nothing"], ["other"], name="other")]
    inits = [numpy_helper.from_array(np.zeros([1], np.float32), "zero")]
    for part, values in (("heat", heat), ("paf", paf)):
        more, more_inits = sparse(part, values)
        nodes += more + [helper.make_node("Add", [part + "_planes", "nothing"], [part],
                                          name=part + "_out")]
        inits += more_inits
    outputs = [helper.make_tensor_value_info("nothing", TensorProto.FLOAT, [1, 1, 1, 1]),
               helper.make_tensor_value_info("other", TensorProto.FLOAT, [1, 1, 1, 1]),
               helper.make_tensor_value_info("heat", TensorProto.FLOAT, list(heat.shape)),
               helper.make_tensor_value_info("paf", TensorProto.FLOAT, list(paf.shape))]
    save(nodes, name, [x], outputs, inits)


def multi_person_maps():
    w, h = 96, 64
    four_output_maps("people_one", *people_maps([PERSON_A], w, h), (h, w))
    four_output_maps("people_two", *people_maps([PERSON_A, PERSON_B], w, h), (h, w))
    four_output_maps("people_none", *people_maps([], w, h), (h, w))
    four_output_maps("people_heat_18", *people_maps([PERSON_A], w, h, heat_planes=18), (h, w))
    # An input width that is no multiple of 8.
    four_output_maps("people_width_90", *people_maps([PERSON_A], 90, h), (h, 90))


def random_networks():
    """Two-branch networks of stride 8: 38 part-affinity and 19 heat planes."""
    import torch
    from torch import nn

    class TwoBranch(nn.Module):
        def __init__(self, outputs, half):
            super().__init__()
            self.trunk = nn.Sequential(nn.Conv2d(3, 8, 3, 2, 1), nn.ReLU(),
                                       nn.Conv2d(8, 16, 3, 2, 1), nn.ReLU(),
                                       nn.Conv2d(16, 16, 3, 2, 1), nn.ReLU())
            self.paf = nn.Conv2d(16, 38, 1)
            self.heat = nn.Conv2d(16, 19, 1)
            self.extra = nn.Conv2d(16, 2, 1)
            self.outputs = outputs
            self.half = half

        def forward(self, x):
            if self.half == "out":
                x = x.float()
            elif self.half == "round":
                x = x.half().float()
            t = self.trunk(x)
            paf, heat = torch.tanh(self.paf(t)), torch.sigmoid(self.heat(t))
            if self.half == "out":
                paf, heat = paf.half(), heat.half()
            elif self.half == "round":
                paf, heat = paf.half().float(), heat.half().float()
            if self.outputs == 4:
                e = self.extra(t)
                return e[:, :1], e[:, 1:], heat, paf
            return paf, heat

    def export(name, outputs, half, hw, dynamic):
        torch.manual_seed(128)
        net = TwoBranch(outputs, half).eval()
        names = ["o0", "o1", "heat", "paf"] if outputs == 4 else ["paf", "heat"]
        axes = {"x": {2: "height", 3: "width"}} if dynamic else None
        if dynamic:
            for n in names:
                axes[n] = {2: "map_height", 3: "map_width"}
        sample = torch.zeros(1, 3, *hw)
        torch.onnx.export(net, sample.half() if half == "out" else sample, os.path.join(OUT, name + ".onnx"),
                          input_names=["x"], output_names=names, dynamic_axes=axes,
                          opset_version=13)

    export("random_two_branch", 2, None, (368, 368), True)
    # The same values through float16 input and outputs (no direct access) and
    # through float32 ones (direct access).
    export("random_two_branch_round", 2, "round", (368, 368), True)
    export("random_two_branch_half", 2, "out", (368, 368), True)
    export("random_four_outputs", 4, None, (256, 456), False)
    export("random_four_outputs_any", 4, None, (368, 368), True)  # pose_bench


def main():
    os.makedirs(OUT, exist_ok=True)
    pose_planes()
    face_planes()
    constant_planes("planes_18", np.full([1, 18, 2, 2], 0.5, np.float32))  # one too few
    repeated_input()
    multi_person_maps()
    random_networks()


if __name__ == "__main__":
    main()
