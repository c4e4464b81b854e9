/*
 * Checks that an instance reports an accelerator and fp16 only while it holds a wrapper, and that
 * the module goes when the instance does. getAcceleratorWrapper hands out a weak pointer, so a
 * test can watch the module without keeping it alive.
 */
#include <gtest/gtest.h>

#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"

namespace nodra_instance_accelerator_test {

using nodra::NodraInstance;
using nodra::test::FakeAcceleratorModule;
using nodra::test::makeInstanceWithAccelerator;

TEST(NodraInstanceAccelerator, WithoutWrapperThereIsNoModule) {
    NodraInstance instance;
    EXPECT_NE(instance.getMemoryManager(), nullptr);
    EXPECT_TRUE(instance.getAcceleratorWrapper().expired());
    EXPECT_FALSE(instance.useAccelerator());
    EXPECT_FALSE(instance.isAcceleratorFp16());
    EXPECT_FALSE(instance.isDnnErrorFatal());
    EXPECT_FALSE(instance.isDnnUnsupportedFatal());
    EXPECT_EQ(instance.getDnnPreloadFlag(), 0);
    // The flag reads back with no module set, so keeping it needs no accelerator.
    instance.setDnnPreloadFlag(1);
    EXPECT_EQ(instance.getDnnPreloadFlag(), 1);
}

TEST(NodraInstanceAccelerator, WrapperGivesModuleAndPrecision) {
    for (bool fp16 : {false, true}) {
        FakeAcceleratorModule::Options options;
        options.fp16 = fp16;
        auto module = FakeAcceleratorModule::create(options);
        auto instance = makeInstanceWithAccelerator(module);
        EXPECT_TRUE(instance->useAccelerator());
        EXPECT_EQ(instance->getAcceleratorWrapper().lock(), module);
        EXPECT_EQ(instance->isAcceleratorFp16(), fp16);
        // The local module still owns the object, so the expired pointer below shows that the
        // instance let go, not that the module died.
        instance->setAcceleratorWrapper(nullptr);
        EXPECT_FALSE(instance->useAccelerator());
        EXPECT_FALSE(instance->isAcceleratorFp16());
        EXPECT_TRUE(instance->getAcceleratorWrapper().expired());
    }
}

TEST(NodraInstanceAccelerator, ModuleGoesWithTheInstance) {
    std::weak_ptr<nodra::dnn::DnnAcceleratorModule> weak;
    {
        // The module is passed as a temporary, since a shared_ptr held by the test would keep weak
        // from expiring after the block.
        auto instance = makeInstanceWithAccelerator(FakeAcceleratorModule::create());
        weak = instance->getAcceleratorWrapper();
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace nodra_instance_accelerator_test
