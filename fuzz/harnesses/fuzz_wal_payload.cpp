// WAL payload decoding: the v2 payload decoder (the entry must fill the payload exactly) and
// the legacy entry decoder (an entry at the front, the rest left over). Whatever decodes must
// survive a round trip through the encoder unchanged, since replay re-logs nothing but a
// writer must be able to log every entry replay accepts.
#include "fuzz_common.h"

#include "core/util/bytes.h"
#include "core/wal/wal_record.h"

using namespace quelvarn;

namespace {

void check_round_trip(const WalEntry& e, const char* which) {
    auto encoded = encode_wal_payload(wal_entry_ref(e));
    QV_FUZZ_CHECK(encoded.is_ok(), which);
    QV_FUZZ_CHECK(encoded.value().size() == wal_payload_size(wal_entry_ref(e)), "payload size differs from encoding");
    auto again = decode_wal_payload(encoded.value());
    QV_FUZZ_CHECK(again.is_ok(), "re-encoded payload does not decode");
    QV_FUZZ_CHECK(again.value() == e, "payload round trip changed the entry");
    auto record = encode_wal_record(wal_entry_ref(e));
    QV_FUZZ_CHECK(record.is_ok() && record.value().size() == encoded.value().size() + kWalRecordHeaderBytes,
                  "record is not header + payload");
    QV_FUZZ_CHECK(record.value().compare(kWalRecordHeaderBytes, std::string::npos, encoded.value()) == 0,
                  "record payload differs from the payload encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qvfuzz::as_text(data, size);

    auto payload = decode_wal_payload(in);
    if (payload.is_ok()) {
        check_round_trip(payload.value(), "an accepted v2 payload does not encode");
        // A payload that decodes whole is exactly its own encoding.
        auto encoded = encode_wal_payload(wal_entry_ref(payload.value()));
        QV_FUZZ_CHECK(encoded.value() == in, "accepted payload is not its entry's canonical encoding");
    }

    ByteReader reader(in);
    auto legacy = decode_wal_entry(reader);
    if (legacy.is_ok()) {
        QV_FUZZ_CHECK(reader.position() <= size, "reader ran past the input");
        check_round_trip(legacy.value(), "an accepted legacy entry does not encode");
        // The payload decoder accepts exactly the inputs the entry decoder consumes whole.
        QV_FUZZ_CHECK(payload.is_ok() == (reader.position() == size), "payload and entry decoders disagree");
    } else {
        QV_FUZZ_CHECK(!payload.is_ok(), "payload accepted where the entry decoder refused");
    }
    (void)wal_crc32(in);
    return 0;
}
