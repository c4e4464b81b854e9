/*
 * Exercises device-backed views against a fake accelerator that counts calls, injects failures and
 * lets a test read or write its memory directly. Values usually start in a CpuView, reach a
 * DnnView through transfer or replicate, and are checked in device memory or copied back to the
 * host. Along the way the tests pin each view's state (none, main, replica or read-only) and who
 * owns or refers to its buffer. The fixture holds the current module and instance, which useDevice
 * replaces together, so it has to be called before the views that need them. The last test covers
 * SequenceView, which holds a list of blobs and refuses the buffer operations.
 */
#include "core/graph/dnn_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/sequence_view.h"
#include "support/fake_accelerator_module.h"
#include "util/exceptions.h"

namespace dnn_view_test {

using namespace nodra::core::blob;
using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Shape;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
namespace ex = nodra::util::exceptions;

namespace {

// Runs the callable once and returns the message of a NodraException. Other exception types pass
// through and fail the test.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const ex::NodraException& e) {
        return e.message();
    }
    return "";
}

// The test framework builds a new fixture for each test, and SetUp gives it a new module, so call
// counts and option changes do not carry over.
class DnnViewTest : public ::testing::Test {
protected:
    void SetUp() override { useDevice(false); }
    // Replaces both module and instance. Loops over fp16 call it first in each pass, and the new
    // module starts its call counts again, which is why an expected count of 1 holds in both
    // passes.
    void useDevice(bool fp16) {
        FakeAcceleratorModule::Options options;
        options.fp16 = fp16;
        module = FakeAcceleratorModule::create(options);
        instance = makeInstanceWithAccelerator(module);
    }
    std::unique_ptr<DnnView> dnn(const std::string& name) {
        return std::make_unique<DnnView>(instance, name);
    }
    // Makes a float view and fills it through its write tensor. The copy has no bounds check, so
    // `values` must not hold more elements than `shape`.
    std::unique_ptr<CpuView> cpu(const std::string& name, const Shape& shape,
                                 std::vector<float> values) {
        auto view = std::make_unique<CpuView>(instance, name);
        view->setShape(1, shape);
        auto t = view->getTensorForWrite(1);
        std::copy(values.begin(), values.end(), t->getMutableDataAs<float>());
        return view;
    }
    // Takes the element count from the view's shape rather than from the buffer, and copies the
    // values out while the tensor is still held.
    static std::vector<float> read(CpuView& view) {
        auto t = view.getTensorForRead(1);
        return std::vector<float>(t->getDataAs<float>(),
                                  t->getDataAs<float>() + view.shape().elementCount());
    }

    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
};

TEST_F(DnnViewTest, SettledEmptyShapeCannotLiveOnTheDevice) {
    auto view = dnn("x_dnn");
    view->setShape(1, Shape(4));
    // A handle that does not keep the memory alive, so expired() below tells whether the refused
    // call freed the storage.
    auto memory = view->getMemoryForRead();
    // One zero dimension makes the shape empty. The refusal has to come before anything changes:
    // state, shape and memory are all as they were.
    EXPECT_EQ(errorOf([&] { view->setShape(1, Shape(0, 4)); }), "unsupported view state");
    EXPECT_EQ(view->state(), VIEW_MAIN);
    EXPECT_EQ(view->shape(), Shape(4));
    EXPECT_FALSE(memory.expired());
    EXPECT_EQ(errorOf([&] { view->setShape(1, Shape::makeEmpty()); }), "unsupported view state");
    // An unsettled shape is accepted as a state, but has no storage to make.
    auto other = dnn("u_dnn");
    EXPECT_TRUE(other->canEnterState(VIEW_MAIN, 1, Shape()));
    EXPECT_FALSE(other->canEnterState(VIEW_MAIN, 1, Shape(0)));
    EXPECT_FALSE(other->fitShape(Shape(0)));
}

TEST_F(DnnViewTest, StoredTypeFollowsTheDevice) {
    for (bool fp16 : {false, true}) {
        useDevice(fp16);
        // The requested type has no effect. The device alone decides: type 10 with fp16, type 1
        // without.
        for (int32_t asked : {1, 7, 10}) {
            auto view = dnn("t_dnn");
            view->setShape(asked, Shape(2, 2));
            EXPECT_EQ(view->datatype(), fp16 ? 10 : 1) << asked;
            // Four elements at two bytes each make 8, or at four bytes each 16.
            EXPECT_EQ(view->getByteSize(), fp16 ? 8u : 16u);
            auto source = cpu("s_cpu", Shape(3), {1, 2, 3});
            // The host view holds floats, yet taking its contents must not change the stored type
            // on an fp16 device.
            view->transfer(*source);
            EXPECT_EQ(view->datatype(), fp16 ? 10 : 1);
        }
        // 100 bytes of storage: the buffer rounds to the device unit.
        auto view = dnn("r_dnn");
        view->setShape(1, Shape(fp16 ? 50 : 25));
        // The same 100 bytes become 112 for halves and 128 for floats, so the rounding unit
        // depends on the stored type.
        EXPECT_EQ(view->getBuffer()->byteSize(), fp16 ? 112u : 128u);
    }
}

TEST_F(DnnViewTest, RoundTripThroughTheDevice) {
    for (bool fp16 : {false, true}) {
        useDevice(fp16);
        // 0.1f has no exact half-precision form, so it needs a tolerance on the fp16 pass. The
        // other values are exact in both types.
        auto host = cpu("h_cpu", Shape(4), {1.0f, 0.1f, -3.0f, 4.5f});
        auto device = dnn("h_dnn");
        device->replicate(*host);
        EXPECT_EQ(device->state(), VIEW_REPLICA);
        EXPECT_EQ(device->source(), host->name());
        EXPECT_EQ(module->calls(FakeOp::uploadMemory), 1);
        auto refused = std::make_unique<CpuView>(instance, "x_cpu");
        // The device view is only a replica at this point, and a replica cannot be the source of
        // another one. Promoting it to main below makes the same direction of copy work.
        EXPECT_EQ(errorOf([&] { refused->replicate(*device); }),
                  "cannot replication with non main view");
        device->promoteToMain();
        auto back = std::make_unique<CpuView>(instance, "b_cpu");
        back->replicate(*device);
        EXPECT_EQ(back->state(), VIEW_REPLICA);
        EXPECT_EQ(back->source(), device->name());
        std::vector<float> values = read(*back);
        EXPECT_EQ(values[0], 1.0f);
        EXPECT_EQ(values[3], 4.5f);
        if (fp16) {
            EXPECT_NEAR(values[1], 0.1f, 1e-4f);
        } else {
            EXPECT_EQ(values[1], 0.1f);
        }
        // Filling a replica counts as a write by the view that receives the data, not by its
        // source.
        EXPECT_EQ(back->getBuffer()->lastWriter(), back->name());
    }
}

TEST_F(DnnViewTest, DownloadErrorsAndFailedCopies) {
    auto device = dnn("d_dnn");
    device->setShape(1, Shape(4));
    // A planned failure is used up by one call, so it is set again before the transfer below.
    module->failNext(FakeOp::downloadMemory, [] { throw ex::NodraDnnError("device lost"); });
    auto host = std::make_unique<CpuView>(instance, "d_cpu");
    host->setShape(1, Shape(4));
    // A device error during a download is rethrown with a prefix, and the original text follows as
    // the detail.
    EXPECT_EQ(errorOf([&] { host->replicate(*device); }),
              "cannot read dnn buffer. detail: device lost");
    EXPECT_EQ(host->state(), VIEW_NONE);  // a failed copy leaves no stale data
    EXPECT_EQ(host->getBuffer(), nullptr);

    module->failNext(FakeOp::downloadMemory, [] { throw ex::NodraDnnError("device lost"); });
    EXPECT_EQ(errorOf([&] { host->transfer(*device); }),
              "cannot read dnn buffer. detail: device lost");
    EXPECT_EQ(host->state(), VIEW_NONE);
    EXPECT_EQ(device->state(), VIEW_MAIN);  // the source keeps its data

    // Other module errors pass unchanged; the destination is reset as well.
    module->failNext(FakeOp::uploadMemory,
                     [] { throw ex::NodraMemoryInsufficient("out of device memory"); });
    auto source = cpu("u_cpu", Shape(4), {1, 2, 3, 4});
    auto target = dnn("u_dnn");
    // Checks the type rather than the text: an upload failure of this kind must arrive as the same
    // exception, without the prefix used for downloads.
    EXPECT_THROW(target->replicate(*source), ex::NodraMemoryInsufficient);
    EXPECT_EQ(target->state(), VIEW_NONE);
    EXPECT_EQ(target->getBuffer(), nullptr);
}

TEST_F(DnnViewTest, CopyChecks) {
    auto device = dnn("c_dnn");
    device->setShape(1, Shape(4));
    auto half = std::make_unique<CpuView>(instance, "c_cpu");
    half->setShape(1, Shape(4));
    // Switches the host storage to type 10. Copies between host and device reject it, so a host
    // view has to hold floats here.
    half->getTensorForWrite(10);
    EXPECT_EQ(errorOf([&] { half->copyBetweenCpuAndDnn(*device); }),
              "Cpu buffer type is not supported");
    // The destination sets the amount to copy: 64 floats need 256 bytes, far more than a device
    // view of four elements has. The next check is the reverse, where two floats cannot fill four
    // elements.
    auto big = cpu("g_cpu", Shape(64), std::vector<float>(64, 1.0f));
    EXPECT_EQ(errorOf([&] { big->copyBetweenCpuAndDnn(*device); }),
              "insufficient buffer size (CPU <- DNN)");
    auto small = cpu("s_cpu", Shape(2), {1, 2});
    EXPECT_EQ(errorOf([&] { device->copyBetweenCpuAndDnn(*small); }),
              "insufficient buffer size (DNN <- CPU)");
    // Both sides are host views, and this copy needs exactly one device view.
    EXPECT_EQ(errorOf([&] { small->copyBetweenCpuAndDnn(*big); }),
              "unsupported transfer view type");
    EXPECT_EQ(errorOf([&] { device->replicate(*dnn("o_dnn")); }),
              "cannot replication with dnn view");
    EXPECT_EQ(errorOf([&] { device->transfer(*std::make_unique<SequenceView>(instance, "q")); }),
              "cannot transfer with dnn view");
    auto none = dnn("n_dnn");
    // Reading fails because the view is empty, while writing fails because it is not main, so the
    // same empty view gives two different messages.
    EXPECT_EQ(errorOf([&] { none->getMemoryForRead(); }), "cannot get dnn memory for none view");
    EXPECT_EQ(errorOf([&] { none->getMemoryForWrite(); }),
              "cannot get dnn memory for non main view");
    EXPECT_EQ(errorOf([&] { none->shareBuffer(std::make_shared<CpuBuffer>(16), 1, Shape(4)); }),
              "cannot share buffer with non dnn buffer");
}

TEST_F(DnnViewTest, ReadonlyViewsShareOrCopy) {
    auto source = dnn("s_dnn");
    auto host = cpu("s_cpu", Shape(2, 3), {0, 1, 2, 3, 4, 5});
    // The source now holds 0 to 5, so each value equals its index and the offset checks below are
    // easy to follow.
    source->transfer(*host);

    // Same shape: the same memory object, registered as referrer.
    auto same = dnn("same_dnn");
    same->createReadonlyView(*source, Shape(2, 3));
    EXPECT_EQ(same->state(), VIEW_READONLY);
    EXPECT_EQ(same->getBuffer(), source->getBuffer());
    EXPECT_EQ(source->getBuffer()->referrerCount(), 1u);
    EXPECT_TRUE(same->isCoherent());

    // Another shape on a module that cannot share: a MAIN copy of its own.
    auto copy = dnn("copy_dnn");
    // Six elements, as in 2 x 3, but another shape. A caller that asked for a read-only view must
    // therefore be ready to get a main view with its own buffer.
    copy->createReadonlyView(*source, Shape(6));
    EXPECT_EQ(copy->state(), VIEW_MAIN);
    EXPECT_NE(copy->getBuffer(), source->getBuffer());
    EXPECT_EQ(module->calls(FakeOp::transferMemory), 1);
    EXPECT_EQ(module->readMemory(copy->getMemoryForRead()),
              (std::vector<float>{0, 1, 2, 3, 4, 5}));

    // A module that can share: READONLY over the source's storage.
    module->options().canShareMemory = true;
    auto shared = dnn("sh_dnn");
    shared->createReadonlyView(*source, Shape(3, 2));
    EXPECT_EQ(shared->state(), VIEW_READONLY);
    EXPECT_EQ(shared->getBuffer(), source->getBuffer());
    EXPECT_EQ(module->calls(FakeOp::shareMemory), 1);
    EXPECT_TRUE(module->sameStorage(shared->getMemoryForRead(), source->getMemoryForRead()));

    // Sharing may change the shape but not the element count: 5 against 6 is refused.
    EXPECT_EQ(errorOf([&] { shared->createReadonlyView(*source, Shape(5)); }),
              "cannot share buffer with different length");
    auto other = cpu("o_cpu", Shape(2, 3), {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(errorOf([&] { shared->createReadonlyView(*other, Shape(2, 3)); }),
              "cannot share buffer with non dnn view");

    // Offset views: copied unless the module shares ranges.
    auto part = dnn("p_dnn");
    // Three elements from offset 2 are indexes 2, 3 and 4.
    part->createReadonlyOffsetView(*source, Shape(3), 2);
    EXPECT_EQ(part->state(), VIEW_MAIN);
    EXPECT_EQ(module->readMemory(part->getMemoryForRead()), (std::vector<float>{2, 3, 4}));
    module->options().canShareMemoryRange = true;
    auto range = dnn("r_dnn");
    range->createReadonlyOffsetView(*source, Shape(3), 2);
    EXPECT_EQ(range->state(), VIEW_READONLY);
    EXPECT_EQ(range->elementOffset(), 2u);
    EXPECT_EQ(module->readMemory(range->getMemoryForRead()), (std::vector<float>{2, 3, 4}));
    // Offset 2 plus five elements ends at 7, past the six that the source holds.
    EXPECT_EQ(errorOf([&] { range->createReadonlyOffsetView(*source, Shape(5), 2); }),
              "overflow buffer");
}

TEST_F(DnnViewTest, ReadonlyThatBecomesACopyLeavesTheSourceAlone) {
    auto source = dnn("s_dnn");
    auto host = cpu("s_cpu", Shape(2, 3), {0, 1, 2, 3, 4, 5});
    source->transfer(*host);
    auto view = dnn("v_dnn");
    // Registers the view as a referrer of the source's buffer. The second call has to undo that,
    // which the final count of zero checks.
    view->createReadonlyView(*source, Shape(2, 3));
    view->createReadonlyView(*source, Shape(6));  // no sharing: copy
    EXPECT_EQ(view->state(), VIEW_MAIN);
    EXPECT_NE(view->getBuffer(), source->getBuffer());
    // If the view still shared the source's memory, these nines would show up in the source.
    module->writeMemory(view->getMemoryForWrite(), {9, 9, 9, 9, 9, 9});
    EXPECT_EQ(module->readMemory(source->getMemoryForRead()),
              (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(source->getBuffer()->referrerCount(), 0u);
}

TEST_F(DnnViewTest, FitShapeNeedsRoomToSpare) {
    auto view = dnn("f_dnn");
    view->setShape(1, Shape(32));  // 128 bytes, exactly the rounded buffer
    // The new shape has to need less than the buffer holds: 128 of 128 bytes is refused, while 16
    // floats (64 bytes) fit.
    EXPECT_FALSE(view->fitShape(Shape(32)));
    EXPECT_TRUE(view->fitShape(Shape(16)));
    EXPECT_EQ(view->shape(), Shape(16));
    EXPECT_EQ(view->getMemoryShape().count, 16);
    module->options().bufferState = 1;
    // Eight floats would need only 32 bytes, so the refusal comes from the buffer state set above
    // and not from the size.
    EXPECT_FALSE(view->fitShape(Shape(8)));
}

TEST_F(DnnViewTest, CopyOnWriteAndLifetimes) {
    {
        // All views and the `old` handle live in this block, so they are gone before the live
        // counts are checked after it.
        auto a = dnn("a_dnn");
        auto host = cpu("a_cpu", Shape(4), {1, 2, 3, 4});
        a->transfer(*host);
        EXPECT_EQ(host->state(), VIEW_NONE);
        auto b = dnn("b_dnn");
        // Makes b a second owner of a's buffer, whereas the read-only view r only refers to it.
        b->shareView(*a, Shape(4));
        auto r = dnn("r_dnn");
        r->createReadonlyView(*a, Shape(4));
        Buffer* before = a->getBuffer();
        // The buffer has another owner, so asking for write access moves a to a buffer of its own.
        // b stays on the old one and still reads 1 to 4.
        a->getMemoryForWrite();
        EXPECT_NE(a->getBuffer(), before);
        EXPECT_EQ(module->readMemory(b->getMemoryForRead()), (std::vector<float>{1, 2, 3, 4}));
        // transfer of a MAIN device view takes its memory and detaches the old buffer
        auto c = dnn("c_dnn");
        c->setShape(1, Shape(4));
        // Keeps the first buffer of c alive past the transfer, so that its owner count can still
        // be read.
        std::shared_ptr<DnnBuffer> old = c->getDnnBuffer();
        c->transfer(*b);
        EXPECT_EQ(b->state(), VIEW_NONE);
        EXPECT_EQ(old->ownerCount(), 0u);
        EXPECT_EQ(c->getBuffer(), before);
        // a left this buffer at its write and b gave it up in the transfer, so c is the only
        // owner. The raw pointer is still valid because c holds the buffer.
        EXPECT_EQ(before->owners(), std::set<std::string>{c->name()});
    }
    EXPECT_EQ(module->liveMemories(), 0u);
    EXPECT_EQ(module->liveBuffers(), 0u);
}

TEST_F(DnnViewTest, WithoutAcceleratorThereIsNoStorage) {
    // An instance without an accelerator. Building the view works; the error comes when a shape
    // asks for storage, and the view stays empty.
    auto plain = std::make_shared<NodraInstance>();
    DnnView view(plain, "p_dnn");
    EXPECT_EQ(errorOf([&] { view.setShape(1, Shape(4)); }), "accelerator module is not available");
    EXPECT_EQ(view.state(), VIEW_NONE);
    EXPECT_EQ(view.getMemoryShape().count, 0);
}

TEST_F(DnnViewTest, Texts) {
    auto view = dnn("t_dnn");
    view->setShape(1, Shape(2));
    // The buffer's own text follows the datatype with no space between them.
    EXPECT_EQ(view->toString(), "DnnView<id:" + view->name() + " state:MAIN shape:" +
                                    Shape(2).toString() + " datatype:float32" +
                                    view->getBuffer()->toString() + ">");
}

TEST_F(DnnViewTest, SequenceView) {
    auto a = std::make_shared<Blob>("a", instance);
    auto b = std::make_shared<Blob>("b", instance);
    SequenceView seq(instance, "s_sq");
    EXPECT_EQ(errorOf([&] { seq.getBlobs(); }), "cannot get sequence for none view");
    seq.setShape(1, Shape(2));
    EXPECT_EQ(seq.toString(), "SequenceView<id:" + seq.name() + " state:MAIN shape:" +
                                  Shape(2).toString() + " datatype:float32>");
    seq.getBlobsForWrite().push_back(a);
    seq.getBlobsForWrite().push_back(b);
    // Setting the element shapes empties the blob list: two blobs were added before and two after,
    // yet the text below lists only a and b.
    seq.setElementShapes(1, Shape(2), {Shape(1), Shape(3)});
    seq.getBlobsForWrite().push_back(a);
    seq.getBlobsForWrite().push_back(b);
    EXPECT_EQ(seq.toString(), "SequenceView<id:" + seq.name() + " state:MAIN shape:" +
                                  Shape(2).toString() + " datatype:float32 blobs:<a,b>" +
                                  " element_shapes:<" + Shape(1).toString() + "," +
                                  Shape(3).toString() + ">>");
    SequenceView alias(instance, "t_sq");
    // The alias sees the two blobs of seq but is read-only, so asking it for a writable list is
    // refused.
    alias.createReadonlyViewOfBlob(seq);
    EXPECT_EQ(alias.getBlobs().size(), 2u);
    EXPECT_EQ(errorOf([&] { alias.getBlobsForWrite(); }), "cannot get sequence for non main view");
    auto cpuView = std::make_unique<CpuView>(instance, "c_cpu");
    EXPECT_EQ(errorOf([&] { alias.createReadonlyViewOfBlob(*cpuView); }),
              "cannot share buffer with non sequence view");
    // The lambdas capture by reference and run within this test, so seq outlives them. Passing seq
    // as its own argument is enough, because each call has to be refused whatever it is given.
    std::vector<std::function<void()>> unsupported = {
        [&] { seq.replicate(seq); },      [&] { seq.transfer(seq); },
        [&] { seq.getBuffer(); },         [&] { seq.getByteSize(); },
        [&] { seq.fitShape(Shape(1)); },  [&] { seq.shareView(seq, Shape(1)); },
        [&] { seq.createReadonlyView(seq, Shape(1)); },
    };
    for (auto& op : unsupported) {
        try {
            op();
            ADD_FAILURE();
        } catch (const ex::NodraUnimplemented& e) {
            EXPECT_STREQ(e.what(), "");
        }
    }
}

}  // namespace
}  // namespace dnn_view_test
