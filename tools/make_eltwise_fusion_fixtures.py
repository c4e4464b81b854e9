#!/usr/bin/python3
"""Writes the small ONNX models that the cast and element-wise fusion tests read,
under tests/data/onnx/eltwise_fusion/<case>.onnx. Every model reads the float32
input "x" [1, 3, 4, 4] (one also a second input) and most start with the layer
"head" = Neg(x), so that the pattern under test has a producing layer. Every node
writes one blob named like the node (the graph builder names a layer after its
first output). The tests run each model with fusion on and off and compare. Run it
again after changing it; the outputs are committed.

Needs the onnx and numpy Python packages (Debian: python3-onnx, python3-numpy)."""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "eltwise_fusion")
SHAPE = [1, 3, 4, 4]
F32, F16, I32 = TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.INT32


def node(op, inputs, name, **attrs):
    """A node writing one blob named like the node, so the layer has that name too."""
    return helper.make_node(op, inputs, [name], name=name, **attrs)


def head():
    return node("Neg", ["x"], "head")


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def write(case, nodes, outputs, inits=(), inputs=(("x", SHAPE),), check=True):
    """outputs: (name, elem type, shape) triples; inputs: (name, shape), float32.
    The checker does not know the tests' own op types (check False)."""
    graph = helper.make_graph(
        nodes, case,
        [helper.make_tensor_value_info(n, F32, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs],
        initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    if check:
        onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, case + ".onnx"))


def out(name="tail", dtype=F32, shape=None):
    return (name, dtype, SHAPE if shape is None else shape)


def cast(src, name, to):
    return node("Cast", [src], name, to=to)


def holder(blob):
    """A layer "holder" of the tests' FusionTestHolder type, holding a sub-graph that
    reads the enclosing blob: Neg(blob)."""
    body = helper.make_graph([node("Neg", [blob], "body_out")], "body", [],
                             [helper.make_tensor_value_info("body_out", F32, SHAPE)])
    return node("FusionTestHolder", [], "holder", body=body)


def casts():
    # Cast chains: head -> c1 -> c2 -> tail (Cast to float32).
    write("nc_f32", [head(), cast("head", "c1", F32), cast("c1", "c2", F16),
                     cast("c2", "tail", F32)], [out()])
    half_chain = [head(), cast("head", "half", F16), cast("half", "c1", F32),
                  cast("c1", "c2", F16)]
    write("nc_f16", half_chain + [cast("c2", "tail", F32)], [out()])
    write("nc_reverse", [head(), cast("head", "c1", F16), cast("c1", "c2", F32),
                         node("Neg", ["c2"], "tail")], [out()])
    write("nc_shared_first", half_chain + [cast("c2", "tail", F32), node("Neg", ["c1"], "side")],
          [out(), out("side")])
    write("nc_first_output", half_chain + [cast("c2", "tail", F32)], [out(), out("c1")])
    write("nc_second_output", half_chain, [out("c2", F16)])
    write("nc_second_two_readers",
          half_chain + [cast("c2", "tail", F32), cast("c2", "tail2", F32)],
          [out(), out("tail2")])
    write("nc_castlike", [head(), cast("head", "half", F16),
                          node("CastLike", ["half", "like"], "c1"),
                          cast("c1", "c2", F16), cast("c2", "tail", F32)], [out()],
          [const("like", [1.0])])
    write("nc_int", [head(), cast("head", "int", I32), cast("int", "c1", F32),
                     cast("c1", "c2", F16), cast("c2", "tail", F32)], [out()])

    # A single Cast "c" between head and its readers.
    write("uc_same", [head(), cast("head", "c", F32), node("Neg", ["c"], "tail")], [out()])
    write("uc_self_mul", [head(), cast("head", "c", F32), node("Mul", ["c", "c"], "square")],
          [out("square")])
    write("uc_other_type", [head(), cast("head", "c", F16), cast("c", "tail", F32)], [out()])
    write("uc_output", [head(), cast("head", "c", F32)], [out("c")])
    write("uc_two_readers", [head(), cast("head", "c", F32), node("Neg", ["c"], "tail"),
                             node("Neg", ["c"], "tail2")], [out(), out("tail2")])
    # The reader holds a sub-graph that reads the Cast's output.
    write("uc_holder_reader", [head(), cast("head", "c", F32), holder("c")], [out("holder")],
          check=False)
    write("uc_graph_input", [cast("x", "c", F32), node("Neg", ["c"], "tail")], [out()])


def powers():
    def pow_case(case, exponent, base="head", tail=True, extra=(), outputs=None,
                 inputs=(("x", SHAPE),), inits=None):
        nodes = ([head()] if base == "head" else []) + [node("Pow", [base, "e"], "pow")]
        if tail:
            nodes.append(node("Neg", ["pow"], "tail"))
        nodes += list(extra)
        if inits is None:
            inits = [const("e", exponent)]
        write(case, nodes, outputs or [out() if tail else out("pow")], inits, inputs)

    pow_case("pm_two", 2.0)
    pow_case("pm_output", 2.0, tail=False)
    pow_case("pm_near", 2.000005)
    pow_case("pm_three", 3.0)
    pow_case("pm_half", 0.5)
    pow_case("pm_vector", [2.0, 2.0, 2.0, 2.0])
    pow_case("pm_graph_input", 2.0, base="x")
    pow_case("pm_runtime_exponent", None, inits=[], inputs=(("x", SHAPE), ("e", [1])))
    pow_case("pm_shared_exponent", 2.0, extra=[node("Add", ["head", "e"], "plus_two")],
             outputs=[out(), out("plus_two")])
    # A model layer already has the name the Mul would get.
    pow_case("pm_name_taken", 2.0, extra=[node("Neg", ["head"], "mul_replaced_pow")],
             outputs=[out(), out("mul_replaced_pow")])


def same_inputs():
    c = const("c", [0.5, -1.5, 2.0, 3.0])
    c2 = const("c2", [0.5, -1.5, 2.0, 3.0])
    negs = [node("Neg", ["a1"], "n1"), node("Neg", ["a2"], "n2")]
    n_outputs = [out("n1"), out("n2")]

    def pair(case, first, second, extra=negs, outputs=n_outputs, inits=(c,)):
        """first, second: (op, inputs) of the layers a1 and a2."""
        nodes = [head(), node(first[0], first[1], "a1"), node(second[0], second[1], "a2")]
        write(case, nodes + list(extra), outputs, inits)

    pair("si_add", ("Add", ["head", "c"]), ("Add", ["head", "c"]))
    pair("si_add_swapped", ("Add", ["head", "c"]), ("Add", ["c", "head"]))
    pair("si_sub", ("Sub", ["head", "c"]), ("Sub", ["head", "c"]))
    pair("si_sub_swapped", ("Sub", ["head", "c"]), ("Sub", ["c", "head"]))
    pair("si_max_swapped", ("Max", ["head", "c"]), ("Max", ["c", "head"]))
    pair("si_distinct_constants", ("Add", ["head", "c"]), ("Add", ["head", "c2"]),
         inits=(c, c2))
    pair("si_add_mul", ("Add", ["head", "c"]), ("Mul", ["head", "c"]))
    # The duplicate (a2, sorting last) writes a graph output: a2 stays instead.
    pair("si_output", ("Add", ["head", "c"]), ("Add", ["head", "c"]), negs[:1],
         [out("n1"), out("a2")])
    pair("si_both_outputs", ("Add", ["head", "c"]), ("Add", ["head", "c"]), (),
         [out("a1"), out("a2")])
    # A reader that takes the duplicate's output twice.
    pair("si_double_reader", ("Add", ["head", "c"]), ("Add", ["head", "c"]),
         negs[:1] + [node("Mul", ["a2", "a2"], "square")], [out("n1"), out("square")])
    # A sub-graph reads a2's output: a2 stays and a1 goes instead.
    write("si_holder_reader", [head(), node("Add", ["head", "c"], "a1"),
                               node("Add", ["head", "c"], "a2"), negs[0], holder("a2")],
          [out("n1"), out("holder")], [c], check=False)
    write("si_three", [head()] + [node("Mul", ["head", "c"], n) for n in ("C", "A", "B")] +
          [node("Sum", ["A", "B", "C"], "sum")], [out("sum")], [c])


def useless():
    def case(name, op, operands, value, shape=(), head_shape=None, outputs=None):
        """e = op(operands) with "k" the constant of that value and shape, read by tail."""
        if head_shape is None:
            nodes = [head()]
            inits = []
        else:
            nodes = [node("Reshape", ["x", "hs"], "head")]
            inits = [const("hs", head_shape, np.int64)]
        nodes.append(node(op, operands, "e"))
        inits.append(const("k", np.full(shape, value, dtype=np.float32) if shape else value))
        if outputs is None:
            nodes.append(node("Neg", ["e"], "tail"))
        write(name, nodes, outputs or [out()], inits)

    case("ue_add_zero", "Add", ["head", "k"], 0.0)
    case("ue_zero_add", "Add", ["k", "head"], 0.0)
    case("ue_sub_zero", "Sub", ["head", "k"], 0.0)
    case("ue_mul_one", "Mul", ["head", "k"], 1.0)
    case("ue_one_mul", "Mul", ["k", "head"], 1.0)
    case("ue_div_one", "Div", ["head", "k"], 1.0)
    case("ue_pow_one", "Pow", ["head", "k"], 1.0)
    case("ue_add_channel_zeros", "Add", ["head", "k"], 0.0, shape=(1, 3, 1, 1))
    case("ue_add_negative_zero", "Add", ["head", "k"], -0.0)
    # Would widen [3, 4, 4] to [1, 3, 4, 4].
    case("ue_add_widening", "Add", ["head", "k"], 0.0, shape=(1, 3, 1, 1), head_shape=[3, 4, 4])
    case("ue_zero_sub", "Sub", ["k", "head"], 0.0)
    case("ue_one_div", "Div", ["k", "head"], 1.0)
    case("ue_one_pow", "Pow", ["k", "head"], 1.0)
    case("ue_mul_near_one", "Mul", ["head", "k"], 0.9999999)
    case("ue_add_subnormal", "Add", ["head", "k"], 1e-40)
    case("ue_max_zero", "Max", ["head", "k"], 0.0)
    case("ue_add_nan", "Add", ["head", "k"], float("nan"), shape=(1, 3, 1, 1))
    case("ue_output", "Add", ["head", "k"], 0.0, outputs=[out("e")])
    # Both the operand and the result are graph outputs.
    case("ue_both_outputs", "Add", ["head", "k"], 0.0, outputs=[out("head"), out("e")])
    # int32 operands: head -> int -> e = int + 0 (int32) -> tail (Cast to float32).
    write("ue_int_zero", [head(), cast("head", "int", I32), node("Add", ["int", "k"], "e"),
                          cast("e", "tail", F32)], [out()], [const("k", 0, np.int32)])
    # The same in int64 with the 0 from a Constant node.
    write("ue_int64_constant_node",
          [head(), cast("head", "int", TensorProto.INT64),
           helper.make_node("Constant", [], ["k"], value=const("kv", 0, np.int64)),
           node("Add", ["int", "k"], "e"), cast("e", "tail", F32)], [out()])
    # A sub-graph reads the result, or the operand (the result being a graph output).
    write("ue_holder_reads_result", [head(), node("Add", ["head", "k"], "e"),
                                     node("Neg", ["e"], "tail"), holder("e")],
          [out(), out("holder")], [const("k", 0.0)], check=False)
    write("ue_holder_reads_operand", [head(), node("Add", ["head", "k"], "e"), holder("head")],
          [out("e"), out("holder")], [const("k", 0.0)], check=False)
    write("ue_two_variables",
          [head(), node("Neg", ["head"], "head2"), node("Add", ["head", "head2"], "e"),
           node("Neg", ["e"], "tail")], [out()])


def min_max():
    def case(name, nodes, hi=6.0, lo=0.0, hi_shape=(), lo_shape=(), dtype=np.float32,
             outputs=None, with_head=True):
        def value(v, shape):
            return np.full(shape, v, dtype=dtype) if shape else np.array(v, dtype=dtype)
        inits = [numpy_helper.from_array(value(hi, hi_shape), "hi"),
                 numpy_helper.from_array(value(lo, lo_shape), "lo")]
        write(name, ([head()] if with_head else []) + nodes, outputs or [out("max")], inits)

    relu6 = [node("Min", ["head", "hi"], "min"), node("Max", ["min", "lo"], "max")]
    case("mm_relu6", relu6)
    case("mm_constants_first", [node("Min", ["hi", "head"], "min"),
                                node("Max", ["lo", "min"], "max")])
    case("mm_one_element_shapes", relu6, hi_shape=(1,), lo_shape=(1, 1))
    case("mm_narrow_bounds", relu6, hi=0.25, lo=-0.5)
    case("mm_max_first", [node("Max", ["head", "lo"], "max"), node("Min", ["max", "hi"], "min")],
         outputs=[out("min")])
    case("mm_vector_bound", relu6, hi_shape=(4,))
    case("mm_widening_bound", relu6, lo_shape=(1, 1, 1, 1, 1),
         outputs=[out("max", shape=[1, 1, 3, 4, 4])])
    case("mm_inverted", relu6, hi=1.0, lo=2.0)
    case("mm_min_read_twice", relu6 + [node("Neg", ["min"], "side")],
         outputs=[out("max"), out("side")])
    case("mm_min_output", relu6, outputs=[out("max"), out("min")])
    case("mm_graph_input", [node("Min", ["x", "hi"], "min"), node("Max", ["min", "lo"], "max")],
         with_head=False)
    case("mm_name_taken", relu6 + [node("Neg", ["head"], "max.fuser")],
         outputs=[out("max"), out("max.fuser")])
    case("mm_f16", [cast("head", "half", F16), node("Min", ["half", "hi"], "min"),
                    node("Max", ["min", "lo"], "max"), cast("max", "tail", F32)],
         dtype=np.float16, outputs=[out()])


def main():
    os.makedirs(OUT, exist_ok=True)
    casts()
    powers()
    same_inputs()
    useless()
    min_max()


if __name__ == "__main__":
    main()
