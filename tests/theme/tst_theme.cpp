// The light theme's values: brand colours, the type scale, control shapes, purity of light(),
// and the derived colour table against a fresh run of the generator (where Node.js is set up).
#include "app_theme.h"
#include "disc_shadow.h"
#include "icon_image_provider.h"
#include "renditions.h"
#include "rounded_image.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;

using merlon::AppTheme;
using merlon::ColorScheme;
using merlon::ThemeData;

namespace {
// The family the styles name here: the design's family where installed, else its fallback.
QString typeFamily()
{
    // Looked up at each call, so the comparisons that use it hold with or without the design
    // family installed.
    return QFontDatabase::hasFamily(u"Avenir Next"_s) ? u"Avenir Next"_s : u"Roboto"_s;
}
} // namespace

// The class has no fields: each test builds the theme or item it checks. Qt Test runs the private
// slots in the order declared, and fills a slot's table from the slot of the same name ending in
// _data, then calls the test once per row.
class TstTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void brandColours_data();
    void brandColours();
    void derivedRolesComeFromTheTable();
    void typeScale_data();
    void typeScale();
    void controlShapes();
    void lightIsPure();
    void fontFallbackIsInstalled();
    void stylesNameAnInstalledFamily();
    void schemeTableMatchesFreshGeneration();
    void iconProvider_data();
    void iconProvider();
    void discAndShadow_data();
    void discAndShadow();
    void roundedImage_data();
    void roundedImage();
    void renditions_data();
    void renditions();
};

void TstTheme::brandColours_data()
{
    // Names and types must match the QFETCH lines of brandColours(); a mismatch shows up when the
    // test runs, not when it compiles.
    QTest::addColumn<QString>("property"); // of the QML singleton
    QTest::addColumn<QString>("role");     // in the colour scheme, empty when not a role
    QTest::addColumn<quint32>("argb");

    QTest::newRow("seed") << "seed" << "" << 0xFFFF7A00u;
    QTest::newRow("primary") << "primary" << "primary" << 0xFFFF7A00u;
    QTest::newRow("on primary") << "onPrimary" << "onPrimary" << 0xFFFFFFFFu;
    QTest::newRow("secondary") << "secondary" << "secondary" << 0xFFB94700u;
    QTest::newRow("on secondary") << "onSecondary" << "onSecondary" << 0xFFFFFFFFu;
    QTest::newRow("error") << "error" << "error" << 0xFFE4553Fu;
    QTest::newRow("outline") << "outline" << "outline" << 0xFFFFD4ADu;
    QTest::newRow("surface") << "surface" << "surface" << 0xFFFFFFFFu;
    QTest::newRow("on surface") << "onSurface" << "onSurface" << 0xFF17120Du;
    QTest::newRow("page background") << "background" << "background" << 0xFFFFF7EFu;
    // A second property with the background's value. It is no role of the scheme, so the empty
    // role limits the row to the property check.
    QTest::newRow("page background alias") << "pageBackground" << "" << 0xFFFFF7EFu;
    QTest::newRow("text") << "text" << "" << 0xFF17120Du;
    QTest::newRow("field label") << "fieldLabel" << "" << 0xFF6D6258u;
}

// Follows one colour along up to three routes: the singleton's property, the role in light(), and
// the scheme the singleton hands out by role name.
void TstTheme::brandColours()
{
    QFETCH(QString, property);
    QFETCH(QString, role);
    QFETCH(quint32, argb);

    AppTheme theme;
    // The property is looked up by name at run time. A misspelt name gives an invalid QColor,
    // whose rgba() is 0xFF000000; no row expects that, so the row fails.
    QCOMPARE(theme.property(property.toLatin1()).value<QColor>().rgba(), argb);
    if (!role.isEmpty()) {
        QCOMPARE(AppTheme::light().colors.role(role).rgba(), argb);
        QCOMPARE(theme.scheme().value(role).value<QColor>().rgba(), argb);
    }
}

void TstTheme::derivedRolesComeFromTheTable()
{
    // Roles the brand does not fix keep the generated tonal-spot values.
    const ThemeData theme = AppTheme::light();
    const ColorScheme derived = merlon::derivedColorScheme();
    // These are the roles named in brandColours_data(). A role that gets a brand value of its own
    // belongs in both places: there to pin the value, here to exempt it from the comparison with
    // the table.
    const QStringList fixed{u"primary"_s, u"onPrimary"_s, u"secondary"_s, u"onSecondary"_s,
                            u"error"_s, u"outline"_s, u"surface"_s, u"onSurface"_s,
                            u"background"_s};
    // Each entry pairs a name with a pointer to the ColorScheme member, so a role added to roles()
    // is checked without a change here.
    for (const auto &role : ColorScheme::roles()) {
        const QString name = QLatin1String(role.name);
        // A default QColor is invalid and differs even from black, so this catches a role the
        // table left unset.
        QVERIFY2(derived.*role.member != QColor(), role.name);
        // Fixed roles may differ from the table: primary is 0xFF8C4F26 there but 0xFFFF7A00 in the
        // theme.
        if (!fixed.contains(name))
            QVERIFY2(theme.colors.*role.member == derived.*role.member, role.name);
    }
    // Two spot checks against the published tonal-spot result for this seed.
    QCOMPARE(derived.primary.rgba(), 0xFF8C4F26u);
    // Read from the theme, not from the table, to show that a role the brand leaves alone arrives
    // unchanged. Primary has to be read from the table, since the theme replaces it.
    QCOMPARE(theme.colors.primaryContainer.rgba(), 0xFFFFDBC8u);
}

void TstTheme::typeScale_data()
{
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<int>("weight");
    // An absolute height, not a factor of the size: 64 for a 57-pixel font. The rows write 64.0
    // because the streamed type must be qreal.
    QTest::addColumn<qreal>("lineHeight");

    QTest::newRow("displayLarge") << "displayLarge" << 57 << 400 << 64.0;
    QTest::newRow("displayMedium") << "displayMedium" << 45 << 400 << 52.0;
    QTest::newRow("displaySmall") << "displaySmall" << 36 << 400 << 44.0;
    QTest::newRow("headlineLarge") << "headlineLarge" << 32 << 400 << 40.0;
    QTest::newRow("headlineMedium") << "headlineMedium" << 28 << 400 << 36.0;
    QTest::newRow("headlineSmall") << "headlineSmall" << 24 << 400 << 32.0;
    QTest::newRow("titleLarge") << "titleLarge" << 22 << 400 << 28.0;
    QTest::newRow("titleMedium") << "titleMedium" << 16 << 500 << 24.0;
    QTest::newRow("titleSmall") << "titleSmall" << 14 << 500 << 20.0;
    QTest::newRow("bodyLarge") << "bodyLarge" << 16 << 400 << 24.0;
    QTest::newRow("bodyMedium") << "bodyMedium" << 14 << 400 << 20.0;
    QTest::newRow("bodySmall") << "bodySmall" << 12 << 400 << 16.0;
    QTest::newRow("labelLarge") << "labelLarge" << 14 << 500 << 20.0;
    QTest::newRow("labelMedium") << "labelMedium" << 12 << 500 << 16.0;
    QTest::newRow("labelSmall") << "labelSmall" << 11 << 500 << 16.0;
}

void TstTheme::typeScale()
{
    QFETCH(QString, style);
    QFETCH(int, pixelSize);
    QFETCH(int, weight);
    QFETCH(qreal, lineHeight);

    const ThemeData theme = AppTheme::light();
    const merlon::TextStyle *s = theme.textTheme.style(style);
    // The lookup gives a pointer; on null QVERIFY leaves the function before the lines below
    // dereference it.
    QVERIFY(s);
    QCOMPARE(s->font.family(), typeFamily());
    QCOMPARE(s->font.pixelSize(), pixelSize);
    QCOMPARE(int(s->font.weight()), weight);
    QCOMPARE(s->lineHeight, lineHeight);
    QCOMPARE(s->color.rgba(), 0xFF17120Du);

    // The singleton hands QML the same font and line height.
    AppTheme singleton;
    QCOMPARE(singleton.property(style.toLatin1()).value<QFont>(), s->font);
    QCOMPARE(singleton.lineHeight(style), lineHeight);
}

void TstTheme::controlShapes()
{
    const ThemeData theme = AppTheme::light();
    QCOMPARE(theme.cornerRadius, 8.0);
    QCOMPARE(theme.fieldBorderWidth, 1.0);
    QCOMPARE(theme.fieldFocusedBorderWidth, 1.6);
    QCOMPARE(theme.outlinedButtonBorderWidth, 1.0);
    // Lower bounds only, so larger minimum sizes pass, while the widths and the radius above are
    // pinned.
    QVERIFY(theme.buttonMinWidth >= 64 && theme.buttonMinHeight >= 40);
    QCOMPARE(theme.buttonText.font.family(), typeFamily());
    QCOMPARE(theme.buttonText.color.rgba(), 0xFF17120Du);
    QCOMPARE(int(theme.buttonText.font.weight()), 600);
}

void TstTheme::lightIsPure()
{
    const ThemeData first = AppTheme::light();
    const ThemeData second = AppTheme::light();
    QVERIFY(first == second);
    AppTheme singleton;
    // A newly made singleton must start from the same values, so QML and C++ callers of light()
    // see one theme.
    QVERIFY(singleton.data() == first);
}

void TstTheme::fontFallbackIsInstalled()
{
    // Building the theme is what installs the fallback.
    (void)AppTheme::light();
    // QFont stores substitute names in lower case, hence the case-insensitive search. This stands
    // before the skip so that the registration is checked on machines with the design family too.
    QVERIFY(QFont::substitutes(u"Avenir Next"_s).contains(u"Roboto"_s, Qt::CaseInsensitive));
    if (QFontDatabase::hasFamily(u"Avenir Next"_s))
        QSKIP("Avenir Next is installed here: no fallback needed");
    if (!QFontDatabase::hasFamily(u"Roboto"_s))
        QFAIL("the fallback family Roboto is not installed (scripts/setup installs fonts-roboto-unhinted)");
    // QFontInfo reports the family really matched, whereas QFont would just repeat the one asked
    // for.
    const QFontInfo info(AppTheme::light().textTheme.headlineLarge.font);
    QCOMPARE(info.family(), u"Roboto"_s);
}

// The styles name the family that is there, so Qt never searches for the missing one (and its
// stand-ins) style by style; text without a style of its own is in the same family.
void TstTheme::stylesNameAnInstalledFamily()
{
    const ThemeData theme = AppTheme::light();
    // The theme keeps the design's family name even where it is not installed; the styles carry
    // the family chosen for this machine.
    QCOMPARE(theme.fontFamily, u"Avenir Next"_s);
    QCOMPARE(theme.fallbackFontFamily, u"Roboto"_s);
    for (const auto &style : merlon::TextTheme::styles()) {
        const QFont &font = (theme.textTheme.*style.member).font;
        QVERIFY2(QFontDatabase::hasFamily(font.family()), style.name);
        // Equal names mean the font was matched directly, without a substitute.
        QCOMPARE(QFontInfo(font).family(), font.family());
    }
    QCOMPARE(QGuiApplication::font().family(), typeFamily());
}

// Compares three copies of the table: fresh generator output, the JSON file in the source tree,
// and the resource built into the program. A skip leaves the function, so the comparisons run only
// where Node.js and its packages are present.
void TstTheme::schemeTableMatchesFreshGeneration()
{
    const QString toolsDir = QStringLiteral(MERLON_SOURCE_DIR "/tools/theme");
    const QString node = QStandardPaths::findExecutable(u"node"_s);
    if (node.isEmpty())
        QSKIP("Node.js is not installed");
    if (!QFile::exists(toolsDir + u"/node_modules/@material/material-color-utilities/package.json"_s))
        QSKIP("tools/theme has no node_modules (run npm ci there)");

    QProcess generator;
    // Lets the relative name generate.mjs be found.
    generator.setWorkingDirectory(toolsDir);
    generator.start(node, {u"generate.mjs"_s});
    // False as well when the process could not start or needs more than 60 seconds.
    QVERIFY(generator.waitForFinished(60000));
    // Comes before the exit code, which means nothing after a crash.
    QCOMPARE(generator.exitStatus(), QProcess::NormalExit);
    QVERIFY2(generator.exitCode() == 0, generator.readAllStandardError().constData());
    const QJsonObject fresh = QJsonDocument::fromJson(generator.readAllStandardOutput()).object();

    QFile committed(QStringLiteral(MERLON_SOURCE_DIR "/src/theme/scheme_tonal_spot_light.json"));
    QVERIFY(committed.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(committed.readAll()).object();
    // Text that does not parse becomes an empty object, and two empty objects would compare equal.
    QVERIFY(!fresh.isEmpty());
    // Objects are compared by keys and values, so layout and key order in the files do not matter.
    QCOMPARE(fresh, stored);

    // And the app embeds that same table.
    QFile embedded(u":/merlon/theme/scheme_tonal_spot_light.json"_s);
    QVERIFY(embedded.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(embedded.readAll()).object(), stored);
}

void TstTheme::iconProvider_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("served");

    QTest::newRow("tinted icon") << merlon::IconImageProvider::url(u"settings"_s, QColor(0xFFFF7A00u))
                                        .section(u'/', 3) << true;
    QTest::newRow("every listed icon") << u"ff17120d/check-circle"_s << true;
    QTest::newRow("unknown icon") << u"ffff7a00/no-such-icon"_s << false;
    QTest::newRow("path outside the icons") << u"ffff7a00/../logo"_s << false;
    QTest::newRow("bad colour") << u"orange/settings"_s << false;
    QTest::newRow("no colour") << u"settings"_s << false;
    // Eight characters, as a colour should have, but only seven are hex digits: a length check
    // alone would let it through.
    QTest::newRow("signed colour") << u"+fff7a00/settings"_s << false;
    QTest::newRow("no name") << u"ffff7a00/"_s << false;
    QTest::newRow("capitals in the name") << u"ffff7a00/Settings"_s << false;
    QTest::newRow("text after the name") << u"ffff7a00/settings/x"_s << false;
}

void TstTheme::iconProvider()
{
    QFETCH(QString, id);
    QFETCH(bool, served);

    merlon::IconImageProvider provider;
    QSize size;
    // Called directly, without a QML engine; a refusal shows as a null image.
    const QImage image = provider.requestImage(id, &size, QSize(32, 32));
    QCOMPARE(!image.isNull(), served);
    if (!served)
        return;
    QCOMPARE(size, QSize(32, 32));
    // The part before the slash, read as hex: ffff7a00 becomes 0xFFFF7A00. rgb() sets the alpha to
    // 255, as it does for the pixels compared below.
    const QRgb tint = QColor::fromRgba(id.section(u'/', 0, 0).toUInt(nullptr, 16)).rgb();
    bool opaqueTint = false, transparent = false;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Pixels at the icon's edge are only partly covered, so the tint is looked for in
            // fully opaque ones, and one is enough.
            opaqueTint = opaqueTint || (c.alpha() == 255 && c.rgb() == tint);
            transparent = transparent || c.alpha() == 0;
        }
    }
    QVERIFY(opaqueTint);   // drawn in the tint
    QVERIFY(transparent);  // and only where the icon is
}

void TstTheme::discAndShadow_data()
{
    // Points in a 168-pixel disc's picture (216 wide, 222 tall: the disc's centre at (108, 108),
    // the rings' centre 6 lower), and the alpha expected there: the disc's own colour inside
    // it, the rings adding up to about 28 % just outside its edge, fading out, then nothing.
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<int>("minAlpha");
    QTest::addColumn<int>("maxAlpha");
    QTest::newRow("disc centre") << QPoint(108, 108) << 255 << 255;
    QTest::newRow("inside the disc's rim") << QPoint(108, 30) << 255 << 255;
    // 87 below the disc's centre, so just outside its radius of 84, but 81 from the rings' centre
    // at (108, 114). 28 % of 255 is about 71, within 50 to 75.
    QTest::newRow("below the disc, inside every ring") << QPoint(108, 195) << 50 << 75;
    QTest::newRow("beside the disc, inside every ring") << QPoint(194, 114) << 50 << 75;
    // 100 from the rings' centre, where fewer rings overlap.
    QTest::newRow("in the outer rings only") << QPoint(208, 114) << 5 << 25;
    // 112 from the rings' centre.
    QTest::newRow("above the widest ring") << QPoint(108, 2) << 0 << 0;
    QTest::newRow("corner") << QPoint(3, 3) << 0 << 0;
}

void TstTheme::discAndShadow()
{
    QFETCH(QPoint, point);
    QFETCH(int, minAlpha);
    QFETCH(int, maxAlpha);

    merlon::DiscShadow item;
    const QColor fill(42, 33, 26);
    item.setColor(fill);
    item.setDiscDiameter(168);
    item.setShadowOffset(6);
    item.setSize(QSizeF(168 + 2 * merlon::DiscShadow::reach(), 168 + 2 * merlon::DiscShadow::reach() + 6));
    // Width is 168 + 2 × 24, and the height adds the offset of 6 once. This pins reach() at 24;
    // the points in the table hold only for that size.
    QCOMPARE(item.size(), QSizeF(216, 222));

    QImage picture(item.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, and the alpha checks need an empty start.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    item.paint(&painter);
    painter.end();

    const QColor c = picture.pixelColor(point);
    QVERIFY2(c.alpha() >= minAlpha && c.alpha() <= maxAlpha, qPrintable(QString::number(c.alpha())));
    // Where the alpha is lower the pixel belongs to the shadow, so the fill colour is not expected
    // there.
    if (c.alpha() == 255)
        QCOMPARE(c.rgb(), fill.rgb()); // the disc in exactly its colour
}

void TstTheme::roundedImage_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("ready");
    QTest::newRow("the logo") << u"qrc:/Merlon/assets/logo.png"_s << true;
    QTest::newRow("missing file") << u"qrc:/Merlon/assets/no-such-logo.png"_s << false;
    // The file exists but cannot be decoded, unlike the row above it.
    QTest::newRow("not an image") << u"qrc:/merlon/theme/scheme_tonal_spot_light.json"_s << false;
    QTest::newRow("no source") << QString() << false;
}

void TstTheme::roundedImage()
{
    QFETCH(QString, source);
    QFETCH(bool, ready);

    merlon::RoundedImage item;
    item.setSource(QUrl(source));
    // Read straight after setSource() with no event loop in between, so the picture must load
    // synchronously.
    QCOMPARE(item.ready(), ready);

    // Drawn small and at twice the pixel density, as in a title bar: the picture is decoded at
    // that size and its corners are cut.
    item.setSize(QSizeF(28, 28));
    item.setRadius(6);
    QImage picture(56, 56, QImage::Format_ARGB32_Premultiplied);
    // The painter now works in logical units, so the 28 by 28 item covers all 56 by 56 pixels.
    // pixelColor() below still counts real pixels: (28, 28) is the middle.
    picture.setDevicePixelRatio(2);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    item.paint(&painter);
    painter.end();
    QCOMPARE(picture.pixelColor(28, 28).alpha(), ready ? 255 : 0);
    // The radius of 6 is 12 real pixels; the first pixel lies about 16 from the arc's centre at
    // (12, 12), hence outside the curve. Without a picture it is clear anyway.
    QCOMPARE(picture.pixelColor(0, 0).alpha(), 0);
}

void TstTheme::renditions_data()
{
    // The file read for a size: the exact rendition, else the next larger one, else the
    // largest; a picture without renditions is read itself.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("pixels");
    QTest::addColumn<QString>("read");
    const QString power = u":/Merlon/assets/icons/power.png"_s;
    QTest::newRow("exact") << power << 64 << u":/Merlon/assets/icons/power.64.png"_s;
    QTest::newRow("between two") << power << 30 << u":/Merlon/assets/icons/power.36.png"_s;
    QTest::newRow("smaller than all") << power << 10 << u":/Merlon/assets/icons/power.18.png"_s;
    QTest::newRow("larger than all") << power << 300 << u":/Merlon/assets/icons/power.256.png"_s;
    QTest::newRow("logo in a title bar at twice the scale") << u":/Merlon/assets/logo.png"_s << 56
                                                             << u":/Merlon/assets/logo.56.png"_s;
    // Past its largest rendition the logo falls back to its own file, whereas power.png at 300
    // stays with the 256 one.
    QTest::newRow("logo larger than its renditions") << u":/Merlon/assets/logo.png"_s << 200
                                                      << u":/Merlon/assets/logo.png"_s;
    QTest::newRow("no renditions") << u":/merlon/theme/scheme_tonal_spot_light.json"_s << 24
                                   << u":/merlon/theme/scheme_tonal_spot_light.json"_s;
}

void TstTheme::renditions()
{
    QFETCH(QString, path);
    QFETCH(int, pixels);
    QFETCH(QString, read);

    QCOMPARE(merlon::renditionPath(path, QSize(pixels, pixels)), read);
    // The result has the size asked for, not that of the file read: 30 comes from the 36 file, and
    // 300 from the 256 one.
    const QImage image = merlon::readAtSize(path, QSize(pixels, pixels));
    // The JSON row is the one whose path is not a PNG; its path is handed back unchanged, but
    // reading it must give a null image.
    if (read.endsWith(u".png"_s))
        QCOMPARE(image.size(), QSize(pixels, pixels));
    else
        QVERIFY(image.isNull());
}

// Creates the application object before the tests run; the font lookups need one. The include
// after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstTheme)
#include "tst_theme.moc"
