// Shared pieces of the fuzz harnesses: a scratch directory per process, file helpers, a
// small published index to run filters and queries on, and an invariant check that stops the
// run the way a sanitizer would.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <zlib.h>

#include "core/index/core_index.h"
#include "core/mvcc/publish.h"

namespace qvfuzz {

// An invariant broken by an input: reported and aborted, so libFuzzer saves the input as a
// crash like any sanitizer finding.
#define QV_FUZZ_CHECK(cond, what)                                                               \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "\n==quelvarn-fuzz== invariant broken: %s (%s:%d)\n", (what),  \
                         __FILE__, __LINE__);                                                    \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A directory under $TMPDIR that lives as long as the process and is removed at its end
// (also after a crash report, through libFuzzer's normal exit path where possible).
class ScratchDir {
public:
    explicit ScratchDir(const char* tag) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv-fuzz-" + tag + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // An empty subdirectory `name`, whatever was in it before.
    std::string fresh_subdir(std::string_view name) const {
        const std::string d = file(name);
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
        std::filesystem::create_directories(d);
        return d;
    }

private:
    std::string path_;
};

inline void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

inline uint32_t crc32_of(std::string_view bytes) {
    return static_cast<uint32_t>(::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Overwrites the little-endian u32 at `at` with the CRC-32 of bytes [from, from + len), when
// all of that lies inside `s`; returns whether it did. Harnesses use it to get past checksums
// that random mutation would almost never match, so the decoders behind them get fuzzed too.
inline bool patch_crc(std::string& s, size_t at, size_t from, size_t len) {
    if (at > s.size() || s.size() - at < 4 || from > s.size() || s.size() - from < len) return false;
    const uint32_t crc = crc32_of(std::string_view(s).substr(from, len));
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    return true;
}

inline uint32_t load_u32(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Splits an input into `n` parts at the separator "\n#QVFILE#\n": part k is the k-th file of
// a multi-file harness, and a missing part means that file does not exist. The separator is
// in each harness's dictionary, so the fuzzer finds it easily.
inline constexpr std::string_view kPartSeparator = "\n#QVFILE#\n";
template <size_t N>
std::array<std::optional<std::string_view>, N> split_parts(std::string_view in) {
    std::array<std::optional<std::string_view>, N> out;
    for (size_t k = 0; k < N; ++k) {
        const size_t at = in.find(kPartSeparator);
        if (at == std::string_view::npos) {
            out[k] = in;
            break;
        }
        out[k] = in.substr(0, at);
        in.remove_prefix(at + kPartSeparator.size());
    }
    return out;
}

// A writer's index over a few documents with assorted metadata, part of them folded into
// the base and part still in the delta (some deleted), so that filters and queries reach
// both generations and both evaluation paths (the writer's index and a pinned snapshot).
struct SmallIndex {
    ScratchDir dir{"index"};
    std::unique_ptr<quelvarn::CoreIndex> core;
    quelvarn::PublishState st;
    std::shared_ptr<const quelvarn::Snapshot> snap;
    std::shared_mutex lock;

    SmallIndex() {
        using namespace quelvarn;
        auto opened = CoreIndex::open(dir.path(), false);
        if (!opened.is_ok()) {
            std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
            std::abort();
        }
        core = std::make_unique<CoreIndex>(opened.take_value());
        fold_reset(*core, st);
        struct Doc {
            const char* id;
            const char* title;
            const char* body;
            const char* meta;
        };
        static const Doc first[] = {
            {"d1", "Red fox", "the quick brown fox jumps over the lazy dog", R"({"c": "red", "n": 5, "tags": ["a", "b"], "flag": true})"},
            {"d2", nullptr, "a lazy afternoon in new york city", R"({"c": "blue", "n": 5.0, "tags": "a", "price": 12.5})"},
            {"d3", "Big cat", "big cats and small cats", R"({"c": "red", "n": [5, 6], "flag": false, "nested": {"x": 1}})"},
            {"d4", "Numbers", "nine thousand and seven", R"({"n": 9007199254740993, "c": null})"},
            {"d5", "", "straße café naïve 東京 emoji 😀", R"({"n": 9007199254740992, "tags": [1.5, "x", null]})"},
        };
        static const Doc second[] = {
            {"d6", "Deep", "the deep blue sea", R"({"other": {"deep": 1}, "n": 1e400, "s": "zz"})"},
            {"d7", "Zero", "nothing at all here", R"({"n": -0.0, "id": "fake", "_id": "fake2"})"},
            {"d8", nullptr, "empty metadata document", "{}"},
            {"d9", "Fox again", "fox fox fox brown", R"({"c": "green", "n": -3, "tags": ["b", "c"], "when": "2024-01-02"})"},
        };
        const auto add = [&](const Doc& d) {
            const std::optional<std::string_view> title =
                d.title ? std::optional<std::string_view>(d.title) : std::nullopt;
            Status s = core->insert_in_mem_inner(d.id, d.body, title, d.meta, nullptr, true);
            if (!s.is_ok()) {
                std::fprintf(stderr, "insert %s: %s\n", d.id, s.error().message().c_str());
                std::abort();
            }
        };
        for (const Doc& d : first) add(d);
        fold_reset(*core, st);
        for (const Doc& d : second) add(d);
        core->delete_in_mem("d2");
        core->delete_in_mem("d8");
        republish(*core, st);
        // Publication is lazy: this builds the snapshot a reader would pin.
        snap = load_published(lock, *core, st);
    }
};

// The SmallIndex of a harness, made once from LLVMFuzzerInitialize (without the background
// prewarm of data files) and freed at exit.
inline SmallIndex* open_small_index() {
    ::setenv("QUELVARN_DISABLE_AUTO_PREWARM", "1", 1);
    static SmallIndex* index = nullptr;
    index = new SmallIndex();
    std::atexit([] { delete index; });
    return index;
}

}  // namespace qvfuzz
