// The engine's error family. Every error is raised as a NodraException carrying a
// status code; the C interface returns the code and keeps text() as error detail.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Exception classes keep default visibility so that an exception thrown inside a
// plug-in is caught as the same type in libnodra.so.
#define NODRA_EXCEPTION_API __attribute__((visibility("default")))

namespace nodra::util::exceptions {

// Common base that carries the status, the message and the optional layer. It does not derive from
// std::exception: the concrete classes get that base from their standard class, and a second one
// would make the conversion ambiguous, so a handler for std::exception would miss them. Such a
// handler therefore catches the concrete classes but not a plain NodraException.
class NODRA_EXCEPTION_API NodraException {
public:
    NodraException(std::string message, int32_t status);
    NodraException(const NodraException&) = default;
    NodraException& operator=(const NodraException&) = default;
    // Defined in exceptions.cpp as the first virtual function that is not inline, which under the
    // Itanium C++ ABI places the class's vtable and type information in that one object file.
    virtual ~NodraException();

    // Codes are not unique: -10, -19 and -128 are each shared by more than one class, so a code
    // alone does not identify the type.
    virtual int32_t status() const { return status_; }
    // Error text: the message, or "Layer:name(type) Error:message" once a layer is
    // attached. Valid until the next call of text() on this object.
    virtual const char* text() const noexcept;
    virtual const char* detail() const { return ""; }
    virtual const std::string& layer() const { return layer_; }
    // Attaches the layer in which the error arose; the first attachment wins.
    virtual void setLayer(const std::string& name, const std::string& type);

    const std::string& message() const { return message_; }

private:
    // Empty until setLayer stores "name(type)", so emptiness is the test for whether a layer is
    // attached.
    std::string layer_;
    std::string message_;
    int32_t status_;
    // Backs the pointer that text() returns once a layer is attached; mutable because text() is
    // const yet rewrites it on each such call.
    mutable std::string composed_;
};

// Intermediate bases: the standard class first, then NodraException. what()
// returns the same text as text().
#define NODRA_DECLARE_EXCEPTION_BASE(Name, Std)                               \
    class NODRA_EXCEPTION_API Name : public Std, public NodraException {      \
    public:                                                                   \
        Name(const std::string& message, int32_t status)                      \
            : Std(message), NodraException(message, status) {}               \
        const char* what() const noexcept override { return text(); }         \
    };

// The message is stored twice, in the standard class and in NodraException, and what() reads the
// second, so a layer attached after construction shows up there too. std::invalid_argument derives
// from std::logic_error, so a handler for the latter also catches the invalid-argument family.
NODRA_DECLARE_EXCEPTION_BASE(NodraLogicErrorExceptionBase, std::logic_error)
NODRA_DECLARE_EXCEPTION_BASE(NodraRuntimeErrorExceptionBase, std::runtime_error)
NODRA_DECLARE_EXCEPTION_BASE(NodraInvalidArgumentExceptionBase, std::invalid_argument)
#undef NODRA_DECLARE_EXCEPTION_BASE

#define NODRA_DECLARE_EXCEPTION(Name, Base, Code)                             \
    class NODRA_EXCEPTION_API Name : public Base {                            \
    public:                                                                   \
        explicit Name(const std::string& message) : Base(message, Code) {}    \
        explicit Name(const char* message) : Base(message, Code) {}           \
        const char* what() const noexcept override { return text(); }         \
    };

NODRA_DECLARE_EXCEPTION(NodraInvalidArgument, NodraInvalidArgumentExceptionBase, -1)
NODRA_DECLARE_EXCEPTION(NodraErrorFileAPI, NodraRuntimeErrorExceptionBase, -2)
NODRA_DECLARE_EXCEPTION(NodraBroken, NodraInvalidArgumentExceptionBase, -4)
NODRA_DECLARE_EXCEPTION(NodraMemoryInsufficient, NodraRuntimeErrorExceptionBase, -5)
NODRA_DECLARE_EXCEPTION(NodraInvalidState, NodraRuntimeErrorExceptionBase, -7)
NODRA_DECLARE_EXCEPTION(NodraUnsupportLayer, NodraRuntimeErrorExceptionBase, -9)
NODRA_DECLARE_EXCEPTION(NodraLayerInitializeFailed, NodraRuntimeErrorExceptionBase, -10)
NODRA_DECLARE_EXCEPTION(NodraNotFound, NodraRuntimeErrorExceptionBase, -12)
NODRA_DECLARE_EXCEPTION(NodraUnimplemented, NodraRuntimeErrorExceptionBase, -15)
NODRA_DECLARE_EXCEPTION(NodraPermissionDenied, NodraRuntimeErrorExceptionBase, -16)
NODRA_DECLARE_EXCEPTION(NodraDataRemoved, NodraRuntimeErrorExceptionBase, -19)
NODRA_DECLARE_EXCEPTION(NodraDataHidden, NodraRuntimeErrorExceptionBase, -19)
NODRA_DECLARE_EXCEPTION(NodraUnsupportedOperation, NodraLogicErrorExceptionBase, -128)
NODRA_DECLARE_EXCEPTION(NodraInternalInitializeFailed, NodraRuntimeErrorExceptionBase, -128)
#undef NODRA_DECLARE_EXCEPTION

class NODRA_EXCEPTION_API NodraInvalidVersion : public NodraInvalidArgumentExceptionBase {
public:
    // Takes the bare version, not a whole message; the fixed prefix is added here.
    explicit NodraInvalidVersion(const std::string& version)
        : NodraInvalidArgumentExceptionBase("NODAR UNKNOWN VERSION:" + version, -3) {}
    const char* what() const noexcept override { return text(); }
};

class NODRA_EXCEPTION_API NodraInvalidLayer : public NodraRuntimeErrorExceptionBase {
public:
    explicit NodraInvalidLayer(const std::string& message)
        : NodraRuntimeErrorExceptionBase(message, -10) {}
    NodraInvalidLayer(const std::string& layerName, const std::string& layerType,
                      const std::string& message)
        : NodraRuntimeErrorExceptionBase(message, -10) {
        // The layer is fixed here, so a later setLayer by a handler has no effect. With ("conv1",
        // "Convolution", "bad size") text() gives "Layer:conv1(Convolution) Error:bad size".
        setLayer(layerName, layerType);
    }
    const char* what() const noexcept override { return text(); }
};

class NODRA_EXCEPTION_API NodraDnnError : public NodraRuntimeErrorExceptionBase {
public:
    explicit NodraDnnError(const std::string& message)
        : NodraRuntimeErrorExceptionBase(message, -14) {}
    const char* what() const noexcept override { return text(); }

protected:
    // Lets a derived class stay catchable as this type while reporting a code of its own instead
    // of -14.
    NodraDnnError(const std::string& message, int32_t status)
        : NodraRuntimeErrorExceptionBase(message, status) {}
};

// An operator the accelerator cannot run; caught by handlers of NodraDnnError.
class NODRA_EXCEPTION_API NodraUnsupportedDnnLayer : public NodraDnnError {
public:
    // The type is given first but comes last in the text: ("Foo", "no kernel") gives "no kernel
    // DNN Layer:Foo". It enters the message only, so layer() stays empty until setLayer is called.
    NodraUnsupportedDnnLayer(const std::string& layerType, const std::string& reason)
        : NodraDnnError(reason + " DNN Layer:" + layerType, -13) {}
    const char* what() const noexcept override { return text(); }
};

class NODRA_EXCEPTION_API NodraUnsettledShape : public NodraRuntimeErrorExceptionBase {
public:
    NodraUnsettledShape() : NodraUnsettledShape("NODRA UNSETTLED SHAPE") {}
    explicit NodraUnsettledShape(const std::string& message)
        : NodraRuntimeErrorExceptionBase(message, -18) {}
    const char* what() const noexcept override { return text(); }
};

// Belongs to the std::logic_error branch, so handlers for std::runtime_error do not catch it.
class NODRA_EXCEPTION_API NodraInternalLogicError : public NodraLogicErrorExceptionBase {
public:
    NodraInternalLogicError() : NodraInternalLogicError("NODRA INTERNAL LOGIC ERROR") {}
    explicit NodraInternalLogicError(const std::string& message)
        : NodraLogicErrorExceptionBase(message, -128) {}
    const char* what() const noexcept override { return text(); }
};

}  // namespace nodra::util::exceptions
