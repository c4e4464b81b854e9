/*
 * Maps element type codes to sizes and names, converts buffers between float32 and float16, and
 * picks the type a layer computes in. convertDataType refuses unsupported types, counts the whole
 * elements that fit both buffers, then copies them directly or passes them to convertInGrains,
 * which splits the range for the pool. The choice of compute type is separate and depends on the
 * processor record.
 */
#include "util/datatype.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/thread_pool.h"
#include "util/concat_message.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/half.h"
#include "util/thread_pool.h"

namespace nodra::util {

uint32_t datatypeByteSize(int32_t code) {
    switch (code) {
        case kDatatypeFloat32:
        case kDatatypeInt32:
        case kDatatypeUint32:
            return 4;
        case kDatatypeUint8:
        case kDatatypeInt8:
        case kDatatypeBool:
            return 1;
        case kDatatypeUint16:
        case kDatatypeInt16:
        case kDatatypeFloat16:
        case kDatatypeBfloat16:
            return 2;
        case kDatatypeInt64:
        case kDatatypeFloat64:
        case kDatatypeUint64:
            return 8;
        default:
            return 0;
    }
}

std::string datatypeName(int32_t code) {
    switch (code) {
        case kDatatypeUndefined: return "undefined";
        case kDatatypeFloat32: return "float32";
        case kDatatypeUint8: return "uint8";
        case kDatatypeInt8: return "int8";
        case kDatatypeUint16: return "uint16";
        case kDatatypeInt16: return "int16";
        case kDatatypeInt32: return "int32";
        case kDatatypeInt64: return "int64";
        case kDatatypeBool: return "bool";
        case kDatatypeFloat16: return "float16";
        case kDatatypeFloat64: return "float64";
        case kDatatypeUint32: return "uint32";
        case kDatatypeUint64: return "uint64";
        case kDatatypeBfloat16: return "bfloat16";
        default: return concatMessage("unknown(", code, ")");
    }
}

namespace {

constexpr uint64_t kConversionGrain = 65536;

// Runs convert(first, last) over [0, count) in grains of kConversionGrain elements
// on the pool; the loop runs over grain indexes so that counts beyond
// the 32-bit range of parallelFor are handled too.
template <typename Convert>
void convertInGrains(uint64_t count, const std::shared_ptr<ThreadPool>& pool,
                     const Convert& convert) {
    // Rounded up so that a partial last grain counts: 150000 elements give 3 grains, and the last
    // one runs from 131072 to 150000 because its end is clamped to count.
    const uint64_t grains = (count + kConversionGrain - 1) / kConversionGrain;
    if (!pool || grains <= 1) {
        convert(0, count);
        return;
    }
    // Each pass covers at most 2147483647 grains, so n fits an int32_t; base is added back in 64
    // bits before scaling to elements.
    constexpr uint64_t kMaxGrains = std::numeric_limits<int32_t>::max();
    for (uint64_t base = 0; base < grains; base += kMaxGrains) {
        const int32_t n = static_cast<int32_t>(std::min(grains - base, kMaxGrains));
        parallelFor(*pool, 0, n, 1, [&](int32_t first, int32_t last) {
            const uint64_t begin = (base + static_cast<uint64_t>(first)) * kConversionGrain;
            const uint64_t end =
                std::min(count, (base + static_cast<uint64_t>(last)) * kConversionGrain);
            convert(begin, end);
        });
    }
}

[[noreturn]] void throwUnconvertible(const char* side, int32_t type) {
    throw exceptions::NodraUnimplemented(
        concatMessage("cannot convert datatype: ", side, datatypeName(type)));
}

}  // namespace

void convertDataType(void* dst, uint64_t dstBytes, int32_t dstType, const void* src,
                     uint64_t srcBytes, int32_t srcType,
                     const std::shared_ptr<ThreadPool>& pool) {
    // Both checks must precede the divisions below, because datatypeByteSize gives 0 for codes
    // such as string. When both types are unsupported, the source is the one reported.
    if (srcType != kDatatypeFloat32 && srcType != kDatatypeFloat16) throwUnconvertible("src", srcType);
    if (dstType != kDatatypeFloat32 && dstType != kDatatypeFloat16) throwUnconvertible("dst", dstType);

    // Integer division drops partial trailing elements: 18 bytes of float32 hold 4, 10 bytes of
    // float16 have room for 5, so 4 are converted and 8 bytes written.
    const uint64_t count =
        std::min(dstBytes / datatypeByteSize(dstType), srcBytes / datatypeByteSize(srcType));
    if (count == 0) return;

    if (srcType == dstType) {
        std::memcpy(dst, src, count * datatypeByteSize(srcType));
    } else if (srcType == kDatatypeFloat32) {
        auto* out = static_cast<uint16_t*>(dst);
        const auto* in = static_cast<const float*>(src);
        convertInGrains(count, pool, [out, in](uint64_t first, uint64_t last) {
            convertFloatToHalf(out + first, in + first, last - first);
        });
    } else {
        auto* out = static_cast<float*>(dst);
        const auto* in = static_cast<const uint16_t*>(src);
        convertInGrains(count, pool, [out, in](uint64_t first, uint64_t last) {
            convertHalfToFloat(out + first, in + first, last - first);
        });
    }
}

int32_t selectComputeDataType(int32_t requested) {
    // The type is tested first, so only a float16 request adds to CPUInfo's consultation count.
    if (requested == kDatatypeFloat16 && CPUInfo::getInstance().NEON_FP16) return kDatatypeFloat16;
    return kDatatypeFloat32;
}

bool isComputeDataType(int32_t type) {
    // float32 passes on every processor; a type such as int32 never does, since the choice falls
    // back to float32.
    return selectComputeDataType(type) == type;
}

}  // namespace nodra::util
