// The two JSON weights share one formula over three structural counts. The text scan jumps
// through string literals with memchr, which is where metadata texts spend most of their bytes;
// the value walk counts what write_json would emit, byte for byte, without emitting it.
#include "core/json/result_weight.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace quelvarn {

namespace {

struct Structure {
    uint64_t commas = 0;
    uint64_t colons = 0;
    uint64_t openings = 0;  // '[' and '{'; closings are not charged
};

uint64_t weigh(uint64_t n_bytes, const Structure& st) {
    const uint64_t structural = sat_add_u64(
        sat_add_u64(sat_mul_u64(288, st.commas), sat_mul_u64(128, st.openings)),
        sat_mul_u64(256, st.colons));
    return std::max(string_weight(n_bytes), structural);
}

inline void count_structural(char c, Structure& st) {
    switch (c) {
        case ',': ++st.commas; break;
        case ':': ++st.colons; break;
        case '[':
        case '{': ++st.openings; break;
        default: break;
    }
}

// Output bytes of one string byte inside a literal as write_json escapes it.
constexpr std::array<uint8_t, 256> make_escaped_len() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? 6 : 1;
    t['"'] = 2;
    t['\\'] = 2;
    return t;
}
constexpr std::array<uint8_t, 256> kEscapedLen = make_escaped_len();

// Counts what write_json would append. Strings that write_json emits are balanced literals,
// so outside a literal one is charged from its escaped length alone. A number's text is not
// checked by JsonValue, though, and a stray quote in one would shift every later literal; the
// sink then follows the emitted bytes one by one, exactly as the text scan would.
class CountingSink {
public:
    void raw(std::string_view s) {
        bytes_ = sat_add_u64(bytes_, s.size());
        for (const char c : s) feed(c);
    }

    void structural(char c) {
        bytes_ = sat_add_u64(bytes_, 1);
        feed(c);
    }

    void string_literal(std::string_view s) {
        if (state_ == State::Outside) {
            uint64_t len = 2;
            for (const char c : s) len += kEscapedLen[static_cast<unsigned char>(c)];
            bytes_ = sat_add_u64(bytes_, len);
            return;
        }
        static const char* hex = "0123456789abcdef";
        structural('"');
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                structural('\\');
                structural(static_cast<char>(c));
            } else if (c < 0x20) {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                raw(std::string_view(esc, 6));
            } else {
                structural(static_cast<char>(c));
            }
        }
        structural('"');
    }

    uint64_t weight() const { return weigh(bytes_, st_); }

private:
    enum class State : uint8_t { Outside, InString, AfterBackslash };

    void feed(char c) {
        switch (state_) {
            case State::Outside:
                if (c == '"') {
                    state_ = State::InString;
                } else {
                    count_structural(c, st_);
                }
                break;
            case State::InString:
                if (c == '\\') {
                    state_ = State::AfterBackslash;
                } else if (c == '"') {
                    state_ = State::Outside;
                }
                break;
            case State::AfterBackslash: state_ = State::InString; break;
        }
    }

    uint64_t bytes_ = 0;
    Structure st_;
    State state_ = State::Outside;
};

void emit_scalar(const JsonValue& v, CountingSink& sink) {
    switch (v.type()) {
        case JsonValue::Type::Null: sink.raw("null"); return;
        case JsonValue::Type::Bool: sink.raw(v.as_bool() ? "true" : "false"); return;
        case JsonValue::Type::Number: sink.raw(v.number_text()); return;
        case JsonValue::Type::String: sink.string_literal(v.as_string()); return;
        case JsonValue::Type::Array:
        case JsonValue::Type::Object: return;
    }
}

}  // namespace

uint64_t string_weight(uint64_t n_bytes) { return sat_mul_u64(4, n_bytes); }

uint64_t metadata_memory_weight(std::string_view text) {
    Structure st;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c != '"') {
            count_structural(c, st);
            continue;
        }
        // Inside a literal: the closing quote is the first one preceded by an even run of
        // backslashes. Each run is counted back only to the previous quote (opening or
        // escaped), so the whole scan stays linear.
        while (true) {
            const auto* q =
                static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
            if (q == nullptr) return weigh(text.size(), st);  // never closed
            size_t backslashes = 0;
            for (const char* b = q; b > p && b[-1] == '\\'; --b) ++backslashes;
            p = q + 1;
            if (backslashes % 2 == 0) break;
        }
    }
    return weigh(text.size(), st);
}

uint64_t serialized_json_weight(const JsonValue& v) {
    CountingSink sink;
    // An explicit stack: a value built in code is not bound by the parser's depth limit.
    struct Frame {
        const JsonValue* container;
        size_t next;
    };
    std::vector<Frame> stack;
    auto open = [&](const JsonValue& x) {
        if (x.is_array()) {
            sink.structural('[');
            stack.push_back({&x, 0});
        } else if (x.is_object()) {
            sink.structural('{');
            stack.push_back({&x, 0});
        } else {
            emit_scalar(x, sink);
        }
    };
    open(v);
    while (!stack.empty()) {
        const Frame top = stack.back();
        const bool is_array = top.container->is_array();
        const size_t size =
            is_array ? top.container->as_array().size() : top.container->as_object().size();
        if (top.next == size) {
            sink.structural(is_array ? ']' : '}');
            stack.pop_back();
            continue;
        }
        stack.back().next = top.next + 1;
        if (top.next > 0) sink.structural(',');
        if (is_array) {
            open(top.container->as_array()[top.next]);
        } else {
            const auto& [key, value] = top.container->as_object()[top.next];
            sink.string_literal(key);
            sink.structural(':');
            open(value);
        }
    }
    return sink.weight();
}

}  // namespace quelvarn
