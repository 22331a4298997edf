#include "navigator.h"

#include <QJSEngine>

namespace merlon {

Navigator *Navigator::instance()
{
    static auto *navigator = new Navigator();
    return navigator;
}

Navigator *Navigator::create(QQmlEngine *, QJSEngine *)
{
    QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
    return instance();
}

void Navigator::setStack(QQuickItem *stack)
{
    if (m_stack == stack)
        return;
    m_stack = stack;
    Q_EMIT stackChanged();
}

void Navigator::push(const QString &url, const QVariantMap &properties)
{
    if (!m_stack)
        return;
    QMetaObject::invokeMethod(m_stack, "push", Q_ARG(QVariant, QVariant(QUrl(url))),
                              Q_ARG(QVariant, QVariant(properties)));
}

void Navigator::popToFirst()
{
    if (!m_stack)
        return;
    const QVariant depth = m_stack->property("depth");
    if (depth.toInt() <= 1)
        return;
    // StackView.pop(null) closes every page above the first one.
    QMetaObject::invokeMethod(m_stack, "pop", Q_ARG(QVariant, QVariant::fromValue<QObject *>(nullptr)));
}

void Navigator::pop()
{
    if (!m_stack || m_stack->property("depth").toInt() <= 1)
        return;
    QMetaObject::invokeMethod(m_stack, "pop", Q_ARG(QVariant, QVariant()));
}

} // namespace merlon
