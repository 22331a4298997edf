// The window's navigation stack as seen from C++: screens push pages above the first one and
// close every page down to it. The QML root binds its StackView to these requests.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariantMap>

namespace merlon {

class Navigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QQuickItem *stack READ stack WRITE setStack NOTIFY stackChanged)
public:
    static Navigator *instance();
    static Navigator *create(QQmlEngine *, QJSEngine *);

    QQuickItem *stack() const { return m_stack; }
    void setStack(QQuickItem *stack);

    // Pushes the page at `url` (a QML file of the library) with `properties`.
    Q_INVOKABLE void push(const QString &url, const QVariantMap &properties = {});
    // Closes every page above the first one.
    Q_INVOKABLE void popToFirst();
    // Closes the top page (if it is not the first).
    Q_INVOKABLE void pop();

Q_SIGNALS:
    void stackChanged();

private:
    explicit Navigator(QObject *parent = nullptr) : QObject(parent) {}
    QPointer<QQuickItem> m_stack;
};

} // namespace merlon
