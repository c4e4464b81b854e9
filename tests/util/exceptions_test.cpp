#include "util/exceptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>

#include "nodra/nodra.h"
#include "util/concat_message.h"
#include "util/status_codes.h"

namespace exceptions_test {

using namespace nodra::util::exceptions;

namespace {

enum class StdBase { Logic, Runtime, InvalidArgument };

struct ExceptionCase {
    const char* name;
    std::function<void()> raise;
    int32_t status;
    StdBase base;
    const char* message;
};

template <typename E>
std::function<void()> thrower(const char* message) {
    return [message] { throw E(message); };
}

const std::vector<ExceptionCase>& exceptionCases() {
    static const std::vector<ExceptionCase> cases = {
        {"InvalidArgument", thrower<NodraInvalidArgument>("m"), -1, StdBase::InvalidArgument, "m"},
        {"ErrorFileAPI", thrower<NodraErrorFileAPI>("m"), -2, StdBase::Runtime, "m"},
        {"InvalidVersion", [] { throw NodraInvalidVersion("7"); }, -3, StdBase::InvalidArgument,
         "NODAR UNKNOWN VERSION:7"},
        {"Broken", thrower<NodraBroken>("m"), -4, StdBase::InvalidArgument, "m"},
        {"MemoryInsufficient", thrower<NodraMemoryInsufficient>("m"), -5, StdBase::Runtime, "m"},
        {"InvalidState", thrower<NodraInvalidState>("m"), -7, StdBase::Runtime, "m"},
        {"UnsupportLayer", thrower<NodraUnsupportLayer>("m"), -9, StdBase::Runtime, "m"},
        {"LayerInitializeFailed", thrower<NodraLayerInitializeFailed>("m"), -10, StdBase::Runtime, "m"},
        {"InvalidLayer", thrower<NodraInvalidLayer>("m"), -10, StdBase::Runtime, "m"},
        {"InvalidLayerNamed", [] { throw NodraInvalidLayer("conv1", "Convolution", "M"); }, -10,
         StdBase::Runtime, "Layer:conv1(Convolution) Error:M"},
        {"NotFound", thrower<NodraNotFound>("m"), -12, StdBase::Runtime, "m"},
        {"DnnError", thrower<NodraDnnError>("m"), -14, StdBase::Runtime, "m"},
        {"UnsupportedDnnLayer",
         [] { throw NodraUnsupportedDnnLayer("Eltwise", "Force execution on cpu due to all input blob is cpu memory."); },
         -13, StdBase::Runtime, "Force execution on cpu due to all input blob is cpu memory. DNN Layer:Eltwise"},
        {"Unimplemented", thrower<NodraUnimplemented>("m"), -15, StdBase::Runtime, "m"},
        {"PermissionDenied", thrower<NodraPermissionDenied>("m"), -16, StdBase::Runtime, "m"},
        {"UnsettledShape", thrower<NodraUnsettledShape>("m"), -18, StdBase::Runtime, "m"},
        {"UnsettledShapeDefault", [] { throw NodraUnsettledShape(); }, -18, StdBase::Runtime,
         "NODRA UNSETTLED SHAPE"},
        {"DataRemoved", thrower<NodraDataRemoved>("m"), -19, StdBase::Runtime, "m"},
        {"DataHidden", thrower<NodraDataHidden>("m"), -19, StdBase::Runtime, "m"},
        {"InternalLogicError", thrower<NodraInternalLogicError>("m"), -128, StdBase::Logic, "m"},
        {"InternalLogicErrorDefault", [] { throw NodraInternalLogicError(); }, -128, StdBase::Logic,
         "NODRA INTERNAL LOGIC ERROR"},
        {"UnsupportedOperation", thrower<NodraUnsupportedOperation>("m"), -128, StdBase::Logic, "m"},
        {"InternalInitializeFailed", thrower<NodraInternalInitializeFailed>("m"), -128, StdBase::Runtime, "m"},
    };
    return cases;
}

}  // namespace

TEST(Exceptions, EveryClassHasItsStatusBaseAndText) {
    for (const auto& c : exceptionCases()) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            FAIL() << "nothing thrown";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_STREQ(e.text(), c.message);
            EXPECT_STREQ(e.detail(), "");
        }
        try {
            c.raise();
        } catch (const std::logic_error& e) {
            EXPECT_TRUE(c.base == StdBase::Logic || c.base == StdBase::InvalidArgument);
            EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr,
                      c.base == StdBase::InvalidArgument);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.base, StdBase::Runtime);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Exceptions, FirstLayerAttachedWins) {
    NodraBroken e("M");
    EXPECT_STREQ(e.text(), "M");
    e.setLayer("conv1", "Convolution");
    e.setLayer("relu1", "ReLU");
    EXPECT_EQ(e.layer(), "conv1(Convolution)");
    EXPECT_STREQ(e.text(), "Layer:conv1(Convolution) Error:M");
    EXPECT_STREQ(e.what(), "Layer:conv1(Convolution) Error:M");

    NodraBroken empty("M");
    empty.setLayer("", "");
    EXPECT_STREQ(empty.text(), "Layer:() Error:M");
}

TEST(Exceptions, UnsupportedDnnLayerIsCaughtAsDnnError) {
    try {
        throw NodraUnsupportedDnnLayer("Eltwise", "why");
    } catch (const NodraDnnError& e) {
        EXPECT_EQ(e.status(), -13);
        EXPECT_STREQ(e.text(), "why DNN Layer:Eltwise");
    }
}

TEST(Exceptions, CopyKeepsStatusLayerAndMessage) {
    NodraNotFound original("gone");
    original.setLayer("a", "B");
    auto copy = std::make_shared<NodraException>(static_cast<const NodraException&>(original));
    EXPECT_EQ(copy->status(), -12);
    EXPECT_STREQ(copy->text(), "Layer:a(B) Error:gone");
}

TEST(Exceptions, ConcatMessageWritesPartsWithoutSeparators) {
    EXPECT_EQ(nodra::util::concatMessage("Expected 1 input and 1 output blobs, but ", 2, " input and ", 0,
                                         " output blobs specified."),
              "Expected 1 input and 1 output blobs, but 2 input and 0 output blobs specified.");
}

TEST(Exceptions, HexAddressWritesWhatAStreamWritesWithHex) {
    const uintptr_t cases[] = {0, 1, 0xa, 0x10, 0xdeadbeef, 0x7ffc0123abcd, ~uintptr_t{0}};
    for (const uintptr_t value : cases) {
        std::ostringstream expected;
        expected << std::hex << value;
        EXPECT_EQ(nodra::util::hexAddress(reinterpret_cast<const void*>(value)), expected.str())
            << value;
    }
}

TEST(StatusCodes, MessageAndShortNameOfEveryCode) {
    struct Row {
        int32_t code;
        const char* message;
        const char* shortName;
    };
    const Row rows[] = {
        {0, "There is no error.", "success."},
        {-1, "Argument is invalid.", "invalid Argument."},
        {-2, "Failed to access the file.", "error file api."},
        {-3, "Invalid struct version.", "invalid version."},
        {-4, "The specified file was broken.", "broken file."},
        {-5, "There is no enough memory space.", "memory insufficient."},
        {-6, "Failed to create thread.", "thread error."},
        {-7, "The internal state of the nodra is invalid.", "invalid state."},
        {-8, "Unknown status code.", ""},
        {-9, "Unsupported network.", "unsupported network."},
        {-10, "Incorrect layer parameter. [broken or unsupported AI model file]", "invalid layer."},
        {-11, "The content of the parameter file is invalid.", "invalid parameter info file."},
        {-12, "The specified element is not found.", "not found."},
        {-13, "The given parameter is unsupported by the GPU.", "gpu unsupported layer."},
        {-14, "An error occurred during processing on the GPU.", "gpu internal error."},
        {-15, "This function is not implemented.", "unimplemented."},
        {-16, "Operation is not allowed.", "permission denied."},
        {-18, "The shape of the blob is not defined.", "unsettled shape."},
        {-19, "The information was not available from the application.", "data removed."},
        {-23, "The dimension of the shape is 5 or more.", "ndimension shape."},
        {-128, "Unknown error.", "other error."},
        {1, "Unknown status code.", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(nodra::util::statusMessage(r.code), r.message);
        EXPECT_STREQ(nodraGetStatusString(r.code), r.message);
        EXPECT_STREQ(nodra::util::statusShortName(r.code), r.shortName);
    }
}

}  // namespace exceptions_test
