// Encoding and decoding of snapshot.bin.
//
// The file can be hundreds of megabytes, so neither direction ever holds all of it at once in
// the usual case: the writer streams from the live index through a fixed buffer, and the
// reader decodes the current layout in one pass through a fixed buffer while it computes the
// CRC-32 over the same bytes. Only when that pass fails is the file read whole, to try the
// older layouts one after the other.
//
// Decoding trusts nothing it reads: every count and length is checked against the bytes the
// file can still hold before anything is allocated for it.
#include "core/persist/snapshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/util/env.h"
#include "core/util/fs.h"

namespace quelvarn {

static_assert(std::endian::native == std::endian::little,
              "lists of integers are copied to and from the file as they lie in memory");

namespace {

constexpr uint64_t kDefaultMaxSnapshotBytes = uint64_t{16} << 30;
constexpr size_t kWriteBufferBytes = size_t{1} << 20;
constexpr size_t kReadBufferBytes = size_t{256} << 10;
// Slack over the file length that counts and lengths may claim before a decode gives up.
constexpr uint64_t kBoundSlack = 1024;

// Fewest bytes one entry of each collection can take, so that a count can be checked (and a
// map reserved) against the bytes left before a single entry is read. Every bitmap takes at
// least its 8-byte length, every string its 8-byte count.
constexpr uint64_t kMinBitmapBytes = 8;
constexpr uint64_t kMinStrBytes = 8;
constexpr uint64_t kMinBitmapEntry = kMinStrBytes + kMinBitmapBytes;  // postings, presence
constexpr uint64_t kMinStrIndexEntry = kMinStrBytes + 8;             // field, key count
constexpr uint64_t kMinTfEntry = kMinStrBytes + 8;                   // term, count list
constexpr uint64_t kMinNumEntry =
    kMinStrBytes + 8 + (NumericBsiIndex::kSlices + 1) * kMinBitmapBytes + 8 + 8 + 1;
constexpr int kV1Slices = 32;
constexpr uint64_t kMinNumV1Entry = kMinStrBytes + (kV1Slices + 1) * kMinBitmapBytes + 4 + 4 + 1;
constexpr uint64_t kIdEntryBytes = 12;

const char* const kTooLargeFmt = "snapshot.bin exceeds sane limit: ";
const char* const kNoLayoutMessage = "snapshot.bin does not contain one complete known layout";

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uLong crc_update(uLong crc, const char* p, size_t n) {
    return ::crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
}

// ---------------------------------------------------------------------------------------------
// Writing

// Where encoded bytes go. The first failure is kept and everything after it is dropped, so
// the encoder need not check after every integer; callers look at status() between fields.
class FileSink {
public:
    explicit FileSink(int fd) : fd_(fd), buf_(new char[kWriteBufferBytes]) {}

    bool ok() const { return st_.is_ok(); }
    Status status() const { return st_; }

    void put(const void* p, size_t n) {
        // An empty list's storage may be a null pointer, which memcpy must never see.
        if (n == 0) return;
        if (n <= kWriteBufferBytes - len_) {
            std::memcpy(buf_.get() + len_, p, n);
            len_ += n;
            return;
        }
        flush();
        if (!ok()) return;
        if (n >= kWriteBufferBytes) {
            write_out(static_cast<const char*>(p), n);
        } else {
            std::memcpy(buf_.get(), p, n);
            len_ = n;
        }
    }

    void put_bitmap(const Roaring& bm) {
        if (!ok()) return;
        const size_t n = bm.getSizeInBytes(/*portable=*/true);
        const uint64_t n64 = n;
        put(&n64, 8);
        if (!ok()) return;
        // Straight into the buffer when the bitmap fits there, so most bitmaps are never copied.
        if (n > kWriteBufferBytes - len_ && n <= kWriteBufferBytes) flush();
        if (!ok()) return;
        if (n <= kWriteBufferBytes - len_) {
            const size_t wrote = bm.write(buf_.get() + len_, /*portable=*/true);
            if (wrote != n) return fail_encoding(wrote, n);
            len_ += n;
            return;
        }
        scratch_.resize(n);
        const size_t wrote = bm.write(scratch_.data(), /*portable=*/true);
        if (wrote != n) return fail_encoding(wrote, n);
        flush();
        if (ok()) write_out(scratch_.data(), n);
    }

    void flush() {
        if (!ok() || len_ == 0) return;
        write_out(buf_.get(), len_);
        len_ = 0;
    }

private:
    void write_out(const char* p, size_t n) {
        st_ = write_all_fd(fd_, std::string_view(p, n));
        if (!ok()) return;
        written_ += n;
        // Start the disk writes of what is complete while the rest is still being encoded,
        // so that the final fsync waits only for the tail. Best effort: the fsync is what
        // makes the file durable either way.
        if (written_ - flushed_ >= kWritebackStep) {
            (void)::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                                    SYNC_FILE_RANGE_WRITE);
            flushed_ = written_;
        }
    }
    void fail_encoding(size_t wrote, size_t expected) {
        st_ = Error::io(ErrorKind::Other, "bitmap serialization wrote " + std::to_string(wrote) +
                                              " bytes where " + std::to_string(expected) + " were expected");
    }

    static constexpr uint64_t kWritebackStep = uint64_t{16} << 20;
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
    uint64_t written_ = 0;
    uint64_t flushed_ = 0;
    std::string scratch_;
    Status st_;
};

// Appends to a string sized beforehand.
class StringSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool ok() const { return st_.is_ok(); }
    Status status() const { return st_; }
    void put(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
    void put_bitmap(const Roaring& bm) {
        const size_t n = bm.getSizeInBytes(/*portable=*/true);
        const uint64_t n64 = n;
        put(&n64, 8);
        const size_t at = out_.size();
        out_.resize(at + n);
        const size_t wrote = bm.write(out_.data() + at, /*portable=*/true);
        if (wrote != n && st_.is_ok()) {
            st_ = Error::io(ErrorKind::Other, "bitmap serialization wrote " + std::to_string(wrote) +
                                                  " bytes where " + std::to_string(n) + " were expected");
        }
    }
    void flush() {}

private:
    std::string& out_;
    Status st_;
};

// Only counts, so that a buffer can be sized exactly before anything is encoded.
class SizeSink {
public:
    bool ok() const { return true; }
    Status status() const { return {}; }
    void put(const void*, size_t n) { size += n; }
    void put_bitmap(const Roaring& bm) { size += 8 + bm.getSizeInBytes(/*portable=*/true); }
    void flush() {}
    uint64_t size = 0;
};

template <class Sink>
void put_u8(Sink& s, uint8_t v) { s.put(&v, 1); }
template <class Sink>
void put_u32(Sink& s, uint32_t v) { s.put(&v, 4); }
template <class Sink>
void put_u64(Sink& s, uint64_t v) { s.put(&v, 8); }
template <class Sink>
void put_str(Sink& s, std::string_view v) {
    put_u64(s, v.size());
    s.put(v.data(), v.size());
}

const Roaring& empty_bitmap() {
    static const Roaring kEmpty;
    return kEmpty;
}

template <class Sink>
void put_shared_bitmap(Sink& s, const SharedBitmap& bm) {
    s.put_bitmap(bm ? *bm : empty_bitmap());
}

template <class Sink, class Map>
void put_bitmap_map(Sink& s, const Map& m) {
    put_u64(s, m.size());
    for (const auto& [key, bm] : m) {
        if (!s.ok()) return;
        put_str(s, key);
        put_shared_bitmap(s, bm);
    }
}

template <class Sink>
void put_str_index(Sink& s, const MetaStrIndex& m) {
    put_u64(s, m.size());
    for (const auto& [field, keys] : m) {
        if (!s.ok()) return;
        put_str(s, field);
        put_bitmap_map(s, keys);
    }
}

template <class Sink>
void put_num_index(Sink& s, const NumericBsiIndex& idx) {
    put_u64(s, NumericBsiIndex::kSlices);
    for (const Roaring& slice : idx.slices) s.put_bitmap(slice);
    s.put_bitmap(idx.existence);
    put_u64(s, idx.min_key);
    put_u64(s, idx.max_key);
    put_u8(s, idx.max_bit);
}

template <class Sink>
void put_num_map(Sink& s, const MetaNumIndex& m) {
    static const NumericBsiIndex kEmptyIndex;
    put_u64(s, m.size());
    for (const auto& [field, idx] : m) {
        if (!s.ok()) return;
        put_str(s, field);
        put_num_index(s, idx ? *idx : kEmptyIndex);
    }
}

template <class Sink>
void put_tf_map(Sink& s, const TfMap* m) {
    if (m == nullptr) return put_u64(s, 0);
    put_u64(s, m->size());
    for (const auto& [term, list] : *m) {
        if (!s.ok()) return;
        put_str(s, term);
        const size_t n = list.size();
        put_u64(s, n);
        // Chunk by chunk, as the list holds them: no copy of the whole list.
        for (size_t c = 0; c * TfList::kChunk < n; ++c) {
            const size_t take = std::min(TfList::kChunk, n - c * TfList::kChunk);
            s.put(list.chunk_data(c), take * sizeof(uint16_t));
        }
    }
}

// Fields 1 to `fields` (13, 15 or 17) of the current layout.
template <class Sink>
Status encode_fields(Sink& s, const SnapshotView& v, int fields) {
    put_bitmap_map(s, v.body_postings);
    put_bitmap_map(s, v.title_postings);
    put_str_index(s, v.meta_str_index);
    put_num_map(s, v.meta_num_index);
    s.put_bitmap(v.valid);
    s.put_bitmap(v.deleted);
    if (!s.ok()) return s.status();

    put_u64(s, v.ext_to_int.size());
    for (const auto& [key, id] : v.ext_to_int) {
        put_u64(s, key);
        put_u32(s, id);
    }
    put_u64(s, v.doc_offsets.size());
    s.put(v.doc_offsets.data(), v.doc_offsets.size_bytes());
    put_u64(s, v.docs_end);
    put_u64(s, v.ids_end);
    put_u64(s, v.titles_end);
    put_u64(s, v.meta_end);
    // Lengths that do not line up with the offsets would be wrong for some document.
    const std::span<const uint32_t> lengths =
        v.doc_lengths.size() == v.doc_offsets.size() ? v.doc_lengths : std::span<const uint32_t>();
    put_u64(s, lengths.size());
    s.put(lengths.data(), lengths.size_bytes());
    if (fields > 13) {
        put_tf_map(s, v.body_tf);
        put_tf_map(s, v.title_tf);
    }
    if (fields > 15) {
        put_bitmap_map(s, v.unindexed_presence);
        put_u32(s, v.meta_key_version);
    }
    s.flush();
    return s.status();
}

SnapshotView view_of(const SnapshotData& d) {
    return SnapshotView{
        .body_postings = d.body_postings,
        .title_postings = d.title_postings,
        .meta_str_index = d.meta_str_index,
        .meta_num_index = d.meta_num_index,
        .valid = d.valid,
        .deleted = d.deleted,
        .ext_to_int = d.ext_to_int,
        .doc_offsets = d.doc_offsets,
        .docs_end = d.docs_end,
        .ids_end = d.ids_end,
        .titles_end = d.titles_end,
        .meta_end = d.meta_end,
        .doc_lengths = d.doc_lengths,
        .body_tf = &d.body_tf,
        .title_tf = &d.title_tf,
        .unindexed_presence = d.unindexed_presence,
        .meta_key_version = d.meta_key_version,
    };
}

// ---------------------------------------------------------------------------------------------
// Reading

// The file through a fixed buffer, read no further than the length taken when it was opened,
// with the CRC-32 of everything read so far when asked for.
class StreamSource {
public:
    StreamSource(int fd, uint64_t file_len, bool want_crc)
        : fd_(fd), file_len_(file_len), want_crc_(want_crc), buf_(new char[kReadBufferBytes]) {}

    uint64_t file_len() const { return file_len_; }
    uint64_t consumed() const { return read_ - (end_ - pos_); }
    uint64_t left() const { return file_len_ - consumed(); }
    uint32_t crc() const { return static_cast<uint32_t>(crc_); }

    bool take(void* dst, size_t n) {
        if (n == 0) return true;  // an empty list's storage may be null: nothing to copy
        if (end_ - pos_ >= n) {
            std::memcpy(dst, buf_.get() + pos_, n);
            pos_ += n;
            return true;
        }
        if (n > left()) return false;
        char* out = static_cast<char*>(dst);
        const size_t have = end_ - pos_;
        std::memcpy(out, buf_.get() + pos_, have);
        out += have;
        n -= have;
        pos_ = end_ = 0;
        // A long run (a big list) goes straight to its destination, not through the buffer.
        if (n >= kReadBufferBytes) return read_direct(out, n);
        if (!refill() || end_ - pos_ < n) return false;
        std::memcpy(out, buf_.get() + pos_, n);
        pos_ += n;
        return true;
    }

    // `n` bytes in one piece, valid until the next call.
    const char* contiguous(size_t n) {
        if (end_ - pos_ >= n) {
            const char* p = buf_.get() + pos_;
            pos_ += n;
            return p;
        }
        if (n > left()) return nullptr;
        if (n <= kReadBufferBytes) {
            if (!refill() || end_ - pos_ < n) return nullptr;
            const char* p = buf_.get() + pos_;
            pos_ += n;
            return p;
        }
        scratch_.resize(n);
        if (!take(scratch_.data(), n)) return nullptr;
        return scratch_.data();
    }

private:
    // Moves what is left to the front and fills the rest of the buffer.
    bool refill() {
        const size_t have = end_ - pos_;
        if (pos_ != 0 && have != 0) std::memmove(buf_.get(), buf_.get() + pos_, have);
        pos_ = 0;
        end_ = have;
        bool progress = false;
        while (end_ < kReadBufferBytes && read_ < file_len_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBufferBytes - end_, file_len_ - read_));
            const ssize_t got = ::read(fd_, buf_.get() + end_, want);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (got == 0) break;  // shorter than when it was opened
            note_read(buf_.get() + end_, static_cast<size_t>(got));
            end_ += static_cast<size_t>(got);
            progress = true;
        }
        return progress;
    }

    bool read_direct(char* out, size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(fd_, out, n);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (got == 0) return false;
            note_read(out, static_cast<size_t>(got));
            out += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    void note_read(const char* p, size_t n) {
        if (want_crc_) crc_ = crc_update(crc_, p, n);
        read_ += n;
    }

    int fd_;
    uint64_t file_len_;
    bool want_crc_;
    uLong crc_ = ::crc32_z(0L, Z_NULL, 0);
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t read_ = 0;  // bytes taken from the file (and fed to the CRC)
    std::string scratch_;
};

// The whole file, already in memory.
class MemorySource {
public:
    explicit MemorySource(std::string_view bytes) : in_(bytes) {}

    uint64_t file_len() const { return in_.size(); }
    uint64_t consumed() const { return pos_; }
    uint64_t left() const { return in_.size() - pos_; }

    bool take(void* dst, size_t n) {
        if (n > left()) return false;
        if (n == 0) return true;  // dst may be an empty list's null storage
        std::memcpy(dst, in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    const char* contiguous(size_t n) {
        if (n > left()) return nullptr;
        const char* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    std::string_view in_;
    size_t pos_ = 0;
};

// Field decoders over either source. Each returns false on anything it cannot accept; the
// caller then abandons the whole layout.
template <class Src>
class Decoder {
public:
    explicit Decoder(Src& src) : src_(src), bound_(sat_add(src.file_len(), kBoundSlack)) {}

    bool at_end() const { return src_.left() == 0; }

    bool u8(uint8_t& v) { return src_.take(&v, 1); }
    bool u32(uint32_t& v) { return src_.take(&v, 4); }
    bool i32(int32_t& v) { return src_.take(&v, 4); }
    bool u64(uint64_t& v) { return src_.take(&v, 8); }

    // A count of items of at least `unit` bytes each. Nothing is trusted beyond the file
    // length plus a small slack; the bytes actually left are a tighter bound still, and the
    // one that keeps any allocation sized by the count below the file's own size.
    bool count(uint64_t& n, uint64_t unit) {
        if (!u64(n)) return false;
        const uint64_t used = src_.consumed();
        const uint64_t budget = bound_ > used ? bound_ - used : 0;
        return n <= std::min(budget, src_.left()) / unit;
    }

    bool str(std::string& out) {
        uint64_t n;
        if (!count(n, 1)) return false;
        out.resize(static_cast<size_t>(n));
        // Not checked for UTF-8: the bytes are whatever the index held, and refusing them
        // here would leave a store that can never be opened again; damage is the CRC's job.
        return src_.take(out.data(), out.size());
    }

    // The size probe comes first because it is silent, whereas the library's deserializer
    // reports malformed input on standard error; the serialization must fill its length.
    bool bitmap(Roaring& out) {
        uint64_t n;
        if (!count(n, 1)) return false;
        const size_t len = static_cast<size_t>(n);
        const char* p = src_.contiguous(len);
        if (p == nullptr || len == 0) return false;
        if (roaring_bitmap_portable_deserialize_size(p, len) != len) return false;
        roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(p, len);
        if (r == nullptr) return false;
        out = Roaring(r);
        return true;
    }

    bool shared_bitmap(SharedBitmap& out) {
        auto bm = std::make_shared<Roaring>();
        if (!bitmap(*bm)) return false;
        out = std::move(bm);
        return true;
    }

    template <class Map>
    bool bitmap_map(Map& m) {
        uint64_t n;
        if (!count(n, kMinBitmapEntry)) return false;
        m.clear();
        m.reserve(static_cast<size_t>(n));
        std::string key;
        for (uint64_t i = 0; i < n; ++i) {
            SharedBitmap bm;
            if (!str(key) || !shared_bitmap(bm)) return false;
            m.insert_or_assign(std::move(key), std::move(bm));
        }
        return true;
    }

    bool str_index(MetaStrIndex& m) {
        uint64_t n;
        if (!count(n, kMinStrIndexEntry)) return false;
        m.clear();
        m.reserve(static_cast<size_t>(n));
        std::string field;
        for (uint64_t i = 0; i < n; ++i) {
            ValueKeyMap keys;
            if (!str(field) || !bitmap_map(keys)) return false;
            m.insert_or_assign(std::move(field), std::move(keys));
        }
        return true;
    }

    // Refuses a slice count other than the index's own and a top bit it cannot have: either
    // would change answers if padded or truncated.
    bool num_index(NumericBsiIndex& idx) {
        uint64_t slices;
        if (!u64(slices) || slices != NumericBsiIndex::kSlices) return false;
        for (Roaring& s : idx.slices)
            if (!bitmap(s)) return false;
        if (!(bitmap(idx.existence) && u64(idx.min_key) && u64(idx.max_key) && u8(idx.max_bit) &&
              idx.max_bit < NumericBsiIndex::kSlices)) {
            return false;
        }
        idx.keep_slices_within_existence();
        return true;
    }

    bool num_map(MetaNumIndex& m) {
        uint64_t n;
        if (!count(n, kMinNumEntry)) return false;
        m.clear();
        m.reserve(static_cast<size_t>(n));
        std::string field;
        for (uint64_t i = 0; i < n; ++i) {
            auto idx = std::make_shared<NumericBsiIndex>();
            if (!str(field) || !num_index(*idx)) return false;
            m.insert_or_assign(std::move(field), std::move(idx));
        }
        return true;
    }

    // The older 32-bit numeric index, rebuilt into the current one.
    bool num_map_v1(MetaNumIndex& m) {
        uint64_t n;
        if (!count(n, kMinNumV1Entry)) return false;
        m.clear();
        m.reserve(static_cast<size_t>(n));
        std::string field;
        std::array<Roaring, kV1Slices> slices;
        Roaring existence;
        for (uint64_t i = 0; i < n; ++i) {
            if (!str(field)) return false;
            for (Roaring& s : slices)
                if (!bitmap(s)) return false;
            int32_t unused_a, unused_b;
            uint8_t unused_c;
            if (!bitmap(existence) || !i32(unused_a) || !i32(unused_b) || !u8(unused_c)) return false;
            m.insert_or_assign(std::move(field), std::make_shared<NumericBsiIndex>(convert_v1(slices, existence)));
        }
        return true;
    }

    bool id_map(absl::flat_hash_map<uint64_t, uint32_t>& m) {
        uint64_t n;
        if (!count(n, kIdEntryBytes)) return false;
        m.clear();
        m.reserve(static_cast<size_t>(n));
        char entry[kIdEntryBytes];
        for (uint64_t i = 0; i < n; ++i) {
            if (!src_.take(entry, kIdEntryBytes)) return false;
            uint64_t key;
            uint32_t id;
            std::memcpy(&key, entry, 8);
            std::memcpy(&id, entry + 8, 4);
            m.insert_or_assign(key, id);
        }
        return true;
    }

    template <class T>
    bool int_list(std::vector<T>& out) {
        uint64_t n;
        if (!count(n, sizeof(T))) return false;
        out.resize(static_cast<size_t>(n));
        return src_.take(out.data(), out.size() * sizeof(T));
    }

    bool tf_map(TfMap& m) {
        uint64_t n;
        if (!count(n, kMinTfEntry)) return false;
        m.clear();
        m.reserve(static_cast<size_t>(n));
        std::string term;
        for (uint64_t i = 0; i < n; ++i) {
            if (!str(term) || !int_list(counts_)) return false;
            TfList list;
            list.append(counts_);
            m.insert_or_assign(std::move(term), std::move(list));
        }
        return true;
    }

private:
    static NumericBsiIndex convert_v1(const std::array<Roaring, kV1Slices>& slices, const Roaring& existence) {
        NumericBsiIndex idx;
        for (const uint32_t doc : existence) {
            uint32_t key = 0;
            for (int b = 0; b < kV1Slices; ++b)
                if (slices[b].contains(doc)) key |= uint32_t{1} << b;
            // The 32-bit key was order-preserving over floats: non-negative values had the
            // sign bit set, negative ones every bit inverted.
            const uint32_t bits = (key & 0x80000000u) ? (key & 0x7fffffffu) : ~key;
            const float f = std::bit_cast<float>(bits);
            if (std::isnan(f)) continue;
            idx.insert(doc, static_cast<double>(f));
        }
        return idx;
    }

    Src& src_;
    uint64_t bound_;
    std::vector<uint16_t> counts_;
};

enum class Layout { V1, V2, V3, V4, Current };

// Decodes one layout; true only when it ends exactly at the end of the file.
template <class Src>
bool decode_layout(Src& src, Layout layout, SnapshotData& d) {
    Decoder<Src> in(src);
    if (!in.bitmap_map(d.body_postings) || !in.bitmap_map(d.title_postings) || !in.str_index(d.meta_str_index))
        return false;
    if (!(layout == Layout::V1 ? in.num_map_v1(d.meta_num_index) : in.num_map(d.meta_num_index))) return false;
    if (!in.bitmap(d.valid) || !in.bitmap(d.deleted) || !in.id_map(d.ext_to_int) || !in.int_list(d.doc_offsets) ||
        !in.u64(d.docs_end) || !in.u64(d.ids_end) || !in.u64(d.titles_end) || !in.u64(d.meta_end))
        return false;
    if (layout == Layout::V1 || layout == Layout::V2) return in.at_end();
    if (!in.int_list(d.doc_lengths)) return false;
    if (layout == Layout::V3) return in.at_end();
    if (!in.tf_map(d.body_tf) || !in.tf_map(d.title_tf)) return false;
    if (layout == Layout::V4) return in.at_end();
    return in.bitmap_map(d.unindexed_presence) && in.u32(d.meta_key_version) && in.at_end();
}

Result<std::string> read_whole(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    QV_ASSIGN_OR_RETURN(const uint64_t len, fd_len(fd.get()));
    std::string bytes(static_cast<size_t>(len), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

uint64_t max_snapshot_bytes() { return env_u64(env::MAX_SNAPSHOT_BYTES, kDefaultMaxSnapshotBytes); }

Status write_snapshot_file(const SnapshotView& v, const std::string& path, bool sync) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::os(errno);
    FileSink sink(fd.get());
    QV_TRY(encode_fields(sink, v, 17));
    return sync ? fsync_fd(fd.get()) : Status::ok();
}

namespace {

// Files at least this large get their CRC computed beside the decode.
constexpr uint64_t kCrcAsideBytes = uint64_t{8} << 20;

// CRC-32 of the first `len` bytes of `fd`, read with pread (the descriptor's offset is left to
// the decoder). False when the file ends early or a read fails.
bool crc_of_fd(int fd, uint64_t len, std::optional<uint32_t>& out) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kReadBufferBytes]);
    if (!buf) return false;
    uLong crc = ::crc32_z(0L, Z_NULL, 0);
    uint64_t at = 0;
    while (at < len) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBufferBytes, len - at));
        const ssize_t got = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        crc = crc_update(crc, buf.get(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    out = static_cast<uint32_t>(crc);
    return true;
}

}  // namespace

Result<std::optional<LoadedSnapshot>> read_snapshot_file(const std::string& path, bool want_crc) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::optional<LoadedSnapshot>();

    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return Error::os(errno);
        QV_ASSIGN_OR_RETURN(const uint64_t len, fd_len(fd.get()));
        const uint64_t limit = max_snapshot_bytes();
        if (len > limit) {
            return Error::io(ErrorKind::InvalidData,
                             kTooLargeFmt + std::to_string(len) + " bytes > " + std::to_string(limit) + " bytes");
        }
        // A large file's CRC is computed on a second thread, reading the same (cached) bytes
        // while this one decodes them: both passes take about as long as the other.
        const bool crc_aside = want_crc && len >= kCrcAsideBytes;
        std::optional<uint32_t> aside_crc;
        bool aside_ok = false;
        std::thread crc_thread;
        if (crc_aside) {
            try {
                crc_thread = std::thread([&, raw = fd.get()] { aside_ok = crc_of_fd(raw, len, aside_crc); });
            } catch (const std::system_error&) {
                // no thread to be had: the stream computes it below
            }
        }
        // Joined on every way out, an exception from the decode included.
        struct Joiner {
            std::thread& t;
            ~Joiner() {
                if (t.joinable()) t.join();
            }
        } joiner{crc_thread};
        StreamSource src(fd.get(), len, want_crc && !crc_thread.joinable());
        LoadedSnapshot out;
        const bool decoded = decode_layout(src, Layout::Current, out.data);
        if (crc_thread.joinable()) {
            crc_thread.join();
            if (decoded && !aside_ok) return Error::io(ErrorKind::Other, "snapshot.bin could not be read to its end");
            out.crc = aside_crc;
        } else if (want_crc) {
            out.crc = src.crc();
        }
        if (decoded) return std::optional<LoadedSnapshot>(std::move(out));
    }

    // Not the current layout (or not readable in one pass): the older layouts, from memory.
    QV_ASSIGN_OR_RETURN(const std::string bytes, read_whole(path));
    std::optional<uint32_t> crc;
    if (want_crc) crc = static_cast<uint32_t>(crc_update(::crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size()));
    for (const Layout layout : {Layout::V4, Layout::V3, Layout::V2, Layout::V1}) {
        MemorySource src(bytes);
        LoadedSnapshot out;
        if (!decode_layout(src, layout, out.data)) continue;
        // What the older layouts lack loads empty; their metadata keys are the untyped ones.
        out.data.meta_key_version = 0;
        out.crc = crc;
        return std::optional<LoadedSnapshot>(std::move(out));
    }
    return Error::io(ErrorKind::InvalidData, kNoLayoutMessage);
}

std::string encode_snapshot_v3(const SnapshotData& d) {
    const SnapshotView v = view_of(d);
    SizeSink size;
    (void)encode_fields(size, v, 13);
    std::string out;
    out.reserve(static_cast<size_t>(size.size));
    StringSink sink(out);
    (void)encode_fields(sink, v, 13);
    return out;
}

}  // namespace quelvarn
