// Build-time program: draws the GUI's icons and spinner frames and writes the resource
// description that the resource compiler turns into the `vorlent` collection.
//
//   vk_qt_drawres OUTDIR FONTFILE
//
// Every picture is drawn with QPainter into an image and written as PNG by the small encoder
// below (8-bit RGBA for the icons, 8-bit grey with alpha for the frames), so the files are the
// same on every build. Single-colour icons are drawn in near-black on transparency: the GUI
// recolours them to the palette.
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QtMath>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Table-driven CRC-32 as PNG requires it: the register starts with all bits set and is inverted at
// the end. Empty input therefore gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
uint32_t Crc32(const QByteArray& data)
{
    // Built on the first call and kept for later ones. Entry n is what remains of byte n after
    // eight shift steps: 128 shifts down to 1 in seven of them, and the eighth turns that 1 into
    // 0xEDB88320, which becomes t[128].
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    // The register's low byte, mixed with the input byte, picks the table entry, and the other 24
    // bits move down to meet it.
    for (const char b : data) c = table[(c ^ uint8_t(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// PNG stores its integers with the high byte first. Shifting gives that order on any host: 1024
// goes out as 00 00 04 00.
void PutBE32(QByteArray& out, uint32_t v)
{
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

// Appends one PNG chunk: length, four-letter type, payload, checksum. The length counts the
// payload alone while the checksum covers type and payload, which is why these two are joined in
// body first. The type must supply at least four characters.
void Chunk(QByteArray& out, const char* type, const QByteArray& payload)
{
    PutBE32(out, uint32_t(payload.size()));
    QByteArray body(type, 4);
    body.append(payload);
    out.append(body);
    PutBE32(out, Crc32(body));
}

/** PNG of the image: colour type 6 (RGBA) or, with grey, 4 (grey and alpha), 8 bits. */
QByteArray EncodePng(const QImage& source, bool grey)
{
    // ARGB32 gives one QRgb per pixel, as the cast of the scan line below needs, with colours not
    // multiplied by alpha, as PNG stores them.
    const QImage img = source.convertToFormat(QImage::Format_ARGB32);
    // Uncompressed rows, a filter byte before each. A 128 x 128 icon takes 128 * (1 + 128 * 4) =
    // 65664 bytes, a 116 x 116 frame in grey 116 * (1 + 116 * 2) = 27028.
    QByteArray raw;
    for (int y = 0; y < img.height(); ++y) {
        raw.append('\0'); // filter: none
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = line[x];
            if (grey) {
                // qGray returns the common value when red, green and blue are equal, as in the
                // spinner's 0x60 grey. A coloured picture would lose its colour here.
                raw.append(char(qGray(p))).append(char(qAlpha(p)));
            } else {
                raw.append(char(qRed(p))).append(char(qGreen(p))).append(char(qBlue(p))).append(char(qAlpha(p)));
            }
        }
    }
    // The eight signature bytes have to open the file, ahead of the IHDR chunk.
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    QByteArray ihdr;
    PutBE32(ihdr, uint32_t(img.width()));
    PutBE32(ihdr, uint32_t(img.height()));
    // Bit depth and colour type, then compression, filter and interlace method, each 0. With the
    // two sizes this makes the 13 bytes an IHDR must have.
    ihdr.append(char(8)).append(char(grey ? 4 : 6)).append('\0').append('\0').append('\0');
    Chunk(out, "IHDR", ihdr);
    // qCompress is a zlib stream behind a four-byte length.
    Chunk(out, "IDAT", qCompress(raw, 9).mid(4));
    Chunk(out, "IEND", QByteArray());
    return out;
}

const QColor kInk(0x20, 0x20, 0x20);

/** A painter over a transparent image, scaled so that drawing happens on a 100 x 100 grid. */
struct Canvas {
    // Declared before the painter, so it is destroyed after it: a QPainter must not outlive the
    // image it is active on.
    QImage image;
    QPainter p;
    Canvas(int w, int h) : image(w, h, QImage::Format_ARGB32)
    {
        // A new QImage holds undefined pixels, so the transparent background has to be painted in.
        image.fill(Qt::transparent);
        p.begin(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Coordinates and pen widths both scale. At 128 x 128 one unit is 1.28 pixels; at 120 x 78
        // it is 1.2 across but 0.78 down, which flattens shapes and strokes there.
        p.scale(w / 100.0, h / 100.0);
        // The starting state is an 8-unit ink pen and no brush. Several drawings count on the
        // empty brush for their first outline and do not set it themselves.
        Pen(8);
        p.setBrush(Qt::NoBrush);
    }
    // Replaces the pen and leaves the brush as it is. The round caps also turn a drawPoint into a
    // round dot of the pen's width.
    void Pen(double width, QColor colour = kInk)
    {
        p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    // The brush stays set for later shapes until someone sets Qt::NoBrush again, so an outline
    // drawn after a filled shape has to reset it.
    void Fill(QColor colour = kInk) { p.setBrush(colour); }
    // Finishes the painter before the image is handed out; nothing can be drawn on this canvas
    // afterwards.
    QImage Done()
    {
        p.end();
        return image;
    }
};

QPolygonF Poly(std::initializer_list<QPointF> points)
{
    return QPolygonF(QVector<QPointF>(points));
}

// Draws a shaft with a two-stroke head at its end point. The points must differ, or there is no
// direction to turn the head from.
void Arrow(QPainter& p, QPointF from, QPointF to)
{
    p.drawLine(from, to);
    // Runs from the tip back to the tail. setLength and setAngle keep a line's first point, so
    // both head strokes start at the tip and lie 35 degrees to either side of the shaft.
    const QLineF l(to, from);
    QLineF a = l;
    a.setLength(18);
    a.setAngle(l.angle() + 35);
    QLineF b = l;
    b.setLength(18);
    b.setAngle(l.angle() - 35);
    p.drawLine(a);
    p.drawLine(b);
}

// Draws four bars, the first `lit` of them filled and the others as outlines. 0 leaves four
// outlines and 4 fills the whole row.
void Bars(Canvas& c, int lit)
{
    for (int i = 0; i < 4; ++i) {
        // Heights are 20, 40, 60 and 80 units. Subtracting the height from 90 puts the bars on one
        // base line, and the left edges fall at 12, 33, 54 and 75.
        const double h = 20 + i * 20;
        const QRectF r(12 + i * 21, 90 - h, 14, h);
        if (i < lit) {
            c.Fill();
            c.Pen(4);
        } else {
            c.p.setBrush(Qt::NoBrush);
            c.Pen(4);
        }
        c.p.drawRect(r);
    }
}

void Lock(Canvas& c, bool closed)
{
    c.Pen(9);
    c.p.setBrush(Qt::NoBrush);
    if (closed) {
        // QPainter counts angles in sixteenths of a degree, anticlockwise from three o'clock, so 0
        // to 180 * 16 is the upper half of the box. The half circle ends at y 35, where the two
        // legs take over.
        c.p.drawArc(QRectF(28, 10, 44, 50), 0, 180 * 16);
        c.p.drawLine(QPointF(28, 35), QPointF(28, 48));
        c.p.drawLine(QPointF(72, 35), QPointF(72, 48));
    } else {
        c.p.drawArc(QRectF(48, 6, 40, 46), 0, 180 * 16);
        // The open shackle sits further right and has one leg, which ends at y 40, short of the
        // body's top edge at 46.
        c.p.drawLine(QPointF(88, 29), QPointF(88, 40));
    }
    c.Fill();
    c.Pen(4);
    // Painted last, so the filled body covers the ends of the closed shackle's legs, which reach
    // down to 48.
    c.p.drawRoundedRect(QRectF(18, 46, 64, 46), 8, 8);
}

// Outlines the lids, then fills the pupil. The lids need the canvas's empty brush, so this has to
// come before any Fill; afterwards the ink brush stays set.
void Eye(Canvas& c)
{
    QPainterPath path;
    path.moveTo(6, 50);
    // A quadratic curve gets halfway to its control point: the upper lid peaks at y 27.5, not 5,
    // and the lower one bottoms out at 72.5.
    path.quadTo(50, 5, 94, 50);
    path.quadTo(50, 95, 6, 50);
    c.Pen(7);
    c.p.drawPath(path);
    c.Fill();
    c.p.drawEllipse(QPointF(50, 50), 13, 13);
}

// Draws a clock face with a pie of filled_sixths times 60 degrees. 0 gives the bare face, on which
// other drawings put their own strokes.
void Clock(Canvas& c, int filled_sixths)
{
    c.Pen(7);
    c.p.setBrush(Qt::NoBrush);
    c.p.drawEllipse(QRectF(8, 8, 84, 84));
    if (filled_sixths > 0) {
        c.Fill();
        c.Pen(1);
        // Starts at twelve o'clock (90 degrees); the negative span runs clockwise. Two sixths make
        // a span of -120 degrees.
        c.p.drawPie(QRectF(18, 18, 64, 64), 90 * 16, -filled_sixths * 60 * 16);
    }
}

/** One frame of the spinner: twelve spokes, the lit one moving a step each frame. */
QImage DrawSpinnerFrame(int frame)
{
    QImage img(116, 116, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Moves the origin to the middle of the picture, so that each rotation turns about the centre.
    p.translate(58, 58);
    const double lead = frame * 10.0; // 36 frames make one turn
    for (int i = 0; i < 12; ++i) {
        // Opacity falls from 255 at spoke 0 to 40 at spoke 11; spoke 1 gets 40 + 2150 / 11 = 235
        // in integer arithmetic.
        const int alpha = 40 + (215 * (11 - i)) / 11;
        p.save();
        // Spoke i trails the lead by i * 30 degrees, which makes a fading tail behind the turning
        // head. Without save and restore around it the rotations would add up.
        p.rotate(lead - i * 30.0);
        p.setPen(QPen(QColor(0x60, 0x60, 0x60, alpha), 10, Qt::SolidLine, Qt::RoundCap));
        // With half the pen width the round cap reaches 53 units from the centre, inside the 58
        // available.
        p.drawLine(QPointF(0, -24), QPointF(0, -48));
        p.restore();
    }
    p.end();
    return img;
}

// One drawing per icon, on the 100 by 100 canvas.

void DrawApplication(Canvas& c)
{
    // The application icon: a coloured disc with a bold V, the only coloured picture.
    // The splash draws this square 430 px wide with its texts starting 189 px right of
    // its centre (44 units here): the disc keeps a radius of 40 units, a margin of 10,
    // so its edge stays clear of them.
    QPainter& p = c.p;
    // Shifting, scaling and shifting back shrinks the drawing about its centre (50, 50). The
    // disc's radius of 47 becomes 40, and pen widths shrink with it.
    p.translate(50, 50);
    p.scale(40.0 / 47.0, 40.0 / 47.0);
    p.translate(-50, -50);
    QRadialGradient g(QPointF(40, 35), 70);
    g.setColorAt(0, QColor(0x4f, 0xc3, 0xf7));
    g.setColorAt(1, QColor(0x0d, 0x47, 0xa1));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QRectF(3, 3, 94, 94));
    p.setPen(QPen(QColor(0xff, 0xb3, 0x00), 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(Poly({{28, 28}, {50, 74}, {72, 28}}));
    p.setPen(QPen(QColor(0xf5, 0xf5, 0xf5), 4));
    // The gradient brush is still set; without this the ring would be filled and cover the V.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(8, 8, 84, 84));
}

void DrawEdit(Canvas& c)
{
    c.Pen(9);
    c.p.drawLine(QPointF(20, 80), QPointF(75, 25));
    c.p.drawLine(QPointF(65, 15), QPointF(85, 35));
    c.p.drawLine(QPointF(12, 90), QPointF(30, 90));
}

void DrawEditCopy(Canvas& c)
{
    c.Pen(7);
    c.p.drawRect(QRectF(12, 12, 48, 58));
    // The front page is filled and drawn second, so it hides the corner of the outlined page where
    // the two overlap.
    c.Fill();
    c.p.drawRect(QRectF(38, 32, 50, 58));
}

void DrawEditPaste(Canvas& c)
{
    QPainter& p = c.p;
    c.Pen(7);
    p.drawRoundedRect(QRectF(16, 16, 68, 78), 6, 6);
    c.Fill();
    p.drawRect(QRectF(34, 6, 32, 18));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(30, 50), QPointF(70, 50));
    p.drawLine(QPointF(30, 70), QPointF(60, 70));
}

// Puts a minus below and to the right of the eye, and for plus a vertical stroke through its
// middle at x 78. Eye comes first because it needs the untouched canvas brush.
void DrawEyeSign(Canvas& c, bool plus)
{
    Eye(c);
    c.Pen(9);
    c.p.drawLine(QPointF(62, 88), QPointF(94, 88));
    if (plus) c.p.drawLine(QPointF(78, 72), QPointF(78, 100));
}

void DrawHd(Canvas& c, bool enabled)
{
    QPainter& p = c.p;
    c.Pen(7);
    p.drawRoundedRect(QRectF(8, 24, 84, 52), 10, 10);
    c.Fill();
    p.drawEllipse(QPointF(74, 50), 7, 7);
    if (!enabled) {
        c.Pen(9);
        p.drawLine(QPointF(10, 10), QPointF(90, 90));
    }
}

void DrawOverview(Canvas& c)
{
    QPainter& p = c.p;
    c.Fill();
    c.Pen(4);
    p.drawRect(QRectF(10, 10, 34, 34));
    p.drawRect(QRectF(56, 10, 34, 34));
    p.drawRect(QRectF(10, 56, 34, 34));
    p.drawRect(QRectF(56, 56, 34, 34));
}

// A box between two end points. The connecting lines start at the circles' edges (20 + 10 = 30 and
// 80 - 10 = 70) and stop at the box, so none crosses a shape.
void DrawProxy(Canvas& c)
{
    QPainter& p = c.p;
    c.Pen(7);
    p.drawEllipse(QPointF(20, 50), 10, 10);
    p.drawEllipse(QPointF(80, 50), 10, 10);
    p.drawRect(QRectF(40, 35, 20, 30));
    p.drawLine(QPointF(30, 50), QPointF(40, 50));
    p.drawLine(QPointF(60, 50), QPointF(70, 50));
}

void DrawAddressBook(Canvas& c)
{
    QPainter& p = c.p;
    c.Pen(7);
    p.drawRoundedRect(QRectF(20, 8, 64, 84), 6, 6);
    c.Fill();
    p.drawEllipse(QPointF(52, 38), 11, 11);
    // The upper half of the ellipse, closed by its chord, makes the shoulders under the head. The
    // three strokes after it straddle the cover's left edge at x 20, like binding rings.
    p.drawChord(QRectF(32, 52, 40, 30), 0, 180 * 16);
    p.drawLine(QPointF(12, 26), QPointF(24, 26));
    p.drawLine(QPointF(12, 50), QPointF(24, 50));
    p.drawLine(QPointF(12, 74), QPointF(24, 74));
}

void DrawAbandoned(Canvas& c)
{
    Clock(c, 0);
    c.Pen(9);
    c.p.drawLine(QPointF(28, 28), QPointF(72, 72));
    c.p.drawLine(QPointF(72, 28), QPointF(28, 72));
}

void DrawWarning(Canvas& c)
{
    c.Pen(7);
    c.p.drawPolygon(Poly({{50, 8}, {94, 88}, {6, 88}}));
    c.Pen(10);
    c.p.drawLine(QPointF(50, 36), QPointF(50, 62));
    // A point drawn with the 10-unit round pen is the dot of the exclamation mark.
    c.p.drawPoint(QPointF(50, 76));
}

void DrawTick(Canvas& c)
{
    c.Pen(12);
    c.p.drawPolyline(Poly({{14, 52}, {40, 78}, {86, 22}}));
}

void DrawInOut(Canvas& c)
{
    c.Pen(8);
    Arrow(c.p, {10, 35}, {88, 35});
    Arrow(c.p, {90, 68}, {12, 68});
}

void DrawMined(Canvas& c)
{
    c.Pen(8);
    // The arc runs from 20 to 160 degrees, leaving the same gap on both sides, with the handle at
    // the middle of its box.
    c.p.drawArc(QRectF(14, 10, 72, 40), 20 * 16, 140 * 16);
    c.p.drawLine(QPointF(50, 22), QPointF(50, 92));
}

// A capital A with a minus beside it, or a plus when bigger. The shapes are laid out on the square
// grid but end up flattened, because the table gives these icons 120 x 78 pixels.
void DrawFontSize(Canvas& c, bool bigger)
{
    QPainter& p = c.p;
    c.Pen(8);
    p.drawPolyline(Poly({{8, 90}, {30, 12}, {52, 90}}));
    p.drawLine(QPointF(16, 62), QPointF(44, 62));
    p.drawLine(QPointF(64, 50), QPointF(94, 50));
    if (bigger) p.drawLine(QPointF(79, 32), QPointF(79, 68));
}

void DrawSend(Canvas& c)
{
    c.Pen(8);
    c.p.drawPolyline(Poly({{14, 56}, {14, 90}, {86, 90}, {86, 56}}));
    Arrow(c.p, {50, 70}, {50, 10});
}

void DrawCross(Canvas& c, bool diagonal)
{
    c.Pen(11);
    if (diagonal) {
        c.p.drawLine(QPointF(20, 20), QPointF(80, 80));
        c.p.drawLine(QPointF(80, 20), QPointF(20, 80));
    } else {
        c.p.drawLine(QPointF(50, 14), QPointF(50, 86));
        c.p.drawLine(QPointF(14, 50), QPointF(86, 50));
    }
}

void DrawNetworkDisabled(Canvas& c)
{
    // No bar lit gives the outlines alone; the stroke then crosses them out.
    Bars(c, 0);
    c.Pen(9);
    c.p.drawLine(QPointF(8, 8), QPointF(92, 92));
}

void DrawHistory(Canvas& c)
{
    Clock(c, 0);
    c.Pen(7);
    c.p.drawLine(QPointF(50, 50), QPointF(50, 24));
    c.p.drawLine(QPointF(50, 50), QPointF(68, 60));
}

void DrawPrompt(Canvas& c)
{
    c.Pen(10);
    c.p.drawPolyline(Poly({{16, 22}, {46, 50}, {16, 78}}));
    c.p.drawLine(QPointF(54, 80), QPointF(86, 80));
}

// One row of the icon table. The name is used both as file name and as resource alias and goes
// into the XML unescaped, so it must not contain markup characters. draw is a plain function
// pointer: a lambda in the table cannot capture anything.
struct IconPicture {
    const char* name;
    int w;
    int h;
    void (*draw)(Canvas& c);
};

// The icons, their pixel sizes and drawings. `send`/`export`, `synced`/`transaction_confirmed`,
// `receiving_addresses`/`address-book` and `warning`/`transaction_conflicted` share a drawing;
// a pair of one size is byte-identical.
const std::vector<IconPicture> kIcons{
    {"vorlent", 1024, 1024, DrawApplication},
    {"edit", 128, 128, DrawEdit},
    {"editcopy", 128, 128, DrawEditCopy},
    {"eye", 128, 128, Eye},
    {"eye_minus", 128, 128, [](Canvas& c) { DrawEyeSign(c, /*plus=*/false); }},
    {"eye_plus", 128, 128, [](Canvas& c) { DrawEyeSign(c, /*plus=*/true); }},
    {"hd_disabled", 128, 128, [](Canvas& c) { DrawHd(c, /*enabled=*/false); }},
    {"hd_enabled", 128, 128, [](Canvas& c) { DrawHd(c, /*enabled=*/true); }},
    {"lock_closed", 128, 128, [](Canvas& c) { Lock(c, /*closed=*/true); }},
    {"lock_open", 128, 128, [](Canvas& c) { Lock(c, /*closed=*/false); }},
    {"overview", 128, 128, DrawOverview},
    {"proxy", 128, 128, DrawProxy},
    {"receiving_addresses", 128, 128, DrawAddressBook},
    {"transaction_0", 128, 128, [](Canvas& c) { Clock(c, 0); }},
    {"transaction_abandoned", 128, 128, DrawAbandoned},
    {"tx_inout", 128, 128, DrawInOut},
    {"tx_input", 128, 128, [](Canvas& c) { c.Pen(9); Arrow(c.p, {88, 50}, {14, 50}); }},
    {"tx_mined", 128, 128, DrawMined},
    {"tx_output", 128, 128, [](Canvas& c) { c.Pen(9); Arrow(c.p, {12, 50}, {86, 50}); }},
    {"warning", 128, 128, DrawWarning},
    {"transaction_1", 121, 121, [](Canvas& c) { Clock(c, 1); }},
    {"transaction_2", 121, 121, [](Canvas& c) { Clock(c, 2); }},
    {"transaction_3", 121, 121, [](Canvas& c) { Clock(c, 3); }},
    {"transaction_4", 121, 121, [](Canvas& c) { Clock(c, 4); }},
    {"transaction_5", 121, 121, [](Canvas& c) { Clock(c, 5); }},
    {"fontbigger", 120, 78, [](Canvas& c) { DrawFontSize(c, /*bigger=*/true); }},
    {"fontsmaller", 120, 78, [](Canvas& c) { DrawFontSize(c, /*bigger=*/false); }},
    {"export", 108, 108, DrawSend},
    {"remove", 108, 108, [](Canvas& c) { DrawCross(c, /*diagonal=*/true); }},
    {"send", 108, 108, DrawSend},
    {"synced", 108, 108, DrawTick},
    {"transaction_confirmed", 108, 108, DrawTick},
    {"add", 92, 92, [](Canvas& c) { DrawCross(c, /*diagonal=*/false); }},
    {"address-book", 92, 92, DrawAddressBook},
    {"connect_0", 92, 92, [](Canvas& c) { Bars(c, 0); }},
    {"connect_1", 92, 92, [](Canvas& c) { Bars(c, 1); }},
    {"connect_2", 92, 92, [](Canvas& c) { Bars(c, 2); }},
    {"connect_3", 92, 92, [](Canvas& c) { Bars(c, 3); }},
    {"connect_4", 92, 92, [](Canvas& c) { Bars(c, 4); }},
    {"editpaste", 92, 92, DrawEditPaste},
    {"history", 92, 92, DrawHistory},
    {"network_disabled", 92, 92, DrawNetworkDisabled},
    {"prompticon", 92, 92, DrawPrompt},
    {"transaction_conflicted", 92, 92, DrawWarning},
};

// Every icon gets a canvas of its own, so a pen, brush or transformation left behind by one
// drawing cannot reach the next.
QImage DrawIcon(const IconPicture& icon)
{
    Canvas c(icon.w, icon.h);
    icon.draw(c);
    return c.Done();
}

// Replaces an existing file. A write that takes fewer bytes than given counts as a failure too,
// and the message names the path.
bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

// Exits with 2 for wrong arguments, 1 when a directory or file cannot be written, 0 otherwise. No
// Qt application object is created: painting shapes into a QImage needs none, whereas drawing text
// would.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTDIR FONTFILE\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The resource compiler resolves relative paths against the folder of the .qrc file, not this
    // program's working directory, so the font's path is made absolute.
    const QString font = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    // mkpath also succeeds for a folder that already exists, so a repeated build passes.
    if (!QDir().mkpath(out + "/icons") || !QDir().mkpath(out + "/animation")) return 1;

    QString qrc = "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/icons\">\n";
    for (const auto& icon : kIcons) {
        const QString file = QString("icons/%1.png").arg(icon.name);
        if (!WriteFile(out + "/" + file, EncodePng(DrawIcon(icon), false))) return 1;
        // The alias drops the folder and the extension: icons/edit.png is reached as :/icons/edit.
        qrc += QString("  <file alias=\"%1\">%2</file>\n").arg(icon.name, file);
    }
    qrc += "</qresource>\n<qresource prefix=\"/animation\">\n";
    for (int frame = 0; frame < 36; ++frame) {
        // Padded to three digits: spinner-000 to spinner-035.
        const QString name = QString("spinner-%1").arg(frame, 3, 10, QChar('0'));
        const QString file = "animation/" + name + ".png";
        if (!WriteFile(out + "/" + file, EncodePng(DrawSpinnerFrame(frame), true))) return 1;
        qrc += QString("  <file alias=\"%1\">%2</file>\n").arg(name, file);
    }
    qrc += "</qresource>\n<qresource prefix=\"/fonts\">\n";
    // The font path comes from the command line and may hold characters such as & that XML needs
    // escaped; the other names are fixed in this program.
    qrc += QString("  <file alias=\"monospace\">%1</file>\n").arg(font.toHtmlEscaped());
    qrc += "</qresource>\n</RCC>\n";
    // Written after the pictures, so a failed picture ends the program before a new description
    // appears.
    return WriteFile(out + "/vorlent.qrc", qrc.toUtf8()) ? 0 : 1;
}
