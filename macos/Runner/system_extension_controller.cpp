/*
 * Carries each activation from the callers' queue to the manager and back. activate() queues a
 * completion and, when idle, passes this object to the manager as delegate. The two requestDid
 * answers turn what the system says into a SystemExtensionOutcome and end in finish(), which makes
 * the controller idle again. The approval notice only logs, so the queue keeps waiting after it.
 */
#include "system_extension_controller.h"

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

namespace merlon {

namespace system_extension_activation_error {

QString description(SystemExtensionActivationError error)
{
    // There is no default case: unknownResult, like a value outside the enum, reaches the general
    // text below.
    switch (error) {
    case SystemExtensionActivationError::rebootRequired:
        return QStringLiteral("La System Extension sera active apres le redemarrage du Mac.");
    case SystemExtensionActivationError::unknownResult:
        break;
    }
    return QStringLiteral(
        "macOS a renvoye un resultat inconnu pendant l'activation de la System Extension.");
}

SystemExtensionError toError(SystemExtensionActivationError error)
{
    return SystemExtensionError{domain, static_cast<std::int64_t>(error), description(error)};
}

} // namespace system_extension_activation_error

SystemExtensionController::SystemExtensionController(SystemExtensionManager *manager)
    : m_manager(manager), m_extensionIdentifier(defaultExtensionIdentifier)
{
}

SystemExtensionReplacementAction
SystemExtensionController::actionForReplacingExtension(const QString &, const QString &)
{
    return SystemExtensionReplacementAction::replace;
}

void SystemExtensionController::requestNeedsUserApproval()
{
    qInfo().noquote()
        << QStringLiteral("L'activation de la System Extension Merlon attend l'approbation de l'utilisateur.");
}

void SystemExtensionController::requestDidFinishWithResult(std::int64_t result)
{
    using system_extension_activation_error::toError;
    // Success is the absence of an error, not code 0: result 0 succeeds, result 1 fails with code
    // 0 (rebootRequired), and result 2 fails with code 1 (unknownResult).
    if (result == system_extension_result::completed)
        finish(SystemExtensionOutcome::success());
    else if (result == system_extension_result::willCompleteAfterReboot)
        finish(SystemExtensionOutcome::failure(toError(SystemExtensionActivationError::rebootRequired)));
    else
        finish(SystemExtensionOutcome::failure(toError(SystemExtensionActivationError::unknownResult)));
}

void SystemExtensionController::requestDidFailWithError(const SystemExtensionError &error)
{
    finish(SystemExtensionOutcome::failure(error));
}

void SystemExtensionController::activate(Completion completion)
{
    const QCoreApplication *app = QCoreApplication::instance();
    // The queue and the flag have no lock, so a call from another thread, or before the
    // application object exists, aborts the process.
    if (!app || QThread::currentThread() != app->thread())
        qFatal("SystemExtensionController::activate must run on the main thread");

    m_completionHandlers.append(std::move(completion));
    if (m_activationInProgress)
        return;
    m_activationInProgress = true;
    m_manager->submitRequest(m_extensionIdentifier, this);
}

void SystemExtensionController::finish(const SystemExtensionOutcome &outcome)
{
    // Reset first: a completion may start the next activation.
    const QList<Completion> handlers = std::exchange(m_completionHandlers, {});
    m_activationInProgress = false;
    // Walks the local list, so a completion that calls activate() adds to the emptied member queue
    // and waits for the next outcome.
    for (const Completion &handler : handlers)
        handler(outcome);
}

} // namespace merlon
