/*
 * Brings up the UI side of the program: it loads the App library at run time, hands itself to the
 * library's two entry points and hosts the item they supply in the window. Outcomes are reported
 * through signals, because the loading happens on a later event loop turn than the call to run().
 */
#include "engine.h"

#include "method_channel.h"
#include "plugin_registry.h"
#include "startup_phase.h"

#include <QLibrary>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace merlon::engine {

namespace {
Engine *g_instance = nullptr;
}

// m_messenger is declared before m_registry in the class, so it is already initialised when the
// registry receives it.
Engine::Engine(QQuickWindow *window, QString appLibrary, QObject *parent)
    : QObject(parent), m_window(window), m_appLibrary(std::move(appLibrary)),
      m_messenger(new BinaryMessenger(this)), m_registry(new PluginRegistry(m_messenger, this))
{
    g_instance = this;
}

Engine::~Engine()
{
    // A later engine may have taken over the pointer; only the current holder clears it.
    if (g_instance == this)
        g_instance = nullptr;
}

Engine *Engine::instance() { return g_instance; }

QQmlEngine *Engine::qmlEngine()
{
    if (!m_qmlEngine) {
        m_qmlEngine = new QQmlEngine(this);
        // The App library's QML module lives at qrc:/Merlon; Qt 6.4 does not look there by
        // itself, and without it `import Merlon` finds only the C++ types.
        m_qmlEngine->addImportPath(QStringLiteral("qrc:/"));
    }
    return m_qmlEngine;
}

void Engine::run()
{
    // With this as context, the start is dropped if the engine is destroyed first.
    QTimer::singleShot(0, this, [this]() {
        // With an empty path neither started() nor failed() is emitted.
        if (m_appLibrary.isEmpty())
            return;
        m_library = new QLibrary(m_appLibrary, this);
        if (!m_library->load()) {
            Q_EMIT failed(m_library->errorString());
            return;
        }
        bench::markStartupPhase("app_library");
        auto registerPlugins = reinterpret_cast<MerlonAppRegisterPluginsFn>(
            m_library->resolve(MERLON_APP_REGISTER_PLUGINS_SYMBOL));
        auto appMain = reinterpret_cast<MerlonAppMainFn>(m_library->resolve(MERLON_APP_MAIN_SYMBOL));
        // Both symbols are checked before either is called, so a library that lacks one runs none
        // of its entry points.
        if (!registerPlugins || !appMain) {
            Q_EMIT failed(QStringLiteral("The App library lacks its entry points"));
            return;
        }
        registerPlugins(this);
        bench::markStartupPhase("plugins");
        appMain(this);
        Q_EMIT started();
    });
}

void Engine::setContent(QQuickItem *root)
{
    if (m_content)
        m_content->deleteLater();
    m_content = root;
    if (!root || !m_window) {
        Q_EMIT contentChanged();
        return;
    }
    // The QObject parent governs lifetime and the parent item governs drawing; setting one does
    // not set the other.
    root->setParent(m_window->contentItem());
    root->setParentItem(m_window->contentItem());
    root->setSize(m_window->size());
    Q_EMIT contentChanged();
    // The size signals fire only on a change, hence the initial setSize(). Using root as context
    // ends these connections when the item is destroyed.
    connect(m_window, &QQuickWindow::widthChanged, root,
            [root](int w) { root->setWidth(w); });
    connect(m_window, &QQuickWindow::heightChanged, root,
            [root](int h) { root->setHeight(h); });
}

} // namespace merlon::engine
