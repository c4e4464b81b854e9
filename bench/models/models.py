"""The benchmark models, written out as ONNX with random weights from a fixed seed.

ResNet-50 and MobileNet-v2 follow the published layer tables; the VGG block holds
only 3x3 convolutions (and two max pools) on the 56/28/14 feature maps, the
large-kernel block 7x7 and 5x5 ones on the 112/56/28/14 maps; the
encoder layer has BERT-base sizes (hidden 768, 12 heads, feed-forward 3072,
sequence 128). The small models show the cost of the thread pool on little work:
a 1-D convolution stack over raw 16 kHz audio and one of long kernels, ShuffleNet-v2 (1.0x, channel
shuffle and split), a wake-word-sized depthwise-separable CNN over 49x10 MFCC
frames, and single small Gemm / Conv1d layers. The video network stacks 3x3x3
convolutions and 3-D max pools over 16 frames of 112x112. MobileNet-v3-small and EfficientNet-B0
follow their published block tables (squeeze-excite, HardSwish / SiLU, depthwise
5x5 convolutions). DenseNet-121 has the layer layout of torchvision's densenet121
(growth 32, blocks of 6/12/24/16 layers, pre-activation batch norms that stay
separate layers, 2x2 average-pool transitions). The pw_* models are single 1x1
layers of ResNet-50's reducer shapes, for per-layer ratios against onnxruntime
(run_models.py --models pw_14_1024_256,...). Batch norms are folded into the
convolutions by the export. log_mel_1s and log_mel_30s are the spectral front end
of log_mel.py (STFT, mel matrix, Log) over 1 s and 30 s of 16 kHz audio.

MobileNet-v3-large and RegNet-Y-400MF are torchvision's layouts (random weights,
batch-norm statistics drawn like _bn's). bert_base stacks 12 encoder layers,
minilm 6 of hidden 384 (12 heads, feed-forward 1536), both at sequence 128;
vit_block is one pre-norm ViT-B/16 block on 197 tokens. vad_lstm is a
voice-activity model on one 512-sample frame (strided 1-D convolutions, a
64-unit LSTM over the frames, a small sigmoid head); vad_lstm_if puts its small
convolutions and the LSTM behind If nodes (scripted, so the branches stay in the
graph), as exported streaming models do. ocr_rec is a text recogniser on a
32x320 line: a MobileNet-style backbone that keeps the width (strides (2, 1) in
the late stages), a bidirectional 2-layer LSTM over the columns and a per-column
classifier.
"""

import torch
import torchvision
from torch import nn

import log_mel


def _bn(channels):
    bn = nn.BatchNorm2d(channels)
    # Random statistics so the folded weights are not a plain copy; gamma kept
    # below 1 so activations stay in a sane range through deep residual stacks.
    with torch.no_grad():
        bn.weight.uniform_(0.2, 0.6)
        bn.bias.uniform_(-0.1, 0.1)
        bn.running_mean.uniform_(-0.1, 0.1)
        bn.running_var.uniform_(0.5, 1.5)
    return bn


def _conv_bn(cin, cout, k, stride=1, groups=1, act="relu"):
    layers = [nn.Conv2d(cin, cout, k, stride, k // 2, groups=groups, bias=False), _bn(cout)]
    if act == "relu":
        layers.append(nn.ReLU(inplace=True))
    elif act == "relu6":
        layers.append(nn.ReLU6(inplace=True))
    return nn.Sequential(*layers)


class Bottleneck(nn.Module):
    def __init__(self, cin, width, stride):
        super().__init__()
        cout = width * 4
        self.body = nn.Sequential(
            _conv_bn(cin, width, 1),
            _conv_bn(width, width, 3, stride),
            _conv_bn(width, cout, 1, act=None),
        )
        self.skip = None
        if stride != 1 or cin != cout:
            self.skip = _conv_bn(cin, cout, 1, stride, act=None)
        self.relu = nn.ReLU(inplace=True)

    def forward(self, x):
        s = x if self.skip is None else self.skip(x)
        return self.relu(self.body(x) + s)


class ResNet50(nn.Module):
    def __init__(self, classes=1000):
        super().__init__()
        layers = [_conv_bn(3, 64, 7, 2), nn.MaxPool2d(3, 2, 1)]
        cin = 64
        for width, blocks, stride in ((64, 3, 1), (128, 4, 2), (256, 6, 2), (512, 3, 2)):
            for i in range(blocks):
                layers.append(Bottleneck(cin, width, stride if i == 0 else 1))
                cin = width * 4
        self.features = nn.Sequential(*layers)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(cin, classes)

    def forward(self, x):
        return self.fc(torch.flatten(self.pool(self.features(x)), 1))


class InvertedResidual(nn.Module):
    def __init__(self, cin, cout, stride, expand):
        super().__init__()
        hidden = cin * expand
        layers = []
        if expand != 1:
            layers.append(_conv_bn(cin, hidden, 1, act="relu6"))
        layers += [_conv_bn(hidden, hidden, 3, stride, groups=hidden, act="relu6"),
                   _conv_bn(hidden, cout, 1, act=None)]
        self.body = nn.Sequential(*layers)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        return x + self.body(x) if self.residual else self.body(x)


class MobileNetV2(nn.Module):
    def __init__(self, classes=1000):
        super().__init__()
        layers = [_conv_bn(3, 32, 3, 2, act="relu6")]
        cin = 32
        for t, c, n, s in ((1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2),
                           (6, 96, 3, 1), (6, 160, 3, 2), (6, 320, 1, 1)):
            for i in range(n):
                layers.append(InvertedResidual(cin, c, s if i == 0 else 1, t))
                cin = c
        layers.append(_conv_bn(cin, 1280, 1, act="relu6"))
        self.features = nn.Sequential(*layers)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(1280, classes)

    def forward(self, x):
        return self.fc(torch.flatten(self.pool(self.features(x)), 1))


class VggBlock(nn.Module):
    """3x3 convolutions only, on the 56x56x64, 28x28x128 and 14x14x256 maps."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            _conv_bn(64, 64, 3), _conv_bn(64, 64, 3), nn.MaxPool2d(2),
            _conv_bn(64, 128, 3), _conv_bn(128, 128, 3), nn.MaxPool2d(2),
            _conv_bn(128, 256, 3), _conv_bn(256, 256, 3))

    def forward(self, x):
        return self.body(x)


class LargeKernelBlock(nn.Module):
    """Stride-1 convolutions of 7x7 and 5x5 kernels (folded batch norm, ReLU) on the
    maps of conv_bench's large_* rows: 3 -> 32 -> 32 channels on 112x112 (7x7),
    64 on 56x56, 128 on 28x28 and 256 on 14x14 (5x5), max pools between."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            _conv_bn(3, 32, 7), _conv_bn(32, 32, 7), nn.MaxPool2d(2),
            _conv_bn(32, 64, 5), _conv_bn(64, 64, 5), nn.MaxPool2d(2),
            _conv_bn(64, 128, 5), _conv_bn(128, 128, 5), nn.MaxPool2d(2),
            _conv_bn(128, 256, 5))

    def forward(self, x):
        return self.body(x)


class EncoderLayer(nn.Module):
    """One post-norm transformer encoder layer with BERT-base sizes."""

    def __init__(self, hidden=768, heads=12, ff=3072):
        super().__init__()
        self.heads, self.head = heads, hidden // heads
        self.q, self.k, self.v = (nn.Linear(hidden, hidden) for _ in range(3))
        self.o = nn.Linear(hidden, hidden)
        self.ln1, self.ln2 = nn.LayerNorm(hidden), nn.LayerNorm(hidden)
        self.ff1, self.ff2 = nn.Linear(hidden, ff), nn.Linear(ff, hidden)

    def _split(self, t):
        b, s, _ = t.shape
        return t.reshape(b, s, self.heads, self.head).transpose(1, 2)

    def forward(self, x):
        b, s, h = x.shape
        q, k, v = self._split(self.q(x)), self._split(self.k(x)), self._split(self.v(x))
        att = torch.softmax(torch.matmul(q, k.transpose(2, 3)) / self.head ** 0.5, dim=-1)
        ctx = torch.matmul(att, v).transpose(1, 2).reshape(b, s, h)
        x = self.ln1(x + self.o(ctx))
        return self.ln2(x + self.ff2(nn.functional.gelu(self.ff1(x))))


def _conv1d_bn(cin, cout, k, stride=1, groups=1):
    bn = nn.BatchNorm1d(cout)
    with torch.no_grad():
        bn.weight.uniform_(0.2, 0.6)
        bn.bias.uniform_(-0.1, 0.1)
        bn.running_mean.uniform_(-0.1, 0.1)
        bn.running_var.uniform_(0.5, 1.5)
    return nn.Sequential(nn.Conv1d(cin, cout, k, stride, k // 2, groups=groups, bias=False), bn,
                         nn.ReLU(inplace=True))


class AudioConv1d(nn.Module):
    """A 1-D convolution stack over one second of 16 kHz audio (M5-like)."""

    def __init__(self, classes=35):
        super().__init__()
        self.body = nn.Sequential(
            _conv1d_bn(1, 32, 80, 4), nn.MaxPool1d(4),
            _conv1d_bn(32, 32, 3), nn.MaxPool1d(4),
            _conv1d_bn(32, 64, 3), nn.MaxPool1d(4),
            _conv1d_bn(64, 64, 3), nn.MaxPool1d(4))
        self.fc = nn.Linear(64, classes)

    def forward(self, x):
        return self.fc(torch.mean(self.body(x), dim=2))


class LongConv1d(nn.Module):
    """Long 1-D kernels over one second of 16 kHz audio (the FFT convolution's shapes;
    tools/make_long_conv1d_fixture.py writes the same model as a test fixture)."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Conv1d(1, 80, 251), nn.ReLU(), nn.Conv1d(80, 60, 33))

    def forward(self, x):
        return self.body(x)


def _channel_shuffle(x, groups=2):
    b, c, h, w = x.shape
    return x.reshape(b, groups, c // groups, h, w).transpose(1, 2).reshape(b, c, h, w)


class ShuffleUnit(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.stride = stride
        half = cout // 2
        if stride == 2:
            self.left = nn.Sequential(_conv_bn(cin, cin, 3, 2, groups=cin, act=None),
                                      _conv_bn(cin, half, 1))
        right_in = cin if stride == 2 else half
        self.right = nn.Sequential(_conv_bn(right_in, half, 1),
                                   _conv_bn(half, half, 3, stride, groups=half, act=None),
                                   _conv_bn(half, half, 1))

    def forward(self, x):
        if self.stride == 1:
            a, b = x.chunk(2, dim=1)
            out = torch.cat((a, self.right(b)), 1)
        else:
            out = torch.cat((self.left(x), self.right(x)), 1)
        return _channel_shuffle(out)


class ShuffleNetV2(nn.Module):
    """ShuffleNet-v2 1.0x (stages 116/232/464 channels, 4/8/4 units)."""

    def __init__(self, classes=1000):
        super().__init__()
        layers = [_conv_bn(3, 24, 3, 2), nn.MaxPool2d(3, 2, 1)]
        cin = 24
        for cout, units in ((116, 4), (232, 8), (464, 4)):
            for i in range(units):
                layers.append(ShuffleUnit(cin, cout, 2 if i == 0 else 1))
                cin = cout
        layers.append(_conv_bn(cin, 1024, 1))
        self.features = nn.Sequential(*layers)
        self.fc = nn.Linear(1024, classes)

    def forward(self, x):
        return self.fc(torch.mean(self.features(x), dim=(2, 3)))


class WakeWord(nn.Module):
    """A small depthwise-separable CNN keyword spotter over 49 frames x 10 MFCC."""

    def __init__(self, classes=12, width=64):
        super().__init__()
        layers = [_conv_bn(1, width, 3, 2)]
        for _ in range(4):
            layers += [_conv_bn(width, width, 3, groups=width), _conv_bn(width, width, 1)]
        self.body = nn.Sequential(*layers)
        self.fc = nn.Linear(width, classes)

    def forward(self, x):
        return self.fc(torch.mean(self.body(x), dim=(2, 3)))


class SmallGemm(nn.Module):
    """Three small fully connected layers (256 -> 512 -> 512 -> 64), batch 8."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Linear(256, 512), nn.ReLU(), nn.Linear(512, 512), nn.ReLU(),
                                  nn.Linear(512, 64))

    def forward(self, x):
        return self.body(x)


class SmallConv1d(nn.Module):
    """Two 1-D convolutions (64 channels, kernel 3) over 100 frames."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Conv1d(64, 64, 3, padding=1), nn.ReLU(),
                                  nn.Conv1d(64, 64, 3, padding=1))

    def forward(self, x):
        return self.body(x)


class Pointwise(nn.Module):
    """One 1x1 convolution with its folded batch norm and ReLU, as ResNet-50's
    bottleneck reducers run: the layer on its own, side by side per shape."""

    def __init__(self, cin, cout):
        super().__init__()
        self.body = _conv_bn(cin, cout, 1)

    def forward(self, x):
        return self.body(x)


def _pointwise(cin, cout):
    return lambda: Pointwise(cin, cout)


def _conv_bn_act(cin, cout, k, stride=1, groups=1, act=None):
    """Convolution, folded batch norm and an optional activation module."""
    layers = [nn.Conv2d(cin, cout, k, stride, k // 2, groups=groups, bias=False), _bn(cout)]
    if act is not None:
        layers.append(act())
    return nn.Sequential(*layers)


class SqueezeExcite(nn.Module):
    """Global average pool, two 1x1 convolutions and a gate that scales the channels."""

    def __init__(self, channels, squeeze, act, gate):
        super().__init__()
        self.fc1 = nn.Conv2d(channels, squeeze, 1)
        self.act = act()
        self.fc2 = nn.Conv2d(squeeze, channels, 1)
        self.gate = gate()

    def forward(self, x):
        s = torch.mean(x, dim=(2, 3), keepdim=True)
        return x * self.gate(self.fc2(self.act(self.fc1(s))))


def _divisible(v, d=8):
    n = max(d, int(v + d / 2) // d * d)
    return n + d if n < 0.9 * v else n


class MobileNetV3Block(nn.Module):
    def __init__(self, cin, k, expand, cout, se, act, stride):
        super().__init__()
        layers = []
        if expand != cin:
            layers.append(_conv_bn_act(cin, expand, 1, act=act))
        layers.append(_conv_bn_act(expand, expand, k, stride, groups=expand, act=act))
        if se:
            layers.append(SqueezeExcite(expand, _divisible(expand // 4), nn.ReLU, nn.Hardsigmoid))
        layers.append(_conv_bn_act(expand, cout, 1))
        self.body = nn.Sequential(*layers)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        return x + self.body(x) if self.residual else self.body(x)


class MobileNetV3Small(nn.Module):
    """MobileNet-v3-small (1.0x): the published block table, squeeze-excite with
    hard sigmoid, HardSwish in the later blocks, depthwise 5x5 on the 14x14 and
    7x7 maps."""

    def __init__(self, classes=1000):
        super().__init__()
        re, hs = nn.ReLU, nn.Hardswish
        layers = [_conv_bn_act(3, 16, 3, 2, act=hs)]
        for cin, k, expand, cout, se, act, stride in (
                (16, 3, 16, 16, True, re, 2), (16, 3, 72, 24, False, re, 2),
                (24, 3, 88, 24, False, re, 1), (24, 5, 96, 40, True, hs, 2),
                (40, 5, 240, 40, True, hs, 1), (40, 5, 240, 40, True, hs, 1),
                (40, 5, 120, 48, True, hs, 1), (48, 5, 144, 48, True, hs, 1),
                (48, 5, 288, 96, True, hs, 2), (96, 5, 576, 96, True, hs, 1),
                (96, 5, 576, 96, True, hs, 1)):
            layers.append(MobileNetV3Block(cin, k, expand, cout, se, act, stride))
        layers.append(_conv_bn_act(96, 576, 1, act=hs))
        self.features = nn.Sequential(*layers)
        self.head = nn.Sequential(nn.Linear(576, 1024), nn.Hardswish(), nn.Linear(1024, classes))

    def forward(self, x):
        return self.head(torch.mean(self.features(x), dim=(2, 3)))


class MBConv(nn.Module):
    def __init__(self, cin, cout, k, stride, expand):
        super().__init__()
        hidden = cin * expand
        layers = []
        if expand != 1:
            layers.append(_conv_bn_act(cin, hidden, 1, act=nn.SiLU))
        layers += [_conv_bn_act(hidden, hidden, k, stride, groups=hidden, act=nn.SiLU),
                   SqueezeExcite(hidden, max(1, cin // 4), nn.SiLU, nn.Sigmoid),
                   _conv_bn_act(hidden, cout, 1)]
        self.body = nn.Sequential(*layers)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        return x + self.body(x) if self.residual else self.body(x)


class EfficientNetB0(nn.Module):
    """EfficientNet-B0: the published stage table (SiLU, squeeze-excite on a quarter
    of each block's input channels), depthwise 5x5 in three of its seven stages."""

    def __init__(self, classes=1000):
        super().__init__()
        layers = [_conv_bn_act(3, 32, 3, 2, act=nn.SiLU)]
        cin = 32
        for expand, k, stride, cout, n in ((1, 3, 1, 16, 1), (6, 3, 2, 24, 2), (6, 5, 2, 40, 2),
                                           (6, 3, 2, 80, 3), (6, 5, 1, 112, 3),
                                           (6, 5, 2, 192, 4), (6, 3, 1, 320, 1)):
            for i in range(n):
                layers.append(MBConv(cin, cout, k, stride if i == 0 else 1, expand))
                cin = cout
        layers.append(_conv_bn_act(cin, 1280, 1, act=nn.SiLU))
        self.features = nn.Sequential(*layers)
        self.fc = nn.Linear(1280, classes)

    def forward(self, x):
        return self.fc(torch.mean(self.features(x), dim=(2, 3)))


class VideoConv3d(nn.Module):
    """A small video network: 3x3x3 convolutions with ReLU and 3-D max pools over 16
    frames of 112x112 (C3D-like, narrower)."""

    def __init__(self, classes=10):
        super().__init__()

        def block(cin, cout):
            return [nn.Conv3d(cin, cout, 3, 1, 1), nn.ReLU(inplace=True)]

        self.body = nn.Sequential(
            *block(3, 32), nn.MaxPool3d((1, 2, 2)),
            *block(32, 64), nn.MaxPool3d(2),
            *block(64, 64), nn.MaxPool3d(2),
            *block(64, 128), nn.MaxPool3d(2))
        self.fc = nn.Linear(128, classes)

    def forward(self, x):
        return self.fc(torch.mean(self.body(x), dim=(2, 3, 4)))


class DenseLayer(nn.Module):
    """Batch norm, ReLU, 1x1 to 4 x growth channels, batch norm, ReLU, 3x3 to growth
    channels; the output is appended to the block's input channels."""

    def __init__(self, cin, growth, bn_size):
        super().__init__()
        self.body = nn.Sequential(
            _bn(cin), nn.ReLU(inplace=True), nn.Conv2d(cin, bn_size * growth, 1, bias=False),
            _bn(bn_size * growth), nn.ReLU(inplace=True),
            nn.Conv2d(bn_size * growth, growth, 3, padding=1, bias=False))

    def forward(self, features):
        return torch.cat((features, self.body(features)), 1)


class DenseNet121(nn.Module):
    """DenseNet-121: 7x7 stem, max pool, four dense blocks joined by transitions
    (batch norm, ReLU, 1x1 halving the channels, 2x2 average pool), final batch norm."""

    def __init__(self, growth=32, blocks=(6, 12, 24, 16), init=64, bn_size=4, classes=1000):
        super().__init__()
        layers = [nn.Conv2d(3, init, 7, 2, 3, bias=False), _bn(init), nn.ReLU(inplace=True),
                  nn.MaxPool2d(3, 2, 1)]
        channels = init
        for i, count in enumerate(blocks):
            for _ in range(count):
                layers.append(DenseLayer(channels, growth, bn_size))
                channels += growth
            if i + 1 != len(blocks):
                layers += [_bn(channels), nn.ReLU(inplace=True),
                           nn.Conv2d(channels, channels // 2, 1, bias=False), nn.AvgPool2d(2, 2)]
                channels //= 2
        layers.append(_bn(channels))
        self.features = nn.Sequential(*layers)
        self.fc = nn.Linear(channels, classes)

    def forward(self, x):
        x = nn.functional.relu(self.features(x))
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))


def _random_bn_stats(model):
    """Draws every batch norm's parameters and statistics as _bn does (torchvision
    starts them at 1 / 0, which would fold into plain copies)."""
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, (nn.BatchNorm1d, nn.BatchNorm2d)):
                m.weight.uniform_(0.2, 0.6)
                m.bias.uniform_(-0.1, 0.1)
                m.running_mean.uniform_(-0.1, 0.1)
                m.running_var.uniform_(0.5, 1.5)
    return model


def _mobilenet_v3_large():
    return _random_bn_stats(torchvision.models.mobilenet_v3_large(weights=None))


def _regnet_y_400mf():
    return _random_bn_stats(torchvision.models.regnet_y_400mf(weights=None))


class EncoderStack(nn.Module):
    """`layers` post-norm encoder layers of EncoderLayer."""

    def __init__(self, layers, hidden, heads, ff):
        super().__init__()
        self.body = nn.Sequential(*(EncoderLayer(hidden, heads, ff) for _ in range(layers)))

    def forward(self, x):
        return self.body(x)


def _bert_base():
    return EncoderStack(12, 768, 12, 3072)


def _minilm():
    return EncoderStack(6, 384, 12, 1536)


class VitBlock(nn.Module):
    """One pre-norm ViT-B/16 encoder block: LayerNorm, fused-QKV attention (12 heads),
    LayerNorm, GELU MLP 768 -> 3072 -> 768, residuals around both."""

    def __init__(self, hidden=768, heads=12, ff=3072):
        super().__init__()
        self.heads, self.head = heads, hidden // heads
        self.ln1, self.ln2 = nn.LayerNorm(hidden), nn.LayerNorm(hidden)
        self.qkv = nn.Linear(hidden, 3 * hidden)
        self.proj = nn.Linear(hidden, hidden)
        self.ff1, self.ff2 = nn.Linear(hidden, ff), nn.Linear(ff, hidden)

    def forward(self, x):
        b, s, h = x.shape
        qkv = self.qkv(self.ln1(x)).reshape(b, s, 3, self.heads, self.head).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        att = torch.softmax(torch.matmul(q, k.transpose(2, 3)) * self.head ** -0.5, dim=-1)
        x = x + self.proj(torch.matmul(att, v).transpose(1, 2).reshape(b, s, h))
        return x + self.ff2(nn.functional.gelu(self.ff1(self.ln2(x))))


class VadLstm(nn.Module):
    """Voice activity on one 512-sample frame: a strided 1-D convolution front end
    (1 -> 64 channels, 32 positions), two small 1-D convolutions, a 64-unit LSTM over
    the positions and a 1x1 convolution head with a sigmoid."""

    def __init__(self):
        super().__init__()
        self.front = nn.Sequential(nn.Conv1d(1, 64, 32, 16, 8), nn.ReLU())
        self.convs = nn.Sequential(nn.Conv1d(64, 64, 3, 1, 1), nn.ReLU(),
                                   nn.Conv1d(64, 64, 3, 2, 1), nn.ReLU())
        self.lstm = nn.LSTM(64, 64, batch_first=True)
        self.head = nn.Sequential(nn.ReLU(), nn.Conv1d(64, 1, 1), nn.Sigmoid())

    def forward(self, x):
        y = self.convs(self.front(x.unsqueeze(1)))
        y, _ = self.lstm(y.transpose(1, 2))
        return self.head(y.transpose(1, 2)).mean(dim=2)


class _VadIfBody(nn.Module):
    """VadLstm's layers with its small convolutions and the LSTM each behind a
    branch on the signal's level (the quiet branch skips a convolution, or runs a
    second LSTM), scripted so that the export keeps the If nodes."""

    def __init__(self):
        super().__init__()
        self.front = nn.Sequential(nn.Conv1d(1, 64, 32, 16, 8), nn.ReLU())
        self.conv1 = nn.Sequential(nn.Conv1d(64, 64, 3, 1, 1), nn.ReLU())
        self.conv2 = nn.Sequential(nn.Conv1d(64, 64, 3, 2, 1), nn.ReLU())
        self.pool = nn.MaxPool1d(2)
        self.lstm = nn.LSTM(64, 64, batch_first=True)
        self.lstm_quiet = nn.LSTM(64, 64, batch_first=True)
        self.head = nn.Sequential(nn.ReLU(), nn.Conv1d(64, 1, 1), nn.Sigmoid())

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        loud = bool(x.abs().mean() > 0.01)
        y = self.front(x.unsqueeze(1))
        if loud:
            y = self.conv1(y)
        else:
            y = y * 0.5
        if bool(y.mean() > -1.0):
            y = self.conv2(y)
        else:
            y = self.pool(y)
        seq = y.transpose(1, 2)
        if loud:
            h = self.lstm(seq)[0]
        else:
            h = self.lstm_quiet(seq)[0]
        return self.head(h.transpose(1, 2)).mean(dim=2)


def _vad_lstm_if():
    return torch.jit.script(_VadIfBody())


class OcrRec(nn.Module):
    """A PP-OCR-like text recogniser on a 3x32x320 line: depthwise-separable blocks
    (HardSwish) that halve the height to 1 and the width to 80 columns, a
    bidirectional 2-layer LSTM (hidden 96) over the columns and a per-column
    classifier of 97 symbols with a softmax."""

    def __init__(self, classes=97):
        super().__init__()
        hs = nn.Hardswish

        def dw_sep(cin, cout, stride):
            return [_conv_bn_act(cin, cin, 3, stride, groups=cin, act=hs),
                    _conv_bn_act(cin, cout, 1, act=hs)]

        layers = [_conv_bn_act(3, 32, 3, 2, act=hs)]
        for cin, cout, stride in ((32, 64, 1), (64, 128, 2), (128, 128, 1), (128, 256, (2, 1)),
                                  (256, 256, 1), (256, 512, (2, 1)), (512, 512, 1),
                                  (512, 512, 1)):
            layers += dw_sep(cin, cout, stride)
        self.backbone = nn.Sequential(*layers)
        self.pool = nn.MaxPool2d((2, 2), (2, 1), (0, 1))
        self.rnn = nn.LSTM(512, 96, num_layers=2, bidirectional=True)
        self.fc = nn.Linear(192, classes)

    def forward(self, x):
        y = self.pool(self.backbone(x))  # (1, 512, 1, W)
        seq = y.squeeze(2).permute(2, 0, 1)  # (W, 1, 512)
        out, _ = self.rnn(seq)
        return torch.softmax(self.fc(out), dim=-1)


# name -> (constructor, input shape)
MODELS = {
    "resnet50": (ResNet50, (1, 3, 224, 224)),
    "mobilenet_v2": (MobileNetV2, (1, 3, 224, 224)),
    "vgg_block": (VggBlock, (1, 64, 56, 56)),
    "large_kernel_block": (LargeKernelBlock, (1, 3, 112, 112)),
    "encoder_layer": (EncoderLayer, (1, 128, 768)),
    "audio_conv1d": (AudioConv1d, (1, 1, 16000)),
    "long_conv1d": (LongConv1d, (1, 1, 16000)),
    "shufflenet_v2": (ShuffleNetV2, (1, 3, 224, 224)),
    "wake_word": (WakeWord, (1, 1, 49, 10)),
    "small_gemm": (SmallGemm, (8, 256)),
    "small_conv1d": (SmallConv1d, (1, 64, 100)),
    "mobilenet_v3_small": (MobileNetV3Small, (1, 3, 224, 224)),
    "efficientnet_b0": (EfficientNetB0, (1, 3, 224, 224)),
    "video_conv3d": (VideoConv3d, (1, 3, 16, 112, 112)),
    "densenet121": (DenseNet121, (1, 3, 224, 224)),
    "mobilenet_v3_large": (_mobilenet_v3_large, (1, 3, 224, 224)),
    "regnet_y_400mf": (_regnet_y_400mf, (1, 3, 224, 224)),
    "bert_base": (_bert_base, (1, 128, 768)),
    "minilm": (_minilm, (1, 128, 384)),
    "vit_block": (VitBlock, (1, 197, 768)),
    "vad_lstm": (VadLstm, (1, 512)),
    "vad_lstm_if": (_vad_lstm_if, (1, 512)),
    "ocr_rec": (OcrRec, (1, 3, 32, 320)),
    # ResNet-50's reducers with many input channels, one layer each.
    "pw_14_1024_256": (_pointwise(1024, 256), (1, 1024, 14, 14)),
    "pw_14_1024_512": (_pointwise(1024, 512), (1, 1024, 14, 14)),
    "pw_28_512_256": (_pointwise(512, 256), (1, 512, 28, 28)),
    "pw_28_512_128": (_pointwise(512, 128), (1, 512, 28, 28)),
}


# name -> (writer of the ONNX file with the onnx package, input shape): 1 s and 30 s
# of 16 kHz audio through a log-mel front end (log_mel.py).
ONNX_MODELS = {
    "log_mel_1s": (log_mel.write, (1, 16000, 1)),
    "log_mel_30s": (log_mel.write, (1, 480000, 1)),
}


def input_shape(name):
    return ONNX_MODELS[name][1] if name in ONNX_MODELS else MODELS[name][1]


def export(name, path, seed=41):
    if name in ONNX_MODELS:
        write, shape = ONNX_MODELS[name]
        write(path, shape)
        return shape
    make, shape = MODELS[name]
    torch.manual_seed(seed)
    model = make().eval()
    example = torch.randn(*shape)
    with torch.no_grad():
        torch.onnx.export(model, example, path, input_names=["input"],
                          output_names=["output"], opset_version=17,
                          do_constant_folding=True)
    return shape
