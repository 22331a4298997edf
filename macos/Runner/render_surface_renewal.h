// Keeps a Qt Quick window drawing after it was hidden and shown again on Wayland.
//
// Qt 6.4's Wayland plug-in destroys a window's wl_surface, and the EGL surface made on it, when
// the window is hidden, and makes new ones when it is shown. Qt Quick's OpenGL back-end makes
// its context current again before a frame only after a presented one: when the last frame
// before hiding was not presented (a grab of the window), the context is still current on the
// EGL surface that is gone, and stays so. The first frame after showing then draws into nothing,
// no buffer is ever committed to the new wl_surface, the compositor never maps it nor sends a
// frame callback, and 100 ms later Qt marks the window unexposed and stops drawing it for good.
//
// renewRenderSurfaceAfterHiding() releases the render thread's context before the first frame
// after each hiding, so that Qt Quick makes it current again, which makes the EGL surface of the
// new wl_surface. It costs one context switch per show; it does nothing on other platforms,
// where a hidden window keeps its surface, and with renderers that are not OpenGL.
#pragma once

class QQuickWindow;

namespace merlon {

void renewRenderSurfaceAfterHiding(QQuickWindow *window);

} // namespace merlon
