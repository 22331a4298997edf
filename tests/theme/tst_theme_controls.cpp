// Renders every theme control with the software renderer (offscreen) and checks the pixels
// that carry the theme: the filled button's primary fill, the focused field's 1.6 border in
// primary against the resting 1.0 border, the tick box, the tinted icons, the rendered logo and
// the modal dialog. Screenshots go to $MERLON_SCREENSHOT_DIR when it is set.
#include "app_theme.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Depth-first search of the visual tree (Repeater delegates have no QObject parent to find).
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

QColor pixelAt(const QImage &image, QQuickItem *item, QPointF local)
{
    const QPointF p = item->mapToScene(local);
    return image.pixelColor(int(p.x()), int(p.y()));
}

// Channel-wise closeness, for antialiased edges.
bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

QString describe(const QColor &c) { return c.name(QColor::HexArgb); }

void saveScreenshot(const QImage &image, const QString &name)
{
    const QString dir = qEnvironmentVariable("MERLON_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QVERIFY(image.save(dir + u'/' + name));
}

} // namespace

class TstThemeControls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void filledButtonHasThePrimaryFill();
    void focusedFieldHasTheFocusedBorder();
    void floatingLabelAndErrorText();
    void tickBoxAndIcons();
    void dialogAnswersNoUnlessConfirmed();

private:
    QQuickItem *item(const char *name) const
    {
        auto *found = findItem(m_view->rootObject(), QLatin1String(name));
        if (!found)
            qWarning("no item named %s", name);
        return found;
    }
    QImage grab() const { return m_view->grabWindow(); }

    QQuickView *m_view = nullptr;
    merlon::ThemeData m_theme;
};

void TstThemeControls::initTestCase()
{
    m_theme = merlon::AppTheme::light();
    m_view = new QQuickView;
    m_view->engine()->addImportPath(u"qrc:/"_s);
    m_view->setSource(QUrl::fromLocalFile(QStringLiteral(MERLON_THEME_GALLERY)));
    QVERIFY2(m_view->status() == QQuickView::Ready, qPrintable(m_view->errors().isEmpty() ? QString() : m_view->errors().first().toString()));
    m_view->show();
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(m_view));
    QVERIFY(QTest::qWaitForWindowActive(m_view));

    item("focusedField")->forceActiveFocus();
    QTRY_VERIFY(item("focusedField")->hasActiveFocus());
    auto *logo = item("logo");
    QTRY_COMPARE(logo->property("status").toInt(), 1 /* Image.Ready */);
}

void TstThemeControls::cleanupTestCase()
{
    delete m_view;
}

void TstThemeControls::filledButtonHasThePrimaryFill()
{
    const QImage shot = grab();
    saveScreenshot(shot, u"theme_controls.png"_s);

    QQuickItem *button = item("filledButton");
    QVERIFY(button);
    QVERIFY(button->height() >= m_theme.buttonMinHeight);
    // Left of the centred label, away from the rounded corners.
    QCOMPARE(describe(pixelAt(shot, button, {12, button->height() / 2})), describe(m_theme.colors.primary));
    // Busy keeps the fill (its spinner is white on it).
    QQuickItem *busy = item("busyButton");
    QCOMPARE(describe(pixelAt(shot, busy, {12, busy->height() / 2})), describe(m_theme.colors.primary));
    // Its spinner is drawn in white at the centre.
    bool white = false;
    for (int dy = -10; dy <= 10 && !white; ++dy) {
        for (int dx = -10; dx <= 10 && !white; ++dx)
            white = near(pixelAt(shot, busy, {busy->width() / 2 + dx, busy->height() / 2 + dy}), Qt::white, 24);
    }
    QVERIFY(white);
    // A disabled button is not primary.
    QQuickItem *disabled = item("disabledButton");
    QVERIFY(pixelAt(shot, disabled, {12, disabled->height() / 2}) != m_theme.colors.primary);
    // The outlined button's border is the outline colour on the page background.
    QQuickItem *outlined = item("outlinedButton");
    QVERIFY(near(pixelAt(shot, outlined, {outlined->width() / 2, 0.5}), m_theme.colors.outline));
}

void TstThemeControls::focusedFieldHasTheFocusedBorder()
{
    QQuickItem *focused = item("focusedField")->findChild<QQuickItem *>(u"fieldBox"_s);
    QQuickItem *rest = item("restField")->findChild<QQuickItem *>(u"fieldBox"_s);
    QVERIFY(focused && rest);

    // The border as the scene states it...
    QCOMPARE(focused->property("border").value<QObject *>()->property("width").toReal(), 1.6);
    QCOMPARE(focused->property("border").value<QObject *>()->property("color").value<QColor>(),
             m_theme.colors.primary);
    QCOMPARE(rest->property("border").value<QObject *>()->property("width").toReal(), 1.0);
    QCOMPARE(rest->property("border").value<QObject *>()->property("color").value<QColor>(),
             m_theme.colors.outline);

    // ...and as drawn: the top edge, right of the floating label. Focused: the first row is
    // primary and the second still partly covered (1.6 wide); at rest: one row of outline
    // over the white fill.
    const QImage shot = grab();
    const qreal x = focused->width() - 40;
    QVERIFY2(near(pixelAt(shot, focused, {x, 0.5}), m_theme.colors.primary),
             qPrintable(describe(pixelAt(shot, focused, {x, 0.5}))));
    const QColor secondRow = pixelAt(shot, focused, {x, 1.5});
    QVERIFY2(secondRow != QColor(Qt::white) && secondRow.red() > 0xF0 && secondRow.blue() < 0xF0,
             qPrintable(describe(secondRow)));
    QVERIFY(near(pixelAt(shot, rest, {x, 0.5}), m_theme.colors.outline));
    QCOMPARE(describe(pixelAt(shot, rest, {x, 1.5})), describe(m_theme.colors.surface));
    // Inside, the fill is white.
    QCOMPARE(describe(pixelAt(shot, rest, {x, rest->height() / 2})), describe(QColor(Qt::white)));
}

void TstThemeControls::floatingLabelAndErrorText()
{
    auto labelY = [this](const char *field) {
        return item(field)->findChild<QQuickItem *>(u"fieldLabel"_s)->y();
    };
    QVERIFY(labelY("restField") > 0);       // inside the box at rest
    QVERIFY(labelY("focusedField") < 0);    // floating over the border when focused
    QVERIFY(labelY("filledField") < 0);     // and when filled

    QQuickItem *error = item("errorField")->findChild<QQuickItem *>(u"fieldError"_s);
    QVERIFY(error && error->isVisible());
    QCOMPARE(error->property("text").toString(), u"Email requis"_s);
    QCOMPARE(error->property("color").value<QColor>(), m_theme.colors.error);
    QVERIFY(!item("restField")->findChild<QQuickItem *>(u"fieldError"_s)->isVisible());

    // The password field hides its characters.
    auto *input = item("filledField")->findChild<QQuickItem *>(u"fieldInput"_s);
    QCOMPARE(input->property("displayText").toString(), QString(6, QChar(0x2022)));
}

void TstThemeControls::tickBoxAndIcons()
{
    const QImage shot = grab();
    QQuickItem *box = item("checkedTick")->findChild<QQuickItem *>(u"tickBoxIndicator"_s);
    QVERIFY(box);
    QCOMPARE(describe(pixelAt(shot, box, {2, 2})), describe(m_theme.colors.primary));
    // The tick is drawn across the filled box, in the colour on primary.
    bool tick = false;
    for (int y = 0; y < int(box->height()) && !tick; ++y) {
        for (int x = 0; x < int(box->width()) && !tick; ++x)
            tick = near(pixelAt(shot, box, {x + 0.5, y + 0.5}), m_theme.colors.onPrimary, 24);
    }
    QVERIFY(tick);
    // The long text wraps instead of widening the control.
    QVERIFY(item("checkedTick")->height() > 40);
    QCOMPARE(item("checkedTick")->width(), item("uncheckedTick")->width());

    // Icons drawn in the tint: some pixel of each is primary.
    for (const char *name : {"icon_settings", "icon_power", "icon_key", "icon_check-circle"}) {
        QQuickItem *icon = item(name);
        QVERIFY2(icon && icon->property("status").toInt() == 1, name);
        bool found = false;
        for (int y = 0; y < int(icon->height()) && !found; ++y) {
            for (int x = 0; x < int(icon->width()) && !found; ++x)
                found = pixelAt(shot, icon, {x + 0.5, y + 0.5}) == m_theme.colors.primary;
        }
        QVERIFY2(found, name);
    }

    // The logo is the rendered artwork (orange at its centre-left).
    QQuickItem *logo = item("logo");
    const QColor c = pixelAt(shot, logo, {6, logo->height() / 2});
    QVERIFY2(c.red() > 0xE0 && c.green() > 0x50 && c.green() < 0xA0 && c.blue() < 0x40, qPrintable(describe(c)));
}

void TstThemeControls::dialogAnswersNoUnlessConfirmed()
{
    QObject *dialog = m_view->rootObject()->property("dialog").value<QObject *>();
    QVERIFY(dialog);
    QSignalSpy answered(dialog, SIGNAL(answered(bool)));

    QMetaObject::invokeMethod(dialog, "open");
    QTRY_VERIFY(dialog->property("opened").toBool());
    saveScreenshot(grab(), u"theme_dialog.png"_s);
    {
        // The dialog's own surface is drawn (the software renderer shows plain items only).
        const QImage shot = grab();
        auto *background = dialog->property("background").value<QQuickItem *>();
        QVERIFY(background && background->height() > 100);
        QCOMPARE(describe(pixelAt(shot, background, {background->width() / 2, 12})),
                 describe(m_theme.colors.surfaceContainerHigh));
    }

    QTest::keyClick(m_view, Qt::Key_Escape);
    QTRY_COMPARE(answered.size(), 1);
    QCOMPARE(answered.first().first().toBool(), false);

    // A click outside it answers no too.
    QMetaObject::invokeMethod(dialog, "open");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QTest::mouseClick(m_view, Qt::LeftButton, {}, QPoint(5, m_view->height() - 5));
    QTRY_COMPARE(answered.size(), 2);
    QCOMPARE(answered.last().first().toBool(), false);

    // The confirm action answers yes.
    QMetaObject::invokeMethod(dialog, "open");
    QTRY_VERIFY(dialog->property("opened").toBool());
    auto *confirm = dialog->findChild<QQuickItem *>(u"dialogConfirm"_s);
    if (!confirm) {
        // The content lives under the popup's item.
        auto *popupItem = dialog->property("contentItem").value<QQuickItem *>();
        confirm = popupItem ? popupItem->findChild<QQuickItem *>(u"dialogConfirm"_s) : nullptr;
    }
    QVERIFY(confirm);
    const QPointF centre = confirm->mapToScene({confirm->width() / 2, confirm->height() / 2});
    QTest::mouseClick(m_view, Qt::LeftButton, {}, centre.toPoint());
    QTRY_COMPARE(answered.size(), 3);
    QCOMPARE(answered.last().first().toBool(), true);
}

QTEST_MAIN(TstThemeControls)
#include "tst_theme_controls.moc"
