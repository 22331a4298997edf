// What closing the main window does. With a system tray, it only hides the window: the tray
// icon brings it back. Without one (stock GNOME has none), a hidden window could never come
// back, so closing quits the app instead; the tunnel is the helper's and stays as it is. The
// first time that happens the app says why, in a small dialog, and quits when it is closed;
// later closes quit at once. The same rule decides whether a start with --hidden may really
// keep the window hidden.
//
// The dialog is a Widgets message box. An app that started without Widgets (its session had a
// StatusNotifierItem panel, see widgets_support.h) and later finds no tray (the panel went away)
// says it in a desktop notification instead, then quits.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>


class QWindow;

namespace merlon {

class WidgetsSupport;

class WindowCloseBehaviour : public QObject {
    Q_OBJECT
public:
    struct Environment {
        std::function<bool()> trayAvailable; // default: a tray of either kind (see above)
        std::function<void()> quit;          // default: QCoreApplication::quit
        QString settingsFile;                // default: the app's own settings
        // Says why closing quits without a dialog, then runs `done`; default: a desktop
        // notification, `done` once the desktop has it (2 s at most).
        std::function<void(const QString &text, std::function<void()> done)> notify;
        // What shows the dialog and tells of an XEmbed tray; default: widgetsSupport() (nothing
        // where the app runs without Widgets).
        std::function<WidgetsSupport *()> widgets;
    };

    static inline const QString explanationText = QStringLiteral(
        "Ce bureau n'a pas de zone de notification\u00a0: Merlon VPN ne peut pas y rester en "
        "arrière-plan, donc fermer la fenêtre quitte l'application. Le VPN reste dans l'état où "
        "il est\u202f; rouvrez Merlon VPN depuis le menu des applications pour le couper ou le "
        "rétablir.");

    explicit WindowCloseBehaviour(QWindow *window, Environment environment = {}, QObject *parent = nullptr);

    // The window's close request.
    void closeRequested();
    // Whether a start with the window hidden leaves the user a way back to it.
    [[nodiscard]] bool mayStartHidden() const;
    // The explanation box while it is shown (a QMessageBox; tests).
    [[nodiscard]] QObject *explanation() const { return m_explanation; }

private:
    QPointer<QWindow> m_window;
    Environment m_environment;
    QPointer<QObject> m_explanation;
    bool m_notifying = false;
};

} // namespace merlon
