// The floor for the start-up benchmark: a bare Qt Quick window of the app's size with one
// rectangle, measured the same way as the app.
#include "first_frame_probe.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickWindow window;
    window.setGeometry(200, 120, 480, 760);
    window.setColor(QColor(0xFF, 0xF7, 0xEF));
    merlon::bench::exitAfterNextFrame(&window);
    window.show();
    return app.exec();
}
