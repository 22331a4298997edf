#include "merlon_vpn_app.h"

#include "engine.h"

#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>

namespace merlon {

void MerlonVpnApp::preload(engine::Engine *engine, const QString &url)
{
    auto *component = new QQmlComponent(engine->qmlEngine(), QUrl(url), QQmlComponent::Asynchronous);
    // Let go once loaded: the engine's type cache keeps the loaded type for the component that
    // uses it. Not owned by the engine, which must not outlive a load it still runs.
    if (!component->isLoading()) {
        component->deleteLater();
        return;
    }
    QObject::connect(component, &QQmlComponent::statusChanged, component, [component](QQmlComponent::Status status) {
        if (status != QQmlComponent::Loading)
            component->deleteLater();
    });
}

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
