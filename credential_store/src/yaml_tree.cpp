/*
 * Turns a libyaml event stream into a tree of shared, immutable Node values that keep their
 * positions. parse_document pulls events one at a time and hands each to a Builder. The Builder
 * keeps a stack of Frames for the collections still open, a table of finished anchors, and running
 * totals of expanded nodes and text bytes. Every finished node goes through add_value, which
 * appends it to the open sequence, takes it as the open mapping's pending key, or pairs it with
 * that key. Limit and structure failures are thrown as ParseFailure and turned back into a
 * YamlReadError by the parse loop.
 */
#include "yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

namespace tavlo::credential_store::yaml {
namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// libyaml marks count from 0; the tree reports 1-based lines and columns.
Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Clamps at UINT64_MAX instead of wrapping, so UINT64_MAX - 1 plus 5 gives UINT64_MAX and a
    // huge alias expansion still trips the limit checks.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Key identity for duplicate detection; only null and scalar keys have one.
std::optional<std::string> key_identity(const Node& key) {
    // The null identity is a single NUL byte and every scalar identity starts with 's', so a null
    // key never collides with a scalar key. A second null, or a repeat of the same scalar text,
    // does collide.
    if (key.is_null()) return std::string(1, '\0');
    if (key.is_scalar()) return "s" + key.text;
    return std::nullopt;
}

std::string key_name(const Node& key) { return key.is_null() ? "null" : key.text; }

bool is_merge_key(const Node& key, bool plain) {
    // Only an untagged plain `<<` or one tagged as merge counts; a quoted `<<` is an ordinary key.
    if (!key.is_scalar() || key.text != "<<") return false;
    return key.tag == kMergeTag || (key.tag.empty() && plain);
}

struct ParseFailure {
    YamlReadError error;
};

// State of one open collection. `keys` holds the identities seen so far, so later written keys and
// merged keys can be checked against it.
struct Frame {
    std::shared_ptr<Node> node;
    std::string anchor;
    // Mappings: the key waiting for its value, and what kind of key it is.
    NodePtr pending_key;
    bool pending_is_merge = false;
    bool has_merge = false;
    std::vector<NodePtr> merge_sources;
    std::unordered_set<std::string> keys;
};

class Builder {
public:
    Builder(const Limits& limits) : limits_(limits) {}

    void scalar(const yaml_event_t& ev) {
        auto node = std::make_shared<Node>();
        const auto& s = ev.data.scalar;
        node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
        if (s.tag) node->tag = reinterpret_cast<const char*>(s.tag);
        node->mark = mark_of(ev.start_mark);
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        // An explicit null tag always gives Null. Otherwise only a plain, untagged null spelling
        // does, so a quoted "null" or "" stays a Scalar.
        if (node->tag == kNullTag || (node->tag.empty() && plain && is_null_spelling(node->text)))
            node->kind = Node::Kind::Null;
        else
            node->kind = Node::Kind::Scalar;
        node->expanded_bytes = node->text.size();
        // A scalar counts as one node plus its own text bytes toward the document totals.
        count(1, node->expanded_bytes, *node);
        finish(std::move(node), s.anchor, plain);
    }

    void alias(const yaml_event_t& ev) {
        const std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        const auto it = anchors_.find(name);
        // Anchors enter the table only once their node is finished. A name still held by an open
        // Frame therefore means the alias points into its own collection.
        if (it == anchors_.end()) {
            const bool open = std::any_of(stack_.begin(), stack_.end(),
                                          [&](const Frame& f) { return f.anchor == name; });
            fail(mark_of(ev.start_mark),
                 open ? "recursive alias *" + name : "unknown anchor *" + name);
        }
        // An alias adds its target's whole expanded size and text again. Ten aliases of a 1 MiB
        // scalar thus add 10 MiB toward max_expanded_bytes.
        count(it->second->expanded_size, it->second->expanded_bytes, *it->second);
        // An alias is never plain for the merge-key rule: only a literal << merges.
        add_value(it->second, false);
    }

    void start_collection(const yaml_event_t& ev, Node::Kind kind) {
        // Checks the depth of open collections in the text; grow separately checks the expanded
        // height that aliases can add.
        if (stack_.size() >= limits_.max_depth)
            fail(mark_of(ev.start_mark), "recursion limit exceeded");
        Frame f;
        f.node = std::make_shared<Node>();
        f.node->kind = kind;
        f.node->mark = mark_of(ev.start_mark);
        const yaml_char_t* anchor;
        const yaml_char_t* tag;
        if (kind == Node::Kind::Mapping) {
            anchor = ev.data.mapping_start.anchor;
            tag = ev.data.mapping_start.tag;
        } else {
            anchor = ev.data.sequence_start.anchor;
            tag = ev.data.sequence_start.tag;
        }
        if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
        if (tag) f.node->tag = reinterpret_cast<const char*>(tag);
        // The collection itself counts as one node; its children are counted as they arrive.
        count(1, 0, *f.node);
        stack_.push_back(std::move(f));
    }

    void end_collection() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        // Merges wait until the mapping closes, so every key written in it is already in `keys`
        // and wins over merged keys regardless of their order.
        if (f.node->is_mapping()) apply_merges(f);
        std::shared_ptr<Node> node = std::move(f.node);
        finish(std::move(node), f.anchor.empty() ? nullptr : f.anchor.c_str(), false);
    }

    void document_start(const yaml_event_t& ev) {
        // Only the first document start is accepted.
        if (documents_ > 0)
            fail(mark_of(ev.start_mark),
                 "a second document is not supported; the file must hold one document");
        ++documents_;
    }

    NodePtr take_root() {
        if (!root_) {
            auto node = std::make_shared<Node>();
            node->mark = Mark{1, 1};
            return node;
        }
        return std::move(root_);
    }

    [[noreturn]] static void fail(Mark m, std::string description) {
        throw ParseFailure{YamlReadError{std::move(description), std::pair{m.line, m.column}}};
    }

private:
    void count(std::uint64_t nodes, std::uint64_t bytes, const Node& at) {
        expanded_ = saturating_add(expanded_, nodes);
        if (expanded_ > limits_.max_expanded_nodes)
            fail(at.mark, "document too large: aliases and merges expand to more than " +
                              std::to_string(limits_.max_expanded_nodes) + " nodes");
        expanded_bytes_ = saturating_add(expanded_bytes_, bytes);
        if (expanded_bytes_ > limits_.max_expanded_bytes)
            fail(at.mark, "document too large: aliases and merges expand to more than " +
                              std::to_string(limits_.max_expanded_bytes) + " bytes of text");
    }

    void finish(std::shared_ptr<Node> node, const yaml_char_t* anchor, bool plain) {
        finish(std::move(node), anchor ? reinterpret_cast<const char*>(anchor) : nullptr, plain);
    }

    void finish(std::shared_ptr<Node> node, const char* anchor, bool plain) {
        NodePtr done = std::move(node);
        // A repeated anchor name replaces the earlier entry, so later aliases refer to the newest
        // node.
        if (anchor) anchors_[anchor] = done;
        add_value(std::move(done), plain);
    }

    void add_value(NodePtr node, bool plain) {
        // With no open collection, the node becomes the document root.
        if (stack_.empty()) {
            root_ = std::move(node);
            return;
        }
        Frame& parent = stack_.back();
        Node& p = *parent.node;
        if (p.is_sequence()) {
            grow(p, *node);
            p.items.push_back(std::move(node));
            return;
        }
        // With no pending key, this node is a key. A merge key only sets flags, while other keys
        // with an identity are recorded to catch duplicates. Collection keys have no identity and
        // are never checked.
        if (!parent.pending_key) {
            if (is_merge_key(*node, plain)) {
                if (parent.has_merge) fail(node->mark, "duplicate field `<<`");
                parent.has_merge = true;
                parent.pending_is_merge = true;
            } else if (auto id = key_identity(*node)) {
                if (!parent.keys.insert(*id).second)
                    fail(node->mark, "duplicate field `" + key_name(*node) + "`");
            }
            parent.pending_key = std::move(node);
            return;
        }
        NodePtr key = std::move(parent.pending_key);
        parent.pending_key.reset();
        // The value of a merge key does not become an entry; it is kept as a merge source for
        // apply_merges.
        if (parent.pending_is_merge) {
            parent.pending_is_merge = false;
            parent.merge_sources.push_back(std::move(node));
            return;
        }
        // Entry sizes and height reach the parent only here, once both key and value are known.
        grow(p, *key);
        grow(p, *node);
        p.entries.emplace_back(std::move(key), std::move(node));
    }

    void grow(Node& parent, const Node& child) {
        parent.expanded_size = saturating_add(parent.expanded_size, child.expanded_size);
        parent.expanded_bytes = saturating_add(parent.expanded_bytes, child.expanded_bytes);
        const std::uint32_t h = child.height + 1;
        // Height is the tallest child's height plus one. Because aliased nodes carry their own
        // height, a chain of aliases can exceed max_depth without deep nesting in the text.
        if (h > parent.height) {
            parent.height = h;
            if (h > limits_.max_depth) fail(child.mark, "recursion limit exceeded");
        }
    }

    void merge_from(Frame& f, const Node& source, Mark at) {
        // A source that is not a mapping fails at its own position; for a merged sequence, that is
        // the offending item's position.
        if (!source.is_mapping())
            fail(at, "expected a mapping or a sequence of mappings to merge");
        Node& target = *f.node;
        for (const auto& [k, v] : source.entries) {
            // Keys without an identity, that is collection keys, are always appended. Only entries
            // actually added are counted toward the totals.
            if (auto id = key_identity(*k)) {
                if (!f.keys.insert(*id).second) continue;  // written or merged earlier
            }
            count(saturating_add(k->expanded_size, v->expanded_size),
                  saturating_add(k->expanded_bytes, v->expanded_bytes), *k);
            grow(target, *k);
            grow(target, *v);
            target.entries.emplace_back(k, v);
        }
    }

    // Keys written in the mapping win over merged ones; among merged
    // mappings the earlier one wins.
    void apply_merges(Frame& f) {
        // A sequence source contributes each of its items in order; any other source must itself
        // be a mapping.
        for (const NodePtr& src : f.merge_sources) {
            if (src->is_sequence()) {
                for (const NodePtr& item : src->items) merge_from(f, *item, item->mark);
            } else {
                merge_from(f, *src, src->mark);
            }
        }
    }

    const Limits& limits_;
    std::vector<Frame> stack_;
    std::map<std::string, NodePtr> anchors_;
    NodePtr root_;
    std::uint64_t expanded_ = 0;
    std::uint64_t expanded_bytes_ = 0;
    int documents_ = 0;
};

YamlReadError parser_error(const yaml_parser_t& parser) {
    std::string desc;
    // libyaml's context and problem are joined as "context, problem". Reader and memory errors
    // carry no position, so their line and column stay unset.
    if (parser.context) {
        desc = parser.context;
        desc += ", ";
    }
    desc += parser.problem ? parser.problem : "invalid YAML";
    YamlReadError err{std::move(desc), std::nullopt};
    if (parser.error != YAML_READER_ERROR && parser.error != YAML_MEMORY_ERROR)
        err.line_column = std::pair{parser.problem_mark.line + 1, parser.problem_mark.column + 1};
    return err;
}

}  // namespace

bool is_null_spelling(std::string_view text) {
    if (text.empty() || text == "~") return true;
    // Only four-letter text can match "null". Letters are folded to lower case one by one, so
    // "NuLl" matches while "nul" and "nulls" do not.
    if (text.size() != 4) return false;
    static constexpr char kNull[] = "null";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kNull[i]) return false;
    }
    return true;
}

std::variant<NodePtr, YamlReadError> parse_document(std::string_view text, const Limits& limits) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser))
        return YamlReadError{"cannot initialise the YAML parser", std::nullopt};
    struct ParserGuard {
        yaml_parser_t* p;
        ~ParserGuard() { yaml_parser_delete(p); }
    } parser_guard{&parser};
    // The input encoding is fixed to UTF-8, matching the precondition that the text is UTF-8
    // without a byte-order mark.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

    Builder builder(limits);
    try {
        for (;;) {
            yaml_event_t ev;
            // A libyaml error returns at once. Each event is freed by its guard, even when a
            // Builder call throws.
            if (!yaml_parser_parse(&parser, &ev)) return parser_error(parser);
            struct EventGuard {
                yaml_event_t* e;
                ~EventGuard() { yaml_event_delete(e); }
            } event_guard{&ev};
            switch (ev.type) {
                // Returning at stream end rather than document end lets a second document reach
                // document_start and be refused.
                case YAML_STREAM_END_EVENT: return builder.take_root();
                case YAML_DOCUMENT_START_EVENT: builder.document_start(ev); break;
                case YAML_SCALAR_EVENT: builder.scalar(ev); break;
                case YAML_ALIAS_EVENT: builder.alias(ev); break;
                case YAML_SEQUENCE_START_EVENT:
                    builder.start_collection(ev, Node::Kind::Sequence);
                    break;
                case YAML_MAPPING_START_EVENT:
                    builder.start_collection(ev, Node::Kind::Mapping);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: builder.end_collection(); break;
                // Other events, such as stream start and document end, need no action.
                default: break;
            }
        }
    } catch (ParseFailure& f) {
        return std::move(f.error);
    } catch (const std::bad_alloc&) {
        return YamlReadError{"out of memory while reading YAML", std::nullopt};
    }
}

YamlReadError error_at(const Node& node, std::string description) {
    return YamlReadError{std::move(description), std::pair{node.mark.line, node.mark.column}};
}

const char* describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null: return "a null value";
        case Node::Kind::Scalar: return "a string";
        case Node::Kind::Sequence: return "a sequence";
        case Node::Kind::Mapping: return "a mapping";
    }
    return "a value";
}

}  // namespace tavlo::credential_store::yaml
