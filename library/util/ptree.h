// The attribute tree through which layer builders read a node's attributes, whatever
// the model format: a tree of named children with typed getters for single values and
// for lists of repeated values. Implemented over a parsed text description
// (BoostPTreeAdapter) and by the ONNX message classes.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace nodra::util::ptree {

class IPTree {
public:
    using Callback = std::function<void(IPTree&)>;

    virtual ~IPTree() = default;

    // Calls the callback once for every direct child with the key, in document order.
    // The child passed in is only guaranteed to live during the call.
    virtual void forEach(const std::string& key, const Callback& callback) = 0;
    // Keys of all direct children, sorted, each as often as it occurs. Made on each
    // call: the trees keep no copy of their key names (a model holds one tree per
    // node), so ask count() for a single key.
    virtual std::multiset<std::string> keys() = 0;
    // The first child with the key; the reference stays valid as long as this tree.
    // A missing key is an error (which one is up to the implementation): test count()
    // first when the child may be absent.
    virtual IPTree& getChild(const std::string& key) = 0;
    // Number of direct children with the key; 0 when there is none.
    virtual int32_t count(const std::string& key) = 0;

    // Value of the first child with the key; the default when the key is missing or
    // its value does not convert. Never fail.
    virtual std::string getString(const std::string& key, const std::string& defaultValue) = 0;
    virtual bool getBool(const std::string& key, bool defaultValue) = 0;
    virtual float getFloat(const std::string& key, float defaultValue) = 0;
    virtual int32_t getInt(const std::string& key, int32_t defaultValue) = 0;
    virtual uint32_t getUInt(const std::string& key, uint32_t defaultValue) = 0;
    virtual int64_t getInt64(const std::string& key, int64_t defaultValue) = 0;
    virtual uint64_t getUInt64(const std::string& key, uint64_t defaultValue) = 0;

    // One element per child with the key, in document order; empty when the key is
    // missing. A value that does not convert is an error (no partial list).
    // getIntList saturates to the int32 range; getUIntList caps at 4294967295.
    virtual std::vector<int32_t> getIntList(const std::string& key) = 0;
    virtual std::vector<uint32_t> getUIntList(const std::string& key) = 0;
    virtual std::vector<float> getFloatList(const std::string& key) = 0;
    virtual std::vector<std::string> getStringList(const std::string& key) = 0;
    virtual std::vector<int64_t> getInt64List(const std::string& key) = 0;
    virtual std::vector<uint64_t> getUInt64List(const std::string& key) = 0;
    virtual std::vector<double> getDoubleList(const std::string& key) = 0;

    // Walks the tree's keys in sorted order; the first key not in the allowed list
    // raises NodraBroken "An unsupported keyword is present in the subtree: " + key.
    static void checkKeywords(IPTree& tree, const std::vector<std::string>& allowed);

    // Calls fn(attribute, name) for every child "attribute", name being the
    // attribute's "name" value (empty when it has none).
    void forEachAttribute(const std::function<void(IPTree&, const std::string&)>& fn);
    // Calls fn(attribute) for every child "attribute" whose "name" equals the name.
    void forAttribute(const std::string& name, const Callback& fn);

protected:
    IPTree() = default;
    IPTree(const IPTree&) = default;
    IPTree& operator=(const IPTree&) = default;
};

}  // namespace nodra::util::ptree
