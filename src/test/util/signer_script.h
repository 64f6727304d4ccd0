#ifndef VORLENT_TEST_UTIL_SIGNER_SCRIPT_H
#define VORLENT_TEST_UTIL_SIGNER_SCRIPT_H

#include <test/util/tempdir.h>
#include <util/fs.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_util {
/**
 * A stand-in signing device: a program in its own temporary directory. Each run appends its
 * arguments as one JSON array line to "calls" and writes its standard input to "stdin", then
 * prints "reply.<request>" (the request is the first of enumerate, displayaddress,
 * getdescriptors among the arguments, or the first word of the input with --stdin), writes
 * "stderr" to its standard error and exits with the number in "status" (0 without it).
 * A first argument picks a hostile behaviour instead: "hang" never exits, "orphan" exits
 * leaving a child that holds its outputs (its id in "orphan"), "big <n>" prints a JSON string
 * of n bytes on one line, "fds" lists its own open descriptors, "kill" ends by signal 9.
 */
class SignerScript
{
public:
    SignerScript()
    {
        WriteText(program(), R"(#!/usr/bin/python3 -S
import json, os, signal, sys, time
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
def put(name, data, mode='w'):
    with open(os.path.join(here, name), mode) as f:
        f.write(data)
def text(name, default=None):
    try:
        with open(os.path.join(here, name)) as f:
            return f.read()
    except OSError:
        return default
mode = args[0] if args else ''
if mode == 'hang':
    time.sleep(3600)
if mode == 'orphan':
    ready_r, ready_w = os.pipe()
    if os.fork() == 0:
        put('orphan', str(os.getpid()))
        os.write(ready_w, b'x')
        time.sleep(3600)
    os.read(ready_r, 1)
    sys.exit(0)
if mode == 'big':
    sys.stdout.write('"' + 'x' * (int(args[1]) - 2) + '"\n')
    sys.exit(0)
if mode == 'fds':
    def is_open(n):
        try:
            return bool(os.readlink('/proc/self/fd/' + n))
        except OSError:
            return False
    print(json.dumps(sorted(int(n) for n in os.listdir('/proc/self/fd') if is_open(n))))
    sys.exit(0)
if mode == 'kill':
    os.kill(os.getpid(), signal.SIGKILL)
put('calls', json.dumps(args) + '\n', 'a')
data = sys.stdin.buffer.read()
put('stdin', data, 'wb')
request = next((a for a in args if a in ('enumerate', 'displayaddress', 'getdescriptors')), None)
if request is None and '--stdin' in args:
    request = data.split(b' ')[0].decode()
sys.stdout.write(text('reply.' + str(request), ''))
sys.stderr.write(text('stderr', ''))
sys.exit(int(text('status', '0')))
)");
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }

    const fs::path& dir() const { return m_dir.path(); }
    fs::path program() const { return dir() / "signer.py"; }
    std::string command() const { return fs::PathToString(program()); }

    void Reply(const std::string& request, const std::string& json) const { WriteText(dir() / ("reply." + request), json); }
    void Status(int status) const { WriteText(dir() / "status", std::to_string(status)); }
    void Stderr(const std::string& text) const { WriteText(dir() / "stderr", text); }

    /** The arguments of each run so far, one JSON array text per run. */
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        const std::string all = ReadText(dir() / "calls");
        size_t start = 0, end;
        while ((end = all.find('\n', start)) != std::string::npos) {
            calls.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return calls;
    }
    std::string Input() const { return ReadText(dir() / "stdin"); }

private:
    TempDir m_dir;
};
} // namespace test_util

#endif // VORLENT_TEST_UTIL_SIGNER_SCRIPT_H
