/*
 * Runs the node window, whose tabs show node information, an RPC console, network traffic and
 * peers. Ui::RPCConsole builds the widgets, and RPCConsole fills them from the client model once
 * setClientModel has been called. A console line is parsed twice: first on the GUI thread without
 * running anything, to check it and to mask secrets for the echo and the history, then on the
 * thread of RPCExecutor, which runs its calls and emits a reply. m_busy admits one line at a time
 * until showReply clears it. setClientModel(nullptr) ends the executor's thread.
 */
#include <qt/rpcconsole.h>

#include <chainparams.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/trafficgraphwidget.h>
#include <qt/wrappingtextview.h>
#include <rpc/client.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/time.h>

#include <qt/walletmodel.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDateTime>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLatin1String>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSizePolicy>
#include <QSlider>
#include <QSpacerItem>
#include <QSplitter>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Commands whose arguments are secrets: a private key, a seed, a pass phrase, or descriptors
// that may hold private keys. The console echoes and keeps them as "name(…)".
const std::vector<std::string> SENSITIVE_COMMANDS{
    "importprivkey",
    "importmulti",
    "sethdseed",
    "signmessagewithprivkey",
    "signrawtransactionwithkey",
    "walletpassphrase",
    "walletpassphrasechange",
    "encryptwallet",
    "createwallet",
    "migratewallet",
    "importdescriptors",
};

// Compares without regard to case, so "ImportPrivKey" is masked too, although the node may not
// know that spelling. The lengths are compared first because std::equal with three iterators would
// read past the end of a shorter name.
bool IsSensitive(const std::string& name)
{
    return std::any_of(SENSITIVE_COMMANDS.begin(), SENSITIVE_COMMANDS.end(), [&](const std::string& s) {
        return s.size() == name.size() &&
               std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) { return ToLower(a) == ToLower(b); });
    });
}

// Number of lines kept for the arrow keys; the oldest go first.
const int CONSOLE_HISTORY{50};
// In minutes. It has to agree with the slider's starting value of 6 in setupTrafficTab, since a
// slider step is five minutes and no slot runs when that value is set.
const int INITIAL_TRAFFIC_GRAPH_MINS{30};
// Limits in points; setFontSize ignores a size outside them.
const int FONT_SIZE_MIN{4};
const int FONT_SIZE_MAX{40};

// Links the image names used in the console's HTML to icon resources. The url column must hold the
// names that CategoryClass returns, because message() writes that name into the img tag.
const struct {
    const char* url;
    const char* source;
} ICON_MAPPING[] = {
    {"cmd-request", ":/icons/tx_input"},
    {"cmd-reply", ":/icons/tx_output"},
    {"cmd-error", ":/icons/tx_output"},
    {"misc", ":/icons/tx_inout"},
};

// The name returned does double duty in message(): it is the cell's style class and the name of
// the row's picture. A new name needs an entry in ICON_MAPPING as well.
QString CategoryClass(int category)
{
    switch (category) {
    case RPCConsole::CommandRequest: return "cmd-request";
    case RPCConsole::CommandReply: return "cmd-reply";
    case RPCConsole::CommandError: return "cmd-error";
    default: return "misc";
    }
}

/** The time cells of the shown rows on one line again: the rows' style sheet says so, but the
 *  cells lose it when the rows go out as HTML and come back in (a font size change does so). */
void KeepTimesOnOneLine(QTextDocument& doc)
{
    // Not an edit to undo: a command's reply undoes its "Executing…" row, never this.
    doc.setUndoRedoEnabled(false);
    // message() puts each entry into a table of its own, so the root frame's children are the
    // console's rows.
    for (QTextFrame* frame : doc.rootFrame()->childFrames()) {
        auto* row{qobject_cast<QTextTable*>(frame)};
        if (!row) continue;
        // Cell (0, 0) is the time; picture and text follow in the same row.
        QTextCursor time{row->cellAt(0, 0).firstCursorPosition()};
        QTextBlockFormat format{time.blockFormat()};
        format.setNonBreakableLines(true);
        time.setBlockFormat(format);
    }
    doc.setUndoRedoEnabled(true);
}

// The reply to "help-console", which RPCExecutor::request sends without asking the node. The line
// breaks and indents show as written because the td.message style keeps white space.
const QString CONSOLE_HELP{QString::fromUtf8(
    "\n"
    "This console accepts RPC commands using the standard syntax.\n"
    "   example:    getblockhash 0\n"
    "\n"
    "This console can also accept RPC commands using the parenthesized syntax.\n"
    "   example:    getblockhash(0)\n"
    "\n"
    "Commands may be nested when specified with the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)\n"
    "\n"
    "A space or a comma can be used to delimit arguments for either syntax.\n"
    "   example:    getblockhash 0\n"
    "               getblockhash,0\n"
    "\n"
    "Named results can be queried with a non-quoted key string in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0) 1)[tx]\n"
    "\n"
    "Results without keys can be queried with an integer in brackets using the parenthesized syntax.\n"
    "   example:    getblock(getblockhash(0),1)[tx][0]\n"
    "\n")};

QString WalletNameOf(const WalletModel* wallet) { return wallet->getWalletName(); }
QString WalletDisplayNameOf(const WalletModel* wallet) { return wallet->getDisplayName(); }

// The selector's item data: the wallet as an untyped pointer, so that the wallet model's
// header is needed only where a wallet is used.
QVariant WalletData(WalletModel* wallet) { return QVariant::fromValue(static_cast<void*>(wallet)); }
// The selector's "(none)" entry carries no data; an empty QVariant gives a null pointer here,
// which the callers take as "no wallet".
WalletModel* WalletOf(const QVariant& data) { return static_cast<WalletModel*>(data.value<void*>()); }

// A string comes out bare, without JSON quotes, so that it can serve as an argument of the
// enclosing call. Other values are written as JSON with an indent of two, and a null value becomes
// the text "null".
std::string ResultText(const UniValue& result)
{
    return result.isStr() ? result.get_str() : result.write(2);
}

} // namespace

// ------------------------------------------------------------------ parser

namespace {

/** One console line read character by character: the calls nest on a stack of argument
 *  lists, and each closed call runs at once, its result becoming an argument of the call
 *  around it (or the line's result). */
class ConsoleLineParser
{
public:
    // The node may be null as long as execute is false. The wallet name is kept by reference, so
    // the caller's object has to outlive the parser.
    ConsoleLineParser(interfaces::Node* node, bool execute, const std::optional<std::string>& wallet_name)
        : m_node{node}, m_execute{execute}, m_wallet_name{wallet_name}
    {
        // The list of the outermost call exists from the start; "getblockhash 0", with no bracket
        // at all, collects into it.
        stack.emplace_back();
    }

    //! Reads the whole line, ended with a newline when it has none.
    void Read(const std::string& line, std::string& strResult)
    {
        // The position is a member because the masking code notes it when a call opens and closes.
        for (chpos = 0; chpos < line.size(); ++chpos) Step(line[chpos], strResult);
    }

    //! The line with the arguments of secret-taking calls masked; full_size is the length read.
    std::string Filtered(const std::string& line, size_t full_size)
    {
        // A call that has run is closed when the next character arrives. If the line ended right
        // after it, that has not happened yet and its mask range is still open. Closing it changes
        // the stack, so this method is meant to be called once, after Read.
        if (state == State::Executed) CloseOutParams();
        // A secret-taking call still open at the line end (a trailing backslash ends the line
        // inside an argument) is masked to the end: its arguments are there all the same.
        if (nDepthInsideSensitive) filter_ranges.emplace_back(filter_begin_pos, full_size);
        std::string filtered{line};
        // Works from the last range to the first, so that a replacement of another length does not
        // shift the positions still to be used.
        for (auto i = filter_ranges.rbegin(); i != filter_ranges.rend(); ++i) {
            // A range can start at the added newline, past the end of the text. "encryptwallet"
            // without arguments has length 13 and its range starts at 13: there is nothing to
            // mask, and the name stays as typed.
            if (i->first >= filtered.size()) continue;
            // "walletpassphrase abc 60" has its range start at 16, the character after the name,
            // and becomes "walletpassphrase(…)". The bracketed form gives the same text.
            filtered.replace(i->first, std::min(i->second, filtered.size()) - i->first, "(\xe2\x80\xa6)");
        }
        return filtered;
    }

    //! Whether the line was complete; the result of its last call goes into strResult.
    bool Finish(std::string& strResult) const
    {
        // An unbracketed call runs on the newline itself, so its result is still waiting in
        // lastResult here. After "getblockhash(0)" the newline has already made HandOnResult store
        // the result, and the state is Idle. States inside quotes, a query or an escape, or right
        // after a comma, mean an incomplete line.
        switch (state) {
        case State::Executed:
            strResult = ResultText(lastResult);
            return true;
        case State::Idle:
        case State::InArgument:
            return true;
        default:
            return false;
        }
    }

private:
    // Where the reader stands between two characters. AfterComma exists to reject a comma with no
    // value behind it. Executed means that a call has run and its result waits in lastResult,
    // since the next character may still be a "[" that narrows it.
    enum class State {
        Idle,
        AfterComma,
        AfterBracket,
        InArgument,
        InSingleQuotes,
        InDoubleQuotes,
        EscapeBare,
        EscapeInDoubleQuotes,
        Executed,
        InQuery,
    };

    // Null is allowed when nothing is executed; RunTop asserts it otherwise.
    interfaces::Node* const m_node;
    const bool m_execute;
    const std::optional<std::string>& m_wallet_name;

    // One list per open call, the innermost last. The first string of a list is the method name
    // and the rest are its arguments.
    std::vector<std::vector<std::string>> stack;
    State state{State::Idle};
    std::string curarg;
    UniValue lastResult;
    // How many open calls lie within the outermost secret-taking one, itself included; 0 outside.
    // It must move in step with the stack: RunTop's call is closed in CloseOutParams, which lowers
    // both.
    unsigned nDepthInsideSensitive{0};
    // Where the running mask starts: the character just after the method name. Meaningful while
    // nDepthInsideSensitive is above 0.
    size_t filter_begin_pos{0};
    size_t chpos{0};
    std::vector<std::pair<size_t, size_t>> filter_ranges;

    // Feeds one character to the state machine. Quoted and escaped text is handled here; the
    // characters after a call go to ReadQuery and plain text to ReadBare.
    void Step(char ch, std::string& strResult)
    {
        switch (state) {
        case State::Executed:
        case State::InQuery:
            if (ReadQuery(ch)) break;
            // The character was no query, so the call is over. It is not used up: the result is
            // handed on first, and then the same character is read as plain text with the state
            // back at Idle.
            HandOnResult(strResult);
            [[fallthrough]];
        case State::Idle:
        case State::AfterComma:
        case State::AfterBracket:
        case State::InArgument:
            ReadBare(ch);
            break;
        case State::InSingleQuotes:
            // Within single quotes a backslash is an ordinary character; the closing quote alone
            // ends the text.
            if (ch == '\'') {
                state = State::InArgument;
            } else {
                curarg += ch;
            }
            break;
        case State::InDoubleQuotes:
            if (ch == '"') {
                // Back to InArgument rather than Idle: text touching the quotes joins the same
                // argument, and "" alone still counts as an argument, an empty one.
                state = State::InArgument;
            } else if (ch == '\\') {
                state = State::EscapeInDoubleQuotes;
            } else {
                curarg += ch;
            }
            break;
        case State::EscapeBare:
            curarg += ch;
            state = State::InArgument;
            break;
        case State::EscapeInDoubleQuotes:
            // Within double quotes the backslash escapes just the quote and itself. Before another
            // character it is kept: "a\tb" stays four characters.
            if (ch != '"' && ch != '\\') curarg += '\\';
            curarg += ch;
            state = State::InDoubleQuotes;
            break;
        }
    }

    //! After a call: "[key]" or "[index]" narrows its result. False for any other character.
    bool ReadQuery(char ch)
    {
        // Starts an empty key. A further "[" before the closing bracket starts the key again.
        if (ch == '[') {
            curarg.clear();
            state = State::InQuery;
            return true;
        }
        // Not in a query and no "[" either: the caller then closes the call.
        if (state != State::InQuery) return false;
        if (ch != ']') {
            curarg += ch;
            return true;
        }
        // Empty brackets leave the result as it is. The checking pass has no result to look into,
        // so it accepts whatever key is given and the query is judged when the line runs.
        if (!curarg.empty() && m_execute) {
            if (lastResult.isObject()) {
                // The found value lives inside lastResult, so it is copied before lastResult is
                // overwritten. A key that does not exist gives null.
                lastResult = UniValue{lastResult.find_value(curarg)};
            } else if (lastResult.isArray()) {
                // Only digits make an index. A sign, a letter or a number too large for 64 bits is
                // an error, while a proper number beyond the end of the array gives null.
                const bool digits{std::all_of(curarg.begin(), curarg.end(), [](char c) { return c >= '0' && c <= '9'; })};
                const auto index{digits ? ToIntegral<uint64_t>(curarg) : std::nullopt};
                if (!index) throw std::runtime_error("Invalid result query");
                lastResult = *index < lastResult.size() ? UniValue{lastResult[size_t(*index)]} : UniValue{};
            } else {
                throw std::runtime_error("Invalid result query");
            }
        }
        // Returning to Executed lets queries follow one another, as in [tx][0]: the first narrows
        // the object and the second works on what it left.
        state = State::Executed;
        return true;
    }

    //! Any other character after a call hands its result on to the enclosing call, or to the caller.
    void HandOnResult(std::string& strResult)
    {
        // The finished call's list must leave the stack first; otherwise the result would be added
        // to the call that produced it.
        CloseOutParams();
        curarg = ResultText(lastResult);
        // A call that returns an empty string passes nothing on: the enclosing call gets no
        // argument for it.
        if (!curarg.empty()) {
            if (!stack.empty()) {
                AddToCurrentStack(curarg);
            } else {
                // With the stack empty the outermost call has ended, and this is the line's
                // result.
                strResult = curarg;
            }
        }
        curarg.clear();
        state = State::Idle;
    }

    //! Outside quotes: quotes, escapes, separators, brackets and the line end.
    void ReadBare(char ch)
    {
        if (ch == '"') {
            state = State::InDoubleQuotes;
        } else if (ch == '\'') {
            state = State::InSingleQuotes;
        } else if (ch == '\\') {
            state = State::EscapeBare;
        } else if (ch == ' ' || ch == '\t' || ch == ',') {
            // Two commas in a row have no value between them, which is an error.
            if (state == State::AfterComma && ch == ',' && curarg.empty()) throw std::runtime_error("Invalid Syntax");
            // Ends the argument being read, even when it is empty because only a pair of quotes
            // was typed.
            if (state == State::InArgument) {
                AddToCurrentStack(curarg);
                curarg.clear();
            }
            // A comma is remembered just when it directly follows an argument or an opening
            // bracket. A space or tab after it clears the memory, and further spaces change
            // nothing.
            state = ch == ',' && (state == State::AfterBracket || state == State::InArgument) ? State::AfterComma : State::Idle;
        } else if (ch == '(' || ch == ')' || ch == '\n') {
            if (state == State::InArgument) {
                // An opening bracket after a name starts a nested call if the current list already
                // has its method. In "getblock(getblockhash(0) 1)" the first bracket finds an
                // empty list and getblock becomes its method; the second finds getblock there and
                // opens a new list for getblockhash.
                if (ch == '(' && !stack.empty() && !stack.back().empty()) {
                    // A call nested in a secret-taking one is counted as well, so that its closing
                    // does not end the mask early.
                    if (nDepthInsideSensitive) ++nDepthInsideSensitive;
                    stack.emplace_back();
                }
                // No further call may follow a completed top-level call.
                if (stack.empty()) throw std::runtime_error("Invalid Syntax");
                AddToCurrentStack(curarg);
                curarg.clear();
                // Holds for an opening bracket. A closing bracket or the newline goes on to run
                // the call and sets Executed below.
                state = State::AfterBracket;
            }
            // Catches a value missing before a bracket or the line end, as in "getblock(a,)".
            if (state == State::AfterComma) throw std::runtime_error("Invalid Syntax");
            if ((ch == ')' || ch == '\n') && !stack.empty()) {
                // A closing bracket and the newline both run the innermost open call. Its list
                // stays on the stack until HandOnResult or Filtered closes it.
                RunTop();
                curarg.clear();
                state = State::Executed;
            }
        } else {
            curarg += ch;
            state = State::InArgument;
        }
    }

    // Adds a string to the innermost open call. The first string of a list is the method name, so
    // that is where a secret-taking call is recognised; inside such a call no new mask is started,
    // as the outer one covers it.
    void AddToCurrentStack(const std::string& strArg)
    {
        if (stack.empty()) stack.emplace_back();
        if (stack.back().empty() && !nDepthInsideSensitive && IsSensitive(strArg)) {
            nDepthInsideSensitive = 1;
            // chpos is at the character that ended the name, a space, a bracket or the newline, so
            // the name itself stays readable.
            filter_begin_pos = chpos;
        }
        stack.back().push_back(strArg);
    }

    // Drops the innermost call from the stack and, when that was the outermost secret-taking one,
    // records its mask range. For f(g(x)) with f secret-taking the depth goes 1, 2, 1, 0, and the
    // range ends with f, not with g.
    void CloseOutParams()
    {
        if (nDepthInsideSensitive) {
            if (!--nDepthInsideSensitive) {
                filter_ranges.emplace_back(filter_begin_pos, chpos);
                filter_begin_pos = 0;
            }
        }
        stack.pop_back();
    }

    // Runs the innermost call and leaves its result in lastResult. Errors thrown by the conversion
    // or by the node pass through Read to the caller.
    void RunTop()
    {
        // A bracket or the line end with no method read: nothing to run, and the line is malformed.
        if (stack.back().empty()) throw std::runtime_error("Invalid Syntax");
        // The checking pass ends here: it finds malformed lines, but an unknown method or a wrong
        // argument shows up when the line is executed.
        if (!m_execute) return;
        const std::string& method{stack.back()[0]};
        const std::vector<std::string> args(stack.back().begin() + 1, stack.back().end());
        // The typed words are strings; this turns those that the method expects as numbers,
        // objects and the like into JSON values.
        const UniValue params{RPCConvertValues(method, args)};
        std::string uri;
        if (m_wallet_name) {
            // Selects the wallet by path. The name is percent-encoded, since a space or a slash in
            // it would change the path: "my wallet" becomes /wallet/my%20wallet. Without a name
            // the path stays empty.
            uri = "/wallet/" + QUrl::toPercentEncoding(QString::fromStdString(*m_wallet_name)).toStdString();
        }
        assert(m_node);
        lastResult = m_node->executeRpc(method, params, uri);
    }
};

} // namespace

bool RPCConsole::RPCParseCommandLine(interfaces::Node* node, std::string& strResult, const std::string& strCommand,
                                     const bool fExecute, std::string* const pstrFilteredOut,
                                     const std::optional<std::string>& wallet_name)
{
    // A malformed line throws std::runtime_error from Read, while a line that ends inside quotes
    // or a query returns false; callers have to handle both. After a throw neither the filtered
    // text nor the return value is available.
    ConsoleLineParser parser{node, fExecute, wallet_name};
    std::string strCommandTerminated{strCommand};
    // The newline is what runs a call written without brackets, so the parser needs exactly one at
    // the end.
    if (strCommandTerminated.empty() || strCommandTerminated.back() != '\n') strCommandTerminated += "\n";
    parser.Read(strCommandTerminated, strResult);
    // The masked text is made from the command as given, without the added newline, but the ranges
    // are measured against the length actually read.
    if (pstrFilteredOut) *pstrFilteredOut = parser.Filtered(strCommand, strCommandTerminated.size());
    return parser.Finish(strResult);
}

// ------------------------------------------------------------------ executor and timers

void RPCExecutor::request(const QString& command, const std::optional<std::string>& wallet_name)
{
    // Runs on the executor's thread. The early returns, the normal end and both handlers each emit
    // one reply, and the window counts on it: it refuses further lines until showReply has run.
    try {
        std::string result;
        const std::string executableCommand{command.toStdString() + "\n"};
        // Answered here, so it works as a bare command only and cannot be nested in another call.
        if (executableCommand == "help-console\n") {
            Q_EMIT reply(RPCConsole::CommandReply, CONSOLE_HELP);
            return;
        }
        // False means a line that ended inside quotes or a query; other syntax errors arrive as
        // exceptions below.
        if (!RPCConsole::RPCParseCommandLine(&m_node, result, executableCommand, true, nullptr, wallet_name)) {
            Q_EMIT reply(RPCConsole::CommandError, QString("Parse error: unbalanced ' or \""));
            return;
        }
        Q_EMIT reply(RPCConsole::CommandReply, QString::fromStdString(result));
    } catch (const UniValue& objError) {
        try {
            // RPC errors are thrown as JSON objects with a number and a text; they are shown as
            // "text (code -8)", for instance.
            const int code{objError.find_value("code").getInt<int>()};
            const std::string message{objError.find_value("message").get_str()};
            Q_EMIT reply(RPCConsole::CommandError, QString::fromStdString(message) + " (code " + QString::number(code) + ")");
        } catch (const std::runtime_error&) {
            // The object lacked one of the two fields or had another type in it, so it is shown as
            // raw JSON.
            Q_EMIT reply(RPCConsole::CommandError, QString::fromStdString(objError.write()));
        }
    } catch (const std::exception& e) {
        Q_EMIT reply(RPCConsole::CommandError, QString("Error: ") + QString::fromStdString(e.what()));
    }
}

// Splits a delay into waits that a QTimer can hold. With M for MAX_INTERVAL, a delay of 2M + 5
// gives M, M, 5, and exactly M gives a single wait. A negative delay counts as 0, and the list is
// never empty, so the callers may take its front.
std::vector<int> QtRPCTimerBase::Intervals(int64_t millis)
{
    std::vector<int> waits;
    int64_t rest{std::max<int64_t>(millis, 0)};
    while (rest > MAX_INTERVAL) {
        waits.push_back(int(MAX_INTERVAL));
        rest -= MAX_INTERVAL;
    }
    waits.push_back(int(rest));
    return waits;
}

QtRPCTimerBase::QtRPCTimerBase(std::function<void()>& _func, int64_t millis) : func(_func)
{
    // Each wait is started by hand, here or in Fired; a repeating timer would start the next one
    // with the old length.
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &QtRPCTimerBase::Fired, Qt::DirectConnection);
    // A QTimer waits at most MAX_INTERVAL: a longer delay runs as several waits, and the
    // function only after the last.
    const int first{Intervals(millis).front()};
    // What is left after the first wait. For a delay of 2M + 5, with M for MAX_INTERVAL, that is M
    // + 5, which Fired uses up in two more waits.
    m_remaining = std::max<int64_t>(millis, 0) - first;
    timer.start(first);
}

void QtRPCTimerBase::Fired()
{
    // There is still delay left: start the next wait and do not call the function yet. The
    // remainder shrinks by the wait just started and reaches 0 with the last one.
    if (m_remaining > 0) {
        const int next{Intervals(m_remaining).front()};
        m_remaining -= next;
        timer.start(next);
        return;
    }
    // The call may replace this timer under its name, which deletes it: the call and its
    // captures run from a copy, and nothing here is read after it.
    const std::function<void()> call{func};
    call();
}

// ------------------------------------------------------------------ the form

namespace {

// Translates in the context "RPCConsole", so that texts used by the free functions and the form
// class are looked up together with the window's own. A text without a translation comes back
// unchanged.
QString ConsoleText(const char* text)
{
    return QCoreApplication::translate("RPCConsole", text);
}

//! Keeps the widget's own height-for-width flag in the new policy.
void SetPolicy(QWidget* widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical, int horizontal_stretch = 0)
{
    QSizePolicy policy{horizontal, vertical};
    policy.setHorizontalStretch(horizontal_stretch);
    // A new QSizePolicy starts with this flag off. Losing it would stop a widget that wraps its
    // text from asking for more height when it gets narrower.
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

QLabel* FormLabel(QWidget* parent, const char* name, const char* text)
{
    // The object name set next is also what style sheets and connectSlotsByName go by.
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setText(ConsoleText(text));
    return label;
}

//! Only the weight: the rest of the font follows the window's.
QLabel* SectionLabel(QWidget* parent, const char* name, const char* text)
{
    QLabel* label = FormLabel(parent, name, text);
    // A font with nothing but the weight set: Qt takes the unset attributes from the parent
    // widget, so these labels follow a change of the window's font.
    QFont bold;
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

void MakeSelectable(QLabel* label)
{
    label->setCursor(Qt::IBeamCursor);
    // Plain text keeps markup in a value from being rendered; some of these labels show text that
    // a remote peer sent, such as its user agent.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
}

//! A value of the information tab: plain, selectable text across the two right columns.
//! Its text wraps where the window is narrower than the row, as a small screen with large fonts has it.
QLabel* InfoValue(QGridLayout* grid, int row, const char* name, int columns = 2)
{
    // The grid must already be installed on a widget, because that widget becomes the parent of
    // the label.
    auto* value = new QLabel(grid->parentWidget());
    value->setWordWrap(true);
    value->setObjectName(name);
    value->setText(ConsoleText("N/A"));
    MakeSelectable(value);
    // The value starts in column 1. The default span of two reaches across column 2, which the
    // memory pool rows leave free for the log button.
    grid->addWidget(value, row, 1, 1, columns);
    return value;
}

QLabel* InfoLabel(QGridLayout* grid, int row, const char* name, const char* text)
{
    QLabel* label = FormLabel(grid->parentWidget(), name, text);
    label->setWordWrap(true);
    grid->addWidget(label, row, 0);
    return label;
}

// The icon set here is the raw dark picture. The window replaces it with one in the palette's
// colour, in its constructor or when it shows the peer details.
QToolButton* ConsoleToolButton(QWidget* parent, const char* name, const char* icon, const char* tip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(ConsoleText(tip));
    return button;
}

//! A short coloured line that keys a total to its curve in the graph.
QFrame* GraphKey(QWidget* parent, const char* name, const QColor& color)
{
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setMinimumSize(QSize(10, 0));
    QPalette palette;
    // The colour goes into the palette's Light role, one of the roles a sunken frame line is
    // painted with.
    palette.setColor(QPalette::Light, color);
    line->setPalette(palette);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    SetPolicy(line, QSizePolicy::Fixed, QSizePolicy::Fixed);
    return line;
}

//! One total of the traffic tab: its key, its name and its value.
QLabel* GraphTotal(QGroupBox* box, QVBoxLayout* column, const char* row_name, const char* key_name, const QColor& color,
                   const char* label_name, const char* text, const char* value_name)
{
    // Made without a parent; addLayout at the end hands it to the column. The widgets in it belong
    // to the group box.
    auto* row = new QHBoxLayout();
    row->setObjectName(row_name);
    row->addWidget(GraphKey(box, key_name, color));
    row->addWidget(FormLabel(box, label_name, text));
    auto* value = new QLabel(box);
    value->setObjectName(value_name);
    value->setMinimumSize(QSize(50, 0));
    value->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    row->addWidget(value);
    column->addLayout(row);
    return value;
}

QTableView* PeerTable(QWidget* parent, const char* name)
{
    auto* table = new QTableView(parent);
    table->setObjectName(name);
    table->setAlternatingRowColors(true);
    table->setSortingEnabled(true);
    table->horizontalHeader()->setHighlightSections(false);
    return table;
}

} // namespace

namespace Ui {
// Holds plain pointers to the widgets and does not own them: they belong to their Qt parents, and
// deleting this object leaves them alone. The pointers have no value before setupUi has run.
class RPCConsole
{
public:
    QLabel* label_alerts;
    QTabWidget* tabWidget;
    QLabel* clientVersion;
    QLabel* clientUserAgent;
    QLabel* dataDir;
    QLabel* blocksDir;
    QLabel* startupTime;
    QLabel* networkName;
    QLabel* numberOfConnections;
    QLabel* localAddresses;
    QLabel* numberOfBlocks;
    QLabel* lastBlockTime;
    QLabel* mempoolNumberTxs;
    QLabel* mempoolSize;
    QPushButton* openDebugLogfileButton;
    QWidget* tab_console;
    QLabel* WalletSelectorLabel;
    QComboBox* WalletSelector;
    QToolButton* fontSmallerButton;
    QToolButton* fontBiggerButton;
    QToolButton* clearButton;
    QTextEdit* messagesWidget;
    QPushButton* promptIcon;
    QLineEdit* lineEdit;
    TrafficGraphWidget* trafficGraph;
    QLabel* lblGraphRange;
    QPushButton* btnClearTrafficGraph;
    QLabel* lblBytesIn;
    QLabel* lblBytesOut;
    QSplitter* splitter;
    QTableView* peerWidget;
    QLabel* banHeading;
    QTableView* banlistWidget;
    QWidget* peersTabRightPanel;
    QLabel* peerHeading;
    QToolButton* hidePeersDetailButton;
    QLabel* peerPermissions;
    QLabel* peerConnectionTypeLabel;
    QLabel* peerConnectionType;
    QLabel* peerTransportTypeLabel;
    QLabel* peerTransportType;
    QLabel* peerSessionIdLabel;
    WrappingTextView* peerSessionId;
    QLabel* peerNetwork;
    QLabel* peerVersion;
    QLabel* peerSubversion;
    QLabel* peerServices;
    QLabel* peerRelayTxes;
    QLabel* peerHighBandwidthLabel;
    QLabel* peerHighBandwidth;
    QLabel* peerHeight;
    QLabel* peerSyncHeight;
    QLabel* peerCommonHeight;
    QLabel* peerConnTime;
    QLabel* peerLastBlock;
    QLabel* peerLastTx;
    QLabel* peerLastSend;
    QLabel* peerLastRecv;
    QLabel* peerBytesSent;
    QLabel* peerBytesRecv;
    QLabel* peerPingTime;
    QLabel* peerPingWait;
    QLabel* peerMinPing;
    QLabel* timeoffset;
    QLabel* peerMappedAS;
    QLabel* peerAddrRelayEnabled;
    QLabel* peerAddrProcessed;
    QLabel* peerAddrRateLimited;

    // Builds the widget tree. It has to be called once, before any member is used. Texts with %1
    // are left for the window's constructor to fill in.
    void setupUi(QWidget* window)
    {
        window->setObjectName("RPCConsole");
        window->resize(740, 430);
        window->setWindowTitle(ConsoleText("Node window"));
        auto* verticalLayout_2 = new QVBoxLayout(window);
        verticalLayout_2->setObjectName("verticalLayout_2");
        label_alerts = new QLabel(window);
        label_alerts->setObjectName("label_alerts");
        // Hidden until updateAlerts gets a warning text that is not empty.
        label_alerts->setVisible(false);
        label_alerts->setStyleSheet("QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 #F0D0A0, "
                                    "stop:1 #F8D488); color:#000000; }");
        label_alerts->setWordWrap(true);
        label_alerts->setMargin(3);
        label_alerts->setTextInteractionFlags(Qt::TextSelectableByMouse);
        verticalLayout_2->addWidget(label_alerts);

        tabWidget = new QTabWidget(window);
        tabWidget->setObjectName("tabWidget");
        // The order of these four calls is the order of the tabs. setTabFocus and tabTitle turn a
        // TabTypes value straight into a tab index, so the two must be changed together.
        setupInformationTab();
        setupConsoleTab();
        setupTrafficTab();
        setupPeersTab();
        verticalLayout_2->addWidget(tabWidget);

        tabWidget->setCurrentIndex(0);
        // Connects slots named on_<object name>_<signal>, such as on_lineEdit_returnPressed and
        // on_sldGraphRange_valueChanged. Renaming one of those objects silently cuts its slot off.
        // Being last, it also keeps the values set while building from calling slots of a window
        // that is not ready.
        QMetaObject::connectSlotsByName(window);
    }

private:
    // Lays the information out as a grid: names in column 0, values from column 1 on. Row numbers
    // are written out, so inserting a row means renumbering those after it, the log button's
    // position included.
    void setupInformationTab()
    {
        auto* tab_info = new QWidget();
        tab_info->setObjectName("tab_info");
        // The rows scroll in a window too low for all of them, as a long path's lines need.
        auto* tab_layout = new QVBoxLayout(tab_info);
        tab_layout->setObjectName("infoTabLayout");
        tab_layout->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new GUIUtil::UpDownScrollArea(tab_info);
        scroll->setObjectName("infoScrollArea");
        scroll->setFrameShape(QFrame::NoFrame);
        auto* info = new QWidget();
        info->setObjectName("infoWidget");
        auto* grid = new QGridLayout(info);
        grid->setObjectName("gridLayout");
        grid->addWidget(SectionLabel(info, "label_9", "General"), 0, 0);
        InfoLabel(grid, 1, "label_6", "Client version");
        clientVersion = InfoValue(grid, 1, "clientVersion");
        InfoLabel(grid, 2, "labelClientUserAgent", "User Agent")->setIndent(10);
        clientUserAgent = InfoValue(grid, 2, "clientUserAgent");
        InfoLabel(grid, 3, "label_12", "Datadir");
        dataDir = InfoValue(grid, 3, "dataDir");
        dataDir->setWordWrap(true);
        // The placeholder is filled by the window's constructor, which writes the option's name
        // with a hyphen that does not break.
        dataDir->setToolTip(ConsoleText("To specify a non-default location of the data directory use the '%1' option."));
        InfoLabel(grid, 4, "label_11", "Blocksdir");
        blocksDir = InfoValue(grid, 4, "blocksDir");
        blocksDir->setWordWrap(true);
        blocksDir->setToolTip(ConsoleText("To specify a non-default location of the blocks directory use the '%1' option."));
        InfoLabel(grid, 5, "label_13", "Startup time");
        startupTime = InfoValue(grid, 5, "startupTime");

        grid->addWidget(SectionLabel(info, "labelNetwork", "Network"), 6, 0);
        InfoLabel(grid, 7, "label_8", "Name");
        networkName = InfoValue(grid, 7, "networkName");
        InfoLabel(grid, 8, "label_7", "Number of connections");
        numberOfConnections = InfoValue(grid, 8, "numberOfConnections");
        InfoLabel(grid, 9, "label_14", "Local Addresses");
        localAddresses = InfoValue(grid, 9, "localAddresses");
        localAddresses->setText(QStringLiteral("N/A")); // never in the catalogue, unlike the other values
        localAddresses->setWordWrap(true);
        SetPolicy(localAddresses, QSizePolicy::Preferred, QSizePolicy::Minimum);
        localAddresses->setToolTip(
            ConsoleText("Network addresses that your Vorlent node is currently using to communicate with other nodes."));

        grid->addWidget(SectionLabel(info, "label_10", "Block chain"), 10, 0);
        InfoLabel(grid, 11, "label_3", "Current block height");
        numberOfBlocks = InfoValue(grid, 11, "numberOfBlocks");
        InfoLabel(grid, 12, "labelLastBlockTime", "Last block time");
        lastBlockTime = InfoValue(grid, 12, "lastBlockTime");

        grid->addWidget(SectionLabel(info, "labelMempoolTitle", "Memory Pool"), 13, 0);
        InfoLabel(grid, 14, "labelNumberOfTransactions", "Current number of transactions");
        // Spans one column, unlike the rows above, because column 2 holds the log button here.
        mempoolNumberTxs = InfoValue(grid, 14, "mempoolNumberTxs", 1);
        InfoLabel(grid, 15, "labelMemoryUsage", "Memory usage");
        mempoolSize = InfoValue(grid, 15, "mempoolSize", 1);

        // The log button sits at the bottom right, beside the memory pool's rows.
        auto* verticalLayoutDebugButton = new QVBoxLayout();
        verticalLayoutDebugButton->setObjectName("verticalLayoutDebugButton");
        // Takes up the spare height, which pushes the label and the button to the bottom.
        verticalLayoutDebugButton->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        verticalLayoutDebugButton->addWidget(FormLabel(info, "labelDebugLogfile", "Debug log file"));
        openDebugLogfileButton = new QPushButton(info);
        openDebugLogfileButton->setObjectName("openDebugLogfileButton");
        openDebugLogfileButton->setAutoDefault(false);
        openDebugLogfileButton->setText(ConsoleText("&Open"));
        openDebugLogfileButton->setToolTip(ConsoleText(
            "Open the %1 debug log file from the current data directory. This can take a few seconds for large log files."));
        verticalLayoutDebugButton->addWidget(openDebugLogfileButton);
        // Covers rows 13 to 15 in column 2, beside the memory pool's heading and its two values.
        grid->addLayout(verticalLayoutDebugButton, 13, 2, 3, 1);
        // An empty stretching row under the last one keeps the rows together at the top of a tall
        // window.
        grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 16, 0);
        // Spare width goes to the values, not to their names.
        grid->setColumnStretch(1, 1);
        scroll->setWidget(info);
        // The tab page's own background shows through, as before the rows scrolled.
        scroll->viewport()->setAutoFillBackground(false);
        info->setAutoFillBackground(false);
        tab_layout->addWidget(scroll);
        tabWidget->addTab(tab_info, ConsoleText("&Information"));
    }

    void setupConsoleTab()
    {
        tab_console = new QWidget();
        tab_console->setObjectName("tab_console");
        auto* verticalLayout_3 = new QVBoxLayout(tab_console);
        verticalLayout_3->setObjectName("verticalLayout_3");
        auto* horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        WalletSelectorLabel = FormLabel(tab_console, "WalletSelectorLabel", "Wallet: ");
        horizontalLayout->addWidget(WalletSelectorLabel);
        WalletSelector = new QComboBox(tab_console);
        // This entry carries no data, which WalletOf reads as no wallet. It stays at index 0, and
        // addWallet and removeWallet include it in their counts.
        WalletSelector->addItem(ConsoleText("(none)"));
        WalletSelector->setObjectName("WalletSelector");
        WalletSelector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        horizontalLayout->addWidget(WalletSelector);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        fontSmallerButton = ConsoleToolButton(tab_console, "fontSmallerButton", ":/icons/fontsmaller", "Decrease font size");
        horizontalLayout->addWidget(fontSmallerButton);
        fontBiggerButton = ConsoleToolButton(tab_console, "fontBiggerButton", ":/icons/fontbigger", "Increase font size");
        horizontalLayout->addWidget(fontBiggerButton);
        clearButton = ConsoleToolButton(tab_console, "clearButton", ":/icons/remove", "Clear console");
        clearButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
        horizontalLayout->addWidget(clearButton);
        verticalLayout_3->addLayout(horizontalLayout);

        messagesWidget = new QTextEdit(tab_console);
        messagesWidget->setObjectName("messagesWidget");
        messagesWidget->setMinimumSize(QSize(0, 100));
        messagesWidget->setReadOnly(true);
        verticalLayout_3->addWidget(messagesWidget);

        auto* horizontalLayoutPrompt = new QHBoxLayout();
        horizontalLayoutPrompt->setObjectName("horizontalLayoutPrompt");
        promptIcon = new QPushButton(tab_console);
        promptIcon->setObjectName("promptIcon");
        // The button is a mere picture beside the input and is not meant to be pressed.
        promptIcon->setEnabled(false);
        promptIcon->setMaximumSize(QSize(16, 24));
        // The picture is given for the disabled mode as well. Without that Qt would derive a
        // greyed one, and this button is disabled.
        QIcon prompt;
        prompt.addFile(":/icons/prompticon", QSize(), QIcon::Normal, QIcon::Off);
        prompt.addFile(":/icons/prompticon", QSize(), QIcon::Disabled, QIcon::Off);
        promptIcon->setIcon(prompt);
        promptIcon->setIconSize(QSize(14, 14));
        promptIcon->setAutoDefault(false);
        promptIcon->setFlat(true);
        horizontalLayoutPrompt->addWidget(promptIcon);
        lineEdit = new QLineEdit(tab_console);
        lineEdit->setObjectName("lineEdit");
        // Commands cannot be typed until setClientModel has a node to send them to.
        lineEdit->setEnabled(false);
        horizontalLayoutPrompt->addWidget(lineEdit);
        verticalLayout_3->addLayout(horizontalLayoutPrompt);
        tabWidget->addTab(tab_console, ConsoleText("&Console"));
    }

    void setupTrafficTab()
    {
        auto* tab_nettraffic = new QWidget();
        tab_nettraffic->setObjectName("tab_nettraffic");
        auto* horizontalLayout_3 = new QHBoxLayout(tab_nettraffic);
        horizontalLayout_3->setObjectName("horizontalLayout_3");
        auto* verticalLayout_4 = new QVBoxLayout();
        verticalLayout_4->setObjectName("verticalLayout_4");
        trafficGraph = new TrafficGraphWidget(tab_nettraffic);
        trafficGraph->setObjectName("trafficGraph");
        SetPolicy(trafficGraph, QSizePolicy::Expanding, QSizePolicy::Expanding);
        verticalLayout_4->addWidget(trafficGraph);

        auto* horizontalLayout_1 = new QHBoxLayout();
        horizontalLayout_1->setObjectName("horizontalLayout_1");
        auto* sldGraphRange = new QSlider(tab_nettraffic);
        sldGraphRange->setObjectName("sldGraphRange");
        // One step is five minutes: the range goes from 5 minutes to 288 * 5 = 1440, a day. A page
        // step of 12 is an hour, and the starting value 6 is the half hour that the window's
        // constructor sets on the graph.
        sldGraphRange->setMinimum(1);
        sldGraphRange->setMaximum(288);
        sldGraphRange->setPageStep(12);
        sldGraphRange->setValue(6);
        sldGraphRange->setOrientation(Qt::Horizontal);
        horizontalLayout_1->addWidget(sldGraphRange);
        lblGraphRange = new QLabel(tab_nettraffic);
        lblGraphRange->setObjectName("lblGraphRange");
        lblGraphRange->setMinimumSize(QSize(100, 0));
        lblGraphRange->setAlignment(Qt::AlignCenter);
        horizontalLayout_1->addWidget(lblGraphRange);
        btnClearTrafficGraph = new QPushButton(tab_nettraffic);
        btnClearTrafficGraph->setObjectName("btnClearTrafficGraph");
        btnClearTrafficGraph->setAutoDefault(false);
        btnClearTrafficGraph->setText(ConsoleText("&Reset"));
        horizontalLayout_1->addWidget(btnClearTrafficGraph);
        verticalLayout_4->addLayout(horizontalLayout_1);
        horizontalLayout_3->addLayout(verticalLayout_4);

        auto* groupBox = new QGroupBox(tab_nettraffic);
        groupBox->setObjectName("groupBox");
        groupBox->setTitle(ConsoleText("Totals"));
        auto* verticalLayout_5 = new QVBoxLayout(groupBox);
        verticalLayout_5->setObjectName("verticalLayout_5");
        lblBytesIn = GraphTotal(groupBox, verticalLayout_5, "horizontalLayout_4", "line", QColor(0, 255, 0), "label_16",
                                "Received", "lblBytesIn");
        lblBytesOut = GraphTotal(groupBox, verticalLayout_5, "horizontalLayout_5", "line_2", QColor(255, 0, 0), "label_17",
                                 "Sent", "lblBytesOut");
        verticalLayout_5->addItem(new QSpacerItem(20, 407, QSizePolicy::Minimum, QSizePolicy::Expanding));
        horizontalLayout_3->addWidget(groupBox);
        tabWidget->addTab(tab_nettraffic, ConsoleText("&Network Traffic"));
    }

    void setupPeersTab()
    {
        auto* tab_peers = new QWidget();
        tab_peers->setObjectName("tab_peers");
        auto* horizontalLayout_6 = new QHBoxLayout(tab_peers);
        horizontalLayout_6->setObjectName("horizontalLayout_6");
        splitter = new QSplitter(tab_peers);
        splitter->setObjectName("splitter");
        splitter->setOrientation(Qt::Horizontal);

        // Left: the peers over the banned peers.
        auto* widget_1 = new QWidget(splitter);
        widget_1->setObjectName("widget_1");
        widget_1->setMinimumSize(QSize(400, 0));
        // With the stretch of 1 the left side gets the extra width when the window grows.
        SetPolicy(widget_1, QSizePolicy::Expanding, QSizePolicy::Preferred, 1);
        auto* verticalLayout_7 = new QVBoxLayout(widget_1);
        verticalLayout_7->setObjectName("verticalLayout_7");
        verticalLayout_7->setContentsMargins(0, 0, 0, 0);
        peerWidget = PeerTable(widget_1, "peerWidget");
        peerWidget->setWordWrap(false);
        peerWidget->setTextElideMode(Qt::ElideMiddle);
        verticalLayout_7->addWidget(peerWidget);
        banHeading = FormLabel(widget_1, "banHeading", "Banned peers");
        banHeading->setMinimumSize(QSize(0, 32));
        // Minimum and maximum height are the same, so the heading keeps its 32 pixels and the two
        // tables share the rest.
        banHeading->setMaximumSize(QSize(QWIDGETSIZE_MAX, 32));
        QFont heading;
        heading.setPointSize(12);
        banHeading->setFont(heading);
        banHeading->setCursor(Qt::IBeamCursor);
        banHeading->setAlignment(Qt::AlignBottom | Qt::AlignLeading | Qt::AlignLeft);
        banHeading->setWordWrap(true);
        banHeading->setTextInteractionFlags(Qt::NoTextInteraction);
        verticalLayout_7->addWidget(banHeading);
        banlistWidget = PeerTable(widget_1, "banlistWidget");
        verticalLayout_7->addWidget(banlistWidget);
        splitter->addWidget(widget_1);

        // Right: the selected peer's heading and details.
        peersTabRightPanel = new QWidget(splitter);
        peersTabRightPanel->setObjectName("peersTabRightPanel");
        peersTabRightPanel->setMinimumSize(QSize(300, 0));
        auto* verticalLayout_8 = new QVBoxLayout(peersTabRightPanel);
        verticalLayout_8->setObjectName("verticalLayout_8");
        verticalLayout_8->setContentsMargins(0, 0, 0, 0);
        auto* horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName("horizontalLayout_2");
        peerHeading = FormLabel(peersTabRightPanel, "peerHeading", "Select a peer to view detailed information.");
        peerHeading->setMinimumSize(QSize(0, 32));
        QFont peer_heading;
        peer_heading.setPointSize(10);
        peerHeading->setFont(peer_heading);
        peerHeading->setCursor(Qt::IBeamCursor);
        peerHeading->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        peerHeading->setWordWrap(true);
        peerHeading->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                             Qt::TextSelectableByMouse);
        horizontalLayout_2->addWidget(peerHeading);
        // A holder of fixed size without a layout: the button inside is placed by its geometry,
        // and the holder takes part in the heading's row in its place.
        auto* hidePeersDetail = new QWidget(peersTabRightPanel);
        hidePeersDetail->setObjectName("hidePeersDetail");
        hidePeersDetail->setMinimumSize(QSize(32, 32));
        hidePeersDetail->setMaximumSize(QSize(32, 32));
        hidePeersDetailButton =
            ConsoleToolButton(hidePeersDetail, "hidePeersDetailButton", ":/icons/remove", "Hide Peers Detail");
        hidePeersDetailButton->setGeometry(QRect(0, 0, 32, 32));
        hidePeersDetailButton->setMinimumSize(QSize(32, 32));
        hidePeersDetailButton->setMaximumSize(QSize(32, 32));
        hidePeersDetailButton->setShortcut(QKeySequence(ConsoleText("Ctrl+X")));
        horizontalLayout_2->addWidget(hidePeersDetail);
        verticalLayout_8->addLayout(horizontalLayout_2);

        auto* scrollArea = new QScrollArea(peersTabRightPanel);
        scrollArea->setObjectName("scrollArea");
        // Lets the details grow with the pane; otherwise they would keep the size of their hint.
        scrollArea->setWidgetResizable(true);
        auto* detailWidget = new QWidget();
        detailWidget->setObjectName("detailWidget");
        auto* grid = new QGridLayout(detailWidget);
        grid->setObjectName("gridLayout_2");
        // Creates the rows without texts; namePeerDetails fills them in once the splitter has the
        // panel.
        setupPeerDetails(grid);
        grid->setColumnStretch(1, 1);
        scrollArea->setWidget(detailWidget);
        verticalLayout_8->addWidget(scrollArea);
        splitter->addWidget(peersTabRightPanel);
        // The scroll area keeps the size hint its contents gave when the splitter first asked,
        // before they had texts; the window's default width follows from it.
        namePeerDetails(grid);
        horizontalLayout_6->addWidget(splitter);
        tabWidget->addTab(tab_peers, ConsoleText("&Peers"));
    }

    void setupPeerDetails(QGridLayout* grid);
    void namePeerDetails(QGridLayout* grid);
};
} // namespace Ui

namespace {

//! A row of the peer details: its label with an optional tool tip, and the value the window
//! fills in for the selected peer.
struct PeerDetail {
    // Names and texts point at string literals. The text and the tip are translated when the
    // widgets are made, not in this table.
    const char* label_name;
    const char* text;
    const char* tip;
    const char* value_name;
    // Says which member of the form receives the value's label. It is null for the session id row,
    // whose widget is of another type and is stored separately.
    QLabel* Ui::RPCConsole::*value;
    // Null unless the window needs the name label later: to fill the %1 in its tool tip, or to
    // hide it together with the session id.
    QLabel* Ui::RPCConsole::*label;
};

//! The session id, a long word, is not a label: its own row breaks it inside the pane.
constexpr int SESSION_ID_ROW{3};

// The order here is the order on the screen. The session id must remain the fourth entry, index 3,
// to match SESSION_ID_ROW: at another index its null value pointer would be used to store a label.
// A tip with %1 needs a label member, through which the constructor completes it.
const PeerDetail PEER_DETAILS[] = {
    {"label_30", "Permissions", nullptr, "peerPermissions", &Ui::RPCConsole::peerPermissions, nullptr},
    {"peerConnectionTypeLabel", "Direction/Type", "The direction and type of peer connection: %1", "peerConnectionType",
     &Ui::RPCConsole::peerConnectionType, &Ui::RPCConsole::peerConnectionTypeLabel},
    {"peerTransportTypeLabel", "Transport", "The transport layer version: %1", "peerTransportType",
     &Ui::RPCConsole::peerTransportType, &Ui::RPCConsole::peerTransportTypeLabel},
    {"peerSessionIdLabel", "Session ID", "The VIP324 session ID string in hex.", "peerSessionId", nullptr,
     &Ui::RPCConsole::peerSessionIdLabel},
    {"peerNetworkLabel", "Network", "The network protocol this peer is connected through: IPv4, IPv6, Onion, I2P, or CJDNS.",
     "peerNetwork", &Ui::RPCConsole::peerNetwork, nullptr},
    {"label_21", "Version", nullptr, "peerVersion", &Ui::RPCConsole::peerVersion, nullptr},
    {"label_28", "User Agent", nullptr, "peerSubversion", &Ui::RPCConsole::peerSubversion, nullptr},
    {"label_4", "Services", nullptr, "peerServices", &Ui::RPCConsole::peerServices, nullptr},
    {"peerRelayTxesLabel", "Transaction Relay", "Whether we relay transactions to this peer.", "peerRelayTxes",
     &Ui::RPCConsole::peerRelayTxes, nullptr},
    {"peerHighBandwidthLabel", "High Bandwidth", "High bandwidth VIP152 compact block relay: %1", "peerHighBandwidth",
     &Ui::RPCConsole::peerHighBandwidth, &Ui::RPCConsole::peerHighBandwidthLabel},
    {"label_29", "Starting Block", nullptr, "peerHeight", &Ui::RPCConsole::peerHeight, nullptr},
    {"label_27", "Synced Headers", nullptr, "peerSyncHeight", &Ui::RPCConsole::peerSyncHeight, nullptr},
    {"label_25", "Synced Blocks", nullptr, "peerCommonHeight", &Ui::RPCConsole::peerCommonHeight, nullptr},
    {"label_22", "Connection Time", nullptr, "peerConnTime", &Ui::RPCConsole::peerConnTime, nullptr},
    {"peerLastBlockLabel", "Last Block",
     "Elapsed time since a novel block passing initial validity checks was received from this peer.", "peerLastBlock",
     &Ui::RPCConsole::peerLastBlock, nullptr},
    {"peerLastTxLabel", "Last Transaction",
     "Elapsed time since a novel transaction accepted into our mempool was received from this peer.", "peerLastTx",
     &Ui::RPCConsole::peerLastTx, nullptr},
    {"label_15", "Last Send", nullptr, "peerLastSend", &Ui::RPCConsole::peerLastSend, nullptr},
    {"label_19", "Last Receive", nullptr, "peerLastRecv", &Ui::RPCConsole::peerLastRecv, nullptr},
    {"label_18", "Sent", nullptr, "peerBytesSent", &Ui::RPCConsole::peerBytesSent, nullptr},
    {"label_20", "Received", nullptr, "peerBytesRecv", &Ui::RPCConsole::peerBytesRecv, nullptr},
    {"label_26", "Ping Time", nullptr, "peerPingTime", &Ui::RPCConsole::peerPingTime, nullptr},
    {"peerPingWaitLabel", "Ping Wait", "The duration of a currently outstanding ping.", "peerPingWait",
     &Ui::RPCConsole::peerPingWait, nullptr},
    {"peerMinPingLabel", "Min Ping", nullptr, "peerMinPing", &Ui::RPCConsole::peerMinPing, nullptr},
    {"label_timeoffset", "Time Offset", nullptr, "timeoffset", &Ui::RPCConsole::timeoffset, nullptr},
    {"peerMappedASLabel", "Mapped AS", "The mapped Autonomous System used for diversifying peer selection.", "peerMappedAS",
     &Ui::RPCConsole::peerMappedAS, nullptr},
    {"peerAddrRelayEnabledLabel", "Address Relay", "Whether we relay addresses to this peer.", "peerAddrRelayEnabled",
     &Ui::RPCConsole::peerAddrRelayEnabled, nullptr},
    {"peerAddrProcessedLabel", "Addresses Processed",
     "The total number of addresses received from this peer that were processed (excludes addresses that were dropped due to "
     "rate-limiting).",
     "peerAddrProcessed", &Ui::RPCConsole::peerAddrProcessed, nullptr},
    {"peerAddrRateLimitedLabel", "Addresses Rate-Limited",
     "The total number of addresses received from this peer that were dropped (not processed) due to rate-limiting.",
     "peerAddrRateLimited", &Ui::RPCConsole::peerAddrRateLimited, nullptr},
};

} // namespace

void Ui::RPCConsole::setupPeerDetails(QGridLayout* grid)
{
    QWidget* pane{grid->parentWidget()};
    int row{0};
    for (const PeerDetail& detail : PEER_DETAILS) {
        auto* label = new QLabel(pane);
        label->setObjectName(detail.label_name);
        label->setWordWrap(true);
        if (detail.tip) label->setToolTip(ConsoleText(detail.tip));
        grid->addWidget(label, row, 0, Qt::AlignTop);
        // Stores the label in the form member that the table row names; rows without one leave
        // their label to the grid alone.
        if (detail.label) this->*detail.label = label;
        if (row == SESSION_ID_ROW) {
            // The session id goes into a view that can break a word without spaces. The table's
            // member pointer is for QLabel, so the member is set by name.
            peerSessionId = new WrappingTextView(pane);
            peerSessionId->setObjectName(detail.value_name);
            peerSessionId->setCursor(Qt::IBeamCursor);
            grid->addWidget(peerSessionId, row, 1, Qt::AlignTop);
        } else {
            auto* value = new QLabel(pane);
            value->setObjectName(detail.value_name);
            value->setWordWrap(true);
            MakeSelectable(value);
            grid->addWidget(value, row, 1, Qt::AlignTop);
            this->*detail.value = value;
        }
        ++row;
    }
    // row is now one past the last entry; the stretching item there keeps the details at the top
    // of the pane.
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), row, 1);
}

// Second half of setupPeerDetails, run over the same table in the same order. It must come after
// it, since it finds the widgets by grid row and through the members set there.
void Ui::RPCConsole::namePeerDetails(QGridLayout* grid)
{
    int row{0};
    for (const PeerDetail& detail : PEER_DETAILS) {
        // Column 0 holds a QLabel in each of these rows, as setupPeerDetails placed them, so the
        // cast holds.
        static_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget())->setText(ConsoleText(detail.text));
        if (row == SESSION_ID_ROW) {
            peerSessionId->setPlainText(ConsoleText("N/A"));
        } else {
            (this->*detail.value)->setText(ConsoleText("N/A"));
        }
        ++row;
    }
}

// ------------------------------------------------------------------ the window

RPCConsole::RPCConsole(interfaces::Node& node, const PlatformStyle* platformStyle, const GuiOptions& options, QWidget* parent)
    : QWidget(parent),
      m_node_api(node),
      m_wallets_enabled(options.wallet_enabled),
      m_data_dir(options.data_dir),
      m_ui(new Ui::RPCConsole),
      m_platform_style(platformStyle)
{
    // First, because the rest of the constructor works on the widgets created here.
    m_ui->setupUi(this);
    QSettings settings;
    if (m_wallets_enabled) {
        // Without a saved geometry, as on a first start, restoring fails and the window is centred
        // on the primary screen instead.
        if (!restoreGeometry(settings.value("RPCConsoleWindowGeometry").toByteArray())) {
            const QRect available{QGuiApplication::primaryScreen()->availableGeometry()};
            move(available.center() - frameGeometry().center());
        }
        m_ui->splitter->restoreState(settings.value("RPCConsoleWindowPeersTabSplitterSizes").toByteArray());
    } else {
        // Without wallets the splitter has a settings key of its own and no geometry is restored.
        // The destructor makes the same distinction when it saves.
        m_ui->splitter->restoreState(settings.value("RPCConsoleWidgetPeersTabSplitterSizes").toByteArray());
    }
    // Kept as bytes for now: the tables have no model yet, hence no columns to apply the state to.
    // setClientModel restores it.
    m_peer_header_state = settings.value("PeersTabPeerHeaderState").toByteArray();
    m_ban_header_state = settings.value("PeersTabBanlistHeaderState").toByteArray();

    auto list = [](const QStringList& items) {
        return "<ul><li>" + items.join("</li><li>") + "</li></ul>";
    };
    // U+2011, a hyphen at which a line does not break, so an option such as -addnode stays in one
    // piece in a tool tip.
    const QString hyphen{QChar(0x2011)};
    // Completes the tip that the form left with a %1. The list is HTML, which Qt tool tips render.
    m_ui->peerConnectionTypeLabel->setToolTip(m_ui->peerConnectionTypeLabel->toolTip().arg(list({
        tr("Inbound: initiated by peer"),
        tr("Outbound Full Relay: default"),
        tr("Outbound Block Relay: does not relay transactions or addresses"),
        tr("Outbound Manual: added using RPC %1 or %2/%3 configuration options")
            .arg("addnode", hyphen + "addnode", hyphen + "connect"),
        tr("Outbound Feeler: short-lived, for testing addresses"),
        tr("Outbound Address Fetch: short-lived, for soliciting addresses"),
    })));
    m_ui->peerTransportTypeLabel->setToolTip(m_ui->peerTransportTypeLabel->toolTip().arg(list({
        tr("detecting: peer could be v1 or v2"),
        tr("v1: unencrypted, plaintext transport protocol"),
        tr("v2: VIP324 encrypted transport protocol"),
    })));
    const QString dash{QString(" ") + QChar(0x2013) + " "};
    // Quotes the same m_words that updateDetailWidget shows as the value, so the explanation
    // matches the display in every language.
    m_ui->peerHighBandwidthLabel->setToolTip(m_ui->peerHighBandwidthLabel->toolTip().arg(
        "<ul><li>\"" + m_words.to + "\"" + dash + tr("we selected the peer for high bandwidth relay") + "</li><li>\"" +
        m_words.from + "\"" + dash + tr("the peer selected us for high bandwidth relay") + "</li><li>\"" +
        m_words.no + "\"" + dash + tr("no high bandwidth relay selected") + "</li></ul>"));
    m_ui->dataDir->setToolTip(m_ui->dataDir->toolTip().arg(hyphen + "datadir"));
    m_ui->blocksDir->setToolTip(m_ui->blocksDir->toolTip().arg(hyphen + "blocksdir"));
    m_ui->openDebugLogfileButton->setToolTip(m_ui->openDebugLogfileButton->toolTip().arg("Vorlent-Kiv Zuve"));

    if (m_platform_style->getButtonImages()) {
        m_ui->openDebugLogfileButton->setIcon(m_platform_style->SingleColorIcon(":/icons/export"));
    }
    m_ui->clearButton->setIcon(m_platform_style->SingleColorIcon(":/icons/remove"));
    m_ui->fontBiggerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontbigger"));
    m_ui->fontSmallerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontsmaller"));
    m_ui->promptIcon->setIcon(m_platform_style->SingleColorIcon(":/icons/prompticon"));

    m_ui->fontBiggerButton->setShortcut(tr("Ctrl++"));
    // A button holds one shortcut, so the second is attached separately. On many keyboards plus is
    // the shifted equals key, and this makes it work without Shift.
    GUIUtil::AddButtonShortcut(m_ui->fontBiggerButton, tr("Ctrl+="));
    m_ui->fontSmallerButton->setShortcut(tr("Ctrl+-"));
    GUIUtil::AddButtonShortcut(m_ui->fontSmallerButton, tr("Ctrl+_"));

    m_ui->lineEdit->installEventFilter(this);
    // 16777216 characters. QLineEdit's default limit of 32767 would cut off a long argument such
    // as a raw transaction in hex.
    m_ui->lineEdit->setMaxLength(16 * 1024 * 1024);
    m_ui->messagesWidget->installEventFilter(this);

    connect(m_ui->hidePeersDetailButton, &QAbstractButton::clicked, this, &RPCConsole::clearSelectedNode);
    // A lambda, because clicked carries a bool that would otherwise arrive as clear's keep_prompt.
    connect(m_ui->clearButton, &QAbstractButton::clicked, [this] { clear(false); });
    connect(m_ui->fontBiggerButton, &QAbstractButton::clicked, this, &RPCConsole::fontBigger);
    connect(m_ui->fontSmallerButton, &QAbstractButton::clicked, this, &RPCConsole::fontSmaller);
    connect(m_ui->btnClearTrafficGraph, &QPushButton::clicked, m_ui->trafficGraph, &TrafficGraphWidget::clear);

    // The selector appears when addWallet has registered a second wallet; with fewer there is
    // nothing to choose.
    m_ui->WalletSelector->setVisible(false);
    m_ui->WalletSelectorLabel->setVisible(false);

    m_timer_interface = new QtRPCTimerInterface();
    // Takes effect only if no timer interface is set yet. The destructor withdraws this one before
    // deleting it.
    m_node_api.rpcSetTimerInterfaceIfUnset(m_timer_interface);

    // Sets graph and caption here, as the slider's starting value was set before its slot was
    // connected.
    setTrafficGraphRange(INITIAL_TRAFFIC_GRAPH_MINS);
    // With nothing selected this hides the details panel.
    updateDetailWidget();

    // Has to be known before clear(), which derives the style sheet and the size of the pictures
    // from it. Without a saved value the application font's size is used.
    m_font_size = settings.value("consoleFontSize", QFont().pointSize()).toInt();
    clear(false);

    GUIUtil::handleCloseWindowShortcut(this);
    updateWindowTitle();
}

RPCConsole::~RPCConsole()
{
    QSettings settings;
    if (m_wallets_enabled) {
        // The keys have to match those read in the constructor for the same kind of window.
        settings.setValue("RPCConsoleWindowGeometry", saveGeometry());
        settings.setValue("RPCConsoleWindowPeersTabSplitterSizes", m_ui->splitter->saveState());
    } else {
        settings.setValue("RPCConsoleWidgetPeersTabSplitterSizes", m_ui->splitter->saveState());
    }
    // These are the states as of the last hiding, or as loaded if the window was never hidden, not
    // a fresh reading of the tables.
    settings.setValue("PeersTabPeerHeaderState", m_peer_header_state);
    settings.setValue("PeersTabBanlistHeaderState", m_ban_header_state);
    // The node gives up the pointer before the object behind it is deleted.
    m_node_api.rpcUnsetTimerInterface(m_timer_interface);
    delete m_timer_interface;
    // Frees the struct of pointers; the widgets follow when the QWidget base destroys its
    // children.
    delete m_ui;
}

QString RPCConsole::tabTitle(TabTypes tab_type) const
{
    // The text still contains the "&" that marks the tab's mnemonic.
    return m_ui->tabWidget->tabText(int(tab_type));
}

QKeySequence RPCConsole::tabShortcut(TabTypes tab_type) const
{
    switch (tab_type) {
    case TabTypes::TAB_INFO: return QKeySequence(tr("Ctrl+I"));
    case TabTypes::TAB_CONSOLE: return QKeySequence(tr("Ctrl+T"));
    case TabTypes::TAB_GRAPH: return QKeySequence(tr("Ctrl+N"));
    case TabTypes::TAB_PEERS: return QKeySequence(tr("Ctrl+P"));
    }
    // Reached just for a value outside the enumeration. The return after it serves builds where
    // assert does nothing.
    assert(false);
    return {};
}

void RPCConsole::setTabFocus(enum TabTypes tabType)
{
    m_ui->tabWidget->setCurrentIndex(int(tabType));
}

void RPCConsole::changeEvent(QEvent* e)
{
    // The icons are single-colour pictures tinted from the palette, so they have to be made again
    // when it changes.
    if (e->type() == QEvent::PaletteChange) {
        m_ui->clearButton->setIcon(m_platform_style->SingleColorIcon(":/icons/remove"));
        m_ui->fontBiggerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontbigger"));
        m_ui->fontSmallerButton->setIcon(m_platform_style->SingleColorIcon(":/icons/fontsmaller"));
        m_ui->promptIcon->setIcon(m_platform_style->SingleColorIcon(":/icons/prompticon"));
        for (const auto& icon : ICON_MAPPING) {
            // Stored again under the same names, so the rows already in the console refer to the
            // new pictures and the log need not be rebuilt.
            m_ui->messagesWidget->document()->addResource(
                QTextDocument::ImageResource, QUrl(icon.url),
                m_platform_style->SingleColorImage(icon.source)
                    .scaled(QSize(m_font_size * 2, m_font_size * 2), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        }
    }
    QWidget::changeEvent(e);
}

void RPCConsole::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
}

void RPCConsole::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The peer table refreshes itself only while the window is shown; hideEvent stops it. Both
    // pointers can be null before a client model is set or when the model has no peer table.
    if (m_client_model && m_client_model->getPeerTableModel()) m_client_model->getPeerTableModel()->startAutoRefresh();
}

void RPCConsole::hideEvent(QHideEvent* event)
{
    // Notes the column layout of both tables; the destructor writes it to the settings.
    m_peer_header_state = m_ui->peerWidget->horizontalHeader()->saveState();
    m_ban_header_state = m_ui->banlistWidget->horizontalHeader()->saveState();
    QWidget::hideEvent(event);
    if (m_client_model && m_client_model->getPeerTableModel()) m_client_model->getPeerTableModel()->stopAutoRefresh();
}

// ------------------------------------------------------------------ console tab

bool RPCConsole::eventFilter(QObject* obj, QEvent* event)
{
    // Sees key presses of three widgets: the command line, the message view and the completer's
    // popup. Returning true swallows the event, so the widget itself does not handle it a second
    // time.
    if (event->type() == QEvent::KeyPress) {
        auto* keyevt = static_cast<QKeyEvent*>(event);
        const int key{keyevt->key()};
        const Qt::KeyboardModifiers mod{keyevt->modifiers()};
        switch (key) {
        case Qt::Key_Up:
            if (obj == m_ui->lineEdit) {
                browseHistory(-1);
                return true;
            }
            break;
        case Qt::Key_Down:
            if (obj == m_ui->lineEdit) {
                browseHistory(1);
                return true;
            }
            break;
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            if (obj == m_ui->lineEdit) {
                // Page keys typed in the command line scroll the messages, and the focus stays
                // where it is.
                QApplication::sendEvent(m_ui->messagesWidget, keyevt);
                return true;
            }
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // While the completion list is open, Enter goes to the popup. Passing it on runs the
            // command with one press, and the popup has to be closed by hand. There is no
            // completer before setClientModel.
            if (m_completer && obj == m_completer->popup()) {
                QApplication::sendEvent(m_ui->lineEdit, keyevt);
                m_completer->popup()->hide();
                return true;
            }
            break;
        default:
            // Typing in the message view goes to the command line.
            if (obj == m_ui->messagesWidget &&
                ((!mod && !keyevt->text().isEmpty() && key != Qt::Key_Tab) ||
                 ((mod & Qt::ControlModifier) && key == Qt::Key_V) ||
                 ((mod & Qt::ShiftModifier) && key == Qt::Key_Insert))) {
                // The focus moves first, then the same event is delivered again, so the character
                // or the paste that caused the move is not lost. Ctrl+C does not match the
                // condition and still copies from the view.
                m_ui->lineEdit->setFocus();
                QApplication::sendEvent(m_ui->lineEdit, keyevt);
                return true;
            }
        }
    }
    return QWidget::eventFilter(obj, event);
}

void RPCConsole::keyPressEvent(QKeyEvent* event)
{
    // Escape closes the console when it is a window of its own; as a widget embedded in another
    // window it ignores the key.
    if (windowType() != Qt::Widget && event->key() == Qt::Key_Escape) close();
}

void RPCConsole::setFontSize(int newSize)
{
    // A size out of range is ignored, so at 40 points a further "bigger" does nothing.
    if (newSize < FONT_SIZE_MIN || newSize > FONT_SIZE_MAX) return;
    // The rows carry their size as inline style, so changing the style sheet would not reach them.
    // They are written out as HTML, the old size is replaced in the text, for example
    // font-size:10pt by font-size:11pt, and the result is read back in.
    QString str{m_ui->messagesWidget->toHtml()};
    str.replace(QString("font-size:%1pt").arg(m_font_size), QString("font-size:%1pt").arg(newSize));
    // Must change after the replacement, which needs the old value, and before clear(), which
    // builds pictures and style sheet from the new one.
    m_font_size = newSize;
    QSettings().setValue("consoleFontSize", m_font_size);

    QScrollBar* bar{m_ui->messagesWidget->verticalScrollBar()};
    // The scroll position as a fraction, as the bar's maximum changes with the size: 100 of 200
    // becomes 110 of 220. A maximum of 0 means that everything fits, and would divide by zero.
    const float oldPosFactor{bar->maximum() == 0 ? 0.0f : 1.0f / bar->maximum() * bar->value()};
    // Renews pictures and style sheet and keeps the half-typed command. The welcome row it also
    // writes is replaced by setHtml on the next line, so it does not appear twice.
    clear(/*keep_prompt=*/true);
    m_ui->messagesWidget->setHtml(str);
    KeepTimesOnOneLine(*m_ui->messagesWidget->document());
    bar->setValue(int(oldPosFactor * bar->maximum()));
}

void RPCConsole::fontBigger()
{
    setFontSize(m_font_size + 1);
}

void RPCConsole::fontSmaller()
{
    setFontSize(m_font_size - 1);
}

// Empties the console and sets it up for the current font size: pictures, style sheet, welcome
// row, in that order. The command line is emptied too unless keep_prompt is set, and it gets the
// focus in either case.
void RPCConsole::clear(bool keep_prompt)
{
    m_ui->messagesWidget->clear();
    if (!keep_prompt) m_ui->lineEdit->clear();
    m_ui->lineEdit->setFocus();

    // The pictures are scaled here, with smoothing, to twice the font size in pixels: 20 x 20 at
    // 10 points. The rows then refer to them by name without giving a size.
    for (const auto& icon : ICON_MAPPING) {
        m_ui->messagesWidget->document()->addResource(
            QTextDocument::ImageResource, QUrl(icon.url),
            m_platform_style->SingleColorImage(icon.source)
                .scaled(QSize(m_font_size * 2, m_font_size * 2), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    const QString fontSize{QString("%1pt").arg(m_font_size)};
    // Qt applies the default style sheet when HTML is inserted and not to text already there, so
    // it has to be set before the welcome row.
    m_ui->messagesWidget->document()->setDefaultStyleSheet(
        QString("table { }"
                "td.time { color: #808080; font-size: %2; padding-top: 3px; white-space: nowrap; } "
                "td.message { font-family: %1; font-size: %2; white-space:pre-wrap; } "
                "td.cmd-request { color: #006060; } "
                "td.cmd-error { color: red; } "
                ".secwarning { color: red; }"
                "b { color: #006060; } ")
            .arg(GUIUtil::fixedPitchFont(/*use_embedded_font=*/true).family(), fontSize));

    // Built at the first clearing and kept: its shortcut texts are those of that moment.
    static const QString welcome_message{
        tr("Welcome to the %1 RPC console.\n"
           "Use up and down arrows to navigate history, and %2 to clear screen.\n"
           "Use %3 and %4 to increase or decrease the font size.\n"
           "Type %5 for an overview of available commands.\n"
           "For more information on using this console, type %6.\n"
           "\n"
           "%7WARNING: Scammers have been active, telling users to type commands here, stealing their wallet contents. "
           "Do not use this console without fully understanding the ramifications of a command.%8")
            .arg("Vorlent-Kiv Zuve",
                 "<b>" + m_ui->clearButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                 "<b>" + m_ui->fontBiggerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                 "<b>" + m_ui->fontSmallerButton->shortcut().toString(QKeySequence::NativeText) + "</b>",
                 "<b>help</b>", "<b>help-console</b>", "<span class=\"secwarning\">", "</span>")};
    // Passed as HTML because of the bold and warning tags in it.
    message(CommandReply, welcome_message, true);
}

// Appends one entry to the console as a table with a single row: time, picture, text.
// KeepTimesOnOneLine relies on that shape. The text is escaped unless html is true, so output from
// the node or typed text cannot bring markup into the view.
void RPCConsole::message(int category, const QString& message, bool html)
{
    const QString cls{CategoryClass(category)};
    QString out;
    out += "<table><tr><td class=\"time\" width=\"65\">" + QTime::currentTime().toString() + "</td>";
    out += "<td class=\"icon\" width=\"32\"><img src=\"" + cls + "\"></td>";
    out += "<td class=\"message " + cls + "\" valign=\"middle\">";
    out += html ? message : GUIUtil::HtmlEscape(message, false);
    out += "</td></tr></table>";
    // showReply takes the last append back with undo(), so an entry has to go in as one step.
    m_ui->messagesWidget->append(out);
}

// Handles Enter in the command line. The order is: check and mask, "stop", refuse while busy,
// echo, hand over to the executor, remember in the history. Every step that shows or keeps the
// line uses the masked text; the executor gets the original.
void RPCConsole::on_lineEdit_returnPressed()
{
    const QString cmd{m_ui->lineEdit->text().trimmed()};
    if (cmd.isEmpty()) return;

    std::string strFilteredCmd;
    try {
        std::string dummy;
        // The checking pass: no node, nothing executed. It yields the masked text or finds the
        // syntax error.
        if (!RPCParseCommandLine(nullptr, dummy, cmd.toStdString(), false, &strFilteredCmd)) {
            throw std::runtime_error("Invalid command line");
        }
    } catch (const std::exception& e) {
        // The command line has not been cleared yet, so the user can correct what was typed.
        GUIUtil::ShowPlainMessage(QMessageBox::Critical, this, tr("Error"), tr("Error: %1").arg(QString::fromStdString(e.what())));
        return;
    }

    // "stop" must work while another command runs: it goes straight to the node.
    if (cmd == QLatin1String("stop")) {
        try {
            std::string dummy;
            RPCParseCommandLine(&m_node_api, dummy, cmd.toStdString(), true);
        } catch (...) {
            // The node is going down; there is nobody to tell.
        }
        return;
    }
    // While a command is running, or without an executor, Enter does nothing and the typed line
    // stays in place.
    if (m_busy || !m_rpc_executor) return;

    m_ui->lineEdit->clear();
    // Null when "(none)" is selected; the line then runs without a wallet path.
    WalletModel* wallet_model{WalletOf(m_ui->WalletSelector->currentData())};
    // The name, not the model, goes to the executor: a call of the line may unload the wallet,
    // and the model is deleted on this thread while the line's later calls still run there.
    std::optional<std::string> wallet_name;
    if (wallet_model) wallet_name = WalletNameOf(wallet_model).toStdString();
    // Announces the wallet when it differs from the one of the previous line, not before each
    // command. The stored pointer serves for this comparison.
    if (m_last_wallet != wallet_model) {
        if (wallet_model) {
            message(CommandRequest, tr("Executing command using \"%1\" wallet").arg(WalletNameOf(wallet_model)));
        } else {
            message(CommandRequest, tr("Executing command without any wallet"));
        }
        m_last_wallet = wallet_model;
    }
    message(CommandRequest, QString::fromStdString(strFilteredCmd));
    // Has to be the last entry added here: showReply removes it again with a single undo.
    message(CommandReply, tr("Executing…"));
    m_busy = true;

    RPCExecutor* executor{m_rpc_executor};
    // Queued, so the command runs in the executor's thread and the window stays responsive. The
    // lambda holds its own copies of the command and the wallet name.
    QMetaObject::invokeMethod(executor, [executor, cmd, wallet_name] { executor->request(cmd, wallet_name); }, Qt::QueuedConnection);

    const QString filtered{QString::fromStdString(strFilteredCmd)};
    // A repeated command moves to the end instead of appearing twice. Two lines that differ only
    // in masked arguments count as the same one.
    m_history.removeOne(filtered);
    m_history.append(filtered);
    while (m_history.size() > CONSOLE_HISTORY) m_history.removeFirst();
    // One past the last entry stands for the line being typed, so the next Up shows the newest
    // command.
    m_history_pos = m_history.size();

    scrollToEnd();
}

// Receives the executor's reply on the GUI thread, where widgets may be touched, and opens the
// console for the next command.
void RPCConsole::showReply(int category, const QString& command)
{
    // Takes back the "Executing…" entry, the last thing appended, so that the reply appears in its
    // place.
    m_ui->messagesWidget->undo();
    message(category, command);
    scrollToEnd();
    m_busy = false;
}

void RPCConsole::browseHistory(int offset)
{
    // Leaving the bottom of the history: what has been typed so far is kept, to be put back when
    // the user returns there.
    if (m_history_pos == m_history.size()) m_typed_command = m_ui->lineEdit->text();
    // Limited to 0 up to the number of entries. With three entries the position goes 3, 2, 1, 0 on
    // Up and then stays at the oldest.
    m_history_pos = std::clamp(m_history_pos + offset, 0, int(m_history.size()));
    QString cmd;
    if (m_history_pos < m_history.size()) {
        cmd = m_history.at(m_history_pos);
    } else if (!m_typed_command.isNull()) {
        cmd = m_typed_command;
    }
    m_ui->lineEdit->setText(cmd);
}

void RPCConsole::startExecutor()
{
    // Created without a parent, because an object with a parent cannot be moved to another thread.
    m_rpc_executor = new RPCExecutor(m_node_api);
    m_rpc_executor->moveToThread(&m_executor_thread);
    // Sender and receiver live in different threads, so Qt queues the reply and showReply runs on
    // the GUI thread.
    connect(m_rpc_executor, &RPCExecutor::reply, this, &RPCConsole::showReply);
    // With no parent to delete it, the executor is released when its thread finishes.
    connect(&m_executor_thread, &QThread::finished, m_rpc_executor, &RPCExecutor::deleteLater);
    m_executor_thread.start(QThread::InheritPriority);
    // With the executor as context the lambda runs in the executor's thread, which is the one to
    // be renamed; called directly it would rename the GUI thread.
    QTimer::singleShot(0, m_rpc_executor, [] { util::ThreadRename("qt-rpcconsole"); });
}

void RPCConsole::on_tabWidget_currentChanged(int index)
{
    // Lets the user type straight away after switching to the console.
    if (m_ui->tabWidget->widget(index) == m_ui->tab_console) m_ui->lineEdit->setFocus();
}

void RPCConsole::scrollToEnd()
{
    QScrollBar* scrollbar{m_ui->messagesWidget->verticalScrollBar()};
    scrollbar->setValue(scrollbar->maximum());
}

void RPCConsole::addWallet(WalletModel* const walletModel)
{
    m_ui->WalletSelector->addItem(WalletDisplayNameOf(walletModel), WalletData(walletModel));
    // The count includes "(none)", so 2 means that this is the first wallet. It is selected
    // without asking.
    if (m_ui->WalletSelector->count() == 2) {
        m_ui->WalletSelector->setCurrentIndex(1);
    }
    // With two wallets or more there is a choice, and the selector is shown.
    if (m_ui->WalletSelector->count() > 2) {
        m_ui->WalletSelector->setVisible(true);
        m_ui->WalletSelectorLabel->setVisible(true);
    }
}

void RPCConsole::removeWallet(WalletModel* const walletModel)
{
    // findData gives -1 for a wallet that is not listed, and removeItem ignores that index.
    m_ui->WalletSelector->removeItem(m_ui->WalletSelector->findData(WalletData(walletModel)));
    // One wallet is left beside "(none)", so the selector goes back into hiding, the mirror image
    // of addWallet.
    if (m_ui->WalletSelector->count() == 2) {
        m_ui->WalletSelector->setVisible(false);
        m_ui->WalletSelectorLabel->setVisible(false);
    }
}

void RPCConsole::setCurrentWallet(WalletModel* const wallet_model)
{
    // A wallet that is not in the list gives -1, which leaves the selector without a selection.
    const int index{m_ui->WalletSelector->findData(WalletData(wallet_model))};
    m_ui->WalletSelector->setCurrentIndex(index);
}

// ------------------------------------------------------------------ information, traffic, peers

void RPCConsole::setClientModel(ClientModel* model, int bestblock_height, int64_t bestblock_date, double verification_progress)
{
    m_client_model = model;

    // Warnings are shown in this window only when wallets are disabled.
    if (model && !m_wallets_enabled) {
        connect(model, &ClientModel::alertsChanged, this, &RPCConsole::updateAlerts);
        updateAlerts(model->getStatusBarWarnings());
    }
    m_ui->trafficGraph->setClientModel(model);
    if (!model) {
        // Shutdown: a running command finishes first, then the thread ends.
        m_executor_thread.quit();
        // Blocks until the running command has returned. Once the thread has ended, no further
        // reply is produced for the window.
        m_executor_thread.wait();
        return;
    }
    // Without both tables the set-up stops here: the command line stays disabled and no executor
    // is started.
    if (!model->getPeerTableModel() || !model->getBanTableModel()) return;

    // The pattern from here on: show the current value first, then connect the signal for later
    // changes, so that the display does not wait for the first change.
    setNumConnections(model->getNumConnections(ClientModel::ConnectionsAll));
    connect(model, &ClientModel::numConnectionsChanged, this, &RPCConsole::setNumConnections);

    setNumBlocks(bestblock_height, QDateTime::fromSecsSinceEpoch(bestblock_date), verification_progress, SyncType::BlockSync);
    connect(model, &ClientModel::numBlocksChanged, this, &RPCConsole::setNumBlocks);

    updateNetworkState();
    connect(model, &ClientModel::networkActiveChanged, this, &RPCConsole::setNetworkActive);

    interfaces::Node& node{model->node()};
    updateTrafficStats(node.getTotalBytesRecv(), node.getTotalBytesSent());
    connect(model, &ClientModel::bytesChanged, this, &RPCConsole::updateTrafficStats);

    connect(model, &ClientModel::mempoolSizeChanged, this, &RPCConsole::setMempoolSize);

    // Both tables: whole rows, a menu of their own, no row numbers.
    const auto setup_table = [](QTableView* table, QAbstractItemModel* table_model, QAbstractItemView::SelectionMode mode) {
        table->setModel(table_model);
        table->verticalHeader()->hide();
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(mode);
        table->setContextMenuPolicy(Qt::CustomContextMenu);
    };
    QTableView* peers{m_ui->peerWidget};
    // The model goes in first. Setting it gives the header its columns and the table a new
    // selection model, and the code below needs both.
    setup_table(peers, model->peerTableSortProxy(), QAbstractItemView::ExtendedSelection);
    // Fails when nothing has been saved yet; then these widths are the defaults.
    if (!peers->horizontalHeader()->restoreState(m_peer_header_state)) {
        peers->setColumnWidth(PeerTableModel::Address, 200);
        peers->setColumnWidth(PeerTableModel::UserAgent, 150);
        peers->setColumnWidth(PeerTableModel::Ping, 80);
    }
    // After restoreState, since a saved header state brings its own resize modes and would
    // override these settings.
    peers->horizontalHeader()->setSectionResizeMode(PeerTableModel::Age, QHeaderView::ResizeToContents);
    peers->horizontalHeader()->setStretchLastSection(true);
    peers->setItemDelegateForColumn(PeerTableModel::PeerId, new PeerIdViewDelegate(this));

    m_peers_menu = new QMenu(this);
    m_peers_menu->addAction(tr("&Copy address"), [this] {
        GUIUtil::copyEntryData(m_ui->peerWidget, PeerTableModel::Address, Qt::DisplayRole);
    });
    m_peers_menu->addSeparator();
    m_peers_menu->addAction(tr("&Disconnect"), this, &RPCConsole::disconnectSelectedNode);
    // Ban times are in seconds: an hour is 3600, a day 86400, a week 604800 and a year of 365 days
    // 31536000.
    m_peers_menu->addAction(m_words.ban_for + " " + tr("1 &hour"), [this] { banSelectedNode(60 * 60); });
    m_peers_menu->addAction(m_words.ban_for + " " + tr("1 d&ay"), [this] { banSelectedNode(60 * 60 * 24); });
    m_peers_menu->addAction(m_words.ban_for + " " + tr("1 &week"), [this] { banSelectedNode(60 * 60 * 24 * 7); });
    m_peers_menu->addAction(m_words.ban_for + " " + tr("1 &year"), [this] { banSelectedNode(60 * 60 * 24 * 365); });
    connect(peers, &QTableView::customContextMenuRequested, this, &RPCConsole::showPeersTableContextMenu);
    // Connected after setModel, because the table had a different selection model, or none, before
    // it.
    connect(peers->selectionModel(), &QItemSelectionModel::selectionChanged, this, &RPCConsole::updateDetailWidget);
    // Keeps the open details up to date when the peer table refreshes its data.
    connect(model->getPeerTableModel(), &QAbstractItemModel::dataChanged, this, &RPCConsole::updateDetailWidget);

    QTableView* bans{m_ui->banlistWidget};
    setup_table(bans, model->getBanTableModel(), QAbstractItemView::SingleSelection);
    if (!bans->horizontalHeader()->restoreState(m_ban_header_state)) {
        bans->setColumnWidth(BanTableModel::Subnet, 200);
        bans->setColumnWidth(BanTableModel::BannedUntil, 250);
    }
    bans->horizontalHeader()->setSectionResizeMode(BanTableModel::Subnet, QHeaderView::ResizeToContents);
    bans->horizontalHeader()->setStretchLastSection(true);

    m_bans_menu = new QMenu(this);
    m_bans_menu->addAction(tr("&Copy IP/Netmask"), [this] {
        GUIUtil::copyEntryData(m_ui->banlistWidget, BanTableModel::Subnet, Qt::DisplayRole);
    });
    m_bans_menu->addSeparator();
    m_bans_menu->addAction(tr("&Unban"), this, &RPCConsole::unbanSelectedNode);
    connect(bans, &QTableView::customContextMenuRequested, this, &RPCConsole::showBanTableContextMenu);
    // A click among the banned peers drops the selection in the peer table and with it the details
    // panel.
    connect(bans, &QTableView::clicked, this, &RPCConsole::clearSelectedNode);
    // The ban table is shown or hidden anew when its content changes; the direct call below
    // settles the starting state.
    connect(model->getBanTableModel(), &QAbstractItemModel::layoutChanged, this, &RPCConsole::showOrHideBanTableIfRequired);
    showOrHideBanTableIfRequired();

    m_ui->clientVersion->setText(model->formatFullVersion());
    m_ui->clientUserAgent->setText(model->formatSubVersion());
    m_ui->dataDir->setText(model->dataDir());
    m_ui->blocksDir->setText(model->blocksDir());
    m_ui->startupTime->setText(model->formatClientStartupTime());
    m_ui->networkName->setText(QString::fromStdString(ChainTypeToString(Params().GetChainType())));

    // Offers each command twice, by itself and after "help ", plus the console's own help-console,
    // which the node does not list.
    QStringList wordList;
    for (const std::string& command : node.listRpcCommands()) {
        wordList << QString::fromStdString(command);
        wordList << ("help " + QString::fromStdString(command));
    }
    wordList << "help-console";
    // The completer is told that its list is sorted with regard to case, and it searches
    // accordingly. Without this sort it would miss entries.
    wordList.sort();
    m_completer = new QCompleter(wordList, this);
    m_completer->setModelSorting(QCompleter::CaseSensitivelySortedModel);
    m_ui->lineEdit->setEnabled(true);
    m_ui->lineEdit->setCompleter(m_completer);
    // The popup is a widget of its own and gets the keys while it is open; the filter is how
    // eventFilter sees Enter there.
    m_completer->popup()->installEventFilter(this);

    // Started last, when the window is ready to show replies.
    startExecutor();
}

// Rebuilds the connection line and the list of local addresses from the client model. Both slots
// below end up here, so the text does not depend on which of them was triggered.
void RPCConsole::updateNetworkState()
{
    if (!m_client_model) return;
    // Total first, then the two directions, for example "10 (In: 2 / Out: 8)".
    QString connections{QString("%1 (").arg(m_client_model->getNumConnections(ClientModel::ConnectionsAll))};
    connections += tr("In:") + " " + QString::number(m_client_model->getNumConnections(ClientModel::ConnectionsIn)) + " / ";
    connections += tr("Out:") + " " + QString::number(m_client_model->getNumConnections(ClientModel::ConnectionsOut)) + ")";
    if (!m_client_model->node().getNetworkActive()) {
        connections += " (" + tr("Network activity disabled") + ")";
    }
    m_ui->numberOfConnections->setText(connections);

    QString local_addresses;
    for (const auto& [addr, info] : m_client_model->getNetLocalAddresses()) {
        local_addresses += QString::fromStdString(addr.ToStringAddr());
        // An I2P address is shown without a port, the others as address:port.
        if (!addr.IsI2P()) local_addresses += ":" + QString::number(info.port);
        local_addresses += ", ";
    }
    // Removes the separator after the last address. On an empty text it does nothing, and "None"
    // is shown.
    local_addresses.chop(2);
    if (local_addresses.isEmpty()) local_addresses = tr("None");
    m_ui->localAddresses->setText(local_addresses);
}

void RPCConsole::setNumConnections(int count)
{
    if (!m_client_model) return;
    // The count from the signal is not used; the numbers are read from the model, which also knows
    // the directions.
    updateNetworkState();
}

void RPCConsole::setNetworkActive(bool networkActive)
{
    updateNetworkState();
}

void RPCConsole::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype)
{
    // Progress of other kinds, such as header synchronisation, would show a height that the block
    // chain has not reached.
    if (synctype != SyncType::BlockSync) return;
    m_ui->numberOfBlocks->setText(QString::number(count));
    m_ui->lastBlockTime->setText(blockDate.toString(Qt::TextDate));
}

void RPCConsole::setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage)
{
    m_ui->mempoolNumberTxs->setText(QString::number(numberOfTxs));
    // Decimal units: a megabyte is 1,000,000 bytes, so 2,500,000 is shown as "2.50 MB".
    const auto mb = [](size_t bytes) { return QObject::tr("%1 MB").arg(double(bytes) / 1'000'000.0, 0, 'f', 2); };
    // Below a megabyte the usage is given in kilobytes, as 5,000 bytes would otherwise read "0.01
    // MB" or less. The maximum is given in megabytes regardless.
    const QString usage{dynUsage < 1'000'000 ? QObject::tr("%1 kB").arg(double(dynUsage) / 1'000.0, 0, 'f', 2) : mb(dynUsage)};
    m_ui->mempoolSize->setText(usage + " / " + mb(maxUsage));
}

void RPCConsole::updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut)
{
    m_ui->lblBytesIn->setText(GUIUtil::formatBytes(totalBytesIn));
    m_ui->lblBytesOut->setText(GUIUtil::formatBytes(totalBytesOut));
}

void RPCConsole::on_sldGraphRange_valueChanged(int value)
{
    // Slider steps of five minutes: 6 is half an hour, 288 a day.
    setTrafficGraphRange(value * 5);
}

// Changes the graph and its caption together so that they agree. Both the constructor and the
// slider go through here.
void RPCConsole::setTrafficGraphRange(int mins)
{
    m_ui->trafficGraph->setGraphRange(std::chrono::minutes{mins});
    m_ui->lblGraphRange->setText(GUIUtil::formatDurationStr(std::chrono::minutes{mins}));
}

void RPCConsole::on_openDebugLogfileButton_clicked()
{
    GUIUtil::openDebugLogfile(m_data_dir);
}

void RPCConsole::updateAlerts(const QString& warnings)
{
    // An empty text hides the bar, so withdrawn warnings disappear by the same signal.
    m_ui->label_alerts->setVisible(!warnings.isEmpty());
    m_ui->label_alerts->setText(warnings);
}

// Fills the panel for the selected peer. It runs on a change of selection, on each refresh of the
// peer data and after the selection is cleared, so it has to cope with no model, no selection and
// several selected rows.
void RPCConsole::updateDetailWidget()
{
    const QList<QModelIndex> selected{GUIUtil::getEntryData(m_ui->peerWidget, PeerTableModel::PeerId)};
    // Details make sense for exactly one peer. Otherwise the panel is hidden and its heading goes
    // back to the invitation.
    if (!m_client_model || !m_client_model->getPeerTableModel() || selected.size() != 1) {
        m_ui->peersTabRightPanel->hide();
        m_ui->peerHeading->setText(tr("Select a peer to view detailed information."));
        return;
    }
    const auto* stats{selected[0].data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
    // Without data for the row the panel stays as it is.
    if (!stats) return;
    QString heading{QString::fromStdString(stats->stats.m_addr_name) + " " + tr("(peer: %1)").arg(stats->stats.m_id)};
    if (!stats->stats.m_addr_local.empty()) {
        heading += "<br />" + tr("via %1").arg(QString::fromStdString(stats->stats.m_addr_local));
    }
    m_ui->peerHeading->setText(heading);

    // Read once, so that the ages shown for one peer refer to the same moment.
    const auto now{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch())};
    const auto ago = [&](std::chrono::seconds t) {
        // A time of zero means that the event has not happened yet; subtracting it would show an
        // age of decades.
        return t.count() == 0 ? tr("Never") : GUIUtil::formatDurationStr(now - t);
    };
    // A negative height stands for one that is not known.
    const auto height = [&](int h) { return h >= 0 ? QString("%1").arg(h) : m_words.unknown; };

    QStringList permissions;
    for (const std::string& name : NetPermissions::ToStrings(stats->stats.m_permission_flags)) {
        permissions.append(QString::fromStdString(name));
    }
    m_ui->peerPermissions->setText(permissions.isEmpty() ? m_words.not_available : permissions.join(" & "));
    m_ui->peerConnectionType->setText(GUIUtil::ConnectionTypeToQString(stats->stats.m_conn_type, /*prepend_direction=*/true));
    m_ui->peerTransportType->setText(QString::fromStdString(TransportTypeAsString(stats->stats.m_transport_type)));
    // The session id belongs to the v2 transport, so its row is hidden for other peers. The text
    // is set in any case.
    const bool v2{stats->stats.m_transport_type == TransportProtocolType::V2};
    m_ui->peerSessionIdLabel->setVisible(v2);
    m_ui->peerSessionId->setVisible(v2);
    m_ui->peerSessionId->setPlainText(QString::fromStdString(stats->stats.m_session_id));
    m_ui->peerNetwork->setText(GUIUtil::NetworkToQString(stats->stats.m_network));
    // A peer that sent no version or no user agent shows "N/A", not the previous peer's text.
    m_ui->peerVersion->setText(stats->stats.m_version ? QString::number(stats->stats.m_version) : m_words.not_available);
    m_ui->peerSubversion->setText(stats->stats.m_clean_subver.empty() ? m_words.not_available
                                                                      : QString::fromStdString(stats->stats.m_clean_subver));
    const bool hb_to{stats->stats.m_compact_hb_to};
    const bool hb_from{stats->stats.m_compact_hb_from};
    // The four cases of who chose whom: both give the two words joined by a slash, one gives its
    // own word, none gives "no".
    m_ui->peerHighBandwidth->setText(hb_to && hb_from ? m_words.to + "/" + m_words.from
                                     : hb_to          ? m_words.to
                                     : hb_from        ? m_words.from
                                                      : m_words.no);
    m_ui->peerConnTime->setText(GUIUtil::formatDurationStr(now - stats->stats.m_connected));
    m_ui->peerLastBlock->setText(ago(stats->stats.m_last_block_time));
    m_ui->peerLastTx->setText(ago(stats->stats.m_last_tx_time));
    m_ui->peerLastSend->setText(ago(stats->stats.m_last_send));
    m_ui->peerLastRecv->setText(ago(stats->stats.m_last_recv));
    m_ui->peerBytesSent->setText(GUIUtil::formatBytes(stats->stats.m_send_bytes_total));
    m_ui->peerBytesRecv->setText(GUIUtil::formatBytes(stats->stats.m_recv_bytes_total));
    m_ui->peerPingTime->setText(GUIUtil::formatPingTime(stats->stats.m_last_ping_time));
    m_ui->peerMinPing->setText(GUIUtil::formatPingTime(stats->stats.m_min_ping_time));
    m_ui->peerMappedAS->setText(stats->stats.m_mapped_as ? QString::number(stats->stats.m_mapped_as) : m_words.not_available);

    // These values come from a second set of statistics that may be missing for a peer; they are
    // read only when the flag says that they are there.
    if (stats->stateStatsAvailable) {
        const CNodeStateStats& state{stats->stateStats};
        m_ui->peerServices->setText(GUIUtil::formatServicesStr(state.m_peer_services));
        m_ui->peerRelayTxes->setText(state.m_txs_wanted ? m_words.yes : m_words.no);
        m_ui->peerHeight->setText(QString::number(state.m_start_height));
        m_ui->peerSyncHeight->setText(height(state.m_sync_height));
        m_ui->peerCommonHeight->setText(height(state.m_common_height));
        m_ui->peerPingWait->setText(GUIUtil::formatPingTime(state.m_ping_wait));
        m_ui->timeoffset->setText(GUIUtil::formatTimeOffset(state.m_clock_offset.count()));
        m_ui->peerAddrRelayEnabled->setText(state.m_addr_relay_on ? m_words.yes : m_words.no);
        m_ui->peerAddrProcessed->setText(QString::number(state.m_addrs_accepted));
        m_ui->peerAddrRateLimited->setText(QString::number(state.m_addrs_dropped));
    }

    // Set each time the details are shown, so the icon picks up the current palette; changeEvent
    // leaves this button out.
    m_ui->hidePeersDetailButton->setIcon(m_platform_style->SingleColorIcon(":/icons/remove"));
    // Shown after the rows have been filled, so the panel does not appear with the previous
    // contents.
    m_ui->peersTabRightPanel->show();
}

void RPCConsole::clearSelectedNode()
{
    // Clearing the selection already updates the panel through selectionChanged, but not when
    // nothing was selected; the call after it covers that case.
    m_ui->peerWidget->selectionModel()->clearSelection();
    updateDetailWidget();
}

void RPCConsole::disconnectSelectedNode()
{
    // The list of rows is fixed before the loop starts, so clearing the selection inside it does
    // not cut the loop short when several peers are selected.
    for (const QModelIndex& peer : GUIUtil::getEntryData(m_ui->peerWidget, PeerTableModel::PeerId)) {
        const NodeId id{peer.data().toLongLong()};
        if (m_node_api.disconnectById(id)) clearSelectedNode();
    }
}

// Bans the address of each selected peer for bantime seconds and drops its connections.
void RPCConsole::banSelectedNode(int bantime)
{
    if (!m_client_model) return;
    for (const QModelIndex& peer : GUIUtil::getEntryData(m_ui->peerWidget, PeerTableModel::PeerId)) {
        const auto* stats{peer.data(PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
        if (!stats) continue;
        const CNetAddr addr{stats->stats.m_addr};
        // The ban comes first: disconnecting first would leave a moment in which the peer could
        // connect again.
        m_node_api.ban(addr, bantime);
        m_node_api.disconnectByAddress(addr);
    }
    clearSelectedNode();
    // The new bans are not in the table until it is refreshed, and once after the loop is enough.
    m_client_model->getBanTableModel()->refresh();
}

void RPCConsole::unbanSelectedNode()
{
    if (!m_client_model) return;
    bool unbanned{false};
    for (const QModelIndex& index : GUIUtil::getEntryData(m_ui->banlistWidget, BanTableModel::Subnet)) {
        // |= evaluates its right side each time, so unban is called for every selected entry even
        // after one has succeeded.
        unbanned |= m_client_model->getBanTableModel()->unban(index);
    }
    // Nothing removed means nothing to reload.
    if (unbanned) m_client_model->getBanTableModel()->refresh();
}

void RPCConsole::showPeersTableContextMenu(const QPoint& point)
{
    // A right click on the empty area below the rows opens no menu, since the actions need a peer.
    if (m_ui->peerWidget->indexAt(point).isValid()) m_peers_menu->exec(QCursor::pos());
}

void RPCConsole::showBanTableContextMenu(const QPoint& point)
{
    // As in the peer table, the menu opens over an entry and not over empty space.
    if (m_ui->banlistWidget->indexAt(point).isValid()) m_bans_menu->exec(QCursor::pos());
}

void RPCConsole::showOrHideBanTableIfRequired()
{
    if (!m_client_model) return;
    // The model decides whether there is something to show. The heading goes with the table, so it
    // does not stand alone above an empty space.
    const bool visible{m_client_model->getBanTableModel()->shouldShow()};
    m_ui->banlistWidget->setVisible(visible);
    m_ui->banHeading->setVisible(visible);
}

void RPCConsole::updateWindowTitle()
{
    const ChainType chain{Params().GetChainType()};
    // On the main chain the title stays "Node window", as setupUi set it; on other chains the name
    // is added, so that their windows can be told apart.
    if (chain == ChainType::MAIN) return;
    setWindowTitle(tr("Node window - [%1]").arg(QString::fromStdString(ChainTypeToString(chain))));
}
