// What the accessibility tests share: the whole app in a window against the dev backend, with
// fakes only at the process boundaries (tunnel helper, host's system extension channel, tray,
// keychain), and the accessibility tree as a screen reader sees it through QAccessibleInterface.
#pragma once

#include "../screens/app_fixture.h"
#include "../screens/screens_support.h"
#include "app_context.h"
#include "async.h"
#include "auth_client.h"
#include "desktop_tray_service.h"
#include "devbackend_fixture.h"
#include "device_identity_service.h"
#include "errors.h"
#include "fake_secure_store.h"
#include "fake_tray_component.h"
#include "merlon_api.h"
#include "secure_store.h"
#include "vpn_screen.h"
#include "wait.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QMap>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QStringList>
#include <QTest>

#include <memory>
#include <optional>

extern void qml_register_types_Merlon();

namespace merlon::test {

// The keychain: entries in memory; reads can be held back with its gate.
using HeldStore = FakeSecureStore;

// The app fixture with the accessibility layer on, as a screen reader turns it on.
class AppFixture : public BasicAppFixture<HeldStore> {
public:
    void start()
    {
        QAccessible::setActive(true);
        BasicAppFixture<HeldStore>::start();
    }
};

// One node of the accessibility tree as a reader gets it.
struct ReaderNode {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString description;
    QAccessible::State state;
    QObject *object = nullptr;
};

// The shown nodes below `iface`, depth first, in the tree's (reading) order.
inline void collectShown(QAccessibleInterface *iface, QList<ReaderNode> &out)
{
    if (!iface || !iface->isValid() || iface->state().invisible)
        return;
    out << ReaderNode{iface->role(), iface->text(QAccessible::Name), iface->text(QAccessible::Description),
                      iface->state(), iface->object()};
    for (int i = 0; i < iface->childCount(); ++i)
        collectShown(iface->child(i), out);
}

inline QList<ReaderNode> readerTree(QWindow *window)
{
    QList<ReaderNode> nodes;
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window);
    for (int i = 0; root && i < root->childCount(); ++i)
        collectShown(root->child(i), nodes);
    return nodes;
}

// The states the tables speak of, as words: "focusable checkable checked disabled busy focused".
inline QString stateWords(const QAccessible::State &s)
{
    QStringList words;
    if (s.focusable)
        words << QStringLiteral("focusable");
    if (s.checkable)
        words << QStringLiteral("checkable");
    if (s.checked)
        words << QStringLiteral("checked");
    if (s.disabled)
        words << QStringLiteral("disabled");
    if (s.busy)
        words << QStringLiteral("busy");
    if (s.focused)
        words << QStringLiteral("focused");
    if (s.passwordEdit)
        words << QStringLiteral("password");
    return words.join(QLatin1Char(' '));
}

inline QString roleName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button: return QStringLiteral("button");
    case QAccessible::CheckBox: return QStringLiteral("checkbox");
    case QAccessible::EditableText: return QStringLiteral("field");
    case QAccessible::AlertMessage: return QStringLiteral("alert");
    case QAccessible::Dialog: return QStringLiteral("dialog");
    case QAccessible::ProgressBar: return QStringLiteral("progress");
    case QAccessible::Heading: return QStringLiteral("heading");
    case QAccessible::StaticText: return QStringLiteral("text");
    case QAccessible::Graphic: return QStringLiteral("image");
    case QAccessible::TitleBar: return QStringLiteral("titlebar");
    case QAccessible::Document: return QStringLiteral("document");
    default: return QStringLiteral("role%1").arg(int(role));
    }
}

inline bool isInteractive(const ReaderNode &n)
{
    return n.role == QAccessible::Button || n.role == QAccessible::CheckBox
        || n.role == QAccessible::EditableText || n.state.focusable;
}

inline QString describe(const QList<ReaderNode> &nodes)
{
    QStringList lines;
    for (const ReaderNode &n : nodes)
        lines << QStringLiteral("  %1 \"%2\" [%3]%4").arg(roleName(n.role), n.name, stateWords(n.state),
                                                        n.description.isEmpty() ? QString() : QStringLiteral(" (") + n.description + QLatin1Char(')'));
    return lines.join(QLatin1Char('\n'));
}

// One expected element of a screen: role, name, states (as stateWords gives them) and, for a
// field, its error text as description.
struct Expected {
    const char *role;
    QString name;
    const char *states;
    QString description = {};
};

// Checks that the shown tree holds the expected elements in this order (other texts may sit
// between them) with exactly these states, that every interactive element has a name, and that
// no image is exposed (every image of the app is decorative).
inline void checkScreen(QWindow *window, const QList<Expected> &table)
{
    const QList<ReaderNode> nodes = readerTree(window);
    const QString tree = describe(nodes);
    qsizetype from = 0;
    for (const Expected &e : table) {
        qsizetype at = -1;
        for (qsizetype i = from; i < nodes.size(); ++i) {
            if (roleName(nodes[i].role) == QLatin1String(e.role) && nodes[i].name == e.name) {
                at = i;
                break;
            }
        }
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("no %1 \"%2\" after the previous element in:\n%3")
                                          .arg(QLatin1String(e.role), e.name, tree)));
        QVERIFY2(stateWords(nodes[at].state) == QLatin1String(e.states),
                 qPrintable(QStringLiteral("%1 \"%2\": states [%3], expected [%4]")
                                .arg(QLatin1String(e.role), e.name, stateWords(nodes[at].state), QLatin1String(e.states))));
        QCOMPARE(nodes[at].description, e.description);
        from = at + 1;
    }
    for (const ReaderNode &n : nodes) {
        QVERIFY2(!isInteractive(n) || !n.name.trimmed().isEmpty(),
                 qPrintable(QStringLiteral("an interactive element without a name in:\n") + tree));
        QVERIFY2(n.role != QAccessible::Graphic, qPrintable(QStringLiteral("an image is exposed in:\n") + tree));
    }
}

// checkScreen, leaving the test function at the first mismatch.
#define CHECK_SCREEN(window, ...)                                                                  \
    do {                                                                                           \
        merlon::test::checkScreen(window, __VA_ARGS__);                                            \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

} // namespace merlon::test
