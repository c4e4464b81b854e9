#!/usr/bin/python3
"""Writes the small ONNX models that the fusion pass tests build with fusion on and
off, under tests/data/onnx/reduce_act_fusion/:

    ug_*.onnx   Unsqueeze followed by Gather
    ra_*.onnx   a reduction with keepdims 0 followed by Unsqueeze
    l1_*.onnx   Abs followed by ReduceSum
    sw_*.onnx   x * Sigmoid(x)
    mi_*.onnx   x * Tanh(Softplus(x))

Every model has one float32 input "x" of shape [2, 3, 4]. Its first layer "pre" adds
a constant, so that the patterns start at a layer rather than at the graph input
(except where a case is about the graph input). The tests compare the outputs of the
two builds, so no expected values are stored.

Run it again after changing it; the outputs are committed. Needs the onnx and numpy
Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "reduce_act_fusion")
SHAPE = [2, 3, 4]


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def node(op, inputs, outputs, name=None, **attributes):
    return helper.make_node(op, inputs, outputs, name=name or outputs[0], **attributes)


def save(name, opset, nodes, outputs, initializers=(), pre=True):
    """outputs: names of the graph outputs (element type float unless listed in
    INT_OUTPUTS)."""
    inits = list(initializers)
    body = list(nodes)
    if pre:
        inits.append(const("bias", [0.25, -0.5, 0.75, -1.0], np.float32))
        body.insert(0, node("Add", ["x_in", "bias"], ["x"], name="pre"))
        input_name = "x_in"
    else:
        input_name = "x"
    graph = helper.make_graph(
        body, name,
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info(o, TensorProto.INT64 if o in INT_OUTPUTS
                                       else TensorProto.FLOAT, None) for o in outputs],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    # No checker: outputs are declared without shapes.
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


INT_OUTPUTS = {"y_arg"}


def post(src, out="y"):
    """A reader after the pattern: the fused layer's output keeps a reader."""
    return node("Mul", [src, "two"], [out], name="post")


TWO = const("two", 2.0, np.float32)


# Shape-derived values: folded as constants for the current input shape, but
# computed again when the input shape changes.
def shape_scalar(value_minus_batch, out):
    """A scalar int64 equal to dim0(x) - c, derived from x's shape."""
    return [
        node("Shape", ["x"], [out + "_shape"]),
        node("Gather", [out + "_shape", "zero_i"], [out + "_dim0"], axis=0),
        node("Sub", [out + "_dim0", out + "_c"], [out]),
    ], [const("zero_i", 0), const(out + "_c", value_minus_batch)]


def shape_vector(offset, out):
    """A [1] int64 equal to [dim0(x) - offset], derived from x's shape."""
    return [
        node("Shape", ["x"], [out + "_shape"]),
        node("Slice", [out + "_shape", "s0", "s1"], [out + "_dim0"]),
        node("Sub", [out + "_dim0", out + "_c"], [out]),
    ], [const("s0", [0]), const("s1", [1]), const(out + "_c", [offset])]


def unsqueeze_gather():
    def ug(name, unsqueeze_axes, gather_axis, index, outputs=("y",), extra=(), opset=11,
           with_post=True, extra_inits=()):
        nodes = [node("Unsqueeze", ["x"], ["u"], axes=list(unsqueeze_axes)),
                 node("Gather", ["u", "idx"], ["g"], axis=gather_axis)]
        inits = [const("idx", index), TWO] + list(extra_inits)
        if with_post:
            nodes.append(post("g"))
        save(name, opset, nodes + list(extra), list(outputs), inits)

    ug("ug_axis1_index0", [1], 1, 0)
    ug("ug_index_neg1", [1], 1, -1)
    ug("ug_neg_axes", [-1], -1, 0)
    ug("ug_index_shape1", [1], 1, [0])
    ug("ug_gather_axis2", [1], 2, 0)
    ug("ug_two_axes", [1, 2], 1, 0)
    ug("ug_axis_written_differently", [-1], 3, 0)
    ug("ug_gather_output", [1], 1, 0, outputs=("g",), with_post=False)
    ug("ug_x_and_gather_outputs", [1], 1, 0, outputs=("x", "g"), with_post=False)
    ug("ug_x_output", [1], 1, 0, outputs=("x", "y"))
    ug("ug_unsqueeze_two_readers", [1], 1, 0, outputs=("y", "v"),
       extra=[node("Relu", ["u"], ["v"])])
    # Index 0 computed from the input shape: dim0(x) - 2.
    shape_nodes, shape_inits = shape_scalar(2, "idx_s")
    save("ug_index_from_shape", 11,
         shape_nodes + [node("Unsqueeze", ["x"], ["u"], axes=[1]),
                        node("Gather", ["u", "idx_s"], ["g"], axis=1), post("g")],
         ["y"], shape_inits + [TWO])
    save("ug_unsqueeze_axes_input", 13,
         [node("Unsqueeze", ["x", "ax"], ["u"]), node("Gather", ["u", "idx"], ["g"], axis=1),
          post("g")],
         ["y"], [const("ax", [1]), const("idx", 0), TWO])


def reduce_any():
    def ra(name, op, reduce_attrs, unsqueeze_axes, opset=11, outputs=("y",), extra=(),
           out="y"):
        nodes = [node(op, ["x"], ["r"], name="red", **reduce_attrs),
                 node("Unsqueeze", ["r"], ["u"], axes=list(unsqueeze_axes)), post("u", out)]
        save(name, opset, nodes + list(extra), list(outputs), [TWO])

    ra("ra_sum", "ReduceSum", {"axes": [1], "keepdims": 0}, [1])
    ra("ra_max_neg", "ReduceMax", {"axes": [-1], "keepdims": 0}, [-1])
    ra("ra_max_same_dim_written_differently", "ReduceMax", {"axes": [2], "keepdims": 0}, [-1])
    ra("ra_axes_order", "ReduceMin", {"axes": [1, 2], "keepdims": 0}, [2, 1])
    ra("ra_two_axes", "ReduceLogSumExp", {"axes": [0, 2], "keepdims": 0}, [0, 2])
    ra("ra_keepdims1", "ReduceSum", {"axes": [1], "keepdims": 1}, [1])
    # 1 and -2 name the same axis of the rank-3 input, two axes of the rank-4 output.
    ra("ra_axis_named_twice", "ReduceSum", {"axes": [1, -2], "keepdims": 0}, [1, -2])
    ra("ra_reduce_all", "ReduceMean", {"keepdims": 0}, [0, 1, 2])
    ra("ra_unsqueeze_output", "ReduceL2", {"axes": [1], "keepdims": 0}, [1],
       outputs=("u",))
    ra("ra_reduced_two_readers", "ReduceSum", {"axes": [1], "keepdims": 0}, [1],
       outputs=("y", "v"), extra=[node("Relu", ["r"], ["v"])])
    ra("ra_reduced_output", "ReduceSum", {"axes": [1], "keepdims": 0}, [1],
       outputs=("y", "r"))
    save("ra_argmax", 12,
         [node("ArgMax", ["x"], ["r"], name="red", axis=1, keepdims=0, select_last_index=1),
          node("Unsqueeze", ["r"], ["y_arg"], axes=[1])],
         ["y_arg"])
    # Opset 13: ReduceMean keeps its axes attribute, Unsqueeze takes an axes input.
    save("ra_attr_axes_and_const_input", 13,
         [node("ReduceMean", ["x"], ["r"], name="red", axes=[1], keepdims=0),
          node("Unsqueeze", ["r", "ax_u"], ["u"]), post("u")],
         ["y"], [const("ax_u", [1]), TWO])
    save("ra_attr_axes_and_other_input", 13,
         [node("ReduceMean", ["x"], ["r"], name="red", axes=[1], keepdims=0),
          node("Unsqueeze", ["r", "ax_u"], ["u"]), post("u")],
         ["y"], [const("ax_u", [2]), TWO])
    shape_nodes, shape_inits = shape_vector(1, "ax_s")
    save("ra_unsqueeze_axes_from_shape", 13,
         shape_nodes + [node("ReduceMean", ["x"], ["r"], name="red", axes=[1], keepdims=0),
                        node("Unsqueeze", ["r", "ax_s"], ["u"]), post("u")],
         ["y"], shape_inits + [TWO])
    # Opset 18: both take axes inputs.
    save("ra_both_inputs", 18,
         [node("ReduceMean", ["x", "ax_r"], ["r"], name="red", keepdims=0),
          node("Unsqueeze", ["r", "ax_u"], ["u"]), post("u")],
         ["y"], [const("ax_r", [1]), const("ax_u", [1]), TWO])
    save("ra_both_inputs_shared", 13,
         [node("ReduceSum", ["x", "ax"], ["r"], name="red", keepdims=0),
          node("Unsqueeze", ["r", "ax"], ["u"]), post("u")],
         ["y"], [const("ax", [-1]), TWO])
    save("ra_both_inputs_differ", 18,
         [node("ReduceMean", ["x", "ax_r"], ["r"], name="red", keepdims=0),
          node("Unsqueeze", ["r", "ax_u"], ["u"]), post("u")],
         ["y"], [const("ax_r", [1]), const("ax_u", [-2]), TWO])


def reduce_l1():
    def l1(name, opset, sum_inputs, sum_attrs, outputs=("y",), extra=(), inits=(),
           first="Abs", reduce_op="ReduceSum", with_post=True):
        nodes = [node(first, ["x"], ["a"], name="abs"),
                 node(reduce_op, ["a"] + list(sum_inputs), ["s"], name="sum", **sum_attrs)]
        if with_post:
            nodes.append(post("s"))
        save(name, opset, nodes + list(extra), list(outputs), [TWO] + list(inits))

    l1("l1_opset11", 11, [], {"axes": [1], "keepdims": 1})
    l1("l1_keepdims0", 11, [], {"axes": [0, 2], "keepdims": 0})
    l1("l1_opset13_const_axes", 13, ["ax"], {"keepdims": 1}, inits=[const("ax", [1])])
    l1("l1_opset13_no_axes", 13, [], {"keepdims": 0})
    l1("l1_opset13_noop_no_axes", 13, [], {"keepdims": 1, "noop_with_empty_axes": 1})
    l1("l1_opset13_noop_const_axes", 13, ["ax"], {"keepdims": 1, "noop_with_empty_axes": 1},
       inits=[const("ax", [-1])])
    l1("l1_opset18_const_axes", 18, ["ax"], {"keepdims": 1}, inits=[const("ax", [2])])
    l1("l1_opset18_noop_const_axes", 18, ["ax"], {"keepdims": 0, "noop_with_empty_axes": 1},
       inits=[const("ax", [2])])
    shape_nodes, shape_inits = shape_vector(1, "ax_s")
    l1("l1_opset13_axes_from_shape", 13, ["ax_s"], {"keepdims": 1}, extra=shape_nodes,
       inits=shape_inits)
    l1("l1_sum_output", 11, [], {"axes": [1], "keepdims": 1}, outputs=("s",), with_post=False)
    l1("l1_abs_two_readers", 11, [], {"axes": [1], "keepdims": 1}, outputs=("y", "v"),
       extra=[node("Relu", ["a"], ["v"])])
    l1("l1_abs_output", 11, [], {"axes": [1], "keepdims": 1}, outputs=("y", "a"))
    l1("l1_neg", 11, [], {"axes": [1], "keepdims": 1}, first="Neg")
    l1("l1_mean", 11, [], {"axes": [1], "keepdims": 1}, reduce_op="ReduceMean")


def swish():
    def sw(name, mul_inputs, sigmoid_input="x", outputs=("y",), extra=(), pre=True):
        nodes = [node("Sigmoid", [sigmoid_input], ["sg"], name="sig"),
                 node("Mul", mul_inputs, ["m"], name="mul"), post("m")]
        save(name, 13, list(extra) + nodes, list(outputs), [TWO, const("k", 1.702, np.float32)],
             pre=pre)

    sw("sw_x_times_sigmoid", ["x", "sg"])
    sw("sw_sigmoid_times_x", ["sg", "x"])
    sw("sw_x_third_reader", ["x", "sg"], outputs=("y", "v"), extra=[node("Relu", ["x"], ["v"])])
    sw("sw_sigmoid_two_readers", ["x", "sg"], outputs=("y", "v"),
       extra=[node("Relu", ["sg"], ["v"])])
    sw("sw_sigmoid_output", ["x", "sg"], outputs=("y", "sg"))
    sw("sw_other_factor", ["v", "sg"], extra=[node("Relu", ["x"], ["v"])])
    sw("sw_scaled_sigmoid", ["x", "sg"], sigmoid_input="xk",
       extra=[node("Mul", ["x", "k"], ["xk"], name="scale")])
    sw("sw_graph_input", ["x", "sg"], pre=False)
    # A model layer already has the fused layer's name.
    sw("sw_name_taken", ["x", "sg"], outputs=("y", "swish_fused_m"),
       extra=[node("Relu", ["x"], ["swish_fused_m"])])


def mish():
    def mi(name, mul_inputs, softplus_input="x", outputs=("y",), extra=(), opset=13):
        nodes = [node("Softplus", [softplus_input], ["sp"], name="softplus"),
                 node("Tanh", ["sp"], ["t"], name="tanh"),
                 node("Mul", mul_inputs, ["m"], name="mul"), post("m")]
        save(name, opset, list(extra) + nodes, list(outputs), [TWO])

    mi("mi_x_times_tanh", ["x", "t"])
    mi("mi_tanh_times_x", ["t", "x"])
    mi("mi_x_third_reader", ["x", "t"], outputs=("y", "v"), extra=[node("Relu", ["x"], ["v"])])
    mi("mi_softplus_two_readers", ["x", "t"], outputs=("y", "v"),
       extra=[node("Relu", ["sp"], ["v"])])
    mi("mi_tanh_two_readers", ["x", "t"], outputs=("y", "v"),
       extra=[node("Relu", ["t"], ["v"])])
    mi("mi_softplus_output", ["x", "t"], outputs=("y", "sp"))
    mi("mi_tanh_output", ["x", "t"], outputs=("y", "t"))
    mi("mi_other_input", ["x", "t"], softplus_input="v", extra=[node("Relu", ["x"], ["v"])])
    save("mi_onnx_mish", 18, [node("Mish", ["x"], ["m"], name="mish"), post("m")], ["y"], [TWO])


def main():
    os.makedirs(OUT, exist_ok=True)
    for stale in os.listdir(OUT):
        if stale.endswith(".onnx"):
            os.remove(os.path.join(OUT, stale))
    unsqueeze_gather()
    reduce_any()
    reduce_l1()
    swish()
    mish()


if __name__ == "__main__":
    main()
