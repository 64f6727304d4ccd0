// Payment URIs from outside (command line, a second instance, the open-URI dialog): reading
// never fails hard, and what a URI carries in its label, message and amount is written by
// formatVorlentURI so that it reads back the same.
#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/sendcoinsrecipient.h>

#include <QString>
#include <QUrl>

#include <cassert>

namespace {
void InitPaymentUri()
{
    SelectParams(ChainType::MAIN);
}
} // namespace

FUZZ_TARGET_INIT(payment_uri, InitPaymentUri)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(buffer.data()), int(buffer.size()));
    SendCoinsRecipient r;
    const bool ok = GUIUtil::parseVorlentURI(text, &r);
    assert(ok == GUIUtil::parseVorlentURI(QUrl(text, QUrl::TolerantMode), nullptr));
    if (!ok) return;
    assert(r.nVersion == 1 && !r.fSubtractFeeFromAmount && r.sPaymentRequest.empty() && r.authenticatedMerchant.isEmpty());

    const SendCoinsRecipient plain("1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", r.label, r.amount, r.message);
    SendCoinsRecipient back;
    assert(GUIUtil::parseVorlentURI(GUIUtil::formatVorlentURI(plain), &back));
    assert(back.address == plain.address);
    assert(back.label == plain.label);
    assert(back.message == plain.message);
    assert(back.amount == plain.amount);
}
