// Little-endian binary writer and reader shared by every on-disk format of the store
// (snapshot file, write-ahead log, sidecar files).
//
// All integers are fixed width and little-endian whatever the host; strings carry a u64 byte
// length in front; a bitmap is a u64 byte length followed by the Roaring portable
// serialization. The reader is the first line of defence against damaged or hostile files:
// every getter checks the remaining bytes before it touches or allocates anything, reports
// truncation by returning false, and leaves its position unchanged when it fails.
#pragma once

#include <roaring/roaring.hh>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelvarn {

class ByteWriter {
public:
    // Appends to `out`, which must outlive the writer; callers can keep building a larger
    // buffer (a log record after its header, a file after its magic).
    explicit ByteWriter(std::string& out) : out_(out) {}

    void put_u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void put_u32(uint32_t v) { put_le(v, 4); }
    void put_u64(uint64_t v) { put_le(v, 8); }
    void put_f64(double v) { put_u64(std::bit_cast<uint64_t>(v)); }
    void put_bytes(std::string_view b) { out_.append(b); }
    void put_str(std::string_view s) {
        put_u64(s.size());
        out_.append(s);
    }
    void put_bitmap(const Roaring& bm) {
        const size_t n = bm.getSizeInBytes(/*portable=*/true);
        put_u64(n);
        const size_t at = out_.size();
        out_.resize(at + n);
        bm.write(out_.data() + at, /*portable=*/true);
    }

    size_t size() const { return out_.size(); }

private:
    void put_le(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }

    std::string& out_;
};

class ByteReader {
public:
    // Reads from `in`, which must outlive the reader (it is usually a mapped file).
    explicit ByteReader(std::string_view in) : in_(in) {}

    bool get_u8(uint8_t& v) {
        uint64_t x;
        if (!get_le(x, 1)) return false;
        v = static_cast<uint8_t>(x);
        return true;
    }
    bool get_u32(uint32_t& v) {
        uint64_t x;
        if (!get_le(x, 4)) return false;
        v = static_cast<uint32_t>(x);
        return true;
    }
    bool get_u64(uint64_t& v) { return get_le(v, 8); }
    bool get_f64(double& v) {
        uint64_t x;
        if (!get_le(x, 8)) return false;
        v = std::bit_cast<double>(x);
        return true;
    }
    // A view into the input, not a copy.
    bool get_bytes(size_t n, std::string_view& out) {
        if (n > remaining()) return false;
        out = in_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    // The length is checked against the bytes actually present before anything is
    // allocated, so a damaged length can never ask for gigabytes.
    bool get_str(std::string& out) {
        const size_t start = pos_;
        uint64_t n;
        std::string_view body;
        if (!get_u64(n) || n > remaining() || !get_bytes(static_cast<size_t>(n), body)) {
            pos_ = start;
            return false;
        }
        out.assign(body);
        return true;
    }
    // Accepts the bitmap only when its serialization fills exactly the declared length:
    // a length that disagrees with the content means the surrounding record is damaged.
    // The size probe runs first because it is silent and cheap, whereas the library's
    // deserializer prints to standard error on every malformed input.
    bool get_bitmap(Roaring& out) {
        const size_t start = pos_;
        uint64_t n;
        if (!get_u64(n) || n > remaining()) {
            pos_ = start;
            return false;
        }
        const char* p = in_.data() + pos_;
        const size_t len = static_cast<size_t>(n);
        if (roaring_bitmap_portable_deserialize_size(p, len) != len) {
            pos_ = start;
            return false;
        }
        roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(p, len);
        if (r == nullptr) {
            pos_ = start;
            return false;
        }
        out = Roaring(r);  // takes ownership of r's containers and frees the shell
        pos_ += len;
        return true;
    }

    size_t remaining() const { return in_.size() - pos_; }
    size_t position() const { return pos_; }
    bool at_end() const { return pos_ == in_.size(); }

private:
    bool get_le(uint64_t& v, size_t width) {
        if (width > remaining()) return false;
        uint64_t x = 0;
        for (size_t i = 0; i < width; ++i)
            x |= static_cast<uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
        pos_ += width;
        v = x;
        return true;
    }

    std::string_view in_;
    size_t pos_ = 0;
};

}  // namespace quelvarn
