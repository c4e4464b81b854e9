// The attribute tree over a Boost property tree, as built by the prototxt reader.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "util/ptree.h"

namespace nodra::util::ptree {

// Keys of getChild and of the single-value getters are paths with "." as separator
// (a.b is child b of the first child a); count, forEach and the list getters match
// the key literally against the direct children. Numbers are read in the classic
// locale whatever the process locale is. getChild of a missing key raises
// boost::property_tree::ptree_bad_path ("No such node"); a list element that does
// not convert raises boost::property_tree::ptree_bad_data.
class BoostPTreeAdapter final : public IPTree {
public:
    // Presents a node owned elsewhere, which must outlive the adapter.
    explicit BoostPTreeAdapter(const boost::property_tree::ptree& node);
    // Parses a network description (parsePrototxt) and owns the resulting tree.
    explicit BoostPTreeAdapter(const std::shared_ptr<std::istream>& stream);
    ~BoostPTreeAdapter() override;

    BoostPTreeAdapter(const BoostPTreeAdapter&) = delete;
    BoostPTreeAdapter& operator=(const BoostPTreeAdapter&) = delete;

    void forEach(const std::string& key, const Callback& callback) override;
    std::multiset<std::string> keys() override;
    IPTree& getChild(const std::string& key) override;
    int32_t count(const std::string& key) override;

    std::string getString(const std::string& key, const std::string& defaultValue) override;
    bool getBool(const std::string& key, bool defaultValue) override;
    float getFloat(const std::string& key, float defaultValue) override;
    int32_t getInt(const std::string& key, int32_t defaultValue) override;
    uint32_t getUInt(const std::string& key, uint32_t defaultValue) override;
    int64_t getInt64(const std::string& key, int64_t defaultValue) override;
    uint64_t getUInt64(const std::string& key, uint64_t defaultValue) override;

    std::vector<int32_t> getIntList(const std::string& key) override;
    std::vector<uint32_t> getUIntList(const std::string& key) override;
    std::vector<float> getFloatList(const std::string& key) override;
    std::vector<std::string> getStringList(const std::string& key) override;
    std::vector<int64_t> getInt64List(const std::string& key) override;
    std::vector<uint64_t> getUInt64List(const std::string& key) override;
    std::vector<double> getDoubleList(const std::string& key) override;

    const boost::property_tree::ptree& node() const { return *node_; }

private:
    // Declared first so that it is destroyed last, after the adapters over its nodes.
    std::unique_ptr<boost::property_tree::ptree> owned_;
    const boost::property_tree::ptree* node_;
    std::map<std::string, std::unique_ptr<BoostPTreeAdapter>> children_;
};

}  // namespace nodra::util::ptree
