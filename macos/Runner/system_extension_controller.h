// SystemExtensionController: activates the network system extension that runs the tunnel and
// hands the outcome to everybody who asked.
//
// Callers queue up behind one request: while a request is under way, a new caller only joins
// the queue, and every queued caller receives the same outcome, oldest first. The controller
// never sets a time limit and remembers no earlier outcome: a caller that arrives when nothing
// is under way always causes a fresh request. Main thread only.
#pragma once

#include "system_extension_manager.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace merlon {

// The host's own activation failures.
enum class SystemExtensionActivationError : int {
    rebootRequired = 0,
    unknownResult = 1,
};

namespace system_extension_activation_error {
// The domain of both cases: the host's module name and the type's name.
inline const QString domain = QStringLiteral("merlon_vpn.SystemExtensionActivationError");
[[nodiscard]] QString description(SystemExtensionActivationError error);
[[nodiscard]] SystemExtensionError toError(SystemExtensionActivationError error);
} // namespace system_extension_activation_error

// The outcome of one activation: success (no error) or failure with an error.
struct SystemExtensionOutcome {
    std::optional<SystemExtensionError> error;

    [[nodiscard]] bool succeeded() const { return !error.has_value(); }
    static SystemExtensionOutcome success() { return {}; }
    static SystemExtensionOutcome failure(SystemExtensionError e) { return {std::move(e)}; }
};

class SystemExtensionController final : public SystemExtensionRequestDelegate {
public:
    using Completion = std::function<void(const SystemExtensionOutcome &)>;

    static inline const QString defaultExtensionIdentifier =
        QStringLiteral("com.varnel.merlonVpn.WGExtension");

    // `manager` is not owned and must outlive the controller.
    explicit SystemExtensionController(SystemExtensionManager *manager);

    // Request delegate answers.
    // Always replaces another installed version, whatever the two versions are.
    SystemExtensionReplacementAction actionForReplacingExtension(const QString &existingVersion,
                                                                 const QString &newVersion) override;
    // Writes the approval line to the system log; the request stays under way.
    void requestNeedsUserApproval() override;
    // completed gives success, willCompleteAfterReboot rebootRequired, anything else
    // unknownResult; then finish().
    void requestDidFinishWithResult(std::int64_t result) override;
    // Failure with the system's error, then finish().
    void requestDidFailWithError(const SystemExtensionError &error) override;

    // Queues `completion` and submits a request unless one is already under way.
    void activate(Completion completion);
    // Empties the queue and clears the in-progress flag, then calls every queued completion in
    // order with `outcome`. A completion that calls activate() starts a new request.
    void finish(const SystemExtensionOutcome &outcome);

    [[nodiscard]] const QString &extensionIdentifier() const { return m_extensionIdentifier; }
    [[nodiscard]] bool isActivationInProgress() const { return m_activationInProgress; }
    [[nodiscard]] qsizetype queuedCallers() const { return m_completionHandlers.size(); }

private:
    SystemExtensionManager *m_manager;
    QString m_extensionIdentifier;
    QList<Completion> m_completionHandlers;
    bool m_activationInProgress = false;
};

} // namespace merlon
