// Whether the user is finding their way with the keyboard, for QML (the FocusVisibility
// singleton). Focus rings and focus layers show only then: a click, or focus that a screen gives
// when it opens, marks nothing. And a scrolling page follows the focus only when the keyboard
// moved it (Tab, Shift+Tab), never when a screen places it while its layout is still settling.
//
// It watches the application's input: a key press (other than a lone modifier) turns keyboard
// mode on, a press of a mouse button, a touch or a pen turns it off.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

class QQuickItem;

namespace merlon {

class FocusVisibility : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool keyboard READ keyboard NOTIFY keyboardChanged)
public:
    explicit FocusVisibility(QObject *parent = nullptr);
    ~FocusVisibility() override;

    [[nodiscard]] bool keyboard() const { return m_keyboard; }

Q_SIGNALS:
    void keyboardChanged();
    // The keyboard moved the focus to `item` (Tab, Shift+Tab).
    void keyboardFocusMoved(QQuickItem *item);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setKeyboard(bool keyboard);

    bool m_keyboard = false;
};

} // namespace merlon
