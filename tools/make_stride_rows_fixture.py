#!/usr/bin/python3
"""Writes tests/data/onnx/image_task/detector/stride_rows_net.onnx and
stride_rows_net_fp16.onnx: a tiny network of the stride-row layout (a stem, then
feature maps at strides 8, 16 and 32, each with a 1x1 head of 4 box values,
objectness and C = 3 class scores, sigmoid on the last C + 1, flattened and
concatenated into [1, rows, C + 5]) with weights from a fixed seed and a symbolic
image size, so that the detector's stride-row decoder runs a real network at the
sizes it sets. The float16 variant ends in a float16 output (its values are those of
the float32 model, which rounds through float16 too), so that the detector takes
the copy road on the same values. Run it again after changing it; the outputs are
committed.

Needs Debian's python3-torch and python3-onnx."""

import io
import os

import onnx
import torch
from onnx import TensorProto, helper

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "image_task", "detector")
CLASSES = 3


class StrideRows(torch.nn.Module):
    def __init__(self, classes=CLASSES):
        super().__init__()
        conv = torch.nn.Conv2d
        self.stem = torch.nn.Sequential(conv(3, 8, 3, 2, 1), torch.nn.ReLU(),
                                        conv(8, 8, 3, 2, 1), torch.nn.ReLU(),
                                        conv(8, 8, 3, 2, 1), torch.nn.ReLU())
        self.down16 = torch.nn.Sequential(conv(8, 8, 3, 2, 1), torch.nn.ReLU())
        self.down32 = torch.nn.Sequential(conv(8, 8, 3, 2, 1), torch.nn.ReLU())
        self.heads = torch.nn.ModuleList([conv(8, classes + 5, 1) for _ in range(3)])

    def forward(self, x):
        f8 = self.stem(x)
        f16 = self.down16(f8)
        f32 = self.down32(f16)
        rows = []
        for feature, head in zip((f8, f16, f32), self.heads):
            y = head(feature).flatten(2).transpose(1, 2)  # [1, h x w, C + 5]
            rows.append(torch.cat([y[..., :4], torch.sigmoid(y[..., 4:])], dim=2))
        return torch.cat(rows, dim=1)


def export():
    torch.manual_seed(126)
    model = StrideRows().eval()
    with torch.no_grad():
        for head in model.heads:
            head.weight.normal_(0.0, 0.3)
            head.bias.uniform_(-0.5, 0.5)
    buffer = io.BytesIO()
    torch.onnx.export(model, torch.zeros(1, 3, 64, 64), buffer, input_names=["images"],
                      output_names=["rows"], opset_version=13,
                      dynamic_axes={"images": {2: "height", 3: "width"}, "rows": {1: "count"}})
    return onnx.load_from_string(buffer.getvalue())


def with_output(model, name, cast_back):
    """The model with its output rounded through float16 (and back when cast_back)."""
    graph = model.graph
    rows = graph.output[0].name
    graph.node.append(helper.make_node("Cast", [rows], ["rows16"], to=TensorProto.FLOAT16))
    last = "rows16"
    if cast_back:
        graph.node.append(helper.make_node("Cast", ["rows16"], ["rows32"], to=TensorProto.FLOAT))
        last = "rows32"
    elem = TensorProto.FLOAT if cast_back else TensorProto.FLOAT16
    output = helper.make_tensor_value_info(last, elem, [1, "count", CLASSES + 5])
    del graph.output[:]
    graph.output.append(output)
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(OUT, name + ".onnx"))


def main():
    os.makedirs(OUT, exist_ok=True)
    with_output(export(), "stride_rows_net", True)
    with_output(export(), "stride_rows_net_fp16", False)


if __name__ == "__main__":
    main()
