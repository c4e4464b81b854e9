/*
 * Supplies the fallback behaviour of an attribute tree over ONNX messages: an operation that a
 * derived class does not override ends in NodraUnimplemented instead of yielding a made-up value.
 * Lookups of a child report the key, while iteration and the typed getters share one general parse
 * error. Only count() computes a result, from the key set that keys() returns.
 */
#include "util/onnx_ptree_adapter.h"

#include <limits>

#include "util/exceptions.h"

namespace nodra::util::ptree {

using exceptions::NodraUnimplemented;

OnnxPTreeAdapterBase::~OnnxPTreeAdapterBase() = default;

void OnnxPTreeAdapterBase::failUnknownKey(const std::string& key) {
    throw NodraUnimplemented("Unknown key \"" + key + "\" in onnx file.");
}

void OnnxPTreeAdapterBase::failParse() { throw NodraUnimplemented("Failed parse onnx file."); }

// Throws even when no child has the key, so the inherited forEachAttribute() and forAttribute(),
// which run through forEach(), throw too unless it is overridden.
void OnnxPTreeAdapterBase::forEach(const std::string&, const Callback&) { failParse(); }

// Needs no return statement because failUnknownKey() throws on its only path.
IPTree& OnnxPTreeAdapterBase::getChild(const std::string& key) { failUnknownKey(key); }

int32_t OnnxPTreeAdapterBase::count(const std::string& key) {
    const auto n = keys().count(key);
    // Clamps before narrowing: 3000000000 matches would give 2147483647, not a negative count.
    return n > static_cast<size_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(n);
}

// The getters from here on ignore both key and default value.
std::string OnnxPTreeAdapterBase::getString(const std::string&, const std::string&) { failParse(); }
bool OnnxPTreeAdapterBase::getBool(const std::string&, bool) { failParse(); }
float OnnxPTreeAdapterBase::getFloat(const std::string&, float) { failParse(); }
int32_t OnnxPTreeAdapterBase::getInt(const std::string&, int32_t) { failParse(); }
uint32_t OnnxPTreeAdapterBase::getUInt(const std::string&, uint32_t) { failParse(); }
int64_t OnnxPTreeAdapterBase::getInt64(const std::string&, int64_t) { failParse(); }
uint64_t OnnxPTreeAdapterBase::getUInt64(const std::string&, uint64_t) { failParse(); }
std::vector<int32_t> OnnxPTreeAdapterBase::getIntList(const std::string&) { failParse(); }
std::vector<uint32_t> OnnxPTreeAdapterBase::getUIntList(const std::string&) { failParse(); }
std::vector<float> OnnxPTreeAdapterBase::getFloatList(const std::string&) { failParse(); }
std::vector<std::string> OnnxPTreeAdapterBase::getStringList(const std::string&) { failParse(); }
std::vector<int64_t> OnnxPTreeAdapterBase::getInt64List(const std::string&) { failParse(); }
std::vector<uint64_t> OnnxPTreeAdapterBase::getUInt64List(const std::string&) { failParse(); }
std::vector<double> OnnxPTreeAdapterBase::getDoubleList(const std::string&) { failParse(); }

}  // namespace nodra::util::ptree
