// The sequence view: the blob is a list of element blobs, with the list of their
// shapes (absent while the sequence is unsettled).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob_view.h"

namespace nodra::core {
class Blob;
}

namespace nodra::core::blob {

class SequenceView : public View {
public:
    using BlobList = std::vector<std::shared_ptr<Blob>>;
    using ShapeList = std::vector<Shape>;

    SequenceView(std::weak_ptr<NodraInstance> instance, const std::string& name);
    SequenceView(const SequenceView&) = default;
    ~SequenceView() override;

    // Not supported by sequences: NodraUnimplemented with an empty text.
    void replicate(View& source) override;
    void transfer(View& source) override;
    void shareBuffer(const std::shared_ptr<Buffer>& buffer, int32_t datatype,
                     const Shape& shape) override;
    void shareView(View& source, const Shape& shape) override;
    void createReadonlyView(View& source, const Shape& shape) override;
    void createReadonlyOffsetView(View& source, const Shape& shape, uint64_t offset) override;
    Buffer* getBuffer() const override;
    uint64_t getByteSize() const override;
    bool fitShape(const Shape& shape) override;

    // MAIN with a new empty element list and no element shapes.
    void setShape(int32_t datatype, const Shape& shape) override;
    void setElementShapes(int32_t datatype, const Shape& shape, const ShapeList& shapes);
    // READONLY over the source sequence's lists (shared).
    void createReadonlyViewOfBlob(View& source) override;
    void reset() override;
    std::string toString() const override;

    BlobList& getBlobsForWrite();
    const BlobList& getBlobs() const;
    // Null while the sequence is unsettled.
    const std::shared_ptr<ShapeList>& getElementShapes() const { return shapes_; }

private:
    std::shared_ptr<BlobList> blobs_;
    std::shared_ptr<ShapeList> shapes_;
};

}  // namespace nodra::core::blob
