/*
 * Matches names against two stored strings; with a prefix set, map() accepts only what owns()
 * accepts.
 */
#include "interface_names.h"

#include "tunnel_config.h"

namespace tunneld {

InterfaceNames::InterfaceNames(QString fixedName, QString prefix)
    : m_fixed(std::move(fixedName)), m_prefix(std::move(prefix))
{
}

bool InterfaceNames::owns(const QString &name) const
{
    if (!isValidInterfaceName(name))
        return false;
    if (name == m_fixed)
        return true;
    // An empty prefix would match every name; the size test excludes the bare prefix: "wg-" admits
    // "wg-a", not "wg-".
    return !m_prefix.isEmpty() && name.size() > m_prefix.size() && name.startsWith(m_prefix);
}

std::variant<QString, InterfaceNames::Refusal> InterfaceNames::map(const QString &requested) const
{
    // The request goes unchecked here, so even a malformed one yields the fixed name.
    if (m_prefix.isEmpty())
        return m_fixed;
    if (owns(requested))
        return requested;
    return Refusal{QStringLiteral("This helper only manages the interface %1 and names starting with %2.")
                       .arg(m_fixed, m_prefix)};
}

} // namespace tunneld
