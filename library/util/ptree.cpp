// Helpers shared by every attribute tree implementation.
#include "util/ptree.h"

#include <algorithm>

#include "util/exceptions.h"

namespace nodra::util::ptree {

// Needs only keys(), so it works on trees whose getters throw; an empty allowed list rejects any
// key.
void IPTree::checkKeywords(IPTree& tree, const std::vector<std::string>& allowed) {
    for (const std::string& key : tree.keys()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw exceptions::NodraBroken("An unsupported keyword is present in the subtree: " +
                                          key);
        }
    }
}

void IPTree::forEachAttribute(const std::function<void(IPTree&, const std::string&)>& fn) {
    forEach("attribute", [&fn](IPTree& attribute) {
        // The empty default makes an absent name and an empty one look alike to fn.
        const std::string name = attribute.getString("name", "");
        fn(attribute, name);
    });
}

void IPTree::forAttribute(const std::string& name, const Callback& fn) {
    forEach("attribute", [&name, &fn](IPTree& attribute) {
        // Duplicates each reach fn, as the walk does not stop at a match; an empty name also
        // selects attributes without one.
        if (attribute.getString("name", "") == name) {
            fn(attribute);
        }
    });
}

}  // namespace nodra::util::ptree
