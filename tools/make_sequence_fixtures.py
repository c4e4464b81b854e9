#!/usr/bin/python3
"""Writes the sequence models that tests/core/graph/layer/sequence_fixtures_test.cpp reads,
under tests/data/onnx/sequence/, each with a text file of its graph inputs and expected
outputs:

    <name>.onnx   a small graph (opset 13) that builds sequences from tensors, works on
                  them and ends in tensors (the C interface feeds and reads tensors only)
    <name>.txt    one line per tensor: "input" or "output", its name, its ONNX data type,
                  its rank, its dims, then its values (9 significant digits)

Models named refuse_* have no .txt: the test expects them to be refused (out-of-range
positions, empty sequences, negative or zero chunk sizes, split lists that do not add
up, mixed element types).
Expected outputs come from numpy on the same data.

Run it again after changing it; the outputs are committed. Needs Debian's python3-onnx and
python3-numpy (/usr/bin/python3)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "sequence")
OPSET = 13
PRODUCER = "nodra tools/make_sequence_fixtures.py"
RNG = np.random.default_rng(56)


def rand(*dims):
    return RNG.uniform(-2.0, 2.0, dims).astype(np.float32)


def onnx_type(values):
    return TensorProto.INT64 if values.dtype.kind in "iu" else TensorProto.FLOAT


def write_model(name, nodes, inputs, outputs, initializers=None):
    """inputs: [(name, array)]; outputs: [(name, array or None)]; initializers: {name: array}."""
    graph_inputs = [helper.make_tensor_value_info(n, onnx_type(v), list(v.shape))
                    for n, v in inputs]
    graph_outputs = [helper.make_tensor_value_info(
        n, onnx_type(v) if v is not None else TensorProto.FLOAT, None) for n, v in outputs]
    inits = [numpy_helper.from_array(np.asarray(v), n)
             for n, v in (initializers or {}).items()]
    graph = helper.make_graph(nodes, name, graph_inputs, graph_outputs, inits)
    model = helper.make_model(graph, producer_name=PRODUCER,
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.save(model, os.path.join(OUT, name + ".onnx"))
    if all(v is not None for _, v in outputs):
        with open(os.path.join(OUT, name + ".txt"), "w") as out:
            for key, tensors in (("input", inputs), ("output", outputs)):
                for tensor_name, values in tensors:
                    values = np.asarray(values)
                    fields = [key, tensor_name, str(onnx_type(values)), str(values.ndim)]
                    fields += [str(v) for v in values.shape]
                    fields += ["%.9g" % v for v in values.ravel()]
                    out.write(" ".join(fields) + "\n")


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def i64(v):
    return np.array(v, dtype=np.int64)


def construct_cases():
    a, b, c, d = rand(2, 3), rand(2, 3), rand(2, 3), rand(2, 3)
    abc = [("a", a), ("b", b), ("c", c)]
    seq = node("SequenceConstruct", ["a", "b", "c"], ["s"])
    items = [a, b, c]

    # SequenceAt with a constant position.
    for tag, p in (("m1", -1), ("0", 0), ("last", 2)):
        write_model("at_" + tag, [seq, node("SequenceAt", ["s", "p"], ["y"])], abc,
                    [("y", items[p])], {"p": i64(p)})
    # A position that arrives as a graph input.
    write_model("at_position_input", [seq, node("SequenceAt", ["s", "p"], ["y"])],
                abc + [("p", i64([1]))], [("y", b)])
    # Elements of different shapes.
    e, f = rand(4), rand(1, 2)
    write_model("at_mixed_shapes",
                [node("SequenceConstruct", ["a", "e", "f"], ["s"]),
                 node("SequenceAt", ["s", "p"], ["y"]), node("SequenceAt", ["s", "q"], ["z"])],
                [("a", a), ("e", e), ("f", f)], [("y", e), ("z", f)],
                {"p": i64(1), "q": i64(-1)})

    def stacked(elements):
        return np.stack(elements, axis=0)

    view = [node("ConcatFromSequence", ["t"], ["y"], axis=0, new_axis=1),
            node("SequenceLength", ["t"], ["n"])]
    for tag, p in (("m1", -1), ("0", 0), ("default", None)):
        erase = node("SequenceErase", ["s", "p"] if p is not None else ["s"], ["t"])
        kept = list(items)
        del kept[p if p is not None else -1]
        write_model("erase_" + tag, [seq, erase] + view, abc,
                    [("y", stacked(kept)), ("n", i64(len(kept)))],
                    {"p": i64(p)} if p is not None else None)
    for tag, p in (("m1", -1), ("0", 0), ("end", 3), ("default", None)):
        insert = node("SequenceInsert", ["s", "d", "p"] if p is not None else ["s", "d"], ["t"])
        grown = list(items)
        grown.insert(3 if p is None else (p if p >= 0 else p + 3), d)
        write_model("insert_" + tag, [seq, insert] + view, abc + [("d", d)],
                    [("y", stacked(grown)), ("n", i64(len(grown)))],
                    {"p": i64(p)} if p is not None else None)
    # An empty sequence filled by inserts: append x, then put y in front.
    write_model("insert_into_empty",
                [node("SequenceEmpty", [], ["e"], dtype=TensorProto.FLOAT),
                 node("SequenceInsert", ["e", "a"], ["s1"]),
                 node("SequenceInsert", ["s1", "b", "p"], ["t"])] + view,
                [("a", a), ("b", b)], [("y", stacked([b, a])), ("n", i64(2))], {"p": i64(0)})
    # Elements wrapping initializers: the sequence layers fold at build time and the
    # initializers lose their own data, while the elements must keep it.
    k0, k1, x = rand(2, 3), rand(2, 3), rand(4, 3)
    write_model("construct_of_constants",
                [node("SequenceConstruct", ["k0", "k1"], ["t"]),
                 node("ConcatFromSequence", ["t"], ["c"], axis=0),
                 node("SplitToSequence", ["k0"], ["u"], axis=0),
                 node("SequenceAt", ["u", "p"], ["r"]),
                 node("Add", ["c", "x"], ["y"]), node("Add", ["r", "a"], ["z"])],
                [("x", x), ("a", a)],
                [("y", np.concatenate([k0, k1], 0) + x), ("z", k0[1:2] + a)],
                {"k0": k0, "k1": k1, "p": i64(1)})
    write_model("length",
                [node("SequenceEmpty", [], ["e"]), node("SequenceLength", ["e"], ["n0"]), seq,
                 node("SequenceLength", ["s"], ["n3"])],
                abc, [("n0", i64(0)), ("n3", i64(3))])


def split_concat_cases():
    x = rand(2, 6)
    write_model("split_scalar",
                [node("SplitToSequence", ["x", "k"], ["s"], axis=1),
                 node("SequenceAt", ["s", "p0"], ["y0"]), node("SequenceAt", ["s", "p1"], ["y1"]),
                 node("SequenceLength", ["s"], ["n"]),
                 node("ConcatFromSequence", ["s"], ["z"], axis=1)],
                [("x", x)], [("y0", x[:, :4]), ("y1", x[:, 4:]), ("n", i64(2)), ("z", x)],
                {"k": i64(4), "p0": i64(0), "p1": i64(1)})
    write_model("split_list",
                [node("SplitToSequence", ["x", "k"], ["s"], axis=1),
                 node("SequenceAt", ["s", "p0"], ["y0"]), node("SequenceAt", ["s", "p1"], ["y1"])],
                [("x", x)], [("y0", x[:, :1]), ("y1", x[:, 1:])],
                {"k": i64([1, 5]), "p0": i64(0), "p1": i64(1)})
    # A piece of extent 0 is an empty element, skipped when the pieces are joined.
    write_model("split_zero_entry",
                [node("SplitToSequence", ["x", "k"], ["s"], axis=1),
                 node("SequenceLength", ["s"], ["n"]),
                 node("ConcatFromSequence", ["s"], ["z"], axis=1)],
                [("x", x)], [("n", i64(3)), ("z", x)], {"k": i64([0, 6, 0])})
    x = rand(3, 4)
    write_model("split_keepdims",
                [node("SplitToSequence", ["x"], ["s"], axis=0),
                 node("SequenceAt", ["s", "p"], ["y"]), node("SequenceLength", ["s"], ["n"]),
                 node("ConcatFromSequence", ["s"], ["z"], axis=0)],
                [("x", x)], [("y", x[1:2]), ("n", i64(3)), ("z", x)], {"p": i64(1)})
    x = rand(2, 3, 4)
    write_model("split_no_keepdims",
                [node("SplitToSequence", ["x"], ["s"], axis=1, keepdims=0),
                 node("SequenceAt", ["s", "p"], ["y"]),
                 node("ConcatFromSequence", ["s"], ["z"], axis=1, new_axis=1)],
                [("x", x)], [("y", x[:, 2, :]), ("z", x)], {"p": i64(2)})
    x = rand(2, 3)
    write_model("split_negative_axis",
                [node("SplitToSequence", ["x"], ["s"], axis=-1),
                 node("SequenceLength", ["s"], ["n"]),
                 node("ConcatFromSequence", ["s"], ["z"], axis=-1)],
                [("x", x)], [("n", i64(3)), ("z", x)])

    a, b = rand(2, 3), rand(4, 3)
    write_model("concat_axis0",
                [node("SequenceConstruct", ["a", "b"], ["s"]),
                 node("ConcatFromSequence", ["s"], ["y"], axis=0)],
                [("a", a), ("b", b)], [("y", np.concatenate([a, b], 0))])
    a, b, c = rand(2, 3), rand(2, 3), rand(2, 3)
    for tag, axis in (("0", 0), ("2", 2), ("m1", -1)):
        write_model("concat_new_axis_" + tag,
                    [node("SequenceConstruct", ["a", "b", "c"], ["s"]),
                     node("ConcatFromSequence", ["s"], ["y"], axis=axis, new_axis=1)],
                    [("a", a), ("b", b), ("c", c)], [("y", np.stack([a, b, c], axis))])
    # An element without values adds nothing along the axis.
    a, b = rand(2, 3), rand(1, 3)
    write_model("concat_empty_element",
                [node("Slice", ["a", "zero", "zero", "zero"], ["e"]),
                 node("SequenceConstruct", ["a", "e", "b"], ["s"]),
                 node("ConcatFromSequence", ["s"], ["y"], axis=0)],
                [("a", a), ("b", b)], [("y", np.concatenate([a, b], 0))], {"zero": i64([0])})

    # The same pieces joined through a sequence and through Split and Concat, along
    # axis 1 (copied pieces) and axis 0 (pieces sharing the input's buffer), with
    # element-wise layers around them so that buffers are handed on between layers.
    x = rand(4, 6)
    r = np.maximum(x, 0)
    write_model("sequence_matches_split_concat",
                [node("Relu", ["x"], ["r"]),
                 node("SplitToSequence", ["r", "k1"], ["s1"], axis=1),
                 node("ConcatFromSequence", ["s1"], ["c1"], axis=1),
                 node("Split", ["r", "k1"], ["p0", "p1", "p2"], axis=1),
                 node("Concat", ["p0", "p1", "p2"], ["d1"], axis=1),
                 node("SplitToSequence", ["r", "k0"], ["s0"], axis=0),
                 node("ConcatFromSequence", ["s0"], ["c0"], axis=0),
                 node("Split", ["r", "k0"], ["q0", "q1"], axis=0),
                 node("Concat", ["q0", "q1"], ["d0"], axis=0),
                 node("Add", ["c1", "x"], ["y_seq1"]), node("Add", ["d1", "x"], ["y_ref1"]),
                 node("Add", ["c0", "x"], ["y_seq0"]), node("Add", ["d0", "x"], ["y_ref0"])],
                [("x", x)],
                [("y_seq1", r + x), ("y_ref1", r + x), ("y_seq0", r + x), ("y_ref0", r + x)],
                {"k1": i64([2, 1, 3]), "k0": i64([1, 3])})


def refusal_cases():
    a, b, c = rand(2, 3), rand(2, 3), rand(2, 3)
    abc = [("a", a), ("b", b), ("c", c)]
    seq = node("SequenceConstruct", ["a", "b", "c"], ["s"])
    empty = node("SequenceEmpty", [], ["s"])
    for tag, p in (("3", 3), ("m4", -4)):
        write_model("refuse_at_" + tag, [seq, node("SequenceAt", ["s", "p"], ["y"])], abc,
                    [("y", None)], {"p": i64(p)})
    for tag, p in (("3", 3), ("m4", -4)):
        write_model("refuse_erase_" + tag,
                    [seq, node("SequenceErase", ["s", "p"], ["t"]),
                     node("SequenceLength", ["t"], ["y"])], abc, [("y", None)], {"p": i64(p)})
    for tag, p in (("4", 4), ("m4", -4)):
        write_model("refuse_insert_" + tag,
                    [seq, node("SequenceInsert", ["s", "a", "p"], ["t"]),
                     node("SequenceLength", ["t"], ["y"])], abc, [("y", None)], {"p": i64(p)})
    write_model("refuse_at_empty",
                [empty, node("SequenceAt", ["s", "p"], ["t"]), node("Add", ["t", "a"], ["y"])],
                [("a", a)], [("y", None)], {"p": i64(0)})
    write_model("refuse_erase_empty",
                [empty, node("SequenceErase", ["s"], ["t"]),
                 node("SequenceInsert", ["t", "a"], ["u"]),
                 node("ConcatFromSequence", ["u"], ["y"], axis=0)],
                [("a", a)], [("y", None)])
    write_model("refuse_concat_empty",
                [empty, node("ConcatFromSequence", ["s"], ["t"], axis=0),
                 node("Add", ["t", "a"], ["y"])], [("a", a)], [("y", None)])
    x = rand(2, 6)
    for tag, k in (("sum", [2, 3]), ("zero", 0), ("negative", [-1, 7])):
        write_model("refuse_split_" + tag,
                    [node("SplitToSequence", ["x", "k"], ["s"], axis=1),
                     node("ConcatFromSequence", ["s"], ["y"], axis=1)],
                    [("x", x)], [("y", None)], {"k": i64(k)})
    write_model("refuse_construct_mixed_types",
                [node("SequenceConstruct", ["a", "k"], ["s"]),
                 node("SequenceLength", ["s"], ["y"])], [("a", a)], [("y", None)],
                {"k": i64([1, 2])})
    write_model("refuse_insert_mixed_types",
                [seq, node("SequenceInsert", ["s", "k"], ["t"]),
                 node("SequenceLength", ["t"], ["y"])], abc, [("y", None)], {"k": i64([1, 2])})


def main():
    os.makedirs(OUT, exist_ok=True)
    construct_cases()
    split_concat_cases()
    refusal_cases()


if __name__ == "__main__":
    main()
