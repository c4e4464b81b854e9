// A small Caffe classification network (Input -> Convolution -> ReLU -> Concat ->
// BatchNorm -> InnerProduct) as a text description and a binary weight file made
// here, with its double-precision reference: run through the network interface by
// the interface tests on the CPU and by the Vulkan end-to-end test on the device.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/proto_bytes.h"
#include "support/random_values.h"

namespace nodra::test::caffe_classifier {

using nodra::test::randomFloats;

constexpr int kN = 2, kC = 3, kH = 6, kW = 6;  // input [2,3,6,6]
constexpr int kConv = 4;                       // conv: 4 outputs, kernel 3, pad 1
// The concatenation puts the convolution first, so channels 0 to 3 are its outputs and channels 4
// to 6 are the raw input.
constexpr int kCat = kConv + kC;               // concat along the channels: 7
constexpr int kClasses = 5;                    // fully connected: 5 outputs
constexpr int kInner = kCat * kH * kW;         // 252
// Must equal the epsilon the BatchNorm layer uses. The description sets none, so this is Caffe's
// default.
constexpr double kEps = 1e-5;

// The layer names tie this text to the entries made in Weights::file(), so a rename has to be done
// in both. relu1 writes back to conv1, which means that cat reads the rectified values.
inline const char kDescription[] = R"(name: "classifier"
layer { name: "data" type: "Input" top: "data"
        input_param { shape { dim: 2 dim: 3 dim: 6 dim: 6 } } }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 4 kernel_size: 3 pad: 1 } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "cat" type: "Concat" bottom: "conv1" bottom: "data" top: "cat" }
layer { name: "bn" type: "BatchNorm" bottom: "cat" top: "bn"
        batch_norm_param { use_global_stats: true } }
layer { name: "fc" type: "InnerProduct" bottom: "bn" top: "fc"
        inner_product_param { num_output: 5 } }
)";

// A Caffe BlobProto: shape (7) with its dims (1), data (5).
inline ProtoBytes blob(const std::vector<uint64_t>& dims, const std::vector<float>& data) {
    return ProtoBytes().message(7, ProtoBytes().packedVarints(1, dims)).packedFloats(5, data);
}

// A NetParameter layer entry (100): name (1) and its blobs (7).
inline ProtoBytes layer(const std::string& name, const std::vector<ProtoBytes>& blobs) {
    ProtoBytes entry = ProtoBytes().bytes(1, name);
    // Blobs are told apart by position alone, so their order matters: weights then bias for conv1
    // and fc, and mean, variance and factor for bn.
    for (const ProtoBytes& b : blobs) entry.message(7, b);
    return entry;
}

// The fixed seeds give the same values on each run, so a file and a reference made from this
// struct agree. The variances start at 0.5, which keeps the square root in reference() well away
// from zero.
struct Weights {
    std::vector<float> convW = randomFloats(kConv * kC * 9, 1, -0.5f, 0.5f);
    std::vector<float> convB = randomFloats(kConv, 2, -0.2f, 0.2f);
    std::vector<float> mean = randomFloats(kCat, 3, -2.0f, 2.0f);
    std::vector<float> var = randomFloats(kCat, 4, 0.5f, 4.0f);
    float factor = 2.0f;  // the stored sums are twice the statistics
    std::vector<float> fcW = randomFloats(kClasses * kInner, 5, -0.1f, 0.1f);
    std::vector<float> fcB = randomFloats(kClasses, 6, -0.5f, 0.5f);

    // Only conv1, bn and fc carry weights, so the other layers get no entry. Each blob's dims must
    // multiply to its data size, for example 4*3*3*3=108 values for convW.
    std::string file() const {
        return ProtoBytes()
            .bytes(1, "classifier")
            .message(100, layer("conv1", {blob({kConv, kC, 3, 3}, convW), blob({kConv}, convB)}))
            .message(100, layer("bn", {blob({kCat}, mean), blob({kCat}, var), blob({1}, {factor})}))
            .message(100, layer("fc", {blob({kClasses, kInner}, fcW), blob({kClasses}, fcB)}))
            .str();
    }
};

// Computes the expected output by plain loops in double precision: convolution with ReLU and the
// copied input into cat, then normalisation in place, then the fully connected product. The result
// is laid out as [2,5].
inline std::vector<double> reference(const Weights& w, const std::vector<float>& x) {
    std::vector<double> cat(static_cast<size_t>(kN) * kCat * kH * kW);
    // Row-major offset of an element. The channel count is a parameter because x has 3 channels
    // and cat has 7: at(1, 2, 0, 0, 3) is (1*3+2)*36=180.
    const auto at = [](int n, int c, int h, int wd, int channels) {
        return ((static_cast<size_t>(n) * channels + c) * kH + h) * kW + wd;
    };
    for (int n = 0; n < kN; ++n) {
        for (int o = 0; o < kConv; ++o) {
            for (int h = 0; h < kH; ++h) {
                for (int wd = 0; wd < kW; ++wd) {
                    double sum = w.convB[o];
                    for (int c = 0; c < kC; ++c) {
                        for (int kh = 0; kh < 3; ++kh) {
                            for (int kw = 0; kw < 3; ++kw) {
                                const int ih = h + kh - 1, iw = wd + kw - 1;
                                // Skipping positions outside the image has the same effect as zero
                                // padding. At h=0 and kh=0 the row is -1 and adds nothing, and the
                                // output stays 6 by 6.
                                if (ih < 0 || ih >= kH || iw < 0 || iw >= kW) continue;
                                sum +=
                                    static_cast<double>(w.convW[((o * kC + c) * 3 + kh) * 3 + kw]) *
                                    x[at(n, c, ih, iw, kC)];
                            }
                        }
                    }
                    // The ReLU is applied here, on the complete sum with its bias, before the
                    // value takes its place in the concatenation.
                    cat[at(n, o, h, wd, kCat)] = std::max(sum, 0.0);
                }
            }
        }
        for (int c = 0; c < kC; ++c) {
            for (int h = 0; h < kH; ++h) {
                for (int wd = 0; wd < kW; ++wd)
                    cat[at(n, kConv + c, h, wd, kCat)] = x[at(n, c, h, wd, kC)];
            }
        }
    }
    // Runs once cat is completely filled, because the copied input channels are normalised as well
    // as the convolution's.
    for (int n = 0; n < kN; ++n) {
        for (int c = 0; c < kCat; ++c) {
            // The file stores scaled sums, so both statistics are divided by the factor first: a
            // stored mean of 1.0 stands for 0.5.
            const double mean = w.mean[c] / w.factor;
            const double var = w.var[c] / w.factor;
            for (int i = 0; i < kH * kW; ++i) {
                double& v = cat[(static_cast<size_t>(n) * kCat + c) * kH * kW + i];
                // Epsilon is added to the variance inside the root, after the division by the
                // factor. Adding it elsewhere would shift the reference slightly.
                v = (v - mean) / std::sqrt(var + kEps);
            }
        }
    }
    std::vector<double> y(static_cast<size_t>(kN) * kClasses);
    // Each item's channels, rows and columns are read as one flat run of 252 values, so item 1
    // starts at offset 252. Row j of fcW has the same length and order.
    for (int n = 0; n < kN; ++n) {
        for (int j = 0; j < kClasses; ++j) {
            double sum = w.fcB[j];
            for (int k = 0; k < kInner; ++k)
                sum += cat[static_cast<size_t>(n) * kInner + k] * w.fcW[j * kInner + k];
            y[n * kClasses + j] = sum;
        }
    }
    return y;
}

}  // namespace nodra::test::caffe_classifier
