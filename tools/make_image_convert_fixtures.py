#!/usr/bin/python3
"""Writes tests/data/image/convert_cases.bin: host images with the floats that the
nearest-neighbour image conversion must give for them, computed here with numpy
from the conversion's definition (independently of the C++ code). Run it again
after changing it; the output is committed.

Every combination of source format (0-3, 16, 17), network image format (0-3),
channel code (0, 1) and range code (0-4) is one case; the source images are
gradients, checkerboards and noise of a few sizes, sampled up, down and at half
size.

File layout (little-endian): b"NDIC", uint32 case count; per case nine uint32
(src_format, format, channel, range, src_width, src_height, stride, dst_width,
dst_height), stride x src_height source bytes, then dst_width x dst_height x
channels float32 values in the destination layout."""

import os
import struct

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "image",
                   "convert_cases.bin")

SRC_FORMATS = (0, 1, 2, 3, 16, 17)
F32 = np.float32
# Scales and offsets by colour (R, G, B), single precision.
RANGES = {
    0: ((1.0, 1.0, 1.0), (0.0, 0.0, 0.0)),
    1: ((1.0, 1.0, 1.0), (-128.0, -128.0, -128.0)),
    2: ((0.003921569, 0.003921569, 0.003921569), (0.0, 0.0, 0.0)),
    3: ((0.007843138, 0.007843138, 0.007843138), (-1.0, -1.0, -1.0)),
    4: ((0.017124753, 0.017507002, 0.017429194), (-2.1179039, -2.0357141, -1.8044444)),
}
# (source width, height, destination width, height): halving, enlarging, odd ratios.
SIZES = ((8, 6, 4, 3), (3, 2, 5, 4), (7, 5, 3, 4), (5, 5, 5, 5))


def pattern(kind, width, height, rng):
    """An RGB image of height x width x 3 bytes."""
    y, x = np.mgrid[0:height, 0:width]
    if kind == 0:  # gradients, a different direction per colour
        r = x * 255 // max(width - 1, 1)
        g = y * 255 // max(height - 1, 1)
        b = (x + y) * 255 // max(width + height - 2, 1)
        return np.stack([r, g, b], axis=-1).astype(np.uint8)
    if kind == 1:  # checkerboard of two colours
        on = (x + y) % 2 == 1
        return np.where(on[..., None], np.array([250, 17, 128]), np.array([3, 201, 64])).astype(
            np.uint8)
    return rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)


def host_bytes(rgb, src_format, stride):
    """The image as stored: byte order, alpha, padding and row order of the format."""
    height, width, _ = rgb.shape
    bpp = 4 if src_format in (0, 1, 16, 17) else 3
    pixels = rgb[..., ::-1] if src_format in (1, 3, 17) else rgb
    if bpp == 4:
        alpha = np.full((height, width, 1), 77, np.uint8)
        pixels = np.concatenate([pixels, alpha], axis=-1)
    rows = pixels.reshape(height, width * bpp)
    if src_format in (16, 17):
        rows = rows[::-1]
    out = np.full((height, stride), 0xA5, np.uint8)
    out[:, :width * bpp] = rows
    return out.tobytes()


def sample(rgb, dst_width, dst_height):
    height, width, _ = rgb.shape
    rows = (np.arange(dst_height) * height) // dst_height
    cols = (np.arange(dst_width) * width) // dst_width
    return rgb[rows][:, cols]


def convert(rgb, fmt, channel, rng_code, dst_width, dst_height):
    scale = np.array(RANGES[rng_code][0], F32)
    offset = np.array(RANGES[rng_code][1], F32)
    s = sample(rgb, dst_width, dst_height).astype(np.int64)
    r, g, b = s[..., 0], s[..., 1], s[..., 2]
    if fmt in (0, 1):
        values = [(c.astype(F32) * scale[i]).astype(F32) + offset[i] for i, c in enumerate((r, g, b))]
        order = values[::-1] if fmt == 0 else values  # format 0 puts blue first
        planes = np.stack(order, axis=0)  # channels, height, width
        return planes if channel == 0 else planes.transpose(1, 2, 0)
    if fmt == 2:
        grey = 0.3 * r + 0.59 * g + 0.11 * b
        return (grey * np.float64(scale[1]) + np.float64(offset[1])).astype(F32)
    level = np.clip(np.floor(0.59 * g + 0.3 * r + 0.11 * b + 0.5), 0, 255).astype(np.int64)
    hist = np.bincount(level.ravel(), minlength=256)
    cum = np.cumsum(hist)
    low = int(np.nonzero(hist)[0][0])
    count = dst_width * dst_height
    span = F32(255.0) * scale[1]
    divisor = F32(count - hist[low])
    rank = (cum - hist[low]).astype(F32)
    table = (rank * span / divisor if divisor != 0 else np.zeros(256, F32)) + offset[1]
    return table.astype(F32)[level]


def cases():
    rng = np.random.default_rng(125)
    n = 0
    for src_format in SRC_FORMATS:
        for fmt in range(4):
            for channel in range(2):
                for rng_code in range(5):
                    sw, sh, dw, dh = SIZES[n % len(SIZES)]
                    rgb = pattern(n % 3, sw, sh, rng)
                    bpp = 4 if src_format in (0, 1, 16, 17) else 3
                    stride = sw * bpp + (n % 3)  # padded rows in some cases
                    n += 1
                    expected = convert(rgb, fmt, channel, rng_code, dw, dh)
                    yield (struct.pack("<9I", src_format, fmt, channel, rng_code, sw, sh, stride,
                                       dw, dh) + host_bytes(rgb, src_format, stride) +
                           expected.astype("<f4").tobytes())


def main():
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    blobs = list(cases())
    with open(OUT, "wb") as f:
        f.write(b"NDIC" + struct.pack("<I", len(blobs)))
        for blob in blobs:
            f.write(blob)


if __name__ == "__main__":
    main()
