/*
 * Checks how a CPU weight buffer gives out model weights from a window of bytes: which
 * combinations of format, stored type, keep flag and source are read in place, converted or
 * refused, and when a converted copy may be dropped. WeightSources builds the windows, each
 * starting four bytes into its source. A test wraps a window in a CpuWeightBuffer, pulls the data
 * with getData and then looks at the state that the read left behind. Every test makes its own
 * WeightSources, so no files or windows are shared between tests.
 */
#include "core/graph/cpu_weight_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/half.h"
#include "util/model_format/compressed_floats.h"
#include "util/model_format/model_stream.h"

namespace cpu_weight_buffer_test {

using namespace nodra::core::blob;
using namespace nodra::util::protobuf_model;
using nodra::test::TempDir;
namespace ex = nodra::util::exceptions;

namespace {

// The first two kinds are both files opened through makeMappedDataSource and differ only in the
// flag passed to it. That flag matters: format 3 is accepted over a permanent mapping and refused
// over a plain one.
enum class Kind { PermanentMapping, Mapping, Memory, Stream };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::PermanentMapping: return "permanent mapping";
        case Kind::Mapping: return "mapping";
        case Kind::Memory: return "memory";
        case Kind::Stream: return "stream";
    }
    return "";
}

// Copies the object representation, so T must be trivially copyable and the bytes are in host
// order. The length is passed explicitly, which keeps zero bytes inside the values: four floats
// give 16 bytes, whatever they hold.
template <typename T>
std::string bytesOf(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

class WeightSources {
public:
    // A source of the given kind whose bytes are `prefix` + `payload`; the window is
    // the payload.
    std::shared_ptr<BlobDataSourceView> window(Kind kind, const std::string& payload,
                                               uint64_t windowLength = UINT64_MAX) {
        // Puts the window at offset 4. A reader that ignored the offset would take these four
        // bytes as its first float, and the value checks would fail.
        const std::string prefix = "HDR!";
        // Memory and stream sources get a raw pointer into this string. The local pointer ends
        // with the function, so it is also passed to them as the owner of the bytes.
        auto owned = std::make_shared<std::string>(prefix + payload);
        std::shared_ptr<BlobDataSource> source;
        switch (kind) {
            case Kind::PermanentMapping:
            case Kind::Mapping:
                // The counter gives each mapped window a new file (w0.bin, w1.bin and so on), so a
                // later window does not overwrite a file that an earlier mapping still reads.
                source = makeMappedDataSource(
                    dir_.write("w" + std::to_string(files_++) + ".bin", *owned),
                    kind == Kind::PermanentMapping);
                break;
            case Kind::Memory:
                source = makeMemoryDataSource(owned->data(), owned->size(), owned);
                break;
            case Kind::Stream:
                source = makeStreamDataSource(
                    makeMemoryStream(owned->data(), owned->size(), owned));
                break;
        }
        // UINT64_MAX stands for "the whole payload". A payload of 16 bytes then gives a view at
        // offset 4 with length 16, while the source itself is 20 bytes long.
        return source->createView(prefix.size(),
                                  windowLength == UINT64_MAX ? payload.size() : windowLength);
    }

private:
    TempDir dir_;
    int files_ = 0;
};

// Calls getData only for its exception and drops the pointer. Exceptions outside the
// NodraException family are not caught, so they fail the test instead of being compared as text.
std::string errorOf(CpuWeightBuffer& buffer) {
    try {
        buffer.getData();
    } catch (const ex::NodraException& e) {
        return e.message();
    }
    return "";
}

// CpuWeightBuffer::of finds the model's weights among the buffers, and only them.
TEST(CpuWeightBuffer, OfTellsTheWeightsFromOtherBuffers) {
    WeightSources sources;
    CpuWeightBuffer weights(sources.window(Kind::Memory, bytesOf(std::vector<float>{1.0f})),
                            kWeightFormatRaw, 1, 1, false);
    CpuBuffer host(16);
    EXPECT_TRUE(weights.holdsModelWeights());
    EXPECT_FALSE(host.holdsModelWeights());
    // The casts leave only the base type visible, so the answer has to come from the object
    // itself. The const line covers the read-only form, and a null pointer must give null back.
    EXPECT_EQ(CpuWeightBuffer::of(static_cast<Buffer*>(&weights)), &weights);
    EXPECT_EQ(CpuWeightBuffer::of(static_cast<const Buffer*>(&weights)), &weights);
    EXPECT_EQ(CpuWeightBuffer::of(static_cast<Buffer*>(&host)), nullptr);
    EXPECT_EQ(CpuWeightBuffer::of(static_cast<Buffer*>(nullptr)), nullptr);
}

// Format 3 works only for type 1 over a permanent mapping, and then the keep flag makes no
// difference. For type 10 in format 0 the flag decides the result: kept as halves when true,
// widened to floats when false. Rows with an error text pin the exact message for each refused
// combination.
TEST(CpuWeightBuffer, FormatSourceAndKeepTable) {
    WeightSources sources;
    // All four values are exact in half precision, so widening the halves gives back equal floats
    // and the table can compare with ==. A value such as 0.1f would come back slightly changed.
    const std::vector<float> floats{1.5f, -2.0f, 3.25f, 0.0f};
    std::vector<uint16_t> halves(4);
    nodra::util::convertFloatToHalf(halves.data(), floats.data(), 4);
    // The third value takes two bytes: 0xff gives the low seven bits (127) and says that more
    // follows, and 0x01 adds 1 << 7, which makes 255. The payload is therefore five bytes for four
    // elements.
    const std::vector<uint8_t> varints{0x01, 0x7f, 0xff, 0x01, 0x02};  // 1, 127, 255 (int8 -1), 2

    struct Case {
        int32_t format;
        int32_t sourceType;
        bool keep;
        Kind kind;
        std::string payload;
        bool expectInPlace;            // data is the window itself
        std::vector<float> expectFloats;
        bool expectHalves;             // data holds the half bit patterns
        std::string error;
    } cases[] = {
        {3, 1, true, Kind::PermanentMapping, bytesOf(floats), true, floats, false, ""},
        {3, 1, false, Kind::PermanentMapping, bytesOf(floats), true, floats, false, ""},
        {3, 1, true, Kind::Stream, bytesOf(floats), false, {}, false,
         "Cannot convert with unknown file format."},
        {3, 1, true, Kind::Mapping, bytesOf(floats), false, {}, false,
         "Cannot convert with unknown file format."},
        {3, 10, false, Kind::PermanentMapping, bytesOf(halves), false, {}, false,
         "Cannot convert with unknown file format."},
        {0, 1, true, Kind::PermanentMapping, bytesOf(floats), false, floats, false, ""},
        {0, 1, true, Kind::Stream, bytesOf(floats), false, floats, false, ""},
        {0, 10, true, Kind::Memory, bytesOf(halves), false, {}, true, ""},
        {0, 10, true, Kind::Stream, bytesOf(halves), false, {}, true, ""},
        {0, 10, false, Kind::Memory, bytesOf(halves), false, floats, false, ""},
        {0, 10, false, Kind::Stream, bytesOf(halves), false, floats, false, ""},
        {1, 3, false, Kind::Memory, bytesOf(varints), false, {1.0f, 127.0f, -1.0f, 2.0f}, false,
         ""},
        {0, 16, false, Kind::Memory, bytesOf(halves), false, {}, false,
         "Cannot convert Raw file format."},
        {1, 1, false, Kind::Memory, bytesOf(floats), false, {}, false,
         "Cannot convert VarInt file format."},
        {1, 11, false, Kind::Memory, bytesOf(floats), false, {}, false,
         "Cannot convert VarInt file format."},
        {2, 10, true, Kind::Memory, bytesOf(halves), false, {}, false,
         "Cannot convert Fp16 with unsupported file format."},
        {0, 7, true, Kind::Memory, bytesOf(std::vector<int64_t>{1, 2, 3, 4}), false, {}, false,
         "Cannot convert to unsupported datatype."},
        {4, 1, false, Kind::Memory, bytesOf(floats), false, {}, false,
         "Cannot convert with unknown file format."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " type " << c.sourceType
                                        << " keep " << c.keep << " " << kindName(c.kind));
        auto window = sources.window(c.kind, c.payload);
        CpuWeightBuffer buffer(window, c.format, c.sourceType, 4, c.keep);
        // Asked before any read. The size is that of the stored window, not of the converted
        // result: the varint row reports 5, though its four floats take 16 bytes.
        EXPECT_EQ(buffer.byteSize(), c.payload.size());
        // The remaining expectation columns are not looked at for a refused row, so their values
        // there mean nothing.
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(buffer), c.error);
            EXPECT_FALSE(buffer.hasConvertedData());  // a later call tries again
            continue;
        }
        const void* data = buffer.getData();
        EXPECT_EQ(buffer.getData(), data);  // made once
        if (c.expectInPlace) {
            // The pointer must be the window's own, which proves that no copy was made.
            EXPECT_EQ(data, static_cast<const void*>(window->data()));
            EXPECT_FALSE(buffer.hasConvertedData());
            EXPECT_TRUE(buffer.isInPlace());
            EXPECT_FALSE(buffer.isConverted());
        } else {
            EXPECT_TRUE(buffer.hasConvertedData());
            // Converted data starts on a 64-byte boundary. Data used in place is not held to this,
            // because its window begins four bytes into the file.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
        }
        if (c.expectHalves) {
            EXPECT_EQ(buffer.storedType(), 10);
            // Four halves of two bytes each, compared as bit patterns, so any conversion on the
            // way would show.
            EXPECT_EQ(std::memcmp(data, halves.data(), 8), 0);
        } else {
            EXPECT_EQ(buffer.storedType(), 1);
            std::vector<float> got(4);
            std::memcpy(got.data(), data, 16);
            EXPECT_EQ(got, c.expectFloats);
        }
    }
}

TEST(CpuWeightBuffer, CompressedWindow) {
    WeightSources sources;
    const std::vector<float> values{0.5f, 0.25f, -1.0f, 0.0f, 2.0f};
    std::ostringstream encoded;
    encodeCompressedFloats(encoded, values.data(), values.size(), 24, 0.0f);
    for (Kind kind : {Kind::Memory, Kind::Stream}) {
        // Each buffer gets a new window, so reading one stream cannot affect the next buffer.
        CpuWeightBuffer buffer(sources.window(kind, encoded.str()), 2, 1, 5, false);
        const auto* data = static_cast<const float*>(buffer.getData());
        // Compared with a tolerance, so the test does not require the encoding to restore every
        // bit.
        for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(data[i], values[i], 1e-5f);
        // More elements than the stream holds: the shape is not covered.
        CpuWeightBuffer longer(sources.window(kind, encoded.str()), 2, 1, 6, false);
        EXPECT_EQ(errorOf(longer), "Weight data is shorter than its shape.");
    }
}

// Undefined content is never handed out: a window shorter than its element count or a
// source that gave up its data raises.
TEST(CpuWeightBuffer, ShortWindowOrClosedSourceRaises) {
    WeightSources sources;
    // Twelve bytes hold three floats, while the buffers below claim four elements and so need 16.
    const std::string twelve(12, '\x01');
    for (Kind kind : {Kind::PermanentMapping, Kind::Memory, Kind::Stream}) {
        SCOPED_TRACE(kindName(kind));
        for (int32_t format : {0, 3}) {
            // Over a stream, format 3 is refused for its format, as the table above shows, and the
            // length error would never be seen.
            if (format == 3 && kind != Kind::PermanentMapping) continue;
            CpuWeightBuffer buffer(sources.window(kind, twelve), format, 1, 4, true);
            try {
                buffer.getData();
                ADD_FAILURE() << "short window accepted";
            } catch (const ex::NodraBroken& e) {
                EXPECT_STREQ(e.what(), "Weight data is shorter than its shape.");
            }
        }
    }
    for (Kind kind : {Kind::PermanentMapping, Kind::Memory, Kind::Stream}) {
        SCOPED_TRACE(kindName(kind));
        auto window = sources.window(kind, std::string(16, '\0'));
        // Closed before the buffer is built, so construction has to accept a dead source and the
        // error comes at the read. Format 3 over a stream reports the closed source here, not the
        // unknown format, so the source is checked first.
        window->source->release();
        for (int32_t format : {0, 3}) {
            CpuWeightBuffer buffer(window, format, 1, 4, true);
            // The 7.0f filler shows that a refused convertInto leaves the caller's memory
            // untouched.
            std::vector<float> out(4, 7.0f);
            if (format == 0) {
                EXPECT_FALSE(buffer.convertInto(out.data(), 16));
            }
            EXPECT_EQ(out[0], 7.0f);
            try {
                buffer.getData();
                ADD_FAILURE() << "closed source accepted";
            } catch (const ex::NodraInvalidState& e) {
                EXPECT_STREQ(e.what(), "cannot get data from data_source");
            }
        }
    }
    // A null window is allowed: it counts as zero bytes, in place and not transient, and only
    // getData raises.
    CpuWeightBuffer noSource(nullptr, 0, 1, 4, false);
    EXPECT_EQ(noSource.byteSize(), 0u);
    EXPECT_TRUE(noSource.isInPlace());
    EXPECT_FALSE(noSource.isTransient());
    EXPECT_THROW(noSource.getData(), ex::NodraInvalidState);
}

TEST(CpuWeightBuffer, TransientSourcesAreConvertedAhead) {
    WeightSources sources;
    const std::vector<float> floats{1.0f, 2.0f};
    auto streamed = sources.window(Kind::Stream, bytesOf(floats));
    CpuWeightBuffer buffer(streamed, 0, 1, 2, false);
    EXPECT_TRUE(buffer.isTransient());
    EXPECT_FALSE(buffer.isInPlace());
    // Must run before the source is released below, because the copy made here is then the only
    // one left. For the permanent mapping further down, the same call does nothing.
    buffer.convertIfNeeded();
    EXPECT_TRUE(buffer.hasConvertedData());
    streamed->source->release();
    buffer.releaseConverted();  // kept: the source cannot give it again
    EXPECT_EQ(static_cast<const float*>(buffer.getData())[1], 2.0f);
    // Room for eight floats (32 bytes) against 8 bytes of data: the third float must keep its
    // filler.
    std::vector<float> copy(8, -1.0f);
    EXPECT_TRUE(buffer.copyTo(copy.data(), copy.size() * 4));  // capped at the data
    EXPECT_EQ(copy[1], 2.0f);
    EXPECT_EQ(copy[2], -1.0f);

    auto mapped = sources.window(Kind::PermanentMapping, bytesOf(floats));
    CpuWeightBuffer permanent(mapped, 0, 1, 2, false);
    EXPECT_FALSE(permanent.isTransient());
    permanent.convertIfNeeded();
    EXPECT_FALSE(permanent.hasConvertedData());
    // Reading converts on demand, so the buffer stops being in place. Dropping the copy restores
    // that state, since the mapping can supply the bytes again.
    permanent.getData();
    EXPECT_FALSE(permanent.isInPlace());
    permanent.releaseConverted();
    EXPECT_FALSE(permanent.hasConvertedData());
    EXPECT_TRUE(permanent.isInPlace());
    EXPECT_EQ(permanent.elementByteSize(), 8u);
    EXPECT_EQ(permanent.toString(), "CpuWeightBuffer<bytes:8 id:" + permanent.id() + ">");

    CpuWeightBuffer inPlace(mapped, 3, 1, 2, true);
    std::vector<float> out(2);
    EXPECT_FALSE(inPlace.convertInto(out.data(), 8));  // used in place: nothing written
}

// A reader that keeps its own form gives the copy up only where the model can give it
// again: from a permanent mapping (converted, or used in place, whose pages are let go
// and come back from the file); a caller's block or a stream keeps the data.
TEST(CpuWeightBuffer, ReadCopyGoesOnlyWhereTheModelCanGiveItAgain) {
    WeightSources sources;
    const std::vector<float> floats{1.5f, -2.0f, 3.25f, 0.0f, 7.0f, -0.5f};
    const struct Case {
        Kind kind;
        int32_t format;
        bool released;
    } cases[] = {
        {Kind::PermanentMapping, kWeightFormatRaw, true},
        {Kind::PermanentMapping, kWeightFormatInPlace, true},
        {Kind::Mapping, kWeightFormatRaw, false},
        {Kind::Memory, kWeightFormatRaw, false},
        {Kind::Stream, kWeightFormatRaw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + " format " + std::to_string(c.format));
        CpuWeightBuffer buffer(sources.window(c.kind, bytesOf(floats)), c.format, 1, floats.size(),
                               true);
        const auto read = [&] {
            const auto* data = static_cast<const float*>(buffer.getData());
            // Copies the values out, because the pointer from getData may not outlive
            // releaseReadCopy.
            return std::vector<float>(data, data + floats.size());
        };
        EXPECT_EQ(read(), floats);
        // Taken before the release, which may change it. The in-place row has no converted copy,
        // yet its release still returns true.
        const bool converted = buffer.hasConvertedData();
        EXPECT_EQ(buffer.releaseReadCopy(), c.released);
        EXPECT_EQ(buffer.hasConvertedData(), converted && !c.released);
        // Reading again must give equal values, whether the copy was kept, is converted anew or
        // the pages come back from the file.
        EXPECT_EQ(read(), floats);
    }
}

}  // namespace
}  // namespace cpu_weight_buffer_test
