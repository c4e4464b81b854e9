#!/usr/bin/python3
"""Writes tests/data/onnx/image_task/mobilenet_v2_w025.onnx: torchvision's MobileNet-v2
layout at width 0.25 with 16 classes and a 1x3x96x96 input, weights drawn from a
fixed seed and batch-norm statistics measured on seeded random images (no trained
weights), so that the image task
tests run a real network of inverted residual blocks in about 1 MB. The pooled
1280-value vector in front of the classifier is named "pooled" so that a test can
read it as an inner blob. Beside it, mobilenet_v2_w025_scores.txt holds torch's
scores on a fixed input pattern. Run it again after changing it; the output is committed.

Needs Debian's python3-torch, python3-torchvision and python3-onnx."""

import io
import os

import numpy as np
import onnx
import torch
import torchvision

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "onnx",
                   "image_task", "mobilenet_v2_w025.onnx")
# torch's 16 scores on pattern_input(), one a line: the runtime's output is checked
# against them.
SCORES = OUT.replace(".onnx", "_scores.txt")
POOLED = "pooled"


def seeded_model():
    torch.manual_seed(125)
    model = torchvision.models.mobilenet_v2(width_mult=0.25, num_classes=16)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.5, 0.5)
                m.momentum = None  # the statistics below are a plain average
            elif isinstance(m, torch.nn.Linear):
                m.weight.normal_(0.0, 0.05)
                m.bias.uniform_(-0.1, 0.1)
        # Batch-norm statistics measured on random images keep every layer near unit
        # variance; with the default ones the activations vanish and the scores no
        # longer depend on the image.
        model.train()
        model(torch.rand(16, 3, 96, 96) * 2 - 1)
    return model.eval()


def pattern_input():
    """The 1x3x96x96 input that the test rebuilds: ((37 i) mod 255) / 127.5 - 1, element i
    in row-major order, rounded to float32 once."""
    i = np.arange(3 * 96 * 96, dtype=np.int64)
    return torch.from_numpy((((37 * i) % 255) / 127.5 - 1.0).astype(np.float32)).reshape(
        1, 3, 96, 96)


def main():
    model = seeded_model()
    with torch.no_grad():
        scores = model(pattern_input())[0].double().numpy()
    with open(SCORES, "w") as f:
        f.write("".join("%.9g\n" % v for v in scores))
    buffer = io.BytesIO()
    torch.onnx.export(model, torch.zeros(1, 3, 96, 96), buffer, input_names=["image"],
                      output_names=["scores"], opset_version=13, do_constant_folding=True)
    model = onnx.load_from_string(buffer.getvalue())
    # The Flatten in front of the classifier gives the pooled vector [1, 1280].
    flatten = [n for n in model.graph.node if n.op_type == "Flatten"]
    assert len(flatten) == 1, [n.op_type for n in model.graph.node]
    old = flatten[0].output[0]
    flatten[0].output[0] = POOLED
    for node in model.graph.node:
        for i, name in enumerate(node.input):
            if name == old:
                node.input[i] = POOLED
    onnx.checker.check_model(model)
    onnx.save(model, OUT)


if __name__ == "__main__":
    main()
