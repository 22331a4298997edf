#pragma once

namespace tunneld {

// Tells the service manager that the helper is ready, that is, its control socket
// accepts clients, so `systemctl start` and a package upgrade's restart return only
// then and a client started right after finds the socket. Does nothing where the
// helper was not started by a service manager that asked for it (NOTIFY_SOCKET unset).
// Returns false, with errno set, when the message could not be delivered.
bool notifyServiceReady();

} // namespace tunneld
