// Stored payment requests read for their merchant's name: any bytes, truncated lengths and
// long-form lengths included, give an answer without reading past the request.
#include <test/fuzz/fuzz.h>

#include <qt/transactiondesc.h>

#include <QString>

#include <cassert>
#include <string>

FUZZ_TARGET(payment_request_merchant)
{
    // A heap copy of exactly the input's size, so that a read past it reaches no other bytes.
    const std::string request(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    QString merchant = QStringLiteral("untouched");
    const bool found = GetPaymentRequestMerchant(request, merchant);
    if (!found) {
        assert(merchant == QStringLiteral("untouched"));
        return;
    }
    // A name comes only from a request that names a certificate type and two common names.
    assert(request.find("x509+sha") != std::string::npos);
    const std::string cn{0x06, 0x03, 0x55, 0x04, 0x03};
    const size_t first = request.find(cn);
    assert(first != std::string::npos && request.find(cn, first + cn.size()) != std::string::npos);
    assert(size_t(merchant.toUtf8().size()) <= request.size() * 3);
}
