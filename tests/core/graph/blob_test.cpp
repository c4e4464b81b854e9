#include "core/graph/blob.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "core/graph/cpu_weight_buffer.h"
#include "runtime/dnn_accelerator_wrapper.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace blob_test {

using namespace nodra::core::blob;
using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Shape;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
namespace ex = nodra::util::exceptions;

namespace {

struct Outcome {
    std::string kind;  // "logic", "hidden", "other", or "" when nothing was raised
    std::string text;
    bool operator==(const Outcome& o) const { return kind == o.kind && text == o.text; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << o.kind << ": " << o.text;
}

Outcome outcomeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ex::NodraInternalLogicError& e) {
        return {"logic", e.what()};
    } catch (const ex::NodraDataHidden& e) {
        return {"hidden", e.what()};
    } catch (const ex::NodraException& e) {
        return {"other", e.text()};
    }
    return {"", ""};
}

Outcome logic(const std::string& text) { return {"logic", text}; }

class BlobTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAcceleratorModule> module = FakeAcceleratorModule::create();
    std::shared_ptr<NodraInstance> instance = makeInstanceWithAccelerator(module);

    std::shared_ptr<Blob> blob(const std::string& name, const Shape& shape,
                               int32_t datatype = 1) {
        auto b = std::make_shared<Blob>(name, instance);
        b->setDatatype(datatype);
        b->setShape(shape);
        return b;
    }
    static void write(Blob& b, std::vector<float> values) {
        auto t = b.getTensorForWrite(1);
        std::copy(values.begin(), values.end(), t->getMutableDataAs<float>());
    }
    std::vector<float> device(Blob& b) { return module->readMemory(b.getDnnMemoryForRead()); }
};

TEST_F(BlobTest, ViewsAreNamedAfterTheBlob) {
    Blob b("conv1", instance);
    EXPECT_EQ(b.getCpuView().name().rfind("conv1_cpu#", 0), 0u);
    EXPECT_EQ(b.getDnnView().name().rfind("conv1_dnn#", 0), 0u);
    EXPECT_EQ(b.getSequenceView().name().rfind("conv1_sq#", 0), 0u);
    EXPECT_TRUE(b.getShape().isUnsettled());
    EXPECT_EQ(b.getDatatype(), 0);
    EXPECT_EQ(b.getVersion(), 0);
    EXPECT_EQ(b.getReplicaVersion(), -1);
    b.setConstant();
    EXPECT_EQ(outcomeOf([&] { b.getTensorForWrite(1); }),
              logic("Blob(conv1): Cannot update const blob."));
}

// The accelerator view works with the module the instance had when the blob was
// made, whenever the view is first used: a blob made before the module came has a
// view without one, and one made with it keeps it after the instance lets it go.
TEST(BlobModule, AcceleratorViewKeepsTheModuleOfTheBlobsMaking) {
    auto module = FakeAcceleratorModule::create();
    auto instance = std::make_shared<NodraInstance>(1);
    Blob before("before", instance);
    before.setDatatype(1);
    before.setShape(Shape(2));
    instance->setAcceleratorWrapper(std::make_shared<nodra::DnnAcceleratorWrapper>(module));
    Blob with("with", instance);
    with.setDatatype(1);
    with.setShape(Shape(2));

    const Outcome refused = outcomeOf([&] { before.getDnnMemoryForWrite(); });
    EXPECT_EQ(refused.kind, "logic");
    EXPECT_NE(refused.text.find("accelerator module is not available"), std::string::npos)
        << refused.text;
    EXPECT_FALSE(before.hasDnnData());
    instance->setAcceleratorWrapper(nullptr);
    module->writeMemory(with.getDnnMemoryForWrite(), {1, 2});
    with.finishUpdate();
    EXPECT_TRUE(with.hasDnnData());
}

TEST_F(BlobTest, ReplicaIsReusedUntilTheNextWrite) {
    auto b = blob("x", Shape(4));
    write(*b, {1, 2, 3, 4});
    EXPECT_EQ(b->getVersion(), 1);
    EXPECT_EQ(device(*b), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(device(*b), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(module->calls(FakeOp::uploadMemory), 1);
    EXPECT_TRUE(b->isDnnReplica());
    EXPECT_TRUE(b->isReadOnDnn());
    EXPECT_EQ(b->getReplicaVersion(), 1);

    write(*b, {5, 6, 7, 8});  // the host view stays MAIN, the replica goes stale
    EXPECT_EQ(b->getReplicaVersion(), -1);
    EXPECT_EQ(device(*b), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(module->calls(FakeOp::uploadMemory), 2);
    EXPECT_EQ(module->calls(FakeOp::uploadMemoryDirect), 0);

    // The other direction: a device write moves the data over, host reads download once.
    module->writeMemory(b->getDnnMemoryForWrite(), {9, 9, 9, 9});
    EXPECT_EQ(b->getCpuView().state(), VIEW_NONE);
    b->getTensorForRead(1);
    auto t = b->getTensorForRead(1);
    EXPECT_EQ(t->getDataAs<float>()[3], 9.0f);
    EXPECT_EQ(module->calls(FakeOp::downloadMemory), 1);  // the second read reuses the replica
    EXPECT_EQ(b->getCpuView().state(), VIEW_REPLICA);
    EXPECT_TRUE(b->isReadOnCpu());
}

TEST_F(BlobTest, ConstantsUploadDirectly) {
    auto b = blob("w", Shape(2));
    write(*b, {1, 2});
    b->setConstant();
    EXPECT_EQ(device(*b), (std::vector<float>{1, 2}));
    EXPECT_EQ(module->calls(FakeOp::uploadMemoryDirect), 1);
    EXPECT_EQ(module->calls(FakeOp::uploadMemory), 0);
}

TEST_F(BlobTest, VersionWrapsToOne) {
    EXPECT_EQ(Blob::nextVersion(0), 1);
    EXPECT_EQ(Blob::nextVersion(41), 42);
    EXPECT_EQ(Blob::nextVersion(std::numeric_limits<int32_t>::max()), 1);
    EXPECT_EQ(Blob::nextVersion(-1), 0);
    EXPECT_EQ(Blob::nextVersion(-5), 1);
}

TEST_F(BlobTest, MessagesNameTheBlobWhereSpecified) {
    auto weights = std::make_shared<CpuWeightBuffer>(nullptr, 0, 1, 4, false);
    auto seq = blob("s", Shape(2));
    seq->makeSequence();
    auto plain = blob("b", Shape(4));
    auto empty = blob("e", Shape(0, 2));
    auto constant = blob("c", Shape(4));
    write(*constant, {0, 0, 0, 0});
    constant->setConstant();
    auto none = blob("n", Shape(4));
    struct Case {
        const char* what;
        std::function<void()> run;
        Outcome expect;
    } cases[] = {
        {"const write", [&] { constant->getTensorForWrite(1); },
         logic("Blob(c): Cannot update const blob.")},
        {"const device write", [&] { constant->getDnnMemoryForWrite(); },
         logic("Blob(c): Cannot update const blob.")},
        {"const weights", [&] { constant->setWeightData(nullptr, 0); },
         logic("Blob(c): Cannot update const blob.")},
        {"device read of nothing", [&] { none->getDnnMemoryForRead(); },
         logic("Blob(n): cannot get data from empty blob")},
        {"sequence shape", [&] { seq->getShape(); }, {"hidden", "blob is sequence"}},
        {"sequence read", [&] { seq->getTensorForRead(1); },
         {"hidden", "Blob(s): blob is sequence"}},
        {"sequence write", [&] { seq->getTensorForWrite(1); },
         {"hidden", "Blob(s): blob is sequence"}},
        {"sequence device read", [&] { seq->getDnnMemoryForRead(); },
         {"hidden", "Blob(s): blob is sequence"}},
        {"sequence device write", [&] { seq->getDnnMemoryForWrite(); },
         {"hidden", "Blob(s): blob is sequence"}},
        {"sequence weights", [&] { seq->setWeightData(nullptr, 0); },
         {"hidden", "Blob(s): blob is sequence"}},
        {"sequence setShape", [&] { seq->setShape(Shape(3)); }, logic("Blob(s): blob is sequence.")},
        {"sequence clearShape", [&] { seq->clearShape(Shape(0)); },
         logic("Blob(s): blob is sequence")},
        {"sequence reuse", [&] { seq->reuseBufferOf(*plain); }, logic("Blob(s): Blob is sequence")},
        {"sequence alias", [&] { seq->shareReadonly(*plain); }, logic("Blob(s): Blob is sequence")},
        {"sequence alias at", [&] { seq->shareReadonlyAt(*plain, 0); },
         logic("Blob(s): Blob is sequence")},
        {"sequence dump", [&] { seq->dumpToGraphicsImage(nullptr); },
         logic("Blob(s): Blob is sequence")},
        {"unsettled dims", [&] { Blob("u", instance).getSettledDims(); },
         logic("shape is unsettled")},
        {"not a sequence: clear", [&] { plain->clearSequence(); },
         logic("Blob(b): blob is not sequence")},
        {"not a sequence: blobs", [&] { plain->getSequenceBlobs(); },
         logic("Blob(b): blob is not sequence")},
        {"not a sequence: shapes", [&] { plain->getSequenceShapes(); },
         logic("Blob(b): Blob is not sequence")},
        {"not a sequence: append", [&] { plain->appendSequenceBlob(empty); },
         logic("Blob(b): Blos is not sequence")},
        {"unsettled sequence", [&] { seq->getSequenceShapes(); },
         logic("Blob(s): Shape of sequence is unsettled")},
        {"sequence in sequence", [&] { seq->appendSequenceBlob(seq); },
         logic("Blob(s): Sequence cannot be contained in sequence")},
        {"reuse constant", [&] { plain->reuseBufferOf(*constant); },
         logic("Blob(b): Cannot reuse constant blob.")},
        {"reuse without data", [&] { plain->reuseBufferOf(*none); },
         logic("Blob(b): Invalid blob backend.")},
        {"share weights buffer", [&] { plain->shareBuffer(weights); },
         logic("Blob(b): Cannot share buffer")},
        {"clear with data", [&] { plain->clearShape(Shape(2)); },
         logic("Blob(b): Non empty shapes was passed.")},
        {"unsettled finish", [&] { Blob("u", instance).finishUpdate(); },
         logic("Blob(u): blob shape is unsettled.")},
        // View errors pass through unchanged.
        {"view error", [&] { plain->getCpuView().getTensorForWrite(1); },
         logic("cannot get data for non main view")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf(c.run), c.expect) << c.what;
    }
}

// A tensor of no element is read as a tensor without data of its shape, so that a
// layer reads an empty input as any other (its loops run no iteration).
TEST_F(BlobTest, EmptyReadIsATensorWithoutData) {
    auto empty = blob("e", Shape(0, 2));
    std::shared_ptr<nodra::core::ConstTensor> tensor = empty->getTensorForRead(1);
    ASSERT_TRUE(tensor);
    EXPECT_EQ(tensor->getShape(), Shape(0, 2));
    EXPECT_EQ(tensor->getData(), nullptr);
}

TEST_F(BlobTest, FinishUpdateChecks) {
    auto good = blob("g", Shape(2, 2));
    write(*good, {1, 2, 3, 4});
    EXPECT_EQ(outcomeOf([&] { good->finishUpdate(); }), Outcome{});
    EXPECT_TRUE(good->isComputedConstant());
    EXPECT_FALSE(good->isReadOnCpu());

    auto empty = blob("e", Shape(3, 0));
    EXPECT_EQ(outcomeOf([&] { empty->finishUpdate(); }), Outcome{});  // no view needed

    struct Case {
        const char* what;
        std::function<std::shared_ptr<Blob>()> make;
        Outcome expect;
    } cases[] = {
        {"no view",
         [&] { return blob("a", Shape(4)); }, logic("Blob(a): Invalid blob backend.")},
        {"both MAIN",
         [&] {
             auto b = blob("a", Shape(4));
             b->getCpuView().setShape(1, Shape(4));
             b->getDnnView().setShape(1, Shape(4));
             return b;
         },
         logic("Blob(a): Invalid internal view state.")},
        {"readonly without referrer",
         [&] {
             auto b = blob("a", Shape(2, 2));
             b->shareReadonly(*good);
             b->getCpuView().getBuffer()->removeView(b->getCpuView().name());
             return b;
         },
         logic("Blob(a): Invalid internal blob rerence set")},
        {"host shape differs",
         [&] {
             auto b = blob("a", Shape(4));
             b->getCpuView().setShape(1, Shape(2, 2));
             return b;
         },
         logic("Blob(a): Invalid internal blob shape.")},
        {"host owner missing",
         [&] {
             auto b = blob("a", Shape(4));
             write(*b, {0, 0, 0, 0});
             b->getCpuView().getBuffer()->removeView(b->getCpuView().name());
             return b;
         },
         logic("Blob(a): Invalid internal blob owner set")},
        {"device shape differs",
         [&] {
             auto b = blob("a", Shape(4));
             b->getDnnView().setShape(1, Shape(2, 2));
             return b;
         },
         logic("Blob(a): Invalid internal blob shape.")},
        {"device memory shape differs",
         [&] {
             auto src = blob("src", Shape(2, 2));
             src->getDnnMemoryForWrite();
             auto b = blob("a", Shape(4));
             b->reuseBufferOf(*src);  // the source's memory object, with its shape
             return b;
         },
         logic("Blob(a): Invalid internal dnn shape.")},
        {"device owner missing",
         [&] {
             auto b = blob("a", Shape(4));
             b->getDnnMemoryForWrite();
             b->getDnnView().getBuffer()->removeView(b->getDnnView().name());
             return b;
         },
         logic("Blob(a): Invalid internal blob owner set")},
        {"sequence length",
         [&] {
             auto b = blob("a", Shape(1));
             b->makeSequenceWithShapes({});
             b->appendSequenceBlob(blob("el", Shape(3)));
             return b;
         },
         logic("invalid internal sequence length.")},
        {"sequence element shape",
         [&] {
             auto b = blob("a", Shape(1));
             auto el = blob("el", Shape(3));
             b->makeSequenceWithShapes({Shape(2)});
             b->appendSequenceBlob(el);
             return b;
         },
         logic("invalid internal sequence element blob shape.")},
        {"unsettled sequence",
         [&] {
             auto b = blob("a", Shape(1));
             b->makeSequence();
             return b;
         },
         logic("Blob(a): blob shape is unsettled.")},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Blob> b = c.make();
        EXPECT_EQ(outcomeOf([&] { b->finishUpdate(); }), c.expect) << c.what;
        EXPECT_FALSE(b->isComputedConstant()) << c.what;
    }
}

TEST_F(BlobTest, SetShape) {
    auto b = blob("x", Shape(2, 3));
    write(*b, {1, 2, 3, 4, 5, 6});
    b->finishUpdate();
    b->setConstant();
    Buffer* buffer = b->getCpuView().getBuffer();
    const uint64_t stamp = b->getShapeStamp();
    b->setShape(Shape(2, 3));  // the same shape: nothing changes
    EXPECT_TRUE(b->isConstant());
    EXPECT_TRUE(b->isComputedConstant());
    EXPECT_EQ(b->getShapeStamp(), stamp);
    b->setShape(Shape(3, 2));  // fits: the buffer stays, the flags go
    EXPECT_NE(b->getShapeStamp(), stamp);
    EXPECT_FALSE(b->isConstant());
    EXPECT_FALSE(b->isComputedConstant());
    EXPECT_EQ(b->getCpuView().getBuffer(), buffer);
    EXPECT_EQ(b->getCpuView().shape(), Shape(3, 2));
    b->setShape(Shape(10));  // does not fit: the view is reset
    EXPECT_EQ(b->getCpuView().state(), VIEW_NONE);

    EXPECT_EQ(outcomeOf([&] { b->clearShape(Shape(5)); }),
              logic("Blob(x): Non empty shapes was passed."));
    EXPECT_EQ(b->getShape(), Shape(10));
    b->clearShape(Shape(0));
    EXPECT_TRUE(b->isEmpty());

    const uint64_t settled = b->getShapeStamp();
    b->unsettleShape();
    EXPECT_TRUE(b->isUnsettled());
    EXPECT_NE(b->getShapeStamp(), settled);
    // A moved blob keeps the stamp of the shape it took; the one left behind has
    // another.
    b->setShape(Shape(4));
    const uint64_t moved = b->getShapeStamp();
    Blob other(std::move(*b));
    EXPECT_EQ(other.getShapeStamp(), moved);
    EXPECT_NE(b->getShapeStamp(), moved);
}

TEST_F(BlobTest, Sequences) {
    auto seq = blob("s", Shape(2), 7);
    seq->makeSequenceWithShapes({Shape(2), Shape(3)});
    EXPECT_TRUE(seq->isSequence());
    EXPECT_TRUE(seq->isAllocated());  // empty so far
    auto a = blob("a", Shape(2), 7);
    auto b = blob("b", Shape(3), 7);
    EXPECT_EQ(outcomeOf([&] { seq->appendSequenceBlob(blob("f", Shape(2), 1)); }),
              logic("Blob(s): Blobs in sequence must have same datatype."));
    seq->appendSequenceBlob(a);
    EXPECT_FALSE(seq->isAllocated());
    seq->appendSequenceBlob(b);
    EXPECT_EQ(seq->getSequenceBlobs(), (std::vector<std::shared_ptr<Blob>>{a, b}));
    EXPECT_EQ(seq->getSequenceShapes(), (std::vector<Shape>{Shape(2), Shape(3)}));
    EXPECT_EQ(a->getContainingSequences(), std::set<std::string>{"s"});
    EXPECT_EQ(a->getReferrerBlobNames(), std::set<std::string>{"s"});
    write(*a, {1, 2});
    write(*b, {1, 2, 3});
    EXPECT_TRUE(seq->isAllocated());
    seq->finishUpdate();
    EXPECT_TRUE(seq->isUnsettled() == false);

    // A read-only alias shares the element list.
    auto alias = std::make_shared<Blob>("t", instance);
    alias->aliasBlob(*seq);
    EXPECT_TRUE(alias->isSequence());
    EXPECT_EQ(alias->getSequenceBlobs().size(), 2u);
    EXPECT_EQ(alias->getAliasSource(), "s");

    seq->clearSequence();
    EXPECT_TRUE(a->getContainingSequences().empty());
    EXPECT_TRUE(seq->getSequenceBlobs().empty());
    seq->appendSequenceBlob(a);
    seq.reset();  // the sequence goes: its elements forget it
    EXPECT_TRUE(a->getContainingSequences().empty());
}

TEST_F(BlobTest, ReferrersByBlobName) {
    auto x = blob("x", Shape(4));
    write(*x, {1, 2, 3, 4});
    device(*x);  // host MAIN, device REPLICA
    auto y = blob("y", Shape(2, 2));
    y->shareReadonly(*x);
    EXPECT_EQ(y->getAliasSource(), "x");
    EXPECT_EQ(y->getTensorForRead(1)->getDataAs<float>()[3], 4.0f);
    Blob myBlob("my_blob", instance);
    myBlob.getDnnView().createReadonlyView(x->getDnnView(), Shape(4));
    EXPECT_EQ(x->getReferrerBlobNames(), (std::set<std::string>{"my_blob", "y"}));
}

TEST_F(BlobTest, KeepOneSide) {
    auto b = blob("k", Shape(2));
    write(*b, {1, 2});
    device(*b);
    b->keepOnlyDnn();  // the device replica is current: it becomes MAIN
    EXPECT_EQ(b->getCpuView().state(), VIEW_NONE);
    EXPECT_EQ(b->getDnnView().state(), VIEW_MAIN);
    b->getTensorForRead(1);
    b->keepOnlyCpu();
    EXPECT_EQ(b->getDnnView().state(), VIEW_NONE);
    EXPECT_EQ(b->getCpuView().state(), VIEW_MAIN);
    EXPECT_EQ(b->getTensorForRead(1)->getDataAs<float>()[1], 2.0f);
    b->keepOnlyDnn();  // no replica: the data moves up
    EXPECT_EQ(b->getCpuView().state(), VIEW_NONE);
    EXPECT_EQ(module->readMemory(b->getDnnView().getMemoryForRead()),
              (std::vector<float>{1, 2}));
}

TEST_F(BlobTest, SharingAndRemoval) {
    auto a = blob("a", Shape(4));
    write(*a, {1, 2, 3, 4});
    a->finishUpdate();
    auto b = blob("b", Shape(4));
    b->reuseBufferOf(*a);
    EXPECT_TRUE(Blob::sharesMainBuffer(*a, *b));
    EXPECT_FALSE(a->isRemoved());
    write(*b, {5, 6, 7, 8});  // b overwrites the shared buffer in place
    EXPECT_TRUE(a->isRemoved());

    auto buffer = std::make_shared<CpuBuffer>(16);
    auto c = blob("c", Shape(4));
    c->shareBuffer(buffer);
    EXPECT_EQ(buffer->ownerCount(), 1u);
    auto d = blob("d", Shape(4));
    d->shareBuffer(DnnBuffer::createWithLength(16, module));
    EXPECT_EQ(d->getDnnView().state(), VIEW_MAIN);

    // Values survive the move of a blob; the views keep their names.
    Blob moved(std::move(*c));
    EXPECT_EQ(moved.getName(), "c");
    EXPECT_EQ(moved.getCpuView().getBuffer(), buffer.get());
    EXPECT_EQ(buffer->owners(), std::set<std::string>{moved.getCpuView().name()});

    // Without a live instance nothing is static data.
    auto e = std::make_shared<Blob>("e", std::weak_ptr<NodraInstance>());
    e->setDatatype(1);
    e->setShape(Shape(1));
    write(*e, {1});
    e->setConstant();
    EXPECT_FALSE(e->hasStaticData());
    EXPECT_TRUE(a->hasStaticData() || a->isRemoved());
}

TEST_F(BlobTest, DumpToImage) {
    auto b = blob("img", Shape(3));
    write(*b, {1, 2, 3});
    std::vector<float> image;
    nodra::dnn::GraphicsInteropDescriptor descriptor{nodra::test::kFakeImageKind, &image};
    b->dumpToGraphicsImage(&descriptor);
    EXPECT_EQ(image, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(b->getDnnView().state(), VIEW_MAIN);

    auto plain = std::make_shared<NodraInstance>();
    Blob nowhere("n", plain);
    EXPECT_EQ(outcomeOf([&] { nowhere.dumpToGraphicsImage(&descriptor); }),
              logic("Blob(n): no accelerator module"));
}

TEST_F(BlobTest, WeightsFromTheModel) {
    // Half-precision weights in a caller's memory block: converted to float32 on the
    // host (x86 has no half arithmetic), uploaded directly once constant.
    const std::vector<float> values{0.5f, -1.0f, 2.0f, 4.0f, 8.0f, -0.25f};
    auto halves = std::make_shared<std::vector<uint16_t>>(values.size());
    nodra::util::convertFloatToHalf(halves->data(), values.data(), values.size());
    auto source = nodra::util::protobuf_model::makeMemoryDataSource(
        halves->data(), halves->size() * 2, halves);
    auto w = blob("w", Shape(2, 3), 10);
    w->setWeightData(source->createView(0, halves->size() * 2), kWeightFormatRaw);
    w->setConstant();
    EXPECT_EQ(w->getCpuView().state(), VIEW_READONLY);
    EXPECT_EQ(w->getCpuView().datatype(), 1);
    auto t = w->getTensorForRead(1);
    EXPECT_EQ(std::vector<float>(t->getDataAs<float>(), t->getDataAs<float>() + 6), values);
    EXPECT_EQ(device(*w), values);
    EXPECT_EQ(module->calls(FakeOp::uploadMemoryDirect), 1);
    w->finishUpdate();
    EXPECT_FALSE(w->isRemoved());
    EXPECT_TRUE(w->hasStaticData());

    // Moving the weights into a host view of its own copies every element (the window
    // holds half as many bytes as the float data).
    CpuView target(instance, "target_cpu");
    target.transfer(w->getCpuView());
    auto moved = target.getTensorForRead(1);
    EXPECT_EQ(std::vector<float>(moved->getDataAs<float>(), moved->getDataAs<float>() + 6),
              values);
    EXPECT_EQ(w->getCpuView().state(), VIEW_NONE);

    // A short window is refused when the data is first needed.
    auto shortBlob = blob("short", Shape(2, 3), 10);
    shortBlob->setWeightData(source->createView(0, 8), kWeightFormatRaw);
    EXPECT_EQ(outcomeOf([&] { shortBlob->getTensorForRead(1); }),
              (Outcome{"other", "Weight data is shorter than its shape."}));
}

}  // namespace
}  // namespace blob_test
