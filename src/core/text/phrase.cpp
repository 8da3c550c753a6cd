// Phrase containment over the shared token pipeline, and a bounded edit-distance check.
#include "core/text/phrase.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "core/text/tokenizer.h"

namespace quelvarn {

bool text_contains_phrase_fast(std::string_view text, const std::vector<std::string>& phrase) {
    if (text.empty() || phrase.empty()) return false;
    const size_t k = phrase.size();
    // The last k tokens, oldest at `slot` once the ring is full. Strings keep their capacity,
    // so after warm-up the ring stops allocating.
    std::vector<std::string> ring(k);
    size_t slot = 0;
    size_t seen = 0;
    bool found = false;
    visit_tokens(text, [&](std::string_view tok) -> bool {
        ring[slot].assign(tok.data(), tok.size());
        slot = (slot + 1) % k;
        ++seen;
        if (seen < k || tok != phrase.back()) return true;
        for (size_t j = 0; j + 1 < k; ++j) {
            if (ring[(slot + j) % k] != phrase[j]) return true;
        }
        found = true;
        return false;  // nothing after the first match can change the answer
    });
    return found;
}

namespace {

size_t count_code_points(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    size_t count = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
        } else {
            UChar32 c;
            U8_NEXT_OR_FFFD(p, i, n, c);
            (void)c;
        }
        ++count;
    }
    return count;
}

using CodePoints = absl::InlinedVector<UChar32, 32>;

CodePoints decode(std::string_view s) {
    CodePoints out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(p, i, n, c);
        out.push_back(c);
    }
    return out;
}

}  // namespace

namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// One edit at most, on bytes: the common case of fuzzy search, without a distance table.
bool within_one_edit_ascii(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (b.size() - a.size() > 1) return false;
    size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    if (i == a.size()) return true;  // equal, or b has one extra byte at the end
    if (a.size() == b.size()) return a.substr(i + 1) == b.substr(i + 1);  // one substitution
    return a.substr(i) == b.substr(i + 1);                                  // one insertion into a
}

// The banded table of the general case over any sequence of comparable units.
template <class Seq>
bool levenshtein_table_within(const Seq& ca, size_t n, const Seq& cb, size_t m, size_t max) {
    absl::InlinedVector<size_t, 33> prev(m + 1);
    absl::InlinedVector<size_t, 33> cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        size_t row_min = i;
        for (size_t j = 1; j <= m; ++j) {
            const size_t subst = prev[j - 1] + (ca[i - 1] == cb[j - 1] ? 0 : 1);
            cur[j] = std::min({subst, cur[j - 1] + 1, prev[j] + 1});
            row_min = std::min(row_min, cur[j]);
        }
        // Every alignment crosses every row and no edit has a negative cost, so the final
        // distance is at least the smallest entry of any row.
        if (row_min > max) return false;
        std::swap(prev, cur);
    }
    return prev[m] <= max;
}

}  // namespace

bool within_levenshtein(std::string_view a, std::string_view b, size_t max) {
    if (is_ascii(a) && is_ascii(b)) {
        const size_t n = a.size(), m = b.size();
        if ((n > m ? n - m : m - n) > max) return false;
        if (max == 0) return a == b;
        if (max == 1) return within_one_edit_ascii(a, b);
        return levenshtein_table_within(a, n, b, m, max);
    }

    // The length difference is a lower bound on the distance and costs no allocation; fuzzy
    // search calls this for every vocabulary term, and most of them fail here.
    const size_t n = count_code_points(a);
    const size_t m = count_code_points(b);
    if ((n > m ? n - m : m - n) > max) return false;

    const CodePoints ca = decode(a);
    const CodePoints cb = decode(b);
    return levenshtein_table_within(ca, n, cb, m, max);
}

}  // namespace quelvarn
