#include "merlon_vpn_app.h"

#include "engine.h"

#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>

namespace merlon {

QQuickItem *MerlonVpnApp::run(engine::Engine *engine)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (auto *window = engine->window())
        window->setTitle(title);
    QQmlComponent component(engine->qmlEngine(), QUrl(rootUrl));
    QObject *object = component.create();
    auto *root = qobject_cast<QQuickItem *>(object);
    if (!root) {
        std::fprintf(stderr, "Unhandled error: %s\n", qPrintable(component.errorString()));
        delete object;
        return nullptr;
    }
    engine->setContent(root);
    return root;
}

} // namespace merlon
