#include "core/graph/layer/col2im_attributes.h"

namespace nodra::core {

namespace {

template <std::vector<int32_t> Col2ImAttributeFields::*Field>
void storeInts(Col2ImAttributeFields& fields, const std::vector<uint32_t>& ints) {
    constexpr uint32_t maxInt = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    std::vector<int32_t>& out = fields.*Field;
    out.clear();
    out.reserve(ints.size());
    for (uint32_t v : ints) out.push_back(static_cast<int32_t>(v > maxInt ? maxInt : v));
}

}  // namespace

const std::map<std::string, Col2ImAttributeHandler> col2ImAttributeHandlers = {
    {"dilations", &storeInts<&Col2ImAttributeFields::dilations>},
    {"pads", &storeInts<&Col2ImAttributeFields::pads>},
    {"strides", &storeInts<&Col2ImAttributeFields::strides>},
};

}  // namespace nodra::core
