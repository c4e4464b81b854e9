#include "core/graph/blob_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/dnn_view.h"
#include "support/fake_accelerator_module.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace cpu_view_test {

using namespace nodra::core::blob;
using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::test::FakeAcceleratorModule;
using nodra::test::makeInstanceWithAccelerator;
namespace ex = nodra::util::exceptions;

namespace {

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const ex::NodraInternalLogicError& e) {
        return e.what();
    }
    return "";
}

float* floats(const std::shared_ptr<nodra::core::Tensor>& t) {
    return t->getMutableDataAs<float>();
}

void fill(CpuView& view, float first) {
    auto t = view.getTensorForWrite(1);
    const uint64_t n = view.shape().elementCount();
    for (uint64_t i = 0; i < n; ++i) floats(t)[i] = first + static_cast<float>(i);
}

class CpuViewTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAcceleratorModule> module = FakeAcceleratorModule::create();
    std::shared_ptr<NodraInstance> instance = makeInstanceWithAccelerator(module);
    const Shape shape{2, 3};

    std::unique_ptr<CpuView> view(const std::string& name) {
        return std::make_unique<CpuView>(instance, name);
    }

    struct Views {
        std::unique_ptr<CpuView> a, b, r;
    };
    // a MAIN and filled from 10; b shares a's buffer as a second owner and r reads it
    // when asked.
    Views filledView(bool secondOwner, bool reader) {
        Views v{view("a_cpu"), view("b_cpu"), view("r_cpu")};
        v.a->setShape(1, shape);
        fill(*v.a, 10.0f);
        if (secondOwner) v.b->shareView(*v.a, shape);
        if (reader) v.r->createReadonlyView(*v.a, shape);
        return v;
    }
};

// Every state a host view can be in, and what each operation makes of it.
TEST_F(CpuViewTest, TransitionTable) {
    enum { NONE = VIEW_NONE, MAIN = VIEW_MAIN, REPLICA = VIEW_REPLICA, READONLY = VIEW_READONLY };
    struct World {
        std::unique_ptr<CpuView> other;  // a MAIN host view
        std::unique_ptr<DnnView> device; // a MAIN accelerator view
        std::unique_ptr<CpuView> subject;
        std::unique_ptr<CpuView> target;  // a fresh view to act on with the subject
    };
    auto make = [this](int state) {
        World w;
        w.other = view("other_cpu");
        w.other->setShape(1, shape);
        fill(*w.other, 1.0f);
        w.device = std::make_unique<DnnView>(instance, "dev_dnn");
        w.device->setShape(1, shape);
        w.subject = view("subject_cpu");
        w.target = view("target_cpu");
        switch (state) {
            case MAIN:
                w.subject->setShape(1, shape);
                break;
            case REPLICA:
                w.subject->replicate(*w.device);
                break;
            case READONLY:
                w.subject->createReadonlyView(*w.other, shape);
                break;
            default:
                break;
        }
        EXPECT_EQ(w.subject->state(), state);
        return w;
    };
    struct Op {
        const char* name;
        std::function<void(World&)> run;
        // Resulting subject state per starting state, or the error text.
        std::string expect[4];
    };
    const std::string promote = "cannot convert main state from any state except replica";
    const Op ops[] = {
        {"promoteToMain", [](World& w) { w.subject->promoteToMain(); },
         {promote, promote, "MAIN", promote}},
        {"getTensorForWrite", [](World& w) { w.subject->getTensorForWrite(1); },
         {"cannot get data for non main view", "MAIN", "cannot get data for non main view",
          "cannot get data for non main view"}},
        {"getTensorForRead", [](World& w) { w.subject->getTensorForRead(1); },
         {"cannot get data for none view", "MAIN", "REPLICA", "READONLY"}},
        {"setShape", [this](World& w) { w.subject->setShape(1, shape); },
         {"MAIN", "MAIN", "MAIN", "MAIN"}},
        {"reset", [](World& w) { w.subject->reset(); }, {"NONE", "NONE", "NONE", "NONE"}},
        {"fitShape", [](World& w) { w.subject->fitShape(Shape(3, 2)); },
         {"NONE", "MAIN", "REPLICA", "READONLY"}},
        {"shareView", [this](World& w) { w.subject->shareView(*w.other, shape); },
         {"MAIN", "MAIN", "MAIN", "MAIN"}},
        {"transfer from host", [](World& w) { w.subject->transfer(*w.other); },
         {"MAIN", "MAIN", "MAIN", "MAIN"}},
        {"replicate", [](World& w) { w.subject->replicate(*w.device); },
         {"REPLICA", "REPLICA", "REPLICA", "REPLICA"}},
        {"readonly of host", [this](World& w) { w.subject->createReadonlyView(*w.other, shape); },
         {"READONLY", "READONLY", "READONLY", "READONLY"}},
        // The subject as the source of another view's operation (the subject's resulting
        // state is listed).
        {"as readonly source", [this](World& w) { w.target->createReadonlyView(*w.subject, shape); },
         {"cannot create readonly view from non main view", "MAIN",
          "cannot create readonly view from non main view", "READONLY"}},
        {"as offset source",
         [](World& w) { w.target->createReadonlyOffsetView(*w.subject, Shape(2), 1); },
         {"cannot create readonly offset view from non main view", "MAIN",
          "cannot create readonly offset view from non main view", "READONLY"}},
        {"as transfer source", [](World& w) { w.target->transfer(*w.subject); },
         {"cannot transfer with non main view", "NONE", "cannot transfer with non main view",
          "NONE"}},
        {"as shareView source", [this](World& w) { w.target->shareView(*w.subject, shape); },
         {"cannot share buffer with non main view", "MAIN",
          "cannot share buffer with non main view", "cannot share buffer with non main view"}},
        {"as replicate source", [](World& w) { w.target->replicate(*w.subject); },
         {"cannot replication with non main view", "cannot replication with cpu view",
          "cannot replication with non main view", "cannot replication with cpu view"}},
    };
    for (const Op& op : ops) {
        for (int state : {NONE, MAIN, REPLICA, READONLY}) {
            SCOPED_TRACE(std::string(op.name) + " from " + viewStateName(state));
            World w = make(state);
            const std::string& expect = op.expect[state];
            const std::string error = errorOf([&] { op.run(w); });
            if (expect == "NONE" || expect == "MAIN" || expect == "REPLICA" ||
                expect == "READONLY") {
                EXPECT_EQ(error, "");
                EXPECT_EQ(viewStateName(w.subject->state()), expect);
            } else {
                EXPECT_EQ(error, expect);
                EXPECT_EQ(w.subject->state(), state) << "a refusal changes nothing";
            }
        }
    }
}

TEST_F(CpuViewTest, CopyOnWriteOnlyWithSeveralOwnersAndAReader) {
    struct Case {
        bool secondOwner;
        bool reader;
        bool fresh;
    } cases[] = {{false, false, false}, {false, true, false}, {true, false, false},
                 {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << c.secondOwner << " reader " << c.reader);
        Views views = filledView(c.secondOwner, c.reader);
        CpuView* a = views.a.get();
        CpuView* b = views.b.get();
        CpuView* r = views.r.get();
        Buffer* before = a->getBuffer();
        auto t = a->getTensorForWrite(1);
        EXPECT_EQ(a->getBuffer() != before, c.fresh);
        floats(t)[0] = -1.0f;
        if (c.fresh) {
            EXPECT_EQ(floats(b->getTensorForRead(1))[0], 10.0f);
            EXPECT_EQ(floats(r->getTensorForRead(1))[0], 10.0f);
            EXPECT_EQ(before->ownerCount(), 1u);  // only b now
            EXPECT_EQ(a->getBuffer()->ownerCount(), 1u);
        } else if (c.reader) {
            EXPECT_EQ(floats(r->getTensorForRead(1))[0], -1.0f);
        }
        EXPECT_TRUE(a->isCoherent());
        if (c.secondOwner && !c.fresh) {
            EXPECT_FALSE(b->isCoherent());
        }
    }
}

TEST_F(CpuViewTest, ReadsReturnTheSameTensorUntilTheNextWrite) {
    auto v = view("x_cpu");
    v->setShape(1, shape);
    fill(*v, 0.5f);
    auto first = v->getTensorForRead(1);
    EXPECT_EQ(v->getTensorForRead(1), first);
    auto half = v->getTensorForRead(10);
    EXPECT_EQ(v->getTensorForRead(10), half);
    EXPECT_EQ(half->getDatatype(), 10);
    EXPECT_EQ(nodra::util::halfToFloat(half->getDataAs<uint16_t>()[2]), 2.5f);

    floats(v->getTensorForWrite(1))[2] = 8.0f;
    auto again = v->getTensorForRead(10);  // converted anew
    EXPECT_EQ(nodra::util::halfToFloat(again->getDataAs<uint16_t>()[2]), 8.0f);
    EXPECT_NE(v->getTensorForRead(1), first);

    // The conversion memory goes back to the planner; the next read converts again.
    v->invalidateCache();
    auto afterInvalidate = v->getTensorForRead(10);
    EXPECT_EQ(nodra::util::halfToFloat(afterInvalidate->getDataAs<uint16_t>()[2]), 8.0f);
}

TEST_F(CpuViewTest, SetShapeStoresFloatAndWriteSwitchesType) {
    auto v = view("ids_cpu");
    v->setShape(7, Shape(5));
    EXPECT_EQ(v->datatype(), 1);
    EXPECT_EQ(v->getBuffer()->byteSize(), 20u);
    auto t = v->getTensorForWrite(7);
    EXPECT_EQ(v->datatype(), 7);
    EXPECT_EQ(t->getDatatype(), 7);
    EXPECT_EQ(v->getBuffer()->byteSize(), 40u);
    EXPECT_EQ(v->getByteSize(), 40u);
    t->getMutableDataAs<int64_t>()[4] = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(v->getTensorForRead(7)->getDataAs<int64_t>()[4],
              std::numeric_limits<int64_t>::max());

    // Zero elements are a valid host shape.
    auto empty = view("e_cpu");
    empty->setShape(1, Shape(0, 3));
    EXPECT_EQ(empty->state(), VIEW_MAIN);
    EXPECT_EQ(empty->getByteSize(), 0u);
}

TEST_F(CpuViewTest, OffsetViewsCheckTheirBounds) {
    auto source = view("s_cpu");
    source->setShape(1, Shape(6));
    fill(*source, 0.0f);
    auto part = view("p_cpu");
    part->createReadonlyOffsetView(*source, Shape(4), 2);
    EXPECT_EQ(part->state(), VIEW_READONLY);
    EXPECT_EQ(part->elementOffset(), 2u);
    EXPECT_EQ(floats(part->getTensorForRead(1))[0], 2.0f);
    EXPECT_EQ(floats(part->getTensorForRead(1))[3], 5.0f);

    auto tooLong = view("t_cpu");
    EXPECT_EQ(errorOf([&] { tooLong->createReadonlyOffsetView(*source, Shape(5), 2); }),
              "overflow buffer");
    EXPECT_EQ(errorOf([&] {
                  tooLong->createReadonlyOffsetView(*source, Shape(1),
                                                    std::numeric_limits<uint64_t>::max());
              }),
              "overflow buffer");
    EXPECT_EQ(errorOf([&] { tooLong->createReadonlyView(*source, Shape(5)); }),
              "cannot share buffer with different length");

    // An offset view of an offset view adds up, and its source is the MAIN view.
    auto inner = view("i_cpu");
    inner->createReadonlyOffsetView(*part, Shape(2), 1);
    EXPECT_EQ(floats(inner->getTensorForRead(1))[0], 3.0f);
    EXPECT_EQ(inner->source(), source->name());
    EXPECT_TRUE(inner->isCoherent());

    // Moving the offset view's data out copies its own elements only.
    auto moved = view("m_cpu");
    moved->transfer(*part);
    EXPECT_EQ(moved->getByteSize(), 16u);
    EXPECT_EQ(floats(moved->getTensorForRead(1))[0], 2.0f);
    EXPECT_EQ(floats(moved->getTensorForRead(1))[3], 5.0f);
}

// A MAIN view at an offset inside another view's buffer writes its own elements and
// leaves the buffer's writer as it was: both views stay coherent until someone else
// writes the buffer. Its bounds are checked; a new shape or type takes storage of its
// own at offset 0.
TEST_F(CpuViewTest, MainViewsAtAnOffsetWriteBesideTheBuffersWriter) {
    auto whole = view("w_cpu");
    whole->setShape(1, Shape(6));
    fill(*whole, 0.0f);
    const std::shared_ptr<CpuBuffer> buffer = whole->getOwnBuffer();
    auto tail = view("t_cpu");
    EXPECT_EQ(errorOf([&] { tail->shareBufferAt(buffer, 1, Shape(3), 4); }), "overflow buffer");
    EXPECT_EQ(errorOf([&] {
                  tail->shareBufferAt(buffer, 1, Shape(1), std::numeric_limits<uint64_t>::max());
              }),
              "overflow buffer");
    EXPECT_EQ(tail->state(), VIEW_NONE);
    tail->shareBufferAt(buffer, 1, Shape(2), 4);
    EXPECT_EQ(tail->state(), VIEW_MAIN);
    EXPECT_EQ(tail->elementOffset(), 4u);
    EXPECT_EQ(buffer->ownerCount(), 2u);
    fill(*tail, 100.0f);
    const float* data = floats(whole->getTensorForRead(1));
    EXPECT_EQ(std::vector<float>(data, data + 6), (std::vector<float>{0, 1, 2, 3, 100, 101}));
    EXPECT_EQ(buffer->lastWriter(), whole->name());
    EXPECT_TRUE(whole->isCoherent());
    EXPECT_TRUE(tail->isCoherent());
    EXPECT_EQ(floats(tail->getTensorForRead(1))[1], 101.0f);

    // Another writer of the buffer makes the data its own.
    auto other = view("o_cpu");
    other->shareView(*whole, Shape(6));
    fill(*other, 7.0f);
    EXPECT_FALSE(whole->isCoherent());
    EXPECT_FALSE(tail->isCoherent());

    // The offset held for one shape: fitShape refuses, a new shape or type moves out.
    EXPECT_FALSE(tail->fitShape(Shape(1)));
    tail->setShape(1, Shape(2));
    EXPECT_NE(tail->getBuffer(), buffer.get());
    EXPECT_EQ(tail->elementOffset(), 0u);
    fill(*tail, 1.0f);
    EXPECT_TRUE(tail->isCoherent());
    EXPECT_EQ(floats(other->getTensorForRead(1))[4], 11.0f);

    auto retyped = view("r_cpu");
    retyped->shareBufferAt(buffer, 1, Shape(2), 4);
    auto ids = retyped->getTensorForWrite(7);
    EXPECT_EQ(ids->getDatatype(), 7);
    EXPECT_NE(retyped->getBuffer(), buffer.get());
    EXPECT_EQ(retyped->elementOffset(), 0u);
    EXPECT_EQ(floats(other->getTensorForRead(1))[4], 11.0f);
}

TEST_F(CpuViewTest, TransferTakesTheBufferAndDetachesTheOldOne) {
    auto src = view("src_cpu");
    src->setShape(1, shape);
    fill(*src, 3.0f);
    auto dst = view("dst_cpu");
    dst->setShape(1, shape);
    std::shared_ptr<CpuBuffer> old = dst->getOwnBuffer();
    std::shared_ptr<CpuBuffer> movedRef = src->getOwnBuffer();
    Buffer* moved = movedRef.get();
    dst->transfer(*src);
    EXPECT_EQ(src->state(), VIEW_NONE);
    EXPECT_EQ(dst->getBuffer(), moved);
    EXPECT_EQ(moved->owners(), std::set<std::string>{dst->name()});
    EXPECT_EQ(moved->lastWriter(), dst->name());
    EXPECT_EQ(old->ownerCount(), 0u);
    EXPECT_EQ(floats(dst->getTensorForRead(1))[5], 8.0f);

    // shareBuffer of another buffer detaches the previous one as well.
    auto fresh = std::make_shared<CpuBuffer>(24);
    dst->shareBuffer(fresh, 1, shape);
    EXPECT_EQ(moved->ownerCount(), 0u);
    EXPECT_EQ(fresh->ownerCount(), 1u);
    EXPECT_EQ(errorOf([&] { dst->shareBuffer(std::make_shared<CpuBuffer>(20), 1, shape); }),
              "overflow buffer");
    auto module2 = FakeAcceleratorModule::create();
    EXPECT_EQ(errorOf([&] { dst->shareBuffer(DnnBuffer::createWithLength(24, module2), 1, shape); }),
              "cannot share buffer with non cpu buffer");
}

// A write hands out the tensor of the last write again only while nobody else holds
// it and it still describes the view's storage and shape, or, once the view's buffer
// went, re-pointed at the new one.
TEST_F(CpuViewTest, WritesReuseTheirTensorOnlyWhileItStillFits) {
    struct Case {
        const char* name;
        std::function<void(CpuView&, std::shared_ptr<nodra::core::Tensor>&)> between;
        bool same;
    } cases[] = {
        {"nothing", [](CpuView&, auto& held) { held.reset(); }, true},
        {"held by the caller", [](CpuView&, auto&) {}, false},
        {"read in another type",
         [](CpuView& v, auto& held) {
             held.reset();
             v.getTensorForRead(10);
         },
         true},
        {"smaller shape fitted",
         [](CpuView& v, auto& held) {
             held.reset();
             v.fitShape(Shape(4));
         },
         false},
        // The buffer goes, the tensor nobody holds stays with the view, re-pointed.
        {"new storage",
         [](CpuView& v, auto& held) {
             held.reset();
             v.setShape(1, Shape(64));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = view("w_cpu");
        v->setShape(1, shape);
        std::shared_ptr<nodra::core::Tensor> held = v->getTensorForWrite(1);
        const std::weak_ptr<nodra::core::Tensor> first = held;
        c.between(*v, held);
        auto again = v->getTensorForWrite(1);
        EXPECT_EQ(again == first.lock(), c.same);
        EXPECT_EQ(again->getShape(), v->shape());
        EXPECT_EQ(again->getMutableData(), v->getTensorForRead(1)->getData());
        EXPECT_TRUE(v->isCoherent());
    }
}

// Coherence follows the writer's identity, which a copy of the view shares (a blob
// moved to a new place copies its views) and a new view of the same name does not.
TEST_F(CpuViewTest, CoherenceFollowsTheWriterNotItsName) {
    auto a = view("x_cpu");
    a->setShape(1, shape);
    fill(*a, 1.0f);
    CpuView copy(*a);
    EXPECT_TRUE(copy.isCoherent());

    auto other = view("y_cpu");
    other->shareView(*a, shape);
    fill(*other, 5.0f);  // the shared buffer now holds other's data
    EXPECT_FALSE(a->isCoherent());
    EXPECT_FALSE(copy.isCoherent());
    EXPECT_TRUE(other->isCoherent());
    auto reader = view("r_cpu");
    reader->createReadonlyView(*other, shape);
    EXPECT_TRUE(reader->isCoherent());

    // The same name written from elsewhere does not make the data that view's.
    Buffer* buffer = a->getBuffer();
    buffer->setLastWriter(a->name());
    EXPECT_FALSE(a->isCoherent());
    EXPECT_FALSE(reader->isCoherent());
    a->recordAsWriter(*buffer);
    EXPECT_TRUE(a->isCoherent());
    EXPECT_TRUE(copy.isCoherent());
    EXPECT_FALSE(other->isCoherent());
    EXPECT_FALSE(reader->isCoherent());
    EXPECT_EQ(buffer->lastWriter(), a->name());
}

TEST_F(CpuViewTest, FitShapeKeepsTheBuffer) {
    auto v = view("f_cpu");
    v->setShape(1, shape);
    auto t = v->getTensorForRead(1);
    Buffer* buffer = v->getBuffer();
    EXPECT_TRUE(v->fitShape(Shape(6)));  // exactly the buffer's size
    EXPECT_EQ(v->getBuffer(), buffer);
    EXPECT_EQ(v->getTensorForRead(1)->getShape(), Shape(6));  // no stale tensor
    EXPECT_TRUE(v->fitShape(Shape(2)));
    EXPECT_FALSE(v->fitShape(Shape(7)));
    EXPECT_FALSE(v->fitShape(Shape()));  // unsettled
    EXPECT_EQ(v->shape(), Shape(2));
}

// A view reset with resetKeepingStorage shows nothing, and its next buffer is the
// kept one when it holds the new shape in no more than twice its bytes; a buffer
// another view shares or reads is never kept. The tensor written last is handed out
// again, re-pointed at the new storage and shape, while nobody holds it.
TEST_F(CpuViewTest, ResetKeepingStorageServesTheNextBuffer) {
    struct Case {
        const char* what;
        Shape next;
        bool secondOwner;
        bool reader;
        bool holdTensor;
        bool reused;
        bool sameTensor;
    } cases[] = {
        {"same shape", shape, false, false, false, true, true},
        {"same shape, old tensor still held", shape, false, false, true, true, false},
        {"smaller, within half", Shape(4), false, false, false, true, true},
        {"below half of the buffer", Shape(2), false, false, false, false, true},
        {"larger", Shape(2, 4), false, false, false, false, true},
        {"another owner", shape, true, false, false, false, true},
        {"a reader", shape, false, true, false, false, true},
        {"another owner, old tensor still held", shape, true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Views views = filledView(c.secondOwner, c.reader);
        CpuView* a = views.a.get();
        CpuView* b = views.b.get();
        Buffer* before = a->getBuffer();
        std::shared_ptr<nodra::core::Tensor> held = a->getTensorForWrite(1);
        const nodra::core::Tensor* tensorBefore = held.get();
        if (!c.holdTensor) held.reset();
        a->resetKeepingStorage();
        EXPECT_EQ(a->state(), VIEW_NONE);
        EXPECT_EQ(a->getBuffer(), nullptr);
        a->setShape(1, c.next);
        fill(*a, 1.0f);
        EXPECT_EQ(a->getBuffer() == before, c.reused);
        const uint64_t bytes = c.next.elementCount() * sizeof(float);
        EXPECT_EQ(a->getBuffer()->byteSize(),
                  c.reused ? shape.elementCount() * sizeof(float) : bytes);
        EXPECT_EQ(a->getBuffer()->ownerCount(), 1u);
        EXPECT_EQ(a->getBuffer()->owners().count(a->name()), 1u);
        const std::shared_ptr<nodra::core::Tensor> written = a->getTensorForWrite(1);
        EXPECT_EQ(written.get() == tensorBefore, c.sameTensor);
        EXPECT_EQ(written->getShape(), c.next);
        EXPECT_EQ(written->getMutableData(), static_cast<CpuBuffer*>(a->getBuffer())->getData());
        EXPECT_EQ(floats(a->getTensorForRead(1))[0], 1.0f);
        if (c.secondOwner) {
            EXPECT_EQ(floats(b->getTensorForRead(1))[0], 10.0f);
        }
    }
}

// A read-only view made again and again (an alias or a layer's shared output, once a
// run) shows the data of its current source at its shape; its entry moves from the
// buffer it left into the next one's referrers, and the tensor it read before comes
// back re-pointed while nobody else holds it.
TEST_F(CpuViewTest, ReadonlyViewsMadeAgainShowTheirNewSource) {
    struct Case {
        const char* what;
        bool ownBufferFirst;  // r starts as a MAIN view of its own
        bool holdTensor;
        bool otherSource;  // the second view reads b (4 elements from 30) instead of a
        bool offset;       // the second view shows 2 elements from element 1
        bool ofBlob;       // the second view through createReadonlyViewOfBlob
    } cases[] = {
        {"same source", false, false, false, false, false},
        {"same source, old tensor still held", false, true, false, false, false},
        {"another source of another shape", false, false, true, false, false},
        {"an owner becomes a reader", true, false, false, false, false},
        {"offset view of the other source", false, false, true, true, false},
        {"view of the blob's source", false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Views views = filledView(false, false);
        CpuView* a = views.a.get();
        CpuView* r = views.r.get();
        auto b = view("b2_cpu");
        b->setShape(1, Shape(4));
        fill(*b, 30.0f);
        if (c.ownBufferFirst) {
            r->setShape(1, Shape(5));
            fill(*r, 50.0f);
        } else {
            r->createReadonlyView(*a, shape);
        }
        Buffer* first = r->getBuffer();
        std::shared_ptr<nodra::core::Tensor> held = r->getTensorForRead(1);
        const nodra::core::Tensor* tensorBefore = held.get();
        const void* dataBefore = held->getData();
        if (!c.holdTensor) held.reset();

        r->reset();  // the blob's release after its last reader
        fill(*a, 20.0f);
        CpuView* source = c.otherSource ? b.get() : a;
        Shape expectShape = c.otherSource ? Shape(4) : shape;
        float expectFirst = c.otherSource ? 30.0f : 20.0f;
        if (c.offset) {
            expectShape = Shape(2);
            expectFirst += 1.0f;
            r->createReadonlyOffsetView(*source, expectShape, 1);
        } else if (c.ofBlob) {
            r->createReadonlyViewOfBlob(*source);
        } else {
            r->createReadonlyView(*source, expectShape);
        }
        EXPECT_EQ(r->state(), VIEW_READONLY);
        EXPECT_EQ(r->shape(), expectShape);
        EXPECT_EQ(r->source(), source->name());
        EXPECT_TRUE(r->isCoherent());
        const std::shared_ptr<nodra::core::Tensor> read = r->getTensorForRead(1);
        EXPECT_EQ(read.get() == tensorBefore, !c.holdTensor);
        EXPECT_EQ(read->getShape(), expectShape);
        EXPECT_EQ(read->getDatatype(), 1);
        EXPECT_EQ(read->getData(), read->getMutableData());
        EXPECT_EQ(floats(read)[0], expectFirst);
        EXPECT_EQ(floats(read)[1], expectFirst + 1.0f);
        EXPECT_EQ(r->getTensorForRead(1), read);
        if (c.holdTensor) {
            EXPECT_EQ(held->getData(), dataBefore);
            EXPECT_EQ(held->getShape(), shape);
        }

        Buffer* now = r->getBuffer();
        EXPECT_EQ(now, source->getBuffer());
        EXPECT_EQ(now->referrers().count(r->name()), 1u);
        EXPECT_EQ(now->owners().count(r->name()), 0u);
        EXPECT_EQ(now->owners().count(source->name()), 1u);
        if (first != now && !c.ownBufferFirst) {
            EXPECT_EQ(first->referrers().count(r->name()), 0u);
        }
        // The source's next write leaves the view's registration as it was.
        fill(*source, 70.0f);
        EXPECT_EQ(now->referrerCount(), 1u);
        EXPECT_EQ(now->ownerCount(), 1u);
        r->reset();
        EXPECT_EQ(now->referrerCount(), 0u);
    }
}

// A view's entry taken out of one buffer goes into another's owners or referrers as
// it is; an entry that is not the view's name, or a name already there, changes
// nothing but the sets' contents by name.
TEST(BufferEntries, TakenEntriesMoveBetweenBuffers) {
    CpuBuffer one(16);
    CpuBuffer two(16);
    one.addOwner("v_cpu#1");
    one.addReferrer("w_cpu#2");
    Buffer::ViewEntry kept = one.takeView("v_cpu#1");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(one.ownerCount(), 0u);
    EXPECT_TRUE(one.takeView("absent").empty());

    two.addReferrer("v_cpu#1", kept);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(two.referrers().count("v_cpu#1"), 1u);

    kept = two.takeView("v_cpu#1");
    two.addOwner("v_cpu#1");
    two.addOwner("v_cpu#1", kept);  // already an owner: the entry stays with the caller
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(two.ownerCount(), 1u);
    EXPECT_EQ(two.referrerCount(), 0u);

    one.addOwner("x_cpu#3", kept);  // another name: a new entry, the kept one unchanged
    EXPECT_EQ(one.owners().count("x_cpu#3"), 1u);
    EXPECT_EQ(one.owners().count("v_cpu#1"), 0u);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.value(), "v_cpu#1");

    Buffer::ViewEntry none;
    one.addReferrer("y_cpu#4", none);
    EXPECT_EQ(one.referrers().count("y_cpu#4"), 1u);
    Buffer::ViewEntry taken = one.takeView("w_cpu#2");
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(one.referrers().count("w_cpu#2"), 0u);
}

TEST_F(CpuViewTest, FailedAllocationLeavesTheViewEmpty) {
    auto v = view("big_cpu");
    v->setShape(1, shape);
    const Shape huge(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_ANY_THROW(v->setShape(1, huge));
    EXPECT_EQ(v->state(), VIEW_NONE);
    EXPECT_EQ(v->getBuffer(), nullptr);
}

TEST_F(CpuViewTest, TextsAndNames) {
    EXPECT_EQ(viewStateName(0), "NONE");
    EXPECT_EQ(viewStateName(3), "READONLY");
    EXPECT_EQ(viewStateName(7), "");
    auto v = view("conv1_cpu");
    std::ostringstream address;
    address << std::hex << reinterpret_cast<uintptr_t>(v.get());
    EXPECT_EQ(v->name(), "conv1_cpu#" + address.str());
    EXPECT_EQ(v->toString(), "CpuView<id:" + v->name() + " state:NONE>");
    v->setShape(1, Shape(2));
    EXPECT_EQ(v->toString(), "CpuView<id:" + v->name() + " state:MAIN shape:" +
                                 Shape(2).toString() + " datatype:float32 buf:" +
                                 v->getBuffer()->toString() + ">");
    CpuView copy(*v);
    EXPECT_EQ(copy.name(), v->name());
    EXPECT_EQ(copy.getBuffer(), v->getBuffer());
    EXPECT_EQ(v->getBuffer()->ownerCount(), 1u);  // the copy is not registered
}

}  // namespace
}  // namespace cpu_view_test
