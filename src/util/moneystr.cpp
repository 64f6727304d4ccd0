#include <util/moneystr.h>

#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>

std::string FormatMoney(CAmount n)
{
    // Negate the parts, not n, so that the most negative amount formats without overflow.
    int64_t quotient = n / COIN;
    int64_t remainder = n % COIN;
    if (n < 0) {
        quotient = -quotient;
        remainder = -remainder;
    }
    std::string str = strprintf("%d.%08d", quotient, remainder);

    // Trailing zeros go, but two decimals always stay.
    std::size_t trim = 0;
    for (std::size_t i = str.size() - 1; str[i] == '0' && IsDigit(str[i - 2]); --i) ++trim;
    str.erase(str.size() - trim);

    if (n < 0) str.insert(str.begin(), '-');
    return str;
}

std::optional<CAmount> ParseMoney(const std::string& money_string)
{
    if (money_string.find('\0') != std::string::npos) return std::nullopt;
    const std::string str = util::TrimString(money_string);
    if (str.empty()) return std::nullopt;

    std::string whole;
    int64_t units = 0;
    std::size_t i = 0;
    for (; i < str.size(); ++i) {
        if (str[i] == '.') {
            ++i;
            for (int64_t mult = COIN / 10; i < str.size() && IsDigit(str[i]) && mult > 0; mult /= 10, ++i) {
                units += mult * (str[i] - '0');
            }
            break;
        }
        if (!IsDigit(str[i])) return std::nullopt;
        whole.push_back(str[i]);
    }
    // Nothing may follow the fraction: a ninth decimal, a second point or any other character.
    if (i != str.size()) return std::nullopt;
    // Ten whole digits are enough for the money range and keep the product below overflow.
    if (whole.size() > 10) return std::nullopt;

    const CAmount value = ParseIntLocaleIndependent<int64_t>(whole) * COIN + units;
    if (!MoneyRange(value)) return std::nullopt;
    return value;
}
