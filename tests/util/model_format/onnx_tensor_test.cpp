/*
 * Checks how tensors, sparse tensors and attributes decode their fields and hand out typed values.
 * The Bound helper parses a tensor and binds it to a memory source over the same bytes, so an
 * error in either step appears while it is being constructed. The tests then cover data kept in
 * typed fields, raw bytes, a compressed field or an external file, along with shapes and file
 * windows that must be refused. Attribute tests need no source, since their values are held by the
 * parsed object itself.
 */
#include "util/model_format/onnx_tensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>

#include "support/proto_bytes.h"
#include "support/temp_dir.h"
#include "util/exceptions.h"
#include "util/model_format/compressed_floats.h"
#include "util/model_format/onnx_attribute.h"
#include "util/model_format/onnx_model.h"
#include "util/shape.h"

namespace onnx_tensor_test {

using namespace nodra::util::protobuf_model;
using nodra::core::Shape;
using nodra::util::ptree::IPTree;
using nodra::test::ProtoBytes;
using nodra::test::TempDir;
namespace ex = nodra::util::exceptions;

namespace {

// A parsed tensor bound to a memory source over its own bytes.
struct Bound {
    // The string is made first because the stream and the source both use its bytes, and the
    // source is given a share of it. Parsing must come before binding, which needs the position of
    // the data. The model path matters just for external data, whose file names are relative to
    // it.
    explicit Bound(const ProtoBytes& bytes, const std::filesystem::path& modelPath = {})
        : file(std::make_shared<std::string>(bytes.str())) {
        std::istringstream stream(*file);
        tensor = std::make_shared<OnnxTensor>();
        tensor->parseAll(stream);
        source = makeMemoryDataSource(file->data(), file->size(), file, modelPath);
        tensor->setDataSource(source);
    }
    std::shared_ptr<std::string> file;
    std::shared_ptr<OnnxTensor> tensor;
    std::shared_ptr<BlobDataSource> source;
};

// Copies the host's byte order, so it gives valid raw_data on a little-endian machine.
std::string rawFloats(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::multiset<std::string> keysOf(OnnxTensor& t) { return t.keys(); }

TEST(OnnxTensor, RawDataIsOfferedUnderTheKeyOfItsType) {
    // Field 1 occurs once per dimension, giving 2 x 3. The key list names dims as often as there
    // are dimensions, hence the multiset.
    Bound b(ProtoBytes().varint(1, 2).varint(1, 3).varint(2, 1).bytes(9, rawFloats({1, 2, 3, 4, 5, 6})));
    auto& t = *b.tensor;
    EXPECT_EQ(keysOf(t), (std::multiset<std::string>{"data_type", "dims", "dims", "float_data"}));
    EXPECT_EQ(t.getShape(), Shape(std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(t.getEncoding(), WeightEncoding::Raw);
    EXPECT_EQ(t.getFloatList("float_data"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The raw bytes can still be asked for by name, although the key list offers them as
    // float_data.
    EXPECT_EQ(t.getString("raw_data", ""), rawFloats({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(t.getInt64List("dims"), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(t.getUInt("data_type", 0), 1u);
    // An absent location reads as 0, data inside the model, and not as the caller's default.
    EXPECT_EQ(t.getUInt("data_location", 7), 0u);
    // A getter that does not fit the element type returns an empty list and does not raise.
    EXPECT_TRUE(t.getIntList("float_data").empty());

    struct TypeKey {
        uint64_t type;
        const char* key;
    };
    // Pairs ONNX type codes with the key under which their data is offered. Narrow integers share
    // the 32-bit keys by signedness, and bool (9) goes with int32_data. For strings (8) and
    // bfloat16 (16) no data key is expected.
    const std::vector<TypeKey> typeKeys = {
        {2, "uint32_data"}, {3, "int32_data"}, {4, "uint32_data"}, {5, "int32_data"},
        {6, "int32_data"},  {7, "int64_data"}, {9, "int32_data"},  {10, "float16_data"},
        {11, "double_data"}, {12, "uint32_data"}, {13, "uint64_data"}, {16, ""}, {8, ""},
    };
    for (const auto& tk : typeKeys) {
        SCOPED_TRACE(tk.type);
        // Only the keys are queried, so it does not matter that four bytes are no whole number of
        // elements for some of these types.
        Bound typed(ProtoBytes().varint(2, tk.type).bytes(9, "abcd"));
        std::multiset<std::string> expected = {"data_type"};
        if (*tk.key) expected.insert(tk.key);
        EXPECT_EQ(keysOf(*typed.tensor), expected);
    }
}

TEST(OnnxTensor, TypedListsFromEachDataField) {
    // The length is given because the first byte is zero and would end a C string. 0xC8 reads as
    // 200, without a sign.
    Bound u8(ProtoBytes().varint(1, 3).varint(2, 2).bytes(9, std::string("\x00\xC8\xFF", 3)));
    EXPECT_EQ(u8.tensor->getIntList("int32_data"), (std::vector<int32_t>{0, 200, 255}));

    Bound i64(ProtoBytes().varint(1, 3).varint(2, 7).packedVarints(7, {~uint64_t{0}, uint64_t{1} << 40, 7}));
    EXPECT_EQ(i64.tensor->getEncoding(), WeightEncoding::VarInt);
    EXPECT_EQ(i64.tensor->getInt64List("int64_data"), (std::vector<int64_t>{-1, int64_t{1} << 40, 7}));

    // Protobuf writes a negative int32 as a 64-bit varint with all upper bits set; cutting it to
    // 32 bits gives -1 again.
    Bound i32(ProtoBytes().varint(1, 2).varint(2, 3).packedVarints(5, {~uint64_t{0}, 100}));
    EXPECT_EQ(i32.tensor->getIntList("int32_data"), (std::vector<int32_t>{-1, 100}));

    Bound u64(ProtoBytes().varint(1, 2).varint(2, 13).packedVarints(11, {~uint64_t{0}, 3}));
    EXPECT_EQ(u64.tensor->getUInt64List("uint64_data"), (std::vector<uint64_t>{~uint64_t{0}, 3}));
    // Widened to 64 bits without a sign, so the value stays 0xFFFFFFFF and does not turn into all
    // ones.
    Bound u32(ProtoBytes().varint(1, 1).varint(2, 12).bytes(9, "\xFF\xFF\xFF\xFF"));
    EXPECT_EQ(u32.tensor->getUInt64List("uint64_data"), (std::vector<uint64_t>{0xFFFFFFFF}));
    EXPECT_TRUE(i64.tensor->getUInt64List("uint64_data").empty());

    double d[2] = {0.1, -1e300};
    Bound f64(ProtoBytes().varint(1, 2).varint(2, 11).bytes(10, std::string(reinterpret_cast<char*>(d), 16)));
    EXPECT_EQ(f64.tensor->getDoubleList("double_data"), (std::vector<double>{0.1, -1e300}));

    // Little-endian half floats: 0x3C00 is 1.0, and 0xC000 has the sign bit and an exponent one
    // higher, which makes -2.0.
    Bound f16(ProtoBytes().varint(1, 2).varint(2, 10).bytes(9, std::string("\x00\x3C\x00\xC0", 4)));
    EXPECT_EQ(f16.tensor->getFloatList("float16_data"), (std::vector<float>{1.0f, -2.0f}));

    // With no dims the tensor is a scalar. It still counts one element, so one value must be
    // present.
    Bound scalar(ProtoBytes().varint(2, 1).packedFloats(4, {2.5f}));
    EXPECT_TRUE(scalar.tensor->getShape().isScalar());
    EXPECT_EQ(scalar.tensor->getElementCount(), 1u);
    EXPECT_EQ(scalar.tensor->getFloatList("float_data"), std::vector<float>{2.5f});

    // Packed dims are accepted too.
    Bound packedDims(ProtoBytes().packedVarints(1, {2, 2}).varint(2, 1).packedFloats(4, {1, 2, 3, 4}));
    EXPECT_EQ(packedDims.tensor->count("dims"), 2);
    EXPECT_EQ(packedDims.tensor->getFloatList("float_data").size(), 4u);
}

TEST(OnnxTensor, CompressedField) {
    std::ostringstream encoded;
    const std::vector<float> values = {0, 1, 2, 4, 0, 0};
    // Encodes with 2 bits and 0 as the zero value. The input has three other values, 1, 2 and 4,
    // and is expected back exactly.
    encodeCompressedFloats(encoded, values.data(), values.size(), 2, 0.0f);
    // No data type is written: a tensor with the compressed field counts as float, while data_type
    // stays out of its keys.
    Bound b(ProtoBytes().varint(1, 6).bytes(31, encoded.str()));
    auto& t = *b.tensor;
    EXPECT_EQ(t.getDataType(), 1);
    EXPECT_EQ(t.getEncoding(), WeightEncoding::Compressed);
    EXPECT_EQ(keysOf(t), (std::multiset<std::string>{"dims", "float_data"}));
    EXPECT_EQ(t.getFloatList("float_data"), values);

    // The encoded run holds six values but the shape asks for two. A mismatch is refused even
    // though there is enough data.
    Bound longer(ProtoBytes().varint(1, 2).bytes(31, encoded.str()));
    EXPECT_THROW(longer.tensor->getFloatList("float_data"), ex::NodraBroken);
}

TEST(OnnxTensor, MissingAndShortDataRaise) {
    struct Case {
        const char* name;
        ProtoBytes bytes;
        std::string message;
    };
    // The huge shape has 2^40 elements, or 2^42 bytes of floats, against four bytes of data. The
    // expected error is the one about length, so the size has to be compared before a buffer for
    // the result is allocated.
    const std::vector<Case> cases = {
        {"no data", ProtoBytes().varint(1, 2).varint(2, 1).bytes(8, "w"), "Tensor \"w\" has no data."},
        {"short raw data", ProtoBytes().varint(1, 3).varint(2, 1).bytes(9, rawFloats({1, 2})),
         "Weight data is shorter than its shape."},
        {"huge shape, four bytes", ProtoBytes().varint(1, 1 << 20).varint(1, 1 << 20).varint(2, 1).bytes(9, "abcd"),
         "Weight data is shorter than its shape."},
        {"short varints", ProtoBytes().varint(1, 3).varint(2, 7).packedVarints(7, {1, 2}),
         "Weight data is shorter than its shape."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bound b(c.bytes);
        // Either call may be the one that raises: the varint case holds int64 data and the others
        // hold floats.
        try {
            b.tensor->getFloatList("float_data");
            b.tensor->getInt64List("int64_data");
            FAIL() << "accepted";
        } catch (const ex::NodraBroken& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // A zero dimension passes parsing and binding. It raises when the data is read, with an error
    // type of its own.
    Bound zero(ProtoBytes().varint(1, 0).varint(2, 1).bytes(9, "abcd"));
    EXPECT_THROW(zero.tensor->getFloatList("float_data"), ex::NodraUnsettledShape);
    // Dims that no shape can hold are refused while the tensor is parsed.
    const std::pair<ProtoBytes, std::string> refused[] = {
        {ProtoBytes().varint(1, uint64_t{1} << 32).varint(2, 1).bytes(8, "w"),
         "Tensor 'w' has a dimension out of range (4294967296)."},
        {ProtoBytes().varint(1, ~uint64_t{0}).varint(2, 1),
         "Tensor '' has a dimension out of range (18446744073709551615)."},
        {ProtoBytes().varint(1, 0xFFFFFFFF).varint(1, 0xFFFFFFFF).varint(1, 0xFFFFFFFF),
         "Tensor '' has more elements than can be counted."},
        {ProtoBytes().packedVarints(1, std::vector<uint64_t>(40, 1)).bytes(8, "deep"),
         "Tensor 'deep' has more than 32 dimensions."},
    };
    // The first two dims do not fit in 32 bits, and the second is printed as unsigned. In the
    // third case each dim fits, but the product is near 2^96. The last has 40 dims of 1, so its
    // rank alone is at fault. Two messages quote a name written after the dims, so the check runs
    // once the fields have been read.
    for (const auto& [bytes, message] : refused) {
        try {
            Bound wide(bytes);
            FAIL() << "accepted: " << message;
        } catch (const ex::NodraBroken& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

// Parsing alone must refuse the value, with no source bound. This is an error type of its own that
// also carries a status.
TEST(OnnxTensor, DataLocationOtherThanZeroOrOne) {
    OnnxTensor t;
    std::istringstream stream(ProtoBytes().varint(14, 2).str());
    try {
        t.parseAll(stream);
        FAIL();
    } catch (const ex::NodraInternalInitializeFailed& e) {
        EXPECT_EQ(e.message(), "Unexpected data location value.");
        EXPECT_EQ(e.status(), -128);
    }
}

ProtoBytes entry(const std::string& key, const std::string& value) {
    return ProtoBytes().bytes(1, key).bytes(2, value);
}

// Four floats whose data lives in another file. Field 14, which says so, comes after the entries,
// so the entries cannot be judged before the whole tensor is read.
ProtoBytes externalTensor(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto t = ProtoBytes().varint(1, 4).varint(2, 1).bytes(8, "ext");
    for (const auto& [k, v] : entries) t.message(13, entry(k, v));
    return t.varint(14, 1);
}

TEST(OnnxTensor, ExternalData) {
    TempDir dir;
    std::string data(8192, '\0');
    const std::vector<float> values = {1.5f, 2.5f, 3.5f, 4.5f};
    std::memcpy(data.data() + 4096, values.data(), 16);
    dir.write("w.bin", data);
    dir.write("small.bin", rawFloats(values));
    const auto model = dir.path() / "m.onnx";

    // Of two offsets the first is kept, 4096 and not 0, unlike repeated singular fields, where the
    // last wins. An entry with an unknown key such as "checksum" is skipped.
    Bound b(externalTensor({{"location", "w.bin"}, {"offset", "4096"}, {"offset", "0"},
                            {"length", "16"}, {"checksum", "x"}}),
            model);
    auto& t = *b.tensor;
    EXPECT_EQ(t.getDataRegion().offset, 4096u);
    EXPECT_EQ(t.getDataRegion().length, 16u);
    EXPECT_EQ(t.getDataRegion().location, "w.bin");
    // External data is handled like raw_data, field 9, so the same typed keys and getters apply.
    EXPECT_EQ(t.dataField, 9);
    EXPECT_EQ(t.getUInt("data_location", 0), 1u);
    EXPECT_EQ(keysOf(t), (std::multiset<std::string>{"data_type", "dims", "float_data", "name"}));
    EXPECT_EQ(t.getFloatList("float_data"), values);

    // Two tensors of one file share one mapping.
    Bound other(externalTensor({{"location", "w.bin"}, {"offset", "4100"}, {"length", "12"}}), model);
    other.source = b.source;
    // The constructor has already bound this tensor to a source of its own. Binding again must
    // replace that view, since sharing works through one common source.
    other.tensor->setDataSource(b.source);
    EXPECT_EQ(other.tensor->dataView->source, t.dataView->source);

    // With a location but no length the tensor parses and binds without an error, yet no view is
    // set.
    Bound unbound(externalTensor({{"location", "w.bin"}}), model);
    EXPECT_FALSE(unbound.tensor->dataView);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        const char* kind;  // "parse" (NodraBroken) or "bind" (NodraErrorFileAPI)
    };
    // Numbers must be plain digits: a sign, a blank or empty text is refused, and so is 2^64, one
    // more than 64 bits hold. An offset of 2^64 - 1 plus 2 wraps round to 1, so a test of the
    // plain sum against the file size would not catch it. In small.bin, 8 + 9 = 17 is one byte
    // past its 16.
    const std::vector<Case> refused = {
        {"negative offset", {{"location", "w.bin"}, {"offset", "-1"}, {"length", "16"}}, "parse"},
        {"blank in offset", {{"location", "w.bin"}, {"offset", " 16"}, {"length", "16"}}, "parse"},
        {"empty length", {{"location", "w.bin"}, {"length", ""}}, "parse"},
        {"overflowing length", {{"location", "w.bin"}, {"length", "18446744073709551616"}}, "parse"},
        {"no location", {{"length", "16"}}, "parse"},
        {"offset plus length wraps", {{"location", "w.bin"}, {"offset", "18446744073709551615"}, {"length", "2"}}, "bind"},
        {"window past the file", {{"location", "small.bin"}, {"offset", "8"}, {"length", "9"}}, "bind"},
        {"parent directory", {{"location", "../w.bin"}, {"length", "16"}}, "bind"},
        {"absolute path", {{"location", "/etc/passwd"}, {"length", "16"}}, "bind"},
        {"missing file", {{"location", "absent.bin"}, {"length", "16"}}, "bind"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Bad entries raise while the tensor is parsed, bad files or windows while the source is
        // set. Both happen inside the constructor, so the exception type is what separates them.
        if (std::string(c.kind) == "parse") {
            EXPECT_THROW(Bound(externalTensor(c.entries), model), ex::NodraBroken);
        } else {
            EXPECT_THROW(Bound(externalTensor(c.entries), model), ex::NodraErrorFileAPI);
        }
    }
}

TEST(OnnxTensor, SparseTensors) {
    const auto values = ProtoBytes().varint(1, 5).varint(2, 1).packedFloats(4, {1, 2, 3, 4, 5});
    // Flat positions in the dense 3 x 4 shape, so 11 is the last cell that exists.
    const auto indices = ProtoBytes().varint(1, 5).varint(2, 7).packedVarints(7, {0, 3, 5, 7, 11});
    auto file = std::make_shared<std::string>(
        ProtoBytes().message(1, values).message(2, indices).varint(3, 3).varint(3, 4).str());
    OnnxSparseTensor sparse;
    std::istringstream stream(*file);
    sparse.parseAll(stream);
    auto source = makeMemoryDataSource(file->data(), file->size(), file);
    // Values and indices are separate tensors, and each has to be bound before its data can be
    // read.
    sparse.values->setDataSource(source);
    sparse.indices->setDataSource(source);
    EXPECT_EQ(sparse.getShape(), Shape(std::vector<uint32_t>{3, 4}));
    // Counts the stored values, not the 12 cells of the dense shape.
    EXPECT_EQ(sparse.getElementCount(), 5u);
    EXPECT_EQ(sparse.getDataType(), 1);
    EXPECT_TRUE(sparse.isSparse());
    EXPECT_EQ(sparse.getEncoding(), WeightEncoding::Raw);
    // The data lies in two tensors, so there is no single region to report.
    EXPECT_THROW(sparse.getDataRegion(), ex::NodraUnimplemented);
    EXPECT_EQ(sparse.readIndices(), (std::vector<int32_t>{0, 3, 5, 7, 11}));
    EXPECT_EQ(sparse.getInt64List("dims"), (std::vector<int64_t>{3, 4}));
    EXPECT_TRUE(sparse.getInt64List("values").empty());
    EXPECT_EQ(sparse.getChild("values").getFloatList("float_data"), (std::vector<float>{1, 2, 3, 4, 5}));
    try {
        sparse.getChild("shape");
        FAIL();
    } catch (const ex::NodraUnimplemented& e) {
        EXPECT_EQ(e.message(), "Unknown key \"shape\" in onnx file.");
    }

    // Indices of shape 5 x 2 give all ten values; int32 indices too.
    const auto pairs = ProtoBytes().varint(1, 5).varint(1, 2).varint(2, 6).packedVarints(5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // There is no values tensor here, and the dense dimension is -1 as a signed number. The
    // indices can still be read, while asking for the shape or the element count raises.
    auto file2 = std::make_shared<std::string>(ProtoBytes().message(2, pairs).varint(3, ~uint64_t{0}).str());
    OnnxSparseTensor sparse2;
    std::istringstream stream2(*file2);
    sparse2.parseAll(stream2);
    sparse2.indices->setDataSource(makeMemoryDataSource(file2->data(), file2->size(), file2));
    EXPECT_EQ(sparse2.readIndices().size(), 10u);
    EXPECT_THROW(sparse2.getShape(), ex::NodraBroken);  // a negative dense dimension
    EXPECT_THROW(sparse2.getElementCount(), ex::NodraBroken);  // no values
}

std::shared_ptr<OnnxAttribute> attributeOf(const ProtoBytes& bytes) {
    // The attribute gets no owning node. Parsing must cope with that, also for an attribute that
    // holds a graph.
    auto a = std::make_shared<OnnxAttribute>(nullptr);
    std::istringstream stream(bytes.str());
    a->parseAll(stream);
    return a;
}

TEST(OnnxAttribute, Getters) {
    // The lists clamp to their element type: 5000000000 becomes 2147483647 as int and 4294967295
    // as unsigned. The -1 also reads as 4294967295 in the unsigned list.
    const auto ints = attributeOf(ProtoBytes().bytes(1, "n").varint(8, 1).varint(8, ~uint64_t{0}).varint(8, 5000000000ull));
    EXPECT_EQ(ints->getIntList("ints"), (std::vector<int32_t>{1, -1, 2147483647}));
    EXPECT_EQ(ints->getUIntList("ints"), (std::vector<uint32_t>{1, 4294967295u, 4294967295u}));
    EXPECT_EQ(ints->getInt64("ints", 0), 1);
    EXPECT_EQ(ints->getInt("ints", 0), 1);
    EXPECT_TRUE(ints->getIntList("floats").empty());
    EXPECT_EQ(ints->count("ints"), 3);
    try {
        // The list of 64-bit integers is refused for this key, although a single value can be read
        // as 64 bits.
        ints->getInt64List("ints");
        FAIL();
    } catch (const ex::NodraUnimplemented& e) {
        EXPECT_EQ(e.message(), "Failed parse onnx file.");
    }

    // A single integer is cut to its low 32 bits and not clamped like the lists: 2^32 + 2 gives 2.
    const auto big = attributeOf(ProtoBytes().varint(3, 4294967298ull));
    EXPECT_EQ(big->getInt("i", 0), 2);
    EXPECT_EQ(big->getUInt("i", 0), 2u);
    EXPECT_EQ(big->getInt64("i", 0), 4294967298);
    EXPECT_EQ(big->getUInt64("i", 0), 4294967298u);
    EXPECT_TRUE(big->getBool("i", false));
    EXPECT_EQ(big->getString("name", "dflt"), "dflt");
    // An empty list gives the caller's default.
    EXPECT_EQ(big->getInt("ints", 42), 42);

    const auto text = attributeOf(ProtoBytes().bytes(1, "s").bytes(4, "").bytes(9, "a").bytes(9, "b"));
    // The string is present but empty, so the result is empty and not the default.
    EXPECT_EQ(text->getString("s", "dflt"), "");
    EXPECT_EQ(text->getString("strings", ""), "a");
    EXPECT_EQ(text->getStringList("strings"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(text->getString("other", "dflt"), "dflt");

    // The two bytes in the middle are too short for a float and add nothing to the list, while the
    // values around them are kept.
    const auto floats = attributeOf(ProtoBytes().float32(2, 0.25f).float32(7, 1.5f).bytes(7, "ab").float32(7, -2.0f));
    EXPECT_EQ(floats->getFloat("f", 0), 0.25f);
    EXPECT_EQ(floats->getFloat("floats", 0), 1.5f);
    EXPECT_EQ(floats->getFloatList("floats"), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(attributeOf(ProtoBytes())->getFloat("floats", 7.0f), 7.0f);
    // A missing single float reads as 0, whereas the missing list above gives the default.
    EXPECT_EQ(attributeOf(ProtoBytes())->getFloat("f", 7.0f), 0.0f);

    // Packed runs are taken whole.
    const auto packed = attributeOf(ProtoBytes().packedVarints(8, {3, 4}).packedFloats(7, {1, 2, 3}));
    EXPECT_EQ(packed->getIntList("ints"), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(packed->getFloatList("floats"), (std::vector<float>{1, 2, 3}));
}

TEST(OnnxAttribute, Children) {
    const auto tensor = ProtoBytes().varint(2, 1).bytes(8, "first");
    // The second tensor replaces the first as a whole. Its data type is unset, so the query below
    // gives the default 99 and not the 1 of the first tensor.
    const auto a = attributeOf(ProtoBytes().bytes(1, "value").message(5, tensor).message(5, ProtoBytes().bytes(8, "second")));
    EXPECT_EQ(a->count("t"), 2);
    EXPECT_EQ(a->getChild("t").getString("name", ""), "second");
    EXPECT_EQ(a->getChild("t").getUInt("data_type", 99), 99u);
    const auto expectUnknown = [](OnnxAttribute& attribute, const std::string& key) {
        try {
            attribute.getChild(key);
            FAIL() << key;
        } catch (const ex::NodraUnimplemented& e) {
            EXPECT_EQ(e.message(), "Unknown key \"" + key + "\" in onnx file.");
        }
    };
    expectUnknown(*a, "value");
    expectUnknown(*a, "g");
    expectUnknown(*a, "sparse_tensor");
    // Without a graph this key raises. An attribute that holds a graph accepts it and makes no
    // calls, as shown below.
    EXPECT_THROW(a->forEach("opset_import", [](IPTree&) {}), ex::NodraUnimplemented);

    const auto graph = attributeOf(ProtoBytes().bytes(1, "body").message(6, ProtoBytes().bytes(2, "g")));
    int calls = 0;
    graph->forEach("opset_import", [&](IPTree&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(graph->getChild("g").count("name"), 1);
    // The attribute's name was read before the graph, so the graph can take it over.
    EXPECT_EQ(graph->g->attributeName, "body");
    EXPECT_THROW(graph->forEach("node", [](IPTree&) {}), ex::NodraUnimplemented);
    expectUnknown(*graph, "t");
}

}  // namespace
}  // namespace onnx_tensor_test
