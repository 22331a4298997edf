// The QML floor of the start-up benchmark: what any Qt Quick Controls app pays before its own
// code runs. A QML window of the app's size with the Basic style, one text and one button,
// compiled ahead of time like the app's QML, measured the same way as the app (until the button
// is drawn).
#include "first_frame_probe.h"
#include "startup_phase.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char *argv[])
{
    merlon::bench::markStartupPhase("main");
    QGuiApplication app(argc, argv);
    merlon::bench::markStartupPhase("app_object");
    QQmlApplicationEngine engine;
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &app, [](QObject *object, const QUrl &) {
        merlon::bench::markStartupPhase("components");
        if (auto *window = qobject_cast<QQuickWindow *>(object))
            merlon::bench::reportWhenDrawn(window, QStringLiteral("floor"));
        else
            ::_exit(1);
    });
    engine.load(QUrl(QStringLiteral("qrc:/MerlonBenchFloor/FloorWindow.qml")));
    return app.exec();
}
