// The replies of a Tor control port: whatever lines the port sends, a reply holds exactly the
// text of its lines within its bounds, ends only at a line whose separator is a space, and
// the parsers of its lines take any text.
#include <test/fuzz/fuzz.h>

#include <torcontrol.h>

#include <cassert>
#include <map>
#include <string>
#include <string_view>

FUZZ_TARGET(tor_reply)
{
    const std::string_view input{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    TorControlReplyReader reader;
    size_t lines_before = 0;
    size_t start = 0;
    // Lines end at LF, with an optional CR before it, as the connection reads them.
    while (start < input.size()) {
        const size_t end = input.find('\n', start);
        if (end == std::string_view::npos) break;
        std::string_view line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;

        const TorControlReplyReader::Status status = reader.Add(line);
        const TorControlReply& reply = reader.Reply();
        if (status == TorControlReplyReader::Status::TOO_LARGE) {
            // Refused whole: the reply is what it was.
            assert(reply.lines.size() == lines_before);
            return;
        }
        if (line.size() < 4) {
            assert(status == TorControlReplyReader::Status::OPEN && reply.lines.size() == lines_before);
            continue;
        }
        assert(reply.lines.size() == lines_before + 1 && reply.lines.back() == line.substr(4));
        assert((status == TorControlReplyReader::Status::COMPLETE) == (line[3] == ' '));
        size_t bytes = 0;
        for (const std::string& text : reply.lines) bytes += text.size();
        assert(reply.lines.size() <= TorControlReplyReader::MAX_REPLY_LINES && bytes <= TorControlReplyReader::MAX_REPLY_BYTES);
        lines_before = reply.lines.size();
        if (status != TorControlReplyReader::Status::COMPLETE) continue;
        for (const std::string& text : reply.lines) {
            const auto [type, rest] = SplitTorReplyLine(text);
            assert(type.find(' ') == std::string::npos);
            assert(type.size() == text.size() || type.size() + 1 + rest.size() == text.size());
            for (const auto& [key, value] : ParseTorReplyMapping(text)) {
                assert(key.find(' ') == std::string::npos && key.find('=') == std::string::npos);
            }
        }
        reader.Clear();
        lines_before = 0;
    }
}
