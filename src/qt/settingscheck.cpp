#include <qt/settingscheck.h>

#include <clientversion.h>
#include <logging.h>
#include <qt/guiutil.h>
#include <qt/vorlentunits.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageBox>
#include <QMetaType>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>

#if !defined(Q_OS_WIN)
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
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
    //! A quote is open at the line end where the line stops.
    bool open_quote{false};
};

/** The next logical line of data[pos, end), as Qt's reader splits it: blanks and comment
 *  lines are skipped, a newline after a backslash does not end the line, and a ';' outside
 *  quotes does. Where Qt's reader runs on over a newline inside quotes, the line stops there
 *  with open_quote set. False at the end. */
bool ReadLine(const QByteArray& data, int end, int& pos, Line& line)
{
    bool in_quotes{false};
    line.equals = -1;
    line.open_quote = false;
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
            } else {
                line.open_quote = in_quotes;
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

std::function<QString(const QString&)>& WriteFault()
{
    static std::function<QString(const QString&)> fault;
    return fault;
}

//! The cause a test gives for failing the write of path, or an empty text.
QString Fault(const QString& path)
{
    return WriteFault() ? WriteFault()(path) : QString{};
}

bool WriteNew(const QString& path, const QByteArray& data, bool& taken, QString& error)
{
    QFile file{path};
    taken = false;
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        taken = file.exists();
        error = file.errorString();
        return false;
    }
    error = Fault(path);
    const bool written = error.isEmpty() && file.write(data) == data.size() && file.flush();
    if (!written && error.isEmpty()) error = file.errorString();
    file.close();
    if (!written) file.remove();
    return written;
}

std::string Text(const QString& text)
{
    return text.toStdString();
}
} // namespace

QByteArray DropDamagedValues(const QByteArray& data, std::vector<DroppedSetting>& dropped)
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
        // A header line with an open quote is dropped with the lines of its section.
        if (line.open_quote || data[line.start] != '[') continue;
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
            if (!line.open_quote) {
                if (line.equals < 0) continue;
                bool foreign{false};
                for (const QString& text : UnescapedValue(data, line.equals + 1, line.start + line.len, codec)) {
                    if (Streamed(text) && !WrittenStreamedValues().contains(text)) foreign = true;
                }
                if (!foreign) continue;
            }
            QString key;
            if (line.equals >= 0) {
                int key_end{line.equals};
                while (key_end > line.start && (data[key_end - 1] == ' ' || data[key_end - 1] == '\t')) --key_end;
                key = Printable(data.mid(line.start, key_end - line.start));
            } else {
                key = Printable(data.mid(line.start, std::min(line.len, 32)));
            }
            dropped.push_back({section.name.isEmpty() ? key : section.name + QLatin1Char('/') + key, line.open_quote});
            // The byte order mark stays: it says how the rest of the file reads. Qt reads the
            // mark as part of the first key, so a line end stays after it when nothing but
            // blanks comes between: the next key keeps its name.
            const int cut_begin = std::max(line.start, first);
            const bool after_mark = bom && std::all_of(data.constData() + first, data.constData() + cut_begin, [](char c) { return c == ' ' || c == '\t'; });
            const int line_end = line.start + line.len;
            cuts.emplace_back(cut_begin, after_mark ? line_end : PastTerminator(data, line_end));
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

void SetSettingsWriteFault(std::function<QString(const QString& path)> fault)
{
    WriteFault() = std::move(fault);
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
    std::vector<DroppedSetting> dropped;
    QByteArray mended = DropDamagedValues(data, dropped);
    if (dropped.empty()) return check;

    // Under the lock Qt's own writers take: the file is read again, and no writer of this
    // store changes it between that read and the rewrite.
    const QString lock_path{path + QStringLiteral(".lock")};
    QLockFile lock{lock_path};
    const QString lock_fault = Fault(lock_path);
    if (!lock_fault.isEmpty() || !lock.lock()) {
        check.dropped = std::move(dropped);
        check.mended = std::move(mended);
        check.error = QStringLiteral("its lock file could not be taken");
        if (!lock_fault.isEmpty()) check.error += QStringLiteral(" (%1)").arg(lock_fault);
        return check;
    }
    if (!read(data)) return check;
    check.mended = DropDamagedValues(data, check.dropped);
    if (check.dropped.empty()) return check;
    for (int n = 1;; ++n) {
        const QString backup = path + QStringLiteral(".bak") + (n == 1 ? QString{} : QStringLiteral(".%1").arg(n));
        bool taken{false};
        QString error;
        if (WriteNew(backup, data, taken, error)) {
            check.backup = backup;
            break;
        }
        if (!taken) {
            check.error = QStringLiteral("the backup %1 could not be written (%2)").arg(backup, error);
            return check;
        }
    }
    QSaveFile out{path};
    const QString fault = Fault(path);
    if (!fault.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(check.mended) != check.mended.size() || !out.commit()) {
        check.error = QStringLiteral("it could not be written (%1)").arg(fault.isEmpty() ? out.errorString() : fault);
    }
    return check;
}

namespace {
/** Where the stores are read once a file could not be mended: the setting of Qt's user folder
 *  for its native format is moved to a private folder for the rest of the process. */
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
//! The private folders' names: the prefix and QTemporaryDir's six characters.
constexpr char PRIVATE_FOLDER_PREFIX[]{"vorlentkiv-settings-"};
constexpr int PRIVATE_FOLDER_NAME_SIZE{sizeof(PRIVATE_FOLDER_PREFIX) - 1 + 6};
//! In each private folder, locked for as long as its process runs: a later start leaves a
//! folder whose lock it cannot take.
constexpr char HOLD_FILE[]{".held"};

//! An open descriptor, closed with its owner.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd{fd} {}
    Descriptor(Descriptor&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    //! The descriptor handed on, no longer closed here.
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd{-1};
};

/** Empties the directory open at fd (its entries, depth first), never through a link: each
 *  entry is opened relative to its parent with O_NOFOLLOW, a link removed as itself. */
bool EmptyDirectoryAt(Descriptor fd)
{
    DIR* dir{::fdopendir(fd.get())};
    if (!dir) return false;
    const int at{fd.release()}; // the listing's now
    bool emptied{true};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name{entry->d_name};
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = false;
        } else if (S_ISDIR(st.st_mode)) {
            Descriptor sub{::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            emptied = sub && EmptyDirectoryAt(std::move(sub)) && ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
        } else if (::unlinkat(at, name.c_str(), 0) != 0) {
            emptied = false;
        }
    }
    ::closedir(dir);
    return emptied;
}

/** Removes the private folders in temp that a process of this user made and no running
 *  process holds (a SIGKILL leaves its folder): only owner-only directories of this user's,
 *  not links, with a hold file whose lock this process can take. A folder without one (being
 *  made this moment, or by an older release) stays. */
void RemoveUnheldPrivateFolders(const QString& temp)
{
    const Descriptor parent{::open(QFile::encodeName(temp).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!parent) return;
    DIR* listing{::fdopendir(::dup(parent.get()))};
    if (!listing) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name{entry->d_name};
        if (name.size() == PRIVATE_FOLDER_NAME_SIZE && name.rfind(PRIVATE_FOLDER_PREFIX, 0) == 0) names.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        // O_NOFOLLOW: a link in the name's place is not opened, whatever it points to.
        Descriptor folder{::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        struct stat st;
        if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) continue;
        const Descriptor hold{::openat(folder.get(), HOLD_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (!hold || ::fstat(hold.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::flock(hold.get(), LOCK_EX | LOCK_NB) != 0) continue; // its process runs
        const QString path{temp + QLatin1Char('/') + QString::fromStdString(name)};
        if (EmptyDirectoryAt(Descriptor{::dup(folder.get())}) && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) {
            LogMessage(VLLog::Level::Info, "GUI settings: removed %s, the private settings folder of a process that ended without removing it\n", Text(path));
        } else {
            LogMessage(VLLog::Level::Warning, "GUI settings: the private settings folder %s of an ended process could not be removed whole\n", Text(path));
        }
    }
}

/** The hold file of a new private folder, locked: made under another name and renamed once
 *  locked, so that no other start ever sees it unlocked. Invalid when it could not be made. */
Descriptor HoldPrivateFolder(const QString& folder)
{
    const QByteArray path{QFile::encodeName(folder)};
    const Descriptor dir{::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!dir) return {};
    const std::string making{std::string{HOLD_FILE} + ".new"};
    Descriptor hold{::openat(dir.get(), making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (!hold) return {};
    if (::flock(hold.get(), LOCK_EX | LOCK_NB) != 0 || ::renameat(dir.get(), making.c_str(), dir.get(), HOLD_FILE) != 0) {
        ::unlinkat(dir.get(), making.c_str(), 0);
        return {};
    }
    return hold;
}
#endif

struct StoreRedirect {
    //! Qt's own user folder, and the private one (empty while nothing is moved).
    QString real_base;
    QString base;
    std::unique_ptr<QTemporaryDir> dir;
    QStringList unsaved;
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    //! The private folder's hold file, locked while this process runs.
    Descriptor hold;
#endif
};

StoreRedirect& Redirect()
{
    static StoreRedirect redirect;
    return redirect;
}

/** Puts the store file real into the private folder at copy, unless a file of an earlier
 *  selection is there (it may hold changes of this process): the mended bytes of a file that
 *  could not be mended, else a link to the file, so that its reads and Qt's writes reach it. */
void PlaceStoreFile(const QString& real, const QString& copy, const SettingsFileCheck& check)
{
    const QFileInfo info{copy};
    if (info.exists() || info.isSymLink()) return;
    QDir().mkpath(info.absolutePath());
    if (check.error.isEmpty()) {
        if (!QFile::link(real, copy)) {
            LogMessage(VLLog::Level::Warning, "GUI settings file %s: no link to it could be made in %s; this process does not read it\n", Text(real), Text(copy));
        }
        return;
    }
    QFile file{copy};
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(check.mended) != check.mended.size() || !file.flush()) {
        LogMessage(VLLog::Level::Warning, "GUI settings file %s: its mended copy could not be written to %s (%s); this process does not read it\n",
                   Text(real), Text(copy), Text(file.errorString()));
    }
}
} // namespace

void SelectSettingsStore(const QString& application_name)
{
    QCoreApplication::setApplicationName(application_name);
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // Here the native store is an INI-syntax file; elsewhere it is the system's registry.
    StoreRedirect& redirect = Redirect();
    if (redirect.base.isEmpty()) RemoveUnheldPrivateFolders(QDir::tempPath());
    const auto real = [&](const QString& name) { return redirect.base.isEmpty() ? name : redirect.real_base + name.mid(redirect.base.size()); };
    const QString files[] = {real(QSettings().fileName()), real(QSettings(QSettings::UserScope, QCoreApplication::organizationName()).fileName())};
    SettingsFileCheck checks[2];
    bool unmended{false};
    for (int i = 0; i < 2; ++i) {
        const QString& file = files[i];
        const SettingsFileCheck& check = checks[i] = CheckSettingsFile(file);
        for (const DroppedSetting& dropped : check.dropped) {
            const char* what = dropped.open_quote ? "opens a quote that its line does not close, so that Qt would read the lines after it into it"
                                                  : "is a value the GUI does not write or that does not decode";
            if (check.error.isEmpty()) {
                LogMessage(VLLog::Level::Warning, "GUI settings file %s: dropped the value of \"%s\", which %s; the file as it was is kept as %s\n",
                           Text(file), Text(dropped.key), what, Text(check.backup));
            } else {
                LogMessage(VLLog::Level::Warning, "GUI settings file %s: the value of \"%s\" %s, and the file could not be mended: %s\n",
                           Text(file), Text(dropped.key), what, Text(check.error));
            }
        }
        if (check.error.isEmpty()) continue;
        unmended = true;
        const QString entry = file + QStringLiteral(": ") + check.error;
        if (!redirect.unsaved.contains(entry)) redirect.unsaved.append(entry);
        LogMessage(VLLog::Level::Warning, "GUI settings file %s: this process reads it without those values, and keeps its changes to it only until it ends\n", Text(file));
    }
    if (!unmended && redirect.base.isEmpty()) return;
    if (redirect.base.isEmpty()) {
        redirect.real_base = QFileInfo(files[1]).absolutePath();
        redirect.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vorlentkiv-settings-XXXXXX"));
        if (redirect.dir->isValid()) {
            redirect.base = redirect.dir->path();
            redirect.hold = HoldPrivateFolder(redirect.base);
            if (!redirect.hold) {
                LogMessage(VLLog::Level::Warning, "GUI settings: the private folder %s could not be marked as held; a later start leaves it if this process is killed\n",
                           Text(redirect.base));
            }
        } else {
            // No copy can be made: the stores read as empty, and changes stay in memory.
            LogMessage(VLLog::Level::Warning, "GUI settings: no private folder for the settings could be made in %s (%s); this process starts from the default settings\n",
                       Text(QDir::tempPath()), Text(redirect.dir->errorString()));
            redirect.base = QStringLiteral("/dev/null/vorlentkiv-settings");
        }
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, redirect.base);
    }
    for (int i = 0; i < 2; ++i) {
        PlaceStoreFile(files[i], redirect.base + files[i].mid(redirect.real_base.size()), checks[i]);
    }
#endif
}

QStringList UnsavedSettingsFiles()
{
    return Redirect().unsaved;
}

QMessageBox* ShowUnsavedSettingsBox(QWidget* parent)
{
    const QStringList unsaved = UnsavedSettingsFiles();
    if (unsaved.isEmpty()) return nullptr;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral(PACKAGE_NAME), QObject::tr("Your settings could not be saved."), QMessageBox::Ok, parent);
    box->setInformativeText(QObject::tr("A settings file holds a damaged value, and the file could not be written without it. "
                                        "This session reads the file without that value, but the settings changed now are lost when "
                                        "the program ends. Make the file's folder writable or free space on its volume, and start again."));
    box->setDetailedText(unsaved.join(QLatin1Char('\n')));
    GUIUtil::ShowTextsAsTyped(*box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
    return box;
}

void ResetSettingsStores()
{
    StoreRedirect& redirect = Redirect();
    if (!redirect.base.isEmpty()) QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, redirect.real_base);
    redirect = StoreRedirect{};
}
