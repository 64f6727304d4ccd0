#ifndef VORLENT_TEST_QT_UTIL_RECEIVE_FIXTURE_H
#define VORLENT_TEST_QT_UTIL_RECEIVE_FIXTURE_H

#include <qt/optionsmodel.h>
#include <test/qt/util/wallet_fixture.h>

#include <cstdint>
#include <string>

namespace qt_test {

/** A stored payment request assembled byte by byte from the field table, independent of the
 *  model's own serialisation: little-endian integers, texts with a CompactSize length. */
struct StoredRequest {
    int32_t version{1};
    int64_t id{1};
    uint32_t created{1'600'000'000};
    int32_t recipient_version{1};
    std::string address{"abc"};
    std::string label;
    int64_t amount{0};
    std::string message;
    std::string payment_request;
    std::string merchant;
    std::string trailer; //!< bytes after the last field

    static void Int(std::string& out, uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    }
    static void Text(std::string& out, const std::string& s)
    {
        const uint64_t n = s.size();
        if (n < 253) {
            Int(out, n, 1);
        } else if (n <= 0xffff) {
            out.push_back(char(0xfd));
            Int(out, n, 2);
        } else {
            out.push_back(char(0xfe));
            Int(out, n, 4);
        }
        out += s;
    }
    std::string Bytes() const
    {
        std::string out;
        Int(out, uint32_t(version), 4);
        Int(out, uint64_t(id), 8);
        Int(out, created, 4);
        Int(out, uint32_t(recipient_version), 4);
        Text(out, address);
        Text(out, label);
        Int(out, uint64_t(amount), 8);
        Text(out, message);
        Text(out, payment_request);
        Text(out, merchant);
        return out + trailer;
    }
};

/** A fake wallet behind a wallet model whose client model has a real options model, as the
 *  receive page needs. */
struct ReceiveFixture : WalletFixture {
    OptionsModel options{node, GuiOptions{}};
    std::shared_ptr<FakeWalletState> state{loader.AddLoaded("recv")};
    std::unique_ptr<WalletModel> model;

    ReceiveFixture()
    {
        client = std::make_unique<ClientModel>(node, &options);
    }
    void Store(const StoredRequest& r) { state->receive_requests.push_back({DecodeDestination(r.address), std::to_string(r.id), r.Bytes()}); }
    WalletModel& Open()
    {
        model = Model(state);
        return *model;
    }
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_RECEIVE_FIXTURE_H
