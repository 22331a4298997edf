/*
 * Turns a uid into a login name, looked up afresh on each call, and into the JSON object sent in
 * replies.
 */
#include "tunnel_owner.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace tunneld {

QString TunnelOwner::name() const
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when it has no fixed limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name).left(64);
    return QString::number(uid);
}

QJsonObject TunnelOwner::toJson() const
{
    return {{QStringLiteral("uid"), qint64(uid)}, {QStringLiteral("name"), name()}};
}

} // namespace tunneld
