#include <qt/qrimagewidget.h>

#include <qt/guiutil.h>

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <qrencode.h>

QRImageWidget::QRImageWidget(QWidget* parent) : QLabel(parent), contextMenu(new QMenu(this))
{
    contextMenu->addAction(tr("&Save Image…"), this, &QRImageWidget::saveImage);
    contextMenu->addAction(tr("&Copy Image"), this, &QRImageWidget::copyImage);
}

QImage QRImageWidget::EncodeModules(const QString& data)
{
    QRcode* code = QRcode_encodeString(data.toUtf8().constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!code) return QImage();
    QImage modules(code->width + 8, code->width + 8, QImage::Format_RGB32);
    modules.fill(0xffffff);
    const unsigned char* p = code->data;
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            modules.setPixel(x + 4, y + 4, ((*p & 1) ? 0x0 : 0xffffff));
            ++p;
        }
    }
    QRcode_free(code);
    return modules;
}

bool QRImageWidget::setQR(const QString& data, const QString& text)
{
    clear(); // the text and any earlier picture
    if (data.isEmpty()) return false;

    if (data.length() > MAX_URI_LENGTH) {
        setText(tr("Resulting URI too long, try to reduce the text for label / message."));
        return false;
    }

    const QImage modules = EncodeModules(data);
    if (modules.isNull()) {
        setText(tr("Error encoding URI into QR Code."));
        return false;
    }

    // A square either way: with a text the code keeps its place and the line fits below it.
    const int side = text.isEmpty() ? QR_IMAGE_SIZE : QR_IMAGE_SIZE + 2 * QR_IMAGE_MARGIN;
    QImage canvas(side, side, QImage::Format_RGB32);
    canvas.fill(0xffffff);
    QPainter painter(&canvas);
    // Without a text the canvas is only as wide as the code: shifted by the margin, its right
    // edge (quiet zone, and for large symbols a column of modules) would fall off.
    painter.drawImage(text.isEmpty() ? 0 : QR_IMAGE_MARGIN, 0, modules.scaled(QR_IMAGE_SIZE, QR_IMAGE_SIZE));

    if (!text.isEmpty()) {
        QRect area = canvas.rect();
        area.setHeight(QR_IMAGE_SIZE + QR_IMAGE_TEXT_MARGIN);
        QFont font = GUIUtil::fixedPitchFont(false);
        font.setStretch(QFont::SemiCondensed);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        font.setPointSizeF(GUIUtil::calculateIdealFontSize(area.width() - QR_IMAGE_MARGIN, text, font));
        painter.setFont(font);
        painter.drawText(area, Qt::AlignBottom | Qt::AlignCenter, text);
    }
    painter.end();

    setPixmap(QPixmap::fromImage(canvas));
    return true;
}

void QRImageWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && GUIUtil::HasPixmap(this)) {
        event->accept();
        auto* mime = new QMimeData;
        mime->setImageData(GUIUtil::GetImage(this));
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        drag->exec(Qt::MoveAction);
    } else {
        QLabel::mousePressEvent(event);
    }
}

void QRImageWidget::saveImage()
{
    if (!GUIUtil::HasPixmap(this)) return;
    const QString fn = GUIUtil::getSaveFileName(this, tr("Save QR Code"), QString(), tr("PNG Image") + QLatin1String(" (*.png)"), nullptr);
    if (fn.isEmpty()) return;
    // A picture that did not reach its file is said so: the user would otherwise take it as saved.
    if (!GUIUtil::GetImage(this).save(fn)) {
        GUIUtil::ShowPlainMessage(QMessageBox::Warning, this, tr("Save QR Code"), tr("Could not save the QR code to %1.").arg(fn));
    }
}

void QRImageWidget::copyImage()
{
    if (!GUIUtil::HasPixmap(this)) return;
    QApplication::clipboard()->setImage(GUIUtil::GetImage(this));
}

void QRImageWidget::contextMenuEvent(QContextMenuEvent* event)
{
    if (!GUIUtil::HasPixmap(this)) return;
    contextMenu->exec(event->globalPos());
}
