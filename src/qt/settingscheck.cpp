#include <qt/settingscheck.h>

#include <logging.h>
#include <qt/vorlentunits.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QLockFile>
#include <QMetaType>
#include <QSaveFile>
#include <QSettings>
#include <QTextCodec>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {
// The reader's character classes: blanks between lines and around values, and the
// characters that end a run of plain ones within a line.
constexpr unsigned SPACE{1};
constexpr unsigned SPECIAL{2};

unsigned Traits(char c)
{
    switch (c) {
    case '\t':
    case ' ': return SPACE;
    case '\n':
    case '\r': return SPACE | SPECIAL;
    case '"':
    case ';':
    case '=':
    case '\\': return SPECIAL;
    default: return 0;
    }
}

struct Line {
    int start{0};
    int len{0};
    //! The first '=' outside quotes, or -1.
    int equals{-1};
};

/** The next logical line of data[pos, end), as Qt's reader splits it: blanks and comment
 *  lines are skipped, a newline inside quotes or after a backslash does not end the line, and
 *  a ';' outside quotes does. False at the end. */
bool ReadLine(const QByteArray& data, int end, int& pos, Line& line)
{
    bool in_quotes{false};
    line.equals = -1;
    int start = pos;
    while (start < end && (Traits(data[start]) & SPACE)) ++start;
    int i = start;
    while (i < end) {
        char ch = data[i++];
        if (!(Traits(ch) & SPECIAL)) continue;
        if (ch == '=') {
            if (!in_quotes && line.equals == -1) line.equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            if (i == start + 1) {
                ++start;
            } else if (!in_quotes) {
                --i;
                break;
            }
        } else if (ch == '\\') {
            if (i < end) {
                const char escaped = data[i++];
                if (i < end) {
                    const char next = data[i];
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n')) ++i;
                }
            }
        } else if (ch == '"') {
            in_quotes = !in_quotes;
        } else { // ';'
            if (i == start + 1) {
                while (i < end && data[i] != '\n' && data[i] != '\r') ++i;
                while (i < end && (Traits(data[i]) & SPACE)) ++i;
                start = i;
            } else if (!in_quotes) {
                --i;
                break;
            }
        }
    }
    pos = i;
    line.start = start;
    line.len = i - start;
    return line.len > 0;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/** The texts of the value in data[from, to) as Qt's reader unescapes them: one, or the
 *  elements of a list when a comma stands outside quotes. Literal runs are Latin-1, or UTF-8
 *  when the file begins with its byte order mark (codec). */
QStringList UnescapedValue(const QByteArray& data, int from, int to, QTextCodec* codec)
{
    static const char ESCAPES[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
                                      {'v', '\v'}, {'"', '"'}, {'?', '?'}, {'\'', '\''}, {'\\', '\\'}};
    enum class State { SkipSpaces, Normal, Hex, Octal, End };
    QString text;
    QStringList list;
    bool is_list{false};
    bool in_quotes{false};
    bool quoted{false};
    // Blanks at the end of an unquoted value are dropped, but not those an escape wrote.
    int chop_limit{0};
    const auto chop = [&] {
        for (int n = text.size() - 1; n >= chop_limit && (text[n] == ' ' || text[n] == '\t'); --n) text.truncate(n);
    };
    // Qt's accumulator is an int whose low 16 bits make the character; these are the same.
    uint32_t escape{0};
    int i = from;
    State state{State::SkipSpaces};
    while (state != State::End) {
        switch (state) {
        case State::SkipSpaces:
            while (i < to && (data[i] == ' ' || data[i] == '\t')) ++i;
            state = State::Normal;
            break;
        case State::Normal: {
            chop_limit = text.size();
            state = State::End;
            bool run_out{true};
            while (i < to) {
                const char c = data[i];
                if (c == '\\') {
                    if (++i >= to) {
                        run_out = false;
                        break;
                    }
                    const char e = data[i++];
                    bool simple{false};
                    for (const auto& code : ESCAPES) {
                        if (e == code[0]) {
                            text += QLatin1Char(code[1]);
                            simple = true;
                            break;
                        }
                    }
                    if (simple) {
                        chop_limit = text.size();
                        continue;
                    }
                    if (e == 'x') {
                        escape = 0;
                        if (i >= to) {
                            run_out = false;
                            break;
                        }
                        if (HexDigit(data[i]) >= 0) {
                            state = State::Hex;
                            run_out = false;
                            break;
                        }
                    } else if (e >= '0' && e <= '7') {
                        escape = uint32_t(e - '0');
                        state = State::Octal;
                        run_out = false;
                        break;
                    } else if (e == '\n' || e == '\r') {
                        if (i < to && (data[i] == '\n' || data[i] == '\r') && data[i] != e) ++i;
                    }
                    // Any other escaped character is skipped.
                    chop_limit = text.size();
                } else if (c == '"') {
                    ++i;
                    quoted = true;
                    in_quotes = !in_quotes;
                    if (!in_quotes) {
                        state = State::SkipSpaces;
                        run_out = false;
                        break;
                    }
                } else if (c == ',' && !in_quotes) {
                    if (!quoted) chop();
                    if (!is_list) {
                        is_list = true;
                        list.clear();
                    }
                    list.append(text);
                    text.clear();
                    quoted = false;
                    ++i;
                    state = State::SkipSpaces;
                    run_out = false;
                    break;
                } else {
                    int j = i + 1;
                    while (j < to && data[j] != '\\' && data[j] != '"' && data[j] != ',') ++j;
                    if (codec) {
                        text += codec->toUnicode(data.constData() + i, j - i);
                    } else {
                        text += QString::fromLatin1(data.constData() + i, j - i);
                    }
                    i = j;
                }
            }
            if (run_out && !quoted) chop();
            break;
        }
        case State::Hex:
        case State::Octal: {
            const bool hex{state == State::Hex};
            const int digit = i < to ? (hex ? HexDigit(data[i]) : (data[i] >= '0' && data[i] <= '7' ? data[i] - '0' : -1)) : -1;
            if (digit < 0) {
                text += QChar(char16_t(escape & 0xffff));
                state = i < to ? State::Normal : State::End;
                break;
            }
            escape = (escape << (hex ? 4 : 3)) + uint32_t(digit);
            ++i;
            break;
        }
        case State::End: break;
        }
    }
    if (is_list) {
        list.append(text);
        return list;
    }
    return {text};
}

//! A value Qt's reader hands to its data stream.
bool Streamed(const QString& text)
{
    return (text.startsWith(QLatin1String("@Variant(")) || text.startsWith(QLatin1String("@DateTime("))) &&
           text.endsWith(QLatin1Char(')'));
}

/** The streamed values the GUI writes, as they stand in a settings file before its escapes: a
 *  display unit, in Qt's 4.0 stream form of a variant of a named type (the id 127, the name
 *  with its closing zero as a byte array, then the unit's own byte). The unit's type has two
 *  names, its own, which Qt writes, and "VorlentUnit", which older stores hold; Qt reads both. */
const QStringList& WrittenStreamedValues()
{
    static const QStringList values = [] {
        QStringList texts;
        for (const char* name : {"VorlentUnits::Unit", "VorlentUnit"}) {
            if (QMetaType::type(name) != qMetaTypeId<VorlentUnit>()) continue;
            for (const VorlentUnit unit : VorlentUnits::availableUnits()) {
                QByteArray bytes;
                QDataStream out{&bytes, QIODevice::WriteOnly};
                out.setVersion(QDataStream::Qt_4_0);
                out << quint32{127} << name << unit;
                // Every byte, the zeros of the lengths too.
                texts.append(QLatin1String("@Variant(") + QString::fromLatin1(bytes.constData(), bytes.size()) + QLatin1Char(')'));
            }
        }
        return texts;
    }();
    return values;
}

//! A key or section as the file spells it, fit for a log line.
QString Printable(const QByteArray& raw)
{
    QString text;
    for (const char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            text += QLatin1Char(c);
        } else {
            text += QStringLiteral("\\x%1").arg(int{u}, 2, 16, QLatin1Char('0'));
        }
    }
    return text;
}

//! The end of the line terminator at pos (one of \n, \r, \r\n, \n\r), or pos itself.
int PastTerminator(const QByteArray& data, int pos)
{
    if (pos >= data.size() || (data[pos] != '\n' && data[pos] != '\r')) return pos;
    const char first = data[pos++];
    if (pos < data.size() && (data[pos] == '\n' || data[pos] == '\r') && data[pos] != first) ++pos;
    return pos;
}

bool WriteNew(const QString& path, const QByteArray& data, bool& taken)
{
    QFile file{path};
    taken = false;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        taken = file.exists();
        return false;
    }
    const bool written = file.write(data) == data.size() && file.flush();
    file.close();
    if (!written) file.remove();
    return written;
}

std::string Text(const QString& text)
{
    return text.toStdString();
}
} // namespace

QByteArray DropForeignStreamedValues(const QByteArray& data, QStringList& dropped)
{
    // A byte order mark makes the file UTF-8 and is not part of the first line.
    const bool bom = data.startsWith("\xef\xbb\xbf");
    const int first = bom ? 3 : 0;
    QTextCodec* const codec = bom ? QTextCodec::codecForName("UTF-8") : nullptr;

    // The sections, each the bytes from its header line to the next one; what comes before the
    // first header belongs to the general section and starts at the file's first byte.
    struct Section {
        QString name;
        int begin;
        int end;
    };
    std::vector<Section> sections;
    QString name;
    int begin{0};
    int pos{first};
    Line line;
    while (ReadLine(data, data.size(), pos, line)) {
        if (data[line.start] != '[') continue;
        sections.push_back({name, begin, line.start});
        const int close = data.indexOf(']', line.start);
        const int name_end = close == -1 || close >= line.start + line.len ? line.start + line.len : close;
        const QByteArray header = data.mid(line.start + 1, name_end - line.start - 1).trimmed();
        if (header.compare("general", Qt::CaseInsensitive) == 0) {
            name.clear();
        } else if (header.compare("%general", Qt::CaseInsensitive) == 0) {
            name = Printable(header.mid(1));
        } else {
            name = Printable(header);
        }
        begin = pos;
    }
    sections.push_back({name, begin, int(data.size())});

    std::vector<std::pair<int, int>> cuts;
    for (const Section& section : sections) {
        int at{section.begin};
        while (ReadLine(data, section.end, at, line)) {
            if (line.equals < 0) continue;
            bool foreign{false};
            for (const QString& text : UnescapedValue(data, line.equals + 1, line.start + line.len, codec)) {
                if (Streamed(text) && !WrittenStreamedValues().contains(text)) foreign = true;
            }
            if (!foreign) continue;
            int key_end{line.equals};
            while (key_end > line.start && (data[key_end - 1] == ' ' || data[key_end - 1] == '\t')) --key_end;
            const QString key = Printable(data.mid(line.start, key_end - line.start));
            dropped.append(section.name.isEmpty() ? key : section.name + QLatin1Char('/') + key);
            // The byte order mark stays: it says how the rest of the file reads.
            cuts.emplace_back(std::max(line.start, first), PastTerminator(data, line.start + line.len));
        }
    }
    if (cuts.empty()) return data;
    QByteArray kept;
    int from{0};
    for (const auto& [cut_begin, cut_end] : cuts) {
        kept += data.mid(from, cut_begin - from);
        from = cut_end;
    }
    kept += data.mid(from);
    return kept;
}

SettingsFileCheck CheckSettingsFile(const QString& path)
{
    SettingsFileCheck check;
    const auto read = [&](QByteArray& data) {
        QFile file{path};
        if (!file.open(QIODevice::ReadOnly)) return false;
        data = file.readAll();
        return true;
    };
    QByteArray data;
    // A file Qt cannot read either: nothing is decoded from it.
    if (!read(data)) return check;
    QStringList dropped;
    DropForeignStreamedValues(data, dropped);
    if (dropped.isEmpty()) return check;

    // Under the lock Qt's own writers take: the file is read again, and no writer of this
    // store changes it between that read and the rewrite.
    QLockFile lock{path + QStringLiteral(".lock")};
    if (!lock.lock()) {
        check.dropped = dropped;
        check.error = QStringLiteral("its lock file could not be taken");
        return check;
    }
    if (!read(data)) return check;
    const QByteArray kept = DropForeignStreamedValues(data, check.dropped);
    if (check.dropped.isEmpty()) return check;
    for (int n = 1;; ++n) {
        const QString backup = path + QStringLiteral(".bak") + (n == 1 ? QString{} : QStringLiteral(".%1").arg(n));
        bool taken{false};
        if (WriteNew(backup, data, taken)) {
            check.backup = backup;
            break;
        }
        if (!taken) {
            check.error = QStringLiteral("the backup %1 could not be written").arg(backup);
            return check;
        }
    }
    QSaveFile out{path};
    if (!out.open(QIODevice::WriteOnly) || out.write(kept) != kept.size() || !out.commit()) {
        check.error = QStringLiteral("it could not be written (%1)").arg(out.errorString());
    }
    return check;
}

void SelectSettingsStore(const QString& application_name)
{
    QCoreApplication::setApplicationName(application_name);
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // Here the native store is an INI-syntax file; elsewhere it is the system's registry.
    const QString files[] = {QSettings().fileName(), QSettings(QSettings::UserScope, QCoreApplication::organizationName()).fileName()};
    for (const QString& file : files) {
        const SettingsFileCheck check = CheckSettingsFile(file);
        for (const QString& key : check.dropped) {
            if (check.error.isEmpty()) {
                LogMessage(VLLog::Level::Warning,
                           "GUI settings file %s: dropped the value of \"%s\", a value the GUI does not write or that does not decode; the file as it was is kept as %s\n",
                           Text(file), Text(key), Text(check.backup));
            } else {
                LogMessage(VLLog::Level::Warning,
                           "GUI settings file %s: the value of \"%s\" is a value the GUI does not write or that does not decode, and the file could not be mended: %s\n",
                           Text(file), Text(key), Text(check.error));
            }
        }
    }
#endif
}
