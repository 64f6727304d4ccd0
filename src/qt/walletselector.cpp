#include <qt/walletselector.h>

#include <qt/guiutil.h>

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QLayout>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QStylePainter>

#include <algorithm>

namespace {
//! Rich text, so that no character of a name is taken as markup and a long one wraps.
QString WholeNameTip(const QString& name)
{
    return "<qt>" + GUIUtil::HtmlEscape(name) + "</qt>";
}
} // namespace

WalletSelector::WalletSelector(QWidget* parent) : QComboBox(parent)
{
    // The list's items draw through the view, which elides them in the middle where the
    // screen is narrower than a name.
    setItemDelegate(new QStyledItemDelegate(this));
    view()->setTextElideMode(Qt::ElideMiddle);
    connect(model(), &QAbstractItemModel::rowsInserted, this, &WalletSelector::namesChanged);
    connect(model(), &QAbstractItemModel::rowsRemoved, this, &WalletSelector::namesChanged);
    connect(model(), &QAbstractItemModel::modelReset, this, &WalletSelector::namesChanged);
    connect(this, &QComboBox::currentTextChanged, this, &WalletSelector::updateToolTip);
}

void WalletSelector::addWallet(const QString& name, const QVariant& data)
{
    addItem(name, data);
    setItemData(count() - 1, WholeNameTip(name), Qt::ToolTipRole);
}

QSize WalletSelector::sizeForTextWidth(int width) const
{
    const QFontMetrics fm{fontMetrics()};
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    return style()->sizeFromContents(QStyle::CT_ComboBox, &opt, QSize(width, std::max(fm.height(), 14) + 2), this);
}

int WalletSelector::widestName() const
{
    const QFontMetrics fm{fontMetrics()};
    int widest{0};
    for (int i = 0; i < count(); ++i) widest = std::max(widest, fm.horizontalAdvance(itemText(i)));
    return widest;
}

QSize WalletSelector::sizeHint() const
{
    return sizeForTextWidth(std::min(widestName(), fontMetrics().averageCharWidth() * MAX_NAME_CHARS));
}

QSize WalletSelector::minimumSizeHint() const
{
    // The tool bar gives its widgets room between their least and their wanted widths; only a
    // selector that does not fit at its least goes to the overflow, its name out of sight.
    return sizeForTextWidth(std::min(widestName(), fontMetrics().averageCharWidth() * MIN_NAME_CHARS));
}

void WalletSelector::showPopup()
{
    QComboBox::showPopup();
    QWidget* popup = view()->window();
    const int wanted = view()->sizeHintForColumn(0) + popup->width() - view()->viewport()->width();
    if (wanted <= popup->width() || !popup->screen()) return;
    const QRect screen = popup->screen()->availableGeometry();
    QRect at = popup->geometry();
    at.setWidth(std::min(wanted, screen.width()));
    if (at.right() > screen.right()) at.moveRight(screen.right());
    if (at.left() < screen.left()) at.moveLeft(screen.left());
    popup->setGeometry(at);
}

int WalletSelector::textWidth() const
{
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    // The label is drawn one pixel in from either side of the edit field.
    return style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this).width() - 2;
}

bool WalletSelector::isElided() const
{
    return fontMetrics().horizontalAdvance(currentText()) > textWidth();
}

void WalletSelector::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    opt.currentText = fontMetrics().elidedText(opt.currentText, Qt::ElideMiddle, textWidth());
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

void WalletSelector::resizeEvent(QResizeEvent* event)
{
    QComboBox::resizeEvent(event);
    updateToolTip();
}

void WalletSelector::updateToolTip()
{
    setToolTip(isElided() ? WholeNameTip(currentText()) : QString());
}

void WalletSelector::namesChanged()
{
    updateGeometry();
    // A widget the tool bar moved to its overflow is hidden, and the geometry change of a
    // hidden widget reaches no layout: the selector would stay there after its names shrank.
    if (parentWidget() && parentWidget()->layout()) parentWidget()->layout()->invalidate();
    updateToolTip();
}
