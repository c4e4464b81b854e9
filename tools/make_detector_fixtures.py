#!/usr/bin/python3
"""Writes the small ONNX models that the detector tests read, under
tests/data/onnx/image_task/detector/: networks whose outputs are constants (plus 0 x
the sum of the input, so that the input is read), so that each decoder meets outputs
whose objects are known; and evaluation graphs that select their boxes with
NonMaxSuppression from the image size and thresholds they are fed. Run it again
after changing it; the outputs are committed.

Needs the onnx and numpy Python packages (Debian: python3-onnx)."""

import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "image_task", "detector")


def tensor(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


class Model:
    """A graph on one image input x whose nodes can read z = 0 x sum(x)."""

    def __init__(self, name, input_shape):
        self.name = name
        self.inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, input_shape)]
        self.outputs = []
        self.initializers = [tensor("zero", 0.0)]
        self.nodes = [helper.make_node("ReduceSum", ["x"], ["sum"], keepdims=0),
                      helper.make_node("Mul", ["sum", "zero"], ["z"])]

    def output(self, name, source, shape, elem=TensorProto.FLOAT):
        """Output `name` = source + z (float) or source itself (other types)."""
        if elem == TensorProto.FLOAT:
            self.nodes.append(helper.make_node("Add", [source, "z"], [name]))
        else:
            self.nodes.append(helper.make_node("Identity", [source], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))

    def constant(self, name, values):
        """An output holding `values` (dense)."""
        values = np.asarray(values, dtype=np.float32)
        self.initializers.append(tensor(name + "_c", values))
        self.output(name, name + "_c", list(values.shape))

    def sparse(self, name, shape, rows):
        """An output of `shape` [1, R, X], zero but for rows {index: values}."""
        indices = np.array([[0, r] for r in sorted(rows)], dtype=np.int64)
        updates = np.array([[rows[r] for r in sorted(rows)]], dtype=np.float32)[0]
        self.initializers += [tensor(name + "_shape", shape, np.int64),
                              tensor(name + "_idx", indices, np.int64),
                              tensor(name + "_upd", updates)]
        self.nodes += [
            helper.make_node("ConstantOfShape", [name + "_shape"], [name + "_zeros"],
                             value=tensor("v", [0.0])),
            helper.make_node("ScatterND", [name + "_zeros", name + "_idx", name + "_upd"],
                             [name + "_s"])]
        self.output(name, name + "_s", list(shape))

    def save(self):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs,
                                  self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(OUT, self.name + ".onnx"))


def cell_grid():
    """C = 20, S = 7: cell (2, 3) holds class 5 in two equal boxes, cell (5, 1)
    classes 2 and 5 in its first box."""
    c, s = 20, 7
    prob = np.zeros((s * s, c))
    conf = np.zeros((s * s, 2))
    box = np.zeros((s * s, 2, 4))
    prob[17, 5] = 0.9
    conf[17] = [0.8, 0.5]
    box[17] = [[0.5, 0.5, 0.5, 0.5], [0.5, 0.5, 0.5, 0.5]]
    prob[36, 2] = 0.7
    prob[36, 5] = 0.6
    conf[36] = [1.0, 0.0]
    box[36, 0] = [0.25, 0.75, 0.5, 0.5]
    m = Model("cell_grid", [1, 3, 8, 8])
    m.constant("out", np.concatenate([prob.ravel(), conf.ravel(), box.ravel()])[None, :])
    m.save()


def anchor_grid():
    """C = 20, 5 anchors, a 3 x 2 grid: output [1, 125, 2, 3]."""
    c, a, h, w = 20, 5, 2, 3
    v = np.zeros((a, c + 5, h, w))

    def cell(anchor, column, row, objectness, category, score):
        v[anchor, 4, row, column] = objectness
        v[anchor, 5 + category, row, column] = score

    cell(0, 0, 1, 4.0, 0, 8.0)    # two equal scores in cells that do not overlap
    cell(0, 1, 0, 4.0, 0, 8.0)
    cell(1, 2, 1, 10.0, 7, 10.0)  # the best
    cell(2, 2, 1, 10.0, 3, 9.0)   # overlaps the best: suppressed across classes
    m = Model("anchor_grid", [1, 3, 8, 8])
    m.constant("out", v.reshape(1, a * (c + 5), h, w))
    m.save()


def evaluation_graph(name, fed_thresholds):
    """Image [1, 3, H, W], size [1, 2] (height, width), with fed_thresholds iou [1]
    and threshold [1]; boxes [1, 3, 4] (y1, x1, y2, x2 in pixels of the size),
    scores [1, 2, 3], selections of NonMaxSuppression."""
    m = Model(name, [1, 3, "H", "W"])
    m.inputs.append(helper.make_tensor_value_info("size", TensorProto.FLOAT, [1, 2]))
    fractions = [[0.1, 0.2, 0.5, 0.6], [0.12, 0.22, 0.5, 0.6], [0.6, 0.6, 0.9, 0.8]]
    scores = [[[0.5, 0.45, 0.3], [0.2, 0.75, 0.6]]]
    m.initializers += [tensor("fractions", [fractions]), tensor("scores_c", scores),
                       tensor("max_boxes", [10], np.int64)]
    m.nodes.append(helper.make_node("Concat", ["size", "size"], ["size4"], axis=1))
    m.nodes.append(helper.make_node("Mul", ["fractions", "size4"], ["boxes_s"]))
    m.output("boxes", "boxes_s", [1, 3, 4])
    m.output("scores", "scores_c", [1, 2, 3])
    if fed_thresholds:
        m.inputs += [helper.make_tensor_value_info("iou", TensorProto.FLOAT, [1]),
                     helper.make_tensor_value_info("threshold", TensorProto.FLOAT, [1])]
    else:
        m.initializers += [tensor("iou", [0.5]), tensor("threshold", [0.4])]
    m.nodes.append(helper.make_node("NonMaxSuppression",
                                    ["boxes", "scores", "max_boxes", "iou", "threshold"],
                                    ["selected"], name="TFNodes/yolo_evaluation_layer/nms"))
    m.output("selections", "selected", ["K", 3], TensorProto.INT64)
    m.save()


def evaluation_selections(name, selections):
    """An evaluation graph whose selections are constants (boxes [1, 3, 4], scores
    [1, 2, 3]), for selections that point outside the outputs."""
    m = Model(name, [1, 3, "H", "W"])
    m.inputs.append(helper.make_tensor_value_info("size", TensorProto.FLOAT, [1, 2]))
    m.nodes.append(helper.make_node("ReduceSum", ["size"], ["size_sum"], keepdims=0))
    m.nodes.append(helper.make_node("Mul", ["size_sum", "zero"], ["size_zero"]))
    m.constant("boxes", np.full((1, 3, 4), 10.0))
    m.constant("scores", np.full((1, 2, 3), 0.5))
    m.initializers.append(tensor("sel_c", selections))
    m.nodes.append(helper.make_node("Add", ["sel_c", "size_zero"], ["sel_s"]))
    m.output("selections", "sel_s", list(np.asarray(selections).shape))
    m.save()


def evaluation_failing():
    """An evaluation graph whose run fails at every size a detector sets (multiples
    of 32): its boxes are the image reshaped to [1, 3, 4]."""
    m = Model("evaluation_failing", [1, 3, "H", "W"])
    m.inputs.append(helper.make_tensor_value_info("size", TensorProto.FLOAT, [1, 2]))
    m.initializers.append(tensor("box_shape", [1, 3, 4], np.int64))
    m.nodes.append(helper.make_node("Reshape", ["x", "box_shape"], ["boxes_r"]))
    m.output("boxes", "boxes_r", [1, 3, 4])
    m.constant("scores", np.full((1, 2, 3), 0.5))
    m.initializers.append(tensor("sel_c", [[0, 0, 0]]))
    m.nodes += [helper.make_node("ReduceSum", ["size"], ["size_sum"], keepdims=0),
                helper.make_node("Mul", ["size_sum", "zero"], ["size_zero"]),
                helper.make_node("Add", ["sel_c", "size_zero"], ["sel_s"])]
    m.output("selections", "sel_s", [1, 3])
    m.save()


def corner_scores(name, box_shape=(1, 4, 1, 4), score_shape=(1, 4, 2)):
    """Boxes [1, N, 1, 4] as corners in fractions of a 320 x 320 input, scores [1, N, C]."""
    boxes = np.array([[0.25, 0.45, 0.75, 0.55],   # class 1 at 0.8
                      [0.26, 0.46, 0.76, 0.56],   # class 0 at 0.7: overlaps box 0
                      [0.0, 0.4, 0.5, 0.6],       # below the threshold
                      [0.8, 0.42, 0.9, 0.5]])     # equal scores: class 0
    scores = np.array([[0.1, 0.8], [0.7, 0.6], [0.2, 0.1], [0.6, 0.6]])
    m = Model(name, [1, 3, 320, 320])
    m.constant("boxes", np.resize(boxes, box_shape))
    m.constant("scores", np.resize(scores, score_shape))
    m.save()


def stride_rows(name, side, rows, classes=2, columns=None):
    """Output [1, rows of the strides 8, 16, 32 of a side x side input, C + 5], zero
    but for the given rows."""
    count = sum((side // s) ** 2 for s in (8, 16, 32))
    m = Model(name, [1, 3, side, side])
    m.sparse("out", [1, count, columns or classes + 5], rows)
    m.save()


def background_scores(name, scores, boxes):
    m = Model(name, [1, 3, 6, 6])
    m.constant("scores", scores)
    m.constant("boxes", boxes)
    m.save()


def interleaved_background():
    """Background scores on an interleaved input [1, 6, 6, 3]."""
    m = Model("background_interleaved", [1, 6, 6, 3])
    m.constant("scores", [[[0.1, 0.9]]])
    m.constant("boxes", [[[0.1, 0.2, 0.3, 0.4]]])
    m.save()


def input_slices(name, input_shape, box_at, score_at, box_shape, score_shape):
    """Boxes and scores read from the input's own values (flattened positions
    box_at.. and score_at..), so that the objects follow the image."""
    m = Model(name, input_shape)
    count = int(np.prod(input_shape))
    m.initializers.append(tensor("flat_shape", [1, count], np.int64))
    m.nodes.append(helper.make_node("Reshape", ["x", "flat_shape"], ["flat"]))
    for out, start, length, shape in (("boxes", box_at, 4, box_shape),
                                      ("scores", score_at, 2, score_shape)):
        m.initializers += [tensor(out + "_start", [start], np.int64),
                           tensor(out + "_end", [start + length], np.int64),
                           tensor(out + "_axis", [1], np.int64),
                           tensor(out + "_shape", shape, np.int64)]
        m.nodes += [helper.make_node("Slice", ["flat", out + "_start", out + "_end",
                                               out + "_axis"], [out + "_flat"]),
                    helper.make_node("Reshape", [out + "_flat", out + "_shape"], [out + "_r"])]
        m.output(out, out + "_r", shape)
    if name.startswith("background"):
        m.outputs.reverse()  # scores first
    m.save()


def main():
    os.makedirs(OUT, exist_ok=True)
    cell_grid()
    anchor_grid()
    evaluation_graph("evaluation_fed", True)
    evaluation_graph("evaluation_own", False)
    evaluation_selections("evaluation_bad_class", [[0, 2, 0]])
    evaluation_selections("evaluation_bad_box", [[0, 1, 3]])
    evaluation_selections("evaluation_bad_batch", [[1, 0, 0]])
    evaluation_selections("evaluation_negative", [[0, -1, 0]])
    evaluation_selections("evaluation_nan", [[0, math.nan, 0]])
    evaluation_selections("evaluation_two_values", [[0, 1]])
    evaluation_failing()
    corner_scores("corner_scores")
    corner_scores("corner_scores_five", box_shape=(1, 4, 1, 5))
    corner_scores("corner_scores_short", score_shape=(1, 3, 2))

    def row(objectness):
        return [0.5, 0.5, 0.0, 0.0, objectness, 0.5, 0.8]

    stride_rows("stride_rows_640", 640,
                {0: row(0.9), 6399: row(0.85), 6400: row(0.8), 7999: row(0.75),
                 8000: row(0.7), 8399: row(0.65)})
    stride_rows("stride_rows_64", 64,
                {63: row(0.9), 64: row(0.85), 79: row(0.8), 80: row(0.75), 83: row(0.7)})
    stride_rows("stride_rows_wide", 64, {0: [0.5] * 8}, columns=8)

    boxes = [[[0.1, 0.1, 0.4, 0.4], [0.42, 0.38, 0.12, 0.12], [0.5, 0.5, 0.9, 0.8]]]
    scores = [[[0.1, 0.7, 0.2], [0.0, 0.6, 0.65], [0.05, 0.1, 0.9]]]
    background_scores("background_scores", scores, boxes)
    background_scores("background_only", [[[0.9], [0.8], [0.7]]], boxes)
    background_scores("background_three_values", scores, [[b[:3] for b in boxes[0]]])
    background_scores("background_short", [scores[0][:2]], boxes)
    interleaved_background()
    # Row 1 of a 4 x 4 input: inside the image that a letterbox places in rows 1-2.
    input_slices("corner_from_input", [1, 3, 4, 4], 4, 20, [1, 1, 1, 4], [1, 1, 2])
    input_slices("background_from_input", [1, 3, 2, 2], 0, 4, [1, 1, 4], [1, 1, 2])


if __name__ == "__main__":
    main()
