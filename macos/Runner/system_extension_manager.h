// The system's side of a system extension activation, as the controller sees it.
//
// A manager takes one activation request at a time from SystemExtensionController and reports
// on the main thread, later, through the request's delegate: possibly that the request needs
// the user's approval (any number of times), then exactly one outcome, a result or an error.
// A request that is never answered is allowed. On macOS this is OSSystemExtensionManager; on
// Linux LinuxExtensionManager makes sure the tunnel helper is reachable; tests script it.
#pragma once

#include <QString>

#include <cstdint>

namespace merlon {

// An error as the system reports it: a domain, a code and a description for the user.
struct SystemExtensionError {
    QString domain;
    std::int64_t code = 0;
    QString description;

    friend bool operator==(const SystemExtensionError &, const SystemExtensionError &) = default;
};

// What to do when another version of the extension is already installed.
enum class SystemExtensionReplacementAction : int { cancel = 0, replace = 1 };

// The result values of a finished request; any other value is possible and means "unknown".
namespace system_extension_result {
inline constexpr std::int64_t completed = 0;
inline constexpr std::int64_t willCompleteAfterReboot = 1;
} // namespace system_extension_result

class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;

    virtual SystemExtensionReplacementAction
    actionForReplacingExtension(const QString &existingVersion, const QString &newVersion) = 0;
    virtual void requestNeedsUserApproval() = 0;
    virtual void requestDidFinishWithResult(std::int64_t result) = 0;
    virtual void requestDidFailWithError(const SystemExtensionError &error) = 0;
};

class SystemExtensionManager {
public:
    virtual ~SystemExtensionManager() = default;

    // Submits an activation request for `identifier`; answers go to `delegate`, never from
    // inside this call. `delegate` must outlive the request.
    virtual void submitRequest(const QString &identifier, SystemExtensionRequestDelegate *delegate) = 0;
};

} // namespace merlon
