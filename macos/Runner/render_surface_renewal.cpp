/*
 * One shared flag links two window signals: hiding sets it, and the next frame to begin clears it
 * and releases the current OpenGL context.
 */
#include "render_surface_renewal.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQuickWindow>

#include <atomic>
#include <memory>

namespace merlon {

void renewRenderSurfaceAfterHiding(QQuickWindow *window)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    // Set on the GUI thread, taken on the render thread (threaded render loop).
    auto hidden = std::make_shared<std::atomic_bool>(false);
    QObject::connect(window, &QWindow::visibleChanged, window, [hidden](bool visible) {
        if (!visible)
            hidden->store(true);
    });
    // Direct, because currentContext() is per thread: a queued call would run on the GUI thread
    // and miss the render thread's context.
    QObject::connect(
        window, &QQuickWindow::beforeFrameBegin, window,
        [hidden] {
            // Testing and clearing in one step keeps a hide that arrives meanwhile for the next
            // frame.
            if (!hidden->exchange(false))
                return;
            if (QOpenGLContext *context = QOpenGLContext::currentContext())
                context->doneCurrent();
        },
        Qt::DirectConnection);
}

} // namespace merlon
