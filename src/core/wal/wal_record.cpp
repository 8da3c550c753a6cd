// Encoding and decoding of write-ahead log records.
//
// The decoder is the first thing that touches bytes another process (or a crash) left
// behind, so every length is checked against the bytes actually present before anything is
// allocated, and every failure is an error value, never a crash.
#include "core/wal/wal_record.h"

#include <zlib.h>

#include <limits>
#include <utility>

#include "core/util/utf8.h"

namespace quelvarn {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t str_size(std::string_view s) { return sat_add(8, s.size()); }

Error invalid(std::string msg) { return Error::io(ErrorKind::InvalidData, std::move(msg)); }

// Every string of a record must read back as UTF-8, or replay would refuse a record we
// acknowledged. The write path only hands us text that came from Python strings, so this
// fails only for callers that bypass it.
Status check_utf8(std::string_view s, const char* field) {
    if (!utf8_valid(s)) return invalid(std::string("WAL entry ") + field + " is not valid UTF-8");
    return Status::ok();
}

Status check_utf8_fields(const WalEntryRef& e) {
    if (const auto* d = std::get_if<WalDeleteRef>(&e)) return check_utf8(d->id, "id");
    const auto& a = std::get<WalAddRef>(e);
    QV_TRY(check_utf8(a.id, "id"));
    QV_TRY(check_utf8(a.content, "content"));
    if (a.title) QV_TRY(check_utf8(*a.title, "title"));
    QV_TRY(check_utf8(a.metadata, "metadata"));
    if (a.skip_index) {
        for (const std::string& name : *a.skip_index) QV_TRY(check_utf8(name, "skip_index name"));
    }
    return Status::ok();
}

void encode_into(ByteWriter& w, const WalEntryRef& e) {
    if (const auto* d = std::get_if<WalDeleteRef>(&e)) {
        w.put_u32(kWalTagDelete);
        w.put_str(d->id);
        return;
    }
    const auto& a = std::get<WalAddRef>(e);
    w.put_u32(kWalTagAdd);
    w.put_str(a.id);
    w.put_str(a.content);
    w.put_u8(a.title ? 1 : 0);
    if (a.title) w.put_str(*a.title);
    w.put_str(a.metadata);
    w.put_u8(a.skip_index ? 1 : 0);
    if (a.skip_index) {
        w.put_u64(a.skip_index->size());
        for (const std::string& name : *a.skip_index) w.put_str(name);
    }
}

// Validates everything encoding can refuse and returns the payload size.
Result<uint64_t> checked_payload_size(const WalEntryRef& e) {
    const uint64_t n = wal_payload_size(e);
    if (n > std::numeric_limits<uint32_t>::max()) {
        return invalid("WAL entry of " + std::to_string(n) +
                       " bytes does not fit a log record (the limit is 4294967295 bytes)");
    }
    QV_TRY(check_utf8_fields(e));
    return n;
}

Result<std::string> get_string(ByteReader& in, const char* field) {
    uint64_t n;
    if (!in.get_u64(n)) return invalid(std::string("WAL entry truncated in the length of ") + field);
    std::string_view body;
    if (n > in.remaining() || !in.get_bytes(static_cast<size_t>(n), body)) {
        return invalid(std::string("WAL entry ") + field + " length " + std::to_string(n) + " exceeds the " +
                       std::to_string(in.remaining()) + " remaining bytes");
    }
    if (!utf8_valid(body)) return invalid(std::string("WAL entry ") + field + " is not valid UTF-8");
    return std::string(body);
}

Result<bool> get_option(ByteReader& in, const char* field) {
    uint8_t b;
    if (!in.get_u8(b)) return invalid(std::string("WAL entry truncated in the option byte of ") + field);
    if (b > 1) {
        return invalid(std::string("WAL entry option byte ") + std::to_string(b) + " of " + field +
                       " is neither 0 nor 1");
    }
    return b == 1;
}

}  // namespace

WalEntryRef wal_entry_ref(const WalEntry& e) {
    if (const auto* d = std::get_if<WalDelete>(&e)) return WalDeleteRef{d->id};
    const auto& a = std::get<WalAdd>(e);
    WalAddRef r{a.id, a.content, std::nullopt, a.metadata, std::nullopt};
    if (a.title) r.title = std::string_view(*a.title);
    if (a.skip_index) r.skip_index = std::span<const std::string>(*a.skip_index);
    return r;
}

uint64_t wal_payload_size(const WalEntryRef& e) {
    if (const auto* d = std::get_if<WalDeleteRef>(&e)) return sat_add(4, str_size(d->id));
    const auto& a = std::get<WalAddRef>(e);
    // tag + id + content + title option byte + metadata + skip_index option byte
    uint64_t n = 4;
    n = sat_add(n, str_size(a.id));
    n = sat_add(n, str_size(a.content));
    n = sat_add(n, 1);
    if (a.title) n = sat_add(n, str_size(*a.title));
    n = sat_add(n, str_size(a.metadata));
    n = sat_add(n, 1);
    if (a.skip_index) {
        n = sat_add(n, 8);
        for (const std::string& name : *a.skip_index) n = sat_add(n, str_size(name));
    }
    return n;
}

Result<std::string> encode_wal_payload(const WalEntryRef& e) {
    QV_ASSIGN_OR_RETURN(const uint64_t n, checked_payload_size(e));
    std::string out;
    out.reserve(static_cast<size_t>(n));
    ByteWriter w(out);
    encode_into(w, e);
    return out;
}

Result<size_t> wal_record_size(const WalEntryRef& e) {
    QV_ASSIGN_OR_RETURN(const uint64_t n, checked_payload_size(e));
    return kWalRecordHeaderBytes + static_cast<size_t>(n);
}

void append_wal_record(const WalEntryRef& e, std::string& out) {
    // The header is filled in once the payload (and so its CRC) exists.
    const size_t at = out.size();
    out.resize(at + kWalRecordHeaderBytes);
    ByteWriter w(out);
    encode_into(w, e);
    const size_t payload = out.size() - at - kWalRecordHeaderBytes;
    const uint32_t crc = wal_crc32(std::string_view(out).substr(at + kWalRecordHeaderBytes));
    std::string header;
    header.reserve(kWalRecordHeaderBytes);
    ByteWriter h(header);
    h.put_bytes(kWalRecordMagic);
    h.put_u32(static_cast<uint32_t>(payload));
    h.put_u32(crc);
    out.replace(at, kWalRecordHeaderBytes, header);
}

Result<std::string> encode_wal_record(const WalEntryRef& e) {
    QV_ASSIGN_OR_RETURN(const size_t n, wal_record_size(e));
    std::string out;
    out.reserve(n);  // one allocation
    append_wal_record(e, out);
    return out;
}

Result<WalEntry> decode_wal_entry(ByteReader& in) {
    uint32_t tag;
    if (!in.get_u32(tag)) return invalid("WAL entry truncated in its case tag");
    if (tag == kWalTagDelete) {
        QV_ASSIGN_OR_RETURN(std::string id, get_string(in, "id"));
        return WalEntry{WalDelete{std::move(id)}};
    }
    if (tag != kWalTagAdd) return invalid("WAL entry has unknown case tag " + std::to_string(tag));

    WalAdd a;
    QV_ASSIGN_OR_RETURN(a.id, get_string(in, "id"));
    QV_ASSIGN_OR_RETURN(a.content, get_string(in, "content"));
    QV_ASSIGN_OR_RETURN(const bool has_title, get_option(in, "title"));
    if (has_title) {
        QV_ASSIGN_OR_RETURN(a.title, get_string(in, "title"));
    }
    QV_ASSIGN_OR_RETURN(a.metadata, get_string(in, "metadata"));
    QV_ASSIGN_OR_RETURN(const bool has_skip, get_option(in, "skip_index"));
    if (has_skip) {
        uint64_t count;
        if (!in.get_u64(count)) return invalid("WAL entry truncated in the count of skip_index");
        // Each name takes at least its 8-byte length, so a count above that bound is damage;
        // checking it first keeps a damaged count from reserving gigabytes.
        if (count > in.remaining() / 8) {
            return invalid("WAL entry skip_index count " + std::to_string(count) + " exceeds the " +
                           std::to_string(in.remaining()) + " remaining bytes");
        }
        std::vector<std::string> names;
        names.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            QV_ASSIGN_OR_RETURN(std::string name, get_string(in, "skip_index name"));
            names.push_back(std::move(name));
        }
        a.skip_index = std::move(names);
    }
    return WalEntry{std::move(a)};
}

Result<WalEntry> decode_wal_payload(std::string_view payload) {
    ByteReader in(payload);
    QV_ASSIGN_OR_RETURN(WalEntry e, decode_wal_entry(in));
    if (!in.at_end()) {
        return invalid("WAL entry leaves " + std::to_string(in.remaining()) + " trailing bytes in a " +
                       std::to_string(payload.size()) + "-byte payload");
    }
    return e;
}

uint32_t wal_crc32(std::string_view bytes) {
    uLong crc = ::crc32_z(0L, Z_NULL, 0);
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    return static_cast<uint32_t>(crc);
}

}  // namespace quelvarn
