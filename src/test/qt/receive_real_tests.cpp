// The receive page over a real descriptor wallet of an in-process regtest node: requests stored
// in the wallet's SQLite file (read back with the sqlite3 tool and compared with bytes assembled
// here from the field table), kept across closing and reopening, and paid by another wallet.

#include <qt/receivecoinsdialog.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/vorlentamountfield.h>
#include <test/qt/util/real_pages.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/receive_fixture.h>
#include <util/strencodings.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

using namespace qt_test;

namespace {
//! The hex of a stored request's key: "destdata", the address and "rr" with the decimal id.
std::string RealReceiveKeyHex(const std::string& address, int64_t id)
{
    std::string key;
    StoredRequest::Text(key, "destdata");
    StoredRequest::Text(key, address);
    StoredRequest::Text(key, "rr" + std::to_string(id));
    return HexStr(key);
}

//! The kind of address a text decodes to on this chain ("" when none).
std::string RealReceiveKind(const QString& address)
{
    const CTxDestination dest{DecodeDestination(address.toStdString())};
    if (std::holds_alternative<PKHash>(dest)) return "pkh";
    if (std::holds_alternative<ScriptHash>(dest)) return "sh";
    if (std::holds_alternative<WitnessV0KeyHash>(dest)) return "wpkh";
    if (std::holds_alternative<WitnessV1Taproot>(dest)) return "tr";
    return "";
}

//! The witness version of a segwit address text (-1 when it is not one of this chain).
int RealReceiveWitnessVersion(const QString& address)
{
    const auto dec = bech32::Decode(address.toStdString());
    if (dec.encoding == bech32::Encoding::NONE || dec.hrp != Params().Bech32HRP() || dec.data.empty()) return -1;
    const bool v0 = dec.data[0] == 0;
    if (v0 != (dec.encoding == bech32::Encoding::BECH32)) return -1;
    return dec.data[0];
}

//! The version bytes of a base58 address text, as the chain's prefix names them.
std::string RealReceiveBase58Kind(const QString& address)
{
    std::vector<unsigned char> data;
    if (!DecodeBase58Check(address.toStdString(), data, 21) || data.size() != 21) return "";
    if (std::vector<unsigned char>(data.begin(), data.begin() + 1) == Params().Base58Prefix(CChainParams::PUBKEY_ADDRESS)) return "pubkey";
    if (std::vector<unsigned char>(data.begin(), data.begin() + 1) == Params().Base58Prefix(CChainParams::SCRIPT_ADDRESS)) return "script";
    return "";
}
/** A receive page over the real wallet's model, shown. */
struct RealReceivePage {
    std::unique_ptr<ReceiveCoinsDialog> page;
    explicit RealReceivePage(WalletModel* model)
    {
        QSettings().remove("RecentRequestsViewHeaderState");
        page = std::make_unique<ReceiveCoinsDialog>(nullptr);
        page->setModel(model);
        page->show();
    }
    ~RealReceivePage()
    {
        for (ReceiveRequestDialog* w : page->findChildren<ReceiveRequestDialog*>()) delete w;
    }
    template <typename T>
    T* Child(const char* name)
    {
        return page->findChild<T*>(name);
    }
    QList<ReceiveRequestDialog*> Windows() { return page->findChildren<ReceiveRequestDialog*>(); }
    //! The form filled in for a request of the type.
    void Fill(OutputType type, const QString& label, CAmount amount, const QString& message)
    {
        auto* types = Child<QComboBox>("addressType");
        types->setCurrentIndex(types->findData(int(type)));
        Child<QLineEdit>("reqLabel")->setText(label);
        if (amount) Child<VorlentAmountField>("reqAmount")->setValue(amount);
        Child<QLineEdit>("reqMessage")->setText(message);
    }
    bool FormEmpty()
    {
        bool ok = false;
        Child<VorlentAmountField>("reqAmount")->value(&ok);
        return Child<QLineEdit>("reqLabel")->text().isEmpty() && Child<QLineEdit>("reqMessage")->text().isEmpty() && !ok;
    }
    //! A request of the type through the form and the receive button.
    void Request(OutputType type, const QString& label, CAmount amount, const QString& message)
    {
        Fill(type, label, amount, message);
        Child<QPushButton>("receiveButton")->click();
    }
};

struct RealRequestSeen {
    QString address, label, message;
    CAmount amount;
    int64_t id;
    qint64 created;
};
} // namespace

TEST(ReceiveRealWallet, RequestsAreStoredInTheFileAndComeBackNewestFirst)
{
    RealWallets real;
    WalletModel* model{real.Create("recv")};
    ASSERT_TRUE(model);
    struct Case {
        OutputType type;
        std::string kind;
        QString label;
        CAmount amount;
        QString message;
    };
    const Case cases[] = {
        {OutputType::LEGACY, "pkh", "rent", 150'000'000, "March"},
        {OutputType::P2SH_SEGWIT, "sh", "", 0, ""},
        {OutputType::BECH32, "wpkh", "Кира & co", 1, "a=b #1"},
        {OutputType::BECH32M, "tr", "taproot", 2'100'000'000'000'000, ""},
    };
    std::vector<RealRequestSeen> seen;
    {
        RealReceivePage p{model};
        ASSERT_EQ(p.Child<QComboBox>("addressType")->count(), 4); // descriptor wallets have taproot
        EXPECT_TRUE(p.Child<QPushButton>("receiveButton")->isEnabled());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.kind);
            p.Fill(c.type, c.label, c.amount, c.message);
            const int windows = p.Windows().size();
            // Enter in a field of the form presses the default button.
            QTest::keyClick(p.Child<QLineEdit>("reqMessage"), Qt::Key_Return);
            ASSERT_EQ(p.Windows().size(), windows + 1);
            EXPECT_TRUE(p.FormEmpty());
            const RecentRequestRecord& rec = model->getRecentRequestsTableModel()->record(0);
            const QString address{rec.recipient.address};
            EXPECT_EQ(RealReceiveKind(address), c.kind) << address.toStdString();
            // The text's own encoding, decoded apart from the wallet's decoder.
            EXPECT_EQ(RealReceiveWitnessVersion(address), c.kind == "wpkh" ? 0 : c.kind == "tr" ? 1 : -1) << address.toStdString();
            EXPECT_EQ(RealReceiveBase58Kind(address), c.kind == "pkh" ? "pubkey" : c.kind == "sh" ? "script" : "") << address.toStdString();
            if (c.kind == "wpkh" || c.kind == "tr") EXPECT_TRUE(address.startsWith(QString::fromStdString(Params().Bech32HRP() + "1")));
            EXPECT_EQ(rec.recipient.label, c.label);
            EXPECT_EQ(rec.recipient.amount, c.amount);
            EXPECT_EQ(rec.recipient.message, c.message);
            EXPECT_EQ(model->getAddressTableModel()->labelForAddress(address), c.label);
            EXPECT_EQ(p.Windows().back()->windowTitle(), "Request payment to " + (c.label.isEmpty() ? address : c.label));
            seen.push_back({rec.recipient.address, c.label, c.message, c.amount, rec.id, rec.date.toSecsSinceEpoch()});

            // The wallet's own view of the address: in its book for receiving, under the label.
            const UniValue by_label{real.rpc().CallWallet("recv", "getaddressesbylabel", walletrpc_test::JsonArgs(c.label.toStdString()))};
            const UniValue& entry{by_label[rec.recipient.address.toStdString()]};
            ASSERT_TRUE(entry.isObject()) << by_label.write();
            EXPECT_EQ(entry["purpose"].get_str(), "receive");
        }
        EXPECT_EQ(model->getRecentRequestsTableModel()->rowCount({}), 4);
        Screenshot(*p.page, "receive_page");

        // Escape only clears the form; the page stays.
        p.Fill(OutputType::BECH32, "half typed", 5, "note");
        QTest::keyClick(p.Child<QLineEdit>("reqLabel"), Qt::Key_Escape);
        EXPECT_TRUE(p.FormEmpty());
        EXPECT_TRUE(p.page->isVisible());
        EXPECT_EQ(model->getRecentRequestsTableModel()->rowCount({}), 4);
    }

    // The file holds each request as the field table lays it out, under its address and id.
    for (const RealRequestSeen& s : seen) {
        SCOPED_TRACE(s.address.toStdString());
        StoredRequest expected;
        expected.id = s.id;
        expected.created = static_cast<uint32_t>(s.created);
        expected.address = s.address.toStdString();
        expected.label = s.label.toStdString();
        expected.amount = s.amount;
        expected.message = s.message.toStdString();
        std::string value;
        StoredRequest::Text(value, expected.Bytes());
        const std::string stored{real.Sql("recv", "SELECT hex(value) FROM main WHERE hex(key) = '" + ToUpper(RealReceiveKeyHex(expected.address, s.id)) + "';")};
        EXPECT_EQ(stored, ToUpper(HexStr(value)) + "\n");
    }
    const std::vector<int64_t> ids{seen[0].id, seen[1].id, seen[2].id, seen[3].id};
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));

    // Closed and opened again: the same requests, newest first.
    ASSERT_TRUE(real.Close(model));
    model = real.Open("recv");
    ASSERT_TRUE(model);
    RealReceivePage p{model};
    RecentRequestsTableModel& requests = *model->getRecentRequestsTableModel();
    ASSERT_EQ(requests.rowCount({}), 4);
    for (int row = 0; row < 4; ++row) {
        const RealRequestSeen& s = seen[3 - row];
        const RecentRequestRecord& rec = requests.record(row);
        EXPECT_EQ(rec.id, s.id);
        EXPECT_EQ(rec.date.toSecsSinceEpoch(), s.created);
        EXPECT_EQ(rec.recipient.address, s.address);
        EXPECT_EQ(rec.recipient.label, s.label);
        EXPECT_EQ(rec.recipient.message, s.message);
        EXPECT_EQ(rec.recipient.amount, s.amount);
    }
    // The next request continues after the highest stored id.
    p.Request(OutputType::BECH32, "after", 5, "");
    EXPECT_EQ(requests.record(0).id, 5);
}

TEST(ReceiveRealWallet, APaymentToTheRequestShowsUnderItsLabel)
{
    RealWallets real{{.args = {{"-fallbackfee", "0.0002"}}}};
    WalletModel* payee{real.Create("shop")};
    WalletModel* payer{real.Create("customer")};
    ASSERT_TRUE(payee && payer);
    real.rpc().MineTo("customer", 101);

    RealReceivePage p{payee};
    p.Request(OutputType::BECH32, "Invoice 7", 123'456'789, "two chairs");
    const RecentRequestRecord request = payee->getRecentRequestsTableModel()->record(0);
    const QString uri{GUIUtil::formatVorlentURI(request.recipient)};

    // The other wallet pays what the URI asks.
    SendCoinsRecipient asked;
    ASSERT_TRUE(GUIUtil::parseVorlentURI(uri, &asked)) << uri.toStdString();
    // A bech32 address goes into the URI in upper case (a smaller QR code); the same address.
    EXPECT_EQ(asked.address.toLower(), request.recipient.address);
    EXPECT_EQ(asked.amount, 123'456'789);
    const UniValue error{real.rpc().Error("sendtoaddress", walletrpc_test::JsonArgs(asked.address.toStdString(), ValueFromAmount(asked.amount)),
                                          walletrpc_test::WalletUri("customer"))};
    ASSERT_TRUE(error.isNull()) << error.write();
    RealPagesMinePool(real.rpc());
    QCoreApplication::processEvents();

    // The history row of the payment carries the request's label.
    TransactionTableModel& history = *payee->getTransactionTableModel();
    ASSERT_TRUE(RunUntil([&] { return history.rowCount({}) == 1; }));
    const QModelIndex row{history.index(0, TransactionTableModel::AddressColumn)};
    EXPECT_EQ(row.data(TransactionTableModel::LabelRole).toString(), "Invoice 7");
    EXPECT_EQ(row.data(TransactionTableModel::AddressRole).toString(), request.recipient.address);
    EXPECT_EQ(row.data(TransactionTableModel::AmountRole).toLongLong(), 123'456'789);
    EXPECT_EQ(row.data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Confirming);
    // The page still lists the request; the balance poll shows the amount.
    EXPECT_EQ(payee->getRecentRequestsTableModel()->rowCount({}), 1);
    payee->pollBalanceChanged();
    EXPECT_EQ(payee->getCachedBalance().trusted, 123'456'789);
}

TEST(ReceiveRealWallet, VerifyShowsTheAddressOnTheSigningDevice)
{
    RealPagesDevice device;
    RealWallets real{{.args = {{"-signer", device.script.command()}}}};
    device.Setup();
    WalletModel* model{real.Create("device", "", REAL_PAGES_DEVICE_FLAGS)};
    ASSERT_TRUE(model);
    ASSERT_TRUE(model->wallet().hasExternalSigner());
    RealReceivePage p{model};
    p.Request(OutputType::BECH32, "on the device", 0, "");
    const QList<ReceiveRequestDialog*> windows{p.page->findChildren<ReceiveRequestDialog*>()};
    ASSERT_EQ(windows.size(), 1);
    const QString address{model->getRecentRequestsTableModel()->record(0).recipient.address};
    // The wallet's first receiving address is the device's, derived here from its master key.
    EXPECT_EQ(address.toStdString(), device.Address(0));
    auto* verify = windows[0]->findChild<QPushButton*>("btnVerify");
    ASSERT_TRUE(verify);
    EXPECT_FALSE(verify->isHidden());

    // The device echoes the address: no box; its command line names the address's key.
    device.script.Reply("displayaddress", "{\"address\": \"" + address.toStdString() + "\"}");
    auto boxes = std::make_shared<std::vector<Box>>();
    verify->click();
    EXPECT_TRUE(boxes->empty());
    const std::string call{device.script.Calls().back()};
    const CPubKey key{device.Derive({0x80000054u, 0x80000001u, 0x80000000u, 0, 0}).key.GetPubKey()};
    EXPECT_NE(call.find("\"displayaddress\", \"--desc\", \"wpkh([" + device.fingerprint + "/84h/1h/0h/0/0]" + HexStr(key) + ")"), std::string::npos) << call;

    // The device refuses: one warning box with its reason.
    device.script.Reply("displayaddress", R"({"error": "no screen"})");
    AnswerBoxes(boxes, {"OK"});
    verify->click();
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ((*boxes)[0].title, "Signer error");
    EXPECT_EQ((*boxes)[0].text, "Signer returned error: no screen");
    EXPECT_EQ((*boxes)[0].icon, QMessageBox::Warning);
}

TEST(ReceiveRealWallet, WalletsThatCannotGiveTheAddressStoreNothing)
{
    RealPagesDevice device;
    RealWallets real{{.args = {{"-signer", device.script.command()}}}};
    device.Setup();

    // No keys at all: no request can be made.
    WalletModel* blank{real.Create("blank", "", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(blank);
    {
        RealReceivePage p{blank};
        EXPECT_FALSE(p.Child<QPushButton>("receiveButton")->isEnabled());
    }

    struct Case {
        const char* what;
        WalletModel* model;
        OutputType type;
        QString box;
    };
    WalletModel* locked{real.Create("locked", "secret words")};
    WalletModel* on_device{real.Create("device", "", REAL_PAGES_DEVICE_FLAGS)};
    ASSERT_TRUE(locked && on_device);
    ASSERT_EQ(locked->getEncryptionStatus(), WalletModel::Locked);
    // A locked descriptor wallet hands out addresses from its derived key pool: no unlock asked.
    {
        RealReceivePage p{locked};
        QSignalSpy unlock_asked(locked, &WalletModel::requireUnlock);
        p.Request(OutputType::BECH32, "while locked", 0, "");
        EXPECT_EQ(unlock_asked.size(), 0);
        EXPECT_EQ(locked->getRecentRequestsTableModel()->rowCount({}), 1);
        EXPECT_EQ(locked->getEncryptionStatus(), WalletModel::Locked);
    }
    const Case cases[] = {
        {"no key chain of that type", on_device, OutputType::LEGACY, "Could not generate new legacy address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RealReceivePage p{c.model};
        p.page->setWindowTitle("Receive");
        // The device gave native segwit descriptors only: no taproot choice.
        EXPECT_EQ(p.Child<QComboBox>("addressType")->count(), 3);
        auto boxes = std::make_shared<std::vector<Box>>();
        AnswerBoxes(boxes, {"OK"});
        p.Request(c.type, "never stored", 5, "note");
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ((*boxes)[0].text, c.box);
        EXPECT_EQ((*boxes)[0].title, "Receive");
        EXPECT_EQ((*boxes)[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(p.FormEmpty());
        EXPECT_TRUE(p.Windows().isEmpty());
        EXPECT_EQ(c.model->getRecentRequestsTableModel()->rowCount({}), 0);
        EXPECT_TRUE(c.model->wallet().getAddressReceiveRequests().empty());
        const std::string name{c.model->getWalletName().toStdString()};
        EXPECT_EQ(real.Sql(name, "SELECT count(*) FROM main WHERE hex(key) LIKE '%" + ToUpper(HexStr(std::string{"never stored"})) + "%';"), "0\n");
    }
}
