// A SAM session against a real i2pd, in a namespace child (only lo): the router makes the
// key, and the file it lands in is checked by a Python model.

#include <i2p.h>
#include <netbase.h>
#include <test/net/daemon_process.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace {

using net_test::DaemonProcess;
using net_test::DebugCategories;
using net_test::LinesEndingWith;

const std::string I2PD{"/usr/sbin/i2pd"};
const std::string SOCAT{"/usr/bin/socat"};
const std::string PYTHON{"/usr/bin/python3"};

/** The destination length and the .b32.i2p name of a key file, read by Python. */
std::string PythonModelOfKeyFile(const std::string& path)
{
    const std::string cmd = PYTHON + " -c '"
                                     "import base64, hashlib, sys\n"
                                     "b = open(sys.argv[1], \"rb\").read()\n"
                                     "n = 387 + int.from_bytes(b[385:387], \"big\")\n"
                                     "print(n, base64.b32encode(hashlib.sha256(b[:n]).digest()).decode().lower().rstrip(\"=\") + \".b32.i2p\")\n"
                                     "' '" + path + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        pclose(p);
    }
    return out;
}

std::string I2pdChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    DebugCategories debug{"i2p"};
    const std::string data = dir.Path() + "/data";
    fs::create_directories(fs::PathFromString(data + "/tunnels.d"));
    // Every service but SAM off, no reseed or address-book source that leaves this machine.
    DaemonProcess router{{I2PD, "--datadir=" + data, "--conf=/dev/null", "--tunconf=/dev/null", "--tunnelsdir=" + data + "/tunnels.d",
                          "--log=stdout", "--loglevel=warn", "--http.enabled=false", "--httpproxy.enabled=false",
                          "--socksproxy.enabled=false", "--upnp.enabled=false", "--ssu2.enabled=false", "--ntcp2.enabled=true",
                          "--ntcp2.published=false", "--sam.enabled=true", "--sam.address=127.0.0.1", "--sam.port=7656",
                          "--reseed.urls=http://127.0.0.1:1/", "--reseed.yggurls=http://127.0.0.1:1/", "--i2pcontrol.enabled=false",
                          "--bob.enabled=false", "--i2cp.enabled=false", "--addressbook.enabled=true",
                          "--addressbook.defaulturl=http://127.0.0.1:1/", "--addressbook.subscriptions=http://127.0.0.1:1/", "--ipv4"},
                         dir.Path() + "/i2pd.log"};
    if (!net_test::PollTcpPort(7656, 1000, &router)) return router.NotUp("i2pd");
    const std::string sam_path = dir.Path() + "/sam.sock";
    DaemonProcess bridge{{SOCAT, "UNIX-LISTEN:" + sam_path + ",fork", "TCP:127.0.0.1:7656"}, dir.Path() + "/socat.log"};
    if (!net_test::PollPath(sam_path, 1000, &bridge)) return bridge.NotUp("socat");

    const fs::path key_file = fs::PathFromString(dir.Path() + "/i2p_private_key");
    CThreadInterrupt interrupt;
    LogCapture log;
    bool listened = true;
    {
        i2p::sam::Session session{key_file, Proxy{"unix:" + sam_path}, &interrupt};
        std::thread listener([&] {
            i2p::Connection conn;
            listened = session.Listen(conn);
        });
        // HELLO and DEST GENERATE pass and the key is saved while SESSION CREATE waits on
        // tunnels that can never be built here.
        const bool appeared = net_test::PollPath(fs::PathToString(key_file), 2000);
        interrupt();
        listener.join();
        out << "key file=" << (appeared ? "yes" : "no") << "\n";
    }
    // The router keeps nothing this test needs: no long goodbye for it.
    bridge.Stop();
    router.Stop(/*grace_polls=*/20);
    out << "listened=" << (listened ? "true" : "false") << "\n";
    out << "interrupted lines=" << log.Matching("[i2p:error] Couldn't listen: Receive interrupted").size() << "\n";
    struct stat st{};
    if (stat(fs::PathToString(key_file).c_str(), &st) == 0) {
        out << "mode=" << strprintf("%o", st.st_mode & 0777) << " size=" << st.st_size << "\n";
    }
    const std::string model = PythonModelOfKeyFile(fs::PathToString(key_file));
    out << "model=" << model;

    // A second session on that file, on the scripted bridge, comes up with the same name.
    const std::string name = model.substr(model.find(' ') + 1, 60);
    net_test::ScriptedSamBridge scripted{[](size_t, const std::string& line) -> std::optional<std::string> {
        if (line.starts_with("HELLO")) return std::string{"HELLO REPLY RESULT=OK VERSION=3.1\n"};
        if (line.starts_with("SESSION CREATE")) return std::string{"SESSION STATUS RESULT=OK\n"};
        if (line.starts_with("STREAM ACCEPT")) return std::string{"STREAM STATUS RESULT=OK\n"};
        return std::string{"UNKNOWN\n"};
    }};
    CThreadInterrupt never;
    i2p::sam::Session again{key_file, scripted.GetProxy(), &never};
    i2p::Connection conn;
    out << "second listen=" << (again.Listen(conn) ? "true" : "false") << "\n";
    out << "same name=" << LinesEndingWith(log, "created, my address=" + name + ":0\n").size() << "\n";
    return out.str();
}

TEST(I2PRouter, KeyFromARealRouter)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    for (const auto& exe : {I2PD, SOCAT, PYTHON}) {
        if (!net_test::HaveExecutable(exe)) GTEST_SKIP() << exe << " is not installed (contrib/install-deps.sh)";
    }
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", I2pdChecks);
    ASSERT_TRUE(result.ok) << result.text;
    std::istringstream lines{result.text};
    std::string model_line;
    for (std::string l; std::getline(lines, l);) {
        if (l.starts_with("model=")) model_line = l;
    }
    // Signature type 7 keys carry a key certificate of 4 bytes: a destination of 391 bytes.
    EXPECT_TRUE(model_line.starts_with("model=391 ")) << result.text;
    EXPECT_EQ(model_line.size(), std::string{"model=391 "}.size() + 60) << result.text;
    EXPECT_NE(result.text.find("key file=yes\n"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("listened=false\ninterrupted lines=1\nmode=600 size=679\n"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("second listen=true\n"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("same name=1\n"), std::string::npos) << result.text;
}

} // namespace
