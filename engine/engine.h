// The UI engine that the host embeds in its main window.
//
// It owns the QML engine, the messenger of the named channels and the plug-in registry. run()
// loads the App library, calls its plug-in registration and then its entry point, both on the
// event loop after the host's own set-up has finished. The App library reaches the host only
// through the messenger's channels; it draws into the window through setContent().
#pragma once

#include "merlon_engine_export.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QQuickItem>
#include <QQuickWindow>

class QQmlEngine;
class QLibrary;

namespace merlon::engine {

class BinaryMessenger;
class PluginRegistry;

class MERLON_ENGINE_EXPORT Engine : public QObject {
    Q_OBJECT
public:
    // `appLibrary` is the path of the App library; empty means "do not load one" (tests).
    Engine(QQuickWindow *window, QString appLibrary, QObject *parent = nullptr);
    ~Engine() override;

    // The engine the App library runs in. Set while an engine exists.
    static Engine *instance();

    BinaryMessenger *messenger() const { return m_messenger; }
    PluginRegistry *registry() const { return m_registry; }
    QQmlEngine *qmlEngine();
    QQuickWindow *window() const { return m_window; }

    // Loads the App library and runs its registration and entry point on the next event loop
    // turn. Emits failed() when the library or one of its symbols cannot be found.
    void run();

    // Puts `root` into the window, filling it. The engine takes ownership.
    void setContent(QQuickItem *root);
    QQuickItem *content() const { return m_content; }

Q_SIGNALS:
    void failed(const QString &reason);
    void started();
    // The App library put its root item into the window.
    void contentChanged();

private:
    QPointer<QQuickWindow> m_window;
    QString m_appLibrary;
    BinaryMessenger *m_messenger;
    PluginRegistry *m_registry;
    QQmlEngine *m_qmlEngine = nullptr;
    QLibrary *m_library = nullptr;
    QPointer<QQuickItem> m_content;
};

} // namespace merlon::engine

// The symbols the App library exports for the engine, as plain C functions.
extern "C" {
using MerlonAppRegisterPluginsFn = void (*)(merlon::engine::Engine *);
using MerlonAppMainFn = void (*)(merlon::engine::Engine *);
}
#define MERLON_APP_REGISTER_PLUGINS_SYMBOL "merlon_app_register_plugins"
#define MERLON_APP_MAIN_SYMBOL "merlon_app_main"
