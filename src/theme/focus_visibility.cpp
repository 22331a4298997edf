/*
 * Tracks whether the user is working by keyboard or by pointer, by filtering the whole
 * application's events. Key presses and Tab focus turn keyboard mode on, a mouse, touch or tablet
 * press turns it off, and setKeyboard() announces only real changes. The application object must
 * exist before construction, or no filter is installed.
 */
#include "focus_visibility.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QQuickItem>

namespace merlon {

FocusVisibility::FocusVisibility(QObject *parent) : QObject(parent)
{
    if (auto *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

FocusVisibility::~FocusVisibility()
{
    if (auto *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool FocusVisibility::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Only what a window receives counts; the same event also passes through every item
        // that forwards it.
        if (!watched->isWindowType())
            break;
        const int key = static_cast<QKeyEvent *>(event)->key();
        const bool modifierAlone = key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt
                                   || key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_CapsLock
                                   || key == Qt::Key_Super_L || key == Qt::Key_Super_R;
        // A modifier may be held just for a click, so alone it doesn't count.
        if (!modifierAlone)
            setKeyboard(true);
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        if (watched->isWindowType())
            setKeyboard(false);
        break;
    case QEvent::FocusIn: {
        auto *item = qobject_cast<QQuickItem *>(watched);
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (item && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) {
            // The mode is set first, so a slot on keyboardFocusMoved finds it already on. The
            // signal follows each Tab move, even when the mode was on.
            setKeyboard(true);
            Q_EMIT keyboardFocusMoved(item);
        }
        break;
    }
    default:
        break;
    }
    // False lets the event go on to its receiver.
    return false;
}

void FocusVisibility::setKeyboard(bool keyboard)
{
    if (m_keyboard == keyboard)
        return;
    m_keyboard = keyboard;
    Q_EMIT keyboardChanged();
}

} // namespace merlon
