#!/usr/bin/python3
"""Writes the ONNX models of the attention fusion tests (tests/data/onnx/attention_fusion/).
Run it again after changing it; the outputs are committed.

BERT-style self attention (torch export): x (1, 16, 32) -> query, key and value
projections -> split into 4 heads of 8 (view + permute) -> Q K^T -> scale by Div or Mul ->
[+ additive mask input (1, 1, 1, 16)] -> Softmax(-1) -> x V -> merge heads -> projection.
  bert_{div,mul}_{mask,nomask}_opset{13,17}.onnx, bert_div_mask_opset12.onnx (not fused).
ViT-style block (torch export): x (2, 10, 24), 3 heads of 8, the projections reshaped
and permuted, the key transposed with transpose(-2, -1), the scale multiplied into the
scores: vit_opset17.onnx; the same with the value slice also added to the output
(vit_value_read_opset17.onnx: the slices stay Gathers of the Transpose).
Plain chain (onnx.helper): Relu on Q (2, 3, 5, 8), Kt (2, 3, 8, 7), V (2, 3, 7, 6) and the
mask (5, 7) -> MatMul -> Div -> Add -> Softmax(-1) -> MatMul: plain_mask.onnx.
Chains that must stay unfused (onnx.helper, the same operands): plain_logsoftmax.onnx
(LogSoftmax), plain_scaled_values.onnx (the value product multiplied by 2, folded into
its factor), plain_transposed_probs.onnx (the probabilities transposed before the value
product: Q (2, 3, 7, 8), square 7 x 7 scores).
The value product's result transposed (onnx.helper, the plain chain): with the heads
merged, perm (0, 2, 1, 3), the Transpose joins the fused layer
(plain_heads_merged.onnx); with the last two axes swapped it stays a layer of its own
(plain_output_last_axis_moved.onnx).

Needs Debian's python3-torch and python3-onnx."""

import io
import math
import os

import onnx
import torch
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "attention_fusion")


class BertSelfAttention(torch.nn.Module):
    def __init__(self, hidden, heads, divide, masked):
        super().__init__()
        self.heads = heads
        self.depth = hidden // heads
        self.divide = divide
        self.masked = masked
        self.query = torch.nn.Linear(hidden, hidden)
        self.key = torch.nn.Linear(hidden, hidden)
        self.value = torch.nn.Linear(hidden, hidden)
        self.out = torch.nn.Linear(hidden, hidden)

    def split(self, x):
        b, s, _ = x.shape
        return x.view(b, s, self.heads, self.depth).permute(0, 2, 1, 3)

    def forward(self, x, mask=None):
        q = self.split(self.query(x))
        k = self.split(self.key(x))
        v = self.split(self.value(x))
        scores = torch.matmul(q, k.transpose(-1, -2))
        if self.divide:
            scores = scores / math.sqrt(self.depth)
        else:
            scores = scores * (1.0 / math.sqrt(self.depth))
        if self.masked:
            scores = scores + mask
        probs = torch.softmax(scores, dim=-1)
        ctx = torch.matmul(probs, v).permute(0, 2, 1, 3).contiguous()
        b, s = ctx.shape[0], ctx.shape[1]
        return self.out(ctx.view(b, s, self.heads * self.depth))


class VitAttention(torch.nn.Module):
    def __init__(self, hidden, heads, value_read=False):
        super().__init__()
        self.heads = heads
        self.depth = hidden // heads
        self.value_read = value_read
        self.qkv = torch.nn.Linear(hidden, 3 * hidden)
        self.proj = torch.nn.Linear(hidden, hidden)

    def forward(self, x):
        b, n, c = x.shape
        qkv = self.qkv(x).reshape(b, n, 3, self.heads, self.depth).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        attn = torch.matmul(q, k.transpose(-2, -1)) * (self.depth ** -0.5)
        attn = attn.softmax(dim=-1)
        y = torch.matmul(attn, v).transpose(1, 2).reshape(b, n, c)
        if self.value_read:
            return self.proj(y) + v.transpose(1, 2).reshape(b, n, c)
        return self.proj(y)


def export(module, args, names, path, opset):
    torch.manual_seed(0)
    module.eval()
    buffer = io.BytesIO()
    torch.onnx.export(module, args, buffer, input_names=names, output_names=["y"],
                      opset_version=opset, do_constant_folding=True)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = "nodra tools/make_attention_fixtures.py"
    onnx.save(model, os.path.join(OUT, path))


def bert(divide, masked, opset):
    torch.manual_seed(1)
    module = BertSelfAttention(32, 4, divide, masked)
    x = torch.randn(1, 16, 32)
    name = "bert_%s_%s_opset%d.onnx" % ("div" if divide else "mul",
                                         "mask" if masked else "nomask", opset)
    if masked:
        export(module, (x, torch.zeros(1, 1, 1, 16)), ["x", "mask"], name, opset)
    else:
        export(module, (x,), ["x"], name, opset)


def vit():
    torch.manual_seed(2)
    export(VitAttention(24, 3), (torch.randn(2, 10, 24),), ["x"], "vit_opset17.onnx", 17)
    torch.manual_seed(3)
    export(VitAttention(24, 3, value_read=True), (torch.randn(2, 10, 24),), ["x"],
           "vit_value_read_opset17.onnx", 17)


def plain(name, nodes_after_scores, q_dims=(2, 3, 5, 8), out_perm=None):
    """Relu'd operands, scores = Q Kt / 2 (+ mask), then the given tail."""
    lq = q_dims[2]
    lk = 7
    inputs = [
        helper.make_tensor_value_info("q", TensorProto.FLOAT, list(q_dims)),
        helper.make_tensor_value_info("kt", TensorProto.FLOAT, [2, 3, 8, lk]),
        helper.make_tensor_value_info("v", TensorProto.FLOAT, [2, 3, lk, 6]),
        helper.make_tensor_value_info("mask", TensorProto.FLOAT, [lq, lk]),
    ]
    two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
    nodes = [helper.make_node("Relu", [n], [n + "_r"]) for n in ("q", "kt", "v")]
    nodes += [
        helper.make_node("Neg", ["mask"], ["mask_n"]),
        helper.make_node("MatMul", ["q_r", "kt_r"], ["qk"]),
        helper.make_node("Div", ["qk", "two"], ["scaled"]),
        helper.make_node("Add", ["scaled", "mask_n"], ["scores"]),
    ]
    nodes += nodes_after_scores
    out_dims = [2, 3, lq, 6]
    if out_perm is not None:
        out_dims = [out_dims[p] for p in out_perm]
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, out_dims)
    graph = helper.make_graph(nodes, name, inputs, [y], initializer=[two])
    model = helper.make_model(graph, producer_name="nodra tools/make_attention_fixtures.py",
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def main():
    os.makedirs(OUT, exist_ok=True)
    for opset in (13, 17):
        for divide in (True, False):
            for masked in (True, False):
                bert(divide, masked, opset)
    bert(True, True, 12)
    vit()
    plain("plain_mask", [
        helper.make_node("Softmax", ["scores"], ["probs"], axis=-1),
        helper.make_node("MatMul", ["probs", "v_r"], ["y"]),
    ])
    plain("plain_logsoftmax", [
        helper.make_node("LogSoftmax", ["scores"], ["probs"], axis=-1),
        helper.make_node("MatMul", ["probs", "v_r"], ["y"]),
    ])
    three = helper.make_tensor("three", TensorProto.FLOAT, [], [2.0])
    plain("plain_scaled_values", [
        helper.make_node("Softmax", ["scores"], ["probs"], axis=-1),
        helper.make_node("MatMul", ["probs", "v_r"], ["pv"]),
        helper.make_node("Constant", [], ["factor"], value=three),
        helper.make_node("Mul", ["pv", "factor"], ["y"]),
    ])
    plain("plain_transposed_probs", [
        helper.make_node("Softmax", ["scores"], ["probs"], axis=-1),
        helper.make_node("Transpose", ["probs"], ["probs_t"], perm=[0, 1, 3, 2]),
        helper.make_node("MatMul", ["probs_t", "v_r"], ["y"]),
    ], q_dims=(2, 3, 7, 8))
    output_transposes()


def output_transposes():
    for name, perm in (("plain_heads_merged", [0, 2, 1, 3]),
                       ("plain_output_last_axis_moved", [0, 1, 3, 2])):
        plain(name, [
            helper.make_node("Softmax", ["scores"], ["probs"], axis=-1),
            helper.make_node("MatMul", ["probs", "v_r"], ["pv"]),
            helper.make_node("Transpose", ["pv"], ["y"], perm=perm),
        ], out_perm=perm)


if __name__ == "__main__":
    main()
