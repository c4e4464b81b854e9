/*
 * Keeps a sequence as two shared lists, the element blobs and their shapes, beside the state, type
 * and shape that the View base holds. Setting a shape starts a main view with a fresh blob list,
 * and a readonly view points to the lists of its source. Operations that work on a single buffer
 * throw.
 */
#include "core/graph/sequence_view.h"

#include <sstream>

#include "core/graph/blob.h"
#include "util/exceptions.h"

namespace nodra::core::blob {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnimplemented;

SequenceView::SequenceView(std::weak_ptr<NodraInstance> instance, const std::string& name)
    : View(std::move(instance), name) {}

SequenceView::~SequenceView() = default;

void SequenceView::replicate(View&) { throw NodraUnimplemented(""); }
void SequenceView::transfer(View&) { throw NodraUnimplemented(""); }
void SequenceView::shareBuffer(const std::shared_ptr<Buffer>&, int32_t, const Shape&) {
    throw NodraUnimplemented("");
}
void SequenceView::shareView(View&, const Shape&) { throw NodraUnimplemented(""); }
void SequenceView::createReadonlyView(View&, const Shape&) { throw NodraUnimplemented(""); }
void SequenceView::createReadonlyOffsetView(View&, const Shape&, uint64_t) {
    throw NodraUnimplemented("");
}
Buffer* SequenceView::getBuffer() const { throw NodraUnimplemented(""); }
uint64_t SequenceView::getByteSize() const { throw NodraUnimplemented(""); }
bool SequenceView::fitShape(const Shape&) { throw NodraUnimplemented(""); }

void SequenceView::setShape(int32_t datatype, const Shape& shape) {
    // Allocated before enterMain, so a failed allocation leaves the view unchanged. A new list
    // rather than a cleared one leaves readonly views that share the old list untouched.
    auto blobs = std::make_shared<BlobList>();
    enterMain(datatype, shape);
    blobs_ = std::move(blobs);
    shapes_.reset();
}

void SequenceView::setElementShapes(int32_t datatype, const Shape& shape,
                                    const ShapeList& shapes) {
    // Copied before setShape, which drops shapes_: the argument may be this view's own list.
    auto copy = std::make_shared<ShapeList>(shapes);
    setShape(datatype, shape);
    shapes_ = std::move(copy);
}

void SequenceView::createReadonlyViewOfBlob(View& source) {
    auto* sequence = dynamic_cast<SequenceView*>(&source);
    if (sequence == nullptr) {
        throw NodraInternalLogicError("cannot share buffer with non sequence view");
    }
    // The pointers are copied, not the lists, so elements the source later adds to this list show
    // here too, until its setShape gives it another list.
    std::shared_ptr<BlobList> blobs = sequence->blobs_;
    std::shared_ptr<ShapeList> shapes = sequence->shapes_;
    enterReadonly(source.datatype(), source.shape(), source);
    blobs_ = std::move(blobs);
    shapes_ = std::move(shapes);
}

void SequenceView::reset() {
    clearState();
    blobs_.reset();
    shapes_.reset();
}

SequenceView::BlobList& SequenceView::getBlobsForWrite() {
    // Only a main view may change the list, because a readonly view shares it with its source.
    if (state() != VIEW_MAIN) {
        throw NodraInternalLogicError("cannot get sequence for non main view");
    }
    if (!blobs_) blobs_ = std::make_shared<BlobList>();
    return *blobs_;
}

const SequenceView::BlobList& SequenceView::getBlobs() const {
    // Static, so the returned reference stays valid when the view has no list.
    static const BlobList kEmpty;
    if (state() == VIEW_NONE) {
        throw NodraInternalLogicError("cannot get sequence for none view");
    }
    return blobs_ ? *blobs_ : kEmpty;
}

std::string SequenceView::toString() const {
    std::ostringstream out;
    out << "SequenceView<" << View::toString();
    if (blobs_ && !blobs_->empty()) {
        out << " blobs:<";
        bool first = true;
        for (const std::shared_ptr<Blob>& blob : *blobs_) {
            if (!first) out << ",";
            // A null element prints as an empty name but keeps its comma: two nulls give "
            // blobs:<,>".
            out << (blob ? blob->getName() : std::string());
            first = false;
        }
        out << ">";
    }
    if (shapes_ && !shapes_->empty()) {
        out << " element_shapes:<";
        bool first = true;
        for (const Shape& shape : *shapes_) {
            if (!first) out << ",";
            Shape::print(out, shape);
            first = false;
        }
        out << ">";
    }
    out << ">";
    return out.str();
}

}  // namespace nodra::core::blob
