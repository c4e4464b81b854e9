#include "util/cpu_info.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define NODRA_CPU_X86 1
#endif

namespace nodra::util {

namespace {

constexpr uint32_t bit(unsigned n) { return uint32_t{1} << n; }

// Leaf 1 ECX
constexpr uint32_t kFma = bit(12);
constexpr uint32_t kAes = bit(25);
constexpr uint32_t kOsxsave = bit(27);
constexpr uint32_t kAvx = bit(28);
constexpr uint32_t kF16c = bit(29);
// Leaf 7 EBX
constexpr uint32_t kAvx2 = bit(5);
constexpr uint32_t kAvx512f = bit(16);
constexpr uint32_t kAvx512dq = bit(17);
constexpr uint32_t kAvx512bw = bit(30);
constexpr uint32_t kAvx512vl = bit(31);
// Leaf 0x80000001 ECX
constexpr uint32_t kPrfchw = bit(8);
// XCR0: SSE state, AVX state, and the three AVX-512 states (opmask, ZMM0-15 upper, ZMM16-31).
constexpr uint64_t kXcr0Xmm = uint64_t{1} << 1;
constexpr uint64_t kXcr0Ymm = uint64_t{1} << 2;
constexpr uint64_t kXcr0Zmm = (uint64_t{1} << 5) | (uint64_t{1} << 6) | (uint64_t{1} << 7);

// The ARM probe: absent on this platform.
bool probeNeon() { return false; }

CPUInfo::CpuidWords readProcessor() {
    CPUInfo::CpuidWords words;
#ifdef NODRA_CPU_X86
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx)) words.leaf1Ecx = ecx;
    eax = ebx = ecx = edx = 0;
    // __get_cpuid_count checks the highest leaf first; an unsupported leaf 7 reads as zero.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) words.leaf7Ebx = ebx;
    eax = ebx = ecx = edx = 0;
    if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) words.extLeaf1Ecx = ecx;
    if (words.leaf1Ecx & kOsxsave) {
        // XGETBV is legal only when the OS has set CR4.OSXSAVE, which OSXSAVE reports.
        uint32_t lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        words.xcr0 = (uint64_t{hi} << 32) | lo;
    }
#endif
    return words;
}

// Relaxed: a tally, ordered with nothing else; the record is asked for per kernel
// creation or bulk conversion, not per element.
std::atomic<uint64_t> consultationCount{0};

// True when the switch variable exists with the value exactly "1".
bool switchSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

CPUInfo::CPUInfo() {
    NEON = probeNeon();
    deriveFlags(readProcessor());
    applySwitches();
}

CPUInfo::CPUInfo(const CpuidWords& words) { deriveFlags(words); }

CPUInfo::~CPUInfo() = default;

const CPUInfo& CPUInfo::getInstance() {
    consultationCount.fetch_add(1, std::memory_order_relaxed);
    // A constructor that throws leaves the static unconstructed; the next call retries.
    static const CPUInfo instance;
    return instance;
}

void CPUInfo::deriveFlags(const CpuidWords& w) {
#ifdef NODRA_CPU_X86
    const bool osxsave = (w.leaf1Ecx & kOsxsave) != 0;
    const bool xmm = osxsave ? (w.xcr0 & kXcr0Xmm) != 0 : true;
    const bool ymm = osxsave && (w.xcr0 & kXcr0Ymm) != 0;
    const bool zmm = osxsave && (w.xcr0 & kXcr0Zmm) == kXcr0Zmm;

    SSE2 = xmm;
    AES = (w.leaf1Ecx & kAes) && xmm;
    AVX = (w.leaf1Ecx & kAvx) && ymm;
    AVX2 = (w.leaf7Ebx & kAvx2) && ymm;
    FMA = (w.leaf1Ecx & kFma) && AVX2;
    F16C = (w.leaf1Ecx & kF16c) && ymm;
    AVX512 = (w.leaf7Ebx & kAvx512f) && zmm;
    AVX512VL = (w.leaf7Ebx & kAvx512vl) && zmm;
    AVX512DQ = (w.leaf7Ebx & kAvx512dq) && zmm;
    AVX512BW = (w.leaf7Ebx & kAvx512bw) && zmm;
    PRFCHW = (w.extLeaf1Ecx & kPrfchw) != 0;
#else
    (void)w;
#endif
}

void CPUInfo::applySwitches() {
    // Each switch clears one feature after detection; none can turn a feature on.
    if (switchSet("NODRA_DISABLE_NEON")) NEON = false;
    if (switchSet("NODRA_DISABLE_SVE")) SVE = false;
    if (switchSet("NODRA_DISABLE_NEON_FP16")) NEON_FP16 = false;
    if (switchSet("NODRA_DISABLE_SSE2")) SSE2 = false;
    if (switchSet("NODRA_DISABLE_AVX")) AVX = false;
    if (switchSet("NODRA_DISABLE_AVX2")) AVX2 = false;
    if (switchSet("NODRA_DISABLE_FMA")) FMA = false;
    if (switchSet("NODRA_DISABLE_F16C")) F16C = false;
    if (switchSet("NODRA_DISABLE_AVX512")) {
        AVX512 = false;
        AVX512VL = false;
        AVX512DQ = false;
        AVX512BW = false;
    }
    if (switchSet("NODRA_DISABLE_AES")) AES = false;
}

uint64_t CPUInfo::consultations() { return consultationCount.load(std::memory_order_relaxed); }

}  // namespace nodra::util
