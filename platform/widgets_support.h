// Qt Widgets, loaded only where the desktop needs it.
//
// Widgets serve two things here: the X11 tray of the XEmbed kind (QSystemTrayIcon and its
// QMenu), and the small box that says why closing the window quits on a desktop with no tray at
// all. A session with a StatusNotifierItem watcher (every current panel: Plasma, GNOME's
// AppIndicator extension, Xfce, Cinnamon, waybar) needs neither: its tray speaks D-Bus
// (StatusNotifierTray). There the app runs on a QGuiApplication and never maps libQt6Widgets,
// which is the largest library it would otherwise load and relocate at start.
//
// The Widgets code lives in libmerlon_widgets.so beside the program, opened on demand. The choice
// of application object has to come first, before anything else exists, so it is made on what
// the session bus says at that moment (sessionNeedsWidgets()).
#pragma once

#include <QString>

#include <functional>

class QGuiApplication;
class QObject;

namespace merlon {

class TrayComponent;

// What libmerlon_widgets.so offers. Every call needs the QApplication it made, except
// createApplication itself.
class WidgetsSupport {
public:
    // The application object, a QApplication.
    virtual QGuiApplication *createApplication(int &argc, char **argv) = 0;
    // The tray on QSystemTrayIcon and QMenu (XEmbed on X11).
    virtual TrayComponent *createTray(QObject *parent) = 0;
    // Whether some tray, of either kind, can show the app's icon now.
    virtual bool systemTrayAvailable() = 0;
    // Opens an information box and returns it (a QMessageBox, deleted when closed);
    // `finished` runs once it is closed.
    virtual QObject *openInformation(const QString &title, const QString &text,
                                     std::function<void()> finished) = 0;

protected:
    ~WidgetsSupport() = default;
};

// The file name of the library and of the one function it exports (a WidgetsSupport *(void)).
inline constexpr char widgetsLibraryName[] = "libmerlon_widgets.so";
inline constexpr char widgetsEntryPoint[] = "merlon_widgets_support";

// Whether this session needs Widgets: true where no StatusNotifierItem watcher runs on the session
// bus (an XEmbed tray, or no tray at all). Asked on a private connection of its own, so it works
// before the application object exists.
[[nodiscard]] bool sessionNeedsWidgets();

// The application object: a QApplication from libmerlon_widgets.so when `withWidgets`, else a
// QGuiApplication. A library that cannot be opened gives a QGuiApplication and a warning: the
// app then runs with the StatusNotifierItem tray only.
[[nodiscard]] QGuiApplication *createApplication(bool withWidgets, int &argc, char **argv);

// Widgets support when the application object is a QApplication (made here, or by a test's own
// main), opened on first use; nullptr otherwise.
[[nodiscard]] WidgetsSupport *widgetsSupport();

} // namespace merlon
