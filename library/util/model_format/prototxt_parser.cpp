// Prototxt reading in two steps: a line-oriented tokenizer and a token-level builder.
#include "util/model_format/prototxt_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/shape.h"

namespace nodra::util::ptree {

namespace {

using boost::property_tree::ptree;
using exceptions::NodraBroken;

struct Token {
    std::string text;
    int64_t line;
    // Any part of the token came from a quoted string: such a token is always a name
    // or a value, never one of the structural tokens "{", "}" and ":".
    bool quoted;
};

// The space class of the "C" locale, independent of the process locale.
bool isClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r';
}

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Receives the tokens as the tokenizer makes them.
class TokenSink {
public:
    virtual void push(Token token) = 0;

protected:
    ~TokenSink() = default;
};

class Tokenizer {
public:
    explicit Tokenizer(TokenSink& tokens) : tokens_(tokens) {}

    void line(const std::string& text, int64_t lineNumber) {
        line_ = lineNumber;
        pending_.clear();
        quotedPending_ = false;
        bool inQuote = false;
        bool escape = false;
        const size_t size = text.size();
        for (size_t i = 0; i < size; ++i) {
            const char c = text[i];
            if (!inQuote) {
                if (c == '#' || c == '\r') {
                    break;
                }
                if (isClassicSpace(c)) {
                    emitPending();
                } else if (c == ':' || c == '{' || c == '}') {
                    emitPending();
                    tokens_.push(Token{std::string(1, c), line_, false});
                } else if (c == '"') {
                    // Text right before the quote stays at the front of the token.
                    inQuote = true;
                    quotedPending_ = true;
                } else {
                    pending_.push_back(c);
                }
                continue;
            }
            if (escape) {
                escape = false;
                switch (c) {
                    case '\\': pending_.push_back('\\'); break;
                    case '"': pending_.push_back('"'); break;
                    case '\'': pending_.push_back('\''); break;
                    case 'a': pending_.push_back('\a'); break;
                    case 'b': pending_.push_back('\b'); break;
                    case 'f': pending_.push_back('\f'); break;
                    case 'n': pending_.push_back('\n'); break;
                    case 'r': pending_.push_back('\r'); break;
                    case 't': pending_.push_back('\t'); break;
                    case 'v': pending_.push_back('\v'); break;
                    default:
                        if (!isOctalDigit(c)) {
                            throw NodraBroken(concatMessage("unexpected escape sequence:", c));
                        }
                        // Up to three octal digits, and only those present on the line.
                        unsigned value = static_cast<unsigned>(c - '0');
                        for (int digits = 1; digits < 3 && i + 1 < size &&
                                             isOctalDigit(text[i + 1]);
                             ++digits) {
                            ++i;
                            value = value * 8 + static_cast<unsigned>(text[i] - '0');
                        }
                        pending_.push_back(static_cast<char>(value & 0xffu));
                        break;
                }
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                // A closing quote emits the token even when it is empty.
                inQuote = false;
                emit();
            } else {
                pending_.push_back(c);
            }
        }
        // A quoted string ends with its line; a trailing backslash is dropped.
        emitPending();
    }

private:
    void emitPending() {
        if (!pending_.empty()) {
            emit();
        }
    }

    void emit() {
        tokens_.push(Token{std::move(pending_), line_, quotedPending_});
        pending_.clear();
        quotedPending_ = false;
    }

    TokenSink& tokens_;
    std::string pending_;
    bool quotedPending_ = false;
    int64_t line_ = 0;
};

std::string stripControl(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\t') {
            out.push_back(c);
        }
    }
    return out;
}

std::string trimClassic(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isClassicSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isClassicSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

[[noreturn]] void throwUnexpected(const std::string& token, int64_t line) {
    throw NodraBroken(concatMessage("Prototxt has unexpected format:", token, "\nat line", line));
}

std::vector<std::string> splitPath(const std::string& key) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = key.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(key.substr(start));
            return parts;
        }
        parts.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

class Builder {
public:
    explicit Builder(size_t maxLayers) : maxLayers_(maxLayers) {}

    // Appends a child under the key (a dotted key is a path) and returns it.
    ptree& append(const std::string& key, const Token& token, ptree data, bool block) {
        const std::vector<std::string> parts = splitPath(key);
        // Levels of nesting: the open blocks, the intermediate nodes of the path and
        // the new node itself when it is a block.
        const size_t depth = open_.size() + parts.size() - (block ? 0 : 1);
        if (depth > static_cast<size_t>(kPrototxtMaxDepth)) {
            throw NodraBroken(concatMessage("Prototxt is nested too deeply:", key, "\nat line",
                                            token.line));
        }
        ptree* parent = open_.empty() ? &root_ : open_.back().node;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            // The first child of that name in document order, or a new one.
            auto range = parent->equal_range(parts[i]);
            if (range.first != range.second) {
                parent = &range.first->second;
                continue;
            }
            countLayer(parent, parts[i]);
            parent = &parent->push_back(ptree::value_type(parts[i], ptree()))->second;
        }
        countLayer(parent, parts.back());
        ptree& added = parent->push_back(ptree::value_type(parts.back(), std::move(data)))->second;
        if (!block) checkRank(*parent, parts, token);
        return added;
    }

    void open(const std::string& key, const Token& token) {
        // The block is placed in its parent when it opens; since blocks close before
        // their parent's next field is read, document order is the same as placing
        // it at its close. Child nodes never move, so the pointer stays valid.
        ptree& node = append(key, token, ptree(), true);
        open_.push_back(OpenBlock{&node, key, token.line});
    }

    void close(const Token& token) {
        if (open_.empty()) {
            throwUnexpected(token.text, token.line);
        }
        open_.pop_back();
    }

    ptree finish() {
        if (!open_.empty()) {
            throwUnexpected(open_.back().key, open_.back().line);
        }
        return std::move(root_);
    }

private:
    // A new child of the root named "layer" or "layers" is a layer of the network;
    // past the limit the description is refused while it is read, before the tree
    // and the layers built from it grow with it.
    void countLayer(const ptree* parent, const std::string& name) {
        if (parent != &root_ || (name != "layer" && name != "layers")) return;
        if (layers_ >= maxLayers_) {
            throw NodraBroken(concatMessage("The network has more than ", maxLayers_, " layers."));
        }
        ++layers_;
    }

    // A shape of a network description ("dim" values of a "shape" or "input_shape"
    // block, the "input_dim" values of the network) longer than a shape can be is
    // refused while it is read: a description of a million dimensions would
    // otherwise grow a tree of them before its layers are looked at.
    void checkRank(const ptree& parent, const std::vector<std::string>& parts,
                   const Token& token) const {
        const std::string& name = parts.back();
        bool dims = name == "input_dim" && &parent == &root_;
        if (name == "dim") {
            std::string parentName;
            if (parts.size() > 1) {
                parentName = parts[parts.size() - 2];
            } else if (!open_.empty()) {
                parentName = splitPath(open_.back().key).back();
            }
            dims = parentName == "shape" || parentName == "input_shape";
        }
        if (dims && parent.count(name) > core::kMaxShapeRank) {
            throw NodraBroken(concatMessage("Shape has more than ", core::kMaxShapeRank,
                                            " dimensions.\nat line", token.line));
        }
    }

    struct OpenBlock {
        ptree* node;
        std::string key;
        int64_t line;
    };

    ptree root_;
    std::vector<OpenBlock> open_;
    size_t maxLayers_;
    size_t layers_ = 0;
};

bool isStructural(const Token& token, char c) {
    return !token.quoted && token.text.size() == 1 && token.text[0] == c;
}

// Builds the tree as the tokens come: a field takes up to three tokens (a name and
// "{", or a name, ":" and a value), so until the text ends the last two tokens wait
// for the ones after them. The tokens held stay a few, however long the text.
class TreeReader final : public TokenSink {
public:
    explicit TreeReader(size_t maxLayers) : builder_(maxLayers) {}

    void push(Token token) override {
        tokens_.push_back(std::move(token));
        if (tokens_.size() >= kBatch) consume(false);
    }

    ptree finish() {
        consume(true);
        return builder_.finish();
    }

private:
    static constexpr size_t kBatch = 4096;

    void consume(bool end) {
        const size_t count = tokens_.size();
        const size_t held = end ? 0 : 2;
        size_t i = 0;
        while (i + held < count) {
            const Token& token = tokens_[i];
            const std::string text = stripControl(token.text);
            if (text.empty()) {
                ++i;
                continue;
            }
            if (!token.quoted && text == "}") {
                builder_.close(token);
                ++i;
                continue;
            }
            const std::string key = trimClassic(text);
            if (i + 1 < count && isStructural(tokens_[i + 1], '{')) {
                builder_.open(key, token);
                i += 2;
            } else if (i + 2 < count && isStructural(tokens_[i + 1], ':')) {
                const Token& value = tokens_[i + 2];
                if (isStructural(value, '{')) {
                    builder_.open(key, token);
                } else {
                    builder_.append(key, token, ptree(value.text), false);
                }
                i += 3;
            } else {
                throwUnexpected(text, token.line);
            }
        }
        tokens_.erase(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    Builder builder_;
    std::vector<Token> tokens_;
};

}  // namespace

ptree parsePrototxt(std::istream& stream) { return parsePrototxt(stream, kPrototxtMaxLayers); }

ptree parsePrototxt(std::istream& stream, size_t maxLayers) {
    TreeReader reader(maxLayers);
    Tokenizer tokenizer(reader);
    std::string line;
    int64_t lineNumber = 0;
    while (std::getline(stream, line)) {
        ++lineNumber;
        tokenizer.line(line, lineNumber);
    }
    return reader.finish();
}

ptree parsePrototxt(const std::shared_ptr<std::istream>& stream) {
    if (!stream) {
        throw exceptions::NodraInvalidArgument("prototxt stream is null");
    }
    return parsePrototxt(*stream);
}

}  // namespace nodra::util::ptree
