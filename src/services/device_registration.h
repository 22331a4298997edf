// Registers this installation's device with the provisioning API under the signed-in session:
// the step every connection takes, from the window and from the command line alike.
//
// The access token comes from the authentication client (fresh: it refreshes first when due).
// The service may still refuse it with 401 while the client believes it good: a machine that was
// paused, or whose wall clock runs far ahead, measures the token's life differently from the
// service. On a 401 the session is refreshed once and the registration tried once more; a second
// 401 means the service no longer accepts this session, and the user is signed out (the gate
// then shows the login screen) before the refusal is raised. Every other failure is raised as
// createDevice raises it, untouched, and nothing else is retried.
#pragma once

#include "provisioning.h"

#include <QCoroTask>
#include <QString>

namespace merlon {

class AuthClient;
class MerlonApi;

// `auth` may be null (a caller without a client, such as a test's screen): `fallbackToken` is
// then sent as it stands, and a 401 is raised as it comes. The API client and the auth client
// must outlive the call.
[[nodiscard]] QCoro::Task<Provisioning> registerDevice(MerlonApi &api, AuthClient *auth,
                                                       QString fallbackToken, QString deviceId,
                                                       QString name, QString publicKey);

} // namespace merlon
