// libmerlon_widgets.so: everything of the app that needs Qt Widgets, opened by the program only
// where the session needs it (see widgets_support.h).
#include "qt_tray_component.h"
#include "widgets_support.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

namespace merlon {

namespace {

class WidgetsSupportLibrary final : public WidgetsSupport {
public:
    QGuiApplication *createApplication(int &argc, char **argv) override { return new QApplication(argc, argv); }

    TrayComponent *createTray(QObject *parent) override { return new QtTrayComponent(parent); }

    bool systemTrayAvailable() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    QObject *openInformation(const QString &title, const QString &text, std::function<void()> finished) override
    {
        auto *box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [finished = std::move(finished)] {
            if (finished)
                finished();
        });
        box->open();
        return box;
    }
};

} // namespace

} // namespace merlon

extern "C" Q_DECL_EXPORT merlon::WidgetsSupport *merlon_widgets_support()
{
    static merlon::WidgetsSupportLibrary support;
    return &support;
}
