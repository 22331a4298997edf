// The one main window of the process.
//
// The window opens within the screen's room (window_placement.h) and keeps its frame when it is
// hidden and shown again, unless no screen holds that frame any more.
//
// setUp() runs once: it starts the engine inside the window (keeping the window's frame),
// installs the window channel and the system extension channel, then registers the native
// plug-ins. Closing the window only hides it; the window, the engine and the App library live
// until the process ends.
#pragma once

#include "channel_names.h"
#include "host_plugins.h"

#include <QQuickWindow>

#include <functional>

namespace merlon::engine {
class Engine;
class BinaryMessenger;
} // namespace merlon::engine

namespace merlon {

inline const QString &windowChannelName = channels::window;

class MainWindow : public QQuickWindow {
    Q_OBJECT
public:
    struct Options {
        QString appLibrary;                // empty: no App library (tests)
        HostPluginOptions plugins;
        QList<NativePlugin> pluginList;    // empty: the host's standard plug-ins
        bool installSystemExtensionChannel = true;
    };

    explicit MainWindow(QWindow *parent = nullptr);

    // The one-time set-up; runs the engine on the next event loop turn.
    void setUp(const Options &options);

    engine::Engine *engine() const { return m_engine; }

    // What a close request does instead of hiding the window (see WindowCloseBehaviour).
    void setCloseHandler(std::function<void()> handler) { m_closeHandler = std::move(handler); }

protected:
    bool event(QEvent *event) override;

private:
    engine::Engine *m_engine = nullptr;
    std::function<void()> m_closeHandler;
    bool m_shownBefore = false;
};

// Shows `window`, raises it and makes it the active window. On Wayland the compositor lets a
// window take the focus only with an activation token from the user's action: the launcher's,
// when another launch handed it over; otherwise Qt asks for one.
void bringWindowToFront(QWindow *window, const QString &activationToken = {});

// Installs the window channel's handler on `messenger`: "show" shows `window` (when it still
// exists), makes it the active window and raises it, then replies success with null; any
// other method name, letter case included, is not implemented.
void installWindowChannel(engine::BinaryMessenger *messenger, QWindow *window);

} // namespace merlon
