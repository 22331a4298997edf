#include "navigator.h"

#include <QJSEngine>
#include <QJSValue>
#include <QQmlEngine>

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

namespace {
// StackView's push and pop take their arguments as JavaScript values (they are not plain
// invokables), so they are called through the stack's engine.
void callStack(QQuickItem *stack, const char *method, const QJSValueList &arguments)
{
    QQmlEngine *engine = qmlEngine(stack);
    if (!engine)
        return;
    QJSValue self = engine->newQObject(stack);
    QJSValue result = self.property(QString::fromLatin1(method)).callWithInstance(self, arguments);
    if (result.isError())
        qWarning("Navigator: %s failed: %s", method, qPrintable(result.toString()));
}
} // namespace

void Navigator::push(const QString &url, const QVariantMap &properties)
{
    if (!m_stack)
        return;
    QQmlEngine *engine = qmlEngine(m_stack);
    if (!engine)
        return;
    callStack(m_stack, "push", {QJSValue(url), engine->toScriptValue(properties)});
}

void Navigator::popToFirst()
{
    if (!m_stack)
        return;
    const QVariant depth = m_stack->property("depth");
    if (depth.toInt() <= 1)
        return;
    // StackView.pop(null) closes every page above the first one.
    callStack(m_stack, "pop", {QJSValue(QJSValue::NullValue)});
}

void Navigator::pop()
{
    if (!m_stack || m_stack->property("depth").toInt() <= 1)
        return;
    callStack(m_stack, "pop", {});
}

} // namespace merlon
