#!/usr/bin/python3
"""Writes the small ONNX models that the matrix-product and layer-normalization
fusion tests read, under tests/data/onnx/matmul_fusion/. Each model has float32
graph inputs (fed with random values by the tests) and float32 initializers; the
tests build every model with the fusion passes on and off and compare the outputs,
then check which layers the passes left.

The graph builder names a layer after its first output, so the fused layers
are named after output blobs. Names start with the pass they exercise: tm_ (Transpose before MatMul), mul_
(scalar factor after a product or an Einsum), add_ (bias after a product), ln_ (layer
normalization written out), res_ (a residual added after a product), gemm_ and matmul_ (an
activation after a product). Run it
again after changing it; the outputs are committed. Needs the onnx and numpy Python packages (Debian: python3-onnx,
python3-numpy)."""

import os
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "matmul_fusion")


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def uniform(name, shape, low=-1.0, high=1.0):
    """Values seeded by the name and shape: a model's constants do not change when
    other models are added."""
    rng = np.random.default_rng(zlib.crc32(("%s %s" % (name, list(shape))).encode()))
    return rng.uniform(low, high, shape)


def rand(name, shape):
    return const(name, uniform(name, shape))


def save(name, nodes, inputs, outputs, initializers=(), opset=13):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outputs],
        list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def node(op, inputs, outputs, name=None, **attributes):
    return helper.make_node(op, inputs, outputs, name=name or outputs[0], **attributes)


# ---- Transpose in front of MatMul. Relu layers produce the operands: a Transpose
# that reads a graph input has no producing layer to start a match from.

def transpose_matmul():
    relu = [node("Relu", ["xi"], ["x"]), node("Relu", ["wi"], ["w"])]
    # B transposed: y = x [2,3,4] x transpose(w [5,4]).
    save("tm_b", relu + [node("Transpose", ["w"], ["wt"], perm=[1, 0]),
                         node("MatMul", ["x", "wt"], ["y"], name="mm")],
         [("xi", [2, 3, 4]), ("wi", [5, 4])], ["y"])
    # A transposed: y = transpose(x [2,4,3], [0,2,1]) x w [4,5].
    save("tm_a", relu + [node("Transpose", ["x"], ["xt"], perm=[0, 2, 1]),
                         node("MatMul", ["xt", "w"], ["y"], name="mm")],
         [("xi", [2, 4, 3]), ("wi", [4, 5])], ["y"])
    # Both transposed; the root feeds the Transpose of B.
    save("tm_both", relu + [node("Transpose", ["w"], ["wt"], perm=[0, 2, 1]),
                            node("Transpose", ["x"], ["xt"], perm=[1, 0, 2]),
                            node("MatMul", ["xt", "wt"], ["y"], name="mm")],
         [("xi", [3, 2, 4]), ("wi", [2, 5, 4])], ["y"])
    # A transposed, B the Transpose of a constant: the graph folds that Transpose into
    # a constant when it is built, and B is its result.
    save("tm_const_b", [node("Relu", ["xi"], ["x"]),
                        node("Transpose", ["x"], ["xt"], perm=[1, 0]),
                        node("Transpose", ["w"], ["wt"], perm=[1, 0]),
                        node("MatMul", ["xt", "wt"], ["y"], name="mm")],
         [("xi", [4, 3])], ["y"], [rand("w", [5, 4])])
    # Permutation (1,2,0): the last axis becomes the second-to-last; batches broadcast.
    save("tm_perm120", relu + [node("Transpose", ["x"], ["xt"], perm=[1, 2, 0]),
                               node("MatMul", ["xt", "w"], ["y"], name="mm")],
         [("xi", [4, 2, 3]), ("wi", [1, 4, 5])], ["y"])
    # One Transpose feeding both operands: x^T x (transpose of [3,4] is [4,3]).
    save("tm_same", [node("Relu", ["xi"], ["x"]),
                     node("Transpose", ["x"], ["xt"], perm=[1, 0]),
                     node("MatMul", ["xt", "x"], ["y"], name="mm")],
         [("xi", [3, 4])], ["y"])
    # Then a factor and a bias: one TransposeMatmul with scale 0.5 and three inputs.
    save("tm_mul_add", [node("Relu", ["xi"], ["x"]),
                        node("Transpose", ["x"], ["xt"], perm=[0, 2, 1]),
                        node("MatMul", ["xt", "w"], ["p"], name="mm"),
                        node("Mul", ["p", "half"], ["q"]),
                        node("Add", ["q", "bias"], ["y"])],
         [("xi", [2, 4, 3])], ["y"],
         [rand("w", [4, 5]), const("half", 0.5), rand("bias", [5])])
    # Transpose without perm: the axes reversed, here (1, 0).
    save("tm_default_perm", relu + [node("Transpose", ["w"], ["wt"]),
                                    node("MatMul", ["x", "wt"], ["y"], name="mm")],
         [("xi", [2, 3, 4]), ("wi", [5, 4])], ["y"])
    # Not fused: the last axis moves to the front.
    save("tm_perm201", relu + [node("Transpose", ["x"], ["xt"], perm=[2, 0, 1]),
                               node("MatMul", ["xt", "w"], ["y"], name="mm")],
         [("xi", [3, 4, 2]), ("wi", [2, 4, 5])], ["y"])
    # Not fused: the transposed tensor is also read by a second layer.
    save("tm_shared", relu + [node("Transpose", ["w"], ["wt"], perm=[1, 0]),
                              node("MatMul", ["x", "wt"], ["y"], name="mm"),
                              node("Neg", ["wt"], ["z"])],
         [("xi", [3, 4]), ("wi", [5, 4])], ["y", "z"])
    # Not fused: the transposed tensor is a graph output.
    save("tm_output", relu + [node("Transpose", ["w"], ["wt"], perm=[1, 0]),
                              node("MatMul", ["x", "wt"], ["y"], name="mm")],
         [("xi", [3, 4]), ("wi", [5, 4])], ["y", "wt"])
    # Not fused: the fused name is taken by another layer of the model.
    save("tm_name_taken", relu + [node("Transpose", ["w"], ["wt"], perm=[1, 0]),
                                  node("MatMul", ["x", "wt"], ["y"], name="mm"),
                                  node("Neg", ["y"], ["TransposeMatmul_fused_y"])],
         [("xi", [3, 4]), ("wi", [5, 4])], ["TransposeMatmul_fused_y"])


# ---- A constant scalar factor after a product.

def matmul_mul():
    head = [node("Relu", ["xi"], ["x"]), node("MatMul", ["x", "w"], ["p"], name="mm")]
    w = rand("w", [4, 5])
    xi = [("xi", [3, 4])]
    save("mul_scalar", head + [node("Mul", ["p", "c"], ["y"])], xi, ["y"],
         [w, const("c", 0.125)])
    save("mul_scalar_first", head + [node("Mul", ["c", "p"], ["y"])], xi, ["y"],
         [w, const("c", -3.0)])
    save("mul_div_one", head + [node("Div", ["p", "c"], ["y"])], xi, ["y"],
         [w, const("c", [8.0])])
    # Two steps on the same product: times 2, then divided by 4.
    save("mul_then_div", head + [node("Mul", ["p", "two"], ["q"]),
                                 node("Div", ["q", "four"], ["y"])], xi, ["y"],
         [w, const("two", 2.0), const("four", 4.0)])
    # Not fused: more than one element.
    save("mul_vector", head + [node("Mul", ["p", "c"], ["y"])], xi, ["y"],
         [w, const("c", [1.0, 2.0, 3.0, 4.0, 5.0])])
    # Not fused: the constant has more axes than the product (the result gains one).
    save("mul_widens", head + [node("Mul", ["p", "c"], ["y"])], xi, ["y"],
         [w, const("c", [[[2.0]]])])
    # Not fused: the product is the divisor.
    save("mul_divisor", head + [node("Div", ["c", "p"], ["y"])], xi, ["y"],
         [w, const("c", 8.0)])
    # Not fused: the product is also read by another layer.
    save("mul_shared", head + [node("Mul", ["p", "c"], ["y"]), node("Neg", ["p"], ["z"])],
         xi, ["y", "z"], [w, const("c", 0.5)])
    # Not fused: the product is a graph output.
    save("mul_output", head + [node("Mul", ["p", "c"], ["y"])], xi, ["y", "p"],
         [w, const("c", 0.5)])


# ---- A constant scalar factor after an Einsum: a recognised product (batch folded
# into rows on an accelerator) and a contraction with a diagonal (CPU kernel).

def einsum_mul():
    w = rand("w", [4, 5])
    save("mul_einsum", [node("Relu", ["xi"], ["x"]),
                        node("Einsum", ["x", "w"], ["p"], equation="bnd,dh->bnh"),
                        node("Mul", ["p", "two"], ["q"]),
                        node("Div", ["q", "eight"], ["y"])],
         [("xi", [2, 3, 4])], ["y"], [w, const("two", 2.0), const("eight", 8.0)])
    save("mul_einsum_diagonal", [node("Relu", ["xi"], ["x"]),
                                 node("Einsum", ["x", "w"], ["p"], equation="bcc,cd->bd"),
                                 node("Mul", ["p", "c"], ["y"])],
         [("xi", [2, 4, 4])], ["y"], [w, const("c", -3.0)])


# ---- An activation after a Gemm. x = Relu(xi) [8, 64]; w [48, 64] read transposed
# (a fully connected layer's weights), so the product takes the packed path.

def gemm_act():
    relu = [node("Relu", ["xi"], ["x"])]
    xi = [("xi", [8, 64])]
    w = rand("w", [48, 64])
    b = rand("b", [48])

    def gemm(inputs=("x", "w", "b"), **attributes):
        attributes.setdefault("transB", 1)
        return node("Gemm", list(inputs), ["p"], **attributes)

    # Inline forms, applied as the packed product stores each element.
    save("gemm_relu", relu + [gemm(), node("Relu", ["p"], ["y"])], xi, ["y"], [w, b])
    save("gemm_leaky_relu", relu + [gemm(), node("LeakyRelu", ["p"], ["y"], alpha=0.2)], xi,
         ["y"], [w, b])
    save("gemm_clip_attrs", relu + [gemm(), node("Clip", ["p"], ["y"], min=-0.5, max=0.75)],
         xi, ["y"], [w, b], opset=6)
    save("gemm_relu_no_bias", relu + [gemm(("x", "w")), node("Relu", ["p"], ["y"])], xi, ["y"],
         [w])
    # A pass over the result: no inline form, a scaled bias, a bias matrix, B not
    # transposed, B computed by a layer.
    save("gemm_sigmoid", relu + [gemm(), node("Sigmoid", ["p"], ["y"])], xi, ["y"], [w, b])
    save("gemm_relu_beta", relu + [gemm(beta=0.5), node("Relu", ["p"], ["y"])], xi, ["y"],
         [w, b])
    save("gemm_relu_bias_matrix", relu + [gemm(), node("Relu", ["p"], ["y"])], xi, ["y"],
         [w, rand("b", [8, 48])])
    save("gemm_relu_b_plain", relu + [gemm(transB=0), node("Relu", ["p"], ["y"])], xi, ["y"],
         [rand("w", [64, 48]), b])
    save("gemm_relu_b_variable", relu + [node("Relu", ["wi"], ["wv"]),
                                         gemm(("x", "wv", "b")), node("Relu", ["p"], ["y"])],
         xi + [("wi", [48, 64])], ["y"], [b])
    # Not fused: the product read twice, the product a graph output, an activation
    # with a second input.
    save("gemm_relu_shared", relu + [gemm(), node("Relu", ["p"], ["y"]),
                                     node("Neg", ["p"], ["z"])], xi, ["y", "z"], [w, b])
    save("gemm_relu_output", relu + [gemm(), node("Relu", ["p"], ["y"])], xi, ["y", "p"],
         [w, b])
    save("gemm_prelu", relu + [gemm(), node("PRelu", ["p", "s"], ["y"])], xi, ["y"],
         [w, b, rand("s", [48])])


# ---- An activation after a MatMul, with the folded factor and bias before it.

def matmul_act():
    relu = [node("Relu", ["xi"], ["x"])]
    xi = [("xi", [8, 64])]
    w = rand("w", [64, 48])
    b = rand("b", [48])
    mm = node("MatMul", ["x", "w"], ["p"])

    def biased(act):
        return relu + [mm, node("Add", ["p", "b"], ["q"]), act]

    # Inline forms in the packed product's epilogue, with and without the bias.
    save("matmul_relu", relu + [mm, node("Relu", ["p"], ["y"])], xi, ["y"], [w])
    save("matmul_relu_bias", biased(node("Relu", ["q"], ["y"])), xi, ["y"], [w, b])
    save("matmul_leaky_relu_bias", biased(node("LeakyRelu", ["q"], ["y"], alpha=0.2)), xi, ["y"],
         [w, b])
    save("matmul_mul_relu_bias", relu + [mm, node("Mul", ["p", "c"], ["s"]),
                                         node("Add", ["s", "b"], ["q"]),
                                         node("Relu", ["q"], ["y"])], xi, ["y"],
         [w, const("c", 0.25), b])
    save("matmul_relu_batched", [node("Relu", ["xi"], ["x"]), mm, node("Add", ["p", "b"], ["q"]),
                                 node("Relu", ["q"], ["y"])], [("xi", [2, 3, 64])], ["y"],
         [w, b])
    # A pass after the product and the bias: no inline form, B computed by a layer.
    save("matmul_sigmoid_bias", biased(node("Sigmoid", ["q"], ["y"])), xi, ["y"], [w, b])
    save("matmul_relu_b_variable", relu + [node("Relu", ["wi"], ["wv"]),
                                           node("MatMul", ["x", "wv"], ["p"]),
                                           node("Relu", ["p"], ["y"])],
         xi + [("wi", [64, 48])], ["y"])
    # The activation fused, the layers after it not: a bias, a factor, a Transpose
    # of B in front (the transposing product takes no activation).
    save("matmul_relu_then_add", relu + [mm, node("Relu", ["p"], ["r"]),
                                         node("Add", ["r", "b"], ["y"])], xi, ["y"], [w, b])
    save("matmul_relu_then_mul", relu + [mm, node("Relu", ["p"], ["r"]),
                                         node("Mul", ["r", "c"], ["y"])], xi, ["y"],
         [w, const("c", 0.25)])
    save("matmul_relu_transposed_b", relu + [node("Relu", ["wi"], ["wr"]),
                                             node("Transpose", ["wr"], ["wt"], perm=[1, 0]),
                                             node("MatMul", ["x", "wt"], ["p"]),
                                             node("Relu", ["p"], ["y"])],
         xi + [("wi", [48, 64])], ["y"])


# ---- A constant bias after a product with a constant B.

def matmul_add():
    relu = [node("Relu", ["xi"], ["x"])]
    mm = node("MatMul", ["x", "w"], ["p"], name="mm")
    xi = [("xi", [3, 64])]
    w = rand("w", [64, 32])
    save("add_bias", relu + [mm, node("Add", ["p", "b"], ["y"])], xi, ["y"],
         [w, rand("b", [32])])
    save("add_bias_first", relu + [mm, node("Add", ["b", "p"], ["y"])], xi, ["y"],
         [w, rand("b", [32])])
    # A factor first, then the bias: MatMul/Mul[FUSED]/Add[FUSED].
    save("add_after_mul", relu + [mm, node("Mul", ["p", "c"], ["q"]),
                                  node("Add", ["q", "b"], ["y"])], xi, ["y"],
         [w, const("c", 0.25), rand("b", [32])])
    # The bias first: the factor after it stays a Mul.
    save("add_then_mul", relu + [mm, node("Add", ["p", "b"], ["q"]),
                                 node("Mul", ["q", "c"], ["y"])], xi, ["y"],
         [w, const("c", 0.25), rand("b", [32])])
    # A batched product: the bias adds to every row of every batch.
    save("add_batched", [node("Relu", ["xi"], ["x"]), mm, node("Add", ["p", "b"], ["y"])],
         [("xi", [2, 3, 64])], ["y"], [w, rand("b", [32])])
    # Not fused: rank-2 bias.
    save("add_rank2", relu + [mm, node("Add", ["p", "b"], ["y"])], xi, ["y"],
         [w, rand("b", [1, 32])])
    # Not fused: the bias broadcasts from one value.
    save("add_one_value", relu + [mm, node("Add", ["p", "b"], ["y"])], xi, ["y"],
         [w, rand("b", [1])])
    # Not fused: B computed by a layer.
    save("add_b_variable", [node("Relu", ["xi"], ["x"]), node("Relu", ["wi"], ["wv"]),
                            node("MatMul", ["x", "wv"], ["p"], name="mm"),
                            node("Add", ["p", "b"], ["y"])],
         [("xi", [3, 64]), ("wi", [64, 32])], ["y"], [rand("b", [32])])
    # Not fused: B a vector; the result [4] has no column axis and the bias of 4
    # values adds along the rows.
    save("add_b_vector", [node("Relu", ["xi"], ["x"]),
                          node("MatMul", ["x", "v"], ["p"], name="mm"),
                          node("Add", ["p", "b"], ["y"])],
         [("xi", [4, 4])], ["y"], [rand("v", [4]), rand("b", [4])])
    # Not fused: the product is also read by another layer.
    save("add_shared", relu + [mm, node("Add", ["p", "b"], ["y"]), node("Neg", ["p"], ["z"])],
         xi, ["y", "z"], [w, rand("b", [32])])
    # Not fused: a Sum of three inputs.
    save("add_sum3", relu + [mm, node("Sum", ["p", "b", "b2"], ["y"])], xi, ["y"],
         [w, rand("b", [32]), rand("b2", [32])])


# ---- A computed blob of the product's shape added after it (a residual).

def matmul_residual():
    relu = [node("Relu", ["xi"], ["x"]), node("Relu", ["ri"], ["r"])]
    mm = node("MatMul", ["x", "w"], ["p"], name="mm")
    bias = node("Add", ["p", "b"], ["q"])
    xi = [("xi", [3, 64]), ("ri", [3, 32])]
    w = rand("w", [64, 32])
    b = rand("b", [32])
    save("res_bias", relu + [mm, bias, node("Add", ["q", "r"], ["y"])], xi, ["y"], [w, b])
    save("res_first", relu + [mm, bias, node("Add", ["r", "q"], ["y"])], xi, ["y"], [w, b])
    # No bias: the bias slot stays empty.
    save("res_no_bias", relu + [mm, node("Add", ["p", "r"], ["y"])], xi, ["y"], [w])
    # Batched rows, and a depth of two K blocks (the first merged into the output
    # before the last adds the addend).
    save("res_batched", relu + [mm, bias, node("Add", ["q", "r"], ["y"])],
         [("xi", [2, 3, 64]), ("ri", [2, 3, 32])], ["y"], [w, b])
    save("res_long_k", relu + [node("MatMul", ["x", "wk"], ["p"], name="mm"), bias,
                               node("Add", ["q", "r"], ["y"])],
         [("xi", [7, 300]), ("ri", [7, 32])], ["y"], [rand("wk", [300, 32]), b])
    # The product's own A added back (an encoder's x + Linear(x)).
    save("res_own_input", [node("Relu", ["xi"], ["x"]),
                           node("MatMul", ["x", "ws"], ["p"], name="mm"), bias,
                           node("Add", ["q", "x"], ["y"])],
         [("xi", [5, 32])], ["y"], [rand("ws", [32, 32]), b])
    # An activation after the addition joins the product after it.
    save("res_then_relu", relu + [mm, bias, node("Add", ["q", "r"], ["s"]),
                                  node("Relu", ["s"], ["y"])], xi, ["y"], [w, b])
    # A factor after the addition stays a Mul.
    save("res_then_mul", relu + [mm, bias, node("Add", ["q", "r"], ["s"]),
                                 node("Mul", ["s", "c"], ["y"])], xi, ["y"],
         [w, b, const("c", 0.25)])
    # Not fused: the addend broadcasts along the rows.
    save("res_row", [node("Relu", ["xi"], ["x"]), node("Relu", ["ri"], ["r"]), mm, bias,
                     node("Add", ["q", "r"], ["y"])], [("xi", [3, 64]), ("ri", [32])], ["y"],
         [w, b])
    # Not fused: an activation between the product and the addition.
    save("res_after_relu", relu + [mm, bias, node("Relu", ["q"], ["s"]),
                                   node("Add", ["s", "r"], ["y"])], xi, ["y"], [w, b])
    # Not fused: B computed by a layer.
    save("res_b_variable", relu + [node("Relu", ["wi"], ["wv"]),
                                   node("MatMul", ["x", "wv"], ["p"], name="mm"),
                                   node("Add", ["p", "r"], ["y"])],
         xi + [("wi", [64, 32])], ["y"])
    # Not fused: the product is also read by another layer.
    save("res_shared", relu + [mm, node("Add", ["p", "r"], ["y"]), node("Neg", ["p"], ["z"])],
         xi, ["y", "z"], [w])


# ---- Layer normalization written out.

def layer_norm(name, shape, scale_shape=None, bias_shape=None, eps=None, axes=(-1,),
               keepdims=1, sub_swapped=False, div_swapped=False, bias_first=False,
               extra_outputs=(), extra_nodes=(), opset=13, eps_shared=False):
    c = shape[-1]
    scale_shape = scale_shape or [c]
    bias_shape = bias_shape or [c]
    inits = [const("offset", 0.25),
             const("scale", uniform("scale", scale_shape, 0.5, 2.0)),
             const("bias", uniform("bias", bias_shape)),
             eps if eps is not None else const("eps", 1e-5)]
    def mean(src, dst):
        if opset >= 18:
            return node("ReduceMean", [src, "axes"], [dst], keepdims=keepdims)
        return node("ReduceMean", [src], [dst], axes=list(axes), keepdims=keepdims)
    if opset >= 18:
        inits.append(const("axes", list(axes), np.int64))
    nodes = [node("Add", ["xi", "offset"], ["x"]),
             mean("x", "mean"),
             node("Sub", ["mean", "x"] if sub_swapped else ["x", "mean"], ["d"]),
             node("Mul", ["d", "d"], ["sq"]),
             mean("sq", "var"),
             node("Add", ["var", "eps"], ["ve"]),
             node("Sqrt", ["ve"], ["sd"]),
             node("Div", ["sd", "d"] if div_swapped else ["d", "sd"], ["n"]),
             node("Mul", ["scale", "n"] if bias_first else ["n", "scale"], ["ns"]),
             node("Add", ["bias", "ns"] if bias_first else ["ns", "bias"], ["y"], name="last")]
    nodes += list(extra_nodes)
    if eps_shared:
        nodes.append(node("Add", ["x", "eps"], ["z"]))
    save(name, nodes, [("xi", shape)], ["y"] + list(extra_outputs), inits, opset)


def layer_norms():
    layer_norm("ln_basic", [2, 3, 8])
    layer_norm("ln_opset18", [2, 3, 8], opset=18)
    layer_norm("ln_rank2", [5, 6])
    layer_norm("ln_c1", [2, 3, 1])
    layer_norm("ln_scale_11c", [2, 3, 8], scale_shape=[1, 1, 8], bias_shape=[1, 8])
    layer_norm("ln_operands_first", [2, 3, 8], bias_first=True)
    layer_norm("ln_eps_shared", [2, 3, 8], eps_shared=True, extra_outputs=["z"])
    # Not fused.
    layer_norm("ln_scale_c1", [2, 8, 8], scale_shape=[8, 1])
    layer_norm("ln_scale_rank4", [2, 3, 8], scale_shape=[1, 1, 1, 8])
    layer_norm("ln_axis_positive", [2, 3, 8], axes=(2,))
    layer_norm("ln_axes_two", [2, 3, 8], axes=(-1, -2))
    layer_norm("ln_keepdims0", [3, 3, 3], keepdims=0)
    layer_norm("ln_sub_swapped", [2, 3, 8], sub_swapped=True)
    layer_norm("ln_div_swapped", [2, 3, 8], div_swapped=True)
    layer_norm("ln_eps_vector", [2, 3, 8], eps=const("eps", uniform("eps", [8], 1e-5, 1e-1)))
    layer_norm("ln_mean_shared", [2, 3, 8], extra_nodes=[node("Neg", ["mean"], ["z"])],
               extra_outputs=["z"])
    layer_norm("ln_inner_output", [2, 3, 8], extra_outputs=["ns"])
    layer_norm("ln_x_output", [2, 3, 8], extra_outputs=["x"])


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    transpose_matmul()
    matmul_mul()
    einsum_mul()
    matmul_add()
    matmul_residual()
    gemm_act()
    matmul_act()
    layer_norms()
