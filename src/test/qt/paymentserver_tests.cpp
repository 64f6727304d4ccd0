// The payment server over real local sockets: hand-overs from a Python client speaking the
// wire form byte by byte, from a second instance's static calls, and the messages of each
// kind of string.
#include <qt/paymentserver.h>

#include <addresstype.h>
#include <common/args.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <test/qt/util/qt_test_env.h>
#include <test/util/tempdir.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// The client side of a hand-over, written from the wire form: "uri TEXT" sends it, "odd"
// sends a count of 3 and three bytes, "stall" sends two bytes and reports whether the
// server hangs up (it prints "closed") before its own long limit.
const char* const PAYSRV_CLIENT = R"PY(
import socket, struct, sys
path, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
if mode == "uri":
    data = sys.argv[3].encode("utf-16-be")
    s.sendall(struct.pack(">I", len(data)) + data)
elif mode == "odd":
    s.sendall(struct.pack(">I", 3) + b"abc")
elif mode == "stall":
    s.sendall(b"\x00\x00")
    s.settimeout(60)
    try:
        print("closed" if s.recv(16) == b"" else "data")
    except socket.timeout:
        print("timeout")
    except ConnectionResetError:
        print("closed")
s.close()
)PY";

// The first instance's side, written from the wire form: takes COUNT hand-overs on the
// socket and prints each string it decodes, one a line.
const char* const PAYSRV_LISTENER = R"PY(
import os, socket, struct, sys
path, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
# The name appears only once it listens: a connect between bind and listen is refused.
s.bind(path + ".new")
s.listen(8)
os.rename(path + ".new", path)
s.settimeout(60)
for _ in range(count):
    c, _ = s.accept()
    data = b""
    while True:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    n = struct.unpack(">I", data[:4])[0]
    assert n == len(data) - 4, (n, len(data))
    print(data[4:].decode("utf-16-be"))
    c.close()
)PY";

//! Qt's string hash with seed 0, in Python from its definition.
const char* const PAYSRV_HASH = R"PY(
import sys
text = sys.argv[1]
units = text.encode("utf-16-le")
h = 0
for i in range(0, len(units), 2):
    h = (h * 31 + int.from_bytes(units[i:i+2], "little")) % 2**32
print("VorlentQt%d" % h)
)PY";

std::string RunPaysrvPython(const char* script, const QStringList& args)
{
    QProcess p;
    p.start(VK_PYTHON3, QStringList{"-c", script} + args);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().trimmed().toStdString();
}

QString PaysrvAddress()
{
    return QString::fromStdString(EncodeDestination(WitnessV0KeyHash(uint160(std::vector<unsigned char>(20, 0x5a)))));
}

/** A data directory of its own for the server's name, restored afterwards. */
class PaymentServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qRegisterMetaType<SendCoinsRecipient>("SendCoinsRecipient");
        gArgs.ForceSetArg("-datadir", fs::PathToString(m_dir.path()));
        gArgs.ClearPathCache();
    }
    void TearDown() override
    {
        gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("datadir"); });
        gArgs.ClearPathCache();
        PaymentServer::s_handover_wait = std::chrono::milliseconds{30000};
    }
    //! The data directory start-up would hand the server: gArgs' as it stands.
    static fs::path DataDir() { return gArgs.GetDataDir(/*net_specific=*/true); }
    QString SocketPath() const { return QDir::tempPath() + "/" + PaymentServer::localServerName(DataDir()); }

    //! Runs the Python client while the event loop serves the connection.
    std::string Hand(const QStringList& args)
    {
        QProcess p;
        p.start(VK_PYTHON3, QStringList{"-c", PAYSRV_CLIENT, SocketPath()} + args);
        EXPECT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput().trimmed().toStdString();
    }

    test_util::TempDir m_dir;
};

struct PaysrvMessage {
    QString title;
    QString text;
    unsigned int style;
    bool operator==(const PaysrvMessage&) const = default;
};

std::vector<PaysrvMessage> Messages(const QSignalSpy& spy)
{
    std::vector<PaysrvMessage> out;
    for (const auto& args : spy) out.push_back({args[0].toString(), args[1].toString(), args[2].toUInt()});
    return out;
}

TEST_F(PaymentServerTest, ServerNameIsQtsHashOfTheDataDirectory)
{
    const QString first = PaymentServer::localServerName(DataDir());
    const QString dir = GUIUtil::PathToQString(gArgs.GetDataDir(true));
    EXPECT_EQ(first.toStdString(), RunPaysrvPython(PAYSRV_HASH, {dir}));
    EXPECT_EQ(first, "VorlentQt" + QString::number(qHash(dir, 0)));
    // A directory with characters beyond Latin-1 hashes its UTF-16 units.
    test_util::TempDir other;
    const fs::path named = other.path() / fs::PathFromString("d\xc3\xa9j\xc3\xa0-\xe2\x82\xac");
    fs::create_directories(named);
    gArgs.ForceSetArg("-datadir", fs::PathToString(named));
    gArgs.ClearPathCache();
    const QString second = PaymentServer::localServerName(DataDir());
    EXPECT_NE(first, second);
    EXPECT_EQ(second.toStdString(), RunPaysrvPython(PAYSRV_HASH, {GUIUtil::PathToQString(gArgs.GetDataDir(true))}));
}

TEST_F(PaymentServerTest, WireFormFromAPythonClient)
{
    PaymentServer server(nullptr, DataDir(), true);
    server.uiReady();
    QSignalSpy requests(&server, &PaymentServer::receivedPaymentRequest);
    QSignalSpy messages(&server, &PaymentServer::message);
    const QString uri = "vorlent-kiv:" + PaysrvAddress() + "?amount=1.5&label=K%C3%A4se";
    Hand({"uri", uri});
    ASSERT_TRUE(QTest::qWaitFor([&] { return requests.count() == 1; }, 30000));
    const auto recipient = requests[0][0].value<SendCoinsRecipient>();
    EXPECT_EQ(recipient.address, PaysrvAddress());
    EXPECT_EQ(recipient.amount, 150'000'000);
    EXPECT_EQ(recipient.label, QString::fromUtf8("K\xc3\xa4se"));
    EXPECT_EQ(messages.count(), 0);

    // An odd count reads as an empty string: nothing at all.
    Hand({"odd"});
    QCoreApplication::processEvents();
    EXPECT_EQ(requests.count(), 1);
    EXPECT_EQ(messages.count(), 0);
}

TEST_F(PaymentServerTest, StalledSenderIsDroppedAfterOneWait)
{
    PaymentServer::s_handover_wait = std::chrono::milliseconds{300};
    PaymentServer server(nullptr, DataDir(), true);
    server.uiReady();
    QSignalSpy requests(&server, &PaymentServer::receivedPaymentRequest);
    QSignalSpy messages(&server, &PaymentServer::message);
    EXPECT_EQ(Hand({"stall"}), "closed");
    EXPECT_EQ(messages.count(), 0);
    // The server still takes the next hand-over.
    Hand({"uri", "vorlent-kiv:" + PaysrvAddress()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return requests.count() == 1; }, 30000));
    EXPECT_EQ(requests[0][0].value<SendCoinsRecipient>().address, PaysrvAddress());
}

TEST_F(PaymentServerTest, StringsAndTheirMessages)
{
    const QString vip70 = "Cannot process payment request because VIP70 is not supported.\n"
                          "Due to widespread security flaws in VIP70 it's strongly recommended that any merchant instructions to switch wallets be ignored.\n"
                          "If you are receiving this error you should request the merchant provide a VIP21 compatible URI.";
    std::string decode_error;
    DecodeDestination("notanaddress", decode_error);
    ASSERT_FALSE(decode_error.empty());
    const QString bad_address_error = QString::fromStdString(decode_error);
    const fs::path request_file = m_dir.path() / "request.bin";
    test_util::WriteText(request_file, "x");
    const QString existing = GUIUtil::PathToQString(request_file);
    const QString missing = GUIUtil::PathToQString(m_dir.path() / "absent.bin");
    constexpr unsigned int warn{1}, error{0x10000402};
    struct Case {
        QString s;
        int requests;
        std::vector<PaysrvMessage> messages;
    } cases[] = {
        {"vorlent-kiv:" + PaysrvAddress(), 1, {}},
        {"VORLENT-KIV:" + PaysrvAddress(), 1, {}},
        {"vorlent-kiv://" + PaysrvAddress(), 0, {{"URI handling", "'vorlent-kiv://' is not a valid URI. Use 'vorlent-kiv:' instead.", error}}},
        {"vorlent-kiv:" + PaysrvAddress() + "?amount=1.5x", 0,
         {{"URI handling", "URI cannot be parsed! This can be caused by an invalid Vorlent address or malformed URI parameters.", warn}}},
        {"vorlent-kiv:notanaddress", 0, {{"URI handling", bad_address_error, error}}},
        {"vorlent-kiv:notanaddress?r=https%3A%2F%2Fexample.invalid%2Fx", 0,
         {{"URI handling", vip70, warn}, {"URI handling", bad_address_error, error}}},
        // A URI is never taken for a file, whatever exists.
        {existing, 0, {{"Payment request file handling", vip70, warn}}},
        {missing, 0, {}},
        {"", 0, {}},
    };
    PaymentServer server(nullptr, DataDir(), false);
    server.uiReady();
    for (const auto& c : cases) {
        QSignalSpy requests(&server, &PaymentServer::receivedPaymentRequest);
        QSignalSpy messages(&server, &PaymentServer::message);
        server.handleURIOrFile(c.s);
        EXPECT_EQ(requests.count(), c.requests) << c.s.toStdString();
        EXPECT_EQ(Messages(messages), c.messages) << c.s.toStdString();
    }
}

TEST_F(PaymentServerTest, DefersUntilReadyAndTakesFileOpenEvents)
{
    QObject parent;
    auto* server = new PaymentServer(&parent, DataDir(), false);
    QSignalSpy requests(server, &PaymentServer::receivedPaymentRequest);
    QSignalSpy messages(server, &PaymentServer::message);
    const QString uri = "vorlent-kiv:" + PaysrvAddress();
    server->handleURIOrFile(uri);
    server->handleURIOrFile(uri);
    // The desktop's open requests reach the parent; the filter takes them whole.
    QCoreApplication::postEvent(&parent, new QFileOpenEvent(QUrl(uri + "?amount=2")));
    QCoreApplication::postEvent(&parent, new QFileOpenEvent(QString("vorlent-kiv:" + PaysrvAddress() + "?amount=3")));
    QCoreApplication::processEvents();
    EXPECT_EQ(requests.count(), 0);
    EXPECT_EQ(messages.count(), 0);
    server->uiReady();
    std::vector<CAmount> amounts;
    for (const auto& args : requests) amounts.push_back(args[0].value<SendCoinsRecipient>().amount);
    std::sort(amounts.begin(), amounts.end());
    // The repeated URI once; both event forms.
    EXPECT_EQ(amounts, (std::vector<CAmount>{0, 200'000'000, 300'000'000}));
    // Live now: each string at once, and nothing saved is handled twice.
    requests.clear();
    server->handleURIOrFile(uri);
    EXPECT_EQ(requests.count(), 1);
    server->uiReady();
    EXPECT_EQ(requests.count(), 1);
}

TEST_F(PaymentServerTest, SecondInstanceHandsItsCommandLineOver)
{
    const QString a = "vorlent-kiv:" + PaysrvAddress() + "?amount=1";
    const QString b = "VORLENT-KIV:" + PaysrvAddress() + "?amount=2&label=%C3%A9";
    std::vector<std::string> argv_text{"vorlentkiv-qt", "-min", "-" + a.toStdString(), a.toStdString(), b.toStdString(), a.toStdString(), "file.bin"};
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    // Nothing collected: no connection.
    EXPECT_FALSE(PaymentServer::ipcSendCommandLine(DataDir()));
    PaymentServer::ipcParseCommandLine(static_cast<int>(argv.size()), argv.data());
    // Nobody listens.
    EXPECT_FALSE(PaymentServer::ipcSendCommandLine(DataDir()));
    {
        // A first instance in Python reads what this one hands over.
        QProcess listener;
        listener.start(VK_PYTHON3, {"-c", PAYSRV_LISTENER, SocketPath(), "2"});
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(SocketPath()) || listener.state() == QProcess::NotRunning; }, 30000));
        EXPECT_TRUE(PaymentServer::ipcSendCommandLine(DataDir()));
        ASSERT_TRUE(listener.waitForFinished(30000));
        EXPECT_EQ(listener.exitCode(), 0) << listener.readAllStandardError().toStdString();
        QStringList got = QString::fromUtf8(listener.readAllStandardOutput()).split("\n", Qt::SkipEmptyParts);
        got.sort();
        QStringList want{a, b};
        want.sort();
        EXPECT_EQ(got, want);
        QFile::remove(SocketPath());
    }
    // The set stays: an instance that goes on starting handles them itself, then forgets them.
    PaymentServer second(nullptr, DataDir(), false);
    QSignalSpy requests(&second, &PaymentServer::receivedPaymentRequest);
    second.uiReady();
    EXPECT_EQ(requests.count(), 2);
    EXPECT_FALSE(PaymentServer::ipcSendCommandLine(DataDir()));
}

} // namespace
