// The byte layout of one write-ahead log record and of the logged change inside it.
//
// wal.bin has no header: it is records back to back. A record is the magic "QWR2", the
// payload length N (u32), the CRC-32 of the payload (u32) and N payload bytes, all
// little-endian. The payload is one encoded WalEntry: a u32 case tag (0 = Add, 1 = Delete),
// strings as u64 length + UTF-8, optional values behind a 0/1 byte, lists behind a u64
// count. The header is not covered by the CRC; the length lets a reader tell a torn tail
// from a complete record, the CRC tells a complete record from a damaged one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace quelvarn {

inline constexpr std::string_view kWalRecordMagic = "QWR2";
// Magic + length + CRC.
inline constexpr size_t kWalRecordHeaderBytes = 12;
inline constexpr uint32_t kWalTagAdd = 0;
inline constexpr uint32_t kWalTagDelete = 1;

// Owned form of a logged change, used by deletes and by replay.
struct WalAdd {
    std::string id;
    std::string content;
    std::optional<std::string> title;
    // The metadata JSON the write path stored ("{}" when the caller gave none).
    std::string metadata;
    // Absent is not the same as empty: absent means the caller named no fields at all.
    std::optional<std::vector<std::string>> skip_index;
    bool operator==(const WalAdd&) const = default;
};

struct WalDelete {
    std::string id;
    bool operator==(const WalDelete&) const = default;
};

using WalEntry = std::variant<WalAdd, WalDelete>;

// Borrowed form with the same cases, so an add can be logged without copying its content.
// Encodes to exactly the bytes of the equivalent WalEntry.
struct WalAddRef {
    std::string_view id;
    std::string_view content;
    std::optional<std::string_view> title;
    std::string_view metadata;
    std::optional<std::span<const std::string>> skip_index;
};

struct WalDeleteRef {
    std::string_view id;
};

using WalEntryRef = std::variant<WalAddRef, WalDeleteRef>;

// A view of an owned entry; valid while `e` is alive and unchanged.
WalEntryRef wal_entry_ref(const WalEntry& e);

// Exact number of payload bytes `e` encodes to (saturating; never reached in practice).
uint64_t wal_payload_size(const WalEntryRef& e);

// The payload bytes of `e`, in one allocation of exactly wal_payload_size(e) bytes. Fails
// with InvalidData when a string is not UTF-8 (replay would refuse the record, so it must
// never be acknowledged) or the payload is too large for the u32 length field.
Result<std::string> encode_wal_payload(const WalEntryRef& e);

// A whole record (header + payload) ready to append, N + 12 bytes in one allocation.
// Fails like encode_wal_payload.
Result<std::string> encode_wal_record(const WalEntryRef& e);

// The size of `e`'s whole record, checked as encode_wal_payload checks it; then the record
// appended to `out` (the log writer's buffer: no record of its own is built).
Result<size_t> wal_record_size(const WalEntryRef& e);
void append_wal_record(const WalEntryRef& e, std::string& out);

// Decodes one entry starting at the reader's position and leaves the reader right after
// it; trailing bytes are the caller's business. This is what a reader of legacy records
// (bare entries without a header) needs. On failure the error is InvalidData with a short
// description and the reader's position is unspecified.
Result<WalEntry> decode_wal_entry(ByteReader& in);

// Decodes a v2 payload, which is valid only when the entry fills it exactly.
Result<WalEntry> decode_wal_payload(std::string_view payload);

// IEEE CRC-32 of `bytes`.
uint32_t wal_crc32(std::string_view bytes);

}  // namespace quelvarn
