/*
 * Keeps a tally of the ONNX field names met while a message was parsed, and supplies the failing
 * answer for tree operations that a message class leaves alone. Parsing changes the tally through
 * addKey and removeKey; count and keys read it back later. Each distinct name has one entry, found
 * by a linear search, and that uniqueness is what lets every lookup stop at its first match.
 */
#include "util/model_format/onnx_ptree_adapter.h"

#include <cstring>
#include <limits>

#include "util/exceptions.h"

namespace nodra::util::ptree {

using exceptions::NodraUnimplemented;

OnnxPTreeAdapterBase::~OnnxPTreeAdapterBase() = default;

void OnnxPTreeAdapterBase::failUnknownKey(const std::string& key) {
    throw NodraUnimplemented("Unknown key \"" + key + "\" in onnx file.");
}

void OnnxPTreeAdapterBase::failParse() { throw NodraUnimplemented("Failed parse onnx file."); }

void OnnxPTreeAdapterBase::forEach(const std::string&, const Callback&) { failParse(); }

IPTree& OnnxPTreeAdapterBase::getChild(const std::string& key) { failUnknownKey(key); }

void OnnxPTreeAdapterBase::addKey(const char* key) {
    for (KeyCount& entry : keyCounts_) {
        // Compares the text, not the pointers: equal literals in different source files may have
        // different addresses and would otherwise get separate entries.
        if (std::strcmp(entry.key, key) == 0) {
            // A message has at most as many fields as its bytes, far below the limit;
            // the count only stops there.
            if (entry.count < std::numeric_limits<uint32_t>::max()) ++entry.count;
            return;
        }
    }
    keyCounts_.push_back(KeyCount{key, 1});
}

void OnnxPTreeAdapterBase::removeKey(const char* key) {
    for (auto it = keyCounts_.begin(); it != keyCounts_.end(); ++it) {
        if (std::strcmp(it->key, key) == 0) {
            // One erase forgets all occurrences, since they share one entry. It also invalidates
            // the iterator, so the loop must end here.
            keyCounts_.erase(it);
            return;
        }
    }
}

std::multiset<std::string> OnnxPTreeAdapterBase::keys() {
    std::multiset<std::string> result;
    for (const KeyCount& entry : keyCounts_) {
        // Expands the tally again: an entry "dims" with count 3 puts "dims" into the set three
        // times.
        for (uint32_t i = 0; i < entry.count; ++i) result.insert(entry.key);
    }
    return result;
}

int32_t OnnxPTreeAdapterBase::count(const std::string& key) {
    for (const KeyCount& entry : keyCounts_) {
        if (key == entry.key) {
            // Clamps instead of casting blindly: a count of 3000000000 is reported as 2147483647,
            // not as a negative number.
            return entry.count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                       ? std::numeric_limits<int32_t>::max()
                       : static_cast<int32_t>(entry.count);
        }
    }
    return 0;
}

// The default value is ignored here and in the getters below: without an override even an absent
// key throws.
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
