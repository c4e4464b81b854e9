#!/usr/bin/python3
"""Writes the small ONNX models that the model-reader tests read, under
tests/data/onnx/. Run it again after changing it; the outputs are committed.

Needs the onnx and numpy Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx")


def sparse(values, indices, dims, name):
    return helper.make_sparse_tensor(
        numpy_helper.from_array(np.array(values, dtype=np.float32), name),
        numpy_helper.from_array(np.array(indices, dtype=np.int64), name + "_indices"),
        dims)


def branch(name, value):
    """A subgraph with one Constant node and one initializer."""
    const = helper.make_node("Constant", [], [name + "_out"], name=name + "_const",
                             value=numpy_helper.from_array(np.array([value], dtype=np.float32)))
    init = numpy_helper.from_array(np.array([value, value], dtype=np.float32), name + "_init")
    out = helper.make_tensor_value_info(name + "_out", TensorProto.FLOAT, [1])
    return helper.make_graph([const], name, [], [out], initializer=[init])


def model():
    """Constants of several kinds, typed initializers, attributes and an If node."""
    dense = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "dense")
    both = helper.make_node("Constant", [], ["both"], name="both_node")
    both.attribute.extend([helper.make_attribute("value", dense),
                           helper.make_attribute("sparse_value",
                                                 sparse([5.0, 7.0], [1, 4], [2, 3], "sp"))])
    fill = helper.make_node("ConstantOfShape", ["shape"], ["filled"], name="fill",
                            value=numpy_helper.from_array(np.array([2.5], dtype=np.float32)))
    attrs = helper.make_node("Custom", ["x", "y"], ["custom_out"], name="custom",
                             b_attr=3, a_attr=[1, -1, 5000000000], f_attr=0.25,
                             s_attr=b"text", strings_attr=[b"p", b"q"])
    cond = helper.make_node("If", ["cond"], ["if_out"], name="if_node",
                            then_branch=branch("then", 1.0), else_branch=branch("else", 2.0))
    inits = [
        numpy_helper.from_array(np.array([1.5, -2.0, 3.25], dtype=np.float32), "f32_raw"),
        helper.make_tensor("f32_field", TensorProto.FLOAT, [2], [0.5, -0.5]),
        helper.make_tensor("i64_field", TensorProto.INT64, [3], [-1, 2**40, 7]),
        numpy_helper.from_array(np.array([-3, 2**40], dtype=np.int64), "i64_raw"),
        numpy_helper.from_array(np.array([0, 200, 255], dtype=np.uint8), "u8_raw"),
        helper.make_tensor("i8_field", TensorProto.INT8, [2], [-1, 100]),
        numpy_helper.from_array(np.array([1.0, -2.0], dtype=np.float16), "f16_raw"),
        numpy_helper.from_array(np.array([0.1, -1e300], dtype=np.float64), "f64_raw"),
        helper.make_tensor("u64_field", TensorProto.UINT64, [2], [2**64 - 1, 3]),
        numpy_helper.from_array(np.array([4294967295, 1], dtype=np.uint32), "u32_raw"),
        helper.make_tensor("bf16_raw", TensorProto.BFLOAT16, [1], b"\x80\x3f", raw=True),
        numpy_helper.from_array(np.array(3.0, dtype=np.float32), "scalar"),
    ]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [0, 4])
    out = helper.make_tensor_value_info("custom_out", TensorProto.FLOAT, None)
    graph = helper.make_graph([both, fill, attrs, cond], "fixture", [x, y], [out],
                              initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("ai.onnx.ml", 2),
                                                   helper.make_opsetid("", 13)])


def external():
    """Two initializers whose data lie in external.bin, the second at an offset."""
    a = np.arange(16, dtype=np.float32)
    b = np.array([7, 8, 9], dtype=np.int64)
    with open(os.path.join(OUT, "external.bin"), "wb") as f:
        f.write(a.tobytes())
        f.write(b"\0" * 64)
        f.write(b.tobytes())
    tensors = []
    for name, arr, dtype, offset in (("ext_a", a, TensorProto.FLOAT, 0),
                                     ("ext_b", b, TensorProto.INT64, 64 + 64)):
        t = TensorProto()
        t.name = name
        t.data_type = dtype
        t.dims.extend(arr.shape)
        t.data_location = TensorProto.EXTERNAL
        for key, value in (("location", "external.bin"), ("offset", str(offset)),
                           ("length", str(arr.nbytes))):
            entry = t.external_data.add()
            entry.key = key
            entry.value = value
        tensors.append(t)
    graph = helper.make_graph([], "external", [], [], initializer=tensors)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    os.makedirs(OUT, exist_ok=True)
    onnx.save(model(), os.path.join(OUT, "model.onnx"))
    onnx.save(external(), os.path.join(OUT, "external.onnx"))


if __name__ == "__main__":
    main()
