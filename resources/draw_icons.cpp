// draw_icons: draws the two Corvane Control tray icons.
//
// Both icons are a 256 x 256 rounded square on a transparent background:
// a lighter rim around a two-tone glossy face (the face is split near the
// middle by a gentle curve, the lower part one shade lighter), with a
// near-white "share" glyph on top (a node at the left middle joined by two
// bars to nodes at the upper right and lower right).
//
//   icon_gray.png   - gray face, lighter gray rim
//   icon_green.png  - green face, lighter green rim
//
// The green icon is also the program's icon in the desktop's icon theme;
// for the theme's smaller sizes the same art is drawn again at that size
// (sharper than scaling the 256 px image down):
//
//   icon_green_16.png ... icon_green_128.png
//
// The PNGs are committed; run this by hand only to redraw the art:
//
//   cmake --build <build-dir> --target draw-icons
//   <build-dir>/draw-icons resources/png
//
// or without CMake:
//
//   g++ -std=c++17 -Wall -Wextra -fPIC -o draw-icons resources/draw_icons.cpp
//       $(pkg-config --cflags --libs Qt5Gui)      (all on one line; Qt6Gui
//       builds it as well)
//   ./draw-icons resources/png
//
// The output folder is argv[1]; without it the icons go to the "png" folder
// next to this source file (found through __FILE__, so with a relative
// compile path as above it is relative to the current directory).

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdio>

namespace {

constexpr int kSize = 256;

// The only thing that differs between the icons.
struct Palette {
    QColor rim;
    QColor upperFace;
    QColor lowerFace;
};

// Geometry, in pixels on the 256 px canvas.
constexpr qreal kMargin = 4.0;        // transparent border around the icon
constexpr qreal kOuterRadius = 46.0;  // corner radius of the outer square
constexpr qreal kRimWidth = 8.0;

const QColor kGlyphColor(0xf7, 0xf9, 0xf8);
constexpr qreal kNodeRadius = 27.0;
constexpr qreal kBarWidth = 22.0;
const QPointF kNodeLeft(86.0, 128.0);
const QPointF kNodeUpper(170.0, 82.0);
const QPointF kNodeLower(170.0, 174.0);

QPainterPath roundedSquare(qreal inset, qreal radius)
{
    QPainterPath path;
    const QRectF r(inset, inset, kSize - 2 * inset, kSize - 2 * inset);
    path.addRoundedRect(r, radius, radius);
    return path;
}

// The upper half of the face: everything above a gentle curve that runs
// from a little above the middle on the left to a little below it on the
// right, bowing slightly upwards.
QPainterPath upperRegion()
{
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(kSize, 0);
    path.lineTo(kSize, 138);
    path.cubicTo(190, 122, 90, 112, 0, 120);
    path.closeSubpath();
    return path;
}

// The share glyph as one filled outline, so overlapping parts blend as a
// single shape.
QPainterPath shareGlyph()
{
    QPainterPath bars;
    bars.moveTo(kNodeUpper);
    bars.lineTo(kNodeLeft);
    bars.lineTo(kNodeLower);

    QPainterPathStroker stroker;
    stroker.setWidth(kBarWidth);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath glyph = stroker.createStroke(bars);

    for (const QPointF &c : {kNodeLeft, kNodeUpper, kNodeLower}) {
        QPainterPath node;
        node.addEllipse(c, kNodeRadius, kNodeRadius);
        glyph = glyph.united(node);
    }
    return glyph.simplified();
}

// The icon at `size` x `size` pixels; the geometry above is for 256.
QImage drawIcon(const Palette &pal, int size = kSize)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (size != kSize)
        p.scale(qreal(size) / kSize, qreal(size) / kSize);

    const QPainterPath outer = roundedSquare(kMargin, kOuterRadius);
    const QPainterPath face =
        roundedSquare(kMargin + kRimWidth, kOuterRadius - kRimWidth);

    // Rim: the outer square, slightly brighter at the top.
    QLinearGradient rimGrad(0, kMargin, 0, kSize - kMargin);
    rimGrad.setColorAt(0.0, pal.rim.lighter(108));
    rimGrad.setColorAt(1.0, pal.rim.darker(106));
    p.fillPath(outer, rimGrad);

    // A hairline just inside the outer edge keeps the light rim from
    // fading into light panel backgrounds.
    QColor edge = pal.rim.darker(150);
    edge.setAlpha(150);
    p.strokePath(roundedSquare(kMargin + 0.75, kOuterRadius - 0.75),
                 QPen(edge, 1.5));

    // Face: lower (lighter) tone everywhere, then the upper tone on top.
    QLinearGradient lowerGrad(0, 120, 0, kSize - kMargin - kRimWidth);
    lowerGrad.setColorAt(0.0, pal.lowerFace.lighter(106));
    lowerGrad.setColorAt(1.0, pal.lowerFace);
    p.fillPath(face, lowerGrad);

    QLinearGradient upperGrad(0, kMargin + kRimWidth, 0, 138);
    upperGrad.setColorAt(0.0, pal.upperFace.lighter(104));
    upperGrad.setColorAt(1.0, pal.upperFace.darker(104));
    p.fillPath(face.intersected(upperRegion()), upperGrad);

    // Glyph, with a faint shadow underneath so it lifts off the face.
    const QPainterPath glyph = shareGlyph();
    p.fillPath(glyph.translated(0, 3), QColor(0, 0, 0, 40));
    p.fillPath(glyph, kGlyphColor);

    p.end();
    return image;
}

bool writeIcon(const QDir &dir, const QString &name, const Palette &pal,
               int size = kSize)
{
    const QString file = dir.filePath(name);
    if (!drawIcon(pal, size).save(file, "PNG")) {
        std::fprintf(stderr, "draw-icons: cannot write %s\n",
                     qPrintable(file));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(file));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    const QString outDir = argc > 1
        ? QString::fromLocal8Bit(argv[1])
        : QFileInfo(QStringLiteral(__FILE__)).absoluteDir()
              .filePath(QStringLiteral("png"));

    QDir dir(outDir);
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "draw-icons: cannot create %s\n",
                     qPrintable(outDir));
        return 1;
    }

    const Palette gray{QColor(0xc4, 0xc8, 0xcc),   // rim
                       QColor(0x7b, 0x80, 0x86),   // upper face
                       QColor(0x8e, 0x93, 0x99)};  // lower face
    const Palette green{QColor(0x86, 0xd9, 0x9f),  // rim
                        QColor(0x2a, 0x9a, 0x50),  // upper face
                        QColor(0x3a, 0xb0, 0x63)}; // lower face

    bool ok = writeIcon(dir, QStringLiteral("icon_gray.png"), gray);
    ok = writeIcon(dir, QStringLiteral("icon_green.png"), green) && ok;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        ok = writeIcon(dir, QStringLiteral("icon_green_%1.png").arg(size),
                       green, size) && ok;
    }
    return ok ? 0 : 1;
}
