/*
 * Checks varint coding, message parsing, stream helpers and message rewriting against byte strings
 * built by hand or with ProtoBytes. Recorder is the observer: parse and parseAll call its onField,
 * which stores what it was given and starts a child Recorder for nested messages in field 9.
 * Upcaser adds a rewriteField that changes payloads and keys, so rewrite can be compared with
 * expected bytes. Malformed input must raise NodraBroken with an exact text, while a stream that
 * has already failed must raise NodraErrorFileAPI. The tests share no state; each builds its own
 * streams and recorders.
 */
#include "util/model_format/protobuf_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/proto_bytes.h"
#include "util/exceptions.h"

namespace protobuf_wire_test {

using namespace nodra::util::protobuf_model;
using nodra::test::ProtoBytes;
using nodra::test::varintBytes;
namespace ex = nodra::util::exceptions;

namespace {

// One onField call as the handler saw it. payloadRead stays empty unless the handler read payload
// bytes itself, so an empty string does not mean that the field had no payload.
struct FieldSeen {
    uint64_t field;
    uint32_t wireType;
    uint64_t length;
    uint64_t value;
    std::string payloadRead;
};

// Records every field. Field 9 is a nested message of the same class; for field 3 the
// handler reads only the first two payload bytes; for field 4 it reads the whole payload.
class Recorder : public ProtoBufSerializable {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override {
        FieldSeen seen{fieldNumberOf(key), wireTypeOf(key), length, value, {}};
        if (seen.field == 9 && seen.wireType == WireLengthDelimited) {
            children.push_back(std::make_unique<Recorder>());
            // The child reads from the same stream and is bounded only by length. Afterwards the
            // stream has to stand at the outer message's next field.
            children.back()->parse(stream, length);
        } else if (seen.field == 3) {
            // Leaves the rest of a longer payload unread on purpose, so that parse has to skip it.
            // The min keeps a payload of 0 or 1 bytes from being overread.
            seen.payloadRead = readString(stream, std::min<uint64_t>(length, 2));
        } else if (seen.field == 4) {
            seen.payloadRead = readString(stream, length);
        }
        // Stored after the payload was handled, so a nested message's own fields are recorded in
        // the child before the field 9 entry appears here.
        fields.push_back(seen);
    }

    std::vector<FieldSeen> fields;
    std::vector<std::unique_ptr<Recorder>> children;
};

void parseBytes(ProtoBufSerializable& message, const std::string& bytes) {
    std::istringstream stream(bytes);
    message.parseAll(stream);
}

// Turns binary data into text so that a failed comparison prints readable bytes.
std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    // The unsigned type matters: where char is signed, 0xAC would widen to FFFFFFAC and be cut to
    // "FFF" by the four-byte buffer.
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof(buf), "%02X", c);
        out += buf;
    }
    return out;
}

struct VarintCase {
    uint64_t value;
    std::string bytes;
};

TEST(ProtobufVarint, EncodesAndDecodesBothWays) {
    // Lengths change at multiples of 7 bits: 127 fits one byte, 128 needs two. 300 has the low
    // seven bits 0x2C, written as 0xAC with the continuation bit, followed by 300 >> 7 = 2. Bit 63
    // is the first bit of the tenth byte, hence nine filler bytes and 0x01. The zero byte is built
    // with a count because a literal would end at it.
    const std::vector<VarintCase> cases = {
        {0, std::string(1, '\0')},
        {1, "\x01"},
        {127, "\x7F"},
        {128, "\x80\x01"},
        {300, "\xAC\x02"},
        {uint64_t{1} << 63, std::string(9, '\x80') + "\x01"},
        {~uint64_t{0}, std::string(9, '\xFF') + "\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::ostringstream out;
        writeVarint(out, c.value);
        EXPECT_EQ(hex(out.str()), hex(c.bytes));

        std::istringstream in(c.bytes);
        // Starts at a value that no case expects, so a count left unwritten fails the test.
        uint64_t count = 99;
        EXPECT_EQ(readVarint(in, &count), c.value);
        EXPECT_EQ(count, c.bytes.size());

        uint64_t used = 99;
        EXPECT_EQ(readVarintFromMemory(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                       c.bytes.size(), &used),
                  c.value);
        EXPECT_EQ(used, c.bytes.size());
    }
}

TEST(ProtobufVarint, TenContinuedBytesOverflow) {
    // Ten bytes are the most a 64-bit value needs, so a continuation bit on the tenth means that
    // the value cannot fit.
    const std::string bytes(10, '\x80');
    std::istringstream in(bytes);
    // A broken file like any other decoding failure: status -4.
    try {
        readVarint(in);
        FAIL() << "no overflow";
    } catch (const ex::NodraBroken& e) {
        EXPECT_STREQ(e.text(), "varint overflow.");
    }
    EXPECT_THROW(readVarintFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), 10),
                 ex::NodraBroken);
}

TEST(ProtobufVarint, MemoryRangeEndingInsideAVarintGivesCountZero) {
    // Both bytes carry the continuation bit, so the range ends before the varint does. The count
    // is what tells this from a real 0, which also returns 0 but uses one byte. No exception is
    // raised here, unlike for an overflow.
    const uint8_t bytes[] = {0xAC, 0x82};
    uint64_t used = 99;
    EXPECT_EQ(readVarintFromMemory(bytes, 2, &used), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(readVarintFromMemory(bytes, 0, &used), 0u);
    EXPECT_EQ(used, 0u);
}

TEST(ProtobufParse, UnknownFieldsOfEveryWireTypeAreSkipped) {
    const auto bytes = ProtoBytes()
                           .varint(20, 12345678901ull)
                           .fixed64(21, 0x1122334455667788ull)
                           .bytes(22, "ignored payload")
                           .fixed32(23, 0xAABBCCDD)
                           .bytes(4, "after")
                           .varint(5, 7);
    Recorder r;
    parseBytes(r, bytes.str());
    // Recorder reads only field 4 here. The later fields come out right only if parse itself moves
    // past the 8, 15 and 4 payload bytes of fields 21 to 23.
    ASSERT_EQ(r.fields.size(), 6u);
    EXPECT_EQ(r.fields[0].value, 12345678901ull);
    EXPECT_EQ(r.fields[1].length, 8u);
    EXPECT_EQ(r.fields[2].length, 15u);
    EXPECT_EQ(r.fields[3].length, 4u);
    EXPECT_EQ(r.fields[4].payloadRead, "after");
    EXPECT_EQ(r.fields[5].field, 5u);
    EXPECT_EQ(r.fields[5].value, 7u);
}

TEST(ProtobufParse, PartlyReadPayloadDoesNotDisturbTheNextField) {
    // The handler takes "ab" and leaves six bytes. If parse went on from there, 'c' (0x63) would
    // be taken as a key with field 12 and wire type 3, and be refused.
    const auto bytes = ProtoBytes().bytes(3, "abcdefgh").bytes(4, "next").varint(6, 300);
    Recorder r;
    parseBytes(r, bytes.str());
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].payloadRead, "ab");
    EXPECT_EQ(r.fields[1].payloadRead, "next");
    EXPECT_EQ(r.fields[2].value, 300u);
}

TEST(ProtobufParse, NestedMessagesAndTheirFollowers) {
    const auto inner = ProtoBytes().varint(1, 5).bytes(4, "in");
    const auto bytes = ProtoBytes().message(9, inner).varint(2, 6);
    Recorder r;
    parseBytes(r, bytes.str());
    // Field 2 follows the nested message and must land in the outer recorder. A child reading
    // beyond its 6 bytes would take it.
    ASSERT_EQ(r.fields.size(), 2u);
    ASSERT_EQ(r.children.size(), 1u);
    ASSERT_EQ(r.children[0]->fields.size(), 2u);
    EXPECT_EQ(r.children[0]->fields[1].payloadRead, "in");
    EXPECT_EQ(r.fields[1].value, 6u);
}

TEST(ProtobufParse, LengthZeroReadsNothingAndATrailingKeyIsNoField) {
    Recorder r;
    std::istringstream stream(ProtoBytes().varint(1, 1).str());
    // Length 0 means an empty message, not "up to the end of the stream", and not even a key may
    // be consumed.
    r.parse(stream, 0);
    EXPECT_TRUE(r.fields.empty());
    EXPECT_EQ(stream.tellg(), 0);

    // The last byte of the message is a key without a value.
    Recorder last;
    parseBytes(last, ProtoBytes().varint(1, 1).key(2, 0).str());
    ASSERT_EQ(last.fields.size(), 1u);
}

TEST(ProtobufParse, ParseAllStartsAtOffsetZero) {
    const auto bytes = ProtoBytes().varint(1, 11).varint(2, 22);
    std::istringstream stream(bytes.str());
    // Offset 2 is where the second field starts. Parsing from there would yield only the value 22.
    stream.seekg(2);
    Recorder r;
    r.parseAll(stream);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].value, 11u);
}

TEST(ProtobufParse, GroupWireTypesAreRefused) {
    // Wire types 0, 1, 2 and 5 are the ones parse accepts; the other four values of the three-bit
    // type are tried here. A valid field comes first, so the refusal also has to work in
    // mid-message.
    for (uint32_t wireType : {3u, 4u, 6u, 7u}) {
        SCOPED_TRACE(wireType);
        Recorder r;
        try {
            parseBytes(r, ProtoBytes().varint(1, 1).key(2, wireType).varint(3, 3).str());
            FAIL() << "accepted";
        } catch (const ex::NodraBroken& e) {
            EXPECT_EQ(e.status(), -4);
            EXPECT_EQ(e.message(), "Unexpected protobuf data type(" + std::to_string(wireType) + ").");
        }
    }
}

// Builds `levels` messages nested in field 9 without quadratic copying.
std::string deeplyNested(int levels) {
    // Collected from the innermost message outwards, because each length depends on what lies
    // inside. Three levels give 4A 00, then 4A 02, then 4A 04.
    std::vector<std::string> prefixes;
    uint64_t innerSize = 0;
    for (int i = 0; i < levels; ++i) {
        std::string prefix = varintBytes((9 << 3) | 2) + varintBytes(innerSize);
        // Must follow the building of the prefix, whose length counts only the content inside it.
        // After the loop the sum is the size of the whole result.
        innerSize += prefix.size();
        prefixes.push_back(std::move(prefix));
    }
    std::string out;
    out.reserve(innerSize);
    // The outermost prefix was made last and has to come first in the output: 4A 04 4A 02 4A 00.
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) out += *it;
    return out;
}

struct MalformedCase {
    const char* name;
    std::string bytes;
    uint64_t parseLength;  // 0: parseAll
    std::string message;   // NodraBroken text
};

TEST(ProtobufParse, MalformedInputRaisesQuickly) {
    // Length of field 1 that would point back at its own key: p + L wraps to 0.
    const std::string selfReference = varintBytes(0x0A) + varintBytes(~uint64_t{0} - 10);
    // One key byte and a ten-byte length put the payload at offset 11, and 11 + (2^64 - 11) wraps
    // to 0. With another header size the sum would not wrap and the case would test something
    // else.
    ASSERT_EQ(selfReference.size(), 11u);
    const std::string longString = varintBytes(0x0A) + varintBytes(uint64_t{1} << 40) + "0123456789abc";
    // The nested message declares 4 bytes: a key, the length 10 and two payload bytes. The ten
    // bytes appended below make the stream long enough, so only the check against the enclosing
    // message can catch the field.
    const auto tooLongInner = ProtoBytes().bytes(4, "0123456789");
    std::string fieldPastMessage = ProtoBytes().bytes(9, tooLongInner.str().substr(0, 4)).str();
    fieldPastMessage += "0123456789";
    // The full message has 14 bytes and the case keeps 8. It passes 14 to parse, so all declared
    // lengths fit and the error has to come from the stream running out.
    const auto truncatedNested = ProtoBytes().message(9, ProtoBytes().bytes(4, "0123456789"));
    // Offsets in the messages count from the start of the stream: varint(1, 5) takes two bytes, so
    // the zero key after it is at 2. The outer message counts as a level, so deeplyNested(64)
    // makes 65.
    const std::vector<MalformedCase> cases = {
        {"payload past the end", ProtoBytes().key(4, 2).raw(varintBytes(10)).raw("abc").str(), 0,
         "Protobuf field is longer than its message."},
        {"field longer than its message", fieldPastMessage, 0,
         "Protobuf field is longer than its message."},
        {"self-referencing length", selfReference, 0, "Protobuf field is longer than its message."},
        {"truncated nested message", truncatedNested.str().substr(0, 8), truncatedNested.size(),
         "Protobuf message is truncated."},
        {"truncated varint value", ProtoBytes().key(1, 0).raw("\xFF\xFF").str(), 0,
         "Protobuf message is truncated."},
        {"fixed64 past the end", ProtoBytes().key(21, 1).raw("abc").str(), 0,
         "Protobuf field is longer than its message."},
        {"fixed32 past the end", ProtoBytes().key(23, 5).raw("ab").str(), 0,
         "Protobuf field is longer than its message."},
        {"key past the end of a nested message", ProtoBytes().bytes(9, "\x80").raw("\x01").str(),
         0, "Protobuf field is longer than its message."},
        {"65 levels", deeplyNested(64), 0, "Protobuf messages are nested deeper than 64."},
        {"deep nesting", deeplyNested(10000), 0, "Protobuf messages are nested deeper than 64."},
        {"string of 2^40 bytes in a 20-byte file", longString.substr(0, 20), 0,
         "Protobuf field is longer than its message."},
        // Zero bytes are no protobuf: refused at the first key, not read to the end.
        {"zero bytes", std::string(1 << 20, '\0'), 0,
         "Invalid protobuf field number 0 at offset 0."},
        {"field number 0 after a field", ProtoBytes().varint(1, 5).raw(std::string(8, '\0')).str(),
         0, "Invalid protobuf field number 0 at offset 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        std::istringstream stream(c.bytes);
        try {
            if (c.parseLength) r.parse(stream, c.parseLength);
            else r.parseAll(stream);
            // FAIL returns from the test, so the cases after an accepted one do not run.
            FAIL() << "accepted";
        } catch (const ex::NodraBroken& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(ProtobufParse, SixtyFourLevelsAreAccepted) {
    Recorder r;
    parseBytes(r, deeplyNested(63));  // the outer message and 63 nested ones
    // Each message holds at most one child, so following the first child reaches the bottom. The
    // innermost message has length 0 and so no children, which ends the loop.
    Recorder* level = &r;
    int depth = 1;
    while (!level->children.empty()) {
        level = level->children[0].get();
        ++depth;
    }
    EXPECT_EQ(depth, 64);
}

TEST(ProtobufParse, FailedStreamIsAFileError) {
    Recorder r;
    std::istringstream stream(ProtoBytes().varint(1, 1).str());
    // The bytes are a valid two-byte message, so the error can come only from the stream state. It
    // must be reported as a read failure with status -2, not as broken data with -4.
    stream.setstate(std::ios_base::badbit);
    try {
        r.parse(stream, 2);
        FAIL();
    } catch (const ex::NodraErrorFileAPI& e) {
        EXPECT_EQ(e.message(), "File read failed.");
        EXPECT_EQ(e.status(), -2);
    }
}

TEST(ProtobufHelpers, ReadStringStopsAtTheEnd) {
    // A short stream gives a short string and no exception, so callers that need the full count
    // must check the size.
    std::istringstream in("abc");
    EXPECT_EQ(readString(in, 5), "abc");
    std::istringstream in2("abcdef");
    EXPECT_EQ(readString(in2, 4), "abcd");
    EXPECT_EQ(readString(in2, 0), "");
}

TEST(ProtobufHelpers, CopyStreamBytesCopiesBlocksAndTheRest) {
    std::string source(3000, '\0');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7);
    // 1024 and 2048 are tried exactly and with one byte over. The source is longer than the
    // largest count, so copying too much would show in the output.
    for (uint64_t n : {0ull, 1ull, 1024ull, 1025ull, 2048ull, 2049ull}) {
        SCOPED_TRACE(n);
        std::istringstream in(source);
        std::ostringstream out;
        EXPECT_EQ(copyStreamBytes(out, in, n), n);
        EXPECT_EQ(out.str(), source.substr(0, n));
    }
    std::istringstream shortIn("xyz");
    std::ostringstream out;
    EXPECT_EQ(copyStreamBytes(out, shortIn, 10), 3u);
    EXPECT_EQ(out.str(), "xyz");
}

TEST(ProtobufHelpers, FixedAndVarintArrays) {
    // Drops the key byte and the length byte, leaving 12 bytes for three floats.
    const std::string bytes = ProtoBytes().packedFloats(1, {1.5f, -2.0f, 3.25f}).str().substr(2);
    float values[4] = {};
    {
        std::istringstream in(bytes);
        EXPECT_EQ(readFixed32Array(values, 4, in, bytes.size()), 3u);
        EXPECT_EQ(values[2], 3.25f);
    }
    {
        std::istringstream in(bytes);
        // The array's capacity of 2 ends the read although a third value is available.
        EXPECT_EQ(readFixed32Array(values, 2, in, bytes.size()), 2u);
    }
    {
        // Nine bytes hold two whole values and one byte of the third. The size passed still says
        // 12, and the partial value is not counted.
        std::istringstream in(bytes.substr(0, 9));  // the stream ends inside the third value
        EXPECT_EQ(readFixed32Array(values, 4, in, bytes.size()), 2u);
    }
    // The values take 1, 2, 3 and 1 bytes. A capacity of 3 leaves the 5 unread, and a limit of 3
    // bytes covers just 1 and 300.
    const std::string varints = varintBytes(1) + varintBytes(300) + varintBytes(70000) + varintBytes(5);
    uint64_t out[4] = {};
    {
        std::istringstream in(varints);
        EXPECT_EQ(readVarintArray(out, 3, in, varints.size()), 3u);
        EXPECT_EQ(out[1], 300u);
        EXPECT_EQ(out[2], 70000u);
    }
    {
        std::istringstream in(varints);
        EXPECT_EQ(readVarintArray(out, 4, in, 3), 2u);  // stops after 3 bytes
    }
}

TEST(ProtobufHelpers, MembufReadsForwardAndCannotSeek) {
    const char block[] = "hello";
    // The end pointer leaves out the literal's terminating zero.
    membuf buffer(block, block + 5);
    std::istream in(&buffer);
    EXPECT_EQ(readString(in, 10), "hello");
    // Asking for 10 bytes of 5 can leave error bits set. Without clearing them, the fail() check
    // would say nothing about seekg.
    in.clear();
    in.seekg(0);
    EXPECT_TRUE(in.fail());
}

// Swaps the key of length-delimited field 4 to field 5 and upper-cases its payload.
class Upcaser : public Recorder {
public:
    // Writes only the new payload and returns the key to store with it. Key and length are added
    // by rewrite, which is why the payload may change its size here.
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override {
        if (fieldNumberOf(key) == 9) {
            Upcaser child;
            // No length is passed, so the input must end where the nested payload ends; otherwise
            // the child would also take the outer message's following fields.
            child.rewrite(out, in, options);
            return key;
        }
        // Recorder has no rewriteField of its own, so this reaches the base class, which copies
        // the field unchanged.
        if (fieldNumberOf(key) != 4) return Recorder::rewriteField(out, in, key, length, options);
        std::string text = readString(in, length);
        for (char& c : text) c = static_cast<char>(toupper(c));
        out << text;
        return makeKey(5, WireLengthDelimited);
    }
};

TEST(ProtobufRewrite, CopiesUnchangedFieldsByteForByte) {
    const auto inner = ProtoBytes().varint(1, 300).fixed32(2, 7).bytes(3, "raw");
    const auto bytes = ProtoBytes()
                           .varint(1, ~uint64_t{0})
                           .fixed64(2, 42)
                           .message(9, inner)
                           .bytes(7, std::string(3000, 'x'))
                           .fixed32(8, 1);
    // A plain Recorder uses the base rewriteField for field 9 too, so the nested message has to
    // come through as raw bytes.
    Recorder r;
    std::istringstream in(bytes.str());
    std::ostringstream out;
    RewriteOptions options;
    r.rewrite(out, in, options);
    EXPECT_EQ(hex(out.str()), hex(bytes.str()));
    // onField is called for varint fields only.
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].value, ~uint64_t{0});
}

TEST(ProtobufRewrite, TransformsPayloadsAndKeysInNestedMessages) {
    // The key changes inside the nested message and after it, which shows that the child stops at
    // the end of its payload and the outer rewrite carries on.
    const auto bytes = ProtoBytes().message(9, ProtoBytes().bytes(4, "abc")).bytes(4, "de");
    Upcaser r;
    std::istringstream in(bytes.str());
    std::ostringstream out;
    RewriteOptions options;
    r.rewrite(out, in, options);
    const auto expected = ProtoBytes().message(9, ProtoBytes().bytes(5, "ABC")).bytes(5, "DE");
    EXPECT_EQ(hex(out.str()), hex(expected.str()));
}

TEST(ProtobufRewrite, MalformedInputRaises) {
    // An oversized payload is reported as truncated here, whereas parseAll calls it longer than
    // its message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ProtoBytes().key(4, 2).raw(varintBytes(uint64_t{1} << 40)).raw("abc").str(),
         "Protobuf message is truncated."},
        {ProtoBytes().key(2, 1).raw("abc").str(), "Protobuf message is truncated."},
        {ProtoBytes().key(2, 3).str(), "Unexpected protobuf data type(3)."},
        {ProtoBytes().varint(1, 5).raw(std::string(8, '\0')).str(),
         "Invalid protobuf field number 0 at offset 2."},
        {deeplyNested(10000), "Protobuf messages are nested deeper than 64."},
    };
    for (const auto& [bytes, message] : cases) {
        SCOPED_TRACE(message);
        // Upcaser starts a child rewrite for each field 9, so the deeply nested input reaches the
        // nesting limit.
        Upcaser r;
        std::istringstream in(bytes);
        std::ostringstream out;
        RewriteOptions options;
        try {
            r.rewrite(out, in, options);
            FAIL() << "accepted";
        } catch (const ex::NodraBroken& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

}  // namespace
}  // namespace protobuf_wire_test
