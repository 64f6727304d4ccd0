// Stored payment requests come from the wallet file: reading one either fails with the
// stream's error or gives a record whose fields write back to the bytes that were read.
#include <test/fuzz/fuzz.h>

#include <qt/recentrequeststablemodel.h>
#include <streams.h>

#include <QString>

#include <cassert>
#include <ios>
#include <string>

namespace {
bool RoundTrips(const std::string& text)
{
    return QString::fromStdString(text).toStdString() == text;
}
} // namespace

FUZZ_TARGET(recent_request)
{
    DataStream in{buffer};
    RecentRequestRecord rec;
    try {
        in >> rec;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const size_t consumed = buffer.size() - in.size();
    // The shortest record has every string empty: three integers, the recipient's version,
    // two one-byte lengths, the amount and three one-byte lengths.
    assert(consumed >= 4 + 8 + 4 + 4 + 1 + 1 + 8 + 1 + 1 + 1);

    DataStream out;
    out << rec;
    // Texts that are not UTF-8 are read with replacement characters; otherwise the record
    // writes back exactly the bytes it was read from.
    const std::string read(reinterpret_cast<const char*>(buffer.data()), consumed);
    std::string address, label, message, merchant;
    {
        DataStream texts{buffer};
        texts.ignore(20);
        std::string payment_request;
        int64_t amount;
        texts >> address >> label >> amount >> message >> payment_request >> merchant;
    }
    if (RoundTrips(address) && RoundTrips(label) && RoundTrips(message) && RoundTrips(merchant)) assert(out.str() == read);
    const std::string written = out.str();
    DataStream again{MakeByteSpan(written)};
    RecentRequestRecord back;
    again >> back;
    assert(again.empty());
    assert(back.id == rec.id && back.nVersion == rec.nVersion && back.recipient.nVersion == rec.recipient.nVersion);
    assert(back.recipient.address == rec.recipient.address && back.recipient.label == rec.recipient.label);
    assert(back.recipient.message == rec.recipient.message && back.recipient.amount == rec.recipient.amount);
    assert(back.recipient.sPaymentRequest == rec.recipient.sPaymentRequest);
    assert(back.recipient.authenticatedMerchant == rec.recipient.authenticatedMerchant);
    assert(back.date.toSecsSinceEpoch() == rec.date.toSecsSinceEpoch());
}
