#!/usr/bin/python3
"""Writes the small ONNX models that the graph builder tests read, under
tests/data/onnx/builder/. Run it again after changing it; the outputs are committed.

The op types TestAdd and TestHolder are served by builders that the tests register.

Needs the onnx and numpy Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "builder")


def save(model, name):
    onnx.save(model, os.path.join(OUT, name))


def opsets(version=13):
    # The default domain sorts before "ai.onnx.ml", so the builder takes 13.
    return [helper.make_opsetid("ai.onnx.ml", 2), helper.make_opsetid("", version)]


def identity():
    """Input X [1,3,2,2], no nodes, output X."""
    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 3, 2, 2])
    graph = helper.make_graph([], "identity", [x], [x])
    return helper.make_model(graph, opset_imports=opsets())


def constants():
    """Initializers of several kinds (one without elements), an initializer listed as an
    input, Constant nodes of every form, and inputs whose dims are symbolic or -1."""
    inits = [
        numpy_helper.from_array(np.array([[1.5, -2.0], [3.25, 4.0]], dtype=np.float32),
                                "f32_raw"),
        numpy_helper.from_array(np.array([1.0, -2.0, 0.5], dtype=np.float16), "f16_raw"),
        helper.make_tensor("i64_field", TensorProto.INT64, [3], [-1, 5, 7]),
        numpy_helper.from_array(np.array(3.0, dtype=np.float32), "scalar"),
        numpy_helper.from_array(np.array([8.0, 9.0], dtype=np.float32), "w_in"),
        numpy_helper.from_array(np.zeros([0], dtype=np.float32), "empty_init"),
    ]
    nodes = [
        helper.make_node("Constant", [], ["c_float"], value_float=2.5),
        helper.make_node("Constant", [], ["c_int"], value_int=3),
        helper.make_node("Constant", [], ["c_value"],
                         value=numpy_helper.from_array(np.array([6.0, 7.0], dtype=np.float32))),
        helper.make_node("Constant", [], ["c_sparse"], sparse_value=helper.make_sparse_tensor(
            numpy_helper.from_array(np.array([5.0, 7.0], dtype=np.float32), "sv"),
            numpy_helper.from_array(np.array([1, 4], dtype=np.int64), "si"), [2, 3])),
        helper.make_node("Constant", [], ["c_sparse2d"], sparse_value=helper.make_sparse_tensor(
            numpy_helper.from_array(np.array([5.0, 7.0], dtype=np.float32), "sv2"),
            numpy_helper.from_array(np.array([[0, 1], [1, 2]], dtype=np.int64), "si2"), [2, 3])),
        helper.make_node("Constant", [], ["c_empty"],
                         value=numpy_helper.from_array(np.zeros([2, 0], dtype=np.float32))),
    ]
    inputs = [
        helper.make_tensor_value_info("data", TensorProto.FLOAT, ["N", 3]),
        helper.make_tensor_value_info("w_in", TensorProto.FLOAT, [2]),
        helper.make_tensor_value_info("neg", TensorProto.INT64, [-1, 4]),
    ]
    outputs = [helper.make_tensor_value_info("c_float", TensorProto.FLOAT, [])]
    graph = helper.make_graph(nodes, "constants", inputs, outputs, initializer=inits)
    return helper.make_model(graph, opset_imports=opsets())


def sequence_input():
    seq = helper.make_tensor_sequence_value_info("s", TensorProto.FLOAT, [2])
    graph = helper.make_graph([], "sequence_input", [seq], [seq])
    return helper.make_model(graph, opset_imports=opsets())


def missing_shape():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, None)
    graph = helper.make_graph([], "missing_shape", [x], [x])
    return helper.make_model(graph, opset_imports=opsets())


def unknown_op():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
    graph = helper.make_graph([helper.make_node("FooBar", ["x"], ["y"])], "unknown_op", [x], [y])
    return helper.make_model(graph, opset_imports=opsets())


def two_unknown_ops():
    """Two nodes of op types no builder takes, between a supported one."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
    nodes = [helper.make_node("FooBar", ["x"], ["a"], name="first_unknown"),
             helper.make_node("Relu", ["a"], ["b"], name="relu"),
             helper.make_node("BazQux", ["b"], ["y"], name="second_unknown")]
    graph = helper.make_graph(nodes, "two_unknown_ops", [x], [y])
    return helper.make_model(graph, opset_imports=opsets())


def add():
    """y = TestAdd(x, w) with the initializer w = [10, 20]."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
    w = numpy_helper.from_array(np.array([10.0, 20.0], dtype=np.float32), "w")
    graph = helper.make_graph([helper.make_node("TestAdd", ["x", "w"], ["y"])], "add", [x], [y],
                              initializer=[w])
    return helper.make_model(graph, opset_imports=opsets())


def mul_one():
    """y = Mul(Add(x, w), one) with w = [10, 20] and one = [1]: a multiplication that
    fusion can drop."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
    w = numpy_helper.from_array(np.array([10.0, 20.0], dtype=np.float32), "w")
    one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
    nodes = [helper.make_node("Add", ["x", "w"], ["s"], name="add"),
             helper.make_node("Mul", ["s", "one"], ["y"], name="mul")]
    graph = helper.make_graph(nodes, "mul_one", [x], [y], initializer=[w, one])
    return helper.make_model(graph, opset_imports=opsets())


def weights():
    """Only an initializer w = [1, 2]: the weights of a description given as text."""
    w = numpy_helper.from_array(np.array([1.0, 2.0], dtype=np.float32), "w")
    graph = helper.make_graph([], "weights", [], [], initializer=[w])
    return helper.make_model(graph, opset_imports=opsets())


def subgraph():
    """A TestHolder node whose body reads outer_x, a value of the enclosing graph only."""
    inner_y = helper.make_tensor_value_info("inner_y", TensorProto.FLOAT, [2])
    body = helper.make_graph([helper.make_node("TestAdd", ["outer_x"], ["inner_y"])], "body", [],
                             [inner_y])
    outer_x = helper.make_tensor_value_info("outer_x", TensorProto.FLOAT, [2])
    out = helper.make_tensor_value_info("holder_out", TensorProto.FLOAT, [2])
    holder = helper.make_node("TestHolder", [], ["holder_out"], body=body)
    graph = helper.make_graph([holder], "subgraph", [outer_x], [out])
    return helper.make_model(graph, opset_imports=opsets())


def sparse_out_of_range():
    """A sparse constant whose index lies outside its dense shape."""
    node = helper.make_node("Constant", [], ["c"], sparse_value=helper.make_sparse_tensor(
        numpy_helper.from_array(np.array([1.0], dtype=np.float32), "v"),
        numpy_helper.from_array(np.array([6], dtype=np.int64), "i"), [2, 3]))
    c = helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, 3])
    graph = helper.make_graph([node], "sparse_out_of_range", [], [c])
    return helper.make_model(graph, opset_imports=opsets())


def dangling_output():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
    z = helper.make_tensor_value_info("z", TensorProto.FLOAT, [2])
    graph = helper.make_graph([], "dangling_output", [x], [z])
    return helper.make_model(graph, opset_imports=opsets())


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, make in (("identity", identity), ("constants", constants),
                       ("sequence_input", sequence_input), ("missing_shape", missing_shape),
                       ("unknown_op", unknown_op), ("two_unknown_ops", two_unknown_ops), ("add", add), ("mul_one", mul_one), ("weights", weights),
                       ("subgraph", subgraph), ("dangling_output", dangling_output),
                       ("sparse_out_of_range", sparse_out_of_range)):
        save(make(), name + ".onnx")


if __name__ == "__main__":
    main()
