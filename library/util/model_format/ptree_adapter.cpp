// Attribute tree over a Boost property tree.
#include "util/model_format/ptree_adapter.h"

#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <typeinfo>

#include "util/model_format/prototxt_parser.h"

namespace nodra::util::ptree {

namespace {

using boost::property_tree::ptree;

// The node at a "."-separated path (first child of each name), or null.
const ptree* findPath(const ptree& root, const std::string& path) {
    // An empty path looks up a child whose name is empty; it does not return the root itself.
    const ptree* node = &root;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        // For "a.b" the first pass takes "a" (start 0, dot 1), the second takes "b" to the end of
        // the string (start 2, no dot).
        const std::string part =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto range = node->equal_range(part);
        if (range.first == range.second) {
            return nullptr;
        }
        // Only the first child of a name is followed. If the first "a" has no "b" but a second "a"
        // does, "a.b" is still not found.
        node = &range.first->second;
        if (dot == std::string::npos) {
            return node;
        }
        start = dot + 1;
    }
}

// Only trailing white space may follow the value.
bool finished(std::istringstream& in) {
    if (in.fail()) {
        return false;
    }
    // Reading "12" already runs into the end of the text. Skipping white space on a stream at its
    // end may set failbit and reject a good value, so that step is left out then.
    if (!in.eof()) {
        in >> std::ws;
    }
    // The state is tested before get(), because get() itself sets failbit at the end. "7 " passes,
    // while "7x" and "7 x" leave an "x" and fail.
    return !in.fail() && !in.bad() && in.get() == std::istringstream::traits_type::eof();
}

template <typename T>
bool convert(const std::string& text, T& out) {
    // The whole text has to be one value: "1.5" read as an integer stops after 1, leaves ".5" and
    // is refused. Empty text and out-of-range numbers fail in the extraction. After a false result
    // the content of out has no meaning, since a failed extraction may overwrite it.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> out;
    return finished(in);
}

// 0 or 1 first, then the words true and false.
template <>
bool convert<bool>(const std::string& text, bool& out) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> out;
    if (in.fail()) {
        // The failed numeric attempt leaves failbit set, and seekg does nothing on a failed
        // stream, so the state is cleared before going back to the start. "true" takes this second
        // path; "2" fails both attempts.
        in.clear();
        in.seekg(0);
        in.setf(std::ios_base::boolalpha);
        in >> out;
    }
    return finished(in);
}

// Strict counterpart of getValue, used for list elements: the exception carries the offending text
// as its data.
template <typename T>
T convertOrThrow(const std::string& text) {
    T value{};
    if (!convert(text, value)) {
        throw boost::property_tree::ptree_bad_data(
            std::string("conversion of data to type \"") + typeid(T).name() + "\" failed", text);
    }
    return value;
}

template <typename T>
T getValue(const ptree& node, const std::string& key, T defaultValue) {
    const ptree* child = findPath(node, key);
    // Converted into a local, so that a failed extraction cannot disturb the default. A missing
    // node and a value that does not convert both end in the default, and the caller cannot tell
    // them apart.
    T value{};
    if (child == nullptr || !convert(child->data(), value)) {
        return defaultValue;
    }
    return value;
}

// One converted element per direct child with the key, in document order.
template <typename Read, typename Out = Read, typename Map>
std::vector<Out> getList(const ptree& node, const std::string& key, Map map) {
    std::vector<Out> out;
    const auto range = node.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        // A single bad element abandons the whole list by exception. A key without children gives
        // an empty list instead.
        out.push_back(map(convertOrThrow<Read>(it->second.data())));
    }
    return out;
}

template <typename Read>
std::vector<Read> getList(const ptree& node, const std::string& key) {
    return getList<Read, Read>(node, key, [](Read value) { return value; });
}

}  // namespace

// owned_ stays null here, so destroying this adapter leaves the tree untouched.
BoostPTreeAdapter::BoostPTreeAdapter(const ptree& node) : node_(&node) {}

// node_ is taken from owned_, which works because owned_ is declared, and therefore initialised,
// before it.
BoostPTreeAdapter::BoostPTreeAdapter(const std::shared_ptr<std::istream>& stream)
    : owned_(std::make_unique<ptree>(parsePrototxt(stream))), node_(owned_.get()) {}

BoostPTreeAdapter::~BoostPTreeAdapter() {
    // The cached adapters hold plain pointers into the tree, so they go before the tree does.
    children_.clear();
    owned_.reset();
}

void BoostPTreeAdapter::forEach(const std::string& key, const Callback& callback) {
    const auto range = node_->equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        // The adapter lives for one callback only. Neither it nor anything obtained from its
        // getChild may be kept afterwards.
        BoostPTreeAdapter child(it->second);
        callback(child);
    }
}

// A name that occurs three times among the direct children appears three times here. The result is
// sorted by name, so file order is lost.
std::multiset<std::string> BoostPTreeAdapter::keys() {
    std::multiset<std::string> keys;
    for (const auto& child : *node_) keys.insert(child.first);
    return keys;
}

// Adapters are cached under the full key text, so repeated calls return the same object, and the
// reference stays valid as long as this adapter lives. A failed lookup is not cached.
IPTree& BoostPTreeAdapter::getChild(const std::string& key) {
    const auto cached = children_.find(key);
    if (cached != children_.end()) {
        return *cached->second;
    }
    const ptree* child = findPath(*node_, key);
    if (child == nullptr) {
        throw boost::property_tree::ptree_bad_path("No such node", ptree::path_type(key));
    }
    auto adapter = std::make_unique<BoostPTreeAdapter>(*child);
    // Taken before the move below, which leaves the unique_ptr empty.
    BoostPTreeAdapter& result = *adapter;
    children_.emplace(key, std::move(adapter));
    return result;
}

int32_t BoostPTreeAdapter::count(const std::string& key) {
    const size_t n = node_->count(key);
    return n > static_cast<size_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(n);
}

// The default stands in only for a missing path. A node that exists with empty data, such as a
// block, gives an empty string.
std::string BoostPTreeAdapter::getString(const std::string& key,
                                         const std::string& defaultValue) {
    const ptree* child = findPath(*node_, key);
    return child == nullptr ? defaultValue : child->data();
}

bool BoostPTreeAdapter::getBool(const std::string& key, bool defaultValue) {
    // The type of the default selects the conversion, here the bool specialization.
    return getValue(*node_, key, defaultValue);
}

float BoostPTreeAdapter::getFloat(const std::string& key, float defaultValue) {
    return getValue(*node_, key, defaultValue);
}

int32_t BoostPTreeAdapter::getInt(const std::string& key, int32_t defaultValue) {
    // A value outside the int32 range, such as 3000000000, does not convert and gives the default;
    // getIntList clamps it instead.
    return getValue(*node_, key, defaultValue);
}

uint32_t BoostPTreeAdapter::getUInt(const std::string& key, uint32_t defaultValue) {
    return getValue(*node_, key, defaultValue);
}

int64_t BoostPTreeAdapter::getInt64(const std::string& key, int64_t defaultValue) {
    return getValue(*node_, key, defaultValue);
}

uint64_t BoostPTreeAdapter::getUInt64(const std::string& key, uint64_t defaultValue) {
    return getValue(*node_, key, defaultValue);
}

std::vector<int32_t> BoostPTreeAdapter::getIntList(const std::string& key) {
    // Elements are read as 64-bit and then clamped, so 3000000000 becomes 2147483647. Text that
    // does not fit int64 either raises the conversion error.
    return getList<int64_t, int32_t>(*node_, key, [](int64_t value) {
        if (value > std::numeric_limits<int32_t>::max()) {
            return std::numeric_limits<int32_t>::max();
        }
        if (value < std::numeric_limits<int32_t>::min()) {
            return std::numeric_limits<int32_t>::min();
        }
        return static_cast<int32_t>(value);
    });
}

std::vector<uint32_t> BoostPTreeAdapter::getUIntList(const std::string& key) {
    // Clamped at the upper end only: 5000000000 becomes 4294967295.
    return getList<uint64_t, uint32_t>(*node_, key, [](uint64_t value) {
        return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                            : static_cast<uint32_t>(value);
    });
}

std::vector<float> BoostPTreeAdapter::getFloatList(const std::string& key) {
    return getList<float>(*node_, key);
}

std::vector<std::string> BoostPTreeAdapter::getStringList(const std::string& key) {
    std::vector<std::string> out;
    const auto range = node_->equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        // The text is taken as it stands, so no element can fail to convert.
        out.push_back(it->second.data());
    }
    return out;
}

std::vector<int64_t> BoostPTreeAdapter::getInt64List(const std::string& key) {
    return getList<int64_t>(*node_, key);
}

std::vector<uint64_t> BoostPTreeAdapter::getUInt64List(const std::string& key) {
    return getList<uint64_t>(*node_, key);
}

std::vector<double> BoostPTreeAdapter::getDoubleList(const std::string& key) {
    return getList<double>(*node_, key);
}

}  // namespace nodra::util::ptree
