#include "common/json_splice.hpp"

// How it works: the text (comments blanked, so that offsets stay) is scanned once into a tree of
// where each value, member and element lies. The two values are then walked side by side:
// equal parts are not touched; an object's members are matched by key and an array's
// elements by their longest common run of equal elements, so that what stays is edited in
// place, what goes is cut out and what comes is appended. Each cut is the exact inverse of the
// append that would have added it, which is what gives a file back after install and
// uninstall. Anything else (a key twice, an element new in the middle) is written in full.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace common {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where one value lies in the text; for an object or array, its members or elements too.
struct Node {
    std::size_t begin = 0;        // a member's key, else the value's first byte
    std::size_t value_begin = 0;  // the value's first byte
    std::size_t end = 0;          // just past the value
    char kind = 0;                // '{', '[' or 0
    std::vector<Node> items;
};

// Scans text already known to be JSON once its comments are blanked.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::optional<Node> value(int depth) {
        skip();
        if (at_ >= text_.size()) return std::nullopt;
        Node node;
        node.begin = node.value_begin = at_;
        const char c = text_[at_];
        if (c == '"') {
            if (!string()) return std::nullopt;
            node.end = at_;
            return node;
        }
        if (c != '{' && c != '[') {
            while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != ',' && text_[at_] != ']' &&
                   text_[at_] != '}')
                ++at_;
            if (at_ == node.begin) return std::nullopt;
            node.end = at_;
            return node;
        }
        // The same bound the value was parsed with keeps this recursion short.
        if (depth > kJsonDepthLimit) return std::nullopt;
        node.kind = c;
        const char close = c == '{' ? '}' : ']';
        ++at_;
        skip();
        if (peek() == close) {
            node.end = ++at_;
            return node;
        }
        while (true) {
            skip();
            const std::size_t begin = at_;
            if (c == '{') {
                if (peek() != '"' || !string()) return std::nullopt;
                skip();
                if (peek() != ':') return std::nullopt;
                ++at_;
            }
            auto item = value(depth + 1);
            if (!item) return std::nullopt;
            item->begin = begin;
            node.items.push_back(std::move(*item));
            skip();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            if (peek() != close) return std::nullopt;
            node.end = ++at_;
            return node;
        }
    }

  private:
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void skip() {
        while (at_ < text_.size() && is_space(text_[at_])) ++at_;
    }
    bool string() {
        ++at_;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '\\') {
                ++at_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

// A member or element to append: its key (none in an array) and value.
struct Added {
    const std::string* key;
    const Json* value;
};

class Splicer {
  public:
    Splicer(std::string_view original, std::string_view blanked, bool restore)
        : original_(original), blanked_(blanked), restore_(restore) {
        if (original.find("\r\n") != npos) newline_ = "\r\n";
    }

    // The indentation step of the text, from the root's first member when it has a line of its own.
    void learn_indent(const Node& root) {
        if (root.items.empty() || !starts_own_line(root.items.front().begin)) return;
        const std::string outer = indent_of(root.value_begin);
        const std::string inner = indent_of(root.items.front().begin);
        if (inner.size() <= outer.size() || !inner.starts_with(outer)) return;
        const std::string step = inner.substr(outer.size());
        if (std::ranges::all_of(step, [&](char c) { return c == step.front(); })) {
            unit_count_ = static_cast<int>(step.size());
            unit_char_ = step.front();
        }
    }

    void diff(const Node& node, const Json& before, const Json& after) {
        if (before == after) return;
        const std::size_t mark = edits_.size();
        bool done = false;
        if (node.kind == '{' && before.is_object() && after.is_object()) {
            done = diff_object(node, before, after);
        } else if (node.kind == '[' && before.is_array() && after.is_array()) {
            done = diff_array(node, before, after);
        }
        if (!done) {
            edits_.resize(mark);
            edits_.push_back({node.value_begin, node.end, render(after, indent_of(node.value_begin))});
        }
    }

    // The text with the edits made; nullopt if two of them overlap.
    std::optional<std::string> apply() {
        std::ranges::stable_sort(edits_, {}, &Edit::begin);
        std::string out;
        std::size_t at = 0;
        for (const Edit& edit : edits_) {
            if (edit.begin < at) return std::nullopt;
            out.append(original_.substr(at, edit.begin - at));
            out += edit.text;
            at = edit.end;
        }
        out.append(original_.substr(at));
        return out;
    }

    std::string render(const Json& value, const std::string& indent) const {
        std::string text = value.dump(unit_count_, unit_char_, false, Json::error_handler_t::replace);
        if (restore_) text = restore_lone_surrogates(text);
        std::string out;
        for (const char c : text) {
            if (c == '\n') {
                out += newline_;
                out += indent;
            } else {
                out += c;
            }
        }
        return out;
    }

  private:
    bool diff_object(const Node& node, const Json& before, const Json& after) {
        // A key given twice leaves no member that is plainly the value's.
        if (node.items.size() != before.size()) return false;
        std::vector<bool> removed(node.items.size());
        std::size_t i = 0;
        for (const auto& [key, value] : before.items()) {
            const auto found = after.find(key);
            if (found == after.end()) {
                removed[i] = true;
            } else {
                diff(node.items[i], value, *found);
            }
            ++i;
        }
        std::vector<Added> added;
        for (const auto& [key, value] : after.items())
            if (!before.contains(key)) added.push_back({&key, &value});
        return sequence(node, removed, added);
    }

    bool diff_array(const Node& node, const Json& before, const Json& after) {
        const std::size_t n = before.size();
        const std::size_t m = after.size();
        constexpr std::size_t kLongest = 512;  // the common run costs n times m
        if (node.items.size() != n || n > kLongest || m > kLongest) return false;
        std::vector<std::uint16_t> common((n + 1) * (m + 1), 0);
        const auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return common[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                at(i, j) = before[i] == after[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                                 : std::max(at(i + 1, j), at(i, j + 1));
        std::vector<std::pair<std::size_t, std::size_t>> matched;
        for (std::size_t i = 0, j = 0; i < n && j < m;) {
            if (before[i] == after[j]) {
                matched.emplace_back(i++, j++);
            } else if (at(i + 1, j) >= at(i, j + 1)) {
                ++i;
            } else {
                ++j;
            }
        }
        matched.emplace_back(n, m);
        std::vector<bool> removed(n);
        std::vector<Added> added;
        std::size_t from_b = 0;
        std::size_t from_a = 0;
        for (const auto& [to_b, to_a] : matched) {
            // Between two equal elements, the ones that differ are edited in place pairwise.
            const std::size_t paired = std::min(to_b - from_b, to_a - from_a);
            for (std::size_t k = 0; k < paired; ++k) diff(node.items[from_b + k], before[from_b + k], after[from_a + k]);
            for (std::size_t k = from_b + paired; k < to_b; ++k) removed[k] = true;
            if (from_a + paired < to_a && to_b != n) return false;  // new in the middle
            for (std::size_t k = from_a + paired; k < to_a; ++k) added.push_back({nullptr, &after[k]});
            from_b = to_b + 1;
            from_a = to_a + 1;
        }
        return sequence(node, removed, added);
    }

    std::string render_item(const Added& item, const std::string& indent) const {
        if (item.key == nullptr) return render(*item.value, indent);
        std::string key = Json(*item.key).dump(-1, ' ', false, Json::error_handler_t::replace);
        if (restore_) key = restore_lone_surrogates(key);
        return key + ": " + render(*item.value, indent);
    }

    // Cuts out the removed items and appends the added ones; false when the two meet at the end.
    bool sequence(const Node& node, const std::vector<bool>& removed, const std::vector<Added>& added) {
        const std::vector<Node>& items = node.items;
        const std::size_t n = items.size();
        const std::size_t kept = static_cast<std::size_t>(std::count(removed.begin(), removed.end(), false));
        const std::string outer = indent_of(node.value_begin);
        const std::size_t inside = node.value_begin + 1;
        const std::size_t close = node.end - 1;
        const bool bare = original_.substr(inside, close - inside) == blanked_.substr(inside, close - inside);
        if (kept == 0) {
            if (added.empty()) {
                if (n == 0) return true;
                // The brackets close on nothing again; comments inside stay.
                edits_.push_back(bare ? Edit{inside, close, ""} : Edit{items.front().begin, items.back().end, ""});
                return true;
            }
            if (n == 0) {
                const std::string inner = outer + std::string(static_cast<std::size_t>(unit_count_), unit_char_);
                std::string text;
                for (const Added& item : added)
                    text += (text.empty() ? "" : ",") + newline_ + inner + render_item(item, inner);
                edits_.push_back({inside, bare ? close : inside, text + (bare ? newline_ + outer : std::string())});
                return true;
            }
            const bool own = starts_own_line(items.front().begin);
            const std::string indent = indent_of(items.front().begin);
            std::string text;
            for (const Added& item : added)
                text += (text.empty() ? "" : own ? "," + newline_ + indent : std::string(", ")) + render_item(item, indent);
            edits_.push_back({items.front().begin, items.back().end, text});
            return true;
        }
        if (removed.back() && !added.empty()) return false;
        for (std::size_t i = 0; i < n;) {
            if (!removed[i]) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j + 1 < n && removed[j + 1]) ++j;
            const Node& first = items[i];
            const Node& last = items[j];
            if (j + 1 < n) {
                // The run with its comma, and its lines when it has lines of its own.
                const std::size_t eol = line_end_after(comma_after(last.end) + 1);
                if (starts_own_line(first.begin) && eol != npos) {
                    edits_.push_back({line_start(first.begin), eol, ""});
                } else {
                    edits_.push_back({first.begin, items[j + 1].begin, ""});
                }
            } else {
                // The last ones: the comma before them goes, not what follows it on its line.
                const Node& previous = items[i - 1];
                const std::size_t eol = line_end_after(last.end);
                if (starts_own_line(first.begin) && eol != npos) {
                    const std::size_t comma = comma_after(previous.end);
                    edits_.push_back({comma, comma + 1, ""});
                    edits_.push_back({line_start(first.begin), eol, ""});
                } else {
                    edits_.push_back({previous.end, last.end, ""});
                }
            }
            i = j + 1;
        }
        if (added.empty()) return true;
        const Node& last = items.back();
        const std::size_t eol = line_end_after(last.end);
        const std::string indent = indent_of(last.begin);
        std::string text;
        if (eol != npos) {
            edits_.push_back({last.end, last.end, ","});
            for (std::size_t k = 0; k < added.size(); ++k)
                text += indent + render_item(added[k], indent) + (k + 1 < added.size() ? "," : "") + newline_;
            edits_.push_back({eol, eol, text});
        } else {
            for (const Added& item : added) text += ", " + render_item(item, indent);
            edits_.push_back({last.end, last.end, text});
        }
        return true;
    }

    std::size_t line_start(std::size_t pos) const {
        const std::size_t newline = blanked_.rfind('\n', pos == 0 ? 0 : pos - 1);
        return newline == npos || pos == 0 ? 0 : newline + 1;
    }
    // Only spaces (or blanked comments) before `pos` on its line.
    bool starts_own_line(std::size_t pos) const {
        for (std::size_t k = line_start(pos); k < pos; ++k)
            if (!is_space(blanked_[k])) return false;
        return true;
    }
    // Just past the line end that follows `pos` with nothing but spaces between; npos if
    // anything else comes first.
    std::size_t line_end_after(std::size_t pos) const {
        while (pos < blanked_.size() && (blanked_[pos] == ' ' || blanked_[pos] == '\t' || blanked_[pos] == '\r')) ++pos;
        return pos < blanked_.size() && blanked_[pos] == '\n' ? pos + 1 : npos;
    }
    std::size_t comma_after(std::size_t pos) const {
        while (pos < blanked_.size() && blanked_[pos] != ',') ++pos;
        return pos;
    }
    std::string indent_of(std::size_t pos) const {
        std::size_t k = line_start(pos);
        const std::size_t begin = k;
        while (k < original_.size() && (original_[k] == ' ' || original_[k] == '\t')) ++k;
        return std::string(original_.substr(begin, k - begin));
    }

    std::string_view original_;
    std::string_view blanked_;
    bool restore_;
    std::string newline_ = "\n";
    int unit_count_ = 2;
    char unit_char_ = ' ';
    std::vector<Edit> edits_;
};

}  // namespace

std::string blank_json_comments(std::string_view text) {
    std::string out(text);
    const auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < out.size(); ++k)
            if (!is_space(out[k]) && out[k] != '\v' && out[k] != '\f') out[k] = ' ';
    };
    enum class Comment { None, Line, Block } comment = Comment::None;
    bool in_string = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (comment == Comment::None && c == '"') {
            std::size_t slashes = 0;
            while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) in_string = !in_string;
        }
        if (in_string) continue;
        if (comment == Comment::None && c == '/' && next == '/') {
            from = i++;
            comment = Comment::Line;
        } else if (comment == Comment::Line && c == '\n') {
            blank(from, i);
            comment = Comment::None;
        } else if (comment == Comment::None && c == '/' && next == '*') {
            from = i++;
            comment = Comment::Block;
        } else if (comment == Comment::Block && c == '*' && next == '/') {
            blank(from, ++i + 1);
            comment = Comment::None;
        }
    }
    if (comment != Comment::None) blank(from, text.size());
    return out;
}

std::string splice_json(std::string_view text, const Json& before, const Json& after, bool restore_surrogates) {
    const std::string blanked = blank_json_comments(text);
    Splicer splicer(text, blanked, restore_surrogates);
    auto root = Scanner(blanked).value(0);
    if (root) {
        splicer.learn_indent(*root);
        splicer.diff(*root, before, after);
        if (auto spliced = splicer.apply()) return *spliced;
    }
    // Not reached for a text that holds `before`; written whole rather than wrongly.
    return splicer.render(after, "") + "\n";
}

}  // namespace common
