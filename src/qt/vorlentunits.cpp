/*
 * Converts amounts between a signed count of the smallest unit and decimal text in one of four
 * display units. The conversions are static and share no state: each takes its scale from factor
 * and decimals, which must agree with each other. The unit, HTML and privacy variants all build on
 * format, and parse reverses its plain grouped output. The model side serves the fixed unit list
 * by row, and the stream operators store a unit as one byte.
 */
#include <qt/vorlentunits.h>

#include <util/check.h>

#include <QMetaType>

#include <cassert>

namespace {
const QChar THIN_SP(0x2009);
const QString THIN_SP_HTML = QStringLiteral("<span style='white-space: nowrap; font-size: 6pt'> </span>");
//! Integer part of a right-justified amount is this wide less the unit's decimals.
constexpr int MAX_DIGITS_VNT = 16;

// The stored byte is the enumerator's position, 0 for VNT to 3 for KEL, so reordering the enum
// would change the meaning of saved settings.
qint8 ToQint8(VorlentUnit unit) { return static_cast<qint8>(unit); }

// Registered before any QVariant of a unit is streamed (the settings store does).
const int g_unit_stream_registration = [] {
    qRegisterMetaType<VorlentUnit>("VorlentUnit");
    qRegisterMetaTypeStreamOperators<VorlentUnits::Unit>("VorlentUnits::Unit");
    return 0;
}();
} // namespace

VorlentUnits::VorlentUnits(QObject* parent) : QAbstractListModel(parent), unitlist(availableUnits()) {}

QList<VorlentUnit> VorlentUnits::availableUnits()
{
    // This order is also the row order of the model.
    return {Unit::VNT, Unit::mVNT, Unit::uVNT, Unit::KEL};
}

QString VorlentUnits::longName(Unit unit)
{
    switch (unit) {
    case Unit::VNT: return QStringLiteral("VKIV");
    case Unit::mVNT: return QStringLiteral("mVKIV");
    case Unit::uVNT: return QString::fromUtf8("\xC2\xB5VKIV (bits)");
    case Unit::KEL: return QStringLiteral("Kelmari (VKIV) (kel)");
    }
    // Reached only by a value outside the enum; with no default case, the compiler can warn about
    // an enumerator left out.
    assert(false);
}

QString VorlentUnits::shortName(Unit unit)
{
    switch (unit) {
    case Unit::VNT: return longName(unit);
    case Unit::mVNT: return longName(unit);
    case Unit::uVNT: return QStringLiteral("bits");
    case Unit::KEL: return QStringLiteral("kel");
    }
    assert(false);
}

QString VorlentUnits::description(Unit unit)
{
    switch (unit) {
    case Unit::VNT: return QStringLiteral("Vorlents (VKIV)");
    case Unit::mVNT: return QString("Milli-Vorlents (VKIV) (1 / 1") + THIN_SP + "000)";
    case Unit::uVNT: return QString("Micro-Vorlents (VKIV) (bits) (1 / 1") + THIN_SP + "000" + THIN_SP + "000)";
    case Unit::KEL: return QString("Kelmari (VKIV) (kel) (1 / 100") + THIN_SP + "000" + THIN_SP + "000)";
    }
    assert(false);
}

// Smallest units in one of the given unit. It must stay ten to the power of decimals(unit), as
// mVNT has 100000 and 5, or format and parse would misplace the point.
qint64 VorlentUnits::factor(Unit unit)
{
    switch (unit) {
    case Unit::VNT: return 100'000'000;
    case Unit::mVNT: return 100'000;
    case Unit::uVNT: return 100;
    case Unit::KEL: return 1;
    }
    assert(false);
}

int VorlentUnits::decimals(Unit unit)
{
    switch (unit) {
    case Unit::VNT: return 8;
    case Unit::mVNT: return 5;
    case Unit::uVNT: return 2;
    case Unit::KEL: return 0;
    }
    assert(false);
}

QString VorlentUnits::format(Unit unit, const CAmount& nIn, bool fPlus, SeparatorStyle separators, bool justify)
{
    // Integer arithmetic on the magnitude only: the sign never reaches the digits, and the
    // most negative amount's magnitude still fits an unsigned 64-bit value.
    const qint64 coin = factor(unit);
    const int num_decimals = decimals(unit);
    const quint64 n_abs = nIn < 0 ? quint64(0) - quint64(nIn) : quint64(nIn);
    const quint64 quotient = n_abs / quint64(coin);
    QString quotient_str = QString::number(quotient);
    // The padding counts as length below, so a justified number is at least 8 wide and Standard
    // always groups it, which keeps column widths equal.
    if (justify) quotient_str = quotient_str.rightJustified(MAX_DIGITS_VNT - num_decimals, ' ');

    const int q_size = quotient_str.size();
    if (separators == SeparatorStyle::Always || (separators == SeparatorStyle::Standard && q_size > 4)) {
        // Working from the right with the original length keeps the remaining positions valid: for
        // 1234567, gaps go in at 4 and then at 1, giving 1 234 567.
        for (int i = 3; i < q_size; i += 3) quotient_str.insert(q_size - i, THIN_SP);
    }
    if (nIn < 0) {
        quotient_str.insert(0, '-');
    } else if (fPlus && nIn > 0) {
        quotient_str.insert(0, '+');
    }
    if (num_decimals > 0) {
        // Left zeros keep the place value: 5 in uVNT has quotient 0 and remainder 5, and gives
        // 0.05.
        const quint64 remainder = n_abs % quint64(coin);
        return quotient_str + QString(".") + QString::number(remainder).rightJustified(num_decimals, '0');
    }
    return quotient_str;
}

QString VorlentUnits::formatWithUnit(Unit unit, const CAmount& amount, bool plussign, SeparatorStyle separators)
{
    return format(unit, amount, plussign, separators) + QString(" ") + shortName(unit);
}

QString VorlentUnits::formatHtmlWithUnit(Unit unit, const CAmount& amount, bool plussign, SeparatorStyle separators)
{
    QString str(formatWithUnit(unit, amount, plussign, separators));
    str.replace(THIN_SP, THIN_SP_HTML);
    return QString("<span style='white-space: nowrap;'>%1</span>").arg(str);
}

QString VorlentUnits::formatWithPrivacy(Unit unit, const CAmount& amount, SeparatorStyle separators, bool privacy)
{
    assert(amount >= 0);
    QString value;
    if (privacy) {
        // Formatting 0 instead of the amount keeps its digit count hidden too; uVNT ends in #.##
        // after the padding.
        value = format(unit, 0, false, separators, true).replace('0', '#');
    } else {
        value = format(unit, amount, false, separators, true);
    }
    return value + QString(" ") + shortName(unit);
}

bool VorlentUnits::parse(Unit unit, const QString& value, CAmount* val_out)
{
    if (value.isEmpty()) return false;
    const int num_decimals = decimals(unit);

    QString cleaned = value;
    cleaned.remove(' ');
    cleaned.remove(THIN_SP);
    const QStringList parts = cleaned.split(".", Qt::KeepEmptyParts);
    if (parts.size() > 2) return false;
    const QString whole = parts[0];
    QString decimals_str;
    if (parts.size() > 1) decimals_str = parts[1];
    // Excess decimals are refused, not rounded, even when they are zeros: 1.000 fails in uVNT.
    if (decimals_str.size() > num_decimals) return false;

    // Filling up the decimals makes the joined digits a count of smallest units: 1.5 in mVNT
    // becomes 1 and 50000, so 150000.
    const QString str = whole + decimals_str.leftJustified(num_decimals, '0');
    // Longer digit strings could exceed 63 bits.
    if (str.size() > 18) return false;
    bool ok = false;
    const CAmount retvalue(str.toLongLong(&ok));
    // A failed conversion stores 0 here, while the earlier rejections leave the target untouched.
    if (val_out) *val_out = retvalue;
    return ok;
}

QString VorlentUnits::getAmountColumnTitle(Unit unit)
{
    return QObject::tr("Amount") + " (" + shortName(unit) + ")";
}

int VorlentUnits::rowCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return unitlist.size();
}

QVariant VorlentUnits::data(const QModelIndex& index, int role) const
{
    const int row = index.row();
    if (row >= 0 && row < unitlist.size()) {
        const Unit unit = unitlist.at(row);
        switch (role) {
        case Qt::EditRole:
        case Qt::DisplayRole: return QVariant(longName(unit));
        case Qt::ToolTipRole: return QVariant(description(unit));
        case UnitIdRole: return QVariant::fromValue(unit);
        }
    }
    return QVariant();
}

CAmount VorlentUnits::maxMoney()
{
    return MAX_MONEY;
}

QDataStream& operator<<(QDataStream& out, const VorlentUnit& unit)
{
    return out << ToQint8(unit);
}

QDataStream& operator>>(QDataStream& in, VorlentUnit& unit)
{
    qint8 input;
    in >> input;
    // Checked before the value, since a read past the end yields 0, which would pass as VNT.
    if (in.status() != QDataStream::Ok) return in;
    // The upper bound is KEL's value and must grow with the enum.
    if (input < 0 || input > 3) {
        // A damaged settings store must not stop the program: the caller sees the status.
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    unit = static_cast<VorlentUnit>(input);
    return in;
}
