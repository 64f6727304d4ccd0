/*
 * Checks amount texts against fixed tables, then against a second formatter written here, and
 * finally tests the unit list as a Qt model and as streamed bytes. The tables pin down formatting
 * and parsing separately; the property test joins them by formatting a random amount, comparing
 * the text with ReferenceFormat and parsing it back to the same number. ReferenceFormat does its
 * own digit work but is handed the factor and the decimals from VorlentUnits, so a wrong factor
 * has to be caught by the tables. The tests share no state and can run in any order.
 */
#include <qt/vorlentunits.h>

#include <test/qt/util/qt_test_env.h>
#include <test/util/seeded_random.h>

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {
using Unit = VorlentUnits::Unit;
using Sep = VorlentUnits::SeparatorStyle;

using qt_test::THIN_SPACE;

struct FormatCase {
    Unit unit;
    CAmount amount;
    bool plus;
    Sep sep;
    bool justify;
    QString text;
};

TEST(VorlentUnitsFormat, Table)
{
    // Amounts count the smallest unit, so 1234567890000 divided by 100000000 gives 12345.67890000
    // in VNT. Its five whole digits are grouped under Standard, while the four of 1234.56789012
    // are grouped under Always but not under Standard. INT64_MIN is here because its magnitude
    // does not fit in a signed 64-bit number.
    const FormatCase cases[] = {
        {Unit::VNT, 1234567890000, false, Sep::Standard, false, "12" + THIN_SPACE + "345.67890000"},
        {Unit::VNT, 1234567890000, false, Sep::Never, false, "12345.67890000"},
        {Unit::VNT, 123456789012, false, Sep::Standard, false, "1234.56789012"},
        {Unit::VNT, 123456789012, false, Sep::Always, false, "1" + THIN_SPACE + "234.56789012"},
        {Unit::VNT, 100000000, false, Sep::Always, false, "1.00000000"},
        {Unit::mVNT, -50000, false, Sep::Never, false, "-0.50000"},
        {Unit::mVNT, 50000, true, Sep::Never, false, "+0.50000"},
        {Unit::mVNT, 0, true, Sep::Never, false, "0.00000"},
        {Unit::KEL, 1234, false, Sep::Standard, false, "1234"},
        {Unit::KEL, 12345, false, Sep::Standard, false, "12" + THIN_SPACE + "345"},
        {Unit::KEL, -12345, true, Sep::Always, false, "-12" + THIN_SPACE + "345"},
        {Unit::uVNT, 123, false, Sep::Standard, false, "1.23"},
        // Justified: eight characters before grouping, so Standard groups among the spaces.
        {Unit::VNT, 100000000, false, Sep::Standard, true, "  " + THIN_SPACE + "   " + THIN_SPACE + "  1.00000000"},
        {Unit::VNT, -100000000, false, Sep::Never, true, "-       1.00000000"},
        {Unit::VNT, INT64_MIN, false, Sep::Never, false, "-92233720368.54775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VorlentUnits::format(c.unit, c.amount, c.plus, c.sep, c.justify), c.text)
            << int(c.unit) << " " << c.amount;
    }
}

TEST(VorlentUnitsFormat, UnitTextsAndPrivacy)
{
    EXPECT_EQ(VorlentUnits::formatWithUnit(Unit::uVNT, 150, false, Sep::Standard), "1.50 bits");
    // The group separator sits in a span of its own with a small font, and the outer span keeps
    // the number and its unit on one line.
    EXPECT_EQ(VorlentUnits::formatHtmlWithUnit(Unit::KEL, 12345, false, Sep::Standard),
              "<span style='white-space: nowrap;'>12<span style='white-space: nowrap; font-size: 6pt'> </span>345 kel</span>");
    const QString masked = VorlentUnits::formatWithPrivacy(Unit::VNT, 987654321, Sep::Standard, true);
    EXPECT_EQ(masked, "  " + THIN_SPACE + "   " + THIN_SPACE + "  #.######## VKIV");
    // Hiding must not change the width: 9.87654321 has one whole digit padded to eight characters,
    // just as the mask has, so both texts are equally long.
    EXPECT_EQ(masked.size(), VorlentUnits::formatWithPrivacy(Unit::VNT, 987654321, Sep::Standard, false).size());
    EXPECT_EQ(VorlentUnits::getAmountColumnTitle(Unit::mVNT), "Amount (mVKIV)");
    EXPECT_EQ(VorlentUnits::longName(Unit::uVNT), QString::fromUtf8("\xC2\xB5VKIV (bits)"));
    EXPECT_EQ(VorlentUnits::description(Unit::KEL), "Kelmari (VKIV) (kel) (1 / 100" + THIN_SPACE + "000" + THIN_SPACE + "000)");
    EXPECT_EQ(VorlentUnits::maxMoney(), 2100000000000000);
}

TEST(VorlentUnitsParse, Table)
{
    struct Case {
        Unit unit;
        QString text;
        bool ok;
        CAmount amount;
    };
    // Blank text is zero in VNT but an error in KEL, which has no decimals, and empty text fails
    // even in VNT. The upper limit is on digits, not on the value: 18 digits pass, although that
    // is far above maxMoney, and 19 fail, although 1234567890112345678 would still fit in a
    // CAmount.
    const Case cases[] = {
        {Unit::VNT, "1.5", true, 150000000},
        {Unit::VNT, ".5", true, 50000000},
        {Unit::VNT, "5.", true, 500000000},
        {Unit::VNT, "1 000", true, 100000000000},
        {Unit::VNT, "1" + THIN_SPACE + "000.5", true, 100050000000},
        {Unit::VNT, "0.000000001", false, 0},
        {Unit::VNT, "1.2.3", false, 0},
        {Unit::VNT, "", false, 0},
        {Unit::VNT, " ", true, 0},
        {Unit::KEL, " ", false, 0},
        {Unit::KEL, "1.5", false, 0},
        {Unit::VNT, "1234567890.12345678", true, 123456789012345678},
        {Unit::VNT, "12345678901.12345678", false, 0},
        {Unit::VNT, "1,5", false, 0},
        {Unit::mVNT, "-0.5", true, -50000},
    };
    for (const auto& c : cases) {
        // No row expects -1, so a parse that reports success without writing its result is
        // noticed.
        CAmount out = -1;
        EXPECT_EQ(VorlentUnits::parse(c.unit, c.text, &out), c.ok) << c.text.toStdString();
        if (c.ok) {
            EXPECT_EQ(out, c.amount) << c.text.toStdString();
        }
    }
    // A caller that just wants to validate a text may pass no place for the amount.
    EXPECT_TRUE(VorlentUnits::parse(Unit::VNT, "2", nullptr));
}

//! The expected text, from integer arithmetic on decimal strings alone.
std::string ReferenceFormat(int64_t factor, int decimals, CAmount n, bool plus, Sep sep)
{
    // Negating in unsigned arithmetic is defined for INT64_MIN too, where -n would overflow.
    const uint64_t mag = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    std::string whole = std::to_string(mag / uint64_t(factor));
    const size_t len = whole.size();
    if ((sep == Sep::Always && len > 3) || (sep == Sep::Standard && len >= 5)) {
        std::string grouped;
        for (size_t i = 0; i < len; ++i) {
            // Counts from the right: in "12345" the separator goes before index 2, as 5 - 2 is 3.
            // The condition i > 0 keeps a text of three or six digits from starting with one.
            if (i > 0 && (len - i) % 3 == 0) grouped += "\xE2\x80\x89";
            grouped += whole[i];
        }
        whole = grouped;
    }
    // The sign is added after grouping so that it does not count as a digit. Zero gets no plus.
    if (n < 0) whole = "-" + whole;
    else if (plus && n > 0) whole = "+" + whole;
    // Must come before the padding: with a factor of 1 the remainder prints as "0", and 0 decimals
    // minus one digit would wrap round to a huge count of zeros.
    if (decimals == 0) return whole;
    std::string frac = std::to_string(mag % uint64_t(factor));
    // Restores the leading zeros that the number lost: with eight decimals a remainder of 5
    // becomes "00000005".
    return whole + "." + std::string(decimals - frac.size(), '0') + frac;
}

TEST(VorlentUnitsProperty, FormatIsExactAndParsesBack)
{
    test_util::SeededRandom rng;
    const CAmount max = VorlentUnits::maxMoney();
    for (int i = 0; i < 4000; ++i) {
        CAmount x;
        // Four kinds of amount take turns: the whole range from -max to max, small ones from
        // -50000 to 49999 whose fractions start with zeros, the two limits themselves (max when i
        // % 8 is 2, -max when it is 6), and whole coins from 0 to 999.
        switch (i % 4) {
        case 0: x = CAmount(rng.Next() % uint64_t(2 * max + 1)) - max; break;
        case 1: x = CAmount(rng.Next() % 100000) - 50000; break;
        case 2: x = i % 8 == 2 ? max : -max; break;
        default: x = CAmount(rng.Next() % 1000) * 100000000; break;
        }
        for (const Unit unit : VorlentUnits::availableUnits()) {
            for (const Sep sep : {Sep::Never, Sep::Standard, Sep::Always}) {
                const bool plus = rng.Next() & 1;
                const QString text = VorlentUnits::format(unit, x, plus, sep, false);
                ASSERT_EQ(text.toStdString(), ReferenceFormat(VorlentUnits::factor(unit), VorlentUnits::decimals(unit), x, plus, sep));
                for (const bool justify : {false, true}) {
                    CAmount back = 0;
                    // Parsing has to ignore the padding and the separators and accept either sign,
                    // so the justified text must lead back to the same amount as the plain one.
                    ASSERT_TRUE(VorlentUnits::parse(unit, VorlentUnits::format(unit, x, plus, sep, justify), &back)) << text.toStdString();
                    ASSERT_EQ(back, x);
                }
            }
        }
    }
}

TEST(VorlentUnitsModel, RowsAndRoles)
{
    VorlentUnits model(nullptr);
    ASSERT_EQ(model.rowCount(QModelIndex()), 4);
    const QModelIndex row2 = model.index(2);
    EXPECT_EQ(model.data(row2, Qt::DisplayRole).toString(), VorlentUnits::longName(Unit::uVNT));
    EXPECT_EQ(model.data(row2, Qt::EditRole).toString(), VorlentUnits::longName(Unit::uVNT));
    EXPECT_EQ(model.data(row2, Qt::ToolTipRole).toString(), VorlentUnits::description(Unit::uVNT));
    const QVariant id = model.data(row2, VorlentUnits::UnitIdRole);
    // The stored type is compared as well, because value<Unit>() could also convert a plain
    // integer.
    EXPECT_EQ(id.userType(), qMetaTypeId<VorlentUnits::Unit>());
    EXPECT_EQ(id.value<Unit>(), Unit::uVNT);
    EXPECT_FALSE(model.data(row2, Qt::DecorationRole).isValid());
    // Row 4 is one past the last of the four rows.
    EXPECT_FALSE(model.data(model.index(4), Qt::DisplayRole).isValid());
}

TEST(VorlentUnitsStream, OneSignedByteEachAndCorruptBytesRefused)
{
    for (const Unit unit : VorlentUnits::availableUnits()) {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << unit;
        }
        ASSERT_EQ(bytes, QByteArray(1, char(int(unit))));
        QDataStream in(bytes);
        // Starts from a unit other than the one written, so that a read that changes nothing
        // fails.
        Unit back = Unit::KEL == unit ? Unit::VNT : Unit::KEL;
        in >> back;
        EXPECT_EQ(back, unit);
        EXPECT_EQ(in.status(), QDataStream::Ok);
    }
    // A QVariant of a unit streams as the settings store writes it: the type name, then the byte.
    QByteArray variant_bytes;
    {
        QDataStream out(&variant_bytes, QIODevice::WriteOnly);
        out << QVariant::fromValue(Unit::uVNT);
    }
    EXPECT_EQ(variant_bytes.right(1), QByteArray(1, '\x02'));
    QDataStream vin(variant_bytes);
    QVariant read;
    vin >> read;
    EXPECT_EQ(read.value<Unit>(), Unit::uVNT);

    // Read as signed bytes these are 4 and -1, just outside the units on either side. A refused
    // byte must leave the variable as it was, hence the start at mVNT.
    for (const char bad : {'\x04', '\xff'}) {
        QDataStream in(QByteArray(1, bad));
        Unit unit = Unit::mVNT;
        in >> unit;
        EXPECT_EQ(in.status(), QDataStream::ReadCorruptData);
        EXPECT_EQ(unit, Unit::mVNT);
    }
}
} // namespace
