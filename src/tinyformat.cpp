/*
 * Writes a printf-style format string to a stream, with the values taken from an array of
 * FormatArg. formatImpl alternates two steps until the string ends: it copies literal text, then
 * has Engine turn one conversion spec into stream state (width, fill, precision, flags) under
 * which the argument prints itself. One Engine serves one formatImpl call and carries the argument
 * position from spec to spec, so specs must be handled from left to right. Running short of
 * arguments throws format_error.
 */
#include <tinyformat.h>

namespace tinyformat {
namespace detail {
namespace {

// False for '\0', so a digit loop stops at the end of the string without a length check.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/** Decimal number at c, saturating at INT_MAX so that absurd widths cannot overflow. */
int ParseIntAndAdvance(const char*& c)
{
    int value = 0;
    for (; IsDigit(*c); ++c) {
        const int digit = *c - '0';
        // The test comes before the multiplication, so the int never overflows: 214748364 followed
        // by 7 gives INT_MAX exactly, followed by 8 it saturates. Once at INT_MAX, further digits
        // leave it there.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

/** Copies literal text up to the next conversion spec; "%%" yields one '%'. */
const char* PrintFormatStringLiteral(std::ostream& out, const char* fmt)
{
    // fmt marks the start of the pending run and c scans ahead. For "5%% of %d" the runs written
    // are "5" and "% of ", and the result points at the '%' of "%d".
    const char* c = fmt;
    for (;; ++c) {
        if (*c == '\0') {
            out.write(fmt, c - fmt);
            return c;
        }
        if (*c == '%') {
            out.write(fmt, c - fmt);
            if (c[1] != '%') return c;
            // The second '%' starts the next literal run.
            fmt = ++c;
        }
    }
}

// Parser state shared by the specs of one format string.
struct Engine {
    const FormatArg* args;
    int numArgs;
    // Set by the first "n$" spec and never cleared: from then on each spec must name its argument.
    bool positionalMode{false};
    // Index of the argument the current spec prints; a '*' without a position moves it on, since
    // it uses up an argument.
    int argIndex{0};

    /** A width or precision at c: digits, or '*' taking an argument. Returns whether one was read. */
    bool readWidthOrPrecision(int& value, const char*& c)
    {
        if (IsDigit(*c)) {
            value = ParseIntAndAdvance(c);
            return true;
        }
        if (*c != '*') return false;
        ++c;
        if (positionalMode) {
            // In "%1$*2$d" the width comes from argument 2, counted from 1; argIndex stays on the
            // value to print.
            const int pos = ParseIntAndAdvance(c);
            if (*c != '$') throw format_error("tinyformat: Non-positional argument used after a positional one");
            if (pos < 1 || pos > numArgs) throw format_error("tinyformat: Positional argument out of range");
            value = args[pos - 1].toInt();
            ++c;
            return true;
        }
        if (argIndex >= numArgs) throw format_error("tinyformat: Not enough arguments to read variable width or precision");
        value = args[argIndex++].toInt();
        return true;
    }

    /** Parses the conversion starting at the '%' at fmtStart, sets the stream state, returns the position after it. */
    const char* streamStateFromFormat(std::ostream& out, bool& spacePadPositive, int& ntrunc, const char* fmtStart)
    {
        // Starts from printf's defaults, so that no flag, fill or width of the previous spec leaks
        // into this one.
        out.width(0);
        out.precision(6);
        out.fill(' ');
        out.unsetf(std::ios::adjustfield | std::ios::basefield | std::ios::floatfield | std::ios::showbase |
                   std::ios::boolalpha | std::ios::showpoint | std::ios::showpos | std::ios::uppercase);
        bool precisionSet = false;
        bool widthSet = false;
        int widthExtra = 0;
        const char* c = fmtStart + 1;

        bool widthDone = false;
        // Leading digits are ambiguous until the next character is seen: "2$" picks an argument,
        // "05" is a zero flag with a width, "12" is a width.
        if (IsDigit(*c)) {
            const char* digits = c;
            const int value = ParseIntAndAdvance(c);
            if (*c == '$') {
                if (value < 1 || value > numArgs) throw format_error("tinyformat: Positional argument out of range");
                argIndex = value - 1;
                ++c;
                positionalMode = true;
            } else if (positionalMode) {
                throw format_error("tinyformat: Non-positional argument used after a positional one");
            } else {
                if (*digits == '0') {
                    out.fill('0');
                    out.setf(std::ios::internal, std::ios::adjustfield);
                }
                // A lone 0, as in "%0-5d" or "%0*d", is only a flag, so the flag loop below still
                // runs. In "%05d" the width 5 is already read and the loop is skipped.
                if (value != 0) {
                    out.width(value);
                    widthSet = true;
                    widthDone = true;
                }
            }
        } else if (positionalMode) {
            throw format_error("tinyformat: Non-positional argument used after a positional one");
        }

        if (!widthDone) {
            for (;; ++c) {
                if (*c == '#') {
                    out.setf(std::ios::showpoint | std::ios::showbase);
                } else if (*c == '0') {
                    // '-' wins over '0' whichever comes first.
                    if (!(out.flags() & std::ios::left)) {
                        out.fill('0');
                        out.setf(std::ios::internal, std::ios::adjustfield);
                    }
                } else if (*c == '-') {
                    out.fill(' ');
                    out.setf(std::ios::left, std::ios::adjustfield);
                } else if (*c == ' ') {
                    // '+' wins over ' ' in either order: here a space after it is ignored, and
                    // below it cancels an earlier one.
                    if (!(out.flags() & std::ios::showpos)) spacePadPositive = true;
                } else if (*c == '+') {
                    out.setf(std::ios::showpos);
                    spacePadPositive = false;
                    // Room for the sign when an integer's precision becomes its width further
                    // down.
                    widthExtra = 1;
                } else {
                    break;
                }
            }
            int width = 0;
            if (readWidthOrPrecision(width, c)) {
                // Only '*' can give a negative width, which means left-aligned: -8 becomes width 8
                // with '-'. INT_MIN has no positive counterpart in int, so it becomes INT_MAX.
                if (width < 0) {
                    out.fill(' ');
                    out.setf(std::ios::left, std::ios::adjustfield);
                    width = width == INT_MIN ? INT_MAX : -width;
                }
                out.width(width);
                widthSet = true;
            }
        }

        if (*c == '.') {
            ++c;
            int precision = 0;
            // The result is ignored because a bare '.' means precision 0. A negative value,
            // possible only through '*', counts as no precision and leaves the default of 6.
            readWidthOrPrecision(precision, c);
            if (precision >= 0) {
                out.precision(precision);
                precisionSet = true;
            }
        }

        while (*c == 'l' || *c == 'h' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't') ++c;

        bool intConversion = false;
        // Length modifiers have been skipped by now. The letter picks only the stream's base or
        // float style, not the argument's type.
        switch (*c) {
        case 'u': case 'd': case 'i':
            out.setf(std::ios::dec, std::ios::basefield);
            intConversion = true;
            break;
        case 'o':
            out.setf(std::ios::oct, std::ios::basefield);
            intConversion = true;
            break;
        case 'X':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'x': case 'p':
            out.setf(std::ios::hex, std::ios::basefield);
            intConversion = true;
            break;
        case 'E':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'e':
            out.setf(std::ios::scientific, std::ios::floatfield);
            out.setf(std::ios::dec, std::ios::basefield);
            break;
        case 'F':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'f':
            out.setf(std::ios::fixed, std::ios::floatfield);
            break;
        case 'A':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'a':
            // Both float flags together select hexadecimal floating point in iostreams.
            out.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
            break;
        case 'G':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'g':
            out.setf(std::ios::dec, std::ios::basefield);
            // With no float flag set, the stream uses its general notation, which is what %g
            // needs.
            out.flags(out.flags() & ~std::ios::floatfield);
            break;
        case 's':
            // For strings the precision is a maximum length: "%.3s" hands 3 to the argument's
            // format call, while -1 means no limit.
            if (precisionSet) ntrunc = static_cast<int>(out.precision());
            out.setf(std::ios::boolalpha);
            break;
        case 'c':
            break;
        case 'n':
            throw format_error("tinyformat: %n conversion spec not supported");
        case '\0':
            throw format_error("tinyformat: Conversion spec incorrectly terminated by end of string");
        default:
            break;
        }
        // For integers the precision is the least number of digits, unless a width is given.
        if (intConversion && precisionSet && !widthSet) {
            // "%+.3d" with 5 gets width 3 + 1, fill '0' and internal alignment, which prints
            // "+005".
            out.width(out.precision() + widthExtra);
            out.setf(std::ios::internal, std::ios::adjustfield);
            out.fill('0');
        }
        return c + 1;
    }
};

} // namespace

void formatImpl(std::ostream& out, const char* fmt, const FormatArg* args, int numArgs)
{
    // Each spec overwrites these settings, so the caller's values are kept here and put back at
    // the end.
    const std::streamsize origWidth = out.width();
    const std::streamsize origPrecision = out.precision();
    const std::ios::fmtflags origFlags = out.flags();
    const char origFill = out.fill();

    Engine engine{args, numArgs};
    for (;;) {
        fmt = PrintFormatStringLiteral(out, fmt);
        if (*fmt == '\0') {
            // Left-over arguments are an error only when taken in order; positional specs may skip
            // or repeat them.
            if (!engine.positionalMode && engine.argIndex < numArgs) {
                throw format_error("tinyformat: Not enough conversion specifiers in format string");
            }
            break;
        }
        bool spacePadPositive = false;
        int ntrunc = -1;
        const char* fmtEnd = engine.streamStateFromFormat(out, spacePadPositive, ntrunc, fmt);
        // Tested after parsing, because a '*' may have used the last argument: "%*d" with one
        // argument ends here.
        if (engine.argIndex >= numArgs) {
            throw format_error("tinyformat: Too many conversion specifiers in format string");
        }
        const FormatArg& arg = args[engine.argIndex];
        if (!spacePadPositive) {
            arg.format(out, fmt, fmtEnd, ntrunc);
        } else {
            // printf's ' ' flag has no stream equivalent: format with a sign and turn every '+' into
            // a space (also the one of an exponent, as the classic formatter does).
            std::ostringstream tmp;
            // copyfmt brings the width and fill along, so the padding happens in tmp and the
            // result is already at least as wide as out's width. For "% d", 42 becomes "+42" and
            // then " 42".
            tmp.copyfmt(out);
            tmp.setf(std::ios::showpos);
            arg.format(tmp, fmt, fmtEnd, ntrunc);
            std::string result = tmp.str();
            for (char& ch : result) {
                if (ch == '+') ch = ' ';
            }
            out << result;
        }
        // In positional mode the next spec sets argIndex itself.
        if (!engine.positionalMode) ++engine.argIndex;
        fmt = fmtEnd;
    }

    out.width(origWidth);
    out.precision(origPrecision);
    out.flags(origFlags);
    out.fill(origFill);
}

} // namespace detail
} // namespace tinyformat
